#include "analysis/dream/dream_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace dream {

namespace {
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double sane(double logLikelihood) {
    return std::isnan(logLikelihood) ? kMinusInfinity : logLikelihood;
}
} // namespace

Sampler::Sampler(std::vector<double> lo, std::vector<double> hi, const Options& options,
                 std::uint64_t seed)
    : lower(std::move(lo)), upper(std::move(hi)), opt(options), random(seed) {
    pCR.assign(std::size_t(opt.crossoverValues), 1.0 / opt.crossoverValues);
    jumpSum.assign(pCR.size(), 0.0);
    used.assign(pCR.size(), 0.0);
}

double Sampler::fold(double v, double lo, double hi) {
    const double width = hi - lo;
    if (v >= lo && v <= hi)
        return v;
    double r = std::fmod(v - lo, width);
    if (r < 0)
        r += width;
    return std::clamp(lo + r, lo, hi);
}

void Sampler::foldIntoBox(Point& x) {
    for (std::size_t j = 0; j < x.size(); ++j)
        x[j] = fold(x[j], lower[j], upper[j]);
}

std::vector<Point> Sampler::initialArchive() {
    archive = sampling::latinHypercube(opt.archivePerDimension * dimension(), lower, upper, random);
    return archive;
}

void Sampler::takeArchive(const std::vector<double>& logLikelihoods) {
    current.clear();
    const std::size_t n = archive.size();
    const std::size_t chains = std::min(std::size_t(opt.chains), n);
    for (std::size_t k = n - chains; k < n; ++k)
        current.push_back(State{archive[k], sane(logLikelihoods[k]), true});
}

std::vector<Point> Sampler::startsAround(const Point& centre) {
    std::vector<Point> starts;
    for (int c = 0; c < opt.chains; ++c) {
        Point x = centre;
        for (std::size_t j = 0; j < x.size(); ++j)
            x[j] += 0.01 * (upper[j] - lower[j]) * random.normal();
        foldIntoBox(x);
        starts.push_back(std::move(x));
    }
    return starts;
}

void Sampler::takeStarts(const std::vector<Point>& starts,
                         const std::vector<double>& logLikelihoods) {
    current.clear();
    for (std::size_t c = 0; c < starts.size(); ++c)
        current.push_back(State{starts[c], sane(logLikelihoods[c]), true});
}

std::vector<std::size_t> Sampler::distinctArchiveMembers(std::size_t count) {
    std::vector<std::size_t> picked;
    while (picked.size() < count) {
        const auto k = static_cast<std::size_t>(random.below(archive.size()));
        if (std::find(picked.begin(), picked.end(), k) == picked.end())
            picked.push_back(k);
    }
    return picked;
}

Sampler::Proposal Sampler::parallelUpdate(const Point& x, bool unitJump) {
    const std::size_t d = x.size();
    Proposal p;
    // delta pairs of archive members, 1 or 2.
    const std::size_t delta = archive.size() >= 4 ? 1 + std::size_t(random.below(2)) : 1;
    const std::vector<std::size_t> r = distinctArchiveMembers(2 * delta);
    // The subspace: each dimension with the crossover probability, at least one.
    double u = random.unit(), cum = 0;
    int m = 0;
    for (; m < opt.crossoverValues - 1; ++m) {
        cum += pCR[std::size_t(m)];
        if (u < cum)
            break;
    }
    p.crossover = m;
    const double cr = double(m + 1) / opt.crossoverValues;
    for (std::size_t j = 0; j < d; ++j)
        if (random.unit() < cr)
            p.moved.push_back(int(j));
    if (p.moved.empty())
        p.moved.push_back(int(random.below(d)));
    const double dPrime = double(p.moved.size());
    const double gamma = unitJump ? 1.0 : 2.38 / std::sqrt(2.0 * double(delta) * dPrime);
    p.x = x;
    for (const int jj : p.moved) {
        const auto j = std::size_t(jj);
        double diff = 0;
        for (std::size_t k = 0; k < delta; ++k)
            diff += archive[r[k]][j] - archive[r[delta + k]][j];
        const double e = 0.1 * random.unit() - 0.05; // (1 + e), e ~ U(-0.05, 0.05)
        const double eps = 1e-6 * (upper[j] - lower[j]) * random.normal();
        p.x[j] += (1.0 + e) * gamma * diff + eps;
    }
    foldIntoBox(p.x);
    return p;
}

