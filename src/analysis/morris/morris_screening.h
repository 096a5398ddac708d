#pragma once
// Morris' screening as an operation: r trajectories of n + 1 runs each over the
// box of PARM_INT's bounds, made in one batch (side by side on the parallel
// runs), the criterion's elementary effects per parameter ranked by mu*, in the
// log and in the table FITMARA_SENSITIVITY of the database. It needs no
// calibration: it tells which parameters matter before they are chosen. The
// model's tables and PARM_INT are backed up first and restored afterwards.
#include "analysis/morris/morris_design.h"
#include "analysis/sampling_box.h"
#include "evaluation/report.h"
#include "evaluation/settings.h"

class Database;
class Evaluator;
class ParallelRuns;
class RunMarker;

struct MorrisSummary : Summary {
    SamplingBox box;
    morris::Effects effects;
    int replayedRuns = 0; // taken from the journal of a resumed screening
};

class MorrisScreening {
  public:
    MorrisScreening(const CalibrationSettings& settings, Database& db, RunMarker& runMarker,
                    Evaluator& evaluator, Reporter& reporter);

    // FitError for options or bounds that cannot make a screening (before any
    // run), a stop request and the errors of the runs; the tables are restored
    // by then.
    MorrisSummary run();
    void setParallel(ParallelRuns* runs) { parallel = runs; }
    // Also writes a workbook with the effects and their chart there ("": none).
    void setWorkbookPath(const QString& path) { workbookPath = path; }

  private:
    void logEffects(const MorrisSummary& s);
    void storeEffects(const MorrisSummary& s);

    ParallelRuns* parallel = nullptr;
    QString workbookPath;
    CalibrationSettings cfg;
    Database& db;
    RunMarker& runMarker;
    Evaluator& evaluator;
    Reporter& report;
};

// The name of the table of the screening's results.
inline const QString sensitivityResultTable = QStringLiteral("FITMARA_SENSITIVITY");
