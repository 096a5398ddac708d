#include "analysis/morris/morris_screening.h"

#include "analysis/sample_runs.h"
#include "analysis/sampling_sheets.h"
#include "analysis/workbook.h"
#include "base/fit_error.h"
#include "base/number_format.h"
#include "evaluation/evaluator.h"
#include "evaluation/run_journal.h"
#include "paramdb/backup.h"
#include "paramdb/database.h"

#include <QElapsedTimer>
#include <cmath>

namespace {
const QString kStopped = QStringLiteral(
    "The Morris screening was stopped before it finished; no effects were computed.");
} // namespace

MorrisScreening::MorrisScreening(const CalibrationSettings& settings, Database& database,
                                 RunMarker& marker, Evaluator& eval, Reporter& reporter)
    : cfg(settings), db(database), runMarker(marker), evaluator(eval), report(reporter) {}

MorrisSummary MorrisScreening::run() {
    QElapsedTimer clock;
    clock.start();
    evaluator.setSettings(cfg);
    MorrisSummary summary;
    summary.box = readSamplingBox(db, QStringLiteral("The Morris screening"));
    const int n = summary.box.size();
    morris::DesignOptions options;
    options.trajectories = cfg.trajectories;
    options.levels = cfg.levels;
    options.candidates = cfg.trajectoryCandidates;
    sampling::Generator random(cfg.seed);
    const std::vector<morris::Trajectory> design = morris::design(n, options, random);

    std::vector<ParameterVector> vectors;
    for (const morris::Trajectory& t : design)
        for (const auto& p : t.points) {
            vectors.push_back(oneBased(morris::onBounds(p, summary.box.lower, summary.box.upper)));
        }
    report.log(
        QStringLiteral("Morris screening: %1 trajectories on a grid of %2 levels (jump %3 "
                       "of each range)%4, seed %5: %6 model runs")
            .arg(cfg.trajectories)
            .arg(cfg.levels)
            .arg(formatGeneral(morris::jump(cfg.levels)))
            .arg(cfg.trajectoryCandidates > 0
                     ? QStringLiteral(", chosen for spread among %1").arg(cfg.trajectoryCandidates)
                     : QString())
            .arg(cfg.seed)
            .arg(vectors.size()),
        true);

    const LogLine log = [this](const QString& line, bool select) { report.log(line, select); };
    backup(db, runMarker, log, {cfg.resultTable, cfg.modelColumn});
    std::vector<SampleRun> runs;
    SampleRuns runner(evaluator, report, parallel, Reading::Criterion, kStopped);
    try {
        runs = runner.run(vectors);
    } catch (...) {
        restoreAfterFailure(db, runMarker, log,
                            report.stopRequested()
                                ? QStringLiteral("The Morris screening was stopped; the model's "
                                                 "tables are restored from their backups.")
                                : QStringLiteral("The Morris screening ended with an error; the "
                                                 "model's tables are restored from their "
                                                 "backups."));
        report.parameterValuesChanged();
        throw;
    }
    // The trial vectors are no values to keep: AVAL and the model's tables go
    // back to what they held (a calibration's result survives the screening).
    restoreAll(db, runMarker, log);
    report.parameterValuesChanged();
    summary.modelRuns = runner.modelRuns();
    summary.replayedRuns = runner.replayedRuns();

    std::vector<std::vector<double>> y(design.size());
    std::vector<std::vector<bool>> complete(design.size());
    std::size_t k = 0;
    for (std::size_t t = 0; t < design.size(); ++t)
        for (std::size_t p = 0; p < design[t].points.size(); ++p, ++k) {
            y[t].push_back(runs[k].criterion);
            complete[t].push_back(runs[k].complete);
            if (runs[k].complete && (!summary.haveBest || runs[k].criterion < summary.best)) {
                summary.best = runs[k].criterion;
                summary.haveBest = true;
            }
        }
    summary.effects = morris::effects(design, y, complete);
    logEffects(summary);
    storeEffects(summary);
    if (!workbookPath.isEmpty()) {
        Workbook book;
        addMorrisSheet(book, summary.box.labels, summary.effects);
        book.saveCopyAs(workbookPath);
        report.log(QStringLiteral("The effects are in the workbook ") + workbookPath, true);
    }
    summary.outcome = Outcome::Converged;
    summary.reason = QStringLiteral("every run was made");
    summary.elapsedMs = clock.elapsed();
    return summary;
}

void MorrisScreening::logEffects(const MorrisSummary& s) {
    if (s.replayedRuns > 0)
        report.log(QStringLiteral("%1 runs were taken from the run journal of the screening "
                                  "resumed, %2 made")
                       .arg(s.replayedRuns)
                       .arg(s.modelRuns),
                   true);
    if (s.effects.missing > 0)
        report.log(QStringLiteral("%1 elementary effects are left out: a run they need did not "
                                  "complete")
                       .arg(s.effects.missing),
                   true);
    report.log(QStringLiteral("Elementary effects of %1 per unit range of each parameter, ranked "
                              "by mu*:")
                   .arg(cfg.criterionName()),
               true);
    report.log(QStringLiteral("rank  parameter  mu*  mu  sigma  effects"), true);
    const int n = s.box.size();
    for (int r = 1; r <= n; ++r)
        for (int j = 0; j < n; ++j) {
            if (s.effects.rank[std::size_t(j)] != r)
                continue;
            report.log(QStringLiteral("%1  %2  %3  %4  %5  %6")
                           .arg(r)
                           .arg(s.box.labels.value(j),
                                numberOrDash(s.effects.muStar[std::size_t(j)]),
                                numberOrDash(s.effects.mu[std::size_t(j)]),
                                numberOrDash(s.effects.sigma[std::size_t(j)]))
                           .arg(s.effects.effectCount[std::size_t(j)]),
                       true);
        }
}

void MorrisScreening::storeEffects(const MorrisSummary& s) {
    const RunJournal* book = evaluator.journal();
    const qint64 operation = book ? book->operation() : 0;
    const QString table = quotedIdentifier(sensitivityResultTable);
    auto number = [](double v) { return std::isnan(v) ? QVariant() : QVariant(v); };
    db.inTransaction([&] {
        db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"operation\" INTEGER, \"method\" "
                               "TEXT, \"alias\" TEXT, \"mu_star\" REAL, \"mu\" REAL, \"sigma\" "
                               "REAL, \"rank\" INTEGER)")
                    .arg(table));
        // A resumed screening replaces what an earlier attempt of it stored.
        db.exec(
            QStringLiteral("DELETE FROM %1 WHERE \"operation\" = ? AND \"method\" = ?").arg(table),
            {operation, QStringLiteral("MORRIS")});
        for (int j = 0; j < s.box.size(); ++j) {
            const auto i = std::size_t(j);
            db.exec(QStringLiteral("INSERT INTO %1 (\"operation\", \"method\", \"alias\", "
                                   "\"mu_star\", \"mu\", \"sigma\", \"rank\") VALUES (?, ?, ?, ?, "
                                   "?, ?, ?)")
                        .arg(table),
                    {operation, QStringLiteral("MORRIS"), s.box.labels.value(j),
                     number(s.effects.muStar[i]), number(s.effects.mu[i]),
                     number(s.effects.sigma[i]), s.effects.rank[i]});
        }
    });
}
