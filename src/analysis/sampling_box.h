#pragma once
// What the sampling analyses (Morris' screening, the posterior) share: the box
// of PARM_INT's bounds they sample in, checked before any run, and the quoting
// of the names of their result tables' columns.
#include <QString>
#include <QStringList>
#include <vector>

class Database;

struct SamplingBox {
    QStringList labels; // [j] the alias (or name) of parameter j, from 0
    std::vector<double> lower, upper;
    int size() const { return static_cast<int>(lower.size()); }
};

// PARM_INT's parameters and bounds. FitError naming `analysis` and the record
// for a table without parameters, a bound that is no number, a lower bound above
// the upper one, or equal bounds (the parameter cannot move; it is taken out of
// PARM_INT or given room).
SamplingBox readSamplingBox(Database& db, const QString& analysis);

// A statistic for the protocol: in the general number format, "-" for none (NaN).
QString numberOrDash(double v);

// An identifier by SQLite's rules: in double quotes, each double quote doubled.
QString quotedIdentifier(const QString& name);
