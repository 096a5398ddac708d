// The uncertainty analysis: forward-difference sensitivities of every selected
// simulated value, the Fisher information matrix, its inverse, and the standard
// errors and correlations of the parameters in the log, the protocol file,
// PARM_INT and, on request, a workbook.
#include "analysis/uncertainty.h"

#include "analysis/dream/posterior_sampling.h"
#include "analysis/sampling_sheets.h"

#include "analysis/fisher.h"
#include "analysis/fit_sheet.h"
#include "analysis/matrix_unit.h"
#include "analysis/workbook.h"
#include "base/fit_error.h"
#include "base/number_format.h"
#include "evaluation/bounds.h"
#include "evaluation/evaluator.h"
#include "paramdb/database.h"
#include "paramdb/param_selection.h"
#include "paramdb/parameter_table.h"
#include "runs/parallel_runs.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QSqlQuery>
#include <QSqlRecord>
#include <cmath>
#include <limits>
#include <optional>

namespace {

const QString kNoAnalysis = QStringLiteral(" no uncertainty analysis possible !");

// The runs' values are moved into the table as they come; what else a run read
// is let go at once.
void release(EvaluationResult& r) {
    r.values = ModelValues{};
}

} // namespace

UncertaintyAnalysis::UncertaintyAnalysis(const CalibrationSettings& settings, Database& database,
                                         Evaluator& eval, Reporter& reporter,
                                         const CriterionHistory& criterionHistory)
    : cfg(settings), db(database), evaluator(eval), report(reporter), history(criterionHistory) {}

// What the runs of an analysis are: the parameters at their start values, the
// step of the differences of each, and the steps the model actually sees.
struct UncertaintyAnalysis::DifferencePlan {
    std::vector<ParameterRecord> records;
    int ndim = 0;
    bool central = false;  // central differences (JD=central)
    QStringList aliases;   // [i] of parameter i; [0] empty
    std::vector<double> p; // [i] the start value (AVAL) of parameter i
    ParameterVector x;     // the start vector, as the model takes it
    std::vector<double> d; // [i] the step of parameter i
    // [i] the values parameter i runs with, all within its bounds, and how
    // they give its derivative.
    std::vector<ParameterDifference> diff;
    // [i][r] the place of run r of parameter i among the runs made all at once.
    std::vector<std::vector<std::size_t>> runIndex;
    std::vector<double> observed; // of the chosen rows, in the order of the runs' rows
};

// What the runs give the arithmetic: the differences, the base run's variances
// and its rows for the workbook's "fit" sheet.
struct UncertaintyAnalysis::SensitivityRuns {
    SensitivityTable sensitivities;
    std::vector<double> variances; // of the base run's rows, from 0
    double ssr = 0;                // the weighted squared residuals of the base run
    FitData fit;
    int rowCount = -1; // of the base run
};

