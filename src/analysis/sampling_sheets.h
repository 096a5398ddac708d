#pragma once
// The workbook sheets of the sampling analyses: Morris' effects with a mu*-sigma
// chart, and the posterior's summary, a histogram per parameter and the
// chains' traces (native charts drawn from the sheet's cells).
#include "analysis/dream/dream_sampler.h"
#include "analysis/morris/morris_design.h"

#include <QStringList>

class Workbook;

inline const QString morrisSheet = QStringLiteral("Morris");
inline const QString posteriorSheet = QStringLiteral("posterior");
inline const QString searchPointsSheet = QStringLiteral("evaluated points");

void addMorrisSheet(Workbook& book, const QStringList& labels, const morris::Effects& effects);

// history: the chains' states per generation; bins: of each histogram.
void addPosteriorSheet(Workbook& book, const QStringList& labels, const dream::Posterior& p,
                       const std::vector<std::vector<dream::State>>& history, int bins = 20);

// The points a global search evaluated: one row each (run, criterion, one
// column per parameter) and a scatter chart of the criterion against each
// parameter. runs, criteria and points are of equal length.
void addSearchPointsSheet(Workbook& book, const QString& criterionName, const QStringList& labels,
                          const std::vector<int>& runs, const std::vector<double>& criteria,
                          const std::vector<std::vector<double>>& points);

// The counts of `values` in `bins` equal bins from lo to hi (the last bin
// holds hi).
std::vector<int> histogram(const std::vector<double>& values, double lo, double hi, int bins);