Sampler::Proposal Sampler::snookerUpdate(const Point& x) {
    const std::size_t d = x.size();
    Proposal p;
    p.snooker = true;
    const std::vector<std::size_t> r = distinctArchiveMembers(3);
    const Point& z = archive[r[0]];
    Point dir(d);
    double norm2 = 0;
    for (std::size_t j = 0; j < d; ++j) {
        dir[j] = x[j] - z[j];
        norm2 += dir[j] * dir[j];
    }
    p.x = x;
    if (norm2 <= 0) {
        p.snookerFactor = 0;
        return p;
    }
    // The difference of the projections of z1 and z2 onto the line x - z.
    double a = 0, b = 0;
    for (std::size_t j = 0; j < d; ++j) {
        a += archive[r[1]][j] * dir[j];
        b += archive[r[2]][j] * dir[j];
    }
    const double gamma = 1.2 + random.unit(); // U(1.2, 2.2)
    const double shift = gamma * (a - b) / norm2;
    for (std::size_t j = 0; j < d; ++j)
        p.x[j] += shift * dir[j];
    foldIntoBox(p.x);
    double newNorm2 = 0;
    for (std::size_t j = 0; j < d; ++j)
        newNorm2 += (p.x[j] - z[j]) * (p.x[j] - z[j]);
    // The acceptance carries (|x' - z| / |x - z|)^(d - 1).
    p.snookerFactor =
        newNorm2 > 0 ? 0.5 * double(d - 1) * std::log(newNorm2 / norm2) : kMinusInfinity;
    for (std::size_t j = 0; j < d; ++j)
        p.moved.push_back(int(j));
    return p;
}

std::vector<Point> Sampler::propose() {
    const bool unitJump = opt.unitJumpEvery > 0 && (generation() + 1) % opt.unitJumpEvery == 0;
    pending.clear();
    std::vector<Point> points;
    for (const State& s : current) {
        pending.push_back(random.unit() < opt.snookerProbability ? snookerUpdate(s.x)
                                                                 : parallelUpdate(s.x, unitJump));
        points.push_back(pending.back().x);
    }
    return points;
}

void Sampler::accept(const std::vector<double>& logLikelihoods, bool burnIn) {
    const std::size_t d = lower.size();
    // The spread of the chains, to normalise the jumps of the crossover adaptation.
    std::vector<double> sd(d, 0.0);
    if (burnIn) {
        for (std::size_t j = 0; j < d; ++j) {
            double mean = 0;
            for (const State& s : current)
                mean += s.x[j];
            mean /= double(current.size());
            for (const State& s : current)
                sd[j] += (s.x[j] - mean) * (s.x[j] - mean);
            sd[j] = std::sqrt(sd[j] / double(current.size() - 1));
        }
    }
    std::vector<State> next;
    for (std::size_t c = 0; c < current.size(); ++c) {
        const Proposal& p = pending[c];
        const double proposed = sane(logLikelihoods[c]);
        double logRatio = proposed - current[c].logLikelihood;
        if (p.snooker)
            logRatio += p.snookerFactor;
        // An -inf or NaN likelihood is never taken; from a state that has none
        // any proposal with a likelihood is.
        const bool take = proposed > kMinusInfinity &&
                          (std::isnan(logRatio) ? true : std::log(random.unit()) < logRatio);
        State s = take ? State{p.x, proposed, true} : current[c];
        s.accepted = take;
        if (burnIn && p.crossover >= 0) {
            used[std::size_t(p.crossover)] += 1;
            if (take)
                for (std::size_t j = 0; j < d; ++j)
                    if (sd[j] > 0) {
                        const double dx = (p.x[j] - current[c].x[j]) / sd[j];
                        jumpSum[std::size_t(p.crossover)] += dx * dx;
                    }
        }
        next.push_back(std::move(s));
    }
    current = next;
    states.push_back(current);
    if (burnIn) {
        // pCR_m proportional to the mean squared jump it gave (Vrugt 2016).
        double total = 0;
        std::vector<double> w(pCR.size(), 0.0);
        for (std::size_t m = 0; m < pCR.size(); ++m) {
            w[m] = used[m] > 0 ? jumpSum[m] / used[m] : 0.0;
            total += w[m];
        }
        if (total > 0)
            for (std::size_t m = 0; m < pCR.size(); ++m)
                pCR[m] = std::max(w[m] / total, 0.01); // no value dies out entirely
        const double sum = std::accumulate(pCR.begin(), pCR.end(), 0.0);
        for (double& v : pCR)
            v /= sum;
    }
    if (opt.archiveEvery > 0 && generation() % opt.archiveEvery == 0)
        for (const State& s : current)
            archive.push_back(s.x);
}

