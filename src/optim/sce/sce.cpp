#include "optim/sce/sce.h"

#include "base/number_format.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sce {

double spreadOf(const std::vector<global::Point>& points, const global::Box& box) {
    double sum = 0;
    int counted = 0;
    for (std::size_t j = 0; j < box.size(); ++j) {
        const double width = box.upper[j] - box.lower[j];
        if (!(width > 0) || points.empty())
            continue;
        double lo = points.front()[j], hi = lo;
        for (const global::Point& p : points) {
            lo = std::min(lo, p[j]);
            hi = std::max(hi, p[j]);
        }
        // A parameter without spread makes the mean -infinity: spread 0.
        sum += std::log((hi - lo) / width);
        ++counted;
    }
    return counted > 0 ? std::exp(sum / counted) : 0.0;
}

int populationSize(int complexes, int parameters) {
    return complexes * (2 * parameters + 1);
}

namespace {

struct Member {
    global::Point x;
    double value = HUGE_VAL;
};

// Sorts by value, keeping the order of equal ones.
void sortMembers(std::vector<Member>& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.value < b.value; });
}

global::Point randomPoint(const global::Box& box, sampling::Generator& random) {
    global::Point x(box.size());
    for (std::size_t j = 0; j < box.size(); ++j)
        x[j] = box.lower[j] + random.unit() * (box.upper[j] - box.lower[j]);
    return global::clamped(box, std::move(x));
}

bool inside(const global::Box& box, const global::Point& x) {
    for (std::size_t j = 0; j < box.size(); ++j)
        if (x[j] < box.lower[j] || x[j] > box.upper[j])
            return false;
    return true;
}

