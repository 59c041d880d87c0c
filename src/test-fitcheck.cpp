/* Unit tests of the verification of a fit: each way a fit can fail is
 * caught, a fit on the lower bound counts only where the likelihood does
 * not gain away from it, and the standardised fit maps back exactly; the
 * polish's secant update of the Hessian; the bounded fit of the R-facing
 * entry reaches the minimum of the unbounded one. */
#include <testthat.h>

#include <cmath>
#include <cstring>
#include "fitcheck.h"
#include "fit-internal.h"

#include <Rmath.h>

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

namespace {

/* H s for the 3 x 3 H. */
void times(const double *H, const double *s, double *out)
{
    for (int i = 0; i < 3; i++) {
        out[i] = 0.0;
        for (int j = 0; j < 3; j++) out[i] += H[i + 3 * j] * s[j];
    }
}

/* The run layout (est, gradient) of two points x0 and x0 + s with the
 * gradient of the quadratic of Hessian A: g0 and g0 + A s. */
struct SecantCase {
    double H[9] = {4, 1, 0, 1, 3, 0.5, 0, 0.5, 2};
    double A[9] = {5, 1, 0.2, 1, 4, 0, 0.2, 0, 3};
    double from[6] = {0.3, -1.0, 2.0, 0.1, 0.2, -0.3};
    double to[6];
    explicit SecantCase(const double *s)
    {
        double As[3];
        times(A, s, As);
        for (int i = 0; i < 3; i++) {
            to[i] = from[i] + s[i];
            to[3 + i] = from[3 + i] + As[i];
        }
    }
};

} // namespace

context("polish: secant update") {
    test_that("the updated Hessian meets the secant condition, symmetric "
              "and positive definite, in the free parameters only") {
        const double s[3] = {0.1, -0.2, 0.05};
        const int all[3] = {1, 1, 1}, some[3] = {1, 0, 1};
        for (const int *free : {all, some}) {
            SecantCase c(s);
            double work[9];
            expect_true(verified::secant_update(3, free, c.from, c.to, c.H,
                                                work));
            double sf[3], y[3], Hs[3];
            for (int i = 0; i < 3; i++) {
                sf[i] = free[i] ? s[i] : 0.0;
                y[i] = free[i] ? c.to[3 + i] - c.from[3 + i] : 0.0;
            }
            times(c.H, sf, Hs);
            for (int i = 0; i < 3; i++) {
                expect_true(std::fabs(Hs[i] - y[i]) <= 1e-13);
                for (int j = 0; j < 3; j++)
                    expect_true(c.H[i + 3 * j] == c.H[j + 3 * i]);
            }
            double L[9];
            std::memcpy(L, c.H, sizeof L);
            expect_true(verified::cholesky_lower(L, 3));
        }
    }

    test_that("a step of negative curvature leaves the Hessian as it was") {
        const double s[3] = {0.1, -0.2, 0.05};
        SecantCase c(s);
        for (int i = 0; i < 3; i++)
            c.to[3 + i] = c.from[3 + i] - s[i];   /* y's < 0 */
        double before[9], work[9];
        std::memcpy(before, c.H, sizeof before);
        const int all[3] = {1, 1, 1};
        expect_false(verified::secant_update(3, all, c.from, c.to, c.H,
                                             work));
        expect_true(std::memcmp(before, c.H, sizeof before) == 0);
    }
}

