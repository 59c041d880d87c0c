/* Unit tests of the univariate variance model's likelihood, gradient and
 * Hessian, and of the forward-difference rule shared with the multivariate
 * model. */
#include <testthat.h>

#include <cmath>
#include <cstring>
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include "univariate.h"

namespace {

// Relative to y where |y| exceeds 1 and absolute below that, so an expected value near 0 does not
// demand an impossible relative precision. A NaN fails.
bool close_rel(double x, double y, double tol)
{
    return std::fabs(x - y) <= tol * std::fmax(1.0, std::fabs(y));
}

/* A small deterministic generator, so the tests leave R's stream alone. */
double next_unif(unsigned long long *state)
{
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The state wraps modulo 2^64. The shift keeps its top 53 bits, as many as a double's
    // significand holds, and the added half keeps the result above 0 after division by 2^53.
    return ((*state >> 11) + 0.5) / 9007199254740992.0;
}

/* Recorder standing in for a gradient routine: for each call it notes the
 * parameter count and returns, in every component, the sum of the point's
 * departures from the base point.  With g0 = 0 every difference quotient is
 * then (perturbed - saved)/divisor, exactly 1 when the divisor is the
 * effective step. */
struct Recorder {
    // Must point to an unperturbed copy of the parameters before the first call. It cannot be the
    // array passed to fHESSEV, which changes during the differencing.
    const double *base;
    int calls, last_n;
    double perturbed[16];
};
// Shared state between the test and recording_gradient, which ignores its data pointer. A test
// resets it before use, because calls indexes perturbed and that holds 16 entries.
Recorder rec;

void recording_gradient(int n, double *par, double *gr, void *)
{
    double s = 0.0;
    for (int k = 0; k < n; k++) s += par[k] - rec.base[k];
    for (int k = 0; k < n; k++) gr[k] = s;
    rec.perturbed[rec.calls++] = s;
    rec.last_n = n;
}

/* The likelihood and its gradient as first written, term by term with
 * plain lgamma and digamma differences: the oracle for the rearranged
 * evaluation wherever these forms are accurate (moderate a and b). */
double plain_loglikEV(const FitData *fd, const double *par)
{
    const int G = *fd->ngroups, d = *fd->dim;
    // The parameters are the logarithms of a and b, so the search is unconstrained while both stay
    // positive.
    const double a = std::exp(par[0]), b = std::exp(par[1]), twob = 2.0 * b;
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        // h is half the degrees of freedom d(n - 1) and must be positive here: with n = 1 it is 0
        // and lgamma(h) is infinite.
        const double h = (fd->nreps[g] - 1.0) * d * 0.5;
        const double u = fd->stats[g] / twob;
        s += std::lgamma(a + h) - std::lgamma(h) - std::lgamma(a) -
             std::log(twob) + (h - 1.0) * std::log(u) -
             (a + h) * std::log(1.0 + u);
    }
    // The sign is changed because the optimisers minimise.
    return -s;
}

void plain_GloglikEV(const FitData *fd, const double *par, double *gr)
{
    const int G = *fd->ngroups, d = *fd->dim;
    const double a = std::exp(par[0]), b = std::exp(par[1]), twob = 2.0 * b;
    double sa = 0.0, sb = 0.0;
    for (int g = 0; g < G; g++) {
        const double ss = fd->stats[g];
        const double h = (fd->nreps[g] - 1.0) * d * 0.5;
        // sa and sb collect the derivatives of the log likelihood with respect to a and b
        // themselves. The factors a and b at the end are the chain rule for log parameters, and
        // the minus signs match the negated likelihood.
        sa += Rf_digamma(a + h) - Rf_digamma(a) - std::log(1.0 + ss / twob);
        sb += (a + h) * ss / (twob * b + ss * b) - h / b;
    }
    gr[0] = -a * sa;
    gr[1] = -b * sb;
}

/* Relative difference of x from y. */
double rel_diff(double x, double y)
{
    // Purely relative, unlike close_rel, so it suits only references y that are not 0.
    return std::fabs(x - y) / std::fabs(y);
}

}  // namespace

