#include "starts/multi_start.h"

#include "base/number_format.h"
#include "evaluation/sampling.h"

#include <algorithm>
#include <numeric>

namespace multistart {

namespace {
// The seed of every run: the points depend only on the count and the bounds.
constexpr std::uint64_t kSeed = 0x5eed'f17a'0000'0001ULL;
} // namespace

std::vector<std::vector<double>> spreadPoints(int count, const std::vector<double>& lower,
                                              const std::vector<double>& upper) {
    sampling::Generator random(kSeed);
    return sampling::latinHypercube(count, lower, upper, random);
}

int shareOfBudget(int total, int used, int startsLeft) {
    const int left = std::max(total - used, 0);
    return startsLeft > 0 ? left / startsLeft : left;
}

int lowestShare(int total, int starts, int overrun) {
    // With R_k left for start k and r_k = R_k / (starts - k) its even share,
    // a start using at most r_k + overrun leaves the next one at least
    // r_k - overrun / (starts - k - 1) >= r_k - overrun; so no start has less
    // than total / starts - overrun * (starts - 1).
    if (starts < 1)
        return std::max(total, 0);
    return std::max(std::max(total, 0) / starts - overrun * (starts - 1), 0);
}

QString valuesText(const std::vector<double>& x) {
    QString text;
    for (double v : x)
        text += formatGeneral(v) + QStringLiteral("    ");
    return text;
}

QStringList startList(const std::vector<StartEnd>& starts, int best, const QString& note,
                      const QString& criterionLabel) {
    QStringList lines;
    lines << QStringLiteral("Starts of the search: %1 (%2)").arg(starts.size()).arg(note);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const StartEnd& s = starts[k];
        lines << QStringLiteral("Start %1 from   ").arg(k + 1) + valuesText(s.from);
        if (s.to.empty())
            lines << QStringLiteral("  no end point; %1 model runs; %2").arg(s.runs).arg(s.how);
        else
            lines << QStringLiteral("  ends at   ") + valuesText(s.to)
                  << QStringLiteral("  %1=%2; %3 model runs; %4")
                         .arg(criterionLabel, formatGeneral(s.criterion))
                         .arg(s.runs)
                         .arg(s.how);
    }
    if (best >= 0)
        lines << QStringLiteral("The best end is that of start %1").arg(best + 1);
    return lines;
}

} // namespace multistart
