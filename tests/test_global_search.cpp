// The global searches (DDS, SCE-UA, the Latin-hypercube sample): their rules
// on analytic functions in the process, and through the built program on a
// model of the stand-in programs: bounds and budget held, the same protocol
// on one and on several workers, a killed search resumed to the same end, a
// local finish, the settings refused before any model run, and the workbook's
// sheet of the evaluated points.
#include "optim/dds/dds.h"
#include "optim/lhs/lhs.h"
#include "optim/sce/sce.h"
#include "support/session_fixture.h"
#include "support/xlsx_reader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

using namespace fixture;

namespace {

// ---- the methods on analytic functions ----

double griewank(const global::Point& x) {
    double sum = 0, product = 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += x[i] * x[i] / 4000;
        product *= std::cos(x[i] / std::sqrt(double(i + 1)));
    }
    return sum - product + 1;
}

// Two basins: the global one at (2, 2) with 0, a wider local one at (-2, -2) with 0.5.
double twoBasins(const global::Point& x) {
    const double a = (x[0] - 2) * (x[0] - 2) + (x[1] - 2) * (x[1] - 2);
    const double b = 0.5 + 0.5 * ((x[0] + 2) * (x[0] + 2) + (x[1] + 2) * (x[1] + 2));
    return std::min(a, b);
}

// An evaluation that records every point and batch, and can stop after a
// number of batches.
struct Recorder {
    std::function<double(const global::Point&)> f;
    int stopAfterBatches = -1;
    std::vector<global::Point> points;
    std::vector<std::size_t> batchSizes;
    std::vector<QString> lines;

    global::Evaluate evaluate() {
        return [this](const std::vector<global::Point>& batch) {
            if (stopAfterBatches >= 0 && int(batchSizes.size()) >= stopAfterBatches)
                return std::vector<double>{};
            batchSizes.push_back(batch.size());
            std::vector<double> v;
            for (const auto& x : batch) {
                points.push_back(x);
                v.push_back(f(x));
            }
            return v;
        };
    }
    global::Log log() {
        return [this](const QString& line) { lines.push_back(line); };
    }
};

using Minimise = std::function<global::Result(const global::Box&, std::uint64_t seed, int budget,
                                              const global::Evaluate&, const global::Log&)>;

struct MethodCase {
    const char* name;
    Minimise minimise;
};

const MethodCase kMethods[] = {
    {"DDS",
     [](const global::Box& box, std::uint64_t seed, int budget, const global::Evaluate& f,
        const global::Log& log) {
         dds::Options o;
         o.seed = seed;
         return dds::minimise(box, o, budget, f, log);
     }},
    {"SCE",
     [](const global::Box& box, std::uint64_t seed, int budget, const global::Evaluate& f,
        const global::Log& log) {
         sce::Options o;
         o.seed = seed;
         return sce::minimise(box, o, budget, f, log);
     }},
    {"LHS",
     [](const global::Box& box, std::uint64_t seed, int budget, const global::Evaluate& f,
        const global::Log& log) {
         lhs::Options o;
         o.seed = seed;
         return lhs::minimise(box, o, budget, f, log);
     }},
};

global::Box box10() {
    return {global::Point(10, -20.0), global::Point(10, 30.0), global::Point(10, 25.0)};
}

