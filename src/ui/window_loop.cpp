#include "ui/window_loop.h"

#include "app/batch.h"
#include "app/session.h"
#include "ui/main_window.h"
#include "ui/parameter_selection_dialog.h"
#include "ui/style.h"

#include <QApplication>
#include <QMetaObject>
#include <memory>

int runWindowLoop(QApplication& app, Session& session, bool batch) {
    applyStyle(app);
    // Only an unattended run turns SIGINT/SIGTERM into a clean stop; a person at
    // the window has the stop button.
    std::unique_ptr<StopSignals> stops;
    if (batch)
        stops = std::make_unique<StopSignals>(session);

    // The exit status of a batch run is kept here rather than trusted to the
    // loop's return code: closing the last window also quits the loop, with 0.
    int batchStatus = -1;
    QObject::connect(&session, &Session::closeRequested, &app, [&stops, &batchStatus, &session] {
        // While the person's operation runs the model, leaving the loop would
        // tear the operation down in the middle of a run: the window asks,
        // stops it cleanly and closes itself once it has returned (and the
        // last window closing ends the loop). A batch run asks for its end
        // from inside its own operation, when everything is done.
        if (session.busy() && !session.batch().unattended)
            return;
        if (batchStatus < 0)
            batchStatus = stops ? batchCloseStatus(stops.get(), session) : int(ExitDone);
        QCoreApplication::exit(batchStatus);
    });
    MainWindow window(session);
    window.onAddParameter = [&session, &window] { showParameterSelection(session, &window); };
    // The window has written the message to standard error. The loop is left
    // through the event queue: an error of the first activation may come before
    // exec() runs its loop.
    window.onBatchError = [&stops, &batchStatus](const QString&) {
        batchStatus = batchFailureStatus(stops.get());
        const int status = batchStatus;
        QMetaObject::invokeMethod(
            qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    };
    window.show();
    const int loopStatus = app.exec();
    return batchStatus >= 0 ? batchStatus : loopStatus;
}
