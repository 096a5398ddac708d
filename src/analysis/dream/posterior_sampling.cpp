#include "analysis/dream/posterior_sampling.h"

#include "analysis/sample_runs.h"
#include "base/fit_error.h"
#include "base/number_format.h"
#include "evaluation/run_journal.h"
#include "paramdb/database.h"
#include "paramdb/parameter_table.h"

#include <QElapsedTimer>
#include <QSqlQuery>
#include <cmath>
#include <limits>

namespace {
const QString kStopped =
    QStringLiteral("The posterior sampling was stopped before it finished; no sample is stored.");
const QStringList kSampleColumns = {"operation", "run", "chain", "generation", "loglik", "burn_in"};

// R-hat per parameter of the later half of the generations so far, for the
// log while the chains run.
QString rHatSoFar(const std::vector<std::vector<dream::State>>& history,
                  const QStringList& labels) {
    const std::size_t half = history.size() / 2;
    QStringList parts;
    for (int j = 0; j < labels.size(); ++j) {
        std::vector<std::vector<double>> chains(history.empty() ? 0 : history.back().size());
        for (std::size_t g = half; g < history.size(); ++g)
            for (std::size_t c = 0; c < chains.size() && c < history[g].size(); ++c)
                chains[c].push_back(history[g][c].x[std::size_t(j)]);
        const double r = dream::gelmanRubin(chains);
        parts << labels[j] + QLatin1Char(' ') +
                     (std::isfinite(r) ? formatGeneral(r) : QStringLiteral("-"));
    }
    return QStringLiteral("R-hat of the later half so far: ") + parts.join(QStringLiteral(", "));
}
} // namespace

double logLikelihood(const std::vector<double>& observed, const std::vector<double>& simulated,
                     const std::vector<double>& variances) {
    const double minusInf = -std::numeric_limits<double>::infinity();
    if (observed.size() != simulated.size() || observed.empty() ||
        (!variances.empty() && variances.size() != observed.size()))
        return minusInf;
    double sum = 0, logVar = 0;
    for (std::size_t i = 0; i < observed.size(); ++i) {
        const double r = observed[i] - simulated[i];
        if (!std::isfinite(r))
            return minusInf;
        if (variances.empty()) {
            sum += r * r;
            continue;
        }
        sum += r * r / variances[i];
        logVar += std::log(2 * M_PI * variances[i]);
    }
    if (variances.empty())
        // A perfect fit has no finite likelihood in this form: the best there is.
        return sum > 0 ? -0.5 * double(observed.size()) * std::log(sum)
                       : std::numeric_limits<double>::infinity();
    return -0.5 * sum - 0.5 * logVar;
}

int generationsOfBudget(int budget, int chains, int archiveRuns, int startRuns) {
    const int left = budget - archiveRuns - startRuns;
    if (left < chains)
        throw FitError(QStringLiteral("NS=%1 is too small for the posterior: the archive's start "
                                      "takes %2 model runs%3 and one generation of the %4 chains "
                                      "%4 more; give NS=%5 or more (a few thousand for a usable "
                                      "sample).")
                           .arg(budget)
                           .arg(archiveRuns)
                           .arg(startRuns > 0
                                    ? QStringLiteral(", the chains' starts %1").arg(startRuns)
                                    : QString())
                           .arg(chains)
                           .arg(archiveRuns + startRuns + chains));
    return left / chains;
}

PosteriorSampling::PosteriorSampling(const CalibrationSettings& settings, Database& database,
                                     Evaluator& eval, Reporter& reporter)
    : cfg(settings), db(database), evaluator(eval), report(reporter) {}

std::vector<double> PosteriorSampling::likelihoods(const std::vector<dream::Point>& points,
                                                   SampleRuns& runs, PosteriorSummary& summary,
                                                   int generation) {
    std::vector<ParameterVector> vectors;
    for (const dream::Point& p : points) {
        vectors.push_back(oneBased(p));
    }
    const std::vector<SampleRun> made = runs.run(vectors);
    std::vector<double> ll;
    for (std::size_t i = 0; i < made.size(); ++i) {
        const double l = made[i].complete ? logLikelihood(observed, made[i].values, variances)
                                          : -std::numeric_limits<double>::infinity();
        if (!(l > -std::numeric_limits<double>::infinity()))
            ++summary.failedRuns;
        ll.push_back(std::isnan(l) ? -std::numeric_limits<double>::infinity() : l);
        rows.push_back(Row{int(rows.size()) + 1, generation < 0 ? 0 : int(i) + 1,
                           generation < 0 ? 0 : generation, points[i], ll.back()});
        if (l > summary.bestLogLikelihood || summary.best.empty()) {
            if (std::isfinite(l) || summary.best.empty()) {
                summary.bestLogLikelihood = l;
                summary.best = points[i];
            }
        }
    }
    return ll;
}

