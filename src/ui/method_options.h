#pragma once
// The fields of the chosen search method's keys on the calibration page, built
// from the method registry: one per key the method lists (its own, such as
// DR= of DDS, and the general settings it works with, such as MS= of the
// simplex), labelled with the key, its help text as the tooltip and its
// default as the grey text of an empty field. They are built again when the
// method changes. What is typed goes into the settings through
// search::setOption, the command line's path with its checks; the window
// reports a value that is refused.
#include "evaluation/settings.h"

#include <QList>
#include <QString>
#include <QWidget>

class QFormLayout;
class QLabel;
class QLineEdit;

class MethodOptions : public QWidget {
    Q_OBJECT
  public:
    explicit MethodOptions(QWidget* parent = nullptr);

    // Shows the fields of the method the settings choose, with the values the
    // settings hold; a field the person is typing in keeps its text.
    void showSettings(const CalibrationSettings& settings);
    // The field of a key ("DR"), null when the chosen method lists none.
    QLineEdit* field(const QString& key) const;
    // The method whose fields are shown.
    const QString& method() const { return shownMethod; }

  signals:
    // The person finished typing a value different from the one shown ("" for
    // the default).
    void edited(const QString& key, const QString& value);

  private:
    struct Field {
        QString key;
        QLabel* label = nullptr;
        QLineEdit* edit = nullptr;
    };
    void build(const QString& methodKey);

    QFormLayout* form = nullptr;
    QString shownMethod;
    QList<Field> fields;
};