// What every method must keep: every point within the bounds, the runs within
// the budget and counted, the result the best point evaluated, the same path
// for the same seed and another one for another seed, and a stop that ends it
// with the best point so far.
TEST(GlobalSearchContract, BoundsBudgetResultSeedAndStop) {
    // A box with a parameter fixed by equal bounds, and IVAL outside the box.
    global::Box box = box10();
    box.lower[3] = box.upper[3] = 1.5;
    box.initial[0] = 99;
    for (const MethodCase& m : kMethods) {
        SCOPED_TRACE(m.name);
        for (int budget : {23, 200}) {
            SCOPED_TRACE(budget);
            Recorder r{griewank};
            const global::Result result = m.minimise(box, 7, budget, r.evaluate(), r.log());
            ASSERT_FALSE(result.stopped);
            EXPECT_LE(int(r.points.size()), budget);
            EXPECT_EQ(result.runs, int(r.points.size()));
            double best = HUGE_VAL;
            for (const auto& x : r.points) {
                for (std::size_t j = 0; j < x.size(); ++j) {
                    ASSERT_GE(x[j], box.lower[j]) << j;
                    ASSERT_LE(x[j], box.upper[j]) << j;
                }
                best = std::min(best, griewank(x));
            }
            EXPECT_EQ(result.value, best);
            EXPECT_EQ(griewank(result.x), result.value);
            EXPECT_FALSE(r.lines.empty());

            Recorder again{griewank};
            m.minimise(box, 7, budget, again.evaluate(), again.log());
            EXPECT_EQ(again.points, r.points);
            Recorder other{griewank};
            m.minimise(box, 8, budget, other.evaluate(), other.log());
            EXPECT_NE(other.points, r.points);
        }
        // A stop before the first batch leaves no result; after it, the best so far.
        for (int batches : {0, 1}) {
            Recorder stopped{griewank};
            stopped.stopAfterBatches = batches;
            const global::Result s =
                m.minimise(box, 7, 200 + 40 * batches, stopped.evaluate(), stopped.log());
            if (batches == 1 && std::string(m.name) == "LHS") {
                EXPECT_FALSE(s.stopped); // the whole sample is one batch
                continue;
            }
            EXPECT_TRUE(s.stopped);
            EXPECT_EQ(s.outcome, Outcome::Stopped);
            EXPECT_EQ(s.x.empty(), batches == 0);
            EXPECT_EQ(s.runs, int(stopped.points.size()));
        }
    }
}

