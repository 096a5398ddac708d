#include "optim/simplex.h"

#include "base/fit_error.h"
#include "base/number_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const QString kBudgetLine = QStringLiteral(" exit AMOEBA - too many iterations");
const QString kStopLine = QStringLiteral("optimisation stopped by the user");

// An incomplete model run comes back as +infinity; a NaN would break every
// comparison of the ranking, so it is ranked like an incomplete run.
double sane(double v) {
    return std::isnan(v) ? HUGE_VAL : v;
}

void sumCoordinates(int ndim, const SimplexVertices& p, ParameterVector& psum) {
    for (int j = 1; j <= ndim; ++j) {
        long double sum = 0.0L;
        for (int i = 1; i <= ndim + 1; ++i)
            sum += p[i][j];
        psum[j] = static_cast<double>(sum);
    }
}

// psum after vertex `old` has been replaced by `x`.
ParameterVector replacedSum(int ndim, const ParameterVector& psum, const ParameterVector& x,
                            const ParameterVector& old) {
    ParameterVector next = psum;
    for (int j = 1; j <= ndim; ++j)
        next[j] = static_cast<double>(static_cast<long double>(psum[j]) + x[j] - old[j]);
    return next;
}

// Vertex v moved halfway towards the best vertex.
ParameterVector shrunkVertex(int ndim, const ParameterVector& v, const ParameterVector& best) {
    ParameterVector x(ndim + 1, 0.0);
    for (int j = 1; j <= ndim; ++j)
        x[j] = static_cast<double>(0.5L * (static_cast<long double>(v[j]) + best[j]));
    return x;
}

// A value evaluated ahead stands for a point only if it is the very same point:
// bit for bit, so that -0 and 0 (which a model may well tell apart) differ.
bool samePoint(const ParameterVector& a, const ParameterVector& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

} // namespace

double roundR(double x) {
    // log10 is undefined for 0, and infinities or NaN have no digits to round.
    if (x == 0 || !std::isfinite(x))
        return x;
    const long double lx = x;
    const long double d = std::floor(std::log10(std::fabs(lx))) - 3.0L;
    const long double f = std::pow(10.0L, d);
    const long double r = x >= 0 ? std::trunc(lx / f + 0.5L) * f : std::trunc(lx / f - 0.5L) * f;
    const double result = static_cast<double>(r);
    // Rounding up next to the largest double would overflow; keep the value then.
    return std::isfinite(result) ? result : x;
}

void logSimplex(int ndim, int iteration, const ValueVector& y, const SimplexVertices& p,
                const std::function<void(const QString&, bool)>& log) {
    show_vertices(ndim, QStringLiteral("Iteration ") + QString::number(iteration), y, p, log);
}

void show_vertices(int ndim, const QString& heading, const ValueVector& y, const SimplexVertices& p,
                   const std::function<void(const QString&, bool)>& log) {
    log(heading, false);
    const QString gap = QStringLiteral("    ");
    for (int i = 1; i <= ndim + 1; ++i) {
        QString line = i == 1 ? QString() : gap;
        for (int j = 1; j <= ndim; ++j)
            line += formatGeneral(p[i][j]) + gap;
        log(line, false);
    }
    QString values = gap;
    for (int i = 1; i <= ndim + 1; ++i)
        values += formatGeneral(y[i]) + gap;
    log(values, false);
}

Simplex::Simplex(int dimensions, const ParameterVector& lower, const ParameterVector& upper,
                 int maxCalls, SimplexSink reporting)
    : ndim(dimensions), lowerBounds(lower), upperBounds(upper), maxEvaluations(maxCalls),
      sink(std::move(reporting)), lastError(std::nan("")) {
    if (ndim < 1)
        throw FitError(QStringLiteral("There are no parameters to optimise."));
    if (static_cast<int>(lowerBounds.size()) < ndim + 1 ||
        static_cast<int>(upperBounds.size()) < ndim + 1)
        throw FitError(
            QStringLiteral("The parameter bounds do not cover all %1 parameters.").arg(ndim));
    if (!this->sink.eval && !this->sink.evalBatch)
        throw FitError(QStringLiteral("The simplex has no objective function."));
}

void Simplex::log(const QString& line, bool select) const {
    if (sink.log)
        sink.log(line, select);
}

bool Simplex::stopNow() {
    if (stopFlag)
        return true;
    // A batch is only started after the stop question of its first point; that
    // answer holds for the point, whatever arrives while the batch runs.
    if (stopAskedAhead) {
        stopAskedAhead = false;
        return false;
    }
    if (sink.stopRequested && sink.stopRequested())
        stopFlag = true;
    return stopFlag;
}