context("univariate likelihood and gradient") {
    test_that("worked values and gradients") {
        struct Case {
            double ss;
            int n;
            double th0, th1, value, g0, g1;
        } cases[] = {
            {2.0, 3, 0.0, 0.0, 2.0794415416798357, -0.3068528194400547, 0.0},
            {4.0, 5, std::log(2.0), std::log(3.0), 2.4487676031721266,
             -0.6450154191346853, 0.4},
        };
        // First case by hand: a = b = 1, h = 1 and u = 2/2 = 1, so the log likelihood is -log 2 -
        // 2 log 2 and the value 3 log 2 = 2.0794. The gradient in log a is -(1 - log 2) = -0.3069,
        // and in log b it is -(2 * 2/4 - 1) = 0.
        for (const Case &c : cases) {
            int G = 1, d = 1, n = c.n;
            double ss = c.ss, par[2] = {c.th0, c.th1}, gr[2];
            FitData fd = {&ss, &G, &d, &n};
            expect_true(close_rel(loglikEV(2, par, &fd), c.value, 1e-14));
            GloglikEV(2, par, gr, &fd);
            expect_true(close_rel(gr[0], c.g0, 1e-14));
            // Absolute tolerance, since the expected component is 0 in the first case.
            expect_true(std::fabs(gr[1] - c.g1) <= 1e-14);
        }
    }

    test_that("no groups give negative zeros") {
        int G = 0, d = 1, n = 3;
        // gr starts at 1 so that the zeros must have been written by the call. An empty sum is +0
        // and its negation -0, which == cannot tell from +0; hence signbit.
        double ss = 2.0, par[2] = {0.3, -0.4}, gr[2] = {1.0, 1.0};
        FitData fd = {&ss, &G, &d, &n};
        double v = loglikEV(2, par, &fd);
        GloglikEV(2, par, gr, &fd);
        expect_true((v == 0.0 && std::signbit(v)));
        expect_true((gr[0] == 0.0 && std::signbit(gr[0])));
        expect_true((gr[1] == 0.0 && std::signbit(gr[1])));
    }

    test_that("the count is ignored; d and n enter only as d(n-1)/2") {
        int G = 3, d1 = 1, d2 = 2;
        // d(n - 1) is 2, 4, 6 in both sets. Comparing bytes demands identical bits, so the two
        // evaluations may not differ even in rounding.
        int n1[3] = {3, 5, 7}, n2[3] = {2, 3, 4};   /* same d(n - 1) */
        double ss[3] = {1.5, 4.0, 9.25}, par[2] = {0.7, -0.2};
        FitData f1 = {ss, &G, &d1, n1}, f2 = {ss, &G, &d2, n2};
        double v0 = loglikEV(0, par, &f1), v7 = loglikEV(7, par, &f1);
        double v2 = loglikEV(2, par, &f2);
        expect_true(std::memcmp(&v0, &v7, sizeof v0) == 0);
        expect_true(std::memcmp(&v0, &v2, sizeof v0) == 0);
        double g0[2], g7[2], g2[2];
        GloglikEV(0, par, g0, &f1);
        GloglikEV(7, par, g7, &f1);
        GloglikEV(2, par, g2, &f2);
        expect_true(std::memcmp(g0, g7, sizeof g0) == 0);
        expect_true(std::memcmp(g0, g2, sizeof g0) == 0);
    }

    test_that("a group with one replicate makes the value infinite") {
        // The second group has h = 0, where the log-gamma term is infinite. The gradient stays
        // finite because h enters it only through digamma(a + h) and as a plain factor.
        int G = 2, d = 1, n[2] = {4, 1};
        double ss[2] = {3.0, 1.0}, par[2] = {0.0, 0.0}, gr[2];
        FitData fd = {ss, &G, &d, n};
        double v = loglikEV(2, par, &fd);
        expect_true((std::isinf(v) && v > 0));
        GloglikEV(2, par, gr, &fd);
        expect_true((std::isfinite(gr[0]) && std::isfinite(gr[1])));
    }

    test_that("gradient matches central differences, d = 1 to 5") {
        unsigned long long state = 20240611ULL;
        for (int d = 1; d <= 5; d++) {
            int G = 12, n[12];
            double ss[12];
            for (int g = 0; g < G; g++) {
                // At least two replicates, so h is positive. The sums of squares then grow with
                // their degrees of freedom, which keeps the variances at ordinary size.
                n[g] = 2 + (int) (6 * next_unif(&state));
                ss[g] = d * (n[g] - 1) * (0.2 + 3 * next_unif(&state));
            }
            double par[2] = {2 * next_unif(&state) - 1,
                             2 * next_unif(&state) - 1};
            FitData fd = {ss, &G, &d, n};
            double gr[2];
            GloglikEV(2, par, gr, &fd);
            for (int k = 0; k < 2; k++) {
                // The error of a central difference shrinks with h squared, about 1e-10 here,
                // while the rounding of the two values is magnified by 1/(2h). The tolerance 1e-6
                // leaves room for both.
                const double x = par[k], h = 1e-5;
                par[k] = x + h;
                double up = loglikEV(2, par, &fd);
                par[k] = x - h;
                double down = loglikEV(2, par, &fd);
                // Restores the point before the next component is moved, since gr was computed at
                // the original one.
                par[k] = x;
                expect_true(close_rel((up - down) / (2 * h), gr[k], 1e-6));
            }
        }
    }
}