UncertaintySummary UncertaintyAnalysis::run() {
    begin();
    if (cfg.posteriorSampling)
        return samplePosterior();
    using VarianceModel = CalibrationSettings::VarianceModel;
    // Without a variance column only the residual variance can scale the
    // covariance; a known variance model asked for by name says what it misses.
    if (cfg.varianceColumn.isEmpty() && cfg.varianceModel == VarianceModel::Known)
        return refuse(QStringLiteral(" VM=known needs the variance column of the result rows: "
                                     "choose it (OV=), or give VM=residual to weigh every row "
                                     "the same"));
    if (cfg.varianceColumn.isEmpty() && cfg.varianceModel == VarianceModel::Unstated) {
        out.outcome = Outcome::Refused;
        out.reason = QStringLiteral("no variance column is chosen");
        return out;
    }
    DifferencePlan plan;
    plan.records = ParameterTable(db).records();
    if (plan.records.empty())
        throw FitError(
            QStringLiteral("PARM_INT holds no parameters: there is nothing to analyse."));
    // A batch run checked this before its optimisation began.
    if (!batch.unattended && checkBeforeRun)
        checkBeforeRun();
    const QString refusal = planDifferences(plan);
    if (!refusal.isEmpty())
        return refuse(refusal);

    SensitivityRuns runs = runDifferences(plan);
    const int ndim = plan.ndim;
    const int observationCount = runs.rowCount;
    out.observationCount = observationCount;
    out.sensitivityRows = std::move(runs.sensitivities);
    out.haveSensitivities = true;
    const LongMatrix F =
        fisherInformation(out.sensitivityRows, runs.variances, ndim, observationCount);
    runs.variances = {};

    Workbook book;
    if (batch.workbookWanted)
        out.workbookLanguage = static_cast<int>(QLocale::system().language());
    if (buildBook)
        book.addMatrixSheet(Workbook::sensitivitySheet, 1, observationCount + 1, 1, ndim + 1,
                            out.sensitivityRows);
    const MatrixInverse inversion = invertMatrix(F);
    if (buildBook)
        book.addMatrixSheet(Workbook::fisherSheet, 1, ndim, 1, ndim, F);

    // The covariance: the inverse, scaled by s^2 where the residual variance
    // stands for the variances (a scale of 1 leaves it exactly as it is).
    LinearAnalysis& linear = out.linear;
    linear.ssr = runs.ssr;
    chooseScale(linear);
    LongMatrix V = inversion.inverse;
    QString undetermined;
    bool singular = inversion.singular;
    if (linear.residual() && !(linear.s2 > 0)) {
        singular = true;
        undetermined =
            linear.s2 == 0
                ? QStringLiteral("the residuals at the analysed point are all 0 (s^2 = 0): "
                                 "the residual variance gives no standard errors")
                : QStringLiteral("the residual variance s^2 could not be formed from the base "
                                 "run's rows: no standard errors");
    } else if (linear.scale != 1) {
        const long double scale = linear.scale;
        for (LongVector& row : V)
            for (long double& v : row)
                v *= scale;
    }

    const UncertaintyReport rep = logUncertainty(plan, V, singular, undetermined);
    storeInParameterTable(plan, rep);
    report.saveLog(protocolName);
    finishWorkbook(book, plan, rep, V, runs.fit);

    out.outcome = Outcome::Converged;
    out.reason = rep.determined ? QStringLiteral("standard errors and correlations determined")
                 : undetermined.isEmpty() ? QStringLiteral("the information matrix is singular")
                                          : undetermined;
    out.elapsedMs = clock.elapsed();
    return out;
}

// UA=DREAM: the posterior sample instead of the Fisher information; AVAL and the
// model's tables go back to the start values afterwards, also after an error.
UncertaintySummary UncertaintyAnalysis::samplePosterior() {
    const std::vector<ParameterRecord> records = ParameterTable(db).records();
    if (records.empty())
        throw FitError(
            QStringLiteral("PARM_INT holds no parameters: there is nothing to analyse."));
    if (!batch.unattended && checkBeforeRun)
        checkBeforeRun();
    ParameterVector start{0.0};
    for (std::size_t i = 0; i < records.size(); ++i)
        start.push_back(parameterNumber(records[i].current, QStringLiteral("AVAL"), int(i) + 1));
    PosteriorSampling sampling(cfg, db, evaluator, report);
    sampling.setParallel(parallel);
    // After a calibration the chains start around its result.
    if (batch.unattended)
        sampling.startAround(start);
    auto putBack = [&] {
        db.inTransaction([&] { ParameterTable(db).writeColumn(QStringLiteral("AVAL"), start); });
        evaluator.writeParameters();
    };
    PosteriorSummary found;
    try {
        found = sampling.run();
        out.modelRuns = found.modelRuns;
    } catch (...) {
        try {
            putBack();
        } catch (const FitError& e) {
            report.log(QStringLiteral("The start values could not be put back: ") + e.message());
        }
        throw;
    }
    putBack();
    report.parameterValuesChanged();
    report.saveLog(protocolName);
    if (buildBook) {
        Workbook book;
        if (batch.workbookWanted)
            out.workbookLanguage = static_cast<int>(QLocale::system().language());
        addPosteriorSheet(book, found.box.labels, found.posterior, found.history);
        keepAndSaveWorkbook(book);
    }
    out.outcome = Outcome::Converged;
    out.reason = QStringLiteral("the posterior was sampled");
    out.elapsedMs = clock.elapsed();
    return out;
}

