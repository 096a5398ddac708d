#include "analysis/sampling_box.h"

#include "base/fit_error.h"
#include "base/number_format.h"
#include "paramdb/database.h"
#include "paramdb/parameter_table.h"

#include <cmath>

SamplingBox readSamplingBox(Database& db, const QString& analysis) {
    ParameterTable table(db);
    const std::vector<ParameterRecord> records = table.records();
    if (records.empty())
        throw FitError(
            QStringLiteral("PARM_INT holds no parameters: there is nothing to analyse."));
    SamplingBox box;
    box.labels = table.labels();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const int record = static_cast<int>(i) + 1;
        const double lo = parameterNumber(records[i].minimum, QStringLiteral("MINIMUM"), record);
        const double hi = parameterNumber(records[i].maximum, QStringLiteral("MAXIMUM"), record);
        const QString who = box.labels.value(static_cast<int>(i));
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
            throw FitError(
                QStringLiteral("%1 samples each parameter between its bounds, but parameter %2 "
                               "(\"%3\") has MINIMUM %4 and MAXIMUM %5: %6. No model run was "
                               "made.")
                    .arg(analysis)
                    .arg(record)
                    .arg(who, formatGeneral(lo), formatGeneral(hi),
                         lo == hi ? QStringLiteral("it cannot move; take it out of PARM_INT or "
                                                   "give it room between its bounds")
                                  : QStringLiteral("give it a MINIMUM below its MAXIMUM")));
        box.lower.push_back(lo);
        box.upper.push_back(hi);
    }
    return box;
}

QString numberOrDash(double v) {
    return std::isnan(v) ? QStringLiteral("-") : formatGeneral(v);
}

QString quotedIdentifier(const QString& name) {
    QString q = name;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}
