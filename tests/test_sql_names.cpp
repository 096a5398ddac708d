// Names that reach SQL and values that are not numbers, on real SQLite files:
// every table and column name a person may give (blanks, quotes, keywords,
// operators) names that table or column and is never read as SQL, with
// triggers watching the columns nobody may write; observed, simulated and
// variance values count only when they are finite numbers; a criterion that
// overflows says why; a parameter write must reach the rows it reached at the
// start of the operation.
#include "base/fit_error.h"
#include "evaluation/evaluator.h"
#include "evaluation/fit_points.h"
#include "model/model_process.h"
#include "paramdb/database.h"
#include "paramdb/param_selection.h"
#include "support/session_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString program = QStringLiteral(BINARY_DIR "/fitmara");

// The names of one database: the result table and its columns, the model
// table and its two parameter columns.
struct Names {
    const char* label;
    QString results, x, obs, sim, idx, var;
    QString model, a, b;
};

// Plain names first: every other case must give exactly its numbers.
const Names kNames[] = {
    {"plain", "results", "X", "OBS", "SIM", "GRP", "VAR", "model_par", "A", "B"},
    {"blanks", "result rows", "x value", "obs value", "sim value", "group id", "var of obs",
     "model par", "rate a", "rate b"},
    {"quotes", "res\"ults", "x'", "ob\"s", "si'm", "gr\"\"p", "v'a\"r", "mo\"del", "a\"", "b'"},
    {"keywords", "select", "from", "where", "order", "group", "values", "table", "set", "index"},
    {"operators", "r%s-1", "x/2", "obs%", "obs = 0", "-- grp", "var;drop", "1st(par)",
     "NOTE = 'pwned', A", "b) or (1=1"},
};

// The model's table with a column NOTE and the result table with their
// observations of 2 + 3 X, and triggers that record any write to a column
// the program must not write (NOTE, the observations, X, the groups and the
// variances) in `watch`.
QString databaseSql(const Names& n) {
    auto q = quoteIdentifier;
    return QStringLiteral(
               "create table %1 (ID integer primary key, %2 double, %3 double, NOTE text "
               "default 'untouched', %11 integer);\n"
               "insert into %1 (ID, %2, %3, %11) values (1, 1.0, 1.0, 10), (2, 7.0, 7.0, 20);\n"
               "create table %4 (ID integer primary key, %5 double, %6 double, %7 double, "
               "%8 integer, %9 double);\n"
               "insert into %4 (%5, %6, %7, %8, %9) values (0, 2.05, 0, 1, 0.01), "
               "(1, 4.97, 0, 1, 0.01), (2, 8.02, 0, 1, 0.01), (3, 10.96, 0, 2, 0.01), "
               "(4, 14.03, 0, 2, 0.01), (5, 16.99, 0, 2, 0.01);\n"
               "create table watch (what text);\n"
               "create trigger watch_note after update of NOTE on %1 begin insert into watch "
               "values ('NOTE of the model table'); end;\n"
               "create trigger watch_obs after update of %6 on %4 begin insert into watch "
               "values ('observed values'); end;\n"
               "create trigger watch_rest after update of %5, %8, %9 on %4 begin insert into "
               "watch values ('X, groups or variances'); end;\n"
               "create table PARM_INT (ITEM_IX integer primary key autoincrement, FNAME "
               "char(16), PNAME char(10), MINIMUM double, MAXIMUM double, IVAL double, STEP "
               "double, AVAL double, SELECTION char(50), ALIAS char(15), ERROR double);\n"
               "insert into PARM_INT (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, AVAL, "
               "SELECTION, ALIAS) values ('%10', '%12', -10, 10, 1, 0.5, 1, 'ID=1', 'a'), "
               "('%10', '%13', -10, 10, 1, 0.5, 1, 'ID=1', 'b');\n")
        .arg(q(n.model), q(n.a), q(n.b), q(n.results), q(n.x), q(n.obs), q(n.sim), q(n.idx),
             q(n.var))
        .arg(QString(n.model).replace("'", "''"), q(n.idx), QString(n.a).replace("'", "''"),
             QString(n.b).replace("'", "''"));
}