void UncertaintyAnalysis::begin() {
    clock.start();
    evaluator.setSettings(cfg);
    out = UncertaintySummary{};
    out.workbookLanguage = -99; // no workbook yet in this analysis
    // An interactive analysis keeps its workbook in memory, so that the person
    // can save it afterwards without having asked for it at the start.
    buildBook = batch.workbookWanted || !batch.unattended;
    protocolName = batch.uncertaintyProtocolName();
    if (batch.unattended)
        report.saveLog(protocolName);
}

UncertaintySummary UncertaintyAnalysis::refuse(const QString& why) {
    report.log(why);
    report.log(kNoAnalysis);
    report.saveLog(protocolName);
    out.outcome = Outcome::Refused;
    out.reason = why.trimmed();
    out.elapsedMs = clock.elapsed();
    return out;
}

QString UncertaintyAnalysis::planDifferences(DifferencePlan& plan) {
    const std::vector<ParameterRecord>& records = plan.records;
    // Only the upper bound is tested, with 1.01 * AVAL.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const long double a =
            parameterNumber(records[i].current, QStringLiteral("AVAL"), int(i) + 1);
        const long double m =
            parameterNumber(records[i].maximum, QStringLiteral("MAXIMUM"), int(i) + 1);
        if (1.01L * a > m)
            return QStringLiteral(" at least one parameter is at the limit");
    }

    const int ndim = static_cast<int>(records.size());
    plan.ndim = ndim;
    // DS= and JD=: the default is a forward step of 1 % (the literal, so that
    // the default analysis computes exactly what it always did); central
    // differences add a run with each parameter lowered by its step.
    const long double relativeStep =
        cfg.differenceStep == 0.01 ? 0.01L : static_cast<long double>(cfg.differenceStep);
    plan.central = cfg.centralDifferences;
    plan.x.assign(ndim + 1, 0);
    plan.d.assign(ndim + 1, 0);
    plan.p.assign(ndim + 1, 0);
    plan.aliases = QStringList{QString()};
    for (int i = 1; i <= ndim; ++i) {
        plan.aliases << records[i - 1].alias;
        const double p = parameterNumber(records[i - 1].current, QStringLiteral("AVAL"), i);
        plan.p[i] = p;
        plan.x[i] = p;
        plan.d[i] = static_cast<double>(relativeStep * std::fabs(static_cast<long double>(p)));
    }
    // A step of 0 and a variance that is not positive would divide by zero
    // below; they are found before the model runs at all.
    for (int i = 1; i <= ndim; ++i)
        if (plan.d[i] == 0)
            return QStringLiteral(" parameter ") + QString::number(i) + QStringLiteral(" [") +
                   trimAlias(plan.aliases[i]) +
                   QStringLiteral("] is 0: its step for the differences would be 0");
    const QString heldStill = stepsWithinBounds(plan);
    if (!heldStill.isEmpty())
        return heldStill;
    ModelValues rows = readModelValues(db, cfg);
    if (rows.mod.empty())
        return QStringLiteral(" the filter condition selects no result rows");
    if (rows.badVariances > 0)
        return QStringLiteral(" ") + QString::number(rows.badVariances) +
               QStringLiteral(" selected result rows have a variance (") + cfg.varianceColumn +
               QStringLiteral(") that is empty, not a finite number, 0 or negative");
    plan.observed = std::move(rows.obs);
    const QString noModel = planVarianceModel(plan);
    if (!noModel.isEmpty())
        return noModel;
    // The correlations go to r_2 ... r_n: a table made without them (by SQL,
    // not through the parameter selection) gets them, as that dialog would
    // add them, before the first run; a table that cannot take them stops the
    // analysis here, instead of dropping the correlations at its end.
    try {
        db.inTransaction([&] { addCorrelationColumns(db); });
    } catch (const FitError& e) {
        throw FitError(QStringLiteral("PARM_INT has no columns r_2 ... r_%1 for the correlations, "
                                      "and they could not be added: %2\nAdd them (DOUBLE) to "
                                      "PARM_INT, or add a parameter through the parameter "
                                      "selection, which adds them.")
                           .arg(ndim)
                           .arg(e.message()));
    }
    return {};
}

