// Morris' screening and the DREAM(ZS) posterior as unattended runs of the built
// program, with the stand-in model on a real database: what they store, that
// the number of workers changes nothing, that a run killed outright is
// resumed from the journal, and the inputs they refuse.
#include "support/session_fixture.h"
#include "support/xlsx_reader.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>

using namespace fixture;

namespace {

const QString program = QStringLiteral(BINARY_DIR "/fitmara");

// Three parameters: A inert, B a slope, C a curvature; the observations are
// 1 + 2 X + 0.3 X^2 with a little noise, variance 0.01.
const char* kDbSql = R"(
create table model_par (ID integer primary key, A double, B double, C double);
insert into model_par values (1, 0.5, 2.0, 0.1);
create table results (ID integer primary key, X double, OBS double, SIM double, VAR double);
insert into results (X, OBS, SIM, VAR) values
  (0, 1.03, 0, 0.01), (1, 3.28, 0, 0.01), (2, 6.21, 0, 0.01), (3, 9.68, 0, 0.01),
  (4, 13.83, 0, 0.01), (5, 18.46, 0, 0.01), (6, 23.79, 0, 0.01), (7, 29.73, 0, 0.01);
create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME char(16), PNAME char(10),
  MINIMUM double, MAXIMUM double, IVAL double, STEP double, AVAL double, SELECTION char(50),
  ALIAS char(15), ERROR double, r_2 double, r_3 double);
insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, AVAL, SELECTION, ALIAS) values
  ('model_par', 'A', 0, 1, 0.5, 0.1, 0.5, 'ID=1', 'a'),
  ('model_par', 'B', 1.5, 2.5, 2, 0.1, 2, 'ID=1', 'b"slope'),
  ('model_par', 'C', 0, 1, 0.1, 0.1, 0.1, 'ID=1', 'c');
)";

// A does not enter the simulation.
const QString kModelSql =
    QStringLiteral("UPDATE results SET SIM = 1 + (SELECT B FROM model_par WHERE ID=1) * X + "
                   "(SELECT C FROM model_par WHERE ID=1) * X * X");

class Posterior : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QFile::exists(program)) << "build the fitmara program first";
        dbPath = makeDb(dir.path(), kDbSql);
        writeRunScript(dir.path(),
                       {"--db", "calib.sqlite", "--sql", kModelSql, "--touch", path("runs.txt")});
    }
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    QStringList line(const QStringList& extra) const {
        return QStringList{"RF=run.sh", "DB=" + dbPath, "RT=results", "CD=1=1",
                           "OB=OBS",    "MO=SIM",       "PR=0",       "PV=0"} +
               extra;
    }
    ProgramEnd run(const QStringList& args) {
        return finishProgram(startProgram(program, dir.path(), args, headlessEnvironment()),
                             300000);
    }
    int runsSoFar() const { return lineCount(path("runs.txt")); }
    // The run script, killing the program (kill -9) as run `killAt` starts
    // (runs.txt counts the runs before; side by side two runs may see the same
    // count, so any later one kills too); 0: the plain one.
    void writeModelScript(int killAt = 0, const QStringList& extra = {}) {
        QFile script(
            writeRunScript(dir.path(), QStringList{"--db", "calib.sqlite", "--sql", kModelSql,
                                                   "--touch", path("runs.txt")} +
                                           extra));
        if (killAt == 0)
            return;
        ASSERT_TRUE(script.open(QIODevice::ReadWrite));
        QByteArray text = script.readAll();
        text.insert(text.indexOf('\n') + 1,
                    QStringLiteral("[ $(($(cat '%1' 2>/dev/null | wc -l) + 1)) -ge %2 ] && kill -9 "
                                   "$PPID\n")
                        .arg(path("runs.txt"))
                        .arg(killAt)
                        .toUtf8());
        script.seek(0);
        script.write(text);
    }
    // A run of the program as an MPI job of three ranks (two workers).
    ProgramEnd runMpiJob(const QStringList& args) {
        return finishProgram(startProgram(QStringLiteral(MPIEXEC), dir.path(),
                                          QStringList{"--allow-run-as-root", "--oversubscribe",
                                                      "--bind-to", "none", "-np", "3", program} +
                                              args,
                                          headlessEnvironment()),
                             300000);
    }
    QString table(const QString& sql) const { return queryText(dbPath, sql); }
    // A fresh copy of the database as the fixture made it (the run script
    // names it relative to its folder, as runs in workspaces need).
    void startAfresh() {
        QFile::remove(dbPath);
        QFile::remove(path("runs.txt"));
        dbPath = makeDb(dir.path(), kDbSql);
    }

    QTemporaryDir dir;
    QString dbPath;
};