PosteriorSummary PosteriorSampling::run() {
    QElapsedTimer clock;
    clock.start();
    evaluator.setSettings(cfg);
    PosteriorSummary summary;
    summary.box = readSamplingBox(db, QStringLiteral("The posterior sampling"));
    for (const QString& label : summary.box.labels)
        for (const QString& c : kSampleColumns)
            if (label.compare(c, Qt::CaseInsensitive) == 0)
                throw FitError(QStringLiteral("The parameter alias \"%1\" is a column of %2 "
                                              "already: give the parameter another ALIAS in "
                                              "PARM_INT. No model run was made.")
                                   .arg(label, posteriorResultTable));
    const int d = summary.box.size();
    dream::Options options;
    options.chains = cfg.chains;
    if (options.chains < 3)
        throw FitError(QStringLiteral("NC=%1: DREAM needs 3 or more chains (each proposal is "
                                      "made from the states of others).")
                           .arg(options.chains));
    summary.archiveRuns = options.archivePerDimension * d;
    const bool aroundResult = centre.size() == std::size_t(d) + 1;
    options.generations = generationsOfBudget(
        cfg.posteriorRuns, options.chains, summary.archiveRuns, aroundResult ? options.chains : 0);
    summary.generations = options.generations;

    // The observed values in the order the simulated ones are read, and their variances.
    const QString order = QStringLiteral(" from ") + quoteIdentifier(cfg.resultTable) +
                          QStringLiteral(" where (") + cfg.condition +
                          QStringLiteral("\n) order by ") + quoteIdentifier(cfg.observedColumn);
    QSqlQuery q = db.query(QStringLiteral("select ") + quoteIdentifier(cfg.observedColumn) +
                           (cfg.varianceColumn.isEmpty()
                                ? QString()
                                : QStringLiteral(", ") + quoteIdentifier(cfg.varianceColumn)) +
                           order);
    // Only numbers are numbers: NULL, text and blobs are no observation (NaN)
    // and no variance (refused below), never 0.
    const auto numberAt = [&q](int i) {
        const QVariant v = q.value(i);
        const int type = v.metaType().id();
        const bool number = type == QMetaType::Double || type == QMetaType::LongLong ||
                            type == QMetaType::Int || type == QMetaType::ULongLong;
        return number ? v.toDouble() : std::nan("");
    };
    while (q.next()) {
        observed.push_back(numberAt(0));
        if (!cfg.varianceColumn.isEmpty()) {
            const double v = numberAt(1);
            if (!(v > 0) || !std::isfinite(v))
                throw FitError(QStringLiteral("The posterior's likelihood weighs each row by its "
                                              "variance, but a selected row's variance (%1) is "
                                              "empty, 0 or negative; correct it, or choose no "
                                              "variance column to integrate the error variance "
                                              "out. No model run was made.")
                                   .arg(cfg.varianceColumn));
            variances.push_back(v);
        }
    }
    if (observed.empty())
        throw FitError(QStringLiteral("The condition selects no result rows: the posterior has "
                                      "no observations. No model run was made."));

    if (RunJournal* book = evaluator.journal())
        book->keepSimulatedValues(); // a resumed analysis replays its likelihoods
    report.log(
        QStringLiteral("Posterior sampling with DREAM(ZS): %1 chains, %2 model runs (an "
                       "archive of %3 Latin-hypercube points%4, %5 generations), seed %6; "
                       "likelihood: %7; prior uniform within the bounds")
            .arg(options.chains)
            .arg(cfg.posteriorRuns)
            .arg(summary.archiveRuns)
            .arg(aroundResult ? QStringLiteral(", the chains started around AVAL") : QString())
            .arg(options.generations)
            .arg(cfg.seed)
            .arg(cfg.varianceColumn.isEmpty()
                     ? QStringLiteral("Gaussian, error variance integrated out")
                     : QStringLiteral("Gaussian with the variances of ") + cfg.varianceColumn),
        true);

    dream::Sampler sampler(summary.box.lower, summary.box.upper, options, cfg.seed);
    SampleRuns runs(evaluator, report, parallel, Reading::ModelValues, kStopped);
    const std::vector<dream::Point> archive = sampler.initialArchive();
    sampler.takeArchive(likelihoods(archive, runs, summary, -1));
    if (aroundResult) {
        const std::vector<dream::Point> starts =
            sampler.startsAround(dream::Point(centre.begin() + 1, centre.end()));
        sampler.takeStarts(starts, likelihoods(starts, runs, summary, 0));
    }
    const int burnIn = options.generations / 2;
    for (int g = 1; g <= options.generations; ++g) {
        const std::vector<dream::Point> proposals = sampler.propose();
        sampler.accept(likelihoods(proposals, runs, summary, g), g <= burnIn);
        if (g % 50 == 0 || g == options.generations)
            report.log(QStringLiteral("generation %1 of %2").arg(g).arg(options.generations));
        if (g % 50 == 0 && g < options.generations)
            report.log(rHatSoFar(sampler.history(), summary.box.labels));
    }
    summary.modelRuns = runs.modelRuns();
    summary.replayedRuns = runs.replayedRuns();
    summary.posterior = dream::summarise(sampler.history(), d);
    summary.history = sampler.history();
    logSummary(summary);
    storeSample(summary, sampler);
    storeInParameterTable(summary);
    summary.outcome = Outcome::Converged;
    summary.reason = QStringLiteral("the posterior was sampled");
    summary.elapsedMs = clock.elapsed();
    return summary;
}

