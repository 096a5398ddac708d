#include "analysis/linear_analysis.h"

#include "analysis/fisher.h"
#include "analysis/workbook.h"
#include "base/number_format.h"
#include "base/student_t.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The one-sided difference of second order through base, base + h1 and
// base + h2 (h1, h2 of one sign, the model's own values): the derivative of
// the parabola through the three points at base.
ParameterDifference oneSidedSecondOrder(double base, double x1, double x2) {
    ParameterDifference d;
    const long double h1 = static_cast<long double>(x1) - base;
    const long double h2 = static_cast<long double>(x2) - base;
    d.values = {x1, x2};
    d.coef = {h2 / (h1 * (h2 - h1)), -h1 / (h2 * (h2 - h1))};
    d.coef0 = -(h1 + h2) / (h1 * h2);
    d.denominator = 1;
    return d;
}

// A forward (or backward) difference to `moved`, over the step the model sees.
ParameterDifference oneStep(double base, double moved) {
    ParameterDifference d;
    d.values = {moved};
    d.coef = {1};
    d.coef0 = -1;
    d.denominator = static_cast<long double>(moved) - base;
    return d;
}

QString number(double v) {
    return formatGeneral(v);
}

} // namespace

ParameterDifference differenceWithinBounds(double base, double minimum, double maximum, double step,
                                           bool central) {
    const bool upFits = base + step <= maximum;
    const bool downFits = base - step >= minimum;
    const double up = maximum - base, down = base - minimum; // the room on each side
    ParameterDifference d;
    if (!(step > 0) || !(up > 0 || down > 0))
        return d; // the bounds hold the parameter still
    if (!central && upFits) {
        // The plain forward difference, divided by the step itself.
        d.values = {base + step};
        d.coef = {1};
        d.coef0 = -1;
        d.denominator = step;
    } else if (central && upFits && downFits) {
        d.values = {base + step, base - step};
        d.coef = {1, -1};
        d.denominator = static_cast<long double>(step) + step;
    } else if (!central) {
        // Backwards where the upper bound is in the way; where both are, as
        // far as the roomier side allows.
        d = downFits     ? oneStep(base, base - step)
            : up >= down ? oneStep(base, maximum)
                         : oneStep(base, minimum);
        d.innerSide = true;
    } else {
        const double sign = up >= down ? 1.0 : -1.0;
        const double room = sign > 0 ? up : down;
        const double s = std::min(step, room / 2) * sign;
        const double x1 = base + s;
        // Rounding must not carry the far point over its bound.
        const double x2 = std::clamp(base + 2 * s, minimum, maximum);
        d = x1 != base && x2 != x1 ? oneSidedSecondOrder(base, x1, x2)
                                   : oneStep(base, sign > 0 ? maximum : minimum);
        d.innerSide = true;
    }
    d.possible = true;
    return d;
}

BoundPosition boundPosition(double value, double minimum, double maximum, double step) {
    if (value <= minimum)
        return BoundPosition::OnLower;
    if (value >= maximum)
        return BoundPosition::OnUpper;
    const bool nearLower = value - step < minimum;
    const bool nearUpper = value + step > maximum;
    if (nearLower && nearUpper)
        return value - minimum <= maximum - value ? BoundPosition::NearLower
                                                  : BoundPosition::NearUpper;
    if (nearLower)
        return BoundPosition::NearLower;
    if (nearUpper)
        return BoundPosition::NearUpper;
    return BoundPosition::Inside;
}

bool LinearAnalysis::anyAtBound() const {
    return std::any_of(parameters.begin(), parameters.end(),
                       [](const ParameterInterval& i) { return i.bound != BoundPosition::Inside; });
}

double weightedSquaredResiduals(const std::vector<double>& observed,
                                const std::vector<double>& simulated,
                                const std::vector<double>& variances) {
    long double sum = 0;
    const std::size_t n = std::min({observed.size(), simulated.size(), variances.size()});
    for (std::size_t k = 0; k < n; ++k) {
        const long double e = static_cast<long double>(observed[k]) - simulated[k];
        sum += e * e / variances[k];
    }
    return static_cast<double>(sum);
}

void chooseScale(LinearAnalysis& a) {
    const int dof = a.degreesOfFreedom();
    a.s2 = dof > 0 ? a.ssr / dof : std::numeric_limits<double>::quiet_NaN();
    a.scale = a.residual() ? a.s2 : 1;
    a.quantile = studentQuantile(0.975, a.residual() ? dof : 0);
}