bool Simplex::stoppedWhileLeftOut() {
    if (!stopFlag && sink.stopRequested && sink.stopRequested())
        stopFlag = true;
    return stopFlag;
}

double Simplex::evaluate(const ParameterVector& x) {
    for (auto& ahead : prefetched) {
        if (ahead.used || !samePoint(ahead.x, x))
            continue;
        ahead.used = true;
        // A point of a batch can be left out when a stop arrived while the batch
        // ran, after the stop question of the batch's first point. The stop
        // holds then; a point left out for another reason is run now.
        if (!ahead.outcome.evaluated) {
            if (stoppedWhileLeftOut())
                return HUGE_VAL;
            break;
        }
        if (ahead.outcome.error)
            std::rethrow_exception(ahead.outcome.error);
        lastError = sane(ahead.outcome.value);
        if (sink.taken)
            sink.taken(x, lastError);
        return lastError;
    }
    if (sink.eval) {
        lastError = sane(sink.eval(x));
    } else {
        const std::vector<BatchValue> one = sink.evalBatch({x});
        if ((one.empty() || !one[0].evaluated) && stoppedWhileLeftOut())
            return HUGE_VAL;
        if (one.empty() || !one[0].evaluated)
            throw FitError(QStringLiteral("A point of the search was not evaluated although no "
                                          "stop was requested."));
        if (one[0].error)
            std::rethrow_exception(one[0].error);
        lastError = sane(one[0].value);
    }
    if (sink.taken)
        sink.taken(x, lastError);
    return lastError;
}

ParameterVector Simplex::trialPoint(const ParameterVector& worst, const ParameterVector& psum,
                                    double fac) const {
    const long double fac1 = (1.0L - fac) / ndim;
    const long double fac2 = fac1 - fac;
    ParameterVector ptry(ndim + 1, 0.0);
    for (int j = 1; j <= ndim; ++j) {
        long double t = psum[j] * fac1 - worst[j] * fac2;
        // Lower bound first, then the upper one: with crossed bounds the upper wins.
        if (t <= lowerBounds[j])
            t = lowerBounds[j];
        if (t >= upperBounds[j])
            t = upperBounds[j];
        ptry[j] = static_cast<double>(t);
    }
    return ptry;
}

void Simplex::discardPrefetched() {
    for (const auto& ahead : prefetched)
        if (!ahead.used && ahead.outcome.evaluated)
            ++speculative;
    prefetched.clear();
    stopAskedAhead = false;
}

bool Simplex::waitingAhead(const ParameterVector& x) const {
    for (const auto& ahead : prefetched)
        if (!ahead.used && ahead.outcome.evaluated && samePoint(ahead.x, x))
            return true;
    return false;
}

namespace {
bool listed(const std::vector<ParameterVector>& list, const ParameterVector& x) {
    for (const auto& d : list)
        if (samePoint(d, x))
            return true;
    return false;
}
} // namespace

void Simplex::prefetch(const std::vector<ParameterVector>& needed, std::vector<Guess> guesses) {
    std::vector<ParameterVector> points;
    for (const auto& x : needed)
        if (!waitingAhead(x) && !listed(points, x))
            points.push_back(x);
    // What the step needs ran ahead: a batch of guesses alone would only make
    // the search wait for runs it may not use.
    if (points.empty())
        return;
    const bool firstMissing = samePoint(points.front(), needed.front());

    // The guesses the free workers take, likeliest first (the order given
    // among equals). Two workers guess only what hits at least as often as it
    // misses, so that the second one never spends a core on a coin toss.
    std::stable_sort(guesses.begin(), guesses.end(),
                     [](const Guess& a, const Guess& b) { return a.likelihood > b.likelihood; });
    const double least = sink.batchWidth == 0 ? -1.0 : sink.batchWidth <= 2 ? 0.5 : 1e-9;
    for (const Guess& g : guesses) {
        if (sink.batchWidth > 0 && static_cast<int>(points.size()) >= sink.batchWidth)
            break;
        if (g.likelihood >= least && !waitingAhead(g.x) && !listed(points, g.x))
            points.push_back(g.x);
    }

    // Kept: what was run ahead and is needed or guessed again.
    std::vector<Prefetched> kept;
    for (auto& ahead : prefetched) {
        if (ahead.used || !ahead.outcome.evaluated)
            continue;
        bool wanted = listed(needed, ahead.x);
        for (const Guess& g : guesses)
            wanted = wanted || samePoint(g.x, ahead.x);
        if (wanted)
            kept.push_back(std::move(ahead));
        else
            ++speculative;
    }
    prefetched = std::move(kept);
    stopAskedAhead = false;

    // The stop question of the step's first point is asked now, before any run.
    if (stopNow())
        return;
    stopAskedAhead = true;
    const std::vector<BatchValue> outcomes = sink.evalBatch(points);
    if (outcomes.size() > points.size())
        throw FitError(QStringLiteral("The batch evaluation returned %1 values for %2 points.")
                           .arg(outcomes.size())
                           .arg(points.size()));
    const std::size_t first = prefetched.size();
    for (std::size_t k = 0; k < points.size(); ++k)
        prefetched.push_back(
            {std::move(points[k]), k < outcomes.size() ? outcomes[k] : BatchValue{}, false});
    // A first point left out (a stop arrived before it could start) has had no
    // run: its stop question is asked again.
    if (firstMissing && !prefetched[first].outcome.evaluated)
        stopAskedAhead = false;
}

