/* Unit tests of the multivariate covariance model's native-only routines:
 * the theta -> (nu, Lambda) rule, the log multivariate gamma function and
 * its derivatives, loglik / Gloglik called directly, and fHESS. */
#include <testthat.h>

#include <cmath>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include "multivariate.h"

namespace {

bool close_rel(double x, double y, double tol)
{
    return std::fabs(x - y) <= tol * std::fmax(1.0, std::fabs(y));
}

/* The d = 2 example group: n = 6, S with rows (2, 0.5) and (0.5, 1). */
double example_S[4] = {2.0, 0.5, 0.5, 1.0};
int example_n = 6;

/* Counts the calls a Hessian routine makes and the count it passes. */
int counted_calls, counted_n;
void counting_gradient(int n, double *, double *gr, void *)
{
    counted_calls++;
    counted_n = n;
    for (int k = 0; k < n; k++) gr[k] = 0.0;
}

#ifdef __GLIBC__
/* Bytes of the C heap in use, after a garbage collection so that R's own
 * transient objects do not blur the count. */
size_t heap_in_use()
{
    R_gc();
    return mallinfo2().uordblks;
}

/* A dimension whose gradient work block exceeds the range of sizes the
 * allocator accepts, on any machine: Gloglik's one allocation raises an R
 * error before par or stats is read. */
int huge_dim = 40000, one_group = 1, two_reps = 2;
double zero = 0.0, sink[2];

SEXP call_tgloglik_huge(void *)
{
    tGloglik(&zero, &zero, &one_group, &huge_dim, &two_reps, sink);
    return R_NilValue;
}

/* A gradient routine that fails the way an interrupted or erroring native
 * caller's gradient would. */
void failing_gradient(int, double *, double *, void *)
{
    Rf_error("gradient failed");
}

SEXP call_fhess_failing(void *)
{
    int G = 0, d = 2;
    double th[4] = {0}, g0[4] = {0}, hess[16];
    FitData fd = {example_S, &G, &d, &example_n};
    fHESS(th, &fd, g0, hess, failing_gradient);
    return R_NilValue;
}

SEXP ignore_error(SEXP, void *) { return R_NilValue; }

/* Heap growth over many calls of body, each ending in an R error: the
 * smaller of two rounds, so that R enlarging its own heap once (its
 * contexts and conditions) is not taken for a leak, which shows in both. */
long heap_growth_over_errors(SEXP (*body)(void *), int calls)
{
    long least = 0;
    for (int round = 0; round < 2; round++) {
        const size_t before = heap_in_use();
        for (int k = 0; k < calls; k++)
            R_tryCatchError(body, NULL, ignore_error, NULL);
        const long grew = (long) heap_in_use() - (long) before;
        if (round == 0 || grew < least) least = grew;
    }
    return least;
}
#endif

}  // namespace

context("multivariate parameter rule") {
    test_that("mv_hyper builds nu, T and Lambda = T'T") {
        double th[4] = {0.5, 0.1, -0.2, 0.3}, nu, T[4], L[4];
        for (int k = 0; k < 4; k++) T[k] = L[k] = NAN;
        mv_hyper(th, 2, &nu, T, L);
        expect_true(nu == 6 * (std::exp(0.5) + 1));
        expect_true((T[0] == std::exp(0.1) && T[3] == std::exp(-0.2)));
        expect_true((T[2] == 0.3 && T[1] == 0.0));
        expect_true(close_rel(L[0], 1.2214028, 1e-7));
        expect_true((close_rel(L[2], 0.33155128, 1e-7) && L[1] == L[2]));
        expect_true(close_rel(L[3], 0.76032005, 1e-7));
    }

    test_that("off-diagonal parameters fill T row by row") {
        const int d = 3;
        double th[7] = {0, 0, 0, 0, 11, 12, 13}, nu, T[9], L[9];
        mv_hyper(th, d, &nu, T, L);
        expect_true((mv_npar(d) == 7 && nu == 16.0));
        expect_true((T[0 + 3 * 1] == 11 && T[0 + 3 * 2] == 12 &&
                    T[1 + 3 * 2] == 13));
        expect_true((T[1] == 0 && T[2] == 0 && T[5] == 0));
        for (int i = 0; i < d; i++)
            for (int j = 0; j < d; j++) {
                double s = 0;
                for (int l = 0; l < d; l++) s += T[l + d * i] * T[l + d * j];
                expect_true(L[i + d * j] == s);
            }
    }
}

