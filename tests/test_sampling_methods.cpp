// The cores of the sampling analyses, without a model: Morris' trajectories and
// effects on functions whose effects are known, and DREAM(ZS) on a linear
// model with Gaussian noise of known variance, whose posterior is exact.
#include "analysis/dream/dream_sampler.h"
#include "analysis/dream/posterior_sampling.h"
#include "analysis/morris/morris_design.h"
#include "base/fit_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using Function = std::function<double(const std::vector<double>&)>;

// Runs f at every point of every trajectory (mapped onto the bounds) and
// returns the effects.
morris::Effects screen(const Function& f, const std::vector<double>& lower,
                       const std::vector<double>& upper, const morris::DesignOptions& o,
                       std::uint64_t seed, std::vector<morris::Trajectory>* used = nullptr) {
    sampling::Generator random(seed);
    const auto design = morris::design(int(lower.size()), o, random);
    std::vector<std::vector<double>> y;
    std::vector<std::vector<bool>> complete;
    for (const auto& t : design) {
        y.emplace_back();
        complete.emplace_back();
        for (const auto& p : t.points) {
            y.back().push_back(f(morris::onBounds(p, lower, upper)));
            complete.back().push_back(true);
        }
    }
    if (used)
        *used = design;
    return morris::effects(design, y, complete);
}

TEST(Morris, TrajectoriesMoveEachParameterOnceByTheJumpWithinTheGrid) {
    for (const int levels : {2, 4, 6}) {
        SCOPED_TRACE(levels);
        sampling::Generator random(7);
        morris::DesignOptions o;
        o.trajectories = 20;
        o.levels = levels;
        const double delta = morris::jump(levels);
        for (const auto& t : morris::design(5, o, random)) {
            ASSERT_EQ(t.points.size(), 6u);
            std::vector<int> seen(5, 0);
            for (std::size_t k = 0; k < t.moved.size(); ++k) {
                const auto j = std::size_t(t.moved[k]);
                ++seen[j];
                EXPECT_NEAR(std::fabs(t.points[k + 1][j] - t.points[k][j]), delta, 1e-12);
                for (std::size_t i = 0; i < 5; ++i) {
                    if (i != j) {
                        EXPECT_EQ(t.points[k + 1][i], t.points[k][i]);
                    }
                    const double level = t.points[k + 1][i] * (levels - 1);
                    EXPECT_NEAR(level, std::round(level), 1e-9); // on the grid
                    EXPECT_GE(t.points[k + 1][i], 0.0);
                    EXPECT_LE(t.points[k + 1][i], 1.0);
                }
            }
            EXPECT_EQ(seen, std::vector<int>(5, 1));
        }
    }
}

