/* The theta -> (nu, T, Lambda) rule of the multivariate fit, for R's .C
 * interface.  The per-group summaries and statistics of a real data set
 * are computed by the .Call entries of summaries.cpp, through the same
 * groupsummary and groupstats the studies use. */
#include "analysis.h"
#include "multivariate.h"

/* The hyperparameters the multivariate fit's theta (d(d + 1)/2 + 1 values)
 * stands for: nu, the triangular factor T and Lambda = T'T (d x d each),
 * by the rule every fit and study uses. */
void tmvhyper(double *theta, int *dim, double *nu, double *T, double *Lambda)
{
    mv_hyper(theta, *dim, nu, T, Lambda);
}
