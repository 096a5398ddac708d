#include "base/student_t.h"

#include <cmath>
#include <limits>

namespace {

// ln Beta(a, b).
double logBeta(double a, double b) {
    return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
}

// The continued fraction of the regularized incomplete beta function, by the
// modified Lentz method; converges quickly for x < (a + 1) / (a + b + 2).
double betaFraction(double a, double b, double x) {
    constexpr double tiny = 1e-300;
    constexpr double eps = 1e-16;
    double c = 1;
    double d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < tiny)
        d = tiny;
    d = 1 / d;
    double h = d;
    for (int m = 1; m <= 10000; ++m) {
        const double m2 = 2.0 * m;
        // The even step, then the odd one.
        double num = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
        d = 1 + num * d;
        d = std::fabs(d) < tiny ? 1 / tiny : 1 / d;
        c = 1 + num / c;
        if (std::fabs(c) < tiny)
            c = tiny;
        h *= d * c;
        num = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
        d = 1 + num * d;
        d = std::fabs(d) < tiny ? 1 / tiny : 1 / d;
        c = 1 + num / c;
        if (std::fabs(c) < tiny)
            c = tiny;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < eps)
            break;
    }
    return h;
}

// I_x(a, b), the regularized incomplete beta function.
double incompleteBeta(double a, double b, double x) {
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    const double front = std::exp(a * std::log(x) + b * std::log1p(-x) - logBeta(a, b));
    if (x < (a + 1) / (a + b + 2))
        return front * betaFraction(a, b, x) / a;
    return 1 - front * betaFraction(b, a, 1 - x) / b;
}

} // namespace

double studentCdf(double t, int dof) {
    if (std::isnan(t))
        return t;
    if (dof <= 0)
        return 0.5 * std::erfc(-t / std::sqrt(2.0));
    const double v = dof;
    // The tail P(|T| > |t|) = I_{v / (v + t^2)}(v / 2, 1 / 2).
    const double tail = incompleteBeta(v / 2, 0.5, v / (v + t * t));
    return t >= 0 ? 1 - tail / 2 : tail / 2;
}

double studentQuantile(double prob, int dof) {
    if (!(prob > 0 && prob < 1))
        return std::numeric_limits<double>::quiet_NaN();
    if (prob == 0.5)
        return 0;
    // By symmetry only the upper half is searched.
    if (prob < 0.5)
        return -studentQuantile(1 - prob, dof);
    // Bracket the quantile, then bisect: the distribution function is
    // monotonic, so the bisection cannot fail, and 200 halvings reach the
    // resolution of a double from any bracket a double can hold.
    double lo = 0, hi = 1;
    while (studentCdf(hi, dof) < prob && hi < 1e300) {
        lo = hi;
        hi *= 2;
    }
    for (int i = 0; i < 200; ++i) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi)
            break;
        if (studentCdf(mid, dof) < prob)
            lo = mid;
        else
            hi = mid;
    }
    return lo + (hi - lo) / 2;
}
