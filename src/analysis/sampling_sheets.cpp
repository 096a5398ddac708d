#include "analysis/sampling_sheets.h"

#include "analysis/workbook.h"

#include <algorithm>
#include <cmath>

void addMorrisSheet(Workbook& book, const QStringList& labels, const morris::Effects& e) {
    book.appendSheet(morrisSheet);
    const QStringList heads = {QStringLiteral("parameter"), QStringLiteral("mu*"),
                               QStringLiteral("mu"), QStringLiteral("sigma"),
                               QStringLiteral("rank")};
    for (int c = 0; c < heads.size(); ++c)
        book.setText(1, c + 1, heads[c]);
    const int n = int(e.muStar.size());
    for (int j = 0; j < n; ++j) {
        const auto i = std::size_t(j);
        book.setText(j + 2, 1, labels.value(j));
        book.setNumber(j + 2, 2, e.muStar[i]);
        book.setNumber(j + 2, 3, e.mu[i]);
        book.setNumber(j + 2, 4, e.sigma[i]);
        book.setNumber(j + 2, 5, e.rank[i]);
    }
    // One series per parameter, so that each point is named in the legend.
    Workbook::ScatterChart chart;
    chart.title = QStringLiteral("mu* and sigma of the elementary effects");
    chart.xTitle = {1, 2};
    chart.yTitle = {1, 4};
    chart.at = {2, 7};
    for (int j = 0; j < n; ++j) {
        Workbook::ChartSeries s;
        s.name = {j + 2, 1};
        s.firstRow = s.lastRow = j + 2;
        s.xColumn = 2;
        s.yColumn = 4;
        chart.series.append(s);
    }
    if (n > 0)
        book.addScatterChart(chart);
}

std::vector<int> histogram(const std::vector<double>& values, double lo, double hi, int bins) {
    std::vector<int> counts(std::size_t(std::max(bins, 1)), 0);
    const double width = (hi - lo) / double(counts.size());
    for (const double v : values) {
        if (!(v >= lo && v <= hi))
            continue;
        auto k = width > 0 ? std::size_t((v - lo) / width) : 0;
        counts[std::min(k, counts.size() - 1)] += 1;
    }
    return counts;
}