// The variance model: what it needs of the rows, and what the analysis
// records of it beside the standard errors.
QString UncertaintyAnalysis::planVarianceModel(DifferencePlan& plan) {
    LinearAnalysis& a = out.linear;
    a.model = cfg.varianceModel;
    a.varianceColumn = cfg.varianceColumn;
    a.p = plan.ndim;
    a.n = static_cast<int>(plan.observed.size());
    a.parameters.assign(std::size_t(plan.ndim) + 1, ParameterInterval{});
    for (int i = 1; i <= plan.ndim; ++i) {
        ParameterInterval& in = a.parameters[std::size_t(i)];
        in.value = plan.p[i];
        in.minimum = numberOf(plan.records[std::size_t(i - 1)].minimum);
        in.maximum = numberOf(plan.records[std::size_t(i - 1)].maximum);
        in.bound = boundPosition(plan.p[i], in.minimum, in.maximum, plan.d[i]);
        in.innerSide = plan.diff[std::size_t(i)].innerSide;
    }
    if (a.model == CalibrationSettings::VarianceModel::Unstated)
        return {};
    if (a.residual() && a.degreesOfFreedom() <= 0)
        return QStringLiteral(" VM=residual needs more result rows than parameters to estimate "
                              "the residual variance: n = %1 rows, p = %2 parameters")
            .arg(a.n)
            .arg(a.p);
    int badObserved = 0;
    for (double o : plan.observed)
        badObserved += !std::isfinite(o);
    if (badObserved > 0 || plan.observed.empty())
        return QStringLiteral(" %1 selected result rows have no observed value (%2): the "
                              "residuals of VM= cannot be formed")
            .arg(badObserved)
            .arg(cfg.observedColumn);
    return {};
}

// The objective clamps what it stores to the bounds: a step beyond a bound
// would be a run the model never made (it would see the bound, the journal
// the step). Each parameter's runs stay within its bounds instead, on the
// inner side where a bound is nearer than a step; a start value outside the
// bounds, or bounds that hold a parameter still, leave it nothing to analyse.
QString UncertaintyAnalysis::stepsWithinBounds(DifferencePlan& plan) {
    plan.diff.assign(std::size_t(plan.ndim) + 1, ParameterDifference{});
    for (int i = 1; i <= plan.ndim; ++i) {
        const double mn = numberOf(plan.records[i - 1].minimum);
        const double mx = numberOf(plan.records[i - 1].maximum);
        const QString name = QStringLiteral(" parameter ") + QString::number(i) +
                             QStringLiteral(" [") + trimAlias(plan.aliases[i]) +
                             QStringLiteral("] ");
        if (clampToBounds(plan.p[i], mn, mx) != plan.p[i])
            return name + QStringLiteral("lies outside its bounds (AVAL %1, MINIMUM %2, MAXIMUM "
                                         "%3): the model would not see its value")
                              .arg(formatGeneral(plan.p[i]), formatGeneral(mn), formatGeneral(mx));
        ParameterDifference& d = plan.diff[std::size_t(i)];
        d = differenceWithinBounds(plan.p[i], mn, mx, plan.d[i], plan.central);
        if (!d.possible)
            return name + QStringLiteral("cannot move within its bounds: its step for the "
                                         "differences would be 0");
    }
    // Where each run goes among the runs made all at once: the base run, each
    // parameter's first run, then the second runs (the order of one run
    // after the other with the raised runs first).
    plan.runIndex.assign(std::size_t(plan.ndim) + 1, {0, 0});
    std::size_t next = 1;
    for (std::size_t r = 0; r < 2; ++r)
        for (int j = 1; j <= plan.ndim; ++j)
            if (r < plan.diff[std::size_t(j)].values.size())
                plan.runIndex[std::size_t(j)][r] = next++;
    return {};
}

// AVAL and the model's tables back at the start values.
void UncertaintyAnalysis::restoreStart(const DifferencePlan& plan) {
    db.inTransaction([&] { ParameterTable(db).writeColumn(QStringLiteral("AVAL"), plan.p); });
    evaluator.writeParameters();
}

