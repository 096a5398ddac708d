// The database as the session opens it (the set-up's, then the parameter
// list of the "fitmara" tab) and the write-back of the parameter values.
#include "app/session.h"

#include "base/fit_error.h"
#include "paramdb/parameter_table.h"
#include "paramdb/stored_results.h"

void Session::openDatabase() {
    formState.caption = calibrationSettings.databaseFile;
    lastLeastSquares.reset(); // it belonged to the database before
    lastSearchPoints.reset();

    modelSetup.openDatabase();
    afterParmIntOpened();
}

void Session::afterParmIntOpened() {
    formState.parameterPlotCombo.items = ParameterTable(db).labels(); // its text stays
    formState.parameterPlotCombo.index = -1;
    if (!formState.parameterPlotCombo.items.isEmpty())
        formState.parameterPlotCombo.select(0);
    emit parmIntOpened();
    emit stateChanged();
}

void Session::changeDatabase() {
    if (!personAsker)
        throw FitError(QStringLiteral("No database is open: give one with DB=<file>."));
    QString path;
    if (!personAsker->chooseDatabase(path))
        return;
    calibrationSettings.databaseFile = path;
    openDatabase();
}

void Session::reopen() {
    db.open(operationRunner.databasePath());
    connectionReopened();
}

void Session::reloadParameters() {
    refuseWhileModelRuns();
    if (busy())
        throw FitError(QStringLiteral("An operation is running: reload when it has ended."));
    if (!db.isOpen())
        throw FitError(
            QStringLiteral("The database is not open: open one with \"change database\" on the "
                           "\"parameters\" tab (or DB=<file> on the command line)."));
    afterParmIntOpened();
    modelSetup.reopenResultQuery();
}

void Session::parameterRecordsRemoved() {
    // The standard errors and correlations were found for the set of
    // parameters with the removed records: r_k no longer lines up with the
    // records, and they go, as after a new calibration.
    db.inTransaction([&] { clearAnalysisResults(db); });
    lastLeastSquares.reset();
    lastSearchPoints.reset();
    keepSensitivities(0, {});
    afterParmIntOpened();
}

// ---- write-back ----

void Session::writeParameters() {
    evaluator.setSettings(calibrationSettings);
    evaluator.writeParameters();
}