context("log multivariate gamma and its derivatives") {
    test_that("special cases and worked value") {
        expect_true(lmgamma(3.7, 1) == lgamma(3.7));
        expect_true(lmgamma(3.7, 0) == 0.0);
        expect_true(close_rel(lmgamma(3, 2), 1.5501950, 1e-7));
        expect_true(dimgamma(3.7, 1) == Rf_digamma(3.7));
        expect_true((dimgamma(3.7, 0) == 0.0 && trimgamma(3.7, 0) == 0.0));
        expect_true(dimgamma(3, 2) == Rf_digamma(3) + Rf_digamma(2.5));
        expect_true(trimgamma(3, 2) == Rf_trigamma(3) + Rf_trigamma(2.5));
    }

    test_that("dimgamma and trimgamma are the derivatives of lmgamma") {
        const double h = 1e-5;
        for (int p = 1; p <= 5; p++) {
            const double x = 3.1 + p;
            expect_true(close_rel((lmgamma(x + h, p) - lmgamma(x - h, p)) /
                                  (2 * h), dimgamma(x, p), 1e-7));
            expect_true(close_rel((dimgamma(x + h, p) - dimgamma(x - h, p)) /
                                  (2 * h), trimgamma(x, p), 1e-7));
        }
    }
}

context("multivariate likelihood called natively") {
    test_that("the count argument is ignored") {
        int G = 1, d = 2;
        double th[4] = {0.2, -0.1, 0.3, 0.4}, g0[4], g99[4];
        FitData fd = {example_S, &G, &d, &example_n};
        double v0 = loglik(0, th, &fd), v99 = loglik(99, th, &fd);
        expect_true(std::memcmp(&v0, &v99, sizeof v0) == 0);
        Gloglik(0, th, g0, &fd);
        Gloglik(99, th, g99, &fd);
        expect_true(std::memcmp(g0, g99, sizeof g0) == 0);
    }

    test_that("no groups: value negative zero, gradient all zeros") {
        int G = 0, d = 2;
        double th[4] = {0.2, -0.1, 0.3, 0.4}, gr[4] = {1, 1, 1, 1};
        FitData fd = {example_S, &G, &d, &example_n};
        double v = loglik(4, th, &fd);
        expect_true((v == 0.0 && std::signbit(v)));
        Gloglik(4, th, gr, &fd);
        for (int k = 0; k < 4; k++)
            expect_true((gr[k] == 0.0 && !std::signbit(gr[k])));
    }
}

context("multivariate Hessian") {
    test_that("fHESS takes its parameter count from d") {
        int G = 0, d = 3;
        double th[7] = {0}, g0[7] = {0}, hess[49];
        FitData fd = {example_S, &G, &d, &example_n};
        counted_calls = 0;
        fHESS(th, &fd, g0, hess, counting_gradient);
        expect_true((counted_calls == 7 && counted_n == 7));
    }

    test_that("worked d = 1 Hessian") {
        int G = 1, d = 1, n = 5;
        double S = 2.0, th[2] = {0.0, 0.0}, g0[2], hess[4];
        FitData fd = {&S, &G, &d, &n};
        Gloglik(2, th, g0, &fd);
        fHESS(th, &fd, g0, hess, Gloglik);
        expect_true(std::fabs(hess[0] - 3.92223) < 1e-5);
        expect_true(std::fabs(hess[1] + 3.55556) < 1e-5);
        expect_true(hess[1] == hess[2]);
        expect_true(std::fabs(hess[3] - 160.0 / 81.0) < 1e-5);
        expect_true((th[0] == 0.0 && th[1] == 0.0));
    }

    test_that("d = 2 Hessian is exactly symmetric and its point unchanged") {
        int G = 1, d = 2;
        double th[4] = {0.3, -0.2, 0.1, 0.25}, saved[4], g0[4], hess[16];
        std::memcpy(saved, th, sizeof th);
        FitData fd = {example_S, &G, &d, &example_n};
        Gloglik(4, th, g0, &fd);
        fHESS(th, &fd, g0, hess, Gloglik);
        expect_true(std::memcmp(th, saved, sizeof th) == 0);
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                expect_true(std::memcmp(&hess[r + 4 * c], &hess[c + 4 * r],
                                        sizeof(double)) == 0);
        /* Upper triangle against the central difference of the gradient. */
        for (int i = 0; i < 4; i++) {
            double up[4], down[4], x = th[i], h = 1e-5;
            th[i] = x + h;
            Gloglik(4, th, up, &fd);
            th[i] = x - h;
            Gloglik(4, th, down, &fd);
            th[i] = x;
            for (int j = 0; j <= i; j++)
                expect_true(close_rel(hess[j + 4 * i],
                                      (up[j] - down[j]) / (2 * h), 1e-4));
        }
    }
}

#ifdef __GLIBC__
context("multivariate entries on R's error path") {
    test_that("an error raised inside leaves no scratch or context behind") {
        /* A leak is at least 32 bytes per call; allow a little noise.
         * tGloglik shares its context handling with tloglik. */
        const int calls = 2000;
        expect_true(heap_growth_over_errors(call_tgloglik_huge, calls) <
                    8L * calls);
        expect_true(heap_growth_over_errors(call_fhess_failing, calls) <
                    8L * calls);
    }
}
#endif
