#include "evaluation/evaluator.h"

#include "base/disk_space.h"
#include "base/fit_error.h"
#include "evaluation/bounds.h"
#include "evaluation/completeness.h"
#include "evaluation/run_journal.h"
#include "model/model_process.h"
#include "model/run_file.h"
#include "paramdb/database.h"
#include "paramdb/parameter_table.h"
#include "paramdb/stored_results.h"
#include "paramdb/writeback.h"
#include "base/number_format.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sqlite3.h>

namespace {

const QString kComplete = QStringLiteral("complete");

QString secondsText(double s) {
    return QString::number(s, 'g', 15);
}

// Only a finite number is an observed or simulated value: NULL, text and
// blobs (which SQL's arithmetic would read as 0) and infinities are none. `v`
// is a quoted column.
QString isFiniteNumber(const QString& v) {
    return QStringLiteral("typeof(") + v + QStringLiteral(") in ('integer','real') and ") + v +
           QStringLiteral(" between -1.7976931348623157e308 and 1.7976931348623157e308");
}

// The chosen rows whose observed and simulated values are numbers. The
// condition is the person's SQL: in parentheses, and the closing one on a line
// of its own so that a trailing comment cannot swallow it.
QString measuredRows(const QString& t, const QString& c, const QString& obs, const QString& mod) {
    return QStringLiteral("  FROM ") + t + QStringLiteral(" where (") + c +
           QStringLiteral("\n) and ") + isFiniteNumber(obs) + QStringLiteral(" and ") +
           isFiniteNumber(mod);
}

QStringList criterionLines(int criterion, const QString& t, const QString& c, const QString& obs,
                           const QString& mod, const QString& idx) {
    switch (criterion) {
    case 2: // NRMSE per group of the index column, summed
        return {QStringLiteral(" SELECT sqr(avg(( ") + obs + QStringLiteral("-") + mod +
                    QStringLiteral(") * "),
                QStringLiteral("(") + obs + QStringLiteral("-") + mod +
                    QStringLiteral(")))/( max("),
                obs + QStringLiteral(")- min(") + obs + QStringLiteral(")) as hs, max(") + obs +
                    QStringLiteral(") - min(") + obs + QStringLiteral(") as divisor"),
                measuredRows(t, c, obs, mod) + QStringLiteral(" GROUP BY ") + idx};
    case 3: // CV(RMSE) per group, summed
        return {QStringLiteral("SELECT SQR(Avg(( ") + obs + QStringLiteral("-") + mod +
                    QStringLiteral(")*("),
                obs + QStringLiteral("-") + mod + QStringLiteral(")))/Avg("),
                obs + QStringLiteral(") AS hs,") + idx + QStringLiteral(", avg(") + obs +
                    QStringLiteral(") as divisor"),
                measuredRows(t, c, obs, mod) + QStringLiteral(" GROUP BY ") + idx};
    default: // RMSE over all selected rows
        return {QStringLiteral(" SELECT sqr(avg(( ") + obs + QStringLiteral("-") + mod +
                    QStringLiteral(") * "),
                QStringLiteral("(") + obs + QStringLiteral("-") + mod +
                    QStringLiteral("))) as hs "),
                measuredRows(t, c, obs, mod)};
    }
}

// The RMSE of the rows as one aggregate, the same arithmetic as its statement
// above; rows whose observed value is no number are left out as there (the
// simulated values of the rows this aggregate reads are checked beside it).
QString rmseAggregate(const QString& obs, const QString& mod) {
    return QStringLiteral("sqr(avg((") + obs + QStringLiteral("-") + mod + QStringLiteral(") * (") +
           obs + QStringLiteral("-") + mod + QStringLiteral(")) filter (where ") +
           isFiniteNumber(obs) + QStringLiteral("))");
}

// The engine yields NULL for a division by zero, which would read as 0: a group
// that cannot be measured would count as a perfect fit. Groups whose observed
// values are all missing stay NULL (read as 0) as before; a zero divisor is an
// error, as a division by zero is in SQL engines that report it.
void checkGroupDivisors(Database& db, int criterion, const QString& t, const QString& c,
                        const QString& obs, const QString& mod, const QString& idx,
                        const CalibrationSettings& s) {
    const bool nrmse = criterion == 2;
    const QString divisor = nrmse ? QStringLiteral("max(") + obs + QStringLiteral(") - min(") +
                                        obs + QStringLiteral(")")
                                  : QStringLiteral("avg(") + obs + QStringLiteral(")");
    QSqlQuery q = db.query(QStringLiteral("select count(*) from (select ") + divisor +
                           QStringLiteral(" as d ") + measuredRows(t, c, obs, mod) +
                           QStringLiteral(" group by ") + idx + QStringLiteral(") where d = 0"));
    const int groups = q.next() ? q.value(0).toInt() : 0;
    if (groups > 0)
        throw FitError(
            QStringLiteral("The criterion %1 divides by zero: in %2 group(s) of %3 the "
                           "observed values of %4 %5.")
                .arg(nrmse ? QStringLiteral("NRMSE") : QStringLiteral("CV(RMSE)"))
                .arg(groups)
                .arg(s.indexColumn, s.observedColumn,
                     nrmse ? QStringLiteral("are all equal") : QStringLiteral("average 0")));
}

} // namespace