const char* kEffects = "select group_concat(alias || ':' || rank || ':' || printf('%.12g', "
                       "mu_star) || ':' || printf('%.12g', sigma), ' ') from (select * from "
                       "FITMARA_SENSITIVITY order by rank)";

TEST_F(Posterior, MorrisScreeningRanksTheParametersAndIsTheSameAtAnyNp) {
    const ProgramEnd r = run(line({"SA=MORRIS", "NT=6", "SD=4", "RS_scr", "XL_OUT", "SENS"}));
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(runsSoFar(), 6 * 4);
    // C (X^2 up to 49 over a range of 1) outweighs B (X up to 7 over a range
    // of 1), and A does nothing.
    EXPECT_EQ(table("select group_concat(alias, ' ') from (select alias from FITMARA_SENSITIVITY "
                    "order by rank)"),
              "c b\"slope a");
    EXPECT_EQ(queryDouble(dbPath, "select mu_star from FITMARA_SENSITIVITY where alias='a'"), 0.0);
    EXPECT_EQ(queryDouble(dbPath, "select sigma from FITMARA_SENSITIVITY where alias='a'"), 0.0);
    EXPECT_TRUE(fileBytes(path("RS_scr_SENS.txt")).contains("ranked by mu*"));
    const XlsxReader book(path("RS_scr_SENS.xlsx"));
    EXPECT_EQ(book.cell("Morris", 1, 2), XlsxReader::text("mu*"));
    EXPECT_EQ(book.charts("Morris").size(), 1);
    // The model's tables and AVAL are as before.
    EXPECT_EQ(table("select A || ' ' || B || ' ' || C from model_par"), "0.5 2.0 0.1");
    EXPECT_EQ(table("select group_concat(AVAL, ' ') from PARM_INT"), "0.5 2.0 0.1");
    const QString serial = table(kEffects);

    startAfresh();
    const ProgramEnd p = run(line({"SA=MORRIS", "NT=6", "SD=4", "NP=3", "SENS"}));
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(table(kEffects), serial);
}

const char* kSample =
    "select count(*) || ' ' || sum(burn_in) || ' ' || printf('%.15g', sum(loglik)) || ' ' || "
    "printf('%.15g', sum(\"b\"\"slope\")) from FITMARA_POSTERIOR";

