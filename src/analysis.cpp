/* Analysis of one real data set: batched forms of the studies' per-group
 * summary and statistics routines, and the theta -> (nu, Lambda) rule of
 * the multivariate fit, for R's .C interface.  Scratch comes from R's
 * transient allocator (released when the .C call returns, also on an
 * error). */
#include <cmath>

#include <R.h>

#include "analysis.h"
#include "multivariate.h"
#include "simstats.h"

/* Number of statistics and p-values kept per group, in this order:
 * PoHT2, PoHT2pval, HT2, HT2pval, PoUT2, PoUT2pval, UT2, UT2pval. */
static const int NSTATS = 8;

static int largest_count(const int *nreps, int G)
{
    int nmax = 0;
    for (int g = 0; g < G; g++)
        if (nreps[g] > nmax)
            nmax = nreps[g];
    return nmax;
}

/* Per-group summaries of G groups, by groupsummary.
 * y: in, the replicate d-vectors of all groups one after another, group by
 *    group: replicate i of group g at (o_g + i)*d, o_g = n_0 + ... + n_{g-1}.
 * nreps (G), ngroups, dim: in.
 * means: out, G*d (group g at g*d); covs: out, G*d*d (S_g at g*d*d, divisor
 *    n_g - 1); ss: out, G pooled sums of squares.
 * A group with n_g = 1 gets a covariance matrix that is not a number; a
 * group with n_g <= 0 takes no replicates and gets NaN throughout. */
void tgroupsummary(double *y, int *nreps, int *ngroups, int *dim,
                   double *means, double *covs, double *ss)
{
    const int G = *ngroups, d = *dim;
    const int nmax = largest_count(nreps, G);
    double *dev = (double *) S_alloc((long) nmax * d + 1, sizeof(double));
    size_t offset = 0;
    for (int g = 0; g < G; g++) {
        const int n = nreps[g];
        double *mean = means + (size_t) g * d;
        double *S = covs + (size_t) g * d * d;
        if (n <= 0) {
            for (int r = 0; r < d; r++) mean[r] = R_NaN;
            for (int k = 0; k < d * d; k++) S[k] = R_NaN;
            ss[g] = R_NaN;
            continue;
        }
        groupsummary(y + offset * d, n, d, dev, mean, S, &ss[g]);
        offset += n;
    }
}

/* Records of G groups, by groupstats, from their summaries (the layout of
 * tgroupsummary) and one pair of priors: nu and Lambda (d x d) of the
 * inverse-Wishart prior, shape and scale of the inverse-gamma prior.
 * effect: out, G; stats: out, G x 8 column-major, column k at k*G in the
 * order of NSTATS.  Groups with fewer than 2 replicates have no variance
 * estimate: their eight values are NaN (effect is still the largest mean
 * component when n_g = 1, NaN when n_g <= 0).  Non-finite inputs pass
 * through to NaN or infinite outputs. */
void tgroupstats(int *nreps, int *ngroups, int *dim, double *means,
                 double *covs, double *ss, double *nu, double *Lambda,
                 double *shape, double *scale, double *effect, double *stats)
{
    const int G = *ngroups, d = *dim;
    double *A = (double *) S_alloc((long) d * d, sizeof(double));
    double *Ainv = (double *) S_alloc((long) d * d, sizeof(double));
    double *v = (double *) S_alloc(d, sizeof(double));
    for (int g = 0; g < G; g++) {
        const int n = nreps[g];
        GroupRecord rec = {};
        if (n >= 1) {
            groupstats(g, n, d, means + (size_t) g * d,
                       covs + (size_t) g * d * d, ss[g], *nu, Lambda, *shape,
                       *scale, A, Ainv, v, &rec);
        } else {
            rec.effect = R_NaN;
        }
        const double values[NSTATS] = {rec.PoHT2, rec.PoHT2pval, rec.HT2,
                                       rec.HT2pval, rec.PoUT2, rec.PoUT2pval,
                                       rec.UT2, rec.UT2pval};
        effect[g] = rec.effect;
        for (int k = 0; k < NSTATS; k++)
            stats[(size_t) k * G + g] = n >= 2 ? values[k] : R_NaN;
    }
}

/* The hyperparameters the multivariate fit's theta (d(d + 1)/2 + 1 values)
 * stands for: nu, the triangular factor T and Lambda = T'T (d x d each),
 * by the rule every fit and study uses. */
void tmvhyper(double *theta, int *dim, double *nu, double *T, double *Lambda)
{
    mv_hyper(theta, *dim, nu, T, Lambda);
}
