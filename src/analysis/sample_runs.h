#pragma once
// The model runs of a sampling analysis (Morris' trajectories, the chains of the
// posterior), asked for in batches whose make-up depends only on the method's
// own random numbers and the results of earlier batches, never on the workers:
// the results are the same at any NP= and on MPI.
//
// A batch's runs that a resumed operation made already are taken from the run
// journal without a model run; the others go to the parallel runs in one round,
// or one after the other through the evaluator. Every run made gets its journal
// row, whether it completed or not.
#include "evaluation/evaluator.h"
#include "evaluation/report.h"

#include <QString>
#include <vector>

class ParallelRuns;

// A point of the sampling box (from 0) as the vector a run takes (from 1).
inline ParameterVector oneBased(const std::vector<double>& point) {
    ParameterVector v{0.0};
    v.insert(v.end(), point.begin(), point.end());
    return v;
}

struct SampleRun {
    bool complete = false;
    double criterion = 0;       // Reading::Criterion
    std::vector<double> values; // Reading::ModelValues: the simulated values
    bool replayed = false;      // taken from the journal
};

class SampleRuns {
  public:
    // reading: Criterion or ModelValues. stoppedText: the error a stop request
    // ends the batch with (the caller restores the tables).
    SampleRuns(Evaluator& evaluator, Reporter& reporter, ParallelRuns* parallel, Reading reading,
               QString stoppedText);

    std::vector<SampleRun> run(const std::vector<ParameterVector>& vectors);

    int modelRuns() const { return made; }
    int replayedRuns() const { return replayed; }

  private:
    SampleRun take(const EvaluationResult& result);
    void stopIfRequested();

    Evaluator& evaluator;
    Reporter& report;
    ParallelRuns* parallel;
    Reading reading;
    QString stoppedText;
    int made = 0;
    int replayed = 0;
};
