#include "optim/global_search.h"

#include "base/fit_error.h"
#include "base/number_format.h"
#include "evaluation/bounds.h"
#include "evaluation/evaluator.h"
#include "evaluation/run_journal.h"
#include "optim/least_squares_calibration.h"
#include "optim/search_method.h"
#include "paramdb/parameter_table.h"
#include "paramdb/stored_results.h"
#include "runs/parallel_runs.h"

#include <QElapsedTimer>

namespace global {

Point clamped(const Box& box, Point x) {
    for (std::size_t j = 0; j < x.size() && j < box.size(); ++j)
        x[j] = clampToBounds(x[j], box.lower[j], box.upper[j]);
    return x;
}

int finishReserve(const QString& finish, int parameters) {
    // What the finish needs to take a few steps: the least-squares search
    // about five Jacobians, the simplex its first simplex and some twenty
    // steps per parameter.
    if (finish == QLatin1String("LM"))
        return 5 * (parameters + 1) + 5;
    if (finish == QLatin1String("NM"))
        return (parameters + 1) + 20 * parameters;
    return 0;
}

namespace {

ParameterVector oneBased(const Point& x) {
    ParameterVector v(x.size() + 1, 0.0);
    std::copy(x.begin(), x.end(), v.begin() + 1);
    return v;
}

// The chart of a global search shows the best criterion so far against the
// model runs: each completed run is reported with the best value up to it.
class BestSoFar : public Reporter {
  public:
    explicit BestSoFar(Reporter& target) : out(target) {}
    void log(const QString& line, bool select = false) override { out.log(line, select); }
    void clearLog() override { out.clearLog(); }
    void saveLog(const QString& fileName) override { out.saveLog(fileName); }
    void evaluated(double criterion) override {
        if (criterion < best)
            best = criterion;
        out.evaluated(best);
    }
    void parameterListChanged() override { out.parameterListChanged(); }
    void parameterValuesChanged() override { out.parameterValuesChanged(); }
    bool stopRequested() const override { return out.stopRequested(); }
    void processEvents() override { out.processEvents(); }
    void runsGoing(int running, int workers) override { out.runsGoing(running, workers); }
    void runChanged(int run, bool going) override { out.runChanged(run, going); }

  private:
    Reporter& out;
    double best = HUGE_VAL;
};

// What a local finish writes goes into the protocol of the whole operation:
// its own start of the log and its closing lines (from "Optimisation finishes"
// on) are left out, the operation writes them once.
class FinishOutput : public BestSoFar {
  public:
    explicit FinishOutput(Reporter& target) : BestSoFar(target) {}
    void log(const QString& line, bool select = false) override {
        if (line.startsWith(QLatin1String("Optimisation finishes")) ||
            line.startsWith(QLatin1String("Optimisation stopped")))
            closing = true;
        if (!closing)
            BestSoFar::log(QStringLiteral("  ") + line, select);
    }
    void clearLog() override {}
    void saveLog(const QString&) override {}

  private:
    bool closing = false;
};

// The batches of a method: taken from the journal where a resumed calibration
// ran them, else run side by side on the workers (or in place, one after the
// other), reported in the order of the points.
class Batches {
  public:
    Batches(const search::Context& context, Reporter& out, CalibrationSummary& operationSummary,
            SearchPoints& evaluatedPoints)
        : c(context), report(out), summary(operationSummary), seen(evaluatedPoints),
          journal(c.evaluator.journal()) {}