namespace {

/* The outputs of one verified fit through a .C entry. */
struct EntryFit {
    double est[4], fmin, gradient[4], hessian[16], limit[5];
    int optim[3] = {0, 0, 0}, outcome[8], evaluations[2] = {-1, -1};
};

/* Fit_bounded, and Fit_verified as the R-facing fit ran before it (the
 * same start and rescues, every run to its optimiser's end). */
void fit_both(int model, double *stats, int G, int d, int *nreps,
              EntryFit *bounded, EntryFit *plain)
{
    int trace = 0, method = 1, first = 0, zero_first = 0, threads = 1;
    Fit_bounded(&model, stats, &G, &d, nreps, &trace, &method, &first,
                bounded->est, &bounded->fmin, bounded->gradient,
                bounded->hessian, bounded->optim, bounded->outcome,
                bounded->limit, bounded->evaluations, &threads);
    Fit_verified(&model, stats, &G, &d, nreps, &trace, &method, &zero_first,
                 plain->est, &plain->fmin, plain->gradient, plain->hessian,
                 plain->optim, plain->outcome, plain->limit);
}

/* (a - b)' H (a - b): the difference of two estimates in squared
 * standard errors. */
double se_distance(const double *a, const double *b, const double *H, int p)
{
    double s = 0.0;
    for (int i = 0; i < p; i++)
        for (int j = 0; j < p; j++)
            s += (a[i] - b[i]) * H[i + p * j] * (a[j] - b[j]);
    return s;
}

/* Sums of squares of G = 400 groups of 3 to 5 replicates: chi-square
 * quantiles times variances whose logs spread by spread (0: none beyond
 * sampling). */
void invgamma_sums(double spread, double *ss, int *nreps)
{
    for (int g = 0; g < 400; g++) {
        nreps[g] = 3 + g % 3;
        const double q = Rf_qchisq((g % 50 + 0.5) / 50, nreps[g] - 1.0, 1,
                                   0);
        ss[g] = q * std::exp(spread * std::sin(1.7 * g));
    }
}

/* G = 400 covariance matrices (d = 2) of 6 replicates, each variance a
 * chi-square quantile over 5 times exp(spread sin), correlations
 * 0.4 sin(0.9 g). */
void invwishart_stack(double spread, double *S, int *nreps)
{
    for (int g = 0; g < 400; g++) {
        nreps[g] = 6;
        const double a = Rf_qchisq((g % 40 + 0.5) / 40, 5.0, 1, 0) / 5.0 *
                         std::exp(spread * std::sin(1.7 * g));
        const double b = Rf_qchisq(((g * 7) % 40 + 0.5) / 40, 5.0, 1, 0) /
                         5.0 * std::exp(spread * std::cos(1.3 * g));
        const double r = 0.4 * std::sin(0.9 * g) * std::sqrt(a * b);
        double *Sg = S + 4 * g;
        Sg[0] = a;
        Sg[1] = Sg[2] = r;
        Sg[3] = b;
    }
}

} // namespace

context("bounded fit") {
    test_that("the bounded fit reaches the unbounded fit's minimum and "
              "counts its evaluations") {
        static double ss[400], S[1600];
        static int nreps[400];
        for (double spread : {0.0, 0.8}) {
            for (int model = 0; model <= 1; model++) {
                const int p = model == 0 ? 2 : 4, d = model == 0 ? 1 : 2;
                double *stats = model == 0 ? ss : S;
                if (model == 0)
                    invgamma_sums(spread, ss, nreps);
                else
                    invwishart_stack(spread, S, nreps);
                EntryFit bounded, plain;
                fit_both(model, stats, 400, d, nreps, &bounded, &plain);
                expect_true(bounded.outcome[2] == 1);
                expect_true(plain.outcome[2] == 1);
                expect_true(bounded.outcome[3] == plain.outcome[3]);
                expect_true(std::fabs(bounded.fmin - plain.fmin) <=
                            1e-10 * std::fabs(plain.fmin));
                if (plain.outcome[3] == 0)
                    expect_true(se_distance(bounded.est, plain.est,
                                            plain.hessian, p) <= 1e-10);
                /* every run's gradient and Hessian are counted, and the
                 * reported run's objective evaluations among all (a start
                 * no better than the limit heads for it without a run's
                 * gradients) */
                expect_true(bounded.evaluations[0] >= bounded.optim[1]);
                if (bounded.outcome[3] == 0)
                    expect_true(bounded.evaluations[1] >= p + 1);
            }
        }
    }
}

context("polish: the inverse-gamma Hessian") {
    test_that("the analytic Hessian is the derivative of the gradient") {
        static double ss[400];
        static int nreps[400];
        invgamma_sums(0.8, ss, nreps);
        int G = 400, d = 3;
        FitData data = {ss, &G, &d, nreps};
        FitWork w;
        double *block = (double *) S_alloc(
            (long) fitwork_doubles(PRIOR_INVGAMMA, G, d), sizeof(double));
        int *iblock = (int *) S_alloc((long) fitwork_ints(PRIOR_INVGAMMA, d),
                                      sizeof(int));
        fitwork_setup(&w, block, iblock, PRIOR_INVGAMMA, &data);
        void *ctx = uv_fit_new(&w.stdata);
        /* from a small df to a large one, the scale off its optimum */
        const double points[4][2] = {{-2.0, -1.5}, {0.5, 0.2}, {3.0, 3.5},
                                     {9.0, 9.1}};
        for (const auto &pt : points) {
            double theta[2] = {pt[0], pt[1]}, g0[2], numeric[4], exact[4];
            uv_fit_gradient(2, theta, g0, ctx);
            forward_difference_hessian(2, theta, ctx, g0, numeric,
                                       uv_fit_gradient);
            verified::invgamma_hessian(&w, theta, exact);
            for (int k = 0; k < 4; k++)
                expect_true(std::fabs(exact[k] - numeric[k]) <=
                            1e-5 * (std::fabs(numeric[0]) +
                                    std::fabs(numeric[3])));
            expect_true(exact[1] == exact[2]);
        }
        R_chk_free(ctx);
    }
}

