#pragma once
// Quantiles of Student's t distribution, for confidence intervals whose
// variance is estimated from the data.

// The quantile t_prob(dof): P(T <= t) = prob, for 0 < prob < 1. dof <= 0
// stands for infinitely many degrees of freedom (the standard normal
// distribution). Accurate to about 1e-10 relative; NaN for a prob outside
// (0, 1).
double studentQuantile(double prob, int dof);

// The distribution function P(T <= t) with `dof` degrees of freedom (dof <= 0:
// the standard normal one).
double studentCdf(double t, int dof);