TEST(GlobalSearchContract, DdsReflectsAtTheBoundItCrossed) {
    const struct {
        double value, expected;
    } cases[] = {{5, 5}, {-1, 1}, {12, 8}, {-25, 0}, {35, 10}, {0, 0}, {10, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(dds::reflected(c.value, 0, 10), c.expected) << c.value;
}

// DDS keeps its rounds of NB candidates; the chance of a parameter's
// perturbation falls over the budget, so late candidates differ from the best
// point in fewer parameters than early ones.
TEST(GlobalSearchMethods, DdsRoundsAndItsShrinkingNeighbourhood) {
    Recorder r{griewank};
    dds::Options o;
    o.seed = 3;
    o.batch = 8;
    const global::Result result = dds::minimise(box10(), o, 1001, r.evaluate(), r.log());
    ASSERT_GE(r.batchSizes.size(), 3u);
    EXPECT_EQ(r.batchSizes.front(), 1u); // IVAL
    for (std::size_t b = 1; b + 1 < r.batchSizes.size(); ++b)
        EXPECT_EQ(r.batchSizes[b], 8u);
    EXPECT_EQ(r.batchSizes.back(), 1000u % 8 == 0 ? 8u : 1000u % 8);
    // The 10-D Griewank from a corner of the box: near its global minimum 0.
    EXPECT_LT(result.value, 0.3) << result.value;
    auto changed = [&](std::size_t from, std::size_t to) {
        double count = 0;
        for (std::size_t k = from; k < to; ++k)
            for (std::size_t j = 0; j < 10; ++j)
                count += r.points[k][j] != r.points[k - 1][j];
        return count / double(to - from);
    };
    EXPECT_GT(changed(1, 100), 2 * changed(900, 1000));
}

TEST(GlobalSearchMethods, SceFindsTheGlobalBasinAndStatesWhyItEnded) {
    // From IVAL in the wider local basin (the global one covers a ninth of the
    // box): with four complexes most seeds end in the global one.
    const global::Box box{{-5, -5}, {5, 5}, {-2.5, -2.5}};
    int global = 0;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        Recorder any{twoBasins};
        sce::Options o;
        o.seed = seed;
        o.complexes = 4;
        const global::Result result = sce::minimise(box, o, 5000, any.evaluate(), any.log());
        global += result.value < 1e-3 && std::fabs(result.x[0] - 2) < 0.05;
    }
    std::printf("SCE-UA (NG=4) ends in the global basin for %d of 20 seeds\n", global);
    EXPECT_GE(global, 14);
    Recorder r{twoBasins};
    sce::Options o;
    o.seed = 11;
    const global::Result result = sce::minimise(box, o, 5000, r.evaluate(), r.log());
    EXPECT_EQ(result.outcome, Outcome::Converged);
    EXPECT_TRUE(result.reason.contains("improved by less than") || result.reason.contains("spread"))
        << result.reason.toStdString();
    EXPECT_LT(result.runs, 5000);
    // The first batch is the population; later ones are one step of the two complexes.
    EXPECT_EQ(r.batchSizes.front(), std::size_t(sce::populationSize(2, 2)));
    for (std::size_t b = 1; b < r.batchSizes.size(); ++b)
        EXPECT_LE(r.batchSizes[b], 2u);
    // Each loop's line gives the runs, the best value and the complexes' spread.
    bool loopLine = false;
    for (const QString& line : r.lines)
        loopLine = loopLine || (line.startsWith("Loop 1: ") && line.contains("(complexes: "));
    EXPECT_TRUE(loopLine);
}

TEST(GlobalSearchMethods, SceSpreadIsTheGeometricMeanOfTheRelativeRanges) {
    const global::Box box{{0, 0, 3}, {10, 100, 3}, {0, 0, 3}};
    EXPECT_NEAR(sce::spreadOf({{1, 10, 3}, {5, 35, 3}}, box), std::sqrt(0.4 * 0.25), 1e-12);
    EXPECT_EQ(sce::spreadOf({{1, 10, 3}, {1, 35, 3}}, box), 0.0);
}

TEST(GlobalSearchMethods, LhsRunsTheWholeSampleAndTakesItsBest) {
    const global::Box box{{-5, -5}, {5, 5}, {0, 0}};
    Recorder r{twoBasins};
    lhs::Options o;
    o.seed = 5;
    const global::Result result = lhs::minimise(box, o, 40, r.evaluate(), r.log());
    ASSERT_EQ(r.points.size(), 40u);
    EXPECT_EQ(r.batchSizes, std::vector<std::size_t>{40});
    // One point in each of the 40 cells of every parameter.
    for (std::size_t j = 0; j < 2; ++j) {
        std::vector<int> cells(40, 0);
        for (const auto& x : r.points)
            ++cells[std::min(39, int((x[j] + 5) / 10 * 40))];
        EXPECT_EQ(std::count(cells.begin(), cells.end(), 1), 40);
    }
    EXPECT_EQ(result.outcome, Outcome::Converged);
    EXPECT_LT(result.value, 0.5);
}

// ---- through the program ----

const QString program = QStringLiteral(BINARY_DIR "/fitmara");

// The two basins as a model: one result row observed at 0, so that the RMSE
// is the function's value.
const char* kDbSql = R"(
create table model_par (ID integer primary key, A double, B double);
insert into model_par values (1, 0, 0);
create table results (ID integer primary key, OBS double, SIM double, VAR double);
insert into results (OBS, SIM, VAR) values (0, 0, 1);
create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME char(16), PNAME char(10),
  MINIMUM double, MAXIMUM double, IVAL double, STEP double, AVAL double, SELECTION char(50),
  ALIAS char(15), ERROR double, r_2 double);
insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, AVAL, SELECTION, ALIAS) values
  ('model_par', 'A', -5, 5, -2.5, 0.5, -2.5, 'ID=1', 'a'),
  ('model_par', 'B', -5, 5, -2.5, 0.5, -2.5, 'ID=1', 'b');
)";

const QString kModelSql =
    QStringLiteral("UPDATE results SET SIM = (SELECT min((A-2)*(A-2) + (B-2)*(B-2), "
                   "0.5 + 0.5*((A+2)*(A+2) + (B+2)*(B+2))) FROM model_par WHERE ID=1)");

QString avals(const QString& db) {
    return queryText(db, "select group_concat(quote(AVAL), ' ') from (select AVAL from PARM_INT "
                         "order by ITEM_IX)");
}