namespace {
// The point after an iteration's reflection.
enum FollowUp { kOnlyReflection, kExpansion, kInsideContraction, kOutsideContraction };
// Where a contracted point ended.
enum Contracted { kNotWorst, kStillWorst, kFailed };
} // namespace

void Simplex::Recent::add(int outcome) {
    outcomes[count % kSteps] = outcome;
    ++count;
}

double Simplex::Recent::share(int outcome, double unknown) const {
    const int n = std::min(count, kSteps);
    if (n == 0)
        return unknown;
    int hits = 0;
    for (int k = 0; k < n; ++k)
        hits += outcomes[k] == outcome ? 1 : 0;
    return static_cast<double>(hits) / n;
}

ParameterVector Simplex::nextReflection(const SimplexVertices& p, ValueVector y,
                                        const ParameterVector& psum, int at,
                                        const ParameterVector* x, double v) const {
    if (!x)
        return trialPoint(p[rank(y).ihi], psum, -1.0);
    // As tryPoint keeps x: psum updated, the vertex replaced.
    const ParameterVector sum = replacedSum(ndim, psum, *x, p[at]);
    y[at] = v;
    const int worst = rank(y).ihi;
    return trialPoint(worst == at ? *x : p[worst], sum, -1.0);
}

void Simplex::aheadOfReflection(const SimplexVertices& p, const ValueVector& y,
                                const ParameterVector& psum, const Ranking& r) {
    // The points are computed exactly as tryPoint will compute them: the reflection
    // from the simplex as it is, the others from the simplex with the reflected
    // point in place of vertex ihi (the psum update of tryPoint), or without it.
    const ParameterVector reflected = trialPoint(p[r.ihi], psum, -1.0);
    const ParameterVector acceptedSum = replacedSum(ndim, psum, reflected, p[r.ihi]);
    static_assert(kMostPointsAhead == 4, "the iteration's points listed below");
    // Before any iteration is known each follow-up is as likely as another.
    const double unknown = 1.0 / 3;
    const double expands = followUps.share(kExpansion, unknown);
    // The next iteration reflects from the simplex with the reflected point in
    // place, ranked between the best and the next worst, when nothing follows
    // it or the expansion fails.
    prefetch(
        {reflected},
        {{trialPoint(reflected, acceptedSum, 2.0), expands},
         {trialPoint(p[r.ihi], psum, 0.5), followUps.share(kInsideContraction, unknown)},
         {trialPoint(reflected, acceptedSum, 0.5), followUps.share(kOutsideContraction, unknown)},
         {nextReflection(p, y, psum, r.ihi, &reflected, y[r.ilo]),
          followUps.share(kOnlyReflection, unknown) + expands * expansions.share(0, 0.5)}});
}

void Simplex::aheadOfExpansion(const SimplexVertices& p, const ValueVector& y,
                               const ParameterVector& psum, const Ranking& r) {
    // Vertex ihi holds the reflected point; the next iteration reflects from the
    // simplex with the expanded point there, or with the reflected one.
    const ParameterVector expanded = trialPoint(p[r.ihi], psum, 2.0);
    if (waitingAhead(expanded))
        return;
    prefetch({expanded},
             {{nextReflection(p, y, psum, r.ihi, &expanded, -HUGE_VAL), expansions.share(1, 0.5)},
              {nextReflection(p, y, psum, r.ihi, nullptr, 0), expansions.share(0, 0.5)}});
}

