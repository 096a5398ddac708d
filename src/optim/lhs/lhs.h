#pragma once
// A Latin-hypercube sample of the box as a search: `budget` points, every
// parameter's range cut into as many equal cells with one point in each, all
// run side by side; the best point (the first of equal ones) is the result.
// Every run stays in the run journal for a look at the whole sample.
#include "optim/global_search.h"
#include "optim/search_method.h"

namespace lhs {

struct Options {
    std::uint64_t seed = 0;
    int batch = 0; // points per round of the protocol; 0: all at once
};

global::Result minimise(const global::Box& box, const Options& options, int budget,
                        const global::Evaluate& evaluate, const global::Log& log);

// Its entry in the registry of search methods.
search::Method method();

} // namespace lhs
