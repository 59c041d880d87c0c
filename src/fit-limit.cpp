/* The limit of infinite prior df: every group's covariance or variance
 * equal to the prior mean, i.e. plain Wishart or chi-square sums, whose
 * maximum likelihood is in closed form at the pooled covariance or
 * variance.  A fit whose df grows beyond FIT_LARGE_DF cannot be told from
 * the limit by any realistic number of groups, and the objectives lose
 * precision there, so such a run only counts as heading for the limit. */
#include "fit-internal.h"

#include "multivariate.h"   /* lmgamma */

#include <cmath>

#include <R.h>
#include <Rmath.h>

namespace {

using verified::log_det;
using verified::matrix_scratch;

/* The limit's negative log-likelihood on the standardised summaries. */
double limit_invgamma_std(const FitWork *w)
{
    const int G = w->G, d = w->d;
    const double s2 = w->pooled[0];
    const double log_2s2 = std::log(2.0 * s2);
    /* the count's terms, once per count: counts that change from group
     * to group (ragged designs) find theirs in a slot, the same numbers */
    constexpr int SLOTS = 64;
    int slot_n[SLOTS];
    double slot_lgamma[SLOTS];
    for (int k = 0; k < SLOTS; k++) slot_n[k] = 0;
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const int n = w->data->nreps[g];
        const double h = d * ((double) n - 1.0) * 0.5;
        const int k = (int) ((unsigned) n % SLOTS);
        if (slot_n[k] != n || n == 0) {
            slot_n[k] = n;
            slot_lgamma[k] = lgamma(h);
        }
        const double lgamma_h = slot_lgamma[k];
        const double ss = w->stdstats[g];
        s += lgamma_h + h * log_2s2 - (h - 1.0) * std::log(ss)
             + ss / (2.0 * s2);
    }
    return s;
}

/* What the chunks of the threaded limit share: lmgamma(k/2, d) by count
 * (index n - nmin) and log|pooled|. */
struct LimitChunks {
    const double *lmg;
    int nmin;
    double ldpool;
};

/* The limit's sums over groups g0 .. g1 - 1: its terms and k_g. */
void limit_invwishart_groups(const FitWork *w, const void *ctx, int g0,
                             int g1, double *sums, double *work)
{
    const LimitChunks *c = static_cast<const LimitChunks *>(ctx);
    const int d = w->d, dd = d * d;
    double s = 0.0, ktot = 0.0;
    for (int g = g0; g < g1; g++) {
        const int n = w->data->nreps[g];
        const double k = (double) n - 1.0;
        const double ldW = log_det(w->stdstats + (size_t) g * dd, d, work)
                           + d * std::log(k);
        s += -(k - d - 1.0) / 2.0 * ldW + k * d / 2.0 * M_LN2
             + k / 2.0 * c->ldpool + c->lmg[n - c->nmin];
        ktot += k;
    }
    sums[0] = s;
    sums[1] = ktot;
}

/* limit_invwishart_std on the fit's threads, the log Gamma terms from a
 * table made here; false when the counts are too spread for one. */
bool limit_invwishart_chunked(const FitWork *w, double ldpool, double *out)
{
    verified::CountTable t;
    if (!verified::count_table(w, &t))
        return false;
    const int d = w->d;
    double *lmg = (double *) R_alloc((size_t) t.size, sizeof(double));
    for (int i = 0; i < t.size; i++)
        lmg[i] = t.present[i]
                 ? lmgamma(((double) (t.nmin + i) - 1.0) / 2.0, d) : 0.0;
    const LimitChunks c = {lmg, t.nmin, ldpool};
    double sums[2];
    verified::setup_sums(w, 40.0 + (double) d * d * d,
                         limit_invwishart_groups, &c, 2, (size_t) d * d,
                         sums, NULL);
    *out = sums[0] + d * sums[1] / 2.0;
    return true;
}

double limit_invwishart_std(const FitWork *w)
{
    const int G = w->G, d = w->d, dd = d * d;
    double *work = matrix_scratch(w);
    const double ldpool = log_det(w->pooled, d, work);
    double chunked;
    if (w->threads > 0 && limit_invwishart_chunked(w, ldpool, &chunked))
        return chunked;
    /* lmgamma once per count, as in limit_invgamma_std */
    constexpr int SLOTS = 64;
    int slot_n[SLOTS];
    double slot_lmg[SLOTS];
    for (int j = 0; j < SLOTS; j++) slot_n[j] = 0;
    double s = 0.0, ktot = 0.0;
    for (int g = 0; g < G; g++) {
        const int n = w->data->nreps[g];
        const double k = (double) n - 1.0;
        const int j = (int) ((unsigned) n % SLOTS);
        if (slot_n[j] != n || n == 0) {
            slot_n[j] = n;
            slot_lmg[j] = lmgamma(k / 2.0, d);
        }
        const double ldW = log_det(w->stdstats + (size_t) g * dd, d, work)
                           + d * std::log(k);
        s += -(k - d - 1.0) / 2.0 * ldW + k * d / 2.0 * M_LN2
             + k / 2.0 * ldpool + slot_lmg[j];
        ktot += k;
    }
    return s + d * ktot / 2.0;
}

} // namespace

double verified::limit_std(const FitWork *w)
{
    return w->model == PRIOR_INVGAMMA ? limit_invgamma_std(w)
                                      : limit_invwishart_std(w);
}

double limit_loglik(FitWork *w, double *mean)
{
    limit_mean(w, mean);
    return verified::limit_std(w) + w->shift;
}

void limit_mean(FitWork *w, double *mean)
{
    const int d = w->d;
    if (w->model == PRIOR_INVGAMMA) {
        mean[0] = w->pooled[0] * w->unit[0];
        return;
    }
    /* the pooled covariance of the summaries as they are */
    const int dd = d * d;
    double df = 0.0;
    for (int k = 0; k < dd; k++) mean[k] = 0.0;
    for (int g = 0; g < w->G; g++) {
        const double k1 = (double) w->data->nreps[g] - 1.0;
        const double *S = w->data->stats + (size_t) g * dd;
        df += k1;
        for (int k = 0; k < dd; k++) mean[k] += k1 * S[k];
    }
    for (int k = 0; k < dd; k++) mean[k] /= df;
}
