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
double mv_fit_objective(int n, double *par, void *ctx);
void mv_fit_gradient(int n, double *par, double *gr, void *ctx);
/* The passes of the context on threads threads (see uv_fit_set_threads);
 * each thread takes 5 d^2 doubles of scratch. */
void mv_fit_set_threads(void *ctx, int threads);

/* Inverse V of an upper triangular U, both d x d upper triangular (the
 * strictly lower triangle of V is not written). */
void upper_inverse(const double *U, double *V, int d);

/* Length of the parameter vector for dimension d: d(d + 1)/2 + 1. */
inline int mv_npar(int d) { return d * (d + 1) / 2 + 1; }

/* The hyperparameters that theta (mv_npar(d) values) stands for:
 * nu = (2d + 2)(exp(theta[0]) + 1); T upper triangular with diagonal
 * exp(theta[1..d]) and strictly upper elements from theta[d+1..] row by
 * row; Lambda = T'T.  T and Lambda are d x d and are written whole. */
void mv_hyper(const double *theta, int d, double *nu, double *T,
              double *Lambda);

#endif
