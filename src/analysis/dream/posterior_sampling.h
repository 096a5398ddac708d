#pragma once
// The posterior of the parameters sampled with DREAM(ZS) as an uncertainty
// analysis: the archive's Latin hypercube and every generation's proposals run
// as batches (side by side on the parallel runs), the likelihood from the
// simulated values of each run, the sample in the table FITMARA_POSTERIOR and
// its summary (mean, sd, quantiles, R-hat, correlations, acceptance, the
// maximum-posterior point) in the log; PARM_INT's ERROR and r_k take the
// posterior sd and correlations.
//
// The likelihood is Gaussian: with the observation variances of the variance
// column where one is chosen, log L = -1/2 sum (obs - sim)^2 / var - 1/2 sum
// log(2 pi var); without one the error variance is integrated out (Jeffreys'
// prior), log L = -(n / 2) log(SSR). A run that does not complete, or whose
// likelihood is no number, has log L = -inf: its proposal is rejected, and the
// run stays in the journal.
#include "analysis/dream/dream_sampler.h"
#include "analysis/sampling_box.h"
#include "evaluation/evaluator.h"
#include "evaluation/report.h"
#include "evaluation/settings.h"

class Database;
class ParallelRuns;

struct PosteriorSummary : Summary {
    SamplingBox box;
    dream::Posterior posterior;
    std::vector<double> best; // the maximum-posterior point, from 0
    double bestLogLikelihood = 0;
    int generations = 0;
    int archiveRuns = 0;
    int failedRuns = 0;                             // runs without a likelihood (incomplete, NaN)
    int replayedRuns = 0;                           // taken from the journal of a resumed analysis
    std::vector<std::vector<dream::State>> history; // the chains' states per generation
};

// The log-likelihood of simulated values against observed ones (see above);
// variances empty: the error variance integrated out. -inf when a value is no
// finite number or the counts differ.
double logLikelihood(const std::vector<double>& observed, const std::vector<double>& simulated,
                     const std::vector<double>& variances);

// The generations a budget of model runs gives NC chains after the archive's
// start (and the chains' own starts); FitError naming NS= when it is not one.
int generationsOfBudget(int budget, int chains, int archiveRuns, int startRuns);

class PosteriorSampling {
  public:
    PosteriorSampling(const CalibrationSettings& settings, Database& db, Evaluator& evaluator,
                      Reporter& reporter);
    void setParallel(ParallelRuns* runs) { parallel = runs; }
    // The chains start around these values (1..n: a calibration's result)
    // instead of at the archive's last points.
    void startAround(const ParameterVector& values) { centre = values; }

    // Throws FitError for settings or bounds that cannot make a sample (before
    // any run), a stop request and the errors of the runs. The caller puts
    // the start values back.
    PosteriorSummary run();

  private:
    std::vector<double> likelihoods(const std::vector<dream::Point>& points, class SampleRuns& runs,
                                    PosteriorSummary& summary, int generation);
    void logSummary(const PosteriorSummary& s);
    void storeSample(const PosteriorSummary& s, const dream::Sampler& sampler);
    void storeInParameterTable(const PosteriorSummary& s);

    ParallelRuns* parallel = nullptr;
    CalibrationSettings cfg;
    Database& db;
    Evaluator& evaluator;
    Reporter& report;
    ParameterVector centre;
    std::vector<double> observed;
    std::vector<double> variances;
    // Every run's point and likelihood: (generation, chain) -> run number in the table.
    struct Row {
        int run, chain, generation;
        dream::Point x;
        double logLikelihood;
    };
    std::vector<Row> rows;
};

inline const QString posteriorResultTable = QStringLiteral("FITMARA_POSTERIOR");