// The model: sim = A + B X from row 1 of its table, in its own SQL.
QString modelSql(const Names& n) {
    auto q = quoteIdentifier;
    return QStringLiteral("UPDATE %1 SET %2 = (SELECT %3 FROM %4 WHERE ID=1) + "
                          "(SELECT %5 FROM %4 WHERE ID=1) * %6")
        .arg(q(n.results), q(n.sim), q(n.a), q(n.model), q(n.b), q(n.x));
}

CalibrationSettings settingsOf(const Names& n, const QString& dbPath) {
    CalibrationSettings s;
    s.databaseFile = dbPath;
    s.resultTable = n.results;
    s.condition = "1=1";
    s.observedColumn = n.obs;
    s.modelColumn = n.sim;
    s.indexColumn = n.idx;
    s.varianceColumn = n.var;
    s.pauseAfterRunMs = 0;
    return s;
}

struct Host : SelectionHost {
    Database& db;
    explicit Host(Database& d) : db(d) {}
    Database& database() override { return db; }
    bool busy() const override { return false; }
    void parameterListChanged() override {}
};

class SqlNames : public fixture::WorkDirTest {};

// The whole unattended run (backup, write-back, marks, completeness, criterion,
// uncertainty analysis, stored results, restore) under every kind of name:
// nothing but the parameter and simulated columns is written, and the numbers
// are those of plain names.
TEST_F(SqlNames, AnUnattendedRunUnderAnyNameWritesOnlyItsOwnColumns) {
    ASSERT_TRUE(QFile::exists(program)) << "build the fitmara program first";
    QString plainResult;
    for (const Names& n : kNames) {
        SCOPED_TRACE(n.label);
        QTemporaryDir dir;
        const QString db = fixture::makeDb(dir.path(), databaseSql(n));
        fixture::writeRunScript(dir.path(), {"--db", db, "--sql", modelSql(n)});
        const fixture::ProgramEnd end = fixture::finishProgram(
            fixture::startProgram(program, dir.path(),
                                  {"RF=run.sh", "DB=" + db, "RT=" + n.results, "CD=1=1",
                                   "OB=" + n.obs, "MO=" + n.sim, "IX=" + n.idx, "OV=" + n.var,
                                   "KR=1E-9", "NX=60", "PR=0", "PV=0", "RS_line", "GO"},
                                  fixture::headlessEnvironment()),
            120000);
        EXPECT_EQ(end.status, 0) << end.err.toStdString();
        EXPECT_EQ(fixture::queryText(db, "select group_concat(what, '; ') from watch"), "");
        EXPECT_NEAR(fixture::queryDouble(db, "select sum(" + quoteIdentifier(n.obs) + ") from " +
                                                 quoteIdentifier(n.results)),
                    57.02, 1e-9);
        EXPECT_EQ(fixture::queryText(db, "select group_concat(NOTE) from " +
                                             quoteIdentifier(n.model)),
                  "untouched,untouched");
        // The model's table as it was (restored), the row outside the selection never written.
        EXPECT_EQ(fixture::queryText(db, "select group_concat(" + quoteIdentifier(n.a) + " || '/' || " +
                                             quoteIdentifier(n.b) + ", ' ') from " +
                                             quoteIdentifier(n.model)),
                  "1.0/1.0 7.0/7.0");
        EXPECT_NEAR(fixture::queryDouble(db, "select AVAL from PARM_INT where ALIAS='a'"), 2.0, 0.1);
        EXPECT_NEAR(fixture::queryDouble(db, "select AVAL from PARM_INT where ALIAS='b'"), 3.0, 0.1);
        EXPECT_EQ(fixture::queryDouble(db, "select count(*) from PARM_INT where ERROR > 0"), 2);
        const QString result =
            fixture::queryText(db, "select group_concat(AVAL || ' ' || ERROR, ' ') from PARM_INT");
        if (plainResult.isEmpty())
            plainResult = result;
        EXPECT_EQ(result, plainResult);
    }
}