// The criterion from the chosen rows; a grouped one is the sum of its groups.
double criterionOf(Database& db, const CalibrationSettings& s) {
    const QString t = quoteIdentifier(s.resultTable), &c = s.condition,
                  obs = quoteIdentifier(s.observedColumn), mod = quoteIdentifier(s.modelColumn),
                  idx = quoteIdentifier(s.indexColumn);
    double e = 0;
    bool nullGroup = false;
    // A divisor beyond the largest double makes its group 0 (a perfect fit) or
    // NULL (infinity over infinity): the criterion overflows instead.
    bool overflow = false;
    // Without a row that holds both values there is nothing to measure: an
    // error over no rows is no fit (NaN), not a perfect one.
    bool measured = false;
    {
        QSqlQuery q = db.query(joinLines(criterionLines(s.criterion, t, c, obs, mod, idx)));
        if (s.criterion == 2 || s.criterion == 3) {
            const int divisor = q.record().count() - 1;
            while (q.next()) {
                measured = true;
                nullGroup = nullGroup || q.value(0).isNull();
                overflow = overflow || !std::isfinite(numberOf(q.value(divisor)));
                e += numberOf(q.value(0));
            }
        } else if (q.next()) {
            measured = !q.value(0).isNull();
            e = numberOf(q.value(0));
        }
    }
    if (!measured)
        return std::nan("");
    // The groups that are NULL divide by zero (an error of its own) or overflow.
    if (nullGroup) {
        checkGroupDivisors(db, s.criterion, t, c, obs, mod, idx, s);
        overflow = true;
    }
    return overflow ? HUGE_VAL : e;
}

namespace {
// The largest magnitude a squared difference may have without overflowing.
constexpr double kSquarable = 1.3407807929942596e154; // sqrt of the largest double
} // namespace

QString criterionOverflowText(Database& db, const CalibrationSettings& s) {
    const QString t = quoteIdentifier(s.resultTable), obs = quoteIdentifier(s.observedColumn),
                  mod = quoteIdentifier(s.modelColumn);
    double largestObs = 0, largestMod = 0;
    qint64 rows = 0;
    try {
        QSqlQuery q = db.query(QStringLiteral("select count(*), min(") + obs +
                               QStringLiteral("), max(") + obs + QStringLiteral("), min(") + mod +
                               QStringLiteral("), max(") + mod + QStringLiteral(") ") +
                               measuredRows(t, s.condition, obs, mod));
        if (q.next()) {
            rows = q.value(0).toLongLong();
            largestObs = std::max(std::fabs(numberOf(q.value(1))), std::fabs(numberOf(q.value(2))));
            largestMod = std::max(std::fabs(numberOf(q.value(3))), std::fabs(numberOf(q.value(4))));
        }
    } catch (const FitError&) {
    }
    QString cause;
    const bool obsHuge = largestObs >= kSquarable, modHuge = largestMod >= kSquarable;
    if (obsHuge && modHuge)
        cause = QStringLiteral("the observed and the simulated values are too large to square");
    else if (modHuge)
        cause = QStringLiteral("the simulated values are too large to square: check the model "
                               "and the parameter values it was given (IVAL, the bounds)");
    else if (obsHuge)
        cause = QStringLiteral("the observed values are too large to square: check them, or "
                               "give them in another unit");
    else
        cause = QStringLiteral("the values are too large to sum over the rows: give them in "
                               "another unit");
    return QStringLiteral("the criterion %1 overflows: it is larger than the largest number "
                          "(about 1.8E+308) over the %2 rows with an observed and a simulated "
                          "value; the largest observed value in %3 is %4, the largest simulated "
                          "value in %5 %6 (in magnitude); %7.")
        .arg(s.criterionName())
        .arg(rows)
        .arg(s.observedColumn, formatGeneral(largestObs), s.modelColumn,
             formatGeneral(largestMod), cause);
}