void Simplex::aheadOfContraction(const SimplexVertices& p, const ValueVector& y,
                                 const ParameterVector& psum, const Ranking& r) {
    const ParameterVector contracted = trialPoint(p[r.ihi], psum, 0.5);
    if (waitingAhead(contracted))
        return;
    // Kept, the contracted point ranks among the others or stays the worst
    // (just below the value it replaces); failed, the simplex shrinks.
    std::vector<Guess> guesses = {
        {nextReflection(p, y, psum, r.ihi, &contracted, -HUGE_VAL),
         contractions.share(kNotWorst, 0.5)},
        {nextReflection(p, y, psum, r.ihi, &contracted, std::nextafter(y[r.ihi], -HUGE_VAL)),
         contractions.share(kStillWorst, 0.25)},
    };
    const double shrinks = contractions.share(kFailed, 0.25);
    for (int i = 1; i <= ndim + 1; ++i)
        if (i != r.ilo)
            guesses.push_back({shrunkVertex(ndim, p[i], p[r.ilo]), shrinks});
    prefetch({contracted}, std::move(guesses));
}

void Simplex::aheadOfShrink(const SimplexVertices& p, int ilo) {
    std::vector<ParameterVector> points;
    for (int i = 1; i <= ndim + 1; ++i)
        if (i != ilo)
            points.push_back(shrunkVertex(ndim, p[i], p[ilo]));
    prefetch(points, {});
}

double Simplex::tryPoint(SimplexVertices& p, ValueVector& y, ParameterVector& psum, int ihi,
                         int& count, double fac) {
    // A stop leaves the simplex as it is: no trial point is evaluated.
    if (stopNow())
        return HUGE_VAL;

    const ParameterVector ptry = trialPoint(p[ihi], psum, fac);
    if (fac < 0)
        ++moveCount.reflections;
    else if (fac > 1)
        ++moveCount.expansions;
    else
        ++moveCount.contractions;

    const double ytry = evaluate(ptry);
    if (stopFlag)
        return HUGE_VAL;
    ++count;
    if (ytry < y[ihi]) {
        y[ihi] = ytry;
        psum = replacedSum(ndim, psum, ptry, p[ihi]);
        for (int j = 1; j <= ndim; ++j)
            p[ihi][j] = ptry[j];
        if (sink.logStep)
            sink.logStep(count);
        else
            log(QStringLiteral("step") + QString::number(count), false);
        QString tryLine = QStringLiteral("  try   ");
        for (int j = 1; j <= ndim; ++j)
            tryLine += formatGeneral(roundR(ptry[j])) + QStringLiteral("    ");
        log(tryLine, false);
        log(QStringLiteral("  func=") + formatGeneral(ytry), true);
    }
    return ytry;
}

void Simplex::resetSearch(int& count, int firstCount) {
    count = firstCount;
    term = Termination::None;
    stopFlag = false;
    moveCount = Moves();
    discardPrefetched();
    speculative = 0;
    followUps.clear();
    expansions.clear();
    contractions.clear();
}

void Simplex::takeVertices(const SimplexVertices& p, ValueVector& y) const {
    if (static_cast<int>(p.size()) < ndim + 2 || static_cast<int>(y.size()) < ndim + 2)
        throw FitError(QStringLiteral("The simplex needs %1 vertices.").arg(ndim + 1));
    for (int i = 1; i <= ndim + 1; ++i) {
        if (static_cast<int>(p[i].size()) < ndim + 1)
            throw FitError(
                QStringLiteral("Vertex %1 of the simplex has too few coordinates.").arg(i));
        y[i] = sane(y[i]);
    }
}

Simplex::Ranking Simplex::rank(const ValueVector& y) const {
    Ranking r;
    if (y[1] > y[2]) {
        r.ihi = 1;
        r.inhi = 2;
    } else {
        r.ihi = 2;
        r.inhi = 1;
    }
    for (int i = 1; i <= ndim + 1; ++i) {
        if (y[i] < y[r.ilo])
            r.ilo = i;
        if (y[i] > y[r.ihi]) {
            r.inhi = r.ihi;
            r.ihi = i;
        } else if (y[i] > y[r.inhi] && i != r.ihi) {
            r.inhi = i;
        }
    }
    return r;
}

bool Simplex::hasConverged(const ValueVector& y, const Ranking& r, double ftol) {
    // Relative spread of the values. Two zero values agree exactly (rtol 0);
    // an infinite spread gives an infinite or NaN quotient, which must never
    // count as converged: an incomplete run is not a fit.
    const long double hi = y[r.ihi];
    const long double lo = y[r.ilo];
    const long double denom = std::fabs(hi) + std::fabs(lo);
    const long double rtol = denom == 0.0L ? 0.0L : 2.0L * std::fabs(hi - lo) / denom;
    return rtol < ftol;
}