// The criteria, the rows the uncertainty analysis reads, the fit points and
// the parameter dialog's statements, under every kind of name.
TEST_F(SqlNames, CriteriaReadsAndTheSelectionDialogTakeAnyName) {
    double plain[4] = {0, 0, 0, 0};
    for (const Names& n : kNames) {
        SCOPED_TRACE(n.label);
        QTemporaryDir dir;
        const QString path = fixture::makeDb(dir.path(), databaseSql(n));
        fixture::execSql(path, "update " + quoteIdentifier(n.results) + " set " +
                                   quoteIdentifier(n.sim) + " = 2 + 2.9 * " +
                                   quoteIdentifier(n.x));
        Database db(QStringLiteral("names"));
        db.open(path);
        CalibrationSettings s = settingsOf(n, path);
        for (int criterion : {1, 2, 3}) {
            s.criterion = criterion;
            const double e = criterionOf(db, s);
            EXPECT_GT(e, 0) << criterion;
            if (&n == &kNames[0])
                plain[criterion] = e;
            EXPECT_EQ(e, plain[criterion]) << criterion;
        }
        const ModelValues values = readModelValues(db, s);
        EXPECT_EQ(values.mod.size(), 6u);
        EXPECT_EQ(values.badVariances, 0);
        EXPECT_EQ(readFitPoints(db, n.results, s.condition, n.obs, n.sim, n.idx).points.size(), 6u);

        // The dialog: the model table opened, a parameter taken from its second
        // row, identified by a field of any name.
        Host host(db);
        ParamSelection sel(host);
        sel.openTable(n.model);
        sel.indexFieldCombo.selectIgnoringCase(n.idx);
        sel.currentRow = 1;
        ASSERT_TRUE(sel.setChecked(n.b));
        sel.useSelection();
        const QString selection = fixture::queryText(
            path, "select SELECTION from PARM_INT order by ITEM_IX desc limit 1");
        EXPECT_EQ(fixture::queryText(path, "select group_concat(ID) from " +
                                               quoteIdentifier(n.model) + " where " + selection),
                  "2");
        EXPECT_EQ(fixture::queryDouble(path, "select IVAL from PARM_INT order by ITEM_IX desc "
                                             "limit 1"),
                  7.0);
    }
}