QString leftOutObservationsText(Database& db, const CalibrationSettings& s) {
    if (s.observedColumn.isEmpty() || s.resultTable.isEmpty())
        return QString();
    const QString obs = quoteIdentifier(s.observedColumn);
    // The condition is the person's SQL; the names are put in after it, so
    // that nothing in it is taken for a place holder.
    QSqlQuery q = db.query(QStringLiteral("select count(*), sum(not (%1)), sum(typeof(%2) = "
                                          "'null'), sum(typeof(%2) = 'text'), sum(typeof(%2) = "
                                          "'blob') from %3 where (")
                               .arg(isFiniteNumber(obs), obs, quoteIdentifier(s.resultTable)) +
                           s.condition + QStringLiteral("\n)"));
    if (!q.next() || q.value(1).toLongLong() == 0)
        return QString();
    const qint64 chosen = q.value(0).toLongLong(), all = q.value(1).toLongLong(),
                 nulls = q.value(2).toLongLong(), texts = q.value(3).toLongLong(),
                 blobs = q.value(4).toLongLong();
    QStringList kinds;
    if (nulls > 0)
        kinds << QStringLiteral("%1 empty (NULL)").arg(nulls);
    if (texts > 0)
        kinds << QStringLiteral("%1 text").arg(texts);
    if (blobs > 0)
        kinds << QStringLiteral("%1 a blob").arg(blobs);
    if (all - nulls - texts - blobs > 0)
        kinds << QStringLiteral("%1 infinite").arg(all - nulls - texts - blobs);
    return QStringLiteral("%1 of the %2 rows of %3 that the condition chooses %4 left out of the "
                          "criterion: %5 no finite number in the observed column %6 (%7).")
        .arg(all)
        .arg(chosen)
        .arg(s.resultTable, all == 1 ? QStringLiteral("is") : QStringLiteral("are"),
             all == 1 ? QStringLiteral("it holds") : QStringLiteral("they hold"),
             s.observedColumn, kinds.join(QStringLiteral(", ")));
}

namespace {

// A field that the engine holds as a number (integer or real), with ok true;
// NULL, text and blobs are no number, even text that reads like one: they
// read as 0 with ok false.
double fieldNumber(sqlite3_stmt* statement, int column, bool& ok) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        ok = true;
        return sqlite3_column_double(statement, column);
    default:
        ok = false;
        return 0;
    }
}

// The index of the result column named `name` (ignoring case, the first one,
// as a query's record finds it); -1 when there is none.
int columnIndex(sqlite3_stmt* statement, const QString& name) {
    for (int k = 0; k < sqlite3_column_count(statement); ++k)
        if (name.compare(QString::fromUtf8(sqlite3_column_name(statement, k)),
                         Qt::CaseInsensitive) == 0)
            return k;
    return -1;
}

} // namespace

QString resultRowsStatement(const CalibrationSettings& s) {
    return joinLines({QStringLiteral(" select * from ") + quoteIdentifier(s.resultTable) +
                          QStringLiteral(" where (") + s.condition,
                      QStringLiteral(") order by ") + quoteIdentifier(s.observedColumn)});
}

