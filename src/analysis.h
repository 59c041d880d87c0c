/* Analysis of one real data set: the per-group summaries and the four test
 * statistics of every group, computed by the same routines the simulation
 * studies use, so that a data set gives the numbers a study computes for
 * it.  All three are .C entries. */
#ifndef QUARVEL_ANALYSIS_H
#define QUARVEL_ANALYSIS_H

#include "export.h"

QV_EXPORT void tgroupsummary(double *y, int *nreps, int *ngroups, int *dim,
                             double *means, double *covs, double *ss);
QV_EXPORT void tgroupstats(int *nreps, int *ngroups, int *dim, double *means,
                           double *covs, double *ss, double *nu,
                           double *Lambda, double *shape, double *scale,
                           double *effect, double *stats);
QV_EXPORT void tmvhyper(double *theta, int *dim, double *nu, double *T,
                        double *Lambda);

#endif
