#pragma once
// The search methods the calibration can use, each chosen by its key for SM=.
//
// A method declares here what the rest of the program needs of it: its key and
// name (the command line, --help, the window's list), its own keys with their
// help text and defaults, how many model runs one of its steps can use at once
// (the workspaces made), and its entry point. Adding a method is a folder of its
// own under optim/ and one line in the table of search_method.cpp.
#include "evaluation/settings.h"
#include "optim/calibration.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class Database;
class Evaluator;
class ParallelRuns;
class Reporter;

namespace search {

// What a method's entry point works with.
struct Context {
    const CalibrationSettings& settings;
    Database& db;
    Evaluator& evaluator;
    Reporter& reporter;
    ParallelRuns* parallel = nullptr; // null: every run in place, one after the other
    bool unattended = false;
};

// One key of a method's own ("DR" with its value after "DR=").
struct Key {
    QString key;          // without '=': "DR"
    QString valueName;    // for --help: "<fraction>"
    QString help;         // one line
    QString defaultValue; // as it would be typed
    // Throws FitError naming the key when the typed value cannot be used.
    std::function<void(const QString& value)> check;
    // Set for a key of the general settings that the method works with (MS=,
    // JD=, SD=): CalibrationSettings::applyArgument reads and checks it, and it
    // is listed here so that the window shows it with the method. Its value as
    // it would be typed, "" for its default:
    std::function<QString(const CalibrationSettings&)> current = nullptr;
    // ...and its default set back.
    std::function<void(CalibrationSettings&)> clear = nullptr;

    bool isSetting() const { return bool(current); }
};

struct Method {
    QString key;  // SM=<key>
    QString name; // "Dynamically dimensioned search"
    QString help; // one line for --help
    std::vector<Key> keys;
    // The most model runs one step keeps going at once for `parameters` parameters.
    std::function<int(const CalibrationSettings&, int parameters)> usefulWorkers;
    // Checks, before anything is backed up or run, what the settings ask of the
    // method for `parameters` parameters; FitError naming the key otherwise.
    std::function<void(const CalibrationSettings&, int parameters)> check;
    std::function<CalibrationSummary(const Context&)> minimise;
};

// Every method, in the order of the window's list (the simplex first: the default).
const std::vector<Method>& methods();
// The method of `key` (any letter case); null for none.
const Method* find(const QString& key);
// The method the settings choose (the simplex when their key names none).
const Method& chosen(const CalibrationSettings& settings);

// Applies SM= or a key of a method's own; false for any other argument,
// FitError for a value that cannot be used.
bool applyArgument(CalibrationSettings& settings, const QString& arg);
// Sets a key the chosen method lists, its own or a general setting's, as the
// command line would ("DR", "0.3" as DR=0.3); an empty value takes its
// default back. FitError naming the key for a value that cannot be used (the
// settings then stay as they were) or a key the method does not list.
void setOption(CalibrationSettings& settings, const QString& key, const QString& value);
// The value a key the chosen method lists has in the settings, as typed; ""
// for its default.
QString shownOption(const CalibrationSettings& settings, const Key& key);
// Forgets the values of other methods' own keys: after the search was changed
// in the window, where only the chosen method's keys can be seen.
void keepOnlyChosenOptions(CalibrationSettings& settings);

// SD=: the seed of the methods that draw random numbers.
Key seedKey();

// The value of a method's own key: as given, else its default.
QString optionText(const CalibrationSettings& settings, const QString& key);
double optionNumber(const CalibrationSettings& settings, const QString& key);
int optionCount(const CalibrationSettings& settings, const QString& key);

// What the chosen method cannot work with, checked before any run: its own
// checks, and keys given that belong to another method. FitError naming the key.
void checkChosen(const CalibrationSettings& settings, int parameters);

// The --help lines of SM= and every method's own keys.
QStringList helpLines();

} // namespace search