class GlobalSearchRuns : public ::testing::Test {
  protected:
    QString folder(const QString& name, const QStringList& extraModelArgs = {}) {
        const QString d = tmp.path() + "/" + name;
        QDir().mkpath(d);
        makeDb(d, kDbSql);
        writeRunScript(d, QStringList{"--db", "calib.sqlite", "--sql", kModelSql} + extraModelArgs);
        return d;
    }
    static QStringList line(const QString& d, const QStringList& extra) {
        return QStringList{"RF=run.sh",  "DB=" + d + "/calib.sqlite",
                           "RT=results", "CD=1=1",
                           "OB=OBS",     "MO=SIM",
                           "OV=VAR",     "PR=0",
                           "PV=0",       "RS_global",
                           "GO"} +
               extra;
    }
    ProgramEnd run(const QString& d, const QStringList& args) {
        return finishProgram(startProgram(program, d, args, headlessEnvironment()), 600000);
    }
    static int journalRuns(const QString& d) {
        return int(queryDouble(d + "/calib.sqlite",
                               "select count(*) from FITMARA_RUNS where OPERATION_ID = 1"));
    }
    QTemporaryDir tmp;
};

struct ProgramCase {
    const char* name;
    QStringList keys;
    int budget;
    // From IVAL in the wide local basin, greedy DDS stays in it on this budget.
    bool globalBasin;
};

const ProgramCase kProgramCases[] = {
    {"DDS", {"SM=DDS", "NX=60"}, 60, false},
    {"SCE", {"SM=SCE", "NX=60"}, 60, true},
    {"LHS", {"SM=LHS", "NX=60"}, 60, true},
};

// Bounds, budget, the global basin found, the seed in the protocol, and the
// same protocol and result on one and on three workers.
TEST_F(GlobalSearchRuns, OneAndThreeWorkersGiveTheSameSearchWithinBoundsAndBudget) {
    for (const ProgramCase& c : kProgramCases) {
        SCOPED_TRACE(c.name);
        const QString one = folder(QStringLiteral("%1 one").arg(c.name));
        const ProgramEnd a = run(one, line(one, c.keys + QStringList{"NP=1"}));
        ASSERT_TRUE(a.status == 0 || a.status == 3) << a.err.toStdString();
        const QString db = one + "/calib.sqlite";
        EXPECT_LE(journalRuns(one), c.budget);
        EXPECT_GE(journalRuns(one), c.budget * 2 / 3);
        EXPECT_EQ(queryDouble(db, "select count(*) from FITMARA_RUNS r where OPERATION_ID = 1 "
                                  "and STATUS <> 'complete'"),
                  0);
        const QByteArray protocol = fileBytes(one + "/Opti_Result.TXT");
        EXPECT_TRUE(protocol.contains("Seed of the random choices: SD=20070101"))
            << protocol.toStdString();
        EXPECT_TRUE(protocol.contains("Best point, RMSE=")) << protocol.toStdString();
        for (const char* alias : {"a", "b"}) {
            const double v = queryDouble(
                db, QStringLiteral("select AVAL from PARM_INT where ALIAS='%1'").arg(alias));
            EXPECT_GE(v, -5);
            EXPECT_LE(v, 5);
            // The global basin, not IVAL's.
            if (c.globalBasin) {
                EXPECT_GT(v, 0.5) << alias;
            }
        }
        const QString three = folder(QStringLiteral("%1 three").arg(c.name));
        const ProgramEnd b = run(three, line(three, c.keys + QStringList{"NP=3"}));
        ASSERT_TRUE(b.status == 0 || b.status == 3) << b.err.toStdString();
        EXPECT_EQ(withoutParallelLine(fileBytes(three + "/Opti_Result.TXT")), protocol);
        EXPECT_EQ(avals(three + "/calib.sqlite"), avals(db));
        // An MPI job of three ranks (two workers) gives it too.
        const QString job = folder(QStringLiteral("%1 job").arg(c.name));
        const ProgramEnd j = finishProgram(
            startProgram(QStringLiteral(MPIEXEC), job,
                         QStringList{"--allow-run-as-root", "--oversubscribe", "--bind-to", "none",
                                     "-np", "3", program} +
                             line(job, c.keys),
                         headlessEnvironment()),
            600000);
        ASSERT_TRUE(j.status == 0 || j.status == 3) << j.err.toStdString();
        EXPECT_EQ(withoutParallelLine(fileBytes(job + "/Opti_Result.TXT")), protocol);
        EXPECT_EQ(avals(job + "/calib.sqlite"), avals(db));
    }
}

