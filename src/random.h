/* Random variates from R's generator: normal and gamma vectors, Wishart
 * draws by the Bartlett decomposition.  Plain forms leave GetRNGstate /
 * PutRNGstate to their caller; the s-suffixed forms (and trwish1) bracket
 * themselves. */
#ifndef QUARVEL_RANDOM_H
#define QUARVEL_RANDOM_H

#include <Rinternals.h>

#include "export.h"

QV_EXPORT void rnormn(int *n, double *x);
QV_EXPORT void rnormns(int *n, double *x);
QV_EXPORT void rgamman(int *n, double *shape, double *scale, double *x);
QV_EXPORT void rgammans(int *n, double *shape, double *scale, double *x);

QV_EXPORT void rwishart1(double *nu, int *d, double *V, double *W);
QV_EXPORT void rwishart1s(double *nu, int *d, double *V, double *W);
QV_EXPORT void trwish1(double *nu, int *d, double *V, double *W);
QV_EXPORT void rwishartn(int *n, double *nu, int *d, double *V, int *layout,
                         double *W);
QV_EXPORT void rwishartns(int *n, double *nu, int *d, double *V, int *layout,
                          double *W);

/* .Call entry: draws as rwishartns, returned in a new array. */
QV_EXPORT SEXP wishart_draws(SEXP ndraws, SEXP nu, SEXP V, SEXP layout);

#endif
