#pragma once
// What the linear (Fisher information) analysis assumes, and where its
// answers stop holding: the variance model that scales the covariance, the
// 95 % intervals of the parameters, and the parameters that sit on or next to
// a bound of PARM_INT. Apart from the model runs, so that it can be checked on
// its own and shown by every writer (protocol, workbook, window).
#include "analysis/matrix_unit.h"
#include "evaluation/settings.h"

#include <QString>
#include <QStringList>
#include <vector>

class Workbook;

// Where a parameter's value lies against its bounds: on a bound, within one
// difference step of it, or further inside.
enum class BoundPosition { Inside, NearLower, NearUpper, OnLower, OnUpper };

// How the runs of one parameter give its derivative, chosen so that every
// value the model runs with lies within the bounds (the model would see a
// clamped value otherwise, and the journal a run that was not made):
//   forward:  base + step, or base - step where the upper bound is nearer than
//             a step, or the farther bound where both are;
//   central:  base + step and base - step, or, where a bound is nearer than a
//             step, base + s and base + 2 s on the side with more room (a
//             one-sided difference of second order, s = min(step, room / 2)).
// The derivative is (coef0 * f(base) + sum_r coef[r] * f(values[r])) / denominator.
struct ParameterDifference {
    std::vector<double> values; // the parameter's values to run (1 or 2)
    std::vector<long double> coef;
    long double coef0 = 0;
    long double denominator = 0;
    bool innerSide = false; // not the plain forward / central difference: a bound is in the way
    bool possible = false;  // false: the bounds leave the parameter no room at all
};
ParameterDifference differenceWithinBounds(double base, double minimum, double maximum, double step,
                                           bool central);

BoundPosition boundPosition(double value, double minimum, double maximum, double step);

// One parameter's interval: value -/+ quantile * standard error, cut at the
// bounds where it reaches beyond them.
struct ParameterInterval {
    double value = 0, standardError = 0;
    double lower = 0, upper = 0;
    bool cutLower = false, cutUpper = false;
    double minimum = 0, maximum = 0;
    BoundPosition bound = BoundPosition::Inside;
    bool innerSide = false; // its differences were taken on the inner side of a bound
};

// The assumptions and their consequences, for one analysis.
struct LinearAnalysis {
    CalibrationSettings::VarianceModel model = CalibrationSettings::VarianceModel::Unstated;
    QString varianceColumn;  // "" without one: every row weighs 1
    int n = 0;               // result rows
    int p = 0;               // parameters
    double ssr = 0;          // sum over the rows of (obs - sim)^2 / variance at the analysed point
    double s2 = 0;           // ssr / (n - p); NaN without degrees of freedom
    double scale = 1;        // what multiplies the inverse of the Fisher information
    double quantile = 0;     // of the two-sided 95 % intervals
    bool determined = false; // the standard errors exist: intervals below are set
    std::vector<ParameterInterval> parameters; // [i] of parameter i; [0] not used

    bool residual() const { return model == CalibrationSettings::VarianceModel::Residual; }
    int degreesOfFreedom() const { return n - p; }
    // Whether any parameter sits on or within a step of a bound.
    bool anyAtBound() const;
    // Whether the protocol and workbook say anything of this (VM= given, or a
    // parameter at a bound): otherwise they read as they did before VM=.
    bool worthShowing() const {
        return model != CalibrationSettings::VarianceModel::Unstated || anyAtBound();
    }
};

// The weighted sum of squared residuals of rows whose observed values,
// simulated values and variances are given in the same order.
double weightedSquaredResiduals(const std::vector<double>& observed,
                                const std::vector<double>& simulated,
                                const std::vector<double>& variances);

// Fills s2, scale and quantile from the model, ssr, n and p.
void chooseScale(LinearAnalysis& a);

// The intervals of every parameter from the standard errors se[1..p] (those
// of the scaled covariance); `determined` false leaves them unset.
void setIntervals(LinearAnalysis& a, const std::vector<double>& se, bool determined);

// The protocol lines said before the standard errors: the variance model.
// Empty for an unstated model.
QStringList varianceModelLines(const LinearAnalysis& a);
// The protocol lines after the correlations: the intervals of every parameter
// (VM= given) or of those at a bound, with their marks. Empty when there is
// nothing to say. aliases[i] names parameter i.
QStringList intervalLines(const LinearAnalysis& a, const QStringList& aliases);

// A sheet "linear analysis" behind the others: the variance model with s^2, n
// and p, and per parameter its value, standard error, interval, bounds and marks.
inline const QString linearAnalysisSheet = QStringLiteral("linear analysis");
void addLinearAnalysisSheet(Workbook& book, const LinearAnalysis& a, const QStringList& aliases);
