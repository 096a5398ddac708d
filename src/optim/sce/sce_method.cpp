#include "optim/sce/sce.h"

#include "optim/global_search.h"
#include "optim/search_method.h"

#include <algorithm>

namespace sce {

namespace {

CalibrationSummary runSce(const search::Context& c) {
    sce::Options o;
    o.complexes = search::optionCount(c.settings, QStringLiteral("NG"));
    o.seed = c.settings.seed;
    const QStringList heading{
        QStringLiteral("Shuffled complex evolution (SCE-UA, SM=SCE)"),
        QStringLiteral("%1 complexes (NG=) of 2n+1 points, sub-complexes of n+1; it ends when "
                       "the best value improves by less than %2 % over %3 shuffling loops or "
                       "the population's spread falls below %4")
            .arg(o.complexes)
            .arg(o.improvement)
            .arg(o.loops)
            .arg(o.spread)};
    return global::runGlobalSearch(
        c, heading,
        [&](const global::Box& box, int budget, const global::Evaluate& f, const global::Log& log) {
            return sce::minimise(box, o, budget, f, log);
        });
}

} // namespace

search::Method method() {
    return {QStringLiteral("SCE"),
            QStringLiteral("shuffled complex evolution"),
            QStringLiteral("shuffled complex evolution (SCE-UA): global, population-based"),
            {{QStringLiteral("NG"), QStringLiteral("<count>"),
              QStringLiteral("SCE: complexes of 2n+1 points each (default 2)"), QStringLiteral("2"),
              [](const QString& v) {
                  global::checkWhole(
                      QStringLiteral("NG"),
                      QStringLiteral("complexes (2 at least, so that they can be shuffled)"), 2,
                      100, v);
              }},
             global::finishKey(),
             search::seedKey()},
            [](const CalibrationSettings& s, int n) {
                return std::max(populationSize(search::optionCount(s, QStringLiteral("NG")), n),
                                global::finishWorkers(s, n));
            },
            [](const CalibrationSettings& s, int n) {
                global::checkGlobal(s);
                const int complexes = search::optionCount(s, QStringLiteral("NG"));
                global::needRuns(
                    s, n, populationSize(complexes, n) + complexes,
                    QStringLiteral("its population of NG=%1 complexes and one evolution step")
                        .arg(complexes));
            },
            runSce};
}

} // namespace sce