double quantile(std::vector<double>& v, double q) {
    if (v.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const double h = (double(v.size()) - 1) * q;
    const auto lo = std::size_t(std::floor(h));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (h - double(lo)) * (v[hi] - v[lo]);
}

double gelmanRubin(const std::vector<std::vector<double>>& chains) {
    const double m = double(chains.size());
    if (chains.size() < 2)
        return std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = chains.front().size();
    if (n < 2)
        return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> means;
    double w = 0;
    for (const auto& c : chains) {
        const double mean = std::accumulate(c.begin(), c.begin() + long(n), 0.0) / double(n);
        means.push_back(mean);
        double s = 0;
        for (std::size_t i = 0; i < n; ++i)
            s += (c[i] - mean) * (c[i] - mean);
        w += s / double(n - 1);
    }
    w /= m;
    const double grand = std::accumulate(means.begin(), means.end(), 0.0) / m;
    double b = 0;
    for (const double mu : means)
        b += (mu - grand) * (mu - grand);
    b *= double(n) / (m - 1);
    if (!(w > 0))
        return b > 0 ? std::numeric_limits<double>::infinity() : 1.0;
    const double var = (double(n) - 1) / double(n) * w + b / double(n);
    return std::sqrt(var / w);
}

Posterior summarise(const std::vector<std::vector<State>>& history, int dimension) {
    Posterior out;
    const auto d = std::size_t(dimension);
    const int g = int(history.size());
    out.burnIn = g / 2;
    const std::size_t chains = history.empty() ? 0 : history.front().size();
    std::vector<std::vector<double>> all(d);
    std::vector<std::vector<std::vector<double>>> perChain(
        d, std::vector<std::vector<double>>(chains));
    int accepted = 0, proposals = 0;
    for (int k = out.burnIn; k < g; ++k)
        for (std::size_t c = 0; c < chains; ++c) {
            const State& s = history[std::size_t(k)][c];
            for (std::size_t j = 0; j < d; ++j) {
                all[j].push_back(s.x[j]);
                perChain[j][c].push_back(s.x[j]);
            }
            accepted += s.accepted ? 1 : 0;
            ++proposals;
        }
    out.acceptance = proposals > 0 ? double(accepted) / proposals : 0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.correlation.assign(d, std::vector<double>(d, nan));
    for (std::size_t j = 0; j < d; ++j) {
        const auto& v = all[j];
        const double count = double(v.size());
        const double mean = count > 0 ? std::accumulate(v.begin(), v.end(), 0.0) / count : nan;
        double ss = 0;
        for (const double x : v)
            ss += (x - mean) * (x - mean);
        out.mean.push_back(mean);
        out.sd.push_back(count > 1 ? std::sqrt(ss / (count - 1)) : nan);
        std::vector<double> sorted = v;
        out.q025.push_back(quantile(sorted, 0.025));
        out.q50.push_back(quantile(sorted, 0.5));
        out.q975.push_back(quantile(sorted, 0.975));
        out.rHat.push_back(gelmanRubin(perChain[j]));
    }
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = 0; k < d; ++k) {
            double s = 0;
            for (std::size_t i = 0; i < all[j].size(); ++i)
                s += (all[j][i] - out.mean[j]) * (all[k][i] - out.mean[k]);
            const double cov = all[j].size() > 1 ? s / double(all[j].size() - 1) : nan;
            out.correlation[j][k] = cov / (out.sd[j] * out.sd[k]);
        }
    return out;
}

} // namespace dream
