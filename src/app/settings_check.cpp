#include "app/settings_check.h"

#include "app/model_setup.h"
#include "base/combo_state.h"
#include "base/fit_error.h"
#include "model/run_file.h"
#include "paramdb/database.h"

#include <QFileInfo>
#include <QSqlQuery>

SettingsCheck::SettingsCheck(const CalibrationSettings& calibrationSettings,
                             const QHash<QString, QString>& commandLineValues,
                             ModelSetup& modelSetup, Database& database, const QString& program)
    : settings(calibrationSettings), keyValues(commandLineValues), setup(modelSetup), db(database),
      modelProgram(program) {}

QString SettingsCheck::given(const QString& key) const {
    return keyValues.contains(key) ? key + keyValues.value(key) + QStringLiteral(": ") : QString();
}

QStringList SettingsCheck::problems(unsigned needs) {
    found.clear();
    tableOk = conditionOk = modelColumnOk = observedColumnOk = false;
    columns.clear();
    if (needs & NeedsModelRun)
        checkRunFile();
    if (!(needs & (NeedsModelRun | NeedsCriterion | NeedsUncertainty)))
        return found;
    checkResultTable();
    checkCondition();
    checkColumns(needs);
    if (needs & NeedsTolerance)
        checkTolerance();
    if ((needs & NeedsModelRun) && tableOk && conditionOk && modelColumnOk)
        checkModelColumnWritable();
    if ((needs & NeedsCriterion) && tableOk && conditionOk && observedColumnOk)
        checkObservations();
    return found;
}

void SettingsCheck::checkRunFile() {
    const QString rf = QStringLiteral("RF=");
    if (modelProgram.isEmpty()) {
        found << (settings.runFile.isEmpty()
                      ? QStringLiteral("No run file is given: give the run script with "
                                       "RF=<file> or choose it with \"open runfile\".")
                      : given(rf) + QStringLiteral("the run file \"%1\" does not exist.")
                                        .arg(settings.runFile));
    } else if (modelProgram.contains(QLatin1Char('/')) && !QFileInfo::exists(modelProgram)) {
        found << given(rf) +
                     QStringLiteral("the run file \"%1\" does not exist.").arg(modelProgram);
    } else if (QFileInfo(modelProgram).isFile()) {
        const QString p = runFileProblem(modelProgram);
        if (!p.isEmpty())
            found << given(rf) + p;
    }
}

void SettingsCheck::checkResultTable() {
    if (settings.resultTable.trimmed().isEmpty()) {
        found << (keyValues.contains(QStringLiteral("RT="))
                      ? given(QStringLiteral("RT=")) +
                            QStringLiteral("the database has no table or view of that name.")
                      : QStringLiteral("No result table is chosen: give it with RT=<table> or "
                                       "choose it on the \"result table\" tab."));
    } else if (!db.hasTable(settings.resultTable)) {
        found << given(QStringLiteral("RT=")) +
                     QStringLiteral("the result table %1 does not exist in the database.")
                         .arg(settings.resultTable);
    } else {
        tableOk = true;
        columns = db.columns(settings.resultTable);
    }
}

void SettingsCheck::checkCondition() {
    if (!tableOk)
        return;
    try {
        db.query(QStringLiteral("select count(*) from ") + quoteIdentifier(settings.resultTable) +
                 QStringLiteral(" where (") + settings.condition + QStringLiteral("\n)"));
        conditionOk = true;
    } catch (const FitError& e) {
        const QString cd = QStringLiteral("CD=");
        found << (keyValues.value(cd) == settings.condition && keyValues.contains(cd)
                      ? given(cd)
                      : QStringLiteral("The filter condition \"%1\": ").arg(settings.condition)) +
                     QStringLiteral("it cannot choose rows of %1: %2")
                         .arg(settings.resultTable, e.firstLine());
    }
}