    std::vector<double> operator()(const std::vector<Point>& points) {
        if (report.stopRequested())
            return {};
        if (journal)
            journal->setPhase(journal::Phase::Search);
        std::vector<std::optional<double>> replayed(points.size());
        std::vector<ParameterVector> toRun;
        std::vector<std::size_t> runIndex;
        for (std::size_t k = 0; k < points.size(); ++k) {
            if (journal)
                replayed[k] = journal->replay(points[k]);
            if (!replayed[k]) {
                toRun.push_back(oneBased(points[k]));
                runIndex.push_back(k);
            }
        }
        std::vector<std::optional<RunOutcome>> made(points.size());
        bool stopped = false;
        if (c.parallel && !toRun.empty()) {
            const std::vector<RunOutcome> outcomes =
                c.parallel->round(toRun, Reading::Criterion, 0, false, false);
            for (std::size_t i = 0; i < outcomes.size() && i < runIndex.size(); ++i)
                made[runIndex[i]] = outcomes[i];
        } else {
            for (std::size_t i = 0; i < toRun.size(); ++i) {
                if (report.stopRequested())
                    break;
                RunOutcome o;
                o.started = true;
                o.result = c.evaluator.evaluate(toRun[i], Reading::Criterion);
                made[runIndex[i]] = std::move(o);
                report.processEvents();
            }
        }
        std::vector<double> values(points.size(), HUGE_VAL);
        for (std::size_t k = 0; k < points.size(); ++k) {
            const int run = ++runsOffered;
            if (replayed[k]) {
                values[k] = *replayed[k];
                report.evaluated(values[k]);
                noteBest(values[k]);
                keep(run, points[k], values[k]);
                continue;
            }
            if (!made[k] || made[k]->stopped || !made[k]->started) {
                stopped = true; // ended by a stop: not evaluated
                continue;
            }
            if (made[k]->failed)
                throw FitError(ParallelRuns::failureText(*made[k]));
            bool complete = true;
            const double e = reportRun(report, made[k]->result, &complete);
            ++summary.modelRuns;
            if (complete) {
                values[k] = e;
                noteBest(e);
                keep(run, points[k], e);
            } else if (lastIncomplete.complete) {
                lastIncomplete = made[k]->result;
            }
        }
        report.processEvents();
        if (stopped || report.stopRequested())
            return {};
        return values;
    }

    EvaluationResult lastIncomplete; // the first run that did not complete

  private:
    void keep(int run, const Point& x, double e) {
        if (!std::isfinite(e))
            return;
        seen.runs.push_back(run);
        seen.criteria.push_back(e);
        seen.points.push_back(x);
    }
    void noteBest(double e) {
        if (!summary.haveBest || e < summary.best) {
            summary.best = e;
            summary.haveBest = true;
        }
    }

