/* Unit tests of the scaled-shape model's likelihood and gradient: the
 * plain form of the marginal density of the W_g (shape R = M/b, b =
 * |M|^(1/d), every constant written out) as the oracle, its gradient in
 * dense matrix form, the inverse-gamma model at d = 1, and the limit of
 * infinite shape. */
#include <testthat.h>

#include <cmath>
#include <cstring>
#include <vector>
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include "matrix.h"
#include "multivariate.h"
#include "scaledshape.h"
#include "univariate.h"

namespace {

/* A small deterministic generator, so the tests leave R's stream alone. */
double next_unif(unsigned long long *state)
{
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((*state >> 11) + 0.5) / 9007199254740992.0;
}

/* A random data set: G sample covariance matrices S_g = X'X/k of k_g
 * rows of uniform noise mixed by a fixed matrix, with n_g = k_g + 1. */
struct DataSet {
    int G, d;
    std::vector<double> S;
    std::vector<int> n;
    FitData fd;
};

void make_data(DataSet *ds, int G, int d, unsigned long long *state)
{
    ds->G = G;
    ds->d = d;
    ds->S.assign((size_t) G * d * d, 0.0);
    ds->n.assign(G, 0);
    std::vector<double> mix(d * d), x(d), y(d);
    for (int k = 0; k < d * d; k++) mix[k] = next_unif(state) - 0.5;
    for (int k = 0; k < d; k++) mix[k + d * k] += 1.5;
    for (int g = 0; g < G; g++) {
        const int k = d + (int) (5 * next_unif(state));
        const double scale = std::exp(2 * next_unif(state) - 1);
        ds->n[g] = k + 1;
        double *S = &ds->S[(size_t) g * d * d];
        for (int r = 0; r < k; r++) {
            for (int i = 0; i < d; i++) x[i] = next_unif(state) - 0.5;
            for (int i = 0; i < d; i++) {
                y[i] = 0.0;
                for (int j = 0; j < d; j++) y[i] += mix[i + d * j] * x[j];
            }
            for (int j = 0; j < d; j++)
                for (int i = 0; i < d; i++)
                    S[i + d * j] += scale * y[i] * y[j] / k;
        }
    }
    ds->fd = {ds->S.data(), &ds->G, &ds->d, ds->n.data()};
}

/* Determinant and inverse by the kernel's LU routines, on copies. */
double plain_det(const double *A, int d)
{
    std::vector<double> B(A, A + d * d), U(d * d);
    return det(B.data(), U.data(), &d);
}

void plain_inverse(const double *A, int d, double *Ainv)
{
    std::vector<double> B(A, A + d * d);
    matinv(B.data(), Ainv, &d);
}

/* The log-likelihood as the model states it: with b = |M|^(1/d) and
 * R = M/b, per group
 *   -(k/2) log|R| + a log b - lgamma(a) + lgamma(a + dk/2)
 *   - (a + dk/2) log(b + tr(R^-1 W)/2)
 *   + (k - d - 1)/2 log|W| - (k d/2) log 2 - log Gamma_d(k/2),
 * negated. */
double plain_ss_loglik(const FitData *fd, const double *par)
{
    const int G = *fd->ngroups, d = *fd->dim, dd = d * d;
    std::vector<double> T(dd), M(dd), R(dd), Rinv(dd), W(dd);
    double nu;
    mv_hyper(par, d, &nu, T.data(), M.data());
    const double a = std::exp(par[0]);
    const double b = std::pow(plain_det(M.data(), d), 1.0 / d);
    for (int k = 0; k < dd; k++) R[k] = M[k] / b;
    plain_inverse(R.data(), d, Rinv.data());
    const double logdetR = std::log(plain_det(R.data(), d));
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const double k = fd->nreps[g] - 1.0, h = d * k / 2;
        for (int e = 0; e < dd; e++) W[e] = k * fd->stats[(size_t) g * dd + e];
        double t = 0.0;
        for (int i = 0; i < d; i++)
            for (int j = 0; j < d; j++) t += Rinv[i + d * j] * W[j + d * i];
        s += -k / 2 * logdetR + a * std::log(b) - std::lgamma(a)
             + std::lgamma(a + h) - (a + h) * std::log(b + t / 2)
             + (k - d - 1) / 2 * std::log(plain_det(W.data(), d))
             - k * d / 2 * M_LN2 - lmgamma(k / 2, d);
    }
    return -s;
}

/* Its gradient in dense form: in a, sum of psi(a + h) - psi(a) -
 * log(1 + tr(M^-1 W)/2); in M, -(K/2) M^-1 + sum (a + h)/(2 + tr(M^-1
 * W)) M^-1 W M^-1; in T, 2 T times that; then the chain rule to theta. */
