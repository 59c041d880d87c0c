/* Unit tests of the robust priors' likelihood: the mixture of the single
 * priors' own objectives, group by group (loglikEV and loglik on one
 * group each, the outlier component by the scale inflated in theta), as
 * the oracle; the gradient against central differences. */
#include <testthat.h>

#include <cmath>
#include <vector>
#include <R.h>
#include <Rinternals.h>
#include "multivariate.h"
#include "robust.h"
#include "univariate.h"

namespace {

// Steps a 64-bit linear congruential state, which wraps modulo 2^64, and scales its top 53 bits by
// 2^53; the added half keeps the result above 0. R's own stream is not touched.
double next_unif(unsigned long long *state)
{
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((*state >> 11) + 0.5) / 9007199254740992.0;
}

/* G groups of n = 3..6 replicates: sums of squares (model 0, dimension
 * d) or sample covariance matrices of uniform noise at scales over two
 * orders of magnitude (model 1). */
struct Data {
    // fd points at this object's own G, d, stats and n, so a copy's fd would still refer to the
    // original; make_data therefore fills a Data in place.
    int model, G, d;
    std::vector<double> stats;
    std::vector<int> n;
    FitData fd;
};

void make_data(Data *x, int model, int G, int d, unsigned long long *st)
{
    x->model = model;
    x->G = G;
    x->d = d;
    x->n.assign(G, 0);
    const int dd = model == 0 ? 1 : d * d;
    x->stats.assign((size_t) G * dd, 0.0);
    std::vector<double> y(d);
    for (int g = 0; g < G; g++) {
        // k is at least d + 2, more rows than dimensions, so that a sample covariance matrix has
        // full rank.
        const int k = d + 2 + (int) (3 * next_unif(st));
        // Runs from e^-1 to e^4, about 0.37 to 55, so that some groups look like outliers.
        const double scale = std::exp(5 * next_unif(st) - 1);
        x->n[g] = k + 1;
        double *S = &x->stats[(size_t) g * dd];
        for (int r = 0; r < k; r++) {
            for (int i = 0; i < d; i++) y[i] = next_unif(st) - 0.5;
            // Correlates the first coordinate with the last, giving the matrices off-diagonal
            // terms; at d = 1 it just multiplies y[0] by 1.5.
            y[0] += 0.5 * y[d - 1];
            if (model == 0) {
                // Model 0 pools the squares of all d coordinates into one undivided sum, whereas
                // model 1 divides by k.
                for (int i = 0; i < d; i++) S[0] += scale * y[i] * y[i];
            } else {
                for (int j = 0; j < d; j++)
                    for (int i = 0; i < d; i++)
                        S[i + d * j] += scale * y[i] * y[j] / k;
            }
        }
    }
    // Set last, since the assign calls above may move the vectors' storage.
    x->fd = {x->stats.data(), &x->G, &x->d, x->n.data()};
}

/* The mixture's negative log-likelihood from the single objectives of
 * each group alone. */
double oracle(const Data *x, const double *par)
{
    // q counts the single prior's parameters; par[q] and par[q + 1] are the mixture's own two.
    const int d = x->d, q = x->model == 0 ? 2 : mv_npar(d);
    const int dd = x->model == 0 ? 1 : d * d;
    // Half a logistic, so the outlier weight stays below 1/2: par[q] = 0 gives 0.25, and minus
    // infinity gives 0.
    const double pi = 0.5 / (1.0 + std::exp(-par[q]));
    const double kappa = 1.0 + std::exp(par[q + 1]);
    std::vector<double> th0(par, par + q), th1(par, par + q);
    if (x->model == 0) {
        th1[1] += std::log(kappa);
    } else {
        // Multiplies the triangular factor by sqrt(kappa), and so the matrix built from it by
        // kappa. Diagonal entries are held as logs and get a shift, the others a factor: kappa = 4
        // adds log 2 to the former and doubles the latter.
        for (int k = 0; k < d; k++) th1[k + 1] += 0.5 * std::log(kappa);
        for (int i = d + 1; i < q; i++) th1[i] *= std::sqrt(kappa);
    }
    double s = 0.0;
    for (int g = 0; g < x->G; g++) {
        int one = 1, dim = d, ng = x->n[g];
        // A data set of one group, pointing into x's storage; the cast is needed because x is
        // const here.
        FitData f1 = {const_cast<double *>(&x->stats[(size_t) g * dd]), &one,
                      &dim, &ng};
        // The objectives return negative log-likelihoods, hence the sign change before
        // exponentiating.
        const double l0 = x->model == 0 ? -loglikEV(2, th0.data(), &f1)
                                        : -loglik(q, th0.data(), &f1);
        const double l1 = x->model == 0 ? -loglikEV(2, th1.data(), &f1)
                                        : -loglik(q, th1.data(), &f1);
        // The two components are mixed within each group before the log is taken, so the
        // objectives cannot be evaluated once over all groups and mixed afterwards.
        s += std::log((1 - pi) * std::exp(l0) + pi * std::exp(l1));
    }
    return -s;
}

struct Case {
    int model, d;
};

} // namespace

