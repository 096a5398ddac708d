#include "optim/lhs/lhs.h"

#include "optim/global_search.h"
#include "optim/search_method.h"

#include <algorithm>

namespace lhs {

namespace {

CalibrationSummary runLhs(const search::Context& c) {
    lhs::Options o;
    o.seed = c.settings.seed;
    const QStringList heading{
        QStringLiteral("Latin-hypercube sample (SM=LHS)"),
        QStringLiteral("Every parameter's range cut into as many cells as the sample "
                        "has points, one point in each; the best point is the result")};
    return global::runGlobalSearch(
        c, heading,
        [&](const global::Box& box, int budget, const global::Evaluate& f, const global::Log& log) {
            return lhs::minimise(box, o, budget, f, log);
        });
}

} // namespace

search::Method method() {
    return {
        QStringLiteral("LHS"),
        QStringLiteral("Latin-hypercube sample"),
        QStringLiteral("a Latin-hypercube sample of NX points, all side by side; the best wins"),
        {global::finishKey(), search::seedKey()},
        [](const CalibrationSettings& s, int n) {
            return std::max(global::globalBudget(s, n), global::finishWorkers(s, n));
        },
        [](const CalibrationSettings& s, int n) {
            global::checkGlobal(s);
            global::needRuns(s, n, 2, QStringLiteral("a sample of two points"));
        },
        runLhs};
}

} // namespace lhs
