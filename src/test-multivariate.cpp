/* Unit tests of the multivariate covariance model's native-only routines:
 * the theta -> (nu, Lambda) rule, the log multivariate gamma function and
 * its derivatives, loglik / Gloglik called directly, and fHESS. */
#include <testthat.h>

#include <cmath>
#include <cstring>
/* Heap measurements through mallinfo2 see nothing under AddressSanitizer,
 * which replaces the allocator; they run with glibc's own. */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_ASAN 1
#endif
#if defined(__GLIBC__) && !defined(QV_UNDER_ASAN)
#define QV_HEAP_CHECKS 1
#include <malloc.h>
#endif
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#ifdef QV_HEAP_CHECKS
#include <R_ext/Parse.h>
#endif
#include "fitcheck.h"
#include "matrix.h"
#include "multivariate.h"

namespace {

/* The likelihood and gradient as first written: determinant ratios inside
 * the logarithms, plain lgamma and digamma sums, and the gradient through
 * the dense Kronecker-structured Jacobian of vec(Lambda).  The oracle for
 * the rearranged evaluation wherever these forms are accurate. */
double plain_loglik(double *par, const FitData *fd)
{
    const int G = *fd->ngroups;
    int d = *fd->dim;
    const int dd = d * d;
    double *work = (double *) R_chk_calloc((size_t) 4 * dd, sizeof(double));
    double *T = work, *Lambda = work + dd, *U = work + 2 * dd,
           *A = work + 3 * dd;

    double nu;
    mv_hyper(par, d, &nu, T, Lambda);
    const double detL = det(Lambda, U, &d);
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const double n = (double) fd->nreps[g];
        double *S = fd->stats + (size_t) g * dd;
        const double a1 = (nu + n - d - 2) / 2, a2 = (n - 1) / 2,
                     a3 = (nu - d - 1) / 2;
        const double c = lmgamma(a1, d) - lmgamma(a2, d) - lmgamma(a3, d);
        const double detW = det(S, U, &d) * pow(n - 1, d);
        for (int k = 0; k < dd; k++) A[k] = Lambda[k] + (n - 1) * S[k];
        const double detA = det(A, U, &d);
        s += (n - d - 2) / 2 * log(detW / detA) + c
             + a3 * log(detL / detA) - (d + 1) / 2.0 * log(detA);
    }
    R_chk_free(work);
    return -s;
}

/* The dense arrays of the plain gradient. */
typedef struct {
    double *T, *Lambda, *Linv, *A, *Ainv, *scratch;   /* d x d */
    double *JT, *JU, *JL, *P;                         /* D x K */
    double *B1, *B2, *B3, *B4, *B5;                   /* D x D */
} GradWork;

double *carve(double **next, size_t len)
{
    double *p = *next;
    *next += len;
    return p;
}

void fill_call_arrays(GradWork *w, int d, double c3)
{
    const int D = d * d;
    const double *T = w->T;
    for (int a = 0; a < d; a++)
        for (int i = 0; i < d; i++)
            for (int j = 0; j < d; j++) {
                w->B1[(a * d + i) + D * (a * d + j)] = T[j + d * i];
                w->B2[(i * d + a) + D * (j * d + a)] = T[j + d * i];
                w->B3[(a * d + i) + D * (a * d + j)] = c3 * w->Linv[j + d * i];
            }
    for (int k = 0; k < d; k++) {
        w->JT[(k + d * k) + D * k] = T[k + d * k];
        w->JU[(k + d * k) + D * k] = T[k + d * k];
    }
    int col = d;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++, col++) {
            w->JT[(k + d * j) + D * col] = 1.0;
            w->JU[(j + d * k) + D * col] = 1.0;
        }
}

void jacobian_lambda(GradWork *w, int D, int K)
{
    for (int p = 0; p < K; p++)
        for (int r = 0; r < D; r++) {
            double s = 0.0;
            for (int t = 0; t < D; t++)
                s += w->JT[t + D * p] * w->B1[r + D * t]
                     + w->JU[t + D * p] * w->B2[r + D * t];
            w->JL[r + D * p] = s;
        }
}

