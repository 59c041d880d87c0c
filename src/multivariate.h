/* Multivariate covariance model: the theta -> (nu, Lambda) rule, the
 * matrix-F negative log-likelihood of per-group sample covariance matrices
 * under an inverse-Wishart prior, its gradient and the fit of the prior. */
#ifndef QUARVEL_MULTIVARIATE_H
#define QUARVEL_MULTIVARIATE_H

#include "export.h"
#include "univariate.h"   /* FitData, optimgr */

QV_EXPORT double loglik(int n, double *par, void *ex);
QV_EXPORT void tloglik(double *par, double *stats, int *ngroups, int *dim,
                       int *nreps, double *value);
QV_EXPORT double lmgamma(double x, int p);

QV_EXPORT void Gloglik(int n, double *par, double *gr, void *ex);
QV_EXPORT void tGloglik(double *par, double *stats, int *ngroups, int *dim,
                        int *nreps, double *gradient);
QV_EXPORT double dimgamma(double x, int p);
QV_EXPORT double trimgamma(double x, int p);

QV_EXPORT void Fit_MVF(double *start, double *stats, int *ngroups, int *dim,
                       int *nreps, int *trace, double *fmin, double *est,
                       int *fail, int *fncount, int *grcount, int *mask,
                       int *method, double *gradient, double *hessian);
QV_EXPORT void Fit_MVF1(double *start, int *trace, FitData *ex, double *fmin,
                        double *est, int *fail, int *fncount, int *grcount,
                        int *mask, int *method, double *gradient,
                        double *hessian);
QV_EXPORT void fHESS(double *par, FitData *ex, double *g0, double *hess,
                     optimgr gr);

/* The multivariate fit's prepared context for the matrices in fd: one
 * block of R_chk_calloc memory (the caller releases it with R_chk_free,
 * also on an R error or an interrupt), on which mv_fit_objective and
 * mv_fit_gradient give the values of loglik and Gloglik bit for bit. */
void *mv_fit_new(FitData *fd);
/* mv_fit_new for values alone: the groups' factors at the last point are
 * not kept (2 G d^2 doubles less), so its gradients and Hessians
 * factorise afresh. */
void *mv_fit_new_values(FitData *fd);
double mv_fit_objective(int n, double *par, void *ctx);
void mv_fit_gradient(int n, double *par, double *gr, void *ctx);
/* The largest d at which the multivariate contexts (this model's and the
 * scaled-shape model's) give their Hessian in closed form: a pass takes
 * some d^4/8 multiply-adds a group and the assembly some q^2 d^4, against
 * the q gradient passes of differences, some 3 d^3 a group each. */
constexpr int MV_HESSIAN_MAX_D = 8;

/* The Hessian of mv_fit_objective at par (mv_npar(d) squared, whole),
 * analytic, in one pass over the groups; NaN where d > MV_HESSIAN_MAX_D,
 * whose contexts take no room for it. */
void mv_fit_hessian(void *ctx, double *par, double *hess);
/* The passes of the context on threads threads (see uv_fit_set_threads);
 * each thread takes 5 d^2 doubles of scratch. */
void mv_fit_set_threads(void *ctx, int threads);

/* Inverse V of an upper triangular U, both d x d upper triangular (the
 * strictly lower triangle of V is not written). */
void upper_inverse(const double *U, double *V, int d);

/* S = E + E' for the parameter r (1 <= r < mv_npar(d)) of the factor T
 * (inverse Tinv, both upper): E = (dT/dtheta_r) T^-1, which for the
 * diagonal element i (r = i + 1, T(i, i) = exp(theta_r)) has row i of
 * Tinv times T(i, i) as its row i, and for the element (i, j) above the
 * diagonal row j of Tinv as its row i.  E and S: d x d, written whole. */
void factor_direction(const double *T, const double *Tinv, int d, int r,
                      double *E, double *S);

/* tr(A B) of two d x d matrices. */
double trace_product(const double *A, const double *B, int d);

/* Length of the parameter vector for dimension d: d(d + 1)/2 + 1. */
inline int mv_npar(int d) { return d * (d + 1) / 2 + 1; }

/* The hyperparameters that theta (mv_npar(d) values) stands for:
 * nu = (2d + 2)(exp(theta[0]) + 1); T upper triangular with diagonal
 * exp(theta[1..d]) and strictly upper elements from theta[d+1..] row by
 * row; Lambda = T'T.  T and Lambda are d x d and are written whole. */
void mv_hyper(const double *theta, int d, double *nu, double *T,
              double *Lambda);

#endif