TEST_F(GlobalSearchRuns, ALocalFinishStartsFromTheBestPointOnWhatNxLeaves) {
    const QString d = folder("finish");
    const ProgramEnd r = run(d, line(d, {"SM=LHS", "NX=80", "PL=NM", "KR=1E-9"}));
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err.toStdString();
    const QByteArray protocol = fileBytes(d + "/Opti_Result.TXT");
    EXPECT_TRUE(protocol.contains("Local finish (PL=NM) from the best point"))
        << protocol.toStdString();
    EXPECT_TRUE(protocol.contains("Local finish ends: ")) << protocol.toStdString();
    EXPECT_EQ(protocol.count("Optimisation finishes"), 1);
    EXPECT_LE(journalRuns(d), 80);
    const QString db = d + "/calib.sqlite";
    // The sample's best lies 0.27 from the minimum; the simplex takes it there.
    EXPECT_NEAR(queryDouble(db, "select AVAL from PARM_INT where ALIAS='a'"), 2, 0.02);
    EXPECT_NEAR(queryDouble(db, "select AVAL from PARM_INT where ALIAS='b'"), 2, 0.02);
}

TEST_F(GlobalSearchRuns, AKilledSearchResumesToTheSameEnd) {
    for (const ProgramCase& c : kProgramCases) {
        SCOPED_TRACE(c.name);
        const QStringList keys = c.keys + QStringList{"NP=2"};
        const QString runsRef = tmp.path() + "/ref-" + c.name + ".txt";
        const QString ref = folder(QStringLiteral("ref %1").arg(c.name), {"--touch", runsRef});
        const ProgramEnd a = run(ref, line(ref, keys));
        ASSERT_TRUE(a.status == 0 || a.status == 3) << a.err.toStdString();
        const int refRuns = lineCount(runsRef);

        const QString touch = tmp.path() + "/killed-" + c.name + ".txt";
        const QString d = folder(QStringLiteral("killed %1").arg(c.name),
                                 {"--behave", "slow", "--sleep", "30", "--touch", touch});
        QProcess* p = startProgram(program, d, line(d, keys), headlessEnvironment());
        QElapsedTimer clock;
        clock.start();
        while (lineCount(touch) < refRuns / 2 && clock.elapsed() < 120000)
            QThread::msleep(5);
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        finishProgram(p, 60000);
        QThread::msleep(300);
        const int killedRuns = lineCount(touch);
        ASSERT_LT(killedRuns, refRuns);

        // Another seed is another search: it is not taken up.
        const ProgramEnd refused = run(d, line(d, keys + QStringList{"SD=5", "RESUME"}));
        EXPECT_NE(refused.status, 0);
        EXPECT_TRUE(refused.err.contains("SD")) << refused.err.toStdString();

        const ProgramEnd resumed = run(d, line(d, keys + QStringList{"RESUME"}));
        ASSERT_TRUE(resumed.status == 0 || resumed.status == 3) << resumed.err.toStdString();
        QByteArray protocol = withoutParallelLine(fileBytes(d + "/Opti_Result.TXT"));
        EXPECT_TRUE(protocol.contains("Resumed from the run journal: ")) << protocol.toStdString();
        QList<QByteArray> rows = protocol.split('\n');
        rows.removeIf(
            [](const QByteArray& r) { return r.startsWith("Resumed from the run journal"); });
        EXPECT_EQ(rows.join('\n'), withoutParallelLine(fileBytes(ref + "/Opti_Result.TXT")));
        EXPECT_EQ(avals(d + "/calib.sqlite"), avals(ref + "/calib.sqlite"));
        // Runs of the killed start are taken from the journal, not made again
        // (of a round, those whose rows were written before the kill).
        EXPECT_FALSE(protocol.contains("Resumed from the run journal: 0 model runs"));
        EXPECT_LT(lineCount(touch) - killedRuns, refRuns);
    }
}