TEST_F(Posterior, DreamSamplesAfterTheCalibrationAndIsTheSameAtAnyNp) {
    // 30 archive runs, 3 starts around the result, 40 generations of 3 chains.
    const QStringList args =
        line({"OV=VAR", "NX=60", "UA=DREAM", "NS=153", "SD=7", "RS_post", "XL_OUT", "GO"});
    const ProgramEnd r = run(args);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const int calibrationRuns = queryDouble(dbPath, "select count(*) from FITMARA_RUNS r join "
                                                    "FITMARA_OPERATIONS o on r.OPERATION_ID = o.ID "
                                                    "where o.KIND = 'calibration'");
    EXPECT_EQ(runsSoFar(), calibrationRuns + 153);
    EXPECT_EQ(table("select count(*) || ' ' || sum(burn_in) || ' ' || max(generation) || ' ' || "
                    "max(chain) from FITMARA_POSTERIOR"),
              "120 60 40 3");
    const QByteArray protocol = fileBytes(path("RS_post.txt"));
    EXPECT_TRUE(protocol.contains("R-hat")) << protocol.toStdString();
    EXPECT_TRUE(protocol.contains("burn-in: the first half")) << protocol.toStdString();
    EXPECT_TRUE(protocol.contains("DREAM(ZS)"));
    // The workbook: a histogram and the traces per parameter.
    const XlsxReader book(path("RS_post.xlsx"));
    EXPECT_TRUE(book.sheetNames().contains("posterior"));
    EXPECT_EQ(book.charts("posterior").size(), 6);
    EXPECT_EQ(book.cell("posterior", 3, 1), XlsxReader::text("b\"slope"));
    // ERROR and r_k hold the posterior's sd and correlations.
    const double sdB = queryDouble(dbPath, "select ERROR from PARM_INT where PNAME='B'");
    EXPECT_GT(sdB, 0.0);
    const double r23 = queryDouble(dbPath, "select r_3 from PARM_INT where PNAME='B'");
    EXPECT_LT(r23, 0.0); // slope and curvature trade off
    EXPECT_GE(r23, -1.0);
    // A state's log-likelihood is the one of its parameters.
    EXPECT_EQ(queryDouble(dbPath, "select count(*) from FITMARA_POSTERIOR where loglik is null"),
              0.0);
    const QString serial = table(kSample);

    startAfresh();
    const ProgramEnd p = run(args + QStringList{"NP=4"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(table(kSample), serial);
}

TEST_F(Posterior, DreamKilledOutrightIsResumedFromTheJournal) {
    // The posterior on its own (no GO): the window's analysis, here as SENS
    // cannot start it, so the complete run is a GO line with NX=1.
    const QStringList args = line({"OV=VAR", "NX=1", "UA=DREAM", "NS=123", "SD=3", "GO"});
    ASSERT_EQ(run(args).status, 0);
    const QString uninterrupted = table(kSample);
    const int allRuns = runsSoFar();

    startAfresh();
    writeModelScript(90);
    const ProgramEnd killed = run(args);
    EXPECT_NE(killed.status, 0);
    const int before = runsSoFar();
    writeModelScript();
    const ProgramEnd resumed = run(args + QStringList{"RESUME"});
    ASSERT_EQ(resumed.status, 0) << resumed.err.toStdString();
    EXPECT_EQ(table(kSample), uninterrupted);
    // Only the runs the killed one had not finished are made again.
    EXPECT_LE(runsSoFar() - before, allRuns - before + 3);
    EXPECT_TRUE(resumed.out.contains("taken from the run journal")) << resumed.out.toStdString();
}

TEST_F(Posterior, MorrisKilledOutrightIsResumedFromTheJournal) {
    const QStringList args = line({"SA=MORRIS", "NT=6", "SD=4", "NP=2", "SENS"});
    ASSERT_EQ(run(args).status, 0);
    const QString uninterrupted = table(kEffects);
    ASSERT_EQ(runsSoFar(), 24);

    startAfresh();
    // Runs of 300 ms: the rows of the runs that ended go into the journal
    // while the batch goes on, not only at its end.
    writeModelScript(15, {"--behave", "slow", "--sleep", "300"});
    const ProgramEnd killed = run(args);
    EXPECT_NE(killed.status, 0);
    // The run beside the one that killed it ends on its own a moment later.
    QThread::msleep(1000);
    const int before = runsSoFar();
    ASSERT_GE(before, 14);
    // Nothing of a screening that did not finish is stored.
    EXPECT_EQ(table("select count(*) from sqlite_master where name='FITMARA_SENSITIVITY'"), "0");
    writeModelScript();
    const ProgramEnd resumed = run(args + QStringList{"RESUME"});
    ASSERT_EQ(resumed.status, 0) << resumed.err.toStdString();
    EXPECT_EQ(table(kEffects), uninterrupted);
    // The runs taken from the journal are not made again, and they are a good
    // part of those the killed screening finished (a run's journal row may
    // follow it by up to a second, so the last second's runs are made again).
    const QRegularExpression taken("(\\d+) runs were taken from the run journal");
    const QRegularExpressionMatch m = taken.match(resumed.out);
    ASSERT_TRUE(m.hasMatch()) << resumed.out.toStdString();
    const int replayed = m.captured(1).toInt();
    EXPECT_GE(replayed, 4);
    EXPECT_LE(replayed, before);
    EXPECT_EQ(runsSoFar() - before, 24 - replayed);
    // The model's tables and AVAL are as before.
    EXPECT_EQ(table("select A || ' ' || B || ' ' || C from model_par"), "0.5 2.0 0.1");
    EXPECT_EQ(table("select group_concat(AVAL, ' ') from PARM_INT"), "0.5 2.0 0.1");
}

// An MPI job of three ranks writes the protocols of one worker.
TEST_F(Posterior, AnMpiJobGivesTheProtocolsOfOneWorker) {
    struct Case {
        QStringList keys;
        const char* protocol;
        const char* stored;
    };
    const Case cases[] = {
        {{"SA=MORRIS", "NT=6", "SD=4", "RS_mpi", "SENS"}, "RS_mpi_SENS.txt", kEffects},
        {{"OV=VAR", "NX=40", "UA=DREAM", "NS=123", "SD=7", "RS_mpi", "GO"}, "RS_mpi.txt", kSample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.join(' ').toStdString());
        startAfresh();
        const ProgramEnd one = run(line(c.keys + QStringList{"NP=1"}));
        ASSERT_EQ(one.status, 0) << one.err.toStdString();
        const QByteArray serial = withoutParallelLine(fileBytes(path(c.protocol)));
        const QString stored = table(c.stored);
        QFile::remove(path(c.protocol));

        startAfresh();
        const ProgramEnd job = runMpiJob(line(c.keys));
        ASSERT_EQ(job.status, 0) << job.err.toStdString();
        EXPECT_EQ(withoutParallelLine(fileBytes(path(c.protocol))), serial);
        EXPECT_EQ(table(c.stored), stored);
    }
}

// Sobol's G-function of eight parameters on [0, 1] with a = (0, 1, 4.5, 9, 99,
// 99, 99, 99): the product of (|4 x_i - 2| + a_i) / (1 + a_i). A parameter
// matters the less the larger its a_i, so the screening's ranks are 1..4 for
// the first four in that order and 5..8 for the rest. The criterion is the RMSE
// against an observation of 0, which is G itself.
TEST(MorrisOnTheGFunction, RanksTheParametersAsTheirCoefficientsSay) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const double a[] = {0, 1, 4.5, 9, 99, 99, 99, 99};
    QString sql = QStringLiteral(
        "create table x (ID integer primary key, X1 double, X2 double, X3 double, X4 double, "
        "X5 double, X6 double, X7 double, X8 double);\n"
        "insert into x values (1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5);\n"
        "create table results (ID integer primary key, OBS double, SIM double);\n"
        "insert into results values (1, 0, 0);\n"
        "create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME char(16), "
        "PNAME char(10), MINIMUM double, MAXIMUM double, IVAL double, STEP double, AVAL double, "
        "SELECTION char(50), ALIAS char(15), ERROR double);\n");
    QStringList factors;
    for (int i = 1; i <= 8; ++i) {
        sql += QStringLiteral("insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, "
                              "AVAL, SELECTION, ALIAS) values ('x', 'X%1', 0, 1, 0.5, 0.1, 0.5, "
                              "'ID=1', 'x%1');\n")
                   .arg(i);
        factors << QStringLiteral("(abs(4.0 * X%1 - 2.0) + %2) / (1.0 + %2)").arg(i).arg(a[i - 1]);
    }
    const QString dbPath = makeDb(dir.path(), sql);
    writeRunScript(dir.path(), {"--db", "calib.sqlite", "--sql",
                                "UPDATE results SET SIM = (SELECT " + factors.join(" * ") +
                                    " FROM x WHERE ID=1)"});
    const ProgramEnd r =
        finishProgram(startProgram(program, dir.path(),
                                   {"RF=run.sh", "DB=" + dbPath, "RT=results", "CD=1=1", "OB=OBS",
                                    "MO=SIM", "PR=0", "PV=0", "SA=MORRIS", "NT=10", "NP=2", "SENS"},
                                   headlessEnvironment()),
                      300000);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(queryText(dbPath, "select group_concat(alias, ' ') from (select alias from "
                                "FITMARA_SENSITIVITY where rank <= 4 order by rank)"),
              "x1 x2 x3 x4");
    // The four of a = 99 count for little: each far below the fourth.
    EXPECT_LT(queryDouble(dbPath, "select max(mu_star) from FITMARA_SENSITIVITY where rank > 4"),
              0.3 * queryDouble(dbPath, "select mu_star from FITMARA_SENSITIVITY where rank = 4"));
}

TEST_F(Posterior, InputsThatCannotMakeAnAnalysisAreRefusedBeforeAnyRun) {
    struct Case {
        QStringList keys;
        QString setupSql;
        const char* says;
    };
    const Case cases[] = {
        {{"UA=DREAM", "NC=1", "GO"}, "", "NC=1"},
        {{"UA=DREAM", "NC=2", "GO"}, "", "3 or more"},
        {{"NX=1", "UA=DREAM", "NS=32", "GO"}, "", "NS=32 is too small"},
        {{"SA=MORRIS", "NT=0", "SENS"}, "", "NT="},
        {{"SA=MORRIS", "SENS"},
         "update PARM_INT set MAXIMUM = MINIMUM where PNAME='C'",
         "cannot move"},
        {{"UA=DREAM", "GO"},
         "update PARM_INT set MAXIMUM = MINIMUM where PNAME='C'",
         "cannot move"},
        {{"SA=DELTA", "SENS"}, "", "SA="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.join(' ').toStdString());
        startAfresh();
        if (!c.setupSql.isEmpty())
            execSql(dbPath, c.setupSql);
        const ProgramEnd r = run(line(c.keys));
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_EQ(runsSoFar(), 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