context("univariate likelihood keeps its precision") {
    test_that("agrees with the plain form where that is accurate") {
        /* Random data sets, d = 1 to 5, at shapes and scales within a few
         * orders of magnitude of 1. */
        unsigned long long state = 77ULL;
        double worst_v = 0.0, worst_g = 0.0;
        for (int rep = 0; rep < 200; rep++) {
            int G = 15, d = 1 + rep % 5, n[15];
            double ss[15];
            for (int g = 0; g < G; g++) {
                n[g] = 2 + (int) (8 * next_unif(&state));
                ss[g] = d * (n[g] - 1) * std::exp(4 * next_unif(&state) - 2);
            }
            // log a and log b fall between -4 and 4, so a and b range from about 0.018 to 55,
            // where subtracting log-gammas costs few digits.
            double par[2] = {8 * next_unif(&state) - 4,
                             8 * next_unif(&state) - 4};
            FitData fd = {ss, &G, &d, n};
            worst_v = std::fmax(worst_v, rel_diff(loglikEV(2, par, &fd),
                                                  plain_loglikEV(&fd, par)));
            double gr[2], ref[2];
            GloglikEV(2, par, gr, &fd);
            plain_GloglikEV(&fd, par, ref);
            /* Components on the scale of the whole gradient: one of them
             * can be near zero while the other is not. */
            const double scale = std::fmax(std::fabs(ref[0]),
                                           std::fabs(ref[1]));
            for (int k = 0; k < 2; k++)
                worst_g = std::fmax(worst_g,
                                    std::fabs(gr[k] - ref[k]) / scale);
        }
        expect_true(worst_v < 1e-12);
        expect_true(worst_g < 1e-12);
    }

    test_that("matches a 1500-bit evaluation from a -> 0 to a = 1e300") {
        /* Four groups, d = 2, along b/a = 1.7 and at extreme b; value and
         * gradient computed with Rmpfr at 1500 bits from the plain form. */
        int G = 4, d = 2, n[4] = {3, 4, 6, 5};
        double ss[4] = {0.8, 2.5, 6.0, 1.1};
        FitData fd = {ss, &G, &d, n};
        struct Point {
            // The first nine points have th1 = th0 + log 1.7; the last two hold th0 at 0.5 and
            // push b to its extremes. The h values 2, 3, 5, 4 sum to 14, which explains the
            // limits: for huge b the gradient in log b tends to 14, for tiny b to -4 exp(0.5) =
            // -6.595, and for a near 0 the one in log a tends to -4, one per group.
            double th0, th1, value, g0, g1;
        } ray[] = {
            {-300, -299.46937174893782, 1202.5802168295923253, -4.0000000000000000000, 1.2240860068222485755e-129},
            {-30, -29.469371748937828, 122.58021682960533665, -3.9999999999895879181, 2.2249591776571761077e-12},
            {-3, -2.4693717489378297, 16.062416422624597585, -3.8039905679887497724, 1.0308924004489257089},
            {0, 0.53062825106217038, 13.624708301021978489, -5.6402777642352340867, 6.6816467180693648430},
            {3, 3.5306282510621703, 16.378876705610404163, -10.144170861274553824, 10.521189685618235661},
            {30, 30.530628251062172, 16.792233723497200498, -10.941176470586547251, 10.941176470587400041},
            {100, 100.53062825106217, 16.792233723498014418, -10.941176470588229417, 10.941176470588229417},
            {300, 300.53062825106218, 16.792233723498169901, -10.941176470588272886, 10.941176470588272886},
            {690, 690.53062825106213, 16.792233723497547967, -10.941176470588099012, 10.941176470588099012},
            {0.5, -300, 1971.8074827053772252, 1969.3017339768953725, -6.5948850828005125874},
            {0.5, 300, 4191.7205628660037649, -8.8466232319657014959, 14.000000000000000000},
        };
        double worst_v = 0.0, worst_g = 0.0;
        for (const Point &p : ray) {
            double par[2] = {p.th0, p.th1}, gr[2];
            worst_v = std::fmax(worst_v, rel_diff(loglikEV(2, par, &fd),
                                                  p.value));
            GloglikEV(2, par, gr, &fd);
            worst_g = std::fmax(worst_g, rel_diff(gr[0], p.g0));
            // Each component is measured against its own reference, as none of these is 0. For
            // large a the component in log b approaches 14 - 10.4 / (2 * 1.7) = 10.941, where 10.4
            // is the sum of ss.
            worst_g = std::fmax(worst_g, rel_diff(gr[1], p.g1));
        }
        expect_true(worst_v < 1e-13);
        expect_true(worst_g < 1e-13);
        /* The limit a = infinity at b/a = 1.7: SS_g is 1.7 times a
         * chi-square variate with 2h degrees of freedom. */
        double limit = 0.0;
        // The density of SS_g is the chi-square density at ss / 1.7 divided by 1.7, hence the
        // subtracted log 1.7. The last argument asks for the log density.
        for (int g = 0; g < G; g++)
            limit -= Rf_dchisq(ss[g] / 1.7, d * (n[g] - 1.0), 1) -
                     std::log(1.7);
        double far[2] = {690.0, 690.0 + std::log(1.7)};
        expect_true(rel_diff(loglikEV(2, far, &fd), limit) < 1e-13);
    }
}