void setIntervals(LinearAnalysis& a, const std::vector<double>& se, bool determined) {
    a.determined = determined;
    for (std::size_t i = 1; i < a.parameters.size(); ++i) {
        ParameterInterval& in = a.parameters[i];
        in.cutLower = in.cutUpper = false;
        if (!determined) {
            in.standardError = in.lower = in.upper = 0;
            continue;
        }
        in.standardError = se[i];
        in.lower = in.value - a.quantile * in.standardError;
        in.upper = in.value + a.quantile * in.standardError;
        // The parameter cannot leave its bounds; the linear interval can.
        if (in.lower < in.minimum) {
            in.lower = in.minimum;
            in.cutLower = true;
        }
        if (in.upper > in.maximum) {
            in.upper = in.maximum;
            in.cutUpper = true;
        }
    }
}

QStringList varianceModelLines(const LinearAnalysis& a) {
    QStringList lines;
    const QString counts = QStringLiteral("SSR = %1, n = %2 result rows, p = %3 parameters")
                               .arg(number(a.ssr))
                               .arg(a.n)
                               .arg(a.p);
    const QString s2 = a.degreesOfFreedom() > 0
                           ? QStringLiteral("s^2 = SSR / (n - p) = ") + number(a.s2)
                           : QStringLiteral("s^2 = SSR / (n - p) is not defined");
    switch (a.model) {
    case CalibrationSettings::VarianceModel::Unstated:
        break;
    case CalibrationSettings::VarianceModel::Residual:
        lines << QStringLiteral(" variance model: residual (VM=residual), ") + s2 +
                     QStringLiteral(" with ") + counts;
        lines << (a.varianceColumn.isEmpty()
                      ? QStringLiteral(" no variance column: every result row weighs 1; the "
                                       "covariance is s^2 times the inverse of the Fisher "
                                       "information")
                      : QStringLiteral(" the variances of %1 are weights, known up to the "
                                       "factor s^2; the covariance is s^2 times the inverse of "
                                       "the Fisher information")
                            .arg(a.varianceColumn));
        break;
    case CalibrationSettings::VarianceModel::Known:
        lines << QStringLiteral(" variance model: known (VM=known), the variances of %1 taken "
                                "as they are; the covariance is the inverse of the Fisher "
                                "information")
                     .arg(a.varianceColumn);
        lines << QStringLiteral(" ") + s2 + QStringLiteral(" with ") + counts +
                     QStringLiteral(" (about 1 when the variances are right)");
        break;
    }
    return lines;
}

QStringList intervalLines(const LinearAnalysis& a, const QStringList& aliases) {
    QStringList lines;
    if (!a.worthShowing())
        return lines;
    const bool stated = a.model != CalibrationSettings::VarianceModel::Unstated;
    const QString distribution =
        a.residual() ? QStringLiteral("Student's t with %1 degrees of freedom, t = %2")
                           .arg(a.degreesOfFreedom())
                           .arg(number(a.quantile))
                     : QStringLiteral("normal distribution, z = %1").arg(number(a.quantile));
    lines << (stated ? QStringLiteral("95 % intervals of parameters (") + distribution +
                           QLatin1Char(')')
                     : QStringLiteral("parameters on or within a step of a bound (95 % "
                                      "intervals: ") +
                           distribution + QLatin1Char(')'));
    for (std::size_t i = 1; i < a.parameters.size(); ++i) {
        const ParameterInterval& in = a.parameters[i];
        if (!stated && in.bound == BoundPosition::Inside)
            continue;
        QString line = QStringLiteral("prm%1[%2]: ").arg(i).arg(trimAlias(aliases.value(int(i))));
        line += a.determined ? number(in.lower) + QStringLiteral(" to ") + number(in.upper)
                             : QStringLiteral("no interval");
        if (a.determined && in.cutLower)
            line += QStringLiteral(", cut at the lower bound ") + number(in.minimum);
        if (a.determined && in.cutUpper)
            line += QStringLiteral(", cut at the upper bound ") + number(in.maximum);
        const QString inner =
            in.innerSide ? QStringLiteral("; differences taken on the inner side") : QString();
        switch (in.bound) {
        case BoundPosition::Inside:
            break;
        case BoundPosition::OnLower:
        case BoundPosition::OnUpper:
            line += QStringLiteral(" (on its %1 bound %2: the linear analysis does not hold "
                                   "there%3)")
                        .arg(in.bound == BoundPosition::OnLower ? QStringLiteral("lower")
                                                                : QStringLiteral("upper"),
                             number(in.bound == BoundPosition::OnLower ? in.minimum : in.maximum),
                             inner);
            break;
        case BoundPosition::NearLower:
        case BoundPosition::NearUpper:
            line += QStringLiteral(" (within a step of its %1 bound %2%3)")
                        .arg(in.bound == BoundPosition::NearLower ? QStringLiteral("lower")
                                                                  : QStringLiteral("upper"),
                             number(in.bound == BoundPosition::NearLower ? in.minimum : in.maximum),
                             inner);
            break;
        }
        lines << line;
    }
    return lines;
}