ModelValues readModelValues(Database& db, const CalibrationSettings& s, qint64 expectedRows) {
    if (expectedRows < 0) {
        QSqlQuery count = db.query(QStringLiteral("select count(*) from ") +
                                   quoteIdentifier(s.resultTable) + QStringLiteral(" where (") +
                                   s.condition + QStringLiteral("\n)"));
        expectedRows = count.next() ? count.value(0).toLongLong() : 0;
    }
    // The statement the least-squares search reads the observed values with, so
    // that the rows come in the same order; read field by field from SQLite (a
    // value object per field cost a second per million rows).
    const QString statement = resultRowsStatement(s);
    sqlite3_stmt* q = nullptr;
    const QByteArray sql = statement.toUtf8();
    if (sqlite3_prepare_v2(sqliteHandle(db), sql.constData(), int(sql.size()), &q, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(q);
        db.query(statement); // says the engine's error as every other statement does
        throw FitError(QStringLiteral("The result rows could not be read:\n") + statement);
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(q, sqlite3_finalize);
    const int modCol = columnIndex(q, s.modelColumn);
    const int obsCol = columnIndex(q, s.observedColumn);
    // Without a variance column every row weighs the same (the least-squares
    // search); the uncertainty analysis refuses to run without one.
    const bool withVariances = !s.varianceColumn.isEmpty();
    const int varCol = withVariances ? columnIndex(q, s.varianceColumn) : -1;
    if (modCol < 0 || (withVariances && varCol < 0))
        throw FitError(QStringLiteral("The result rows have no column '%1'.")
                           .arg(modCol < 0 ? s.modelColumn : s.varianceColumn));
    ModelValues rows;
    rows.mod.reserve(std::size_t(expectedRows));
    rows.var.reserve(std::size_t(expectedRows));
    rows.obs.reserve(std::size_t(expectedRows));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(q)) == SQLITE_ROW) {
        bool ok = false;
        rows.mod.push_back(fieldNumber(q, modCol, ok));
        if (obsCol >= 0) {
            // An observation that is no number (NULL, text, a blob) is kept
            // as NaN, so that no reader takes it for 0.
            const double o = fieldNumber(q, obsCol, ok);
            rows.obs.push_back(ok ? o : std::numeric_limits<double>::quiet_NaN());
            rows.badObserved += !std::isfinite(rows.obs.back());
        }
        if (!withVariances) {
            rows.var.push_back(1.0);
            continue;
        }
        const double w = fieldNumber(q, varCol, ok);
        if (!ok || !(w > 0) || !std::isfinite(w))
            ++rows.badVariances;
        rows.var.push_back(w);
    }
    if (step != SQLITE_DONE)
        throw FitError(QStringLiteral("%1\n%2").arg(
            QString::fromUtf8(sqlite3_errmsg(sqliteHandle(db))), statement));
    return rows;
}

void storeAval(Database& db, const ParameterVector& values) {
    db.inTransaction([&] {
        ParameterTable(db).writeColumn(QStringLiteral("AVAL"), values);
        clearAnalysisResults(db);
    });
}

Evaluator::Evaluator(Database& database, ModelProcess& modelRunner, QObject* parent)
    : QObject(parent), db(database), runner(modelRunner) {
    connect(&runner, &ModelProcess::ended, this, [this] {
        if (inFlight)
            emit modelEnded();
    });
}

void Evaluator::refuseWhileModelRuns() const {
    if (runner.working())
        throw FitError(QStringLiteral("The model started earlier is still running; wait until it "
                                      "has ended, then start again."));
}

void Evaluator::writeParameters() {
    // While the model runs the connection is closed on purpose: opening it here
    // would change the model's parameters under the running model.
    if (runner.working())
        throw FitError(QStringLiteral(
            "The model is running; the parameter values are written once it has ended."));
    if (!db.isOpen())
        db.open(db.path().isEmpty() ? cfg.databaseFile : db.path());
    // All records or none: a failing record leaves the model's tables as they were.
    db.inTransaction([&] { writeParameterValues(db); });
    removeWaitMarker();
}

