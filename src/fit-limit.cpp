/* The limit of infinite prior df: every group's covariance or variance
 * equal to the prior mean, i.e. plain Wishart or chi-square sums, whose
 * maximum likelihood is in closed form at the pooled covariance or
 * variance.  A fit whose df grows beyond FIT_LARGE_DF cannot be told from
 * the limit by any realistic number of groups, and the objectives lose
 * precision there, so such a run only counts as heading for the limit. */
#include "fit-internal.h"

#include "multivariate.h"   /* lmgamma */

#include <cmath>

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

double limit_invwishart_std(const FitWork *w)
{
    const int G = w->G, d = w->d, dd = d * d;
    double *work = matrix_scratch(w);
    const double ldpool = log_det(w->pooled, d, work);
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