context("univariate fit") {
    test_that("Fit_F1 gives what the optimiser gives on loglikEV and GloglikEV") {
        /* The fit works on its own prepared context; its path, estimates,
         * gradient and Hessian must be those of the exported routines, bit
         * for bit.  Replicate counts in no order, some repeated. */
        unsigned long long state = 5ULL;
        int G = 300, d = 2, n[300];
        double ss[300];
        for (int g = 0; g < G; g++) {
            n[g] = 2 + (int) (7 * next_unif(&state));
            ss[g] = d * (n[g] - 1) * std::exp(2 * next_unif(&state) - 1);
        }
        FitData fd = {ss, &G, &d, n};
        for (int method = 0; method <= 1; method++) {
            // grcount and rgr start at the same odd value. The simplex search reports no gradient
            // count, so for method 0 both must still be -3; for method 1 they hold real counts.
            int trace = 0, mask[2] = {1, 1}, fail, fncount, grcount = -3;
            double start[2] = {0, 0}, fmin, est[2], gr[2], hess[4];
            Fit_F1(start, &trace, &fd, &fmin, est, &fail, &fncount, &grcount,
                   mask, &method, gr, hess);
            int rfail, rfn, rgr = -3;
            // A separate start, because vmmin overwrites its starting vector with the solution,
            // whereas nmmin writes it to rest.
            double rstart[2] = {0, 0}, rfmin, rest[2] = {0, 0}, rg[2], rh[4];
            if (method)
                vmmin(2, rstart, &rfmin, loglikEV, GloglikEV, 10000, 0, mask,
                      -1e200, 1e-8, 10, &fd, &rfn, &rgr, &rfail);
            else
                nmmin(2, rstart, rest, &rfmin, loglikEV, &rfail, -1e200,
                      1e-8, &fd, 1.0, 0.5, 2.0, 0, &rfn, 10000);
            // Brings vmmin's result to where nmmin leaves its own, so the checks below serve both
            // methods.
            if (method) std::memcpy(rest, rstart, sizeof rest);
            // The gradient must be taken at the final estimate first: fHESSEV uses it as the base
            // of its forward differences.
            GloglikEV(2, rest, rg, &fd);
            fHESSEV(rest, &fd, rg, rh, GloglikEV);
            expect_true(std::memcmp(est, rest, sizeof est) == 0);
            expect_true(std::memcmp(&fmin, &rfmin, sizeof fmin) == 0);
            expect_true((fail == rfail && fncount == rfn && grcount == rgr));
            expect_true(std::memcmp(gr, rg, sizeof gr) == 0);
            expect_true(std::memcmp(hess, rh, sizeof hess) == 0);
        }
    }
}

