// Parameter write-back: the value of every PARM_INT record into the model's tables.
#include "paramdb/writeback.h"

#include "base/fit_error.h"
#include "paramdb/database.h"

#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// "1 row" / "3 rows".
QString rowsText(qint64 n) {
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("row")
                                                     : QStringLiteral("rows"));
}

// What a target's SELECTION chooses, for a message.
QString chosenText(const ParameterTarget& t) {
    return t.selection.trimmed().isEmpty()
               ? QStringLiteral("all rows")
               : QStringLiteral("the rows of SELECTION '%1'").arg(t.selection.trimmed());
}

} // namespace

std::vector<ParameterTarget> readParameterTargets(Database& db) {
    // The records are read completely before the first update: a statement still
    // reading PARM_INT would keep it locked.
    std::vector<ParameterTarget> targets;
    QSqlQuery q = db.query(QStringLiteral("select * from parm_int order by rowid"));
    const QSqlRecord rec = q.record();
    const int f = rec.indexOf(QStringLiteral("FNAME"));
    const int p = rec.indexOf(QStringLiteral("PNAME"));
    const int s = rec.indexOf(QStringLiteral("SELECTION"));
    if (f < 0 || p < 0 || s < 0)
        throw FitError(
            QStringLiteral("PARM_INT lacks one of the columns FNAME, PNAME and SELECTION."));
    while (q.next())
        targets.push_back({textOf(q.value(f)).trimmed(), textOf(q.value(p)).trimmed(),
                           textOf(q.value(s))});
    return targets;
}

void writeParameterValues(Database& db, std::vector<ParameterTarget>& targets,
                          const std::vector<QVariant>& values) {
    // Set-based, but with the result of visiting every selected row in turn: the
    // records are applied in table order, so a later record wins on a shared cell.
    for (std::size_t k = 0; k < targets.size() && k + 1 < values.size(); ++k) {
        ParameterTarget& t = targets[k];
        const int recordNo = int(k) + 1;
        QString sql = QStringLiteral("UPDATE ") + quoteIdentifier(t.table) +
                      QStringLiteral(" SET ") + quoteIdentifier(t.column) +
                      QStringLiteral(" = ?");
        // The person's condition: in parentheses, the closing one on a line of
        // its own so that a trailing comment cannot swallow it.
        if (!t.selection.trimmed().isEmpty())
            sql += QStringLiteral(" WHERE (") + t.selection + QStringLiteral("\n)");
        qint64 changed = 0;
        try {
            changed = db.exec(sql, {values[k + 1]});
        } catch (const FitError& e) {
            throw FitError(QStringLiteral("Writing parameter %1 (%2 of table %3) failed: %4")
                               .arg(recordNo)
                               .arg(t.column, t.table, e.message()));
        }
        if (t.rows <= 0) {
            t.rows = changed;
            continue;
        }
        if (changed != t.rows)
            throw FitError(
                QStringLiteral("Writing parameter %1 (%2 of table %3) changed %4, but %5 of %3 "
                               "were %6 at the first model run of this operation: rows of %3 "
                               "were %7 since, so the model would not read the value where it "
                               "read it before. Do not let the model (or another program) delete "
                               "or add rows of its parameter tables during a calibration, then "
                               "start again.")
                    .arg(recordNo)
                    .arg(t.column, t.table, rowsText(changed), chosenText(t), rowsText(t.rows),
                         changed < t.rows ? QStringLiteral("deleted")
                                          : QStringLiteral("added")));
    }
}

void writeParameterValues(Database& db) {
    std::vector<ParameterTarget> targets = readParameterTargets(db);
    std::vector<QVariant> values(1);
    QSqlQuery q = db.query(QStringLiteral("select AVAL from parm_int order by rowid"));
    while (q.next())
        values.push_back(q.value(0));
    q.finish();
    writeParameterValues(db, targets, values);
}

void removeWaitMarker() {
    QFile::remove(QStringLiteral("wait_now.dvk"));
}