void plain_Gloglik(double *par, double *gr, const FitData *fd)
{
    const int G = *fd->ngroups;
    int d = *fd->dim;
    const int dd = d * d, D = dd, K = mv_npar(d) - 1;
    const size_t len = (size_t) 6 * dd + (size_t) 4 * D * K
                       + (size_t) 5 * D * D;
    double *block = (double *) R_chk_calloc(len, sizeof(double));
    double *next = block;
    GradWork w;
    w.T = carve(&next, dd);
    w.Lambda = carve(&next, dd);
    w.Linv = carve(&next, dd);
    w.A = carve(&next, dd);
    w.Ainv = carve(&next, dd);
    w.scratch = carve(&next, dd);
    w.JT = carve(&next, (size_t) D * K);
    w.JU = carve(&next, (size_t) D * K);
    w.JL = carve(&next, (size_t) D * K);
    w.P = carve(&next, (size_t) D * K);
    w.B1 = carve(&next, (size_t) D * D);
    w.B2 = carve(&next, (size_t) D * D);
    w.B3 = carve(&next, (size_t) D * D);
    w.B4 = carve(&next, (size_t) D * D);
    w.B5 = carve(&next, (size_t) D * D);

    double nu;
    mv_hyper(par, d, &nu, w.T, w.Lambda);
    const double e0 = exp(par[0]);
    const double detL = det(w.Lambda, w.scratch, &d);
    for (int k = 0; k <= K; k++) gr[k] = 0.0;
    for (int k = 0; k < dd; k++) w.scratch[k] = w.Lambda[k];
    matinv(w.scratch, w.Linv, &d);

    const double c3 = (nu - d - 1) / 2;
    fill_call_arrays(&w, d, c3);
    jacobian_lambda(&w, D, K);

    for (int g = 0; g < G; g++) {
        const double n = (double) fd->nreps[g];
        const double *S = fd->stats + (size_t) g * dd;
        for (int k = 0; k < dd; k++) w.A[k] = w.Lambda[k] + (n - 1) * S[k];
        const double detA = det(w.A, w.scratch, &d);
        const double ratio = detL / detA;

        const double c4 = (nu + n - d - 2) / 2;
        double psi1 = 0.0, psi3 = 0.0;
        for (int l = 0; l < d; l++) psi1 += Rf_digamma(c4 - l / 2.0);
        for (int l = 0; l < d; l++) psi3 += Rf_digamma(c3 - l / 2.0);
        gr[0] = gr[0] - (log(ratio) + (psi1 - psi3)) * e0 * (d + 1);

        for (int k = 0; k < dd; k++) w.scratch[k] = w.A[k];
        matinv(w.scratch, w.Ainv, &d);
        for (int a = 0; a < d; a++)
            for (int i = 0; i < d; i++)
                for (int j = 0; j < d; j++)
                    w.B4[(a * d + i) + D * (a * d + j)] =
                        c4 * w.Ainv[i + d * j];
        for (int k = 0; k < D * D; k++) w.B5[k] = w.B3[k] - w.B4[k];

        for (int p = 0; p < K; p++)
            for (int r = 0; r < D; r++) {
                double s = 0.0;
                for (int t = 0; t < D; t++)
                    s += w.JL[t + D * p] * w.B5[r + D * t];
                w.P[r + D * p] = s;
            }
        for (int p = 0; p < K; p++)
            for (int i = 0; i < d; i++) gr[p + 1] -= w.P[(i + d * i) + D * p];
    }
    R_chk_free(block);
}

bool close_rel(double x, double y, double tol)
{
    return std::fabs(x - y) <= tol * std::fmax(1.0, std::fabs(y));
}