void PosteriorSampling::logSummary(const PosteriorSummary& s) {
    const dream::Posterior& p = s.posterior;
    const int d = s.box.size();
    if (s.replayedRuns > 0)
        report.log(QStringLiteral("%1 runs were taken from the run journal of the analysis "
                                  "resumed, %2 made")
                       .arg(s.replayedRuns)
                       .arg(s.modelRuns),
                   true);
    if (s.failedRuns > 0)
        report.log(QStringLiteral("%1 runs gave no likelihood (incomplete, or no number): their "
                                  "proposals were rejected")
                       .arg(s.failedRuns),
                   true);
    report.log(QStringLiteral("Posterior (DREAM(ZS)) from generations %1 to %2 of %3 chains; "
                              "burn-in: the first half (%4 generations)")
                   .arg(p.burnIn + 1)
                   .arg(s.generations)
                   .arg(cfg.chains)
                   .arg(p.burnIn),
               true);
    report.log(QStringLiteral("parameter  mean  sd  2.5 %  50 %  97.5 %  R-hat"), true);
    bool converged = true;
    for (int j = 0; j < d; ++j) {
        const auto i = std::size_t(j);
        converged = converged && p.rHat[i] < 1.2;
        report.log(QStringLiteral("%1  %2  %3  %4  %5  %6  %7")
                       .arg(s.box.labels.value(j), numberOrDash(p.mean[i]), numberOrDash(p.sd[i]),
                            numberOrDash(p.q025[i]), numberOrDash(p.q50[i]),
                            numberOrDash(p.q975[i]), numberOrDash(p.rHat[i])),
                   true);
    }
    report.log(converged ? QStringLiteral("Every R-hat is below 1.2: the chains agree.")
                         : QStringLiteral("An R-hat is 1.2 or more: the chains have not converged; "
                                          "give a larger NS= before using the sample."),
               true);
    report.log(QStringLiteral("acceptance rate after burn-in: %1").arg(formatGeneral(p.acceptance)),
               true);
    report.log(QStringLiteral("posterior correlations:"), true);
    for (int j = 0; j < d; ++j) {
        QStringList cells{s.box.labels.value(j)};
        for (int k = 0; k < d; ++k)
            cells << numberOrDash(p.correlation[std::size_t(j)][std::size_t(k)]);
        report.log(cells.join(QStringLiteral("  ")), true);
    }
    QStringList best;
    for (int j = 0; j < d && std::size_t(j) < s.best.size(); ++j)
        best << s.box.labels.value(j) + QStringLiteral(" = ") +
                    formatGeneral(s.best[std::size_t(j)]);
    report.log(QStringLiteral("maximum posterior (log-likelihood %1): %2")
                   .arg(formatGeneral(s.bestLogLikelihood), best.join(QStringLiteral(", "))),
               true);
    report.log(QStringLiteral("ERROR and r_k of PARM_INT hold the posterior's sd and "
                              "correlations (DREAM(ZS))."),
               true);
}