ParameterVector Evaluator::clampedVector(const ParameterVector& vector) {
    if (records.empty()) {
        for (const ParameterRecord& r : ParameterTable(db).records())
            records.push_back({r.rowid, numberOf(r.minimum), numberOf(r.maximum),
                               r.alias.trimmed().isEmpty() ? r.name.trimmed() : r.alias.trimmed()});
        targets = readParameterTargets(db);
    }
    if (records.size() >= vector.size())
        throw FitError(QStringLiteral("The parameter vector holds %1 values, but "
                                      "PARM_INT has more records.")
                           .arg(static_cast<int>(vector.size()) - 1));
    // The upper bound is applied first, the lower one second.
    ParameterVector values(1, 0.0);
    values.reserve(records.size() + 1);
    for (const Record& r : records)
        values.push_back(clampToBounds(vector[values.size()], r.minimum, r.maximum));
    return values;
}

void Evaluator::start(const ParameterVector& vector, Reading what) {
    // Also the run this call would be nested in: writing parameters or marking
    // rows under a running model, or starting a second one beside it, would mix
    // two runs.
    refuseWhileModelRuns();
    const CalibrationSettings s = cfg;

    // Values: the vector, clipped to the bounds of its record, becomes AVAL.
    ParameterVector values = clampedVector(vector);

    // Write-back and marks: AVAL, the model's tables and the -99 marks of the result rows go
    //    in together: a failure leaves none of them half written. The journal's
    //    rows of the runs that ended before go into the same transaction.
    //    The first marks of the operation choose the rows that every run of it
    //    must give a result for.
    ChosenRows chosen = reference;
    std::vector<ParameterTarget> written = targets;
    auto writeBack = [&] {
        ParameterTable parameters(db);
        std::vector<QVariant> stored(1);
        for (std::size_t k = 0; k < records.size(); ++k) {
            // A record deleted (or given another rowid) since the operation
            // began would take no value, and the journal would record one the
            // model never read.
            if (parameters.writeValue(records[k].rowid, QStringLiteral("AVAL"), values[k + 1]) != 1)
                throw FitError(
                    QStringLiteral("The PARM_INT record of parameter %1 (%2, rowid %3) is gone: "
                                   "it was deleted during the operation, so its value cannot be "
                                   "stored as AVAL. Do not let the model (or another program) "
                                   "change PARM_INT during a calibration, then start again.")
                        .arg(k + 1)
                        .arg(records[k].label)
                        .arg(records[k].rowid));
            stored.push_back(values[k + 1]);
        }
        // The values of the vector go into the model's tables, not what
        // PARM_INT holds: it is read once, at the first run of the operation.
        writeParameterValues(db, written, stored);
        db.exec(QStringLiteral(" update ") + quoteIdentifier(s.resultTable) +
                QStringLiteral(" set ") + quoteIdentifier(s.modelColumn) +
                QStringLiteral("= -99 where (") + s.condition + QStringLiteral("\n)"));
        if (!chosen.known())
            chosen = chosenRows(db, s.resultTable, s.condition);
    };
    // Not synced (UnflushedCommits): if the program dies, the trial is rolled
    // back from its journal or stands, and either is undone by the backup; a
    // journal row lost so only makes a resumed calibration run that point again.
    {
        const UnflushedCommits trialWrites(db);
        if (book)
            book->inTransaction(writeBack);
        else
            db.inTransaction(writeBack);
    }
    reference = chosen;
    targets = std::move(written); // with the rows of their first write
    removeWaitMarker();

    run = s;
    reading = what;
    asked.assign(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(values.size()));
    clamped = std::move(values);
    journaled = book != nullptr;
    if (journaled && attempt == 1)
        runNumber = book->nextRun();
    launch();
}