bool SettingsCheck::checkColumn(ComboState& role, const QString& key, const QString& what) {
    const QString name = role.selected();
    if (name.isEmpty()) {
        const QString value = keyValues.value(key);
        if (keyValues.contains(key) && !value.isEmpty())
            found << given(key) + QStringLiteral("the result table %1 has no column of that name.")
                                      .arg(settings.resultTable);
        else
            found << QStringLiteral("No %1 column is chosen: give it with %2<column> or "
                                    "choose it on the \"result table\" tab.")
                         .arg(what, key);
        return false;
    }
    if (tableOk && !columns.contains(name, Qt::CaseInsensitive)) {
        found << given(key) + QStringLiteral("the result table %1 has no column %2.")
                                  .arg(settings.resultTable, name);
        return false;
    }
    return true;
}

void SettingsCheck::checkColumns(unsigned needs) {
    if (needs & NeedsModelRun)
        modelColumnOk = checkColumn(setup.columnList(ColumnRole::Model), QStringLiteral("MO="),
                                    QStringLiteral("simulated (model)"));
    if (needs & (NeedsCriterion | NeedsUncertainty))
        observedColumnOk = checkColumn(setup.columnList(ColumnRole::Observed),
                                       QStringLiteral("OB="), QStringLiteral("observed"));
    if ((needs & NeedsCriterion) && (settings.criterion == 2 || settings.criterion == 3))
        checkColumn(setup.columnList(ColumnRole::Index), QStringLiteral("IX="),
                    QStringLiteral("index"));
    // The observation variances weight the Fisher information: without them
    // the analysis cannot be made, which an unattended run would otherwise
    // find only after the calibration. A posterior sample does without them
    // (the error variance is integrated out), and so does VM=residual: without
    // a column every row weighs the same.
    const bool noVarianceColumn =
        settings.varianceColumn.isEmpty() ||
        setup.columnList(ColumnRole::Variance).selected().isEmpty();
    const bool varianceOptional =
        noVarianceColumn &&
        (settings.posteriorSampling ||
         settings.varianceModel == CalibrationSettings::VarianceModel::Residual);
    if ((needs & NeedsUncertainty) && !varianceOptional)
        checkColumn(setup.columnList(ColumnRole::Variance), QStringLiteral("OV="),
                    QStringLiteral("variance"));
}

void SettingsCheck::checkTolerance() {
    try {
        settings.ftol();
    } catch (const FitError& e) {
        found << (keyValues.contains(QStringLiteral("KR=")) ? given(QStringLiteral("KR="))
                                                            : QStringLiteral("The convergence "
                                                                             "criterion: ")) +
                     e.message() + QLatin1Char('.');
    }
}

void SettingsCheck::checkObservations() {
    const QString obs = quoteIdentifier(settings.observedColumn);
    try {
        QSqlQuery q = db.query(
            QStringLiteral("select count(*), sum(typeof(%1) in ('integer','real') and %1 between "
                           "-1.7976931348623157e308 and 1.7976931348623157e308) from %2 where (")
                    .arg(obs, quoteIdentifier(settings.resultTable)) +
            settings.condition + QStringLiteral("\n)"));
        if (!q.next() || q.value(0).toLongLong() == 0 || q.value(1).toLongLong() > 0)
            return; // no rows at all is the model run's to say
        found << given(QStringLiteral("OB=")) +
                     QStringLiteral("none of the %1 rows of %2 that the condition chooses holds "
                                    "an observed value (a finite number) in %3: there is nothing "
                                    "to calibrate against.")
                         .arg(q.value(0).toLongLong())
                         .arg(settings.resultTable, settings.observedColumn);
    } catch (const FitError&) {
        // The condition's failure is said by checkCondition.
    }
}

void SettingsCheck::checkModelColumnWritable() {
    try {
        db.transaction();
        try {
            db.exec(QStringLiteral(" update ") + quoteIdentifier(settings.resultTable) +
                    QStringLiteral(" set ") + quoteIdentifier(settings.modelColumn) +
                    QStringLiteral("= -99 where (") + settings.condition + QStringLiteral("\n)"));
        } catch (...) {
            db.rollback();
            throw;
        }
        db.rollback();
    } catch (const FitError& e) {
        found << QStringLiteral("The simulated column %1 of %2 cannot be written: %3")
                     .arg(settings.modelColumn, settings.resultTable, e.firstLine());
    }
}