context("robust") {
    test_that("the mixture is the single objectives mixed, group by group") {
        // One state runs through all the cases, so adding or reordering cases changes the data of
        // those that follow.
        unsigned long long st = 19;
        const Case cases[] = {{0, 1}, {0, 3}, {1, 1}, {1, 2}, {1, 3}};
        for (const Case &c : cases) {
            Data x;
            make_data(&x, c.model, 40, c.d, &st);
            const int p = rb_npar(c.model, c.d);
            std::vector<double> par(p);
            for (int i = 0; i < p; i++) par[i] = next_unif(&st) - 0.5;
            par[0] = 0.8;
            void *ctx = rb_fit_new(c.model, &x.fd);
            const double v = rb_objective(p, par.data(), ctx);
            expect_true(std::fabs(v - oracle(&x, par.data()))
                        <= 1e-11 * std::fabs(v));
            /* pi = 0 is the single prior's objective */
            par[p - 2] = R_NegInf;
            // The single objectives read the same par without its last two entries. The context
            // has already served another point, so this also checks that nothing from that
            // evaluation lingers.
            const double single = c.model == 0
                ? loglikEV(2, par.data(), &x.fd)
                : loglik(p - 2, par.data(), &x.fd);
            expect_true(std::fabs(rb_objective(p, par.data(), ctx) - single)
                        <= 1e-12 * std::fabs(single));
            R_chk_free(ctx);
        }
    }

    test_that("the gradient is the objective's, by central differences") {
        unsigned long long st = 7;
        const Case cases[] = {{0, 2}, {1, 1}, {1, 2}, {1, 3}};
        for (const Case &c : cases) {
            Data x;
            make_data(&x, c.model, 60, c.d, &st);
            const int p = rb_npar(c.model, c.d);
            std::vector<double> par(p), gr(p), up(p), dn(p);
            for (int i = 0; i < p; i++) par[i] = next_unif(&st) - 0.5;
            par[p - 1] = 2.5;   /* kappa about 13: outliers and the rest */
            void *ctx = rb_fit_new(c.model, &x.fd);
            // Called on a fresh context, before any objective call, so the gradient has to work
            // without an earlier evaluation at this point.
            rb_gradient(p, par.data(), gr.data(), ctx);
            for (int i = 0; i < p; i++) {
                const double h = 1e-5;
                up = par;
                dn = par;
                up[i] += h;
                dn[i] -= h;
                // The truncation error is of order h^2 = 1e-10, which leaves room under the 1e-6
                // tolerance for the rounding error that dividing by 2h magnifies.
                const double num = (rb_objective(p, up.data(), ctx)
                                    - rb_objective(p, dn.data(), ctx)) / (2 * h);
                // The tolerance is absolute for gradient entries below 1 in size and relative
                // above, so entries near zero do not demand impossible accuracy.
                expect_true(std::fabs(num - gr[i])
                            <= 1e-6 * std::fmax(1.0, std::fabs(gr[i])));
            }
            R_chk_free(ctx);
        }
    }
}