namespace {

QString boundText(const ParameterInterval& in) {
    QString t;
    switch (in.bound) {
    case BoundPosition::Inside:
        break;
    case BoundPosition::OnLower:
        t = QStringLiteral("on its lower bound");
        break;
    case BoundPosition::OnUpper:
        t = QStringLiteral("on its upper bound");
        break;
    case BoundPosition::NearLower:
        t = QStringLiteral("within a step of its lower bound");
        break;
    case BoundPosition::NearUpper:
        t = QStringLiteral("within a step of its upper bound");
        break;
    }
    if (in.innerSide)
        t += QStringLiteral("; differences on the inner side");
    if (in.cutLower)
        t += QStringLiteral("; interval cut at the lower bound");
    if (in.cutUpper)
        t += QStringLiteral("; interval cut at the upper bound");
    return t.startsWith(QLatin1String("; ")) ? t.mid(2) : t;
}

} // namespace

void addLinearAnalysisSheet(Workbook& book, const LinearAnalysis& a, const QStringList& aliases) {
    book.appendSheet(linearAnalysisSheet);
    const QString model = a.residual() ? QStringLiteral("residual (VM=residual)")
                          : a.model == CalibrationSettings::VarianceModel::Known
                              ? QStringLiteral("known (VM=known)")
                              : QStringLiteral("known (the default)");
    book.setText(1, 1, QStringLiteral("variance model"));
    book.setText(1, 2, model);
    book.setText(2, 1, QStringLiteral("variance column"));
    book.setText(2, 2,
                 a.varianceColumn.isEmpty() ? QStringLiteral("(none: every row weighs 1)")
                                            : a.varianceColumn);
    book.setText(3, 1, QStringLiteral("s^2 = SSR / (n - p)"));
    book.setNumber(3, 2, a.s2);
    book.setText(4, 1, QStringLiteral("SSR"));
    book.setNumber(4, 2, a.ssr);
    book.setText(5, 1, QStringLiteral("n (result rows)"));
    book.setNumber(5, 2, a.n);
    book.setText(6, 1, QStringLiteral("p (parameters)"));
    book.setNumber(6, 2, a.p);
    book.setText(7, 1, QStringLiteral("quantile of the 95 % intervals"));
    book.setNumber(7, 2, a.quantile);
    book.setText(
        7, 3,
        a.residual()
            ? QStringLiteral("Student's t, %1 degrees of freedom").arg(a.degreesOfFreedom())
            : QStringLiteral("normal distribution"));
    const QStringList heads{QStringLiteral("parameter"),  QStringLiteral("alias"),
                            QStringLiteral("value"),      QStringLiteral("standard error"),
                            QStringLiteral("95 % lower"), QStringLiteral("95 % upper"),
                            QStringLiteral("MINIMUM"),    QStringLiteral("MAXIMUM"),
                            QStringLiteral("at a bound")};
    for (int c = 0; c < heads.size(); ++c)
        book.setText(9, c + 1, heads[c]);
    for (std::size_t i = 1; i < a.parameters.size(); ++i) {
        const ParameterInterval& in = a.parameters[i];
        const int row = 9 + int(i);
        book.setText(row, 1, QStringLiteral("P") + QString::number(i));
        book.setText(row, 2, trimAlias(aliases.value(int(i))));
        book.setNumber(row, 3, in.value);
        if (a.determined) {
            book.setNumber(row, 4, in.standardError);
            book.setNumber(row, 5, in.lower);
            book.setNumber(row, 6, in.upper);
        }
        book.setNumber(row, 7, in.minimum);
        book.setNumber(row, 8, in.maximum);
        book.setText(row, 9, boundText(in));
    }
    if (!a.determined)
        book.setText(10 + int(a.parameters.size()), 1,
                     QStringLiteral("no standard errors: see the protocol"));
}