context("forward-difference Hessian") {
    test_that("univariate Hessian is symmetric and leaves its point alone") {
        int G = 4, d = 2, n[4] = {2, 3, 5, 4};
        double ss[4] = {0.8, 2.5, 6.0, 1.1};
        FitData fd = {ss, &G, &d, n};
        double par[2] = {0.4, -1.3}, saved[2], g0[2], hess[4];
        std::memcpy(saved, par, sizeof par);
        GloglikEV(2, par, g0, &fd);
        fHESSEV(par, &fd, g0, hess, GloglikEV);
        expect_true(std::memcmp(par, saved, sizeof par) == 0);
        // Forward differences taken along the two axes would seldom agree to the last bit, so
        // equal bytes mean the routine makes the off-diagonal entries equal itself.
        expect_true(std::memcmp(&hess[1], &hess[2], sizeof(double)) == 0);
        /* Against central second differences of the objective. */
        const double e = 1e-4;
        double pp[2], v[3][3];
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++) {
                // v[i + 1][j + 1] holds the objective at i steps in log a and j steps in log b,
                // with the centre at v[1][1].
                pp[0] = par[0] + i * e;
                pp[1] = par[1] + j * e;
                v[i + 1][j + 1] = loglikEV(2, pp, &fd);
            }
        double h00 = (v[2][1] - 2 * v[1][1] + v[0][1]) / (e * e);
        double h11 = (v[1][2] - 2 * v[1][1] + v[1][0]) / (e * e);
        // The mixed derivative comes from the four corners; 4 * e * e is the product of the two
        // spans of 2e.
        double h01 = (v[2][2] - v[2][0] - v[0][2] + v[0][0]) / (4 * e * e);
        expect_true(close_rel(hess[0], h00, 1e-4));
        expect_true(close_rel(hess[1], h01, 1e-4));
        expect_true(close_rel(hess[3], h11, 1e-4));
    }

    test_that("step 1e-7|x| (1e-7 at zero), divided by the effective step") {
        /* 0.1 + 1e-8 - 0.1 differs from 1e-8, so dividing by h itself would
         * not give exactly 1. */
        double par[2] = {0.1, 0.0}, saved[2] = {0.1, 0.0}, g0[2] = {0, 0};
        double hess[4];
        // Sets calls and the stored sums to zero and base to null, so base has to be assigned
        // afterwards.
        rec = Recorder();
        rec.base = saved;
        fHESSEV(par, nullptr, g0, hess, recording_gradient);
        expect_true((rec.calls == 2 && rec.last_n == 2));
        // One coordinate moves per call, so the recorded sum is its rounded step, here close to
        // 1e-8. The same expression is written out to obtain the same rounding.
        expect_true(rec.perturbed[0] == (0.1 + 1e-7 * 0.1) - 0.1);
        expect_true(rec.perturbed[1] == 1e-7);
        // The recorder returns the step in both components, so each quotient is step over step,
        // off the diagonal as well.
        for (int k = 0; k < 4; k++) expect_true(hess[k] == 1.0);
        expect_true(std::memcmp(par, saved, sizeof par) == 0);
    }
}
