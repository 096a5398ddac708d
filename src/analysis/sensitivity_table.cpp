#include "analysis/sensitivity_table.h"

void SensitivityTable::reset(int rows, int parameters) {
    given.clear();
    observationCount = rows;
    ndim = parameters;
    base.clear();
    differences.assign(std::size_t(ndim), {});
    runs.assign(std::size_t(ndim), {});
}

void SensitivityTable::setBase(std::vector<double>&& values) {
    base = std::move(values);
}

void SensitivityTable::setDifference(int j, const Difference& difference) {
    differences[std::size_t(j - 1)] = difference;
    runs[std::size_t(j - 1)].resize(difference.coef.size());
}

void SensitivityTable::setRun(int j, int r, std::vector<double>&& values) {
    runs[std::size_t(j - 1)][std::size_t(r)] = std::move(values);
}

long double SensitivityTable::at(int k, int j) const {
    if (!given.empty())
        return given[std::size_t(k)][std::size_t(j)];
    if (k < 1)
        return 0; // row 0 of the matrix, not used, reads as zeros
    const std::size_t row = std::size_t(k - 1);
    if (j == 0)
        return base[row];
    const std::size_t p = std::size_t(j - 1);
    const Difference& d = differences[p];
    // A plain forward difference is (raised - base) / step; the sum below
    // forms it with the same roundings (-base + raised), so a default analysis
    // computes what it always did.
    long double sum = d.coef0 == 0 ? 0 : d.coef0 * static_cast<long double>(base[row]);
    for (std::size_t r = 0; r < d.coef.size(); ++r)
        sum += d.coef[r] * static_cast<long double>(runs[p][r][row]);
    return sum / d.denominator;
}

int SensitivityTable::size() const {
    if (!given.empty())
        return int(given.size());
    return observationCount > 0 ? observationCount + 1 : 0;
}

int SensitivityTable::columns(int k) const {
    if (!given.empty())
        return int(given[std::size_t(k)].size());
    return k >= 0 && k <= observationCount ? ndim + 1 : 0;
}
