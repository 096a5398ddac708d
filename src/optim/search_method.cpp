#include "optim/search_method.h"

#include "base/fit_error.h"
#include "optim/dds/dds.h"
#include "optim/least_squares_calibration.h"
#include "optim/lhs/lhs.h"
#include "optim/sce/sce.h"

namespace search {

namespace {

// ---- the methods ----

CalibrationSummary runSimplex(const Context& c) {
    Calibration calibration(c.settings, c.db, c.evaluator, c.reporter);
    calibration.setParallel(c.parallel);
    calibration.setUnattended(c.unattended);
    return calibration.optimize();
}

CalibrationSummary runLeastSquares(const Context& c) {
    LeastSquaresCalibration calibration(c.settings, c.db, c.evaluator, c.reporter);
    calibration.setParallel(c.parallel);
    calibration.setUnattended(c.unattended);
    return calibration.optimize();
}

// ---- keys of the general settings the searches work with ----

Key settingKey(const char* key, const char* valueName, const QString& help,
               const QString& defaultValue,
               std::function<QString(const CalibrationSettings&)> current,
               std::function<void(CalibrationSettings&)> clear) {
    Key k{QString::fromLatin1(key), QString::fromLatin1(valueName), help, defaultValue, nullptr};
    k.current = std::move(current);
    k.clear = std::move(clear);
    return k;
}

QString countText(int value, int standard) {
    return value == standard ? QString() : QString::number(value);
}

Key startsKey() {
    return settingKey(
        "MS", "<count>",
        QStringLiteral("starts of the search: IVAL and count - 1 points spread over the bounds; "
                       "the best end is the result (default 1)"),
        QStringLiteral("1"), [](const CalibrationSettings& s) { return countText(s.starts, 1); },
        [](CalibrationSettings& s) { s.starts = 1; });
}

Key restartsKey() {
    return settingKey(
        "NR", "<count>",
        QStringLiteral("restarts of the simplex around its result while they still lower the "
                       "criterion by more than KR= (default 0)"),
        QStringLiteral("0"), [](const CalibrationSettings& s) { return countText(s.restarts, 0); },
        [](CalibrationSettings& s) { s.restarts = 0; });
}

Key differencesKey() {
    return settingKey(
        "JD", "<differences>",
        QStringLiteral("forward (default) or central differences of the Jacobian, also of the "
                       "uncertainty analysis"),
        QStringLiteral("forward"),
        [](const CalibrationSettings& s) {
            return s.centralDifferences ? QStringLiteral("central") : QString();
        },
        [](CalibrationSettings& s) { s.centralDifferences = false; });
}

Key jacobianStepKey() {
    return settingKey(
        "DL", "<step>",
        QStringLiteral("relative difference step of the Jacobian, above 0 and below 1 (default: "
                       "about 1.5E-8 forward, 6E-6 central)"),
        QString(),
        [](const CalibrationSettings& s) {
            return s.searchStep == 0 ? QString() : QString::number(s.searchStep, 'g', 15);
        },
        [](CalibrationSettings& s) { s.searchStep = 0; });
}

std::vector<Method> makeMethods() {
    std::vector<Method> all;
    all.push_back({QStringLiteral("NM"),
                   QStringLiteral("simplex"),
                   QStringLiteral("the downhill simplex (default)"),
                   {startsKey(), restartsKey()},
                   Calibration::usefulWorkers,
                   [](const CalibrationSettings&, int) {},
                   runSimplex});
    all.push_back({QStringLiteral("LM"),
                   QStringLiteral("least squares"),
                   QStringLiteral("Levenberg-Marquardt least squares"),
                   {startsKey(), differencesKey(), jacobianStepKey()},
                   Calibration::usefulWorkers,
                   [](const CalibrationSettings&, int) {},
                   runLeastSquares});
    // Each further method is one line: its folder's method().
    all.push_back(dds::method());
    all.push_back(sce::method());
    all.push_back(lhs::method());
    return all;
}

// A method's own key (not a general setting's) of any method.
const Key* findKey(const QString& key) {
    for (const Method& m : methods())
        for (const Key& k : m.keys)
            if (k.key == key && !k.isSetting())
                return &k;
    return nullptr;
}

} // namespace

const std::vector<Method>& methods() {
    static const std::vector<Method> all = makeMethods();
    return all;
}

const Method* find(const QString& key) {
    for (const Method& m : methods())
        if (m.key.compare(key.trimmed(), Qt::CaseInsensitive) == 0)
            return &m;
    return nullptr;
}

const Method& chosen(const CalibrationSettings& settings) {
    const Method* m = find(settings.searchMethod);
    return m ? *m : methods().front();
}

bool applyArgument(CalibrationSettings& settings, const QString& arg) {
    if (arg.size() < 3 || arg.at(2) != QLatin1Char('='))
        return false;
    const QString key = arg.left(2), value = arg.mid(3);
    if (key == QLatin1String("SM")) {
        const Method* m = find(value);
        if (!m) {
            QStringList choices;
            for (const Method& known : methods())
                choices << QStringLiteral("%1 (%2)").arg(known.key, known.name);
            throw FitError(QStringLiteral("SM= chooses the search: %1; not '%2'.")
                               .arg(choices.join(QStringLiteral(", ")), value));
        }
        settings.searchMethod = m->key;
        return true;
    }
    const Key* k = findKey(key);
    if (!k)
        return false;
    k->check(value);
    settings.searchOptions[key] = value.trimmed().toUpper();
    return true;
}

Key seedKey() {
    return settingKey(
        "SD", "<seed>",
        QStringLiteral("the seed of the random searches (default %1); the same seed repeats a "
                       "search")
            .arg(CalibrationSettings::kDefaultSeed),
        QString::number(CalibrationSettings::kDefaultSeed),
        [](const CalibrationSettings& s) {
            return s.seed == CalibrationSettings::kDefaultSeed ? QString()
                                                               : QString::number(s.seed);
        },
        [](CalibrationSettings& s) { s.seed = CalibrationSettings::kDefaultSeed; });
}

void setOption(CalibrationSettings& settings, const QString& key, const QString& value) {
    const Method& m = chosen(settings);
    const Key* k = nullptr;
    for (const Key& candidate : m.keys)
        if (candidate.key == key)
            k = &candidate;
    if (!k)
        throw FitError(QStringLiteral("%1= is not a key of SM=%2 (%3).").arg(key, m.key, m.name));
    const QString typed = value.trimmed();
    if (typed.isEmpty()) {
        if (k->isSetting())
            k->clear(settings);
        else
            settings.searchOptions.remove(key);
        return;
    }
    // The command line's own path, with its checks and messages.
    const QString arg = key + QLatin1Char('=') + typed;
    if (!(k->isSetting() ? settings.applyArgument(arg) : applyArgument(settings, arg)))
        throw FitError(QStringLiteral("%1= cannot be set here.").arg(key));
}

QString shownOption(const CalibrationSettings& settings, const Key& key) {
    return key.isSetting() ? key.current(settings) : settings.searchOptions.value(key.key);
}

void keepOnlyChosenOptions(CalibrationSettings& settings) {
    const Method& m = chosen(settings);
    for (const QString& key : settings.searchOptions.keys()) {
        bool own = false;
        for (const Key& k : m.keys)
            own = own || k.key == key;
        if (!own)
            settings.searchOptions.remove(key);
    }
}

QString optionText(const CalibrationSettings& settings, const QString& key) {
    if (settings.searchOptions.contains(key))
        return settings.searchOptions.value(key);
    const Key* k = findKey(key);
    return k ? k->defaultValue : QString();
}

double optionNumber(const CalibrationSettings& settings, const QString& key) {
    return optionText(settings, key).toDouble();
}

int optionCount(const CalibrationSettings& settings, const QString& key) {
    return optionText(settings, key).toInt();
}

void checkChosen(const CalibrationSettings& settings, int parameters) {
    const Method& m = chosen(settings);
    for (auto it = settings.searchOptions.cbegin(); it != settings.searchOptions.cend(); ++it) {
        bool own = false;
        for (const Key& k : m.keys)
            own = own || k.key == it.key();
        if (!own)
            throw FitError(QStringLiteral("%1=%2 is not a key of SM=%3 (%4); leave it out or "
                                          "choose the search it belongs to.")
                               .arg(it.key(), it.value(), m.key, m.name));
    }
    m.check(settings, parameters);
}

QStringList helpLines() {
    QStringList lines;
    // A key and its text, the text wrapped at 80 columns under its first line.
    auto item = [](const QString& key, const QString& text) {
        QStringList wrapped;
        QString current;
        const int width = 80 - 20;
        for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (!current.isEmpty() && current.size() + 1 + word.size() > width) {
                wrapped << current;
                current.clear();
            }
            current += (current.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        wrapped << current;
        return QStringLiteral("  %1 ").arg(key.leftJustified(17)) +
               wrapped.join(QStringLiteral("\n") + QString(20, QLatin1Char(' ')));
    };
    lines << item(QStringLiteral("SM=<search>"), QStringLiteral("the search:"));
    for (const Method& m : methods())
        lines << item(QString(), QStringLiteral("%1: %2").arg(m.key, m.help));
    QStringList shown;
    for (const Method& m : methods())
        for (const Key& k : m.keys) {
            if (shown.contains(k.key) || k.isSetting())
                continue;
            shown << k.key;
            lines << item(k.key + QLatin1Char('=') + k.valueName, k.help);
        }
    const Key seed = seedKey();
    lines << item(seed.key + QLatin1Char('=') + seed.valueName, seed.help);
    return lines;
}

} // namespace search
