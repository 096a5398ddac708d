#include "evaluation/run_journal.h"

#include "base/fit_error.h"
#include "evaluation/bounds.h"
#include "paramdb/database.h"
#include "paramdb/parameter_table.h"

namespace {
// A setting typed as text, kept as the number it means; as the text when it is
// none (the operation refuses it anyway).
template <typename Read> QJsonValue numberOrText(const QString& typed, Read read) {
    try {
        return read();
    } catch (const FitError&) {
        return typed;
    }
}
} // namespace

QJsonObject journalSettings(const CalibrationSettings& s, journal::OperationKind kind) {
    QJsonObject o;
    o.insert(QStringLiteral("RT"), s.resultTable);
    o.insert(QStringLiteral("CD"), s.condition);
    o.insert(QStringLiteral("OB"), s.observedColumn);
    o.insert(QStringLiteral("MO"), s.modelColumn);
    o.insert(QStringLiteral("IX"), s.indexColumn);
    o.insert(QStringLiteral("OV"), s.varianceColumn);
    o.insert(QStringLiteral("EF"), s.criterionName());
    o.insert(QStringLiteral("RF"), s.runFile);
    switch (kind) {
    case journal::OperationKind::Calibration:
        o.insert(QStringLiteral("NX"), s.maxEvaluations);
        // The value, not the text: KR=1e-6 after KR=0.000001 is the same calibration.
        o.insert(QStringLiteral("KR"), numberOrText(s.tolerance, [&] { return s.ftol(); }));
        // Only where they differ from the simplex's defaults, so that the
        // journals of simplex calibrations read as before.
        if (s.searchMethod == QLatin1String("LM")) {
            o.insert(QStringLiteral("SM"), QStringLiteral("LM"));
            o.insert(QStringLiteral("JD"),
                     s.centralDifferences ? QStringLiteral("central") : QStringLiteral("forward"));
            o.insert(QStringLiteral("DS"), s.differenceStep);
            // 0: the search's own step for the differences of JD.
            o.insert(QStringLiteral("DL"), s.searchStep);
        }
        // A further search: its key, its seed and its own keys as given.
        if (s.searchMethod != QLatin1String("NM") && s.searchMethod != QLatin1String("LM")) {
            o.insert(QStringLiteral("SM"), s.searchMethod);
            o.insert(QStringLiteral("SD"), QString::number(s.seed));
            for (auto it = s.searchOptions.cbegin(); it != s.searchOptions.cend(); ++it)
                o.insert(it.key(), it.value());
        }
        // Likewise only when they are asked for.
        if (s.restarts != 0)
            o.insert(QStringLiteral("NR"), s.restarts);
        if (s.starts != 1)
            o.insert(QStringLiteral("MS"), s.starts);
        break;
    case journal::OperationKind::Sensitivity:
        if (s.morrisScreening) {
            o.insert(QStringLiteral("SA"), QStringLiteral("MORRIS"));
            o.insert(QStringLiteral("NT"), s.trajectories);
            o.insert(QStringLiteral("NL"), s.levels);
            o.insert(QStringLiteral("TC"), s.trajectoryCandidates);
            o.insert(QStringLiteral("SD"), QString::number(s.seed));
            break;
        }
        o.insert(QStringLiteral("step"),
                 numberOrText(s.sensitivityStep, [&] { return s.stepFraction() * 100; }));
        break;
    case journal::OperationKind::Uncertainty:
        if (s.posteriorSampling) {
            o.insert(QStringLiteral("UA"), QStringLiteral("DREAM"));
            o.insert(QStringLiteral("NC"), s.chains);
            o.insert(QStringLiteral("NS"), s.posteriorRuns);
            o.insert(QStringLiteral("SD"), QString::number(s.seed));
        }
        // Only when given, so that the journals of analyses without it read as before.
        if (s.varianceModel != CalibrationSettings::VarianceModel::Unstated)
            o.insert(QStringLiteral("VM"),
                     s.varianceModel == CalibrationSettings::VarianceModel::Residual
                         ? QStringLiteral("residual")
                         : QStringLiteral("known"));
        break;
    }
    return o;
}

bool resumesFromJournal(journal::OperationKind kind, const CalibrationSettings& s) {
    switch (kind) {
    case journal::OperationKind::Calibration:
        return true;
    case journal::OperationKind::Sensitivity:
        return s.morrisScreening;
    case journal::OperationKind::Uncertainty:
        return s.posteriorSampling;
    }
    return false;
}

journal::ResumePoint RunJournal::resumePoint(const CalibrationSettings& settings,
                                             bool afterUnfinishedRun,
                                             journal::OperationKind operation) {
    const journal::ResumePoint point =
        book.findResumable(operation, journalSettings(settings, operation), afterUnfinishedRun);
    if (point.operation == 0 && !point.difference.isEmpty())
        throw FitError(
            QStringLiteral("The unfinished %1 in the run journal cannot be resumed: "
                           "%2. Resume with the settings it was started with, or start afresh "
                           "without RESUME (the \"resume\" box unticked).")
                .arg(operation == journal::OperationKind::Calibration
                         ? QStringLiteral("calibration")
                         : journal::kindName(operation),
                     point.difference));
    return point;
}

void RunJournal::checkResumable(const CalibrationSettings& settings) {
    resumePoint(settings);
}

void RunJournal::begin(journal::OperationKind operation, const CalibrationSettings& settings,
                       bool resume, bool afterUnfinishedRun) {
    book.ensureTables();
    kind = operation;
    minimum.clear();
    maximum.clear();
    for (const ParameterRecord& r : ParameterTable(db).records()) {
        minimum.push_back(numberOf(r.minimum));
        maximum.push_back(numberOf(r.maximum));
    }
    if (resume && resumesFromJournal(kind, settings)) {
        const journal::ResumePoint point = resumePoint(settings, afterUnfinishedRun, kind);
        if (point.operation != 0) {
            book.reopenOperation(point.operation);
            op = point.operation;
            lastRun = point.lastRun;
            setAsideRows = point.setAside;
            resumed = true;
            return;
        }
    }
    op = book.beginOperation(kind, journalSettings(settings, kind));
}

void RunJournal::end(journal::Outcome outcome, const QString& reason) {
    if (op != 0)
        book.endOperation(op, outcome, reason);
}

std::vector<double> RunJournal::asRun(const std::vector<double>& x) const {
    std::vector<double> held = x;
    for (std::size_t k = 0; k < held.size() && k < minimum.size(); ++k)
        held[k] = clampToBounds(held[k], minimum[k], maximum[k]);
    return held;
}

std::optional<journal::RunRecord> RunJournal::completedRun(const std::vector<double>& x) {
    const std::vector<double> held = asRun(x);
    auto run = book.completedRun(op, held);
    if (!run && held != x)
        run = book.completedRun(op, x);
    return run;
}

void RunJournal::record(journal::RunRecord run) {
    run.operation = op;
    run.x = asRun(run.x);
    book.stageRun(run);
}

std::optional<double> RunJournal::replay(const std::vector<double>& x, bool counted) {
    if (!resumed)
        return std::nullopt;
    const auto run = completedRun(x);
    if (!run || !run->criterion)
        return std::nullopt;
    if (counted)
        ++replayed;
    return run->criterion;
}

std::optional<std::vector<double>> RunJournal::replayValues(const std::vector<double>& x) {
    if (!resumed)
        return std::nullopt;
    const auto run = completedRun(x);
    if (!run || run->simulated.empty())
        return std::nullopt;
    ++replayed;
    return run->simulated;
}
