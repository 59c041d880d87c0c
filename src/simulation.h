/* Simulation studies, driver side: the three studies and the three
 * single-data-set generators. */
#ifndef QUARVEL_SIMULATION_H
#define QUARVEL_SIMULATION_H

#include "export.h"

#include <Rinternals.h>

QV_EXPORT void SimMVN_IW(int *trace, int *fail, int *fncount, int *grcount,
                         int *mask, int *method, int *nsim, double *nu,
                         double *V, int *dim, int *nreps, int *ngroups,
                         double *trueeff, double *mvfest, double *fest,
                         double *fdrlevels, int *nlevels, double *fdrsum,
                         double *curvesum);
QV_EXPORT void SimMVN_mxIW(int *trace, int *fail, int *fncount, int *grcount,
                           int *mask, int *method, int *nsim, double *nu,
                           double *V, int *dim, int *nreps, int *ngroups,
                           double *trueeff, double *mixpar, double *mvfest,
                           double *fest, double *fdrlevels, int *nlevels,
                           double *fdrsum, double *curvesum);
QV_EXPORT void SimNorm_IG(int *trace, int *fail, int *fncount, int *grcount,
                          int *mask, int *method, int *nsim, double *shape,
                          double *scale, int *dim, int *nreps, int *ngroups,
                          double *trueeff, double *mvfest, double *fest,
                          double *fdrlevels, int *nlevels, double *fdrsum,
                          double *curvesum);

/* nsim data sets of any of the three studies from the generator's current
 * state, with every data set's results kept; the progress file only when
 * progress is 1. */
QV_EXPORT void SimSets(int *model, double *modelpar, double *V, int *trace,
                       int *mask, int *method, int *nsim, int *dim,
                       int *nreps, int *ngroups, double *trueeff,
                       double *fdrlevels, int *nlevels, int *progress,
                       double *mvfest, double *fest, double *fdrsets,
                       double *curvesum, int *fitinfo);

/* .Call twin of SimSets, the R studies' entry: the same study (model,
 * modelpar, V, trace, method, nsim, dim, nreps, trueeff, fdrlevels,
 * progress as SimSets takes them, as R vectors: integer scalars, the
 * nreps integer, the rest double; the mask is all ones), and after each
 * data set's designed analysis the scaled-shape fit with its statistics
 * PoST2 and ST2.  Returns list(mvfest, fest, fdrsets, curvesum, fitinfo)
 * as SimSets fills them, bit for bit, and ss_theta (q per data set: the
 * fit's theta, theta[0] = Inf for infinite shape), ss_sets (4*M per data
 * set: power and false-discovery proportion of PoST2, then of ST2, at the
 * M levels), ss_curvesum (4*G, the same series along the ranked list,
 * summed over the data sets), ss_info (6 ints per data set: the fit's
 * code, attempts, rescued, verified, infinite, on the bound). */
QV_EXPORT SEXP study_sets(SEXP model, SEXP modelpar, SEXP V, SEXP trace,
                          SEXP method, SEXP nsim, SEXP dim, SEXP nreps,
                          SEXP trueeff, SEXP fdrlevels, SEXP progress);

QV_EXPORT void SimOneMVN_IW(double *nu, double *V, int *dim, int *nreps,
                            int *ngroups, double *trueeff, double *simdata);
QV_EXPORT void SimOneMVN_mxIW(double *nu, double *V, double *mixpar, int *dim,
                              int *nreps, int *ngroups, double *trueeff,
                              double *simdata);
QV_EXPORT void SimOneNorm_IG(double *shape, double *scale, int *dim,
                             int *nreps, int *ngroups, double *trueeff,
                             double *simdata);

#endif