TEST(SelectionCondition, NamesAFieldPlainlyWhereItCanAndQuotedElsewhere) {
    const struct {
        QString field, condition;
    } cases[] = {
        {"SITE_ID", "SITE_ID=2"},
        {"site id", "\"site id\"=2"},
        {"order", "\"order\"=2"},
        {"a\"b", "\"a\"\"b\"=2"},
        {"1st", "\"1st\"=2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(selectionCondition(c.field, 2, "INTEGER"), c.condition);
}

// A result table whose observations are good for rows 1-4 (obs = 2 x + 1) and
// anything in row 5, the model's values sim = x.
const char* kValuesSql = R"(
create table results (ID integer primary key, grp integer, x double, obs, sim, var);
insert into results values (1,1,1,3,1,1),(2,1,2,5,2,1),(3,2,3,7,3,1),(4,2,4,9,4,1),(5,2,5,0,5,1);
)";

CalibrationSettings valuesSettings() {
    CalibrationSettings s;
    s.resultTable = "results";
    s.condition = "1=1";
    s.observedColumn = "obs";
    s.modelColumn = "sim";
    s.indexColumn = "grp";
    s.varianceColumn = "var";
    return s;
}

TEST_F(SqlNames, ObservationsThatAreNoNumbersAreLeftOutAndCounted) {
    dbPath = fixture::makeDb(tmp.path(), kValuesSql);
    Database db(QStringLiteral("values"));
    db.open(dbPath);
    CalibrationSettings s = valuesSettings();
    // The criteria over rows 1-4 only, as if row 5 had no observation.
    db.exec("update results set obs = NULL where ID = 5");
    double expected[4] = {};
    for (int criterion : {1, 2, 3}) {
        s.criterion = criterion;
        expected[criterion] = criterionOf(db, s);
    }
    const struct {
        const char* value;
        const char* counted;
    } cases[] = {
        {"NULL", "1 empty (NULL)"},
        {"'abc'", "1 text"},
        {"'11'", "1 text"}, // text that reads like a number is still text
        {"x'3131'", "1 a blob"},
        {"9e999", "1 infinite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        db.exec(QStringLiteral("update results set obs = %1 where ID = 5").arg(c.value));
        for (int criterion : {1, 2, 3}) {
            s.criterion = criterion;
            EXPECT_DOUBLE_EQ(criterionOf(db, s), expected[criterion]) << criterion;
        }
        EXPECT_EQ(leftOutObservationsText(db, s),
                  QStringLiteral("1 of the 5 rows of results that the condition chooses is left "
                                 "out of the criterion: it holds no finite number in the observed "
                                 "column obs (%1).")
                      .arg(c.counted));
        EXPECT_EQ(readFitPoints(db, "results", "1=1", "obs", "sim", "grp").skipped, 1);
    }
    db.exec("update results set obs = 11 where ID = 5");
    EXPECT_EQ(leftOutObservationsText(db, s), QString());
    EXPECT_EQ(readFitPoints(db, "results", "1=1", "obs", "sim", "grp").skipped, 0);
}

TEST_F(SqlNames, VariancesAndSimulatedValuesThatAreNoNumbersAreNotTaken) {
    dbPath = fixture::makeDb(tmp.path(), kValuesSql);
    Database db(QStringLiteral("variances"));
    db.open(dbPath);
    const CalibrationSettings s = valuesSettings();
    db.exec("update results set var = '2' where ID = 1");
    db.exec("update results set sim = '7' where ID = 5"); // the row with the lowest obs
    db.exec("update results set var = 9e999 where ID = 2");
    db.exec("update results set var = 'abc' where ID = 3");
    const ModelValues v = readModelValues(db, s);
    EXPECT_EQ(v.badVariances, 3);
    ASSERT_EQ(v.mod.size(), 5u);
    EXPECT_EQ(v.mod[0], 0); // the text '7' is no simulated value
}

// One model folder with an evaluator on the linear fixture's names.
struct ModelFolder {
    QString dir, dbPath;
    std::unique_ptr<Database> db;
    std::unique_ptr<ModelProcess> runner;
    std::unique_ptr<Evaluator> evaluator;

    ModelFolder(const QString& folder, const QString& extraSql, const QStringList& model) : dir(folder) {
        const Names& n = kNames[0];
        dbPath = fixture::makeDb(dir, databaseSql(n) + extraSql);
        QStringList args = {"--db", dbPath};
        for (const QString& sql : model)
            args << "--sql" << sql;
        fixture::writeRunScript(dir, args);
        db = std::make_unique<Database>("run");
        db->open(dbPath);
        runner = std::make_unique<ModelProcess>();
        runner->setProgram(dir + "/run.sh");
        runner->setWorkingDirectory(dir + "/");
        evaluator = std::make_unique<Evaluator>(*db, *runner);
        evaluator->setSettings(settingsOf(n, dbPath));
    }
};

TEST_F(SqlNames, ACriterionThatOverflowsSaysSoAndNamesItsCause) {
    const struct {
        const char* label;
        QString extraSql, model, cause;
    } cases[] = {
        {"observed", "update results set OBS = 1e200 where ID = 3;", modelSql(kNames[0]),
         "the observed values are too large to square"},
        // Finite, but too large to square: up to 5e300.
        {"simulated", "", "UPDATE results SET SIM = 1e300 * X",
         "the simulated values are too large to square"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        ModelFolder run(dir.path(), c.extraSql, {c.model});
        for (int criterion : {1, 2, 3}) {
            CalibrationSettings s = run.evaluator->settings();
            s.criterion = criterion;
            run.evaluator->setSettings(s);
            const EvaluationResult r = run.evaluator->evaluate({0, 1, 1}, Reading::Criterion);
            EXPECT_FALSE(r.complete) << criterion;
            EXPECT_TRUE(r.overflow) << criterion;
            EXPECT_TRUE(r.why.contains("overflows")) << r.why.toStdString();
            EXPECT_TRUE(r.why.contains(c.cause)) << r.why.toStdString();
        }
    }
}

TEST_F(SqlNames, AnUnattendedRunWhoseCriterionOverflowsBlamesTheValuesNotTheModel) {
    ASSERT_TRUE(QFile::exists(program)) << "build the fitmara program first";
    const Names& n = kNames[0];
    dbPath = fixture::makeDb(tmp.path(), databaseSql(n) + "update results set OBS = 1e200;");
    fixture::writeRunScript(tmp.path(), {"--db", dbPath, "--sql", modelSql(n)});
    const fixture::ProgramEnd end = fixture::finishProgram(
        fixture::startProgram(program, tmp.path(),
                              {"RF=run.sh", "DB=" + dbPath, "RT=results", "CD=1=1", "OB=OBS",
                               "MO=SIM", "OV=VAR", "PR=0", "PV=0", "GO"},
                              fixture::headlessEnvironment()),
        120000);
    EXPECT_NE(end.status, 0);
    EXPECT_TRUE(end.err.contains("overflows")) << end.err.toStdString();
    EXPECT_TRUE(end.err.contains("the observed values are too large")) << end.err.toStdString();
    EXPECT_FALSE(end.err.contains("left no results")) << end.err.toStdString();
}

// A model that deletes what a parameter is written to: the next run fails,
// naming the record, instead of recording a value the model never read.
TEST_F(SqlNames, AParameterWriteThatMissesItsRowsFailsTheRun) {
    const struct {
        const char* label;
        QString model, message;
    } cases[] = {
        {"PARM_INT record", "DELETE FROM PARM_INT WHERE ALIAS = 'b'",
         "The PARM_INT record of parameter 2 (b, rowid 2) is gone"},
        {"model table row", "DELETE FROM model_par WHERE ID = 2",
         "Writing parameter 1 (A of table model_par) changed 1 row, but the rows of SELECTION "
         "'ID in (1, 2)' of model_par were 2 rows at the first model run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        ModelFolder run(dir.path(), "update PARM_INT set SELECTION = 'ID in (1, 2)';",
                {modelSql(kNames[0]), c.model});
        EXPECT_TRUE(run.evaluator->evaluate({0, 2, 3}, Reading::Criterion).complete);
        try {
            run.evaluator->evaluate({0, 2.5, 3}, Reading::Criterion);
            ADD_FAILURE() << "the second run did not fail";
        } catch (const FitError& e) {
            EXPECT_TRUE(e.message().startsWith(c.message)) << e.message().toStdString();
        }
        // The failed write-back left nothing half written.
        EXPECT_EQ(fixture::queryDouble(run.dbPath, "select AVAL from PARM_INT where ALIAS='a'"),
                  2.0);
        EXPECT_EQ(fixture::queryDouble(run.dbPath, "select A from model_par where ID=1"), 2.0);
    }
}

TEST_F(SqlNames, ParmIntIsReadOnceAnOperation) {
    ModelFolder run(tmp.path(), "", {modelSql(kNames[0])});
    EXPECT_TRUE(run.evaluator->evaluate({0, 2, 3}, Reading::Criterion).complete);
    // Changed behind the operation's back: its runs keep the targets they began with.
    fixture::execSql(run.dbPath, "update PARM_INT set SELECTION = 'ID=2', MAXIMUM = 1");
    const EvaluationResult r = run.evaluator->evaluate({0, 4, 5}, Reading::Criterion);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.vector, (ParameterVector{0, 4, 5}));
    EXPECT_EQ(fixture::queryText(run.dbPath, "select A || '/' || B from model_par where ID=1"),
              "4.0/5.0");
    EXPECT_EQ(fixture::queryText(run.dbPath, "select A || '/' || B from model_par where ID=2"),
              "7.0/7.0");
    // A new operation reads it again.
    run.evaluator->setSettings(run.evaluator->settings());
    EXPECT_EQ(run.evaluator->evaluate({0, 4, 5}, Reading::Criterion).vector,
              (ParameterVector{0, 1, 1}));
    EXPECT_EQ(fixture::queryText(run.dbPath, "select A || '/' || B from model_par where ID=2"),
              "1.0/1.0");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
