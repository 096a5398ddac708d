#include "app/operation_runner.h"

#include "base/fit_error.h"
#include "evaluation/evaluator.h"
#include "evaluation/report.h"
#include "evaluation/run_journal.h"
#include "evaluation/settings.h"
#include "paramdb/backup.h"
#include "paramdb/database.h"

#include <QFile>
#include <QFileInfo>

OperationRunner::OperationRunner(Database& database, const CalibrationSettings& s,
                                 const BatchOptions& b, Evaluator& e, Reporter& r,
                                 std::function<void(bool)> changed)
    : db(database), settings(s), batch(b), evaluator(e), reporter(r),
      busyChanged(std::move(changed)), parallel(r, [this] { return evaluator.journal(); }) {}

OperationRunner::BusyScope::BusyScope(OperationRunner& r) : runner(r) {
    if (runner.busyDepth++ == 0) {
        runner.stopFlag = false;
        if (runner.busyChanged)
            runner.busyChanged(true);
    }
}

OperationRunner::BusyScope::~BusyScope() {
    if (--runner.busyDepth == 0 && runner.busyChanged)
        runner.busyChanged(false);
}

// ---- the model's tables ----

void OperationRunner::backup() {
    unfinishedRunRestored =
        ::backup(db, marker, [this](const QString& line, bool select) { reporter.log(line, select); },
                 {settings.resultTable, settings.modelColumn});
}

void OperationRunner::restore() {
    ::restore(db, marker, [this](const QString& line, bool select) { reporter.log(line, select); });
}

void OperationRunner::backupClosed() {
    ::backupClosed(marker);
}

void OperationRunner::restoreAll() {
    ::restoreAll(db, marker,
                 [this](const QString& line, bool select) { reporter.log(line, select); });
    reporter.parameterValuesChanged();
}

void OperationRunner::restoreAfterFailure(const QString& why) {
    ::restoreAfterFailure(
        db, marker, [this](const QString& line, bool select) { reporter.log(line, select); }, why);
    reporter.parameterValuesChanged();
}

// ---- the run journal ----

void OperationRunner::journaled(journal::OperationKind kind, const std::function<void()>& work,
                                const std::function<QString()>& refusal) {
    RunJournal book(db);
    book.begin(kind, settings, batch.resume, unfinishedRunRestored);
    if (!book.setAside().isEmpty())
        reporter.log(QStringLiteral("Run journal rows set aside (they do not hold what a model "
                                    "run writes; those runs are made again): %1")
                         .arg(book.setAside().join(QStringLiteral(", "))),
                     true);
    switch (kind) {
    case journal::OperationKind::Calibration:
        book.setPhase(journal::Phase::InitialSimplex);
        break;
    case journal::OperationKind::Sensitivity:
        book.setPhase(journal::Phase::Sensitivity);
        break;
    case journal::OperationKind::Uncertainty:
        book.setPhase(journal::Phase::Uncertainty);
        break;
    }
    RunJournal* outer = evaluator.journal();
    evaluator.setJournal(&book);
    // The outcome goes in with the staged runs; an error in writing it must not
    // hide the operation's own error.
    auto endAfterError = [&](const QString& why) {
        evaluator.setJournal(outer);
        try {
            book.end(stopFlag ? journal::Outcome::Stopped : journal::Outcome::Failed, why);
        } catch (const FitError& e) {
            reporter.log(QStringLiteral("The run journal could not be completed: ") + e.message());
        }
    };
    try {
        work();
    } catch (const DatabaseLocked&) {
        // Writing the outcome would wait for the same lock and fail again; the
        // operation stays unended in the journal, as after a kill.
        evaluator.setJournal(outer);
        throw;
    } catch (const FitError& e) {
        endAfterError(e.message());
        throw;
    } catch (const std::exception& e) {
        endAfterError(QString::fromLocal8Bit(e.what()));
        throw;
    } catch (...) {
        endAfterError(QStringLiteral("an unknown error"));
        throw;
    }
    evaluator.setJournal(outer);
    const QString refused = refusal ? refusal() : QString();
    if (stopFlag)
        book.end(journal::Outcome::Stopped, QStringLiteral("stopped on request"));
    else if (!refused.isEmpty())
        book.end(journal::Outcome::Refused, refused);
    else
        book.end(journal::Outcome::Finished);
}

// ---- parallel runs ----

QString OperationRunner::databasePath() const {
    return db.path().isEmpty() ? settings.databaseFile : db.path();
}

bool OperationRunner::openParallel(int usefulWorkers) {
    const bool made = parallel.open(settings, databasePath(), usefulWorkers);
    if (made && parallelChanged)
        parallelChanged(true);
    return made;
}

void OperationRunner::closeParallel(bool remove) {
    if (parallel.close(remove) && parallelChanged)
        parallelChanged(false);
}

void OperationRunner::endAbandonedRuns() {
    OperationParallelRuns::endAbandonedRuns(settings, databasePath(), reporter);
}

// ---- files written ----

void OperationRunner::noteFileWritten(const QString& fileName) {
    const QString full = QFileInfo(fileName).absoluteFilePath();
    if (!written.contains(full))
        written << full;
}

QStringList OperationRunner::takeFilesWritten() {
    QStringList files;
    files.swap(written);
    return files;
}

void OperationRunner::closeProtocolsAfterFailure(const QString& why, bool stopped) {
    QStringList protocols, workbooks;
    for (const QString& file : written)
        (file.endsWith(QLatin1String(".xlsx"), Qt::CaseInsensitive) ? workbooks : protocols)
            << file;
    if (protocols.isEmpty())
        return;
    // The marker stays where the tables could not be given back now.
    const bool givenBack = marker.path().isEmpty() || !QFileInfo::exists(marker.path());
    QString note = stopped ? QStringLiteral("The run was stopped after this protocol was written")
                           : QStringLiteral("The run failed after this protocol was written");
    if (!why.isEmpty())
        note += QStringLiteral(": ") + why;
    if (!note.endsWith(QLatin1Char('.')))
        note += QLatin1Char('.');
    note += givenBack
                ? QStringLiteral(" The model's tables and PARM_INT (AVAL, ERROR, r_k) were given "
                                 "back their values from before the run: the results above are "
                                 "not stored.")
                : QStringLiteral(" The model's tables and PARM_INT (AVAL, ERROR, r_k) could not "
                                 "be given back their values from before the run now; the next "
                                 "run on this database gives them back first: the results above "
                                 "are not kept.");
    if (!workbooks.isEmpty())
        note += QStringLiteral(" The workbook %1 holds these results too.")
                    .arg(workbooks.join(QStringLiteral(", ")));
    note += stopped ? QStringLiteral(" Start")
                    : QStringLiteral(" Remove the cause (a full disk: free space on it), then start");
    note += QStringLiteral(" the run again; with RESUME it takes up what the run journal kept of "
                           "this one.");
    // Appended in place, as the protocols' lines are written: a disk that has
    // filled up may still hold a line more in the file's last block, where a
    // new copy of the file would not fit.
    const QByteArray line = note.toLocal8Bit() + "\r\n";
    for (const QString& file : protocols) {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(line) != line.size() ||
            !f.flush())
            reporter.log(QStringLiteral("The protocol %1 could not be told that the run did not "
                                        "complete (%2): what it says of stored results is not "
                                        "so.")
                             .arg(file, f.errorString()),
                         true);
    }
}
