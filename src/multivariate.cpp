/* Multivariate covariance model: the rule that turns the unconstrained
 * parameter vector theta into the inverse-Wishart hyperparameters nu and
 * Lambda, the matrix-F negative log-likelihood of the per-group sample
 * covariance matrices, its gradient, the log multivariate gamma function
 * and its first two derivatives, and the maximum-likelihood fit of the
 * prior (the optimiser protocol of the univariate fit). */
#include "multivariate.h"
#include "matrix.h"

#include <cmath>
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

/* nu, T and Lambda = T'T from theta (mv_npar(d) values): nu =
 * (2d + 2)(exp(theta[0]) + 1); T upper triangular with diagonal
 * exp(theta[1..d]) and strictly upper elements theta[d+1..] taken row by
 * row.  T and Lambda (d x d) are written whole. */
void mv_hyper(const double *theta, int d, double *nu, double *T,
              double *Lambda)
{
    *nu = (double) (2 * d + 2) * (exp(theta[0]) + 1.0);
    for (int k = 0; k < d * d; k++) T[k] = 0.0;
    for (int k = 0; k < d; k++) T[k + d * k] = exp(theta[k + 1]);
    const double *upper = theta + d + 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++) T[k + d * j] = *upper++;
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double s = 0.0;
            for (int l = 0; l < d; l++) s += T[l + d * i] * T[l + d * j];
            Lambda[i + d * j] = s;
        }
}

/* log Gamma_p(x) = sum over l < p of lgamma(x - l/2), plus p(p - 1)/4 log pi
 * added last. */
double lmgamma(double x, int p)
{
    double s = 0.0;
    for (int l = 0; l < p; l++) s += lgamma(x - l / 2.0);
    return s + p * (p - 1) / 4.0 * log(M_PI);
}

/* Derivative of log Gamma_p(x): the sum over l < p of digamma(x - l/2). */
double dimgamma(double x, int p)
{
    double s = 0.0;
    for (int l = 0; l < p; l++) s += Rf_digamma(x - l / 2.0);
    return s;
}

/* Second derivative of log Gamma_p(x): the sum over l < p of
 * trigamma(x - l/2). */
double trimgamma(double x, int p)
{
    double s = 0.0;
    for (int l = 0; l < p; l++) s += Rf_trigamma(x - l / 2.0);
    return s;
}

/* Negative log-likelihood of the stacked sample covariance matrices in ex
 * (a FitData) at theta = par; n (the optimiser's parameter count) is not
 * read.  Per group it uses the grouped form with determinant ratios inside
 * the logarithms; every determinant goes through det, so a NaN or infinite
 * one becomes 2.5e-323, while a zero determinant or lgamma at a
 * non-positive integer passes an infinity into the value.  Scratch: four
 * d x d arrays (T, Lambda, Cholesky factor, A_g). */
