/* The theta -> (nu, T, Lambda) rule of the multivariate fit for R's .C
 * interface, so that R builds a fitted prior by the rule every fit and
 * study uses. */
#ifndef QUARVEL_ANALYSIS_H
#define QUARVEL_ANALYSIS_H

#include "export.h"

QV_EXPORT void tmvhyper(double *theta, int *dim, double *nu, double *T,
                        double *Lambda);

#endif