// A run that left rows at -99, or changed the number of rows, cannot be
// differenced against the base run.
void UncertaintyAnalysis::checkRun(const EvaluationResult& done, int run, bool lowered,
                                   int rowCount) {
    const ModelValues& rows = done.values;
    QString what;
    if (rowCount >= 0 && int(rows.mod.size()) != rowCount)
        what = QStringLiteral("the number of selected result rows changed from %1 to %2")
                   .arg(rowCount)
                   .arg(rows.mod.size());
    // The weights are taken from the base run; a model that writes the
    // variance column could have made them unusable after the check before.
    if (run == 0 && rows.badVariances > 0)
        what = QString::number(rows.badVariances) +
               QStringLiteral(" selected result rows have a variance (") + cfg.varianceColumn +
               QStringLiteral(") that is empty, not a finite number, 0 or negative");
    // Rows at -99, without a finite number or gone: the run left no result.
    if (!done.complete)
        what = QStringLiteral("Model run incomplete ! ") + done.why;
    if (what.isEmpty())
        return;
    const QString which =
        run == 0 ? QStringLiteral("the base run")
                 : QStringLiteral("the run with parameter ") + QString::number(run) +
                       (lowered ? QStringLiteral(" lowered") : QStringLiteral(" raised"));
    const QString message = QStringLiteral(" uncertainty analysis stopped after ") + which +
                            QStringLiteral(": ") + what;
    report.log(message, true);
    report.saveLog(protocolName);
    throw FitError(message.trimmed());
}

// A stop request (the stop button, SIGINT/SIGTERM in a batch run) ends the
// analysis between two model runs; the values are set back like after an
// error, and the caller learns that the analysis did not finish.
void UncertaintyAnalysis::stopIfRequested() {
    if (report.stopRequested())
        stopOnRequest();
}

void UncertaintyAnalysis::stopOnRequest() {
    const QString message =
        QStringLiteral(" uncertainty analysis stopped on request before it finished");
    report.log(message, true);
    report.saveLog(protocolName);
    throw FitError(message.trimmed());
}

// Parallel: the base run and the parameter runs at once, in workspaces; the
// real database is not touched by them. They are taken in the serial order.
std::vector<RunOutcome> UncertaintyAnalysis::runAllAtOnce(const DifferencePlan& plan) {
    std::vector<ParameterVector> vectors = runVectors(plan);
    std::vector<RunTicket> tickets;
    for (const ParameterVector& v : vectors)
        tickets.push_back({0, v, Reading::ModelValues, 0});
    // The base run's rows also feed the workbook's "fit" sheet.
    if (buildBook)
        tickets[0].reading = Reading::ModelValuesAndFit;
    return parallel->round(std::move(tickets));
}

std::vector<ParameterVector> UncertaintyAnalysis::runVectors(const DifferencePlan& plan) {
    std::size_t count = 1;
    for (int j = 1; j <= plan.ndim; ++j)
        count += plan.diff[std::size_t(j)].values.size();
    std::vector<ParameterVector> vectors(count, plan.x);
    for (int j = 1; j <= plan.ndim; ++j) {
        const ParameterDifference& d = plan.diff[std::size_t(j)];
        for (std::size_t r = 0; r < d.values.size(); ++r)
            vectors[plan.runIndex[std::size_t(j)][r]][std::size_t(j)] = d.values[r];
    }
    return vectors;
}

EvaluationResult UncertaintyAnalysis::takeOutcome(RunOutcome& o) {
    if (o.failed && !o.stopped)
        throw FitError(ParallelRuns::failureText(o));
    if (o.failed || o.stopped || !o.started) {
        report.stopRequested();
        stopOnRequest();
    }
    return std::move(o.result);
}