void plain_ss_gradient(const FitData *fd, const double *par, double *gr)
{
    const int G = *fd->ngroups, d = *fd->dim, dd = d * d;
    std::vector<double> T(dd), M(dd), Minv(dd), W(dd), A(dd, 0.0), GM(dd),
        tmp(dd);
    double nu;
    mv_hyper(par, d, &nu, T.data(), M.data());
    plain_inverse(M.data(), d, Minv.data());
    const double a = std::exp(par[0]);
    double sa = 0.0, K = 0.0;
    for (int g = 0; g < G; g++) {
        const double k = fd->nreps[g] - 1.0, h = d * k / 2;
        K += k;
        for (int e = 0; e < dd; e++) W[e] = k * fd->stats[(size_t) g * dd + e];
        double t = 0.0;
        for (int i = 0; i < d; i++)
            for (int j = 0; j < d; j++) t += Minv[i + d * j] * W[j + d * i];
        sa += Rf_digamma(a + h) - Rf_digamma(a) - std::log(1 + t / 2);
        for (int e = 0; e < dd; e++) A[e] += (a + h) / (2 + t) * W[e];
    }
    /* GM = -(K/2) Minv + Minv A Minv */
    for (int i = 0; i < d; i++)
        for (int j = 0; j < d; j++) {
            double s = 0.0;
            for (int l = 0; l < d; l++) s += A[i + d * l] * Minv[l + d * j];
            tmp[i + d * j] = s;
        }
    for (int i = 0; i < d; i++)
        for (int j = 0; j < d; j++) {
            double s = 0.0;
            for (int l = 0; l < d; l++) s += Minv[i + d * l] * tmp[l + d * j];
            GM[i + d * j] = s - K / 2 * Minv[i + d * j];
        }
    gr[0] = -a * sa;
    int idx = d + 1;
    for (int i = 0; i < d; i++)
        for (int j = i; j < d; j++) {
            double z = 0.0;
            for (int l = 0; l < d; l++) z += 2 * T[i + d * l] * GM[l + d * j];
            if (i == j)
                gr[i + 1] = -z * T[i + d * i];
            else
                gr[idx++] = -z;
        }
}

void random_theta(int d, double *par, unsigned long long *state)
{
    const int q = mv_npar(d);
    par[0] = 4 * next_unif(state) - 1.5;
    for (int k = 1; k < q; k++)
        par[k] = k <= d ? 1.5 * next_unif(state) - 0.75
                        : next_unif(state) - 0.5;
}

double rel_diff(double x, double y)
{
    return std::fabs(x - y) / std::fmax(1.0, std::fabs(y));
}

}  // namespace