    const search::Context& c;
    Reporter& report;
    CalibrationSummary& summary;
    SearchPoints& seen;
    RunJournal* journal;
    int runsOffered = 0; // the points of every batch so far
};

Box readBox(Database& db, int ndim, QStringList& names) {
    Box box;
    const std::vector<ParameterRecord> records = ParameterTable(db).records();
    for (int i = 0; i < ndim && i < static_cast<int>(records.size()); ++i) {
        const ParameterRecord& r = records[static_cast<std::size_t>(i)];
        box.lower.push_back(numberOf(r.minimum));
        box.upper.push_back(numberOf(r.maximum));
        box.initial.push_back(numberOf(r.initial));
        names << (r.alias.trimmed().isEmpty() ? r.name.trimmed() : r.alias.trimmed());
    }
    return box;
}

// The local finish from the global search's best point, on what NX left.
CalibrationSummary finishLocally(const search::Context& c, const QString& finish,
                                 const ParameterVector& from, int budget, Reporter& out) {
    CalibrationSettings settings = c.settings;
    settings.searchMethod = finish;
    // The simplex's initial simplex comes on top of its NX, and its last step
    // may take a shrink's n runs beyond it: both are kept from its share, so
    // that NX holds for the whole operation.
    const int n = static_cast<int>(from.size()) - 1;
    settings.maxEvaluations =
        finish == QLatin1String("NM") ? std::max(1, budget - 2 * (n + 1)) : budget;
    FinishOutput log(out);
    if (finish == QLatin1String("LM")) {
        LeastSquaresCalibration local(settings, c.db, c.evaluator, log);
        local.setParallel(c.parallel);
        local.setUnattended(c.unattended);
        local.setStart(from);
        return local.optimize();
    }
    Calibration local(settings, c.db, c.evaluator, log);
    local.setParallel(c.parallel);
    local.setUnattended(c.unattended);
    local.setStart(from);
    return local.optimize();
}

} // namespace

CalibrationSummary runGlobalSearch(const search::Context& c, const QStringList& heading,
                                   const Method& method) {
    QElapsedTimer clock;
    clock.start();
    c.evaluator.setSettings(c.settings);
    CalibrationSummary summary;
    const int ndim = startFromInitialValues(c.db);
    summary.ndim = ndim;
    QStringList names;
    const Box box = readBox(c.db, ndim, names);
    const QString finish = search::optionText(c.settings, QStringLiteral("PL"));
    const int total = c.settings.maxEvaluations;
    const int budget = std::max(1, total - finishReserve(finish, ndim));

    BestSoFar out(c.reporter);
    out.clearLog();
    for (const QString& line : heading)
        out.log(line);
    out.log(QStringLiteral("Seed of the random choices: SD=%1").arg(c.settings.seed));
    out.log(finish.isEmpty()
                ? QStringLiteral("Budget: %1 model runs (NX)").arg(total)
                : QStringLiteral("Budget: %1 model runs (NX), of which the global search takes "
                                 "up to %2 and the local finish (PL=%3) what it leaves")
                      .arg(total)
                      .arg(budget)
                      .arg(finish));
    if (RunJournal* journal = c.evaluator.journal()) {
        journal->setPhase(journal::Phase::Search);
        journal->setStage(QString());
    }

    auto seen = std::make_shared<SearchPoints>();
    seen->labels = names;
    Batches batches(c, out, summary, *seen);
    const Result found =
        method(box, budget, std::ref(batches), [&](const QString& line) { out.log(line, true); });
    summary.searchPoints = seen;
    if (found.x.empty()) {
        summary.outcome = found.stopped ? Outcome::Stopped : Outcome::Failed;
        summary.reason =
            found.stopped ? QStringLiteral("stopped before any model run completed") : found.reason;
        summary.elapsedMs = clock.elapsed();
        if (!found.stopped)
            throw FitError(QStringLiteral("No model run of the search completed, so there is no "
                                          "best point. Check that the model runs at IVAL and "
                                          "within the bounds.") +
                           incompleteRunDetails(batches.lastIncomplete));
        return summary;
    }
    out.log(QStringLiteral("Search ends after %1 model runs: %2").arg(found.runs).arg(found.reason),
            true);
    out.log(QStringLiteral("Best point, %1=%2:")
                .arg(c.settings.criterionName(), formatGeneral(found.value)));
    for (std::size_t j = 0; j < found.x.size(); ++j)
        out.log(QStringLiteral("  %1 = %2")
                    .arg(names.value(static_cast<int>(j)), formatGeneral(found.x[j])));
    summary.outcome = found.outcome;
    summary.reason = found.reason;
    summary.result = oneBased(found.x);
    summary.resultCriterion = found.value;
    summary.resultSimulated = true;

    if (!finish.isEmpty() && !found.stopped) {
        const int left = total - found.runs;
        if (left < finishReserve(finish, ndim))
            out.log(QStringLiteral("The local finish has %1 model runs left of NX, less than the "
                                   "%2 it needs to converge: NX cuts it short")
                        .arg(left)
                        .arg(finishReserve(finish, ndim)),
                    true);
        if (left < 1) {
            out.log(QStringLiteral("No model run of NX is left for the local finish (PL=%1)")
                        .arg(finish),
                    true);
        } else {
            out.log(QStringLiteral("Local finish (PL=%1) from the best point, on %2 model runs:")
                        .arg(finish)
                        .arg(left),
                    true);
            const CalibrationSummary local = finishLocally(c, finish, summary.result, left, out);
            summary.modelRuns += local.modelRuns;
            if (local.haveBest && (!summary.haveBest || local.best < summary.best))
                summary.best = local.best;
            if (!local.result.empty()) {
                summary.result = local.result;
                summary.resultCriterion = local.resultCriterion;
                summary.resultSimulated = local.resultSimulated;
                summary.leastSquares = local.leastSquares;
                summary.outcome = local.outcome;
                summary.reason = local.reason;
            }
            out.log(QStringLiteral("Local finish ends: %1").arg(local.reason), true);
        }
    }

    c.db.inTransaction([&] {
        ParameterTable(c.db).writeColumn(QStringLiteral("AVAL"), summary.result);
        clearAnalysisResults(c.db);
    });
    out.parameterListChanged();
    closeCalibrationProtocol(out, summary, c.unattended, c.evaluator.journal(), c.parallel, 0);
    summary.elapsedMs = clock.elapsed();
    return summary;
}

void checkFraction(const QString& key, const QString& what, const QString& value) {
    bool ok = false;
    const double v = value.trimmed().toDouble(&ok);
    if (!ok || !(v > 0) || !(v <= 1))
        throw FitError(
            QStringLiteral("%1= needs %2 above 0 and at most 1, not '%3'.").arg(key, what, value));
}

void checkWhole(const QString& key, const QString& what, int least, int most,
                const QString& value) {
    bool ok = false;
    const int v = value.trimmed().toInt(&ok, 10);
    if (!ok || v < least || v > most)
        throw FitError(QStringLiteral("%1= needs a whole number of %2 from %3 to %4, not '%5'.")
                           .arg(key, what)
                           .arg(least)
                           .arg(most)
                           .arg(value));
}

void checkChoice(const QString& key, const QStringList& choices, const QString& what,
                 const QString& value) {
    if (!choices.contains(value.trimmed().toUpper()))
        throw FitError(QStringLiteral("%1= chooses %2: %3, not '%4'.")
                           .arg(key, what, choices.join(QStringLiteral(" or ")), value));
}

search::Key finishKey() {
    return {QStringLiteral("PL"), QStringLiteral("<search>"),
            QStringLiteral("a local finish from the best point: LM (least squares) or NM "
                           "(the simplex), on the runs NX leaves; default: none"),
            QString(), [](const QString& v) {
                checkChoice(QStringLiteral("PL"), {QStringLiteral("LM"), QStringLiteral("NM")},
                            QStringLiteral("the local finish"), v);
            }};
}

search::Key batchKey() {
    return {QStringLiteral("NB"), QStringLiteral("<count>"),
            QStringLiteral("candidates per round, run side by side (default 8; the same "
                           "result whatever NP=)"),
            QStringLiteral("8"), [](const QString& v) {
                checkWhole(QStringLiteral("NB"), QStringLiteral("candidates per round"), 1, 256, v);
            }};
}

// The runs the global search may take of NX: what a local finish keeps is left.
int globalBudget(const CalibrationSettings& s, int parameters) {
    return s.maxEvaluations -
           finishReserve(search::optionText(s, QStringLiteral("PL")), parameters);
}

// FitError when the global search's part of NX is below the runs of its first round.
void needRuns(const CalibrationSettings& s, int parameters, int runs, const QString& round) {
    const int budget = globalBudget(s, parameters);
    if (budget >= runs)
        return;
    const QString finish = search::optionText(s, QStringLiteral("PL"));
    throw FitError(
        finish.isEmpty()
            ? QStringLiteral("NX=%1: SM=%2 needs at least %3 model runs for %4; raise NX.")
                  .arg(s.maxEvaluations)
                  .arg(s.searchMethod)
                  .arg(runs)
                  .arg(round)
            : QStringLiteral("NX=%1: SM=%2 needs at least %3 model runs for %4, and the local "
                             "finish PL=%5 keeps %6; raise NX to %7 or more.")
                  .arg(s.maxEvaluations)
                  .arg(s.searchMethod)
                  .arg(runs)
                  .arg(round, finish)
                  .arg(finishReserve(finish, parameters))
                  .arg(runs + finishReserve(finish, parameters)));
}

// What the global searches refuse alike: MS= (they explore by themselves).
void checkGlobal(const CalibrationSettings& s) {
    if (s.starts > 1)
        throw FitError(QStringLiteral("MS=%1: SM=%2 explores the box by itself and does not take "
                                      "several starts; leave MS= out (PL= adds a local finish "
                                      "from its best point).")
                           .arg(s.starts)
                           .arg(s.searchMethod));
}

int finishWorkers(const CalibrationSettings& s, int parameters) {
    CalibrationSettings local = s;
    local.searchMethod = search::optionText(s, QStringLiteral("PL"));
    return local.searchMethod.isEmpty() ? 1 : Calibration::usefulWorkers(local, parameters);
}

} // namespace global