// The base run, then each parameter raised (and lowered) by its step, one
// after the other or all at once; the start values are back afterwards,
// whatever ends the runs.
UncertaintyAnalysis::SensitivityRuns
UncertaintyAnalysis::runDifferences(const DifferencePlan& plan) {
    SensitivityRuns runs;
    bool atStart = true;
    try {
        stopIfRequested();
        std::vector<RunOutcome> outcomes;
        if (parallel)
            outcomes = runAllAtOnce(plan);
        atStart = false;
        takeBaseRun(plan, outcomes, runs);
        for (int j = 1; j <= plan.ndim; ++j)
            takeParameterRuns(plan, j, outcomes, runs, atStart);
        // A stop that came during the last run ends the analysis as one during
        // any other would: nothing is stored or written as its result.
        stopIfRequested();
    } catch (...) {
        // Whatever stopped the runs, the model is not left at a raised value.
        try {
            if (!atStart)
                restoreStart(plan);
        } catch (const FitError& r) {
            report.log(QStringLiteral("Setting the start values back failed as well: ") +
                           r.message(),
                       true);
        }
        throw;
    }
    return runs;
}

void UncertaintyAnalysis::takeBaseRun(const DifferencePlan& plan, std::vector<RunOutcome>& outcomes,
                                      SensitivityRuns& runs) {
    ++out.modelRuns;
    EvaluationResult baseRun =
        parallel ? takeOutcome(outcomes[0]) : evaluator.evaluate(plan.x, Reading::ModelValues);
    checkRun(baseRun, 0, false, runs.rowCount);
    ModelValues& base = baseRun.values;
    if (buildBook)
        runs.fit = parallel ? std::move(baseRun.fit)
                            : readFitPoints(db, cfg.resultTable, cfg.condition, cfg.observedColumn,
                                            cfg.modelColumn, cfg.indexColumn);
    runs.rowCount = static_cast<int>(base.mod.size());
    // The residuals at the analysed point, for the variance model (the
    // observed values do not change between runs; they were read before).
    runs.ssr = plan.observed.size() == base.mod.size()
                   ? weightedSquaredResiduals(plan.observed, base.mod, base.var)
                   : std::numeric_limits<double>::quiet_NaN();
    runs.variances = std::move(base.var);
    runs.sensitivities.reset(runs.rowCount, plan.ndim);
    runs.sensitivities.setBase(std::move(base.mod));
    release(baseRun);
}

// The runs of parameter j (raised, or moved to the inner side of a bound; with
// central differences two). One after the other, the start values go back
// after each parameter; all at once, after the last.
void UncertaintyAnalysis::takeParameterRuns(const DifferencePlan& plan, int j,
                                            std::vector<RunOutcome>& outcomes,
                                            SensitivityRuns& runs, bool& atStart) {
    const ParameterDifference& d = plan.diff[std::size_t(j)];
    ParameterVector x = plan.x;
    std::vector<EvaluationResult> done;
    for (std::size_t r = 0; r < d.values.size(); ++r) {
        if (!parallel)
            stopIfRequested();
        x[std::size_t(j)] = d.values[r];
        atStart = false;
        ++out.modelRuns;
        done.push_back(parallel ? takeOutcome(outcomes[plan.runIndex[std::size_t(j)][r]])
                                : evaluator.evaluate(x, Reading::ModelValues));
    }
    if (!parallel || j == plan.ndim) {
        restoreStart(plan);
        atStart = true;
    }
    for (std::size_t r = 0; r < done.size(); ++r)
        checkRun(done[r], j, d.values[r] < plan.p[j], runs.rowCount);
    runs.sensitivities.setDifference(j, {d.coef, d.coef0, d.denominator});
    for (std::size_t r = 0; r < done.size(); ++r) {
        runs.sensitivities.setRun(j, int(r), std::move(done[r].values.mod));
        release(done[r]);
    }
}

// The standard errors and correlations in the log (and so the protocol).
UncertaintyReport UncertaintyAnalysis::logUncertainty(const DifferencePlan& plan,
                                                      const LongMatrix& V, bool singular,
                                                      const QString& undetermined) {
    // Said only when chosen: the default protocol stays as it always was.
    if (plan.central || cfg.differenceStep != 0.01)
        report.log(QStringLiteral(" finite differences: %1, relative step %2")
                       .arg(plan.central ? QStringLiteral("central") : QStringLiteral("forward"),
                            formatGeneral(cfg.differenceStep)));
    // The variance model before the standard errors it explains, the
    // intervals and the marks of parameters at a bound after the correlations;
    // without VM= and with no parameter at a bound, neither.
    for (const QString& line : varianceModelLines(out.linear))
        report.log(line);
    UncertaintyReport rep =
        uncertaintyReport(V, singular, plan.p, plan.aliases, plan.ndim, undetermined);
    for (const QString& line : rep.lines)
        report.log(line);
    setIntervals(out.linear, rep.se, rep.determined);
    for (const QString& line : intervalLines(out.linear, plan.aliases))
        report.log(line);
    return rep;
}

