#pragma once
// Shuffled complex evolution (SCE-UA, Duan, Sorooshian and Gupta): a
// population of `complexes` complexes of 2n + 1 points each, drawn as a Latin
// hypercube with IVAL as its first point. In each shuffling loop every complex
// evolves 2n + 1 times: a sub-complex of n + 1 of its points, chosen with
// triangular probabilities that favour its better points, reflects its worst
// point through the centroid of the others; a reflection that leaves the box
// is a random point instead, a worse one is contracted half way to the
// centroid, and a worse contraction is replaced by a random point. The
// complexes are then shuffled: the population is sorted and dealt out again.
//
// Side by side: the complexes take each step of an evolution together, so one
// step is one batch of runs (the reflections, then the contractions, then the
// random points that are needed). The path is the same whatever the number of
// workers.
//
// It ends when the budget is spent, when the best value has improved by less
// than `improvement` percent over `loops` shuffling loops, or when the
// population's spread (the geometric mean of the parameters' ranges in it, as
// fractions of their bounds) has fallen below `spread`.
#include "optim/global_search.h"
#include "optim/search_method.h"

namespace sce {

struct Options {
    int complexes = 2; // NG=
    std::uint64_t seed = 0;
    int loops = 10;           // kstop
    double improvement = 0.1; // pcento, percent
    double spread = 1e-3;     // peps
};

// The population's spread: exp(mean over the parameters of ln(range in the
// population / range of the bounds)); parameters with equal bounds are left out.
double spreadOf(const std::vector<global::Point>& points, const global::Box& box);

// The runs of the first population: complexes * (2n + 1).
int populationSize(int complexes, int parameters);

global::Result minimise(const global::Box& box, const Options& options, int budget,
                        const global::Evaluate& evaluate, const global::Log& log);

// Its entry in the registry of search methods.
search::Method method();

} // namespace sce
