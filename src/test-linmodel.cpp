/* Unit tests of the per-group linear models: the factor and the fit
 * against R's lm.fit and solve, the one-sample case against groupsummary
 * bit for bit, rank loss, the contrast and joint factors, the Jacobi
 * eigenvalues against eigen() and Rao's F against summary.manova's. */
#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include "linmodel.h"
#include "simstats.h"

namespace {

// The tolerance scales with the reference b, so the order of the arguments matters. The 1e-300
// term lets an exact zero match a zero reference but gives no useful slack there. A NaN on either
// side compares false and so fails the check.
bool near(double a, double b, double rel)
{
    return std::fabs(a - b) <= rel * (std::fabs(b) + 1e-300);
}

/* Evaluates R code in the global environment and copies the double
 * vector it ends with into out (at most n values); returns its length. */
int eval_doubles(const char *code, double *out, int n)
{
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(code));
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    SEXP value = R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(exprs); i++)
        value = Rf_eval(VECTOR_ELT(exprs, i), R_GlobalEnv);
    // The result needs its own protection because the coercion on the next line may allocate. With
    // text, exprs and the coerced vector this makes the four entries that UNPROTECT releases.
    PROTECT(value);
    value = PROTECT(Rf_coerceVector(value, REALSXP));
    const int len = (int) XLENGTH(value);
    // With n = 0 nothing is copied, so a call made only for its side effects can pass NULL as out.
    for (int i = 0; i < len && i < n; i++)
        out[i] = REAL(value)[i];
    UNPROTECT(4);
    return len;
}

/* Seven units: an intercept, a covariate and a two-level factor. */
const int NX = 7, P = 3, D = 2;
// Stored column by column, so column j of unit i is at i + NX * j. The last column is 0 for units
// 0 to 2 and 1 for units 3 to 6.
const double X[] = {1, 1, 1, 1, 1, 1, 1,
                    23, 41, 35, 52, 29, 47, 38,
                    0, 0, 0, 1, 1, 1, 1};
/* Their 2-vectors, unit i at 2*i (the layout of groupsummary). */
const double Y[] = {0.8, -0.3, 1.9, 1.4, 0.2, 0.7, -0.1, 0.9,
                    1.1, 2.2, -1.0, 0.4, 0.5, 0.1};
// The same data on the R side. X, Y and C stay in the global environment between calls, so a test
// whose R code uses them evaluates this string first. Its numbers must be kept equal to the C++
// arrays above.
const char *R_SETUP =
    "X <- cbind(1, c(23, 41, 35, 52, 29, 47, 38), rep(0:1, c(3, 4)));"
    "Y <- matrix(c(0.8, -0.3, 1.9, 1.4, 0.2, 0.7, -0.1, 0.9, 1.1, 2.2,"
    "              -1.0, 0.4, 0.5, 0.1), 7, 2, byrow = TRUE);"
    "C <- cbind(c(0, 0, 1), c(0, 1, -0.5));";

} // namespace

