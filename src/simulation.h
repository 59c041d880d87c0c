/* Simulation studies, driver side: the three studies and the three
 * single-data-set generators. */
#ifndef QUARVEL_SIMULATION_H
#define QUARVEL_SIMULATION_H

#include "export.h"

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

QV_EXPORT void SimOneMVN_IW(double *nu, double *V, int *dim, int *nreps,
                            int *ngroups, double *trueeff, double *simdata);
QV_EXPORT void SimOneMVN_mxIW(double *nu, double *V, double *mixpar, int *dim,
                              int *nreps, int *ngroups, double *trueeff,
                              double *simdata);
QV_EXPORT void SimOneNorm_IG(double *shape, double *scale, int *dim,
                             int *nreps, int *ngroups, double *trueeff,
                             double *simdata);

#endif