context("scaled-shape likelihood and gradient") {
    test_that("worked value at d = 1") {
        /* n = 5, S = 2 (W = 8), a = b = 1: 2 log 2 - 3 log 5, negated */
        int G = 1, d = 1, n = 5;
        double S = 2.0, par[2] = {0.0, 0.0};
        FitData fd = {&S, &G, &d, &n};
        expect_true(rel_diff(ss_loglik(2, par, &fd),
                             3 * std::log(5.0) - 2 * std::log(2.0)) < 1e-15);
    }

    test_that("agrees with the plain form, d = 1 to 4") {
        unsigned long long state = 314ULL;
        double worst_v = 0.0, worst_g = 0.0;
        for (int rep = 0; rep < 80; rep++) {
            DataSet ds;
            const int d = 1 + rep % 4;
            make_data(&ds, 7, d, &state);
            double par[11], gr[11], ref[11];
            random_theta(d, par, &state);
            const int q = mv_npar(d);
            worst_v = std::fmax(worst_v,
                                rel_diff(ss_loglik(q, par, &ds.fd),
                                         plain_ss_loglik(&ds.fd, par)));
            ss_gradient(q, par, gr, &ds.fd);
            plain_ss_gradient(&ds.fd, par, ref);
            double scale = 0.0;
            for (int k = 0; k < q; k++)
                scale = std::fmax(scale, std::fabs(ref[k]));
            for (int k = 0; k < q; k++)
                worst_g = std::fmax(worst_g, std::fabs(gr[k] - ref[k]) / scale);
        }
        expect_true(worst_v < 1e-12);
        expect_true(worst_g < 1e-12);
    }

    test_that("the dense gradient matches central differences") {
        unsigned long long state = 2718ULL;
        for (int d = 1; d <= 4; d++) {
            DataSet ds;
            make_data(&ds, 9, d, &state);
            double par[11], gr[11];
            random_theta(d, par, &state);
            plain_ss_gradient(&ds.fd, par, gr);
            for (int k = 0; k < mv_npar(d); k++) {
                const double x = par[k], h = 1e-5;
                par[k] = x + h;
                const double up = plain_ss_loglik(&ds.fd, par);
                par[k] = x - h;
                const double down = plain_ss_loglik(&ds.fd, par);
                par[k] = x;
                expect_true(std::fabs((up - down) / (2 * h) - gr[k]) <=
                            1e-6 * std::fmax(1.0, std::fabs(gr[k])));
            }
        }
    }

    test_that("at d = 1 it is the inverse-gamma model") {
        /* theta = (log a, log(b)/2): M = T^2 = b; the gradient in log T is
         * twice that in log b */
        unsigned long long state = 99ULL;
        for (int rep = 0; rep < 20; rep++) {
            DataSet ds;
            make_data(&ds, 11, 1, &state);
            std::vector<double> ss(ds.G);
            for (int g = 0; g < ds.G; g++)
                ss[g] = (ds.n[g] - 1.0) * ds.S[g];
            FitData uv = {ss.data(), &ds.G, &ds.d, ds.n.data()};
            double ev[2] = {3 * next_unif(&state) - 1,
                            3 * next_unif(&state) - 1};
            double sh[2] = {ev[0], ev[1] / 2}, gev[2], gsh[2];
            expect_true(rel_diff(ss_loglik(2, sh, &ds.fd),
                                 loglikEV(2, ev, &uv)) < 1e-13);
            GloglikEV(2, ev, gev, &uv);
            ss_gradient(2, sh, gsh, &ds.fd);
            expect_true(rel_diff(gsh[0], gev[0]) < 1e-12);
            expect_true(rel_diff(gsh[1], 2 * gev[1]) < 1e-12);
        }
    }

    test_that("keeps its digits at a huge shape, where it is the Wishart") {
        /* a = e^30 with M = a C: every group's covariance is C; the plain
         * form loses its digits in lgamma(a + h) - lgamma(a) there */
        unsigned long long state = 7ULL;
        DataSet ds;
        const int d = 3, dd = 9;
        make_data(&ds, 10, d, &state);
        const double C[9] = {1.2, 0.3, -0.2, 0.3, 0.8, 0.1, -0.2, 0.1, 1.5};
        std::vector<double> U(dd), Cinv(dd), W(dd);
        plain_inverse(C, d, Cinv.data());
        const double logdetC = std::log(plain_det(C, d));
        double limit = 0.0;
        for (int g = 0; g < ds.G; g++) {
            const double k = ds.n[g] - 1.0;
            for (int e = 0; e < dd; e++) W[e] = k * ds.S[(size_t) g * dd + e];
            double t = 0.0;
            for (int e = 0; e < dd; e++) t += Cinv[e] * W[e];
            limit -= wishart_free_terms(k, d, std::log(plain_det(W.data(), d)))
                     - k / 2 * logdetC - t / 2;
        }
        /* theta of M = a C: the Cholesky factor of C times sqrt(a) */
        std::vector<double> Cc(C, C + dd);
        int dim = d;
        chol(Cc.data(), U.data(), &dim);
        const double th0 = 30.0;
        double par[7] = {th0,
                         std::log(U[0]) + th0 / 2, std::log(U[4]) + th0 / 2,
                         std::log(U[8]) + th0 / 2,
                         U[3] * std::exp(th0 / 2), U[6] * std::exp(th0 / 2),
                         U[7] * std::exp(th0 / 2)};
        expect_true(rel_diff(ss_loglik(7, par, &ds.fd), limit) < 1e-10);
    }

    test_that("the fit's cached gradient is the fresh one, bit for bit") {
        /* Fit_SS1 reuses the objective's t_g at the same point; BFGS on
         * ss_loglik and ss_gradient, which build everything afresh, must
         * take the same path */
        unsigned long long state = 5ULL;
        DataSet ds;
        make_data(&ds, 200, 2, &state);
        int trace = 0, mask[4] = {1, 1, 1, 1}, method = 1, fail, fncount,
            grcount;
        double start[4] = {0, 0, 0, 0}, fmin, est[4], gr[4], hess[16];
        Fit_SS1(start, &trace, &ds.fd, &fmin, est, &fail, &fncount, &grcount,
                mask, &method, gr, hess);
        int rfail, rfn, rgr;
        double rstart[4] = {0, 0, 0, 0}, rfmin, rg[4];
        vmmin(4, rstart, &rfmin, ss_loglik, ss_gradient, 10000, 0, mask,
              -1e200, 1e-8, 10, &ds.fd, &rfn, &rgr, &rfail);
        ss_gradient(4, rstart, rg, &ds.fd);
        expect_true(std::memcmp(est, rstart, sizeof est) == 0);
        expect_true(std::memcmp(&fmin, &rfmin, sizeof fmin) == 0);
        expect_true((fail == rfail && fncount == rfn && grcount == rgr));
        expect_true(std::memcmp(gr, rg, sizeof gr) == 0);
    }
}