context("linmodel: per-group design fits")
{
    test_that("the fit matches lm.fit, on all units and on a subset") {
        eval_doubles(R_SETUP, NULL, 0);
        // Unit indices count from 0 here and from 1 in the R reference, so {0, 2, 3, 5, 6} is r =
        // 1, 3, 4, 6, 7.
        const int all[] = {0, 1, 2, 3, 4, 5, 6}, some[] = {0, 2, 3, 5, 6};
        const int *sets[] = {all, some};
        const int sizes[] = {7, 5};
        const char *refs[] = {
            "f <- lm.fit(X, Y); c(f$coefficients, crossprod(f$residuals))",
            "r <- c(1, 3, 4, 6, 7); f <- lm.fit(X[r, ], Y[r, ]);"
            "c(f$coefficients, crossprod(f$residuals))"};
        for (int s = 0; s < 2; s++) {
            const int n = sizes[s];
            double Z[NX * P], Gm[P * P], Dg[P], B[P * D], W[D * D], SS,
                R[NX * D], theta[P * D], Ys[NX * D], ref[P * D + D * D];
            // The chosen units' responses are packed together for the fit, while the design is
            // passed whole with the list of its rows.
            for (int i = 0; i < n; i++)
                for (int c = 0; c < D; c++)
                    Ys[i * D + c] = Y[sets[s][i] * D + c];
            expect_true(lm_factor(X, NX, P, sets[s], n, Z, Gm, Dg));
            lm_group_fit(Ys, n, D, Z, Gm, Dg, P, B, W, &SS, R, theta);
            eval_doubles(refs[s], ref, P * D + D * D);
            for (int k = 0; k < P * D; k++)
                expect_true(near(B[k], ref[k], 1e-12));
            for (int k = 0; k < D * D; k++)
                expect_true(near(W[k], ref[P * D + k], 1e-12));
            // SS is the trace of W. After the six coefficients, ref holds the 2 x 2 residual
            // crossproduct, whose diagonal is at offsets 0 and 3.
            expect_true(near(SS, ref[P * D] + ref[P * D + 3], 1e-13));
        }
    }

    test_that("the intercept-only fit is groupsummary's, bit for bit") {
        const int rows[] = {0, 1, 2, 3, 4, 5, 6};
        const double ones[] = {1, 1, 1, 1, 1, 1, 1};
        double Z[7], Gm[1], Dg[1], B[2], W[4], SS, R[14], theta[2];
        expect_true(lm_factor(ones, 7, 1, rows, 7, Z, Gm, Dg));
        expect_true(Dg[0] == 7.0);
        lm_group_fit(Y, 7, 2, Z, Gm, Dg, 1, B, W, &SS, R, theta);
        double dev[14], mean[2], S[4], SSg;
        groupsummary(Y, 7, 2, dev, mean, S, &SSg);
        expect_true(B[0] == mean[0]);
        expect_true(B[1] == mean[1]);
        // W holds sums of products and S a covariance, so they differ by the divisor n - 1 = 6.
        for (int k = 0; k < 4; k++)
            expect_true(W[k] / 6 == S[k]);
        expect_true(SS == SSg);
        // Comparing bytes also tells 0 from -0, which == would not.
        expect_true(std::memcmp(R, dev, sizeof dev) == 0);
    }

    test_that("rank loss is found, and a zero column is rank loss") {
        double Z[NX * P], Gm[P * P], Dg[P];
        /* units 1-3 have factor level 0 only: the factor column is zero */
        const int level0[] = {0, 1, 2};
        expect_false(lm_factor(X, NX, P, level0, 3, Z, Gm, Dg));
        /* a column that is 2 * intercept - covariate / 10 */
        double Xd[NX * P];
        std::memcpy(Xd, X, sizeof Xd);
        // A covariate of 23 gives 2 - 2.3 = -0.3. These values are rounded, so the dependence
        // holds only to about machine precision, and the rank test has to see through that.
        for (int i = 0; i < NX; i++)
            Xd[2 * NX + i] = 2 - X[NX + i] / 10;
        const int all[] = {0, 1, 2, 3, 4, 5, 6};
        expect_false(lm_factor(Xd, NX, P, all, NX, Z, Gm, Dg));
        /* a tiny departure from it is still full rank */
        Xd[2 * NX + 3] += 1e-3;
        expect_true(lm_factor(Xd, NX, P, all, NX, Z, Gm, Dg));
    }

    test_that("contrast variances and the joint H match solve()") {
        eval_doubles(R_SETUP, NULL, 0);
        const int all[] = {0, 1, 2, 3, 4, 5, 6};
        // The two contrasts are stored one after the other, (0, 0, 1) and (0, 1, -0.5), matching
        // the columns of C in R_SETUP.
        const double C[] = {0, 0, 1, 0, 1, -0.5};
        double Z[NX * P], Gm[P * P], Dg[P], A[P * 2], v[2], M[4], L[4],
            B[P * D], W[D * D], SS, R[NX * D], theta[P * D], H[D * D], E[4];
        // The calls build on each other: the factor feeds the contrast step, whose A feeds the
        // joint factor, and the hypothesis step needs both L from there and B from the fit.
        expect_true(lm_factor(X, NX, P, all, NX, Z, Gm, Dg));
        lm_contrast_factor(Gm, Dg, P, C, 2, A, v);
        expect_true(lm_joint_factor(A, Dg, P, 2, M, L));
        lm_group_fit(Y, NX, D, Z, Gm, Dg, P, B, W, &SS, R, theta);
        lm_hypothesis(B, P, D, C, 2, L, H, E);
        // Ten reference values: two contrast variances, then the 2 x 2 matrix for M from offset 2,
        // then the 2 x 2 matrix for H from offset 6.
        double ref[10];
        eval_doubles("V <- solve(crossprod(X)); B <- solve(crossprod(X),"
                     "crossprod(X, Y)); E <- t(C) %*% B;"
                     "c(diag(t(C) %*% V %*% C), t(C) %*% V %*% C,"
                     "  t(E) %*% solve(t(C) %*% V %*% C) %*% E)",
                     ref, 10);
        expect_true(near(v[0], ref[0], 1e-12));
        expect_true(near(v[1], ref[1], 1e-12));
        for (int k = 0; k < 4; k++) {
            expect_true(near(M[k], ref[2 + k], 1e-12));
            expect_true(near(H[k], ref[6 + k], 1e-11));
        }
    }

    test_that("Jacobi eigenvalues match eigen()") {
        double S[16], lambda[4], ref[4];
        // The entry is cleared on both sides of the diagonal to keep s symmetric. The variable s
        // stays in R's global environment, where the next call reads it.
        const char *code =
            "set.seed(3); a <- matrix(rnorm(16), 4); s <- crossprod(a);"
            "s[1, 4] <- s[4, 1] <- 0; s";
        eval_doubles(code, S, 16);
        eval_doubles("sort(eigen(s, symmetric = TRUE)$values)", ref, 4);
        lm_symmetric_eigenvalues(S, 4, lambda);
        // Both sides are sorted ascending, so the check does not depend on the order in which the
        // routine returns the eigenvalues.
        std::sort(lambda, lambda + 4);
        for (int i = 0; i < 4; i++)
            expect_true(near(lambda[i], ref[i], 1e-12));
        double one = 2.5, l1;
        lm_symmetric_eigenvalues(&one, 1, &l1);
        expect_true(l1 == 2.5);
    }

    test_that("Rao's F is summary.manova's, and exact for min(p, q) <= 2") {
        /* (p, q, m) with Lambda = 0.4: R's Wilks() of summary.manova */
        const int pq[][2] = {{1, 3}, {3, 1}, {2, 4}, {4, 2}, {3, 3}, {5, 4}};
        const double m = 11.5, lam = 0.4;
        for (const auto &c : pq) {
            double F, df1, df2, ref[3];
            // The statistic goes in as -log(Lambda), not as Lambda itself.
            lm_wilks_f(-std::log(lam), c[0], c[1], m, &F, &df1, &df2);
            char code[400];
            // %.17g prints enough digits for R to read back exactly the same doubles, so the tight
            // tolerances compare formulas and not rounded inputs.
            snprintf(code, sizeof code,
                     "p <- %d; q <- %d; m <- %.17g; L <- %.17g;"
                     "a <- m - 0.5 * (p - q + 1); b <- (p * q - 2) / 4;"
                     "t <- p^2 + q^2 - 5; t <- if (t > 0) sqrt(((p * q)^2"
                     " - 4) / t) else 1;"
                     "c((L^(-1 / t) - 1) * (a * t - 2 * b) / p / q, p * q,"
                     "  a * t - 2 * b)", c[0], c[1], m, lam);
            eval_doubles(code, ref, 3);
            expect_true(near(F, ref[0], 1e-13));
            expect_true(df1 == ref[1]);
            expect_true(near(df2, ref[2], 1e-14));
        }
        /* p = 1: the exact F(q, m) of (1 / Lambda - 1) m / q */
        double F, df1, df2;
        // Here p^2 + q^2 - 5 is 0, the case where the general expression for t would be 0 / 0 and
        // t is taken as 1. Then a = m and b = 0, so df2 = 11.5 and F = 1.5 * 11.5 / 2 = 8.625.
        lm_wilks_f(-std::log(lam), 1, 2, m, &F, &df1, &df2);
        expect_true(near(F, (1 / lam - 1) * m / 2, 1e-14));
        expect_true(df2 == m);
    }
}
