#pragma once
// DREAM(ZS): Markov chains that propose from the differences of an archive of
// past states (ter Braak & Vrugt 2008; Vrugt 2016), with snooker updates,
// randomised subspaces (crossover) whose probabilities adapt during burn-in,
// and proposals outside the bounds folded back into the box. The prior is
// uniform on the box, so the posterior is the likelihood within it.
//
// The sampler knows no model: it hands out points and takes their
// log-likelihoods, a batch at a time (the archive's points, then one proposal
// per chain per generation), so that the batches and every decision depend
// only on the seed and the likelihoods: the same whatever runs them.
#include "evaluation/sampling.h"

#include <vector>

namespace dream {

using Point = std::vector<double>;

struct Options {
    int chains = 3;
    int generations = 100;        // after the archive's start
    int archivePerDimension = 10; // the archive starts with this many points per parameter
    double snookerProbability = 0.1;
    int crossoverValues = 3; // nCR: the crossover probabilities m / nCR
    int archiveEvery = 10;   // the chains' states join the archive every this many generations
    int unitJumpEvery = 5;   // gamma = 1 in every this many-th generation (mode hopping)
};

// One state of one chain after a generation.
struct State {
    Point x;
    double logLikelihood = 0;
    bool accepted = false; // the proposal of this generation was taken
};

class Sampler {
  public:
    Sampler(std::vector<double> lower, std::vector<double> upper, const Options& options,
            std::uint64_t seed);

    int dimension() const { return static_cast<int>(lower.size()); }
    const Options& options() const { return opt; }

    // The archive's first points (a Latin hypercube over the box); call once.
    std::vector<Point> initialArchive();
    // Their log-likelihoods (NaN counts as -inf). The chains start at the last
    // `chains` of them, unless startChains() follows.
    void takeArchive(const std::vector<double>& logLikelihoods);
    // Points around `centre` for the chains to start at instead (the result of
    // a calibration), a small normal spread of the box's width; then
    // takeStarts() with their log-likelihoods.
    std::vector<Point> startsAround(const Point& centre);
    void takeStarts(const std::vector<Point>& starts, const std::vector<double>& logLikelihoods);

    // The next generation's proposals, one per chain; then accept() with their
    // log-likelihoods. `burnIn`: the crossover probabilities still adapt.
    std::vector<Point> propose();
    void accept(const std::vector<double>& logLikelihoods, bool burnIn);

    // [g][c]: chain c after generation g (from 0).
    const std::vector<std::vector<State>>& history() const { return states; }
    const std::vector<double>& crossoverProbabilities() const { return pCR; }
    int generation() const { return static_cast<int>(states.size()); }

    // Folds a value that left [lo, hi] back into it, as if the box were a ring.
    static double fold(double v, double lo, double hi);

  private:
    struct Proposal {
        Point x;
        bool snooker = false;
        double snookerFactor = 0; // log of the snooker's Jacobian factor
        int crossover = -1;       // index m - 1 of the crossover used; -1: snooker
        std::vector<int> moved;   // the dimensions changed
    };
    Proposal parallelUpdate(const Point& x, bool unitJump);
    Proposal snookerUpdate(const Point& x);
    std::vector<std::size_t> distinctArchiveMembers(std::size_t count);
    void foldIntoBox(Point& x);

    std::vector<double> lower, upper;
    Options opt;
    sampling::Generator random;
    std::vector<Point> archive;
    std::vector<State> current;
    std::vector<Proposal> pending;
    std::vector<std::vector<State>> states;
    std::vector<double> pCR;
    std::vector<double> jumpSum; // squared normalised jumps per crossover value
    std::vector<double> used;    // times each crossover value was used
};

// Statistics of the post-burn-in half of a history.
struct Posterior {
    int burnIn = 0; // the generations left out (the first half)
    std::vector<double> mean, sd, q025, q50, q975, rHat; // per parameter
    std::vector<std::vector<double>> correlation;
    double acceptance = 0; // of the proposals after burn-in
};
Posterior summarise(const std::vector<std::vector<State>>& history, int dimension);

// The Gelman-Rubin potential scale reduction of chains[c][i] (at least two
// chains of two or more values); NaN when it cannot be computed.
double gelmanRubin(const std::vector<std::vector<double>>& chains);

// The q-quantile of values (sorted in place), interpolating between order
// statistics (type 7).
double quantile(std::vector<double>& values, double q);

} // namespace dream