namespace {

/* G covariance matrices (d = 2) with ragged counts 4..7 (and one group
 * of far_count, when positive), their variances spread by exp(sin). */
void spread_stack(int G, int far_count, double *S, int *nreps)
{
    for (int g = 0; g < G; g++) {
        nreps[g] = 4 + g % 4;
        const double a = Rf_qchisq((g % 97 + 0.5) / 97, 3.0, 1, 0) / 3.0 *
                         std::exp(0.7 * std::sin(1.7 * g));
        const double b = Rf_qchisq(((g * 7) % 89 + 0.5) / 89, 3.0, 1, 0) /
                         3.0 * std::exp(0.5 * std::cos(1.3 * g));
        const double r = 0.3 * std::sin(0.9 * g) * std::sqrt(a * b);
        double *Sg = S + 4 * g;
        Sg[0] = a;
        Sg[1] = Sg[2] = r;
        Sg[3] = b;
    }
    if (far_count > 0)
        nreps[G - 1] = far_count;
}

/* What the set-up of a fit on threads threads (0: the plain passes)
 * makes: the whitened or rescaled pooled covariance and shift, the
 * limit and the moment start; then the limit and the moment start of the
 * plain passes on the same standardised summaries. */
struct SetupNumbers {
    double pooled[4], shift, limit, start[4];
    double plain_limit, plain_start[4];
};

SetupNumbers setup_numbers(FitData *data, bool whiten, int threads)
{
    const int G = *data->ngroups, d = *data->dim;
    FitWork w;
    double *block = (double *) S_alloc(
        (long) fitwork_doubles(PRIOR_INVWISHART, G, d), sizeof(double));
    int *iblock = (int *) S_alloc((long) fitwork_ints(PRIOR_INVWISHART, d),
                                  sizeof(int));
    fitwork_layout(&w, block, iblock, PRIOR_INVWISHART, data);
    w.threads = threads;
    if (whiten)
        fitwork_whiten(&w);
    else
        fitwork_standardise(&w);
    SetupNumbers out;
    std::memcpy(out.pooled, w.pooled, sizeof out.pooled);
    out.shift = w.shift;
    out.limit = verified::limit_std(&w);
    verified::moment_start_std(&w, out.start);
    w.threads = 0;
    out.plain_limit = verified::limit_std(&w);
    verified::moment_start_std(&w, out.plain_start);
    return out;
}

/* Whether x agrees with the plain y: the pooled covariance to 1e-12 of
 * its largest entry, the shift and the limit to 1e-12 relative, the
 * moment start to 1e-9 in theta (its excess spread is a difference of
 * sums that cancel). */
bool agrees_with_plain(const SetupNumbers &x, const SetupNumbers &y)
{
    double scale = 0.0;
    for (double v : y.pooled) scale = std::fmax(scale, std::fabs(v));
    bool ok = true;
    for (int k = 0; k < 4; k++) {
        ok = ok && std::fabs(x.pooled[k] - y.pooled[k]) <= 1e-12 * scale;
        ok = ok && std::fabs(x.start[k] - y.start[k]) <= 1e-9;
    }
    return ok && std::fabs(x.shift - y.shift) <= 1e-12 * std::fabs(y.shift) &&
           std::fabs(x.limit - y.limit) <= 1e-12 * std::fabs(y.limit);
}

} // namespace

context("threaded set-up passes") {
    test_that("chunked set-up passes give the plain numbers to rounding, "
              "the same at any thread count") {
        /* several chunks of every pass: some 175000 groups a chunk of the
         * variances' sums, fewer of the others' */
        int G = 200000, d = 2;
        /* the test's R_alloc blocks (some 60 MB) are released at its end,
         * not only when the C++ tests are done */
        const void *vmax = vmaxget();
        double *S = (double *) R_alloc((size_t) G * 4, sizeof(double));
        int *nreps = (int *) R_alloc((size_t) G, sizeof(int));
        for (int far_count : {0, 70000}) {
            spread_stack(G, far_count, S, nreps);
            FitData data = {S, &G, &d, nreps};
            for (bool whiten : {true, false}) {
                const SetupNumbers plain = setup_numbers(&data, whiten, 0);
                const SetupNumbers one = setup_numbers(&data, whiten, 1);
                expect_true(agrees_with_plain(one, plain));
                for (int threads : {2, 8}) {
                    const SetupNumbers many =
                        setup_numbers(&data, whiten, threads);
                    expect_true(std::memcmp(&many, &one, sizeof one) == 0);
                }
                /* counts too spread for a table of their terms: the limit
                 * and the moments take the plain passes */
                expect_true((one.limit == one.plain_limit) ==
                            (far_count > 0));
                expect_true((std::memcmp(one.start, one.plain_start,
                                         sizeof one.start) == 0) ==
                            (far_count > 0));
            }
        }
        vmaxset(vmax);
    }
}
