// The least-squares adapter on problems with known minima.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wq_lmmin.h"

namespace {

// Passed to the solver as an untyped pointer; x and y must each hold at least m entries, since the
// callback indexes both up to m.
struct Line {
    std::vector<double> x, y;
};

// Each residual is the observed y minus the model p[0] * x + p[1], so p[0] is the slope and p[1]
// the intercept.
void lineResiduals(const double* p, int m, const void* data, double* r) {
    const Line* l = static_cast<const Line*>(data);
    for (int i = 0; i < m; ++i) r[i] = l->y[size_t(i)] - (p[0] * l->x[size_t(i)] + p[1]);
}

void rosenbrock(const double* p, int /*m*/, const void* /*data*/, double* r) {
    r[0] = 10 * (p[1] - p[0] * p[0]);
    r[1] = 1 - p[0];
}

TEST(Lmmin, FitsALineExactly) {
    Line l;
    for (int i = 0; i < 20; ++i) {
        l.x.push_back(i * 0.5);
        // The points lie exactly on y = 3.25x - 7.5 with x = i * 0.5, which is why the residual
        // norm can be held near zero.
        l.y.push_back(3.25 * i * 0.5 - 7.5);
    }
    double p[2] = {0, 0};
    lm_status_struct s;
    lmmin(2, p, 20, &l, lineResiduals, &lm_control_double, &s);
    EXPECT_NEAR(p[0], 3.25, 1e-9);
    EXPECT_NEAR(p[1], -7.5, 1e-9);
    EXPECT_GE(s.outcome, 1);
    EXPECT_LE(s.outcome, 4);
    EXPECT_LT(s.fnorm, 1e-9);
    EXPECT_GT(s.nfev, 0);
}

TEST(Lmmin, FindsTheRosenbrockValley) {
    double p[2] = {-1.2, 1.0};
    lm_status_struct s;
    lmmin(2, p, 2, nullptr, rosenbrock, &lm_control_double, &s);
    EXPECT_NEAR(p[0], 1.0, 1e-8);
    EXPECT_NEAR(p[1], 1.0, 1e-8);
}

TEST(Lmmin, PatienceBoundsTheEvaluations) {
    double p[2] = {-1.2, 1.0};
    lm_control_struct c = lm_control_double;
    c.patience = 2;  // 6 evaluations for 2 parameters
    lm_status_struct s;
    lmmin(2, p, 2, nullptr, rosenbrock, &c, &s);
    EXPECT_EQ(s.outcome, 5);
    // The budget is checked after each iteration, whose Jacobian costs n more.
    EXPECT_LE(s.nfev, 6 + 2);
}

TEST(Lmmin, BadArgumentsLeaveTheParameters) {
    double p[2] = {4, 5};
    // Filled with ones so that the outcome of 0 after the first call must have been written by it.
    lm_status_struct s{1, 1, 1, 1};
    lmmin(2, p, 1, nullptr, rosenbrock, &lm_control_double, &s);  // fewer residuals than parameters
    EXPECT_EQ(s.outcome, 0);
    EXPECT_EQ(p[0], 4);
    lmmin(0, p, 2, nullptr, rosenbrock, &lm_control_double, &s);
    EXPECT_EQ(s.outcome, 0);
    lmmin(2, p, 2, nullptr, nullptr, &lm_control_double, &s);
    EXPECT_EQ(s.outcome, 0);
    lmmin(2, nullptr, 2, nullptr, rosenbrock, &lm_control_double, &s);
    EXPECT_EQ(s.outcome, 0);
    EXPECT_EQ(p[1], 5);
}

}  // namespace
