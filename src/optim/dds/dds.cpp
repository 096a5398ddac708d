#include "optim/dds/dds.h"

#include "base/number_format.h"

#include <cmath>

namespace dds {

double reflected(double value, double lower, double upper) {
    if (value < lower) {
        value = lower + (lower - value);
        if (value > upper)
            value = lower;
    } else if (value > upper) {
        value = upper - (value - upper);
        if (value < lower)
            value = upper;
    }
    return value;
}

namespace {

// The candidate of run `run` of `budget` around `best`.
global::Point candidate(const global::Box& box, const global::Point& best, int run, int budget,
                        double radius, sampling::Generator& random) {
    const std::size_t n = box.size();
    const double chance = budget > 1 ? 1.0 - std::log(static_cast<double>(run)) /
                                                 std::log(static_cast<double>(budget))
                                     : 0.0;
    // Every parameter draws whether it is perturbed, so that the numbers
    // drawn do not depend on which were.
    std::vector<bool> perturbed(n, false);
    bool any = false;
    for (std::size_t j = 0; j < n; ++j) {
        perturbed[j] = random.unit() < chance && box.upper[j] > box.lower[j];
        any = any || perturbed[j];
    }
    if (!any) {
        // One parameter at least, of those that can move.
        std::vector<std::size_t> movable;
        for (std::size_t j = 0; j < n; ++j)
            if (box.upper[j] > box.lower[j])
                movable.push_back(j);
        const std::uint64_t pick = random.below(std::max<std::size_t>(movable.size(), 1));
        if (!movable.empty())
            perturbed[movable[static_cast<std::size_t>(pick)]] = true;
    }
    global::Point x = best;
    for (std::size_t j = 0; j < n; ++j) {
        if (!perturbed[j])
            continue;
        const double step = radius * (box.upper[j] - box.lower[j]) * random.normal();
        x[j] = reflected(best[j] + step, box.lower[j], box.upper[j]);
    }
    return global::clamped(box, std::move(x));
}

} // namespace

global::Result minimise(const global::Box& box, const Options& options, int budget,
                        const global::Evaluate& evaluate, const global::Log& log) {
    sampling::Generator random(options.seed);
    global::Result result;
    global::Best best;
    int runs = 0;

    // The start: IVAL, or the best of a Latin hypercube of one round.
    std::vector<global::Point> first =
        options.fromSample ? sampling::latinHypercube(std::min(options.batch, budget), box.lower,
                                                      box.upper, random)
                           : std::vector<global::Point>{global::clamped(box, box.initial)};
    std::vector<double> values = evaluate(first);
    if (values.empty()) {
        result.stopped = true;
    } else {
        runs += static_cast<int>(first.size());
        for (std::size_t k = 0; k < first.size(); ++k)
            best.offer(first[k], values[k]);
        log(QStringLiteral("Start: %1 run%2, best %3")
                .arg(runs)
                .arg(runs == 1 ? QString() : QStringLiteral("s"))
                .arg(formatGeneral(best.value)));
    }

    int round = 0;
    while (!result.stopped && runs < budget) {
        const int count = std::min(options.batch, budget - runs);
        std::vector<global::Point> candidates;
        // With no complete run yet, the candidates spread around IVAL.
        const global::Point& centre = best.x.empty() ? first.front() : best.x;
        for (int k = 0; k < count; ++k)
            candidates.push_back(
                candidate(box, centre, runs + k + 1, budget, options.radius, random));
        values = evaluate(candidates);
        if (values.empty()) {
            result.stopped = true;
            break;
        }
        runs += count;
        ++round;
        // The best of the round, the first of equal ones; it replaces the
        // current best when it is not worse (the method's own rule).
        std::size_t top = 0;
        for (std::size_t k = 1; k < values.size(); ++k)
            if (values[k] < values[top])
                top = k;
        if (std::isfinite(values[top]) && !(values[top] > best.value)) {
            best.x = candidates[top];
            best.value = values[top];
        }
        log(QStringLiteral("Round %1: %2 runs, best %3")
                .arg(round)
                .arg(runs)
                .arg(formatGeneral(best.value)));
    }

    result.runs = runs;
    result.x = std::isfinite(best.value) ? best.x : global::Point{};
    result.value = best.value;
    if (result.stopped) {
        result.outcome = Outcome::Stopped;
        result.reason = QStringLiteral("stopped on request");
    } else {
        result.outcome = Outcome::BudgetSpent;
        result.reason = QStringLiteral("the model runs allowed (NX) are spent");
    }
    return result;
}

} // namespace dds
