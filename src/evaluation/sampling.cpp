#include "evaluation/sampling.h"

#include "evaluation/bounds.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sampling {

std::uint64_t Generator::next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double Generator::unit() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

std::uint64_t Generator::below(std::uint64_t bound) {
    // The slight bias of the remainder does not matter here; being the same
    // everywhere does.
    return next() % bound;
}

double Generator::normal() {
    // 1 - unit() lies in (0, 1], so the logarithm is finite.
    const double u = 1.0 - unit();
    const double v = unit();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
}

std::vector<std::vector<double>> latinHypercube(int count, const std::vector<double>& lower,
                                                const std::vector<double>& upper,
                                                Generator& random) {
    if (count < 1)
        return {};
    const std::size_t n = std::min(lower.size(), upper.size());
    std::vector<std::vector<double>> points(static_cast<std::size_t>(count),
                                            std::vector<double>(n, 0.0));
    std::vector<int> cells(static_cast<std::size_t>(count));
    for (std::size_t j = 0; j < n; ++j) {
        std::iota(cells.begin(), cells.end(), 0);
        for (std::size_t i = cells.size() - 1; i > 0; --i)
            std::swap(cells[i], cells[static_cast<std::size_t>(random.below(i + 1))]);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const double t = (cells[i] + random.unit()) / count;
            // Weighted so that bounds of any size give a finite value.
            const double v = (1.0 - t) * lower[j] + t * upper[j];
            points[i][j] = clampToBounds(v, lower[j], upper[j]);
        }
    }
    return points;
}

} // namespace sampling
