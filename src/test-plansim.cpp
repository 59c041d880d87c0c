/* Unit tests of the planned data sets' covariance draw: priors of
 * infinite df give their matrix exactly, scaled by the outlier factor for
 * an outlier; a finite inverse-Wishart prior gives a symmetric positive
 * definite draw. */
#include <cmath>

#include <testthat.h>
#include <R.h>
#include <Rinternals.h>

#include "plansim.h"

context("planned data sets")
{
    const double M[4] = {2.0, 0.5, 0.5, 1.0};

    test_that("infinite df gives the matrix, an outlier kappa times it")
    {
        double P[4], Sigma[4];
        PlanPrior pr = {PLAN_INVWISHART, 2, 0, 0, 0, 1, M, nullptr, 0, 1};
        plan_covariance(&pr, P, Sigma);
        for (int i = 0; i < 4; i++)
            expect_true(Sigma[i] == M[i]);
        /* scaled family: b times its shape; every group an outlier */
        PlanPrior sc = {PLAN_SCALED, 2, 0, INFINITY, 3.0, 1, M, nullptr,
                        1.0, 5.0};
        GetRNGstate();
        plan_covariance(&sc, P, Sigma);
        PutRNGstate();
        for (int i = 0; i < 4; i++)
            expect_true(Sigma[i] == 15.0 * M[i]);
    }

    test_that("an inverse-Wishart draw is symmetric positive definite")
    {
        /* V: upper factor of Lambda^-1 for Lambda = I */
        double V[4] = {1.0, 0.0, 0.0, 1.0};
        double P[4], Sigma[4];
        PlanPrior pr = {PLAN_INVWISHART, 2, 7.0, 0, 0, 0, M, V, 0, 1};
        GetRNGstate();
        plan_covariance(&pr, P, Sigma);
        PutRNGstate();
        expect_true(std::fabs(Sigma[1] - Sigma[2]) <=
                    1e-12 * std::fabs(Sigma[0] + Sigma[3]));
        const double det = Sigma[0] * Sigma[3] - Sigma[1] * Sigma[2];
        expect_true(Sigma[0] > 0);
        expect_true(det > 0);
    }
}