double loglik(int, double *par, void *ex)
{
    const FitData *fd = (const FitData *) ex;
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

/* A .C entry's evaluation at par on its own context: loglik into out[0]
 * (gradient zero) or Gloglik into out[0..q-1] (gradient nonzero). */
typedef struct {
    double *par;
    FitData *ex;
    double *out;
    int gradient;
} EntryCall;

static SEXP run_entry(void *data)
{
    EntryCall *c = (EntryCall *) data;
    const int q = mv_npar(*c->ex->dim);
    if (c->gradient)
        Gloglik(q, c->par, c->out, c->ex);
    else
        c->out[0] = loglik(q, c->par, c->ex);
    return R_NilValue;
}

static void release_entry_context(void *data, Rboolean)
{
    R_chk_free(data);
}

/* Runs loglik or Gloglik on a FitData built from stats, ngroups, dim and
 * nreps and taken from R_chk_calloc.  The evaluation runs under
 * R_UnwindProtect, so the context is released also when the work arrays
 * cannot be allocated (an R error, which then continues to R). */
static void evaluate_with_own_context(int gradient, double *par,
                                      double *stats, int *ngroups, int *dim,
                                      int *nreps, double *out)
{
    SEXP cont = PROTECT(R_MakeUnwindCont());
    FitData *ex = new_fit_data(stats, ngroups, dim, nreps);
    EntryCall call = {par, ex, out, gradient};
    R_UnwindProtect(run_entry, &call, release_entry_context, ex, cont);
    UNPROTECT(1);
}

/* .C entry: value[0] = loglik at par for the stacked matrices stats (G =
 * *ngroups of them, d = *dim, replicate counts nreps). */
void tloglik(double *par, double *stats, int *ngroups, int *dim, int *nreps,
             double *value)
{
    evaluate_with_own_context(0, par, stats, ngroups, dim, nreps, value);
}

/* The dense Kronecker-structured arrays of the gradient: D = d^2 rows, K =
 * d(d + 1)/2 factor parameters. */
typedef struct {
    double *T, *Lambda, *Linv, *A, *Ainv, *scratch;   /* d x d */
    double *JT, *JU, *JL, *P;                         /* D x K */
    double *B1, *B2, *B3, *B4, *B5;                   /* D x D */
} GradWork;

/* Hands out the next len doubles of the one work block. */
static double *carve(double **next, size_t len)
{
    double *p = *next;
    *next += len;
    return p;
}

/* B1 = I (x) T', B2 = T' (x) I, B3 = c3 (I (x) Linv'), then the Jacobians
 * of vec(T) and vec(T') with respect to the factor parameters. */
static void fill_call_arrays(GradWork *w, int d, double c3)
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

/* Jacobian of vec(Lambda): JL = B1 JT + B2 JU, one sum over s per entry. */
static void jacobian_lambda(GradWork *w, int D, int K)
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

/* Gradient of loglik with respect to theta, written to gr[0..q-1];
 * arguments as for loglik.  Built densely: the Jacobian of vec(Lambda) once
 * per call, then per group P_g = (B3 - B4) JL, whose columns read as d x d
 * matrices give minus their traces.  Determinants through det, inverses
 * through matinv on copies.  Scratch: 6d^2 + 4d^2 K + 5d^4 doubles. */
void Gloglik(int, double *par, double *gr, void *ex)
{
    const FitData *fd = (const FitData *) ex;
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

/* .C entry: gradient[0..q-1] = Gloglik at par for the stacked matrices
 * stats (arguments as for tloglik). */
void tGloglik(double *par, double *stats, int *ngroups, int *dim,
              int *nreps, double *gradient)
{
    evaluate_with_own_context(1, par, stats, ngroups, dim, nreps, gradient);
}

/* Forward-difference Hessian of the multivariate model at par, with q =
 * mv_npar(d) parameters, d read from ex; the rule of fHESSEV.  par is left
 * bit-for-bit unchanged; hess is q x q, column-major. */
void fHESS(double *par, FitData *ex, double *g0, double *hess, optimgr gr)
{
    forward_difference_hessian(mv_npar(*ex->dim), par, ex, g0, hess, gr);
}

/* Fit of the inverse-Wishart prior to the matrices in ex; arguments as for
 * Fit_MVF with the data replaced by ex, which is not released. */
void Fit_MVF1(double *start, int *trace, FitData *ex, double *fmin,
              double *est, int *fail, int *fncount, int *grcount, int *mask,
              int *method, double *gradient, double *hessian)
{
    fit_protocol(mv_npar(*ex->dim), loglik, Gloglik, fHESS, start, trace,
                 ex, fmin, est, fail, fncount, grcount, mask, method,
                 gradient, hessian);
}

/* .C entry: fit of the inverse-Wishart prior to the stacked sample
 * covariance matrices stats (G = *ngroups, d = *dim, replicate counts
 * nreps).  start (q) is the optimiser's working vector; out: fmin, est (q),
 * fail, fncount, grcount (BFGS only), gradient (q), hessian (q x q) at est.
 * *method nonzero selects BFGS, zero Nelder-Mead.  An objective that is not
 * finite at start makes the optimiser raise an R error; the context is
 * released on that path too. */
void Fit_MVF(double *start, double *stats, int *ngroups, int *dim,
             int *nreps, int *trace, double *fmin, double *est, int *fail,
             int *fncount, int *grcount, int *mask, int *method,
             double *gradient, double *hessian)
{
    fit_with_own_context(Fit_MVF1, start, stats, ngroups, dim, nreps, trace,
                         fmin, est, fail, fncount, grcount, mask, method,
                         gradient, hessian);
}
