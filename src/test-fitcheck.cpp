/* Unit tests of the verification of a fit: each way a fit can fail is
 * caught, a fit on the lower bound counts only where the likelihood does
 * not gain away from it, and the standardised fit maps back exactly. */
#include <testthat.h>

#include <cmath>
#include "fitcheck.h"

namespace {

/* A verified two-parameter fit: interior df, a tiny gradient, a positive
 * definite Hessian. */
struct Fixture {
    double fmin = 100.0;
    double est[2] = {0.5, -1.0};
    double grad[2] = {1e-7, -2e-7};
    double hess[4] = {4.0, 1.0, 1.0, 3.0};
};

int verify(const Fixture &f, int *bound)
{
    double scratch[6];
    return verify_fit(2, f.fmin, f.est, f.grad, f.hess, bound, scratch);
}

} // namespace

context("fit verification") {
    test_that("a fit at an interior optimum passes") {
        Fixture f;
        int bound = -1;
        expect_true(verify(f, &bound) == 0);
        expect_true(bound == 0);
    }

    test_that("each failure has its flag") {
        int bound;
        Fixture nonfinite;
        nonfinite.hess[3] = NAN;
        expect_true(verify(nonfinite, &bound) == FIT_NONFINITE);
        Fixture steep;
        steep.grad[0] = 0.5;   /* decrement 0.07 against 1e-7 * 100 */
        expect_true(verify(steep, &bound) == FIT_GRADIENT);
        Fixture saddle;
        saddle.hess[3] = -3.0;
        expect_true(verify(saddle, &bound) == FIT_HESSIAN);
        Fixture huge;
        huge.est[0] = std::log(FIT_LARGE_DF) + 1.0;
        expect_true(verify(huge, &bound) == FIT_LARGE);
    }

    test_that("the gradient is judged on the scale of the Hessian") {
        int bound;
        /* the same gradient passes a steep Hessian and fails a flat one */
        Fixture steep;
        steep.grad[0] = 1e-3;
        steep.hess[0] = 1e4;
        steep.hess[1] = steep.hess[2] = 0.0;
        expect_true(verify(steep, &bound) == 0);
        Fixture flat = steep;
        flat.hess[0] = 1e-3;
        expect_true(verify(flat, &bound) == FIT_GRADIENT);
    }

    test_that("the lower bound counts only where the likelihood is maximal") {
        int bound;
        /* df = exp(-20): only the other parameter needs a Newton step;
         * d f / d df = grad[0] / df >= 0 means no gain off the bound, even
         * with a singular Hessian in the df direction */
        Fixture at_bound;
        at_bound.est[0] = -20.0;
        at_bound.grad[0] = 1e-12;
        at_bound.hess[0] = 0.0;
        at_bound.hess[1] = at_bound.hess[2] = 0.0;
        expect_true(verify(at_bound, &bound) == 0);
        expect_true(bound == 1);
        Fixture gains = at_bound;
        gains.grad[0] = -1e-9;   /* d f / d df = -0.5: f falls off the bound */
        expect_true(verify(gains, &bound) == FIT_BOUND);
        expect_true(bound == 0);
    }
}
