#pragma once
// A session on a benchmark's database: its run script, pauses at 0, and the
// result table opened with its four columns, as the window's controls set it.
#include "app/session.h"

struct BenchColumns {
    QString table, observed, model, index, variance;
};

inline void openBenchSession(Session& s, const QString& dbPath, const QString& runScript,
                             const BenchColumns& columns) {
    s.settings().pauseAfterRunMs = 0;
    s.settings().pauseBeforeVertexMs = 0;
    s.settings().databaseFile = dbPath;
    s.openDatabase();
    s.setRunFile(runScript);
    s.setup().tables().selectIgnoringCase(columns.table);
    s.setup().applyTableChoice();
    s.settings().condition = QStringLiteral("1=1");
    s.setup().openResultTable();
    s.setup().chooseColumnNamed(ColumnRole::Observed, columns.observed);
    s.setup().chooseColumnNamed(ColumnRole::Model, columns.model);
    s.setup().chooseColumnNamed(ColumnRole::Index, columns.index);
    s.setup().chooseColumnNamed(ColumnRole::Variance, columns.variance);
}