// With XL_OUT the workbook of a global search holds every completed run: its
// number, its criterion (the function's value at the row's parameters) and
// the parameters by alias, with a chart of the criterion against each; the
// simplex's workbook has no such sheet.
TEST_F(GlobalSearchRuns, TheWorkbookShowsEveryEvaluatedPointWithItsCharts) {
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "LHS" : "NM");
        const QString d = folder(global ? "book LHS" : "book NM");
        const QStringList keys = global ? QStringList{"SM=LHS", "NX=24", "NP=2"}
                                        : QStringList{"SM=NM", "NX=24"};
        const ProgramEnd r = run(d, line(d, keys + QStringList{"XL_OUT"}));
        ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err.toStdString();
        const XlsxReader book(d + "/RS_global.xlsx");
        const QString sheet = QStringLiteral("evaluated points");
        if (!global) {
            EXPECT_FALSE(book.sheetNames().contains(sheet)) << book.sheetNames().join(", ").toStdString();
            continue;
        }
        ASSERT_TRUE(book.sheetNames().contains(sheet)) << book.sheetNames().join(", ").toStdString();
        const QStringList heads = {"run", "RMSE", "a", "b"};
        for (int c = 0; c < heads.size(); ++c)
            EXPECT_EQ(book.cell(sheet, 1, c + 1), XlsxReader::text(heads[c]));
        std::vector<double> runs;
        for (int row = 2; book.cell(sheet, row, 1); ++row) {
            SCOPED_TRACE(row);
            const auto number = [&](int column) {
                const auto cell = book.cell(sheet, row, column);
                EXPECT_TRUE(cell && !cell->isText);
                return cell ? cell->number : std::nan("");
            };
            runs.push_back(number(1));
            const global::Point x = {number(3), number(4)};
            for (const double v : x) {
                EXPECT_GE(v, -5);
                EXPECT_LE(v, 5);
            }
            EXPECT_NEAR(number(2), twoBasins(x), 1e-9 * (1 + twoBasins(x)));
        }
        // Every run of the sample, in order.
        ASSERT_EQ(int(runs.size()), journalRuns(d));
        for (std::size_t k = 0; k < runs.size(); ++k)
            EXPECT_EQ(runs[k], double(k + 1));
        const QList<XlsxChart> charts = book.charts(sheet);
        ASSERT_EQ(charts.size(), 2);
        const QString last = QString::number(runs.size() + 1);
        for (int j = 0; j < 2; ++j) {
            const QString column = j == 0 ? "C" : "D";
            EXPECT_EQ(charts[j].type, "scatterChart");
            EXPECT_EQ(charts[j].title, "RMSE against " + heads[j + 2]);
            EXPECT_TRUE(charts[j].formulas.contains(
                QStringLiteral("'evaluated points'!$%1$2:$%1$%2").arg(column, last)))
                << charts[j].formulas.join(' ').toStdString();
            EXPECT_TRUE(charts[j].formulas.contains(
                QStringLiteral("'evaluated points'!$B$2:$B$%1").arg(last)))
                << charts[j].formulas.join(' ').toStdString();
        }
    }
}

// Each a clear message naming the key, before any model run.
TEST_F(GlobalSearchRuns, SettingsTheSearchCannotWorkWithAreRefusedBeforeAnyRun) {
    const struct {
        QStringList keys;
        const char* message;
    } cases[] = {
        {{"SM=DDS", "DR=0"}, "DR= needs a fraction of the range above 0"},
        {{"SM=DDS", "NB=0"}, "NB= needs a whole number of candidates per round from 1"},
        {{"SM=SCE", "NG=1"}, "NG= needs a whole number of complexes"},
        {{"SM=DDS", "NX=5"}, "NX=5: SM=DDS needs at least 9 model runs"},
        {{"SM=SCE", "NX=11"}, "NX=11: SM=SCE needs at least 12 model runs"},
        {{"SM=DDS", "NX=20", "PL=LM"}, "and the local finish PL=LM keeps"},
        {{"SM=LHS", "SD=abc"}, "SD= needs a seed: a whole number of 0 or more"},
        {{"SM=LHS", "SD=-1"}, "SD= needs a seed"},
        {{"SM=DDS", "PL=XX"}, "PL= chooses the local finish: LM or NM, not 'XX'"},
        {{"SM=XYZ"}, "SM= chooses the search: NM (simplex), LM (least squares), DDS"},
        {{"SM=DDS", "MS=3"}, "MS=3: SM=DDS explores the box by itself"},
        {{"SM=NM", "DR=0.3"}, "DR=0.3 is not a key of SM=NM"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.join(' ').toStdString());
        const QString touch = tmp.path() + QStringLiteral("/bad%1.txt").arg(n);
        const QString d = folder(QStringLiteral("bad%1").arg(n++), {"--touch", touch});
        const ProgramEnd r = run(d, line(d, c.keys));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_EQ(lineCount(touch), 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