void addPosteriorSheet(Workbook& book, const QStringList& labels, const dream::Posterior& p,
                       const std::vector<std::vector<dream::State>>& history, int bins) {
    book.appendSheet(posteriorSheet);
    const int d = int(p.mean.size());
    const QStringList heads = {QStringLiteral("parameter"), QStringLiteral("mean"),
                               QStringLiteral("sd"),        QStringLiteral("2.5 %"),
                               QStringLiteral("50 %"),      QStringLiteral("97.5 %"),
                               QStringLiteral("R-hat")};
    for (int c = 0; c < heads.size(); ++c)
        book.setText(1, c + 1, heads[c]);
    for (int j = 0; j < d; ++j) {
        const auto i = std::size_t(j);
        book.setText(j + 2, 1, labels.value(j));
        const double row[] = {p.mean[i], p.sd[i], p.q025[i], p.q50[i], p.q975[i], p.rHat[i]};
        for (int c = 0; c < 6; ++c)
            book.setNumber(j + 2, c + 2, row[c]);
    }
    int row = d + 3;
    book.setText(row, 1, QStringLiteral("burn-in: the first half, generations"));
    book.setNumber(row, 2, p.burnIn);
    book.setText(row + 1, 1, QStringLiteral("acceptance rate after burn-in"));
    book.setNumber(row + 1, 2, p.acceptance);
    row += 3;

    // Per parameter: the histogram of the states after burn-in (bin centre,
    // count), its chart, then the traces of every chain (generation, one
    // column per chain) and their chart, in a block of columns of its own.
    const std::size_t chains = history.empty() ? 0 : history.front().size();
    const int block = int(chains) + 3;
    const int dataRow = row + 1;
    for (int j = 0; j < d; ++j) {
        const int col = 1 + j * block;
        const QString name = labels.value(j);
        std::vector<double> values;
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (std::size_t g = std::size_t(p.burnIn); g < history.size(); ++g)
            for (const dream::State& s : history[g]) {
                values.push_back(s.x[std::size_t(j)]);
                lo = std::min(lo, s.x[std::size_t(j)]);
                hi = std::max(hi, s.x[std::size_t(j)]);
            }
        book.setText(row, col, name);
        book.setText(dataRow, col, name + QStringLiteral(" (bin centre)"));
        book.setText(dataRow, col + 1, QStringLiteral("count"));
        if (!values.empty()) {
            const std::vector<int> counts = histogram(values, lo, hi, bins);
            const double width = (hi - lo) / bins;
            for (int b = 0; b < bins; ++b) {
                book.setNumber(dataRow + 1 + b, col, lo + (b + 0.5) * width);
                book.setNumber(dataRow + 1 + b, col + 1, counts[std::size_t(b)]);
            }
            Workbook::ScatterChart h;
            h.title = QStringLiteral("posterior of ") + name;
            h.xTitle = {dataRow, col};
            h.yTitle = {dataRow, col + 1};
            h.legend = false;
            h.at = {1 + 16 * (2 * j), d * block + 2}; // right of every block
            Workbook::ChartSeries s;
            s.nameText = name;
            s.firstRow = dataRow + 1;
            s.lastRow = dataRow + bins;
            s.xColumn = col;
            s.yColumn = col + 1;
            s.line = true;
            h.series.append(s);
            book.addScatterChart(h);
        }
        const int traceRow = dataRow + bins + 2;
        book.setText(traceRow, col, QStringLiteral("generation"));
        for (std::size_t c = 0; c < chains; ++c)
            book.setText(traceRow, col + 1 + int(c), QStringLiteral("chain %1").arg(c + 1));
        for (std::size_t g = 0; g < history.size(); ++g) {
            book.setNumber(traceRow + 1 + int(g), col, double(g + 1));
            for (std::size_t c = 0; c < chains; ++c)
                book.setNumber(traceRow + 1 + int(g), col + 1 + int(c),
                               history[g][c].x[std::size_t(j)]);
        }
        if (!history.empty()) {
            Workbook::ScatterChart t;
            t.title = QStringLiteral("traces of ") + name;
            t.xTitle = {traceRow, col};
            t.at = {1 + 16 * (2 * j + 1), d * block + 2};
            for (std::size_t c = 0; c < chains; ++c) {
                Workbook::ChartSeries s;
                s.name = {traceRow, col + 1 + int(c)};
                s.firstRow = traceRow + 1;
                s.lastRow = traceRow + int(history.size());
                s.xColumn = col;
                s.yColumn = col + 1 + int(c);
                s.line = true;
                t.series.append(s);
            }
            book.addScatterChart(t);
        }
    }
}

void addSearchPointsSheet(Workbook& book, const QString& criterionName, const QStringList& labels,
                          const std::vector<int>& runs, const std::vector<double>& criteria,
                          const std::vector<std::vector<double>>& points) {
    book.appendSheet(searchPointsSheet);
    const int d = int(labels.size());
    book.setText(1, 1, QStringLiteral("run"));
    book.setText(1, 2, criterionName);
    for (int j = 0; j < d; ++j)
        book.setText(1, j + 3, labels[j]);
    const int n = int(std::min({runs.size(), criteria.size(), points.size()}));
    for (int r = 0; r < n; ++r) {
        const auto i = std::size_t(r);
        book.setNumber(r + 2, 1, runs[i]);
        book.setNumber(r + 2, 2, criteria[i]);
        for (int j = 0; j < d && std::size_t(j) < points[i].size(); ++j)
            book.setNumber(r + 2, j + 3, points[i][std::size_t(j)]);
    }
    if (n == 0)
        return;
    // Criterion against each parameter, two charts a row right of the columns.
    for (int j = 0; j < d; ++j) {
        Workbook::ScatterChart chart;
        chart.title = criterionName + QStringLiteral(" against ") + labels[j];
        chart.xTitle = {1, j + 3};
        chart.yTitle = {1, 2};
        chart.legend = false;
        chart.at = {1 + 23 * (j / 2), d + 4 + 12 * (j % 2)};
        Workbook::ChartSeries s;
        s.nameText = labels[j];
        s.firstRow = 2;
        s.lastRow = n + 1;
        s.xColumn = j + 3;
        s.yColumn = 2;
        chart.series.append(s);
        book.addScatterChart(chart);
    }
}