// ERROR and r_k of PARM_INT. Results go to the first record whose alias
// matches, both sides trimmed. Without a result the cells are emptied, so that
// values of an earlier analysis cannot pass for this one's.
void UncertaintyAnalysis::storeInParameterTable(const DifferencePlan& plan,
                                                const UncertaintyReport& rep) {
    const int ndim = plan.ndim;
    const QStringList columns = db.columns(QStringLiteral("parm_int"));
    auto recordOf = [&](int i) -> const ParameterRecord* {
        const QString key = trimAlias(plan.aliases[i]);
        for (const ParameterRecord& r : plan.records)
            if (trimAlias(r.alias) == key)
                return &r;
        return nullptr;
    };
    auto value = [&](double v) { return rep.determined ? QVariant(v) : QVariant(); };
    ParameterTable table(db);
    db.inTransaction([&] {
        for (int i = 1; i <= ndim; ++i)
            if (const ParameterRecord* r = recordOf(i))
                table.writeValue(r->rowid, QStringLiteral("ERROR"), value(rep.se[i]));
        for (int i = 1; i <= ndim; ++i)
            for (int j = i + 1; j <= ndim; ++j) {
                const QString n = QStringLiteral("r_") + QString::number(j);
                QString column;
                for (const QString& c : columns)
                    if (c.compare(n, Qt::CaseInsensitive) == 0)
                        column = c;
                const ParameterRecord* r = recordOf(i);
                if (r && !column.isEmpty())
                    table.writeValue(r->rowid, column, value(rep.r[i][j]));
            }
    });
    report.parameterValuesChanged();
}

// The covariance sheet, the fit and the caller's sheets after the sheets made
// on the way; kept for saving later, and saved when XL_OUT asks for it.
void UncertaintyAnalysis::finishWorkbook(Workbook& book, const DifferencePlan& plan,
                                         const UncertaintyReport& rep, const LongMatrix& V,
                                         const FitData& fit) {
    if (buildBook) {
        addCovarianceSheet(book, plan, rep, V);
        addFitSheet(book, fit, history.points, history.name);
        if (out.linear.worthShowing())
            addLinearAnalysisSheet(book, out.linear, plan.aliases);
    }
    keepAndSaveWorkbook(book);
}

// The caller's sheets after the analysis' own; kept for saving later, and
// saved when XL_OUT asks for it.
void UncertaintyAnalysis::keepAndSaveWorkbook(Workbook& book) {
    if (buildBook) {
        if (addSheets)
            addSheets(book);
        out.book = std::make_shared<const Workbook>(book);
    }
    if (batch.workbookWanted) {
        const QString path =
            reportWorkbookPath(cfg.databaseFolder, batch.unattended, batch.resultName);
        book.saveCopyAs(path);
        out.workbook = path;
    }
}

void UncertaintyAnalysis::addCovarianceSheet(Workbook& book, const DifferencePlan& plan,
                                             const UncertaintyReport& rep, const LongMatrix& V) {
    const int ndim = plan.ndim;
    if (rep.determined) {
        book.addMatrixSheet(Workbook::covarianceSheet, 1, ndim, 1, ndim, V);
        if (ndim == 2)
            book.writeEllipseBlock(V, plan.aliases[1], plan.aliases[2]);
        return;
    }
    // Zeros here would read as certainty: the labels and the reason only.
    book.addSheet(Workbook::covarianceSheet);
    for (int c = 1; c <= ndim; ++c)
        book.setText(1, c + 1, QStringLiteral("P") + QString::number(c));
    for (int r = 1; r <= ndim; ++r)
        book.setText(r + 1, 1, QStringLiteral("P") + QString::number(r));
    book.setText(ndim + 3, 1, singularFisherLine);
}
