/* Data sets of a planned experiment: for every group a covariance drawn
 * from a fitted prior (with its outlier component, if any), the estimate
 * of its effect and its residual matrix of sums of squares and products,
 * drawn from R's generator, so that one generator state (a data set's own
 * stream) fixes the data set whatever else runs. */
#ifndef QUARVEL_PLANSIM_H
#define QUARVEL_PLANSIM_H

#include <Rinternals.h>

#include "export.h"

/* Families of the covariance draw. */
enum PlanFamily { PLAN_SCALED = 0, PLAN_INVWISHART = 1 };

/* One group's covariance, given the prior's prepared constants.  Plain
 * data, so that it may live in frames R's errors jump across. */
struct PlanPrior {
    int family, d;
    /* inverse-Wishart: Wishart df nu - d - 1 and the upper factor V of
     * Lambda^-1 (V'V = Lambda^-1); infinite nu: fixed = 1 and M the mean
     * covariance.  Scaled: shape a, scale b of the inverse-gamma variance,
     * M the shape matrix; infinite a: fixed = 1 and b the variance. */
    double wdf, shape, scale;
    int fixed;
    const double *M;
    double *V;
    /* outlier component: share and scale factor (share 0: none) */
    double share, kappa;
};

void plan_covariance(const PlanPrior *pr, double *P, double *Sigma);

QV_EXPORT SEXP plan_draw_set(SEXP family, SEXP par, SEXP M, SEXP outlier,
                             SEXP v, SEXP df, SEXP mu);

#endif
