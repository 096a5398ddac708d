#include "analysis/sample_runs.h"

#include "base/fit_error.h"
#include "evaluation/run_journal.h"
#include "runs/parallel_runs.h"

SampleRuns::SampleRuns(Evaluator& e, Reporter& r, ParallelRuns* runs, Reading what, QString stopped)
    : evaluator(e), report(r), parallel(runs), reading(what), stoppedText(std::move(stopped)) {}

void SampleRuns::stopIfRequested() {
    if (report.stopRequested())
        throw FitError(stoppedText);
}

SampleRun SampleRuns::take(const EvaluationResult& r) {
    SampleRun s;
    s.complete = r.complete;
    if (!r.complete) {
        reportIncomplete(report, r);
        return s;
    }
    if (reading == Reading::Criterion) {
        s.criterion = r.criterion;
        report.evaluated(r.criterion);
    } else {
        s.values = r.values.mod;
    }
    return s;
}

std::vector<SampleRun> SampleRuns::run(const std::vector<ParameterVector>& vectors) {
    std::vector<SampleRun> out(vectors.size());
    std::vector<std::size_t> toMake;
    RunJournal* book = evaluator.journal();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const std::vector<double> x(vectors[i].begin() + 1, vectors[i].end());
        if (book && book->resuming()) {
            if (reading == Reading::Criterion) {
                if (const auto c = book->replay(x)) {
                    out[i].complete = out[i].replayed = true;
                    out[i].criterion = *c;
                    report.evaluated(*c);
                    ++replayed;
                    continue;
                }
            } else if (const auto v = book->replayValues(x)) {
                out[i].complete = out[i].replayed = true;
                out[i].values = *v;
                ++replayed;
                continue;
            }
        }
        toMake.push_back(i);
    }
    if (toMake.empty())
        return out;
    stopIfRequested();
    if (parallel) {
        std::vector<ParameterVector> batch;
        for (const std::size_t i : toMake)
            batch.push_back(vectors[i]);
        std::vector<RunOutcome> outcomes = parallel->round(batch, reading);
        // Taken in the order of the vectors, whatever order they ended in.
        for (std::size_t k = 0; k < toMake.size(); ++k) {
            const RunOutcome& o = outcomes[k];
            if (o.failed && !o.stopped)
                throw FitError(ParallelRuns::failureText(o));
            if (o.failed || o.stopped || !o.started) {
                report.stopRequested();
                throw FitError(stoppedText);
            }
            ++made;
            out[toMake[k]] = take(o.result);
        }
        return out;
    }
    for (const std::size_t i : toMake) {
        stopIfRequested();
        ++made;
        out[i] = take(evaluator.evaluate(vectors[i], reading));
    }
    return out;
}