void Evaluator::launch() {
    if (tellsRunVariables) {
        const QString dbFile = db.path().isEmpty() ? run.databaseFile : db.path();
        runner.setEnvironmentVariable(QStringLiteral("FITMARA_DB"),
                                      QFileInfo(dbFile).absoluteFilePath());
        runner.setEnvironmentVariable(QStringLiteral("FITMARA_WORKSPACE"),
                                      QFileInfo(runner.workingDirectory().isEmpty()
                                                    ? QStringLiteral(".")
                                                    : runner.workingDirectory())
                                          .absoluteFilePath());
        // The journal's RUN of this vector, the same for each of its tries;
        // a run outside an operation (no journal) counts on its own.
        runner.setEnvironmentVariable(QStringLiteral("FITMARA_RUN"),
                                      QString::number(journaled ? runNumber : ++variableRunNumber));
        runner.setEnvironmentVariable(QStringLiteral("FITMARA_TRY"), QString::number(attempt));
    }
    // A run file the system cannot start as a script is refused before the
    // database is closed: nothing needs reconnecting.
    if (QFileInfo(runner.program()).isFile()) {
        const QString problem = runFileProblem(runner.program());
        if (!problem.isEmpty())
            throw FitError(QStringLiteral("The model could not be started: ") + problem);
    }
    // The model's output goes to model.log in the run's folder, replaced by each
    // run; a run longer than the timeout is ended.
    const QString folder =
        runner.workingDirectory().isEmpty() ? QDir::currentPath() : runner.workingDirectory();
    runner.setOutputFile(QDir(folder).filePath(QLatin1String(kModelLog)));
    runner.setTimeoutMs(run.runTimeoutMs());
    // The model's run: the database file is free for the model while it runs.
    db.close();
    inFlight = true;
    if (watcher)
        watcher->connectionClosed();
    runner.start();
    if (runner.startError() != -1)
        failStart();
}

void Evaluator::runModel() {
    run = cfg;
    journaled = false;
    reading = Reading::RunOnly;
    clamped.clear();
    launch();
    if (!runner.waitForEnd())
        failStart();
    inFlight = false;
    reconnect();
}

void Evaluator::failStart() {
    inFlight = false;
    QString message =
        QStringLiteral("The model could not be started from the run file \"%1\": %2")
            .arg(runner.program().isEmpty() ? QStringLiteral("(none chosen)") : runner.program(),
                 runner.errorString().isEmpty() ? QStringLiteral("no run file has been chosen")
                                                : runner.errorString());
    // Reconnect first, so the caller can still restore the model's tables; the
    // failed start stays the error reported.
    try {
        reconnect();
        journalRun(nullptr, runner.endText().isEmpty() ? message : runner.endText());
    } catch (const FitError& e) {
        message += QStringLiteral("\nReconnecting to the database failed as well: ") + e.message();
    }
    throw FitError(message);
}

void Evaluator::reconnect() {
    db.open(db.path().isEmpty() ? run.databaseFile : db.path());
    if (watcher)
        watcher->connectionReopened();
}

EvaluationResult Evaluator::evaluate(const ParameterVector& vector, Reading what) {
    struct FirstTry {
        int& attempt;
        ~FirstTry() { attempt = 1; }
    } reset{attempt};
    for (attempt = 1;; ++attempt) {
        start(vector, what);
        // Waiting: for the model's end; a start that fails meanwhile ends the wait.
        if (!runner.waitForEnd())
            failStart();
        EvaluationResult r = finish();
        r.tries = attempt;
        if (r.complete || r.overflow || attempt > run.retries || (stopQuery && stopQuery()))
            return r;
    }
}

