#include "ui/analysis_table.h"

#include "analysis/dream/dream_sampler.h"
#include "analysis/dream/posterior_sampling.h"
#include "analysis/morris/morris_screening.h"
#include "analysis/sampling_box.h"
#include "base/number_format.h"
#include "paramdb/database.h"

#include <QHeaderView>
#include <QSqlQuery>
#include <QSqlRecord>

#include <cmath>
#include <map>

namespace {

// The largest operation in `table` (0: no table or no rows).
qint64 latestOperation(Database& db, const QString& table) {
    if (!db.isOpen() || !db.hasTable(table))
        return 0;
    QSqlQuery q =
        db.query(QStringLiteral("SELECT max(\"operation\") FROM %1").arg(quotedIdentifier(table)));
    return q.next() ? q.value(0).toLongLong() : 0;
}

QString numberOrDash(const QVariant& v) {
    bool ok = false;
    const double x = v.toDouble(&ok);
    return v.isNull() || !ok || !std::isfinite(x) ? QStringLiteral("-") : formatGeneral(x);
}

} // namespace

AnalysisTable::AnalysisTable(QWidget* parent) : QTableWidget(parent) {
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    hide();
}

void AnalysisTable::noteBefore(Database& db) {
    try {
        screeningBefore = latestOperation(db, sensitivityResultTable);
        posteriorBefore = latestOperation(db, posteriorResultTable);
    } catch (const std::exception&) {
        // Unreadable now: any result found afterwards counts as new.
        screeningBefore = posteriorBefore = 0;
    }
}

void AnalysisTable::showNew(Database& db) {
    // What the table shows is no part of the action: a database that cannot be
    // read now (locked, closed by the action) leaves it hidden, and the action's
    // own outcome stands.
    try {
        showLatest(db);
    } catch (const std::exception&) {
        hide();
    }
}

void AnalysisTable::showLatest(Database& db) {
    // A run with SENS and GO screens first and samples last: the posterior is
    // the newer result.
    const qint64 posterior = latestOperation(db, posteriorResultTable);
    const qint64 screening = latestOperation(db, sensitivityResultTable);
    if (posterior > posteriorBefore)
        showPosterior(db, posterior);
    else if (screening > screeningBefore)
        showScreening(db, screening);
    else
        hide();
}

void AnalysisTable::showScreening(Database& db, qint64 operation) {
    QSqlQuery q = db.query(QStringLiteral("SELECT \"alias\", \"mu_star\", \"mu\", \"sigma\", "
                                          "\"rank\" FROM %1 WHERE \"operation\" = ? ORDER BY "
                                          "\"rank\"")
                               .arg(quotedIdentifier(sensitivityResultTable)),
                           {operation});
    QList<QStringList> rows;
    while (q.next())
        rows.append({q.value(0).toString(), numberOrDash(q.value(1)), numberOrDash(q.value(2)),
                     numberOrDash(q.value(3)), q.value(4).toString()});
    fill({QStringLiteral("parameter"), QStringLiteral("μ*"), QStringLiteral("μ"),
          QStringLiteral("σ"), QStringLiteral("rank")},
         rows);
}

void AnalysisTable::showPosterior(Database& db, qint64 operation) {
    // The parameters are the columns after the fixed ones.
    const QStringList fixed = {QStringLiteral("operation"), QStringLiteral("run"),
                               QStringLiteral("chain"),     QStringLiteral("generation"),
                               QStringLiteral("loglik"),    QStringLiteral("burn_in")};
    QStringList parameters;
    for (const QString& c : db.columns(posteriorResultTable))
        if (!fixed.contains(c, Qt::CaseInsensitive))
            parameters << c;
    // A parameter of an earlier analysis that this one did not sample has no
    // values in its rows.
    QStringList selected;
    for (const QString& p : parameters)
        selected << quotedIdentifier(p);
    QSqlQuery q = db.query(
        QStringLiteral("SELECT \"chain\"%1 FROM %2 WHERE \"operation\" = ? "
                       "AND \"burn_in\" = 0 ORDER BY \"chain\", "
                       "\"generation\"")
            .arg(selected.isEmpty() ? QString()
                                    : QStringLiteral(", ") + selected.join(QStringLiteral(", ")),
                 quotedIdentifier(posteriorResultTable)),
        {operation});
    // values[parameter][chain]: the states after burn-in, in generation order.
    std::vector<std::map<int, std::vector<double>>> values(std::size_t(parameters.size()));
    std::vector<bool> sampled(std::size_t(parameters.size()), false);
    while (q.next())
        for (int j = 0; j < parameters.size(); ++j) {
            if (q.value(j + 1).isNull())
                continue;
            sampled[std::size_t(j)] = true;
            values[std::size_t(j)][q.value(0).toInt()].push_back(q.value(j + 1).toDouble());
        }
    QList<QStringList> rows;
    for (int j = 0; j < parameters.size(); ++j) {
        if (!sampled[std::size_t(j)])
            continue;
        std::vector<std::vector<double>> chains;
        for (auto& [chain, v] : values[std::size_t(j)])
            chains.push_back(std::move(v));
        const double r = dream::gelmanRubin(chains);
        rows.append({parameters[j], numberOrDash(r),
                     std::isfinite(r) && r < 1.2 ? QStringLiteral("converged")
                                                 : QStringLiteral("not converged")});
    }
    fill({QStringLiteral("parameter"), QStringLiteral("R̂"), QStringLiteral("chains")}, rows);
}

void AnalysisTable::fill(const QStringList& heads, const QList<QStringList>& rows) {
    clear();
    setColumnCount(int(heads.size()));
    setHorizontalHeaderLabels(heads);
    setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows[r].size(); ++c) {
            auto* item = new QTableWidgetItem(rows[r][c]);
            if (c > 0)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            setItem(r, c, item);
        }
    setVisible(!rows.isEmpty());
}