/* A small deterministic generator, so the tests leave R's stream alone. */
double next_unif(unsigned long long *state)
{
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((*state >> 11) + 0.5) / 9007199254740992.0;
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

#ifdef QV_HEAP_CHECKS
/* Bytes of the C heap in use, the blocks glibc maps on their own (large
 * ones) included, after a garbage collection so that R's own transient
 * objects do not blur the count. */
size_t heap_in_use()
{
    R_gc();
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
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
 * smaller of two rounds, each measured from the end of the round before
 * (a first round warms up), so that R enlarging its own heap once (its
 * contexts and conditions) is not taken for a leak, which shows in every
 * round.  From one round's end to the next: a collection at a round's
 * start may free what the one at the end of the round before left (some
 * 24 MB after the threaded tests), and would make that round's growth. */
long heap_growth_over_errors(SEXP (*body)(void *), int calls)
{
    long least = 0;
    size_t last = 0;
    for (int round = 0; round < 3; round++) {
        for (int k = 0; k < calls; k++)
            R_tryCatchError(body, NULL, ignore_error, NULL);
        const size_t now = heap_in_use();
        const long grew = (long) now - (long) last;
        if (round == 1 || (round == 2 && grew < least)) least = grew;
        last = now;
    }
    return least;
}

/* Evaluates R code in the global environment, for R-level settings. */
void eval_r(const char *code)
{
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(code));
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    for (R_xlen_t i = 0; i < XLENGTH(exprs); i++)
        Rf_eval(VECTOR_ELT(exprs, i), R_GlobalEnv);
    UNPROTECT(2);
}

/* A fit of a quarter of a second or more (d = 8, G = 32000; the bounded
 * fit's), to be stopped early by an elapsed-time limit: its context is 48
 * megabytes. */
struct LongFit {
    int G = 32000, d = 8, trace = 0, fail, fncount, grcount, method = 1;
    int mask[37], n[32000];
    double *S, start[37], fmin, est[37], gradient[37], hessian[37 * 37];
};
LongFit *long_fit;

SEXP call_long_fit(void *)
{
    LongFit *f = long_fit;
    for (int k = 0; k < 37; k++) f->start[k] = 0.0;
    FitData fd = {f->S, &f->G, &f->d, f->n};
    Fit_MVF1(f->start, &f->trace, &fd, &f->fmin, f->est, &f->fail,
             &f->fncount, &f->grcount, f->mask, &f->method, f->gradient,
             f->hessian);
    return R_NilValue;
}

/* Fills f with its data (stats from R_alloc) and makes it long_fit;
 * with spread > 0 each S_g is instead the sample covariance of n_g
 * normal vectors (R's generator) of covariance exp(spread (u - 1/2)) I,
 * u uniform: sampling and a spread beyond it, so that the prior df is
 * finite and a fit has to search for it. */
void fill_long_fit(LongFit *fit, double spread)
{
    unsigned long long state = 99ULL;
    const int G = fit->G, d = fit->d, dd = d * d;
    fit->S = (double *) R_alloc((size_t) G * dd, sizeof(double));
    for (int g = 0; g < G; g++) {
        fit->n[g] = d + 2 + g % 4;
        for (int i = 0; i < d; i++)
            for (int j = 0; j < d; j++)
                fit->S[g * dd + i + d * j] =
                    (i == j ? 1.0 + next_unif(&state) : 0.0) +
                    0.2 * next_unif(&state) * (i + j == d - 1);
    }
    for (int g = 0; g < G; g++)   /* symmetrise the anti-diagonal */
        for (int i = 0; i < d; i++)
            fit->S[g * dd + (d - 1 - i) + d * i] =
                fit->S[g * dd + i + d * (d - 1 - i)];
    if (spread > 0.0) {
        GetRNGstate();
        double x[8];
        for (int g = 0; g < G; g++) {
            double *Sg = fit->S + g * dd;
            const double sd = std::exp(0.5 * spread *
                                       (next_unif(&state) - 0.5));
            const int k = fit->n[g] - 1;
            for (int j = 0; j < dd; j++) Sg[j] = 0.0;
            for (int r = 0; r < k; r++) {
                for (int i = 0; i < d; i++) x[i] = sd * norm_rand();
                for (int j = 0; j < d; j++)
                    for (int i = 0; i < d; i++)
                        Sg[i + d * j] += x[i] * x[j] / k;
            }
        }
        PutRNGstate();
    }
    for (int k = 0; k < 37; k++) fit->mask[k] = 1;
    long_fit = fit;
}

/* The R-facing bounded fit of the same data on two threads: its
 * evaluations share one context of the whitened summaries, made during
 * the fit. */
SEXP call_long_bounded_fit(void *)
{
    LongFit *f = long_fit;
    int model = 1, first = 0, threads = 2, optim[3] = {0, 0, 0};
    int outcome[8], evaluations[2];
    double limit[1 + 64];
    Fit_bounded(&model, f->S, &f->G, &f->d, f->n, &f->trace, &f->method,
                &first, f->est, &f->fmin, f->gradient, f->hessian, optim,
                outcome, limit, evaluations, &threads);
    return R_NilValue;
}

int interrupted;
SEXP note_interrupt(SEXP cond, void *)
{
    SEXP msg = PROTECT(Rf_eval(PROTECT(Rf_lang2(
        Rf_install("conditionMessage"), cond)), R_GlobalEnv));
    interrupted += std::strstr(CHAR(STRING_ELT(msg, 0)),
                               "elapsed time limit") != NULL;
    UNPROTECT(2);
    return R_NilValue;
}

/* Heap growth over three runs of body a round, each stopped by an
 * elapsed-time limit of 0.05 s: the smaller of two rounds (as in
 * heap_growth_over_errors).  The stops are counted in interrupted, from
 * zero. */
long heap_growth_over_stops(SEXP (*body)(void *))
{
    interrupted = 0;
    long least = 0;
    for (int round = 0; round < 2; round++) {
        const size_t before = heap_in_use();
        for (int k = 0; k < 3; k++) {
            eval_r("setTimeLimit(elapsed = 0.05, transient = TRUE)");
            R_tryCatchError(body, NULL, note_interrupt, NULL);
            eval_r("setTimeLimit()");
        }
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

context("multivariate likelihood keeps its precision") {
    test_that("agrees with the plain dense form on random cases, d = 1 to 8") {
        /* Per d, random data sets (G = 20, n from d + 1 to d + 6, S_g =
         * B B'/(d + 3) + 0.1 I with B uniform) at moderate theta. */
        unsigned long long state = 4242ULL;
        double worst_v = 0.0, worst_g = 0.0;
        for (int d = 1; d <= 8; d++) {
            const int q = mv_npar(d), dd = d * d;
            for (int rep = 0; rep < 6; rep++) {
                int G = 20, n[20];
                double S[20 * 64], par[37], gr[37], ref[37];
                for (int g = 0; g < G; g++) {
                    n[g] = d + 1 + (int) (6 * next_unif(&state));
                    double B[8 * 11];
                    for (int k = 0; k < d * (d + 3); k++)
                        B[k] = 2 * next_unif(&state) - 1;
                    for (int i = 0; i < d; i++)
                        for (int j = 0; j < d; j++) {
                            double t = i == j ? 0.1 : 0.0;
                            for (int l = 0; l < d + 3; l++)
                                t += B[i + d * l] * B[j + d * l] / (d + 3);
                            S[g * dd + i + d * j] = t;
                        }
                }
                par[0] = 3.5 * next_unif(&state) - 1.5;
                for (int k = 1; k <= d; k++)
                    par[k] = 1.4 * next_unif(&state) - 0.7;
                for (int k = d + 1; k < q; k++)
                    par[k] = next_unif(&state) - 0.5;
                FitData fd = {S, &G, &d, n};
                worst_v = std::fmax(worst_v,
                                    std::fabs(loglik(q, par, &fd) -
                                              plain_loglik(par, &fd)) /
                                        std::fabs(plain_loglik(par, &fd)));
                Gloglik(q, par, gr, &fd);
                plain_Gloglik(par, ref, &fd);
                double scale = 0.0;
                for (int k = 0; k < q; k++)
                    scale = std::fmax(scale, std::fabs(ref[k]));
                for (int k = 0; k < q; k++)
                    worst_g = std::fmax(worst_g,
                                        std::fabs(gr[k] - ref[k]) / scale);
            }
        }
        expect_true(worst_v < 1e-12);
        expect_true(worst_g < 1e-12);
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

#ifdef QV_HEAP_CHECKS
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

    test_that("a fit stopped by a time limit releases its context") {
        /* Each round the limit fires inside the fit (BFGS, its gradients
         * or the Hessian); the fit's context (3 G d^2 doubles, 48 MB) and
         * every scratch block must be gone afterwards. */
        LongFit fit;
        fill_long_fit(&fit, 0.0);
        const long least = heap_growth_over_stops(call_long_fit);
        expect_true(interrupted == 6);
        expect_true(least < 64L * 1024);
    }

    test_that("a threaded fit stopped by a time limit releases its shared context") {
        /* the shared context (48 MB) is made at the fit's first
         * evaluation and must be gone after every stop; the groups'
         * scales spread, so that the fit searches for a finite df */
        LongFit fit;
        fill_long_fit(&fit, 3.0);
        const long least = heap_growth_over_stops(call_long_bounded_fit);
        expect_true(interrupted == 6);
        expect_true(least < 64L * 1024);
    }
}
#endif
