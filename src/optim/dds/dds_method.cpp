#include "optim/dds/dds.h"

#include "optim/global_search.h"
#include "optim/search_method.h"

#include <algorithm>

namespace dds {

namespace {

CalibrationSummary runDds(const search::Context& c) {
    dds::Options o;
    o.radius = search::optionNumber(c.settings, QStringLiteral("DR"));
    o.batch = search::optionCount(c.settings, QStringLiteral("NB"));
    o.fromSample = search::optionText(c.settings, QStringLiteral("DI")) == QLatin1String("LHS");
    o.seed = c.settings.seed;
    const QStringList heading{
        QStringLiteral("Dynamically dimensioned search (SM=DDS)"),
        QStringLiteral("Perturbation: %1 of each parameter's range (DR=), reflected at the "
                       "bounds; %2 candidates per round (NB=), from %3")
            .arg(o.radius)
            .arg(o.batch)
            .arg(o.fromSample ? QStringLiteral("the best of a Latin hypercube of one round")
                              : QStringLiteral("IVAL"))};
    return global::runGlobalSearch(
        c, heading,
        [&](const global::Box& box, int budget, const global::Evaluate& f, const global::Log& log) {
            return dds::minimise(box, o, budget, f, log);
        });
}

} // namespace

search::Method method() {
    return {QStringLiteral("DDS"),
            QStringLiteral("dynamically dimensioned search"),
            QStringLiteral("dynamically dimensioned search: global, greedy, within NX runs"),
            {{QStringLiteral("DR"), QStringLiteral("<fraction>"),
              QStringLiteral("DDS: perturbation size, a fraction of each range (default 0.2)"),
              QStringLiteral("0.2"),
              [](const QString& v) {
                  global::checkFraction(QStringLiteral("DR"),
                                        QStringLiteral("a fraction of the range"), v);
              }},
             global::batchKey(),
             {QStringLiteral("DI"), QStringLiteral("<start>"),
              QStringLiteral("DDS: start from IVAL (default) or LHS, the best of a Latin hypercube "
                             "of one round"),
              QStringLiteral("IVAL"),
              [](const QString& v) {
                  global::checkChoice(QStringLiteral("DI"),
                                      {QStringLiteral("IVAL"), QStringLiteral("LHS")},
                                      QStringLiteral("the start of DDS"), v);
              }},
             global::finishKey(),
             search::seedKey()},
            [](const CalibrationSettings& s, int n) {
                return std::max(search::optionCount(s, QStringLiteral("NB")),
                                global::finishWorkers(s, n));
            },
            [](const CalibrationSettings& s, int n) {
                global::checkGlobal(s);
                const int batch = search::optionCount(s, QStringLiteral("NB"));
                const bool sample =
                    search::optionText(s, QStringLiteral("DI")) == QLatin1String("LHS");
                global::needRuns(
                    s, n, (sample ? batch : 1) + batch,
                    QStringLiteral("its start and one round of NB=%1 candidates").arg(batch));
            },
            runDds};
}

} // namespace dds
