/* Univariate variance model: the scaled-F likelihood of per-group sums of
 * squares under an inverse-gamma prior on the variances, its gradient, the
 * fit of the prior and the forward-difference Hessian.  Also defines the
 * FitData context shared with the multivariate model. */
#ifndef QUARVEL_UNIVARIATE_H
#define QUARVEL_UNIVARIATE_H

#include "export.h"
#include <R_ext/Applic.h>   /* optimfn, optimgr, vmmin, nmmin */

/* Context handed to every likelihood, gradient and Hessian routine and to
 * R's optimisers.  Nothing in it is modified. */
typedef struct {
    double *stats;    /* per-group sums of squares, or stacked d x d S_g */
    int *ngroups;     /* G */
    int *dim;         /* d */
    int *nreps;       /* G replicate counts */
} FitData;

QV_EXPORT double loglikEV(int n, double *par, void *ex);
QV_EXPORT void GloglikEV(int n, double *par, double *gr, void *ex);

QV_EXPORT void Fit_F(double *start, double *stats, int *ngroups, int *dim,
                     int *nreps, int *trace, double *fmin, double *est,
                     int *fail, int *fncount, int *grcount, int *mask,
                     int *method, double *gradient, double *hessian);
QV_EXPORT void Fit_F1(double *start, int *trace, FitData *ex, double *fmin,
                      double *est, int *fail, int *fncount, int *grcount,
                      int *mask, int *method, double *gradient,
                      double *hessian);
QV_EXPORT void fHESSEV(double *par, FitData *ex, double *g0, double *hess,
                       optimgr gr);

/* Internal to the two fits (not exported).  A fit that takes a ready
 * FitData (Fit_F1, Fit_MVF1) and a Hessian routine (fHESSEV, fHESS). */
typedef void Fit1Fn(double *start, int *trace, FitData *ex, double *fmin,
                    double *est, int *fail, int *fncount, int *grcount,
                    int *mask, int *method, double *gradient,
                    double *hessian);
typedef void FitHessFn(double *par, FitData *ex, double *g0, double *hess,
                       optimgr gr);

/* The optimiser protocol shared by both fits, for p parameters: est
 * cleared, BFGS (vmmin) when *method is nonzero with est copied from start,
 * Nelder-Mead (nmmin) otherwise, then the gradient and hessfn's Hessian at
 * est whatever the optimiser reported. */
void fit_protocol(int p, optimfn fn, optimgr gr, FitHessFn hessfn,
                  double *start, int *trace, FitData *ex, double *fmin,
                  double *est, int *fail, int *fncount, int *grcount,
                  int *mask, int *method, double *gradient, double *hessian);

/* Forward-difference Hessian of gr at par (p parameters), the rule of
 * fHESSEV and fHESS: element (j, i), j <= i, is the difference quotient of
 * gradient component j along parameter i, mirrored below the diagonal; step
 * 1e-7 |x| (1e-7 at x = 0), divided by the effective step (x + h) - x; par
 * is restored exactly. */
void forward_difference_hessian(int p, double *par, FitData *ex,
                                double *g0, double *hess, optimgr gr);

/* A FitData for the four arrays, from R_chk_calloc (the caller frees it). */
FitData *new_fit_data(double *stats, int *ngroups, int *dim, int *nreps);

/* Runs fit1 on a FitData taken from R_chk_calloc for stats, ngroups, dim
 * and nreps, releasing it also when the optimiser raises an R error (a
 * non-finite objective at the start), after which the error continues. */
void fit_with_own_context(Fit1Fn *fit1, double *start, double *stats,
                          int *ngroups, int *dim, int *nreps, int *trace,
                          double *fmin, double *est, int *fail, int *fncount,
                          int *grcount, int *mask, int *method,
                          double *gradient, double *hessian);

#endif