void PosteriorSampling::storeSample(const PosteriorSummary& s, const dream::Sampler& sampler) {
    const RunJournal* book = evaluator.journal();
    const qint64 operation = book ? book->operation() : 0;
    const QString table = quotedIdentifier(posteriorResultTable);
    const int d = s.box.size();
    // Each chain's state after each generation, with the run that made it.
    const auto& history = sampler.history();
    const std::size_t chains = history.empty() ? 0 : history.front().size();
    std::vector<int> runOfState(chains, 0);
    // The starts: the archive's last points, or the runs around the result.
    const std::size_t archiveSize = std::size_t(s.archiveRuns);
    const bool aroundResult = rows.size() > archiveSize && rows[archiveSize].generation == 0;
    for (std::size_t c = 0; c < chains; ++c)
        runOfState[c] =
            aroundResult ? rows[archiveSize + c].run : rows[archiveSize - chains + c].run;
    std::size_t next = archiveSize + (aroundResult ? chains : 0);
    db.inTransaction([&] {
        db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"operation\" INTEGER, \"run\" "
                               "INTEGER, \"chain\" INTEGER, \"generation\" INTEGER, \"loglik\" "
                               "REAL, \"burn_in\" INTEGER)")
                    .arg(table));
        const QStringList have = db.columns(posteriorResultTable);
        QStringList columns;
        for (int j = 0; j < d; ++j) {
            const QString name = s.box.labels.value(j);
            bool present = false;
            for (const QString& c : have)
                present = present || c.compare(name, Qt::CaseInsensitive) == 0;
            if (!present)
                db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 REAL")
                            .arg(table, quotedIdentifier(name)));
            columns << quotedIdentifier(name);
        }
        db.exec(QStringLiteral("DELETE FROM %1 WHERE \"operation\" = ?").arg(table), {operation});
        QStringList marks;
        for (int k = 0; k < d + 6; ++k)
            marks << QStringLiteral("?");
        const QString insert =
            QStringLiteral("INSERT INTO %1 (\"operation\", \"run\", \"chain\", \"generation\", "
                           "\"loglik\", \"burn_in\"%2) VALUES (%3)")
                .arg(table,
                     columns.isEmpty() ? QString()
                                       : QStringLiteral(", ") + columns.join(QStringLiteral(", ")),
                     marks.join(QStringLiteral(", ")));
        for (std::size_t g = 0; g < history.size(); ++g)
            for (std::size_t c = 0; c < chains; ++c, ++next) {
                const dream::State& st = history[g][c];
                if (st.accepted)
                    runOfState[c] = rows[next].run;
                QVariantList values{operation,
                                    runOfState[c],
                                    int(c) + 1,
                                    int(g) + 1,
                                    std::isfinite(st.logLikelihood) ? QVariant(st.logLikelihood)
                                                                    : QVariant(),
                                    int(g) < s.posterior.burnIn ? 1 : 0};
                for (const double v : st.x)
                    values << v;
                db.exec(insert, values);
            }
    });
}

void PosteriorSampling::storeInParameterTable(const PosteriorSummary& s) {
    const int d = s.box.size();
    const QStringList columns = db.columns(QStringLiteral("parm_int"));
    ParameterTable table(db);
    const std::vector<ParameterRecord> records = table.records();
    auto value = [](double v) { return std::isfinite(v) ? QVariant(v) : QVariant(); };
    db.inTransaction([&] {
        const bool hasError = [&] {
            for (const QString& c : columns)
                if (c.compare(QStringLiteral("ERROR"), Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        }();
        for (int i = 0; i < d; ++i) {
            if (hasError)
                table.writeValue(records[std::size_t(i)].rowid, QStringLiteral("ERROR"),
                                 value(s.posterior.sd[std::size_t(i)]));
            for (int j = i + 1; j < d; ++j) {
                const QString n = QStringLiteral("r_") + QString::number(j + 1);
                for (const QString& c : columns)
                    if (c.compare(n, Qt::CaseInsensitive) == 0)
                        table.writeValue(
                            records[std::size_t(i)].rowid, c,
                            value(s.posterior.correlation[std::size_t(i)][std::size_t(j)]));
            }
        }
    });
    report.parameterValuesChanged();
}
