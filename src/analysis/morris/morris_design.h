#pragma once
// Morris' elementary effects: the trajectories through a grid of levels over
// the box of the bounds, optionally chosen for their spread among a larger set
// of candidates, and the statistics of the effects they give (mu*, mu, sigma).
//
// A trajectory starts at a point of the grid and moves one parameter at a time
// by the jump delta = p / (2 (p - 1)) of the unit range, each parameter once, in
// a random order: n + 1 points for n parameters, each pair of neighbours giving
// one elementary effect. Effects are taken per unit range of the parameter, so
// that parameters with bounds of different width compare.
#include "evaluation/sampling.h"

#include <QString>
#include <vector>

namespace morris {

struct DesignOptions {
    int trajectories = 10; // r
    int levels = 4;        // p: an even number gives the symmetric jump
    // Campolongo's improved spread: the r trajectories of this many candidates
    // whose points lie furthest apart; 0: the r trajectories as drawn.
    int candidates = 0;
};

// One trajectory in the unit box: points[k] (k = 0..n), and moved[k] the
// parameter (from 0) that changed from points[k] to points[k + 1].
struct Trajectory {
    std::vector<std::vector<double>> points;
    std::vector<int> moved;
};

// The jump of the grid, as a fraction of the unit range.
double jump(int levels);

// r trajectories for n parameters; FitError for options that cannot make one
// (no trajectory, fewer than 2 levels, fewer candidates than trajectories).
std::vector<Trajectory> design(int n, const DesignOptions& options, sampling::Generator& random);

// The spread of a set: the sum over pairs of trajectories of the distances
// between each point of one and each point of the other.
double trajectoryDistance(const Trajectory& a, const Trajectory& b);

// A point of the unit box mapped onto the bounds.
std::vector<double> onBounds(const std::vector<double>& unit, const std::vector<double>& lower,
                             const std::vector<double>& upper);

struct Effects {
    std::vector<double> muStar, mu, sigma; // per parameter
    std::vector<int> effectCount;          // the effects each rests on
    std::vector<int> rank;                 // 1: the largest mu*
    int missing = 0;                       // effects left out: one of their runs did not complete
};

// The statistics of the effects of `trajectories`, whose runs gave y[t][k]
// (for point k of trajectory t); complete[t][k] false leaves the effects that
// use that run out. A parameter without any effect has NaN statistics and the
// last ranks.
Effects effects(const std::vector<Trajectory>& trajectories,
                const std::vector<std::vector<double>>& y,
                const std::vector<std::vector<bool>>& complete);

} // namespace morris