bool Simplex::budgetSpent(int count) {
    if (count >= maxEvaluations && sink.exactBudget)
        maxEvaluations = sink.exactBudget();
    return count >= maxEvaluations;
}

void Simplex::endOnStop() {
    term = Termination::Stopped;
    log(kStopLine, true);
}

void Simplex::rememberFollowUp(double ytry, double worst, const ValueVector& y, const Ranking& r) {
    followUps.add(ytry <= y[r.ilo] && ytry < HUGE_VAL ? kExpansion
                  : ytry < y[r.inhi]                  ? kOnlyReflection
                  : ytry < worst                      ? kOutsideContraction
                                                      : kInsideContraction);
}

bool Simplex::iterate(SimplexVertices& p, ValueVector& y, ParameterVector& psum, const Ranking& r,
                      int& count) {
    if (sink.evalBatch)
        aheadOfReflection(p, y, psum, r);
    const double worst = y[r.ihi];
    const double ytry = tryPoint(p, y, psum, r.ihi, count, -1.0);
    if (stopFlag)
        return false;
    rememberFollowUp(ytry, worst, y, r);
    // An infinite trial is never an improvement, not even over a simplex whose
    // values are all infinite, so it leads to contraction, not expansion.
    if (ytry <= y[r.ilo] && ytry < HUGE_VAL) {
        if (sink.evalBatch)
            aheadOfExpansion(p, y, psum, r);
        const double yexp = tryPoint(p, y, psum, r.ihi, count, 2.0);
        if (stopFlag)
            return false;
        expansions.add(yexp < ytry ? 1 : 0);
        return true;
    }
    if (ytry >= y[r.inhi])
        return contract(p, y, psum, r, count);
    return true;
}

bool Simplex::contract(SimplexVertices& p, ValueVector& y, ParameterVector& psum, const Ranking& r,
                       int& count) {
    const double ysave = y[r.ihi];
    if (sink.evalBatch)
        aheadOfContraction(p, y, psum, r);
    const double ytry = tryPoint(p, y, psum, r.ihi, count, 0.5);
    if (stopFlag)
        return false;
    if (ytry >= ysave) {
        contractions.add(kFailed);
        return shrink(p, y, psum, r.ilo, count);
    }
    contractions.add(rank(y).ihi == r.ihi ? kStillWorst : kNotWorst);
    return true;
}

bool Simplex::shrink(SimplexVertices& p, ValueVector& y, ParameterVector& psum, int ilo,
                     int& count) {
    // Shrink towards the best vertex. Each new vertex is built in psum,
    // evaluated, and only then stored, so a stop or an error leaves
    // every vertex with the value that belongs to it.
    if (sink.shrinking)
        sink.shrinking(true);
    struct SearchAgain {
        const SimplexSink& sink;
        ~SearchAgain() {
            if (sink.shrinking)
                sink.shrinking(false);
        }
    } searchAgain{sink};
    ++moveCount.shrinks;
    if (sink.evalBatch)
        aheadOfShrink(p, ilo);
    for (int i = 1; i <= ndim + 1; ++i) {
        if (i == ilo)
            continue;
        if (stopNow())
            break;
        psum = shrunkVertex(ndim, p[i], p[ilo]);
        const double v = evaluate(psum);
        if (stopFlag)
            break;
        for (int j = 1; j <= ndim; ++j)
            p[i][j] = psum[j];
        y[i] = v;
        ++count;
    }
    sumCoordinates(ndim, p, psum);
    return !stopFlag;
}

void Simplex::minimise(SimplexVertices& p, ValueVector& y, int& count, double ftol,
                       int firstCount) {
    resetSearch(count, firstCount);
    // Whichever way minimise ends, what was evaluated ahead and not used is counted.
    struct Discard {
        Simplex* s;
        ~Discard() { s->discardPrefetched(); }
    } discard{this};
    takeVertices(p, y);

    ParameterVector psum(ndim + 1, 0.0);
    sumCoordinates(ndim, p, psum);
    for (;;) {
        const Ranking r = rank(y);
        if (hasConverged(y, r, ftol)) {
            term = Termination::Converged;
            return;
        }
        if (budgetSpent(count)) {
            term = Termination::Budget;
            log(kBudgetLine, false);
            return;
        }
        if (!iterate(p, y, psum, r, count))
            return endOnStop();
    }
}