// The n + 1 members of a complex of m (sorted) that a sub-complex takes:
// member i (from 0) with probability 2 (m - i) / (m (m + 1)), without
// repetition, in the order of the complex.
std::vector<std::size_t> subComplex(std::size_t m, std::size_t q, sampling::Generator& random) {
    std::vector<std::size_t> chosen;
    std::vector<bool> taken(m, false);
    while (chosen.size() < q) {
        // The inverse of the triangular distribution, as the method's authors draw it.
        const double u = random.unit();
        const double r = m + 0.5 - std::sqrt((m + 0.5) * (m + 0.5) - m * (m + 1) * u);
        std::size_t i = static_cast<std::size_t>(std::floor(r));
        i = std::min(i, m - 1);
        if (taken[i])
            continue;
        taken[i] = true;
        chosen.push_back(i);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// One step of one complex: its sub-complex, the centroid of all but its worst
// point, and the point the step tries now.
struct Step {
    std::vector<std::size_t> members; // indexes into the complex, best first
    global::Point centroid;
    global::Point trial;
    int stage = 0; // 0 reflection, 1 contraction, 2 random point
    bool done = false;
};

} // namespace

global::Result minimise(const global::Box& box, const Options& options, int budget,
                        const global::Evaluate& evaluate, const global::Log& log) {
    sampling::Generator random(options.seed);
    const std::size_t n = box.size();
    const int p = options.complexes;
    const std::size_t m = 2 * n + 1, q = n + 1;
    const int steps = static_cast<int>(m); // evolution steps per complex and loop
    global::Result result;
    int runs = 0;

    // The first population: IVAL and a Latin hypercube of the rest; a budget
    // below it takes its first points only.
    std::vector<global::Point> first{global::clamped(box, box.initial)};
    for (auto& x : sampling::latinHypercube(populationSize(p, static_cast<int>(n)) - 1, box.lower,
                                            box.upper, random))
        first.push_back(std::move(x));
    const bool partial = static_cast<int>(first.size()) > budget;
    if (partial)
        first.resize(static_cast<std::size_t>(std::max(budget, 0)));
    std::vector<double> values = evaluate(first);
    std::vector<Member> population;
    if (values.empty()) {
        result.stopped = true;
    } else {
        runs = static_cast<int>(first.size());
        for (std::size_t k = 0; k < first.size(); ++k)
            population.push_back({first[k], values[k]});
        sortMembers(population);
    }

    auto spreadNow = [&] {
        std::vector<global::Point> points;
        for (const Member& member : population)
            points.push_back(member.x);
        return spreadOf(points, box);
    };
    std::vector<double> bestOfLoop;
    if (!result.stopped) {
        bestOfLoop.push_back(population.front().value);
        log(QStringLiteral("Population: %1 runs, best %2, spread %3")
                .arg(runs)
                .arg(formatGeneral(population.front().value))
                .arg(formatGeneral(spreadNow())));
    }

    bool budgetSpent = partial;
    int loop = 0;
    while (!result.stopped && !budgetSpent) {
        if (runs >= budget) {
            budgetSpent = true;
            break;
        }
        const double spread = spreadNow();
        if (spread < options.spread) {
            result.outcome = Outcome::Converged;
            result.reason = QStringLiteral("the population's spread (%1) is below %2")
                                .arg(formatGeneral(spread), formatGeneral(options.spread));
            break;
        }
        const int k = options.loops;
        if (static_cast<int>(bestOfLoop.size()) > k) {
            const double now = bestOfLoop.back();
            const double before = bestOfLoop[bestOfLoop.size() - 1 - static_cast<std::size_t>(k)];
            double meanAbs = 0;
            for (std::size_t i = bestOfLoop.size() - static_cast<std::size_t>(k);
                 i < bestOfLoop.size(); ++i)
                meanAbs += std::fabs(bestOfLoop[i]);
            meanAbs /= k;
            const double change = meanAbs > 0 ? std::fabs(before - now) * 100 / meanAbs : 0.0;
            if (std::isfinite(now) && change < options.improvement) {
                result.outcome = Outcome::Converged;
                result.reason =
                    QStringLiteral("the best value improved by less than %1 % over %2 loops")
                        .arg(formatGeneral(options.improvement))
                        .arg(k);
                break;
            }
        }

        // The complexes: member j of complex c is the population's c + p * j.
        std::vector<std::vector<Member>> complexes(static_cast<std::size_t>(p));
        for (std::size_t j = 0; j < m; ++j)
            for (int c = 0; c < p; ++c)
                complexes[static_cast<std::size_t>(c)].push_back(
                    population[static_cast<std::size_t>(c) + static_cast<std::size_t>(p) * j]);

        for (int step = 0; step < steps && !result.stopped && !budgetSpent; ++step) {
            std::vector<Step> trials(static_cast<std::size_t>(p));
            for (int c = 0; c < p; ++c) {
                Step& s = trials[static_cast<std::size_t>(c)];
                const std::vector<Member>& cx = complexes[static_cast<std::size_t>(c)];
                s.members = subComplex(m, q, random);
                s.centroid.assign(n, 0.0);
                for (std::size_t i = 0; i + 1 < q; ++i)
                    for (std::size_t j = 0; j < n; ++j)
                        s.centroid[j] += cx[s.members[i]].x[j] / static_cast<double>(q - 1);
                const global::Point& worst = cx[s.members.back()].x;
                s.trial.resize(n);
                for (std::size_t j = 0; j < n; ++j)
                    s.trial[j] = 2 * s.centroid[j] - worst[j];
                if (!inside(box, s.trial)) {
                    s.trial = randomPoint(box, random);
                    s.stage = 2;
                }
            }
            // Up to three batches: each complex's trial, until it beats its worst.
            while (!result.stopped) {
                std::vector<global::Point> batch;
                std::vector<std::size_t> owner;
                for (std::size_t c = 0; c < trials.size(); ++c)
                    if (!trials[c].done) {
                        batch.push_back(trials[c].trial);
                        owner.push_back(c);
                    }
                if (batch.empty())
                    break;
                if (runs + static_cast<int>(batch.size()) > budget) {
                    budgetSpent = true;
                    break;
                }
                values = evaluate(batch);
                if (values.empty()) {
                    result.stopped = true;
                    break;
                }
                runs += static_cast<int>(batch.size());
                for (std::size_t b = 0; b < batch.size(); ++b) {
                    Step& s = trials[owner[b]];
                    std::vector<Member>& cx = complexes[owner[b]];
                    Member& worst = cx[s.members.back()];
                    if (values[b] < worst.value || s.stage == 2) {
                        // The random point replaces the worst whatever its value.
                        worst = {s.trial, values[b]};
                        s.done = true;
                    } else if (s.stage == 0) {
                        for (std::size_t j = 0; j < n; ++j)
                            s.trial[j] = (s.centroid[j] + worst.x[j]) / 2;
                        s.trial = global::clamped(box, s.trial);
                        s.stage = 1;
                    } else {
                        s.trial = randomPoint(box, random);
                        s.stage = 2;
                    }
                }
            }
            for (auto& cx : complexes)
                sortMembers(cx);
        }
        // Shuffling: the complexes back into one population, sorted (also
        // after a loop cut short: its points count).
        population.clear();
        for (const auto& cx : complexes)
            population.insert(population.end(), cx.begin(), cx.end());
        sortMembers(population);
        if (result.stopped || budgetSpent)
            break;
        bestOfLoop.push_back(population.front().value);
        ++loop;
        QStringList spreads;
        for (const auto& cx : complexes) {
            std::vector<global::Point> points;
            for (const Member& member : cx)
                points.push_back(member.x);
            spreads << formatGeneral(spreadOf(points, box));
        }
        log(QStringLiteral("Loop %1: %2 runs, best %3, spread %4 (complexes: %5)")
                .arg(loop)
                .arg(runs)
                .arg(formatGeneral(population.front().value))
                .arg(formatGeneral(spreadNow()))
                .arg(spreads.join(QStringLiteral(", "))));
    }

    result.runs = runs;
    if (!population.empty() && std::isfinite(population.front().value)) {
        result.x = population.front().x;
        result.value = population.front().value;
    }
    if (result.stopped) {
        result.outcome = Outcome::Stopped;
        result.reason = QStringLiteral("stopped on request");
    } else if (budgetSpent) {
        result.outcome = Outcome::BudgetSpent;
        result.reason = QStringLiteral("the model runs allowed (NX) are spent");
    }
    return result;
}

} // namespace sce
