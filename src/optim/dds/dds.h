#pragma once
// Dynamically dimensioned search (Tolson and Shoemaker): a greedy search that
// perturbs a shrinking random subset of the parameters of the best point, in
// steps of a fixed fraction of each parameter's range, reflected at the bounds.
// The chance that a parameter is perturbed falls from 1 to 0 over the budget
// as 1 - ln(i) / ln(m) for the i-th of m model runs, so the search starts
// global and ends local.
//
// Side by side: each round proposes `batch` candidates around the current best,
// each with the chance of its own run number, runs them at once, and the best
// of the round (the first of equal ones) replaces the current best when it is
// not worse. The rounds are the same whatever the number of workers.
#include "optim/global_search.h"
#include "optim/search_method.h"

namespace dds {

struct Options {
    double radius = 0.2;   // DR=: the perturbation's standard deviation, a fraction of the range
    int batch = 8;         // NB=: candidates per round
    bool fromSample = false; // DI=LHS: start from the best of a Latin hypercube of one round
    std::uint64_t seed = 0;
};

// A perturbed value reflected at the bound it crossed; beyond the opposite
// bound after the reflection, it takes the bound it crossed.
double reflected(double value, double lower, double upper);

global::Result minimise(const global::Box& box, const Options& options, int budget,
                        const global::Evaluate& evaluate, const global::Log& log);

// Its entry in the registry of search methods.
search::Method method();

} // namespace dds