EvaluationResult Evaluator::finish() {
    inFlight = false;
    EvaluationResult r;
    r.vector = std::move(clamped);
    // Reconnect.
    reconnect();
    // Give the model's last writes time to settle.
    if (run.pauseAfterRunMs > 0)
        QThread::msleep(static_cast<unsigned long>(run.pauseAfterRunMs));

    const bool timedOut = runner.runEnd() == RunEnd::TimedOut;
    const bool signalled = runner.runEnd() == RunEnd::Signalled;
    try {
        switch (reading) {
        case Reading::RunOnly:
            break;
        case Reading::Criterion:
        case Reading::ModelValues:
        case Reading::ModelValuesAndFit: {
            // Completeness: a row still at -99 proves the model did not finish; one that holds
            //     no finite number, or is gone, leaves no result to measure either.
            //     The RMSE is read in the same scan; the grouped criteria after it.
            const bool oneScan =
                reading == Reading::Criterion && run.criterion != 2 && run.criterion != 3;
            const RunCompleteness done = runCompleteness(
                db, run.resultTable, run.condition, run.modelColumn, reference,
                oneScan ? rmseAggregate(quoteIdentifier(run.observedColumn),
                                        quoteIdentifier(run.modelColumn))
                        : QString());
            r.complete = done.complete;
            r.onlyMarks = done.onlyMarks;
            r.why = done.reason;
            if (reading == Reading::Criterion) {
                if (r.complete)
                    r.criterion = oneScan ? done.value : criterionOf(db, run);
                // Every row holds a result, but the criterion is no number to
                // compare: the run gives none, and says why.
                if (r.complete && std::isnan(r.criterion)) {
                    r.complete = false;
                    r.criterion = 0;
                    r.why = QStringLiteral("none of the rows of %1 that the condition chooses "
                                           "holds an observed value (a finite number) in %2: an "
                                           "error over no rows is no result")
                                .arg(run.resultTable, run.observedColumn);
                } else if (r.complete && !std::isfinite(r.criterion)) {
                    r.complete = false;
                    r.overflow = true;
                    r.criterion = 0;
                    r.why = criterionOverflowText(db, run);
                }
            } else {
                r.values = readModelValues(db, run, reference.count);
            }
            if (reading == Reading::ModelValuesAndFit)
                r.fit = readFitPoints(db, run.resultTable, run.condition, run.observedColumn,
                                      run.modelColumn, run.indexColumn);
            break;
        }
        }
    } catch (const FitError& e) {
        journalRun(nullptr, e.message());
        throw;
    }
    // A run that timed out is not trusted, even with every row written.
    if (timedOut && r.complete) {
        r.complete = false;
        r.onlyMarks = true;
        r.criterion = 0;
    }
    r.outputFile = runner.outputFile();
    if (timedOut)
        r.failure =
            QStringLiteral("model run timed out after %1 s").arg(secondsText(run.runTimeoutS));
    else if (signalled && !r.complete)
        r.failure = QStringLiteral("model run ended: %1").arg(runner.statusText());
    if (!r.complete)
        r.output = runner.outputTail(20);
    QString status = kComplete;
    if (!r.complete) {
        status = !r.failure.isEmpty() ? r.failure
                 : r.onlyMarks        ? QStringLiteral("incomplete: result rows left at -99")
                 : r.overflow         ? QStringLiteral("no criterion: ") + r.why
                                      : QStringLiteral("incomplete: ") + r.why;
        if (signalled && stopQuery && stopQuery())
            status = QStringLiteral("stopped: the model run was ended on request (%1)")
                         .arg(runner.statusText());
        // A disk that has run full fails every run after this one as well: no
        // fault of the model, nothing to retry, and no point to judge.
        else if (const QString full =
                     fullDiskNote({db.path(), runner.workingDirectory()});
                 !full.isEmpty()) {
            journalRun(&r, full);
            throw FitError(
                QStringLiteral("A model run could not complete, because %1. The model could not "
                               "write its results there (%2). Free space on that disk, or "
                               "choose a folder on another disk with WD=, and start again; "
                               "RESUME takes up a calibration from its run journal.")
                    .arg(full, r.why.isEmpty() ? r.failure : r.why));
        }
    }
    journalRun(&r, status);
    return r;
}

void Evaluator::journalRun(const EvaluationResult* result, const QString& status) {
    if (!book || !journaled)
        return;
    journaled = false; // one row per try
    journal::RunRecord rec;
    rec.run = runNumber;
    rec.attempt = attempt;
    rec.phase = book->phase();
    rec.stage = book->stage();
    rec.worker = 0; // a run of the program itself, not of a workspace or a rank
    rec.x.assign(asked.size() > 1 ? asked.begin() + 1 : asked.end(), asked.end());
    rec.complete = result && result->complete;
    if (rec.complete && reading == Reading::Criterion)
        rec.criterion = result->criterion;
    if (rec.complete && reading == Reading::ModelValues && book->keepsSimulatedValues())
        rec.simulated = result->values.mod;
    rec.status = status;
    rec.exitStatus = runner.statusText();
    rec.started = runner.startedAt();
    rec.durationSeconds = runner.runEnd() == RunEnd::StartFailed ? 0 : runner.durationMs() / 1000.0;
    rec.output = runner.outputTail(20).join(QLatin1Char('\n'));
    book->record(std::move(rec));
}
