#include "analysis/morris/morris_design.h"

#include "base/fit_error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace morris {

double jump(int levels) {
    return levels / (2.0 * (levels - 1));
}

namespace {

Trajectory drawTrajectory(int n, int levels, sampling::Generator& random) {
    const double delta = jump(levels);
    const double cell = 1.0 / (levels - 1);
    Trajectory t;
    std::vector<double> x(static_cast<std::size_t>(n));
    // Any level of the grid as the base; the jump then goes up from the lower
    // levels and down from the upper ones, so every point stays on the grid
    // and in the box, and every level is visited as often.
    for (double& v : x)
        v = static_cast<double>(random.below(static_cast<std::uint64_t>(levels))) * cell;
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[static_cast<std::size_t>(random.below(i))]);
    t.points.push_back(x);
    for (const int j : order) {
        double& v = x[static_cast<std::size_t>(j)];
        v = v + delta <= 1.0 + 1e-12 ? v + delta : v - delta;
        v = std::clamp(v, 0.0, 1.0);
        t.points.push_back(x);
        t.moved.push_back(j);
    }
    return t;
}

// The r of `all` whose summed distances are largest: the pair furthest apart,
// then each time the one that adds most to the spread of those taken.
std::vector<Trajectory> spreadChoice(std::vector<Trajectory> all, int r) {
    const std::size_t m = all.size();
    std::vector<std::vector<double>> d(m, std::vector<double>(m, 0.0));
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a + 1; b < m; ++b)
            d[a][b] = d[b][a] = trajectoryDistance(all[a], all[b]);
    std::vector<std::size_t> taken;
    std::vector<bool> used(m, false);
    std::size_t bestA = 0, bestB = 1;
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a + 1; b < m; ++b)
            if (d[a][b] > d[bestA][bestB])
                bestA = a, bestB = b;
    taken = {bestA, bestB};
    used[bestA] = used[bestB] = true;
    while (static_cast<int>(taken.size()) < r) {
        std::size_t best = m;
        double bestGain = -1;
        for (std::size_t c = 0; c < m; ++c) {
            if (used[c])
                continue;
            double gain = 0;
            for (const std::size_t t : taken)
                gain += d[c][t];
            if (gain > bestGain)
                bestGain = gain, best = c;
        }
        taken.push_back(best);
        used[best] = true;
    }
    std::vector<Trajectory> chosen;
    for (const std::size_t t : taken)
        chosen.push_back(std::move(all[t]));
    return chosen;
}

} // namespace

std::vector<Trajectory> design(int n, const DesignOptions& o, sampling::Generator& random) {
    if (o.trajectories < 1)
        throw FitError(
            QStringLiteral("NT= needs 1 or more trajectories, not %1.").arg(o.trajectories));
    if (o.levels < 2)
        throw FitError(
            QStringLiteral("NL= needs a grid of 2 or more levels, not %1.").arg(o.levels));
    if (o.candidates != 0 && o.candidates < o.trajectories)
        throw FitError(QStringLiteral("TC= chooses the %1 trajectories (NT=) among more "
                                      "candidates: give at least %1, or 0 for none, not %2.")
                           .arg(o.trajectories)
                           .arg(o.candidates));
    if (n < 1)
        return {};
    const int drawn = o.candidates > o.trajectories ? o.candidates : o.trajectories;
    std::vector<Trajectory> all;
    all.reserve(static_cast<std::size_t>(drawn));
    for (int t = 0; t < drawn; ++t)
        all.push_back(drawTrajectory(n, o.levels, random));
    if (drawn == o.trajectories || o.trajectories < 2)
        return std::vector<Trajectory>(all.begin(), all.begin() + o.trajectories);
    return spreadChoice(std::move(all), o.trajectories);
}

double trajectoryDistance(const Trajectory& a, const Trajectory& b) {
    double sum = 0;
    for (const auto& p : a.points)
        for (const auto& q : b.points) {
            double s = 0;
            for (std::size_t j = 0; j < p.size(); ++j)
                s += (p[j] - q[j]) * (p[j] - q[j]);
            sum += std::sqrt(s);
        }
    return sum;
}

std::vector<double> onBounds(const std::vector<double>& unit, const std::vector<double>& lower,
                             const std::vector<double>& upper) {
    std::vector<double> x(unit.size());
    for (std::size_t j = 0; j < unit.size(); ++j)
        x[j] = unit[j] <= 0   ? lower[j]
               : unit[j] >= 1 ? upper[j]
                              : (1.0 - unit[j]) * lower[j] + unit[j] * upper[j];
    return x;
}

Effects effects(const std::vector<Trajectory>& trajectories,
                const std::vector<std::vector<double>>& y,
                const std::vector<std::vector<bool>>& complete) {
    Effects e;
    if (trajectories.empty())
        return e;
    const std::size_t n = trajectories.front().moved.size();
    std::vector<std::vector<double>> ee(n);
    for (std::size_t t = 0; t < trajectories.size(); ++t) {
        const Trajectory& tr = trajectories[t];
        for (std::size_t k = 0; k < tr.moved.size(); ++k) {
            const auto j = static_cast<std::size_t>(tr.moved[k]);
            if (!complete[t][k] || !complete[t][k + 1]) {
                ++e.missing;
                continue;
            }
            const double step = tr.points[k + 1][j] - tr.points[k][j];
            ee[j].push_back((y[t][k + 1] - y[t][k]) / step);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    e.muStar.assign(n, nan);
    e.mu.assign(n, nan);
    e.sigma.assign(n, nan);
    e.effectCount.assign(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const auto& v = ee[j];
        e.effectCount[j] = static_cast<int>(v.size());
        if (v.empty())
            continue;
        double sum = 0, sumAbs = 0;
        for (const double x : v)
            sum += x, sumAbs += std::fabs(x);
        const double mean = sum / static_cast<double>(v.size());
        e.mu[j] = mean;
        e.muStar[j] = sumAbs / static_cast<double>(v.size());
        if (v.size() > 1) {
            double ss = 0;
            for (const double x : v)
                ss += (x - mean) * (x - mean);
            e.sigma[j] = std::sqrt(ss / static_cast<double>(v.size() - 1));
        }
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Largest mu* first; parameters without effects last, in their order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const double ma = e.muStar[std::size_t(a)], mb = e.muStar[std::size_t(b)];
        if (std::isnan(ma) || std::isnan(mb))
            return !std::isnan(ma) && std::isnan(mb);
        return ma > mb;
    });
    e.rank.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        e.rank[std::size_t(order[i])] = static_cast<int>(i) + 1;
    return e;
}

} // namespace morris
