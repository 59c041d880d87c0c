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

#endif
