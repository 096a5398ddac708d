#include "optim/lhs/lhs.h"

#include "base/number_format.h"

namespace lhs {

global::Result minimise(const global::Box& box, const Options& options, int budget,
                        const global::Evaluate& evaluate, const global::Log& log) {
    sampling::Generator random(options.seed);
    const std::vector<global::Point> sample =
        sampling::latinHypercube(budget, box.lower, box.upper, random);
    const int batch = options.batch > 0 ? options.batch : budget;
    global::Result result;
    global::Best best;
    int round = 0;
    for (int from = 0; from < budget; from += batch) {
        const int to = std::min(budget, from + batch);
        const std::vector<global::Point> points(sample.begin() + from, sample.begin() + to);
        const std::vector<double> values = evaluate(points);
        if (values.empty()) {
            result.stopped = true;
            break;
        }
        for (std::size_t k = 0; k < points.size(); ++k)
            best.offer(points[k], values[k]);
        result.runs = to;
        log(QStringLiteral("Round %1: %2 runs, best %3")
                .arg(++round)
                .arg(to)
                .arg(formatGeneral(best.value)));
    }
    result.x = std::isfinite(best.value) ? best.x : global::Point{};
    result.value = best.value;
    result.outcome = result.stopped ? Outcome::Stopped : Outcome::Converged;
    result.reason = result.stopped ? QStringLiteral("stopped on request")
                                   : QStringLiteral("every point of the sample was run");
    return result;
}

} // namespace lhs
