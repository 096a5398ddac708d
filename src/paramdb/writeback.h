#pragma once
// The write-back of parameter values into the model's parameter tables,
// without transaction control of its own, so that callers can put it into a
// larger transaction.
#include <QString>
#include <QVariant>
#include <vector>

class Database;

// Where the value of one PARM_INT record goes: column PNAME (trimmed) of table
// FNAME (trimmed), in the rows that SELECTION lets through (every row for an
// empty SELECTION).
struct ParameterTarget {
    QString table;
    QString column;
    QString selection;
    // The rows the write of this target changed at the first write of the
    // operation; negative before it.
    qint64 rows = -1;
};

// The targets of the PARM_INT records in rowid order. FitError when PARM_INT
// lacks FNAME, PNAME or SELECTION.
std::vector<ParameterTarget> readParameterTargets(Database& db);

// One UPDATE per target, in order (a later record on the same column and row
// wins): values[k] (k = 1 ..) into the k-th target. Table and column are
// quoted as identifiers; SELECTION is the person's SQL. The first write of a
// target notes the rows it changed; a later write that changes another number
// of rows throws FitError naming the record and the rows (the model, or
// another program, deleted or added rows there since): the value would not
// reach the rows the model reads it from. A target whose first write changed
// no row (its SELECTION chose none then) takes the first write that changes
// rows as its reference, for the model may add the row later. Throws FitError
// naming the record that failed; the caller rolls back.
void writeParameterValues(Database& db, std::vector<ParameterTarget>& targets,
                          const std::vector<QVariant>& values);

// AVAL of every PARM_INT record into its target, as above, all targets read
// now and without a reference.
void writeParameterValues(Database& db);

// Deletes the marker file "wait_now.dvk" in the current directory, if any.
void removeWaitMarker();
