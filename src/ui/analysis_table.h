#pragma once
// The table beside the log that shows what a screening or a posterior found:
// after a Morris screening mu*, mu, sigma and rank per parameter, after a
// posterior sample the chains' R-hat per parameter. It reads the results the
// analyses store in the database, so it shows only an operation that the
// action it watched added; otherwise it stays hidden.
#include <QTableWidget>

class Database;

class AnalysisTable : public QTableWidget {
  public:
    explicit AnalysisTable(QWidget* parent = nullptr);

    // The latest operations stored before an action.
    void noteBefore(Database& db);
    // Shows the results of the operation the action stored since noteBefore
    // (a posterior before a screening); hides the table when there is none.
    void showNew(Database& db);

  private:
    void showLatest(Database& db);
    void showScreening(Database& db, qint64 operation);
    void showPosterior(Database& db, qint64 operation);
    void fill(const QStringList& heads, const QList<QStringList>& rows);

    qint64 screeningBefore = 0, posteriorBefore = 0;
};
