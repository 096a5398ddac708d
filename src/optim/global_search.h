#pragma once
// What the global searches (DDS, SCE-UA, the Latin-hypercube sample) share: the
// box they search, the batches of points they have evaluated, their result,
// and the operation around them (global_search.cpp): the protocol, the model
// runs side by side on the workers with the journal's replay, a local finish
// (PL=) and the result stored as AVAL.
//
// A method proposes its points in batches and takes the batch's criteria in
// the order of the points, whatever order the runs ended in; its random
// numbers come from one seeded generator drawn in a fixed order. Its path so
// depends neither on the number of workers nor on a resume.
#include "evaluation/sampling.h"
#include "optim/calibration.h"
#include "optim/search_method.h"

#include <QString>
#include <cmath>
#include <functional>
#include <vector>

namespace global {

using Point = std::vector<double>; // one value per parameter, from index 0

struct Box {
    Point lower, upper, initial;
    std::size_t size() const { return lower.size(); }
};

// A point held to the box (upper bound first, as the model's values are).
Point clamped(const Box& box, Point x);

// Evaluates the points, one model run each, side by side where there are
// workers, and returns their criteria in the order of the points (+infinity
// for a run that did not complete). Empty when a stop ended the batch: the
// method ends then, its result the best point so far.
using Evaluate = std::function<std::vector<double>(const std::vector<Point>&)>;

// What a method tells as it goes: a line of the protocol.
using Log = std::function<void(const QString&)>;

struct Result {
    Point x;                 // the best point evaluated; empty when none completed
    double value = HUGE_VAL; // its criterion
    int runs = 0;            // points evaluated (taken from the journal included)
    bool stopped = false;    // a stop ended the search
    QString reason;          // why it ended, for the protocol
    Outcome outcome = Outcome::BudgetSpent;
};

// Keeps the best of the points seen: the first of equal values.
struct Best {
    Point x;
    double value = HUGE_VAL;
    // True when the point became the best.
    bool offer(const Point& point, double v) {
        if (!(v < value))
            return false;
        x = point;
        value = v;
        return true;
    }
};

// The operation of a global search: runs `method` (the method's own heading
// lines first), then the local finish PL= asks for, stores the best point as
// AVAL and saves the protocol. `budgetOfMethod` receives the model runs the
// method may use (NX, less what a finish keeps).
using Method =
    std::function<Result(const Box& box, int budget, const Evaluate& evaluate, const Log& log)>;
CalibrationSummary runGlobalSearch(const search::Context& context, const QStringList& heading,
                                   const Method& method);

// The runs a local finish needs at least, for `parameters` parameters; the
// global search keeps them from NX.
int finishReserve(const QString& finish, int parameters);

// ---- what the registry entries of the global searches share ----

// PL=: the local finish (LM or NM), default none.
search::Key finishKey();
// NB=: candidates per round (default 8).
search::Key batchKey();
// FitError naming the key unless the value is a number above 0 and at most 1.
void checkFraction(const QString& key, const QString& what, const QString& value);
// FitError naming the key unless the value is a whole number from least to most.
void checkWhole(const QString& key, const QString& what, int least, int most, const QString& value);
// FitError naming the key unless the value (any letter case) is one of `choices`.
void checkChoice(const QString& key, const QStringList& choices, const QString& what,
                 const QString& value);
// The runs of NX the global search may use: what a local finish keeps is left.
int globalBudget(const CalibrationSettings& settings, int parameters);
// FitError naming NX when the global search's part of it is below `runs`, the
// runs of `round` (its first round).
void needRuns(const CalibrationSettings& settings, int parameters, int runs, const QString& round);
// FitError for what no global search takes: MS= (several starts).
void checkGlobal(const CalibrationSettings& settings);
// The runs at once of the local finish the settings ask for (1 without one).
int finishWorkers(const CalibrationSettings& settings, int parameters);

} // namespace global