// f = 0 * x1 + 3 x2 + x3^2 + x3 x4 on [0,1] x [-1,1] x [0,2] x [0,1]: x1 is inert,
// x2 linear (every effect is 3 per unit of x2, 6 per unit range, sigma 0), x3
// and x4 nonlinear and interacting (sigma > 0).
TEST(Morris, EffectsRankAnInertALinearAndInteractingParameters) {
    const Function f = [](const std::vector<double>& x) {
        return 0 * x[0] + 3 * x[1] + x[2] * x[2] + x[2] * x[3];
    };
    morris::DesignOptions o;
    o.trajectories = 10;
    const morris::Effects e = screen(f, {0, -1, 0, 0}, {1, 1, 2, 1}, o, 11);
    EXPECT_EQ(e.muStar[0], 0.0);
    EXPECT_EQ(e.sigma[0], 0.0);
    EXPECT_NEAR(e.muStar[1], 6.0, 1e-9);
    EXPECT_NEAR(e.mu[1], 6.0, 1e-9);
    EXPECT_NEAR(e.sigma[1], 0.0, 1e-9);
    EXPECT_GT(e.sigma[2], 0.1);
    EXPECT_GT(e.sigma[3], 0.1);
    // x3 (range 2, squared) outweighs x4; x2 all of them; x1 last.
    EXPECT_EQ(e.rank, (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(e.missing, 0);
    for (const int c : e.effectCount)
        EXPECT_EQ(c, 10);
}

TEST(Morris, IncompleteRunsLeaveOutOnlyTheirEffects) {
    sampling::Generator random(3);
    morris::DesignOptions o;
    o.trajectories = 2;
    const auto design = morris::design(2, o, random);
    std::vector<std::vector<double>> y{{0, 1, 2}, {0, 1, 2}};
    std::vector<std::vector<bool>> complete{{true, false, true}, {true, true, true}};
    const morris::Effects e = morris::effects(design, y, complete);
    EXPECT_EQ(e.missing, 2); // both effects of the first trajectory need its middle run
    EXPECT_EQ(e.effectCount, (std::vector<int>{1, 1}));
    EXPECT_TRUE(std::isnan(e.sigma[0])); // one effect has no spread
}

TEST(Morris, ImprovedSpreadTakesTheTrajectoriesFurthestApart) {
    morris::DesignOptions o;
    o.trajectories = 2;
    o.candidates = 12;
    sampling::Generator random(5);
    const auto chosen = morris::design(3, o, random);
    // The same candidates, drawn again from the same seed.
    morris::DesignOptions all = o;
    all.trajectories = 12;
    all.candidates = 0;
    sampling::Generator again(5);
    const auto candidates = morris::design(3, all, again);
    double best = 0;
    for (std::size_t a = 0; a < candidates.size(); ++a)
        for (std::size_t b = a + 1; b < candidates.size(); ++b)
            best = std::max(best, morris::trajectoryDistance(candidates[a], candidates[b]));
    EXPECT_DOUBLE_EQ(morris::trajectoryDistance(chosen[0], chosen[1]), best);
}

TEST(Morris, OptionsThatCannotMakeADesignAreRefused) {
    struct Case {
        int trajectories, levels, candidates;
        const char* says;
    };
    for (const Case& c : {Case{0, 4, 0, "NT="}, Case{10, 1, 0, "NL="}, Case{10, 4, 5, "TC="}}) {
        SCOPED_TRACE(c.says);
        sampling::Generator random(1);
        try {
            morris::design(3, {c.trajectories, c.levels, c.candidates}, random);
            ADD_FAILURE() << "accepted";
        } catch (const FitError& e) {
            EXPECT_TRUE(e.message().contains(c.says)) << e.message().toStdString();
        }
    }
}

// ---- DREAM(ZS) ----

TEST(Dream, FoldKeepsValuesInTheBox) {
    struct Case {
        double v, expected;
    };
    for (const Case& c : {Case{0.5, 0.5}, Case{1.25, 0.25}, Case{-0.25, 0.75}, Case{3.5, 0.5},
                          Case{0.0, 0.0}, Case{1.0, 1.0}}) {
        SCOPED_TRACE(c.v);
        EXPECT_NEAR(dream::Sampler::fold(c.v, 0, 1), c.expected, 1e-12);
    }
}

TEST(Dream, GelmanRubinAndQuantiles) {
    // Identical chains agree: R-hat below 1; chains apart: far above.
    const std::vector<double> a{1, 2, 3, 4, 5, 6}, b{1, 2, 3, 4, 5, 6}, c{11, 12, 13, 14, 15, 16};
    EXPECT_LT(dream::gelmanRubin({a, b}), 1.0);
    EXPECT_GT(dream::gelmanRubin({a, c}), 3.0);
    std::vector<double> v{4, 1, 3, 2, 5};
    EXPECT_DOUBLE_EQ(dream::quantile(v, 0.5), 3.0);
    EXPECT_DOUBLE_EQ(dream::quantile(v, 0.25), 2.0);
    EXPECT_DOUBLE_EQ(dream::quantile(v, 0.975), 4.9);
}

TEST(Dream, LikelihoodForms) {
    const std::vector<double> obs{1, 2, 3}, sim{1.5, 2, 2};
    // SSR = 0.25 + 1 = 1.25.
    EXPECT_NEAR(logLikelihood(obs, sim, {}), -1.5 * std::log(1.25), 1e-12);
    const std::vector<double> var{0.5, 1, 2};
    EXPECT_NEAR(logLikelihood(obs, sim, var),
                -0.5 * (0.25 / 0.5 + 1 / 2.0) -
                    0.5 * (std::log(2 * M_PI * 0.5) + std::log(2 * M_PI) + std::log(4 * M_PI)),
                1e-12);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(logLikelihood(obs, {1, nan, 3}, {}), -HUGE_VAL);
    EXPECT_EQ(logLikelihood(obs, {1, 2}, {}), -HUGE_VAL);
}

TEST(Dream, BudgetBelowOneGenerationIsRefused) {
    EXPECT_EQ(generationsOfBudget(20 + 3 * 10, 3, 20, 0), 10);
    EXPECT_EQ(generationsOfBudget(20 + 3 + 3, 3, 20, 3), 1);
    try {
        generationsOfBudget(22, 3, 20, 0);
        ADD_FAILURE() << "accepted";
    } catch (const FitError& e) {
        EXPECT_TRUE(e.message().contains("NS=23")) << e.message().toStdString();
    }
}

struct LinearProblem {
    std::vector<double> t, y;
    double sigma = 0.5;
    // The exact posterior under a flat prior: the least-squares solution and
    // sigma^2 (X'X)^-1.
    double a = 0, b = 0, sdA = 0, sdB = 0, corr = 0;

    LinearProblem() {
        sampling::Generator noise(99);
        for (int i = 0; i < 12; ++i) {
            t.push_back(i);
            y.push_back(1.0 + 0.5 * i + sigma * noise.normal());
        }
        double n = double(t.size()), st = 0, stt = 0, sy = 0, sty = 0;
        for (std::size_t i = 0; i < t.size(); ++i)
            st += t[i], stt += t[i] * t[i], sy += y[i], sty += t[i] * y[i];
        const double det = n * stt - st * st;
        b = (n * sty - st * sy) / det;
        a = (sy - b * st) / n;
        sdA = sigma * std::sqrt(stt / det);
        sdB = sigma * std::sqrt(n / det);
        corr = -st / std::sqrt(n * stt);
    }
    double logLikelihood(const dream::Point& p) const {
        std::vector<double> sim, var;
        for (const double ti : t) {
            sim.push_back(p[0] + p[1] * ti);
            var.push_back(sigma * sigma);
        }
        return ::logLikelihood(y, sim, var);
    }
};

std::vector<double> valuesAt(const std::vector<dream::Point>& points,
                             const std::function<double(const dream::Point&)>& ll) {
    std::vector<double> v;
    for (const auto& p : points)
        v.push_back(ll(p));
    return v;
}

dream::Posterior sample(const LinearProblem& m, int chains, int generations, std::uint64_t seed,
                        const std::function<double(const dream::Point&)>& ll) {
    dream::Options o;
    o.chains = chains;
    o.generations = generations;
    dream::Sampler s({-5, -5}, {5, 5}, o, seed);
    auto evaluate = [&](const std::vector<dream::Point>& points) { return valuesAt(points, ll); };
    s.takeArchive(evaluate(s.initialArchive()));
    for (int g = 1; g <= generations; ++g)
        s.accept(evaluate(s.propose()), g <= generations / 2);
    (void)m;
    return dream::summarise(s.history(), 2);
}

// 8 chains x 3000 generations after burn-in = 24000 states; with DREAM's
// autocorrelation in two dimensions (integrated time below ~20) that is over
// 1000 independent draws, so the Monte Carlo error of a mean is below 0.03 sd
// and that of an sd below 2.5 %: the tolerances are 5 of those errors.
TEST(Dream, LinearGaussianPosteriorMatchesTheExactOne) {
    const LinearProblem m;
    const dream::Posterior p =
        sample(m, 8, 6000, 2024, [&](const dream::Point& x) { return m.logLikelihood(x); });
    EXPECT_NEAR(p.mean[0], m.a, 0.15 * m.sdA);
    EXPECT_NEAR(p.mean[1], m.b, 0.15 * m.sdB);
    EXPECT_NEAR(p.sd[0] / m.sdA, 1.0, 0.12);
    EXPECT_NEAR(p.sd[1] / m.sdB, 1.0, 0.12);
    EXPECT_NEAR(p.correlation[0][1], m.corr, 0.05);
    // The central 95 % of a normal: mean -+ 1.96 sd.
    EXPECT_NEAR(p.q025[1], m.b - 1.96 * m.sdB, 0.25 * m.sdB);
    EXPECT_NEAR(p.q975[1], m.b + 1.96 * m.sdB, 0.25 * m.sdB);
    EXPECT_LT(p.rHat[0], 1.05);
    EXPECT_LT(p.rHat[1], 1.05);
    EXPECT_GT(p.acceptance, 0.1);
    EXPECT_LT(p.acceptance, 0.6);
    EXPECT_EQ(p.burnIn, 3000);
}

// A likelihood that is NaN or -inf on part of the box: no state is ever
// there, and the chains go on around it.
TEST(Dream, ProposalsWithoutALikelihoodAreRejected) {
    const LinearProblem m;
    const auto ll = [&](const dream::Point& x) {
        if (x[1] > m.b + m.sdB)
            return std::numeric_limits<double>::quiet_NaN();
        if (x[0] > m.a + m.sdA)
            return -HUGE_VAL;
        return m.logLikelihood(x);
    };
    dream::Options o;
    o.chains = 4;
    o.generations = 400;
    dream::Sampler s({-5, -5}, {5, 5}, o, 8);
    auto evaluate = [&](const std::vector<dream::Point>& points) { return valuesAt(points, ll); };
    s.takeArchive(evaluate(s.initialArchive()));
    int rejectedAtNan = 0;
    for (int g = 1; g <= o.generations; ++g) {
        const auto proposals = s.propose();
        s.accept(evaluate(proposals), g <= 200);
        for (std::size_t c = 0; c < proposals.size(); ++c)
            if (proposals[c][1] > m.b + m.sdB) {
                ++rejectedAtNan;
                EXPECT_FALSE(s.history().back()[c].accepted);
            }
    }
    EXPECT_GT(rejectedAtNan, 0);
    for (std::size_t g = 50; g < s.history().size(); ++g)
        for (const auto& st : s.history()[g]) {
            EXPECT_LE(st.x[1], m.b + m.sdB);
            EXPECT_LE(st.x[0], m.a + m.sdA);
            EXPECT_TRUE(std::isfinite(st.logLikelihood));
        }
}

TEST(Dream, SameSeedSameChainsAndOtherSeedOthers) {
    const LinearProblem m;
    const auto ll = [&](const dream::Point& x) { return m.logLikelihood(x); };
    const dream::Posterior a = sample(m, 3, 200, 1, ll), b = sample(m, 3, 200, 1, ll),
                           c = sample(m, 3, 200, 2, ll);
    EXPECT_EQ(a.mean, b.mean);
    EXPECT_NE(a.mean, c.mean);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
