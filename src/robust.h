/* Robust priors for hypervariable groups: each group's covariance (or
 * variance) comes with probability 1 - pi from the fitted prior and with
 * probability pi from an outlier component, the same law with its scale
 * inflated by kappa > 1 and the same degrees of freedom:
 *   inverse-gamma:   sigma_g^2 ~ (1 - pi) IG(a, b) + pi IG(a, kappa b),
 *   inverse-Wishart: Sigma_g ~ (1 - pi) IW(nu, Lambda)
 *                              + pi IW(nu, kappa Lambda).
 * Each group's marginal density is the two-component mixture of the
 * single prior's scaled-F (matrix-F) densities, on the footing of
 * loglikEV (loglik): at pi = 0 the objective is theirs.
 *
 * Parameters: the single prior's theta (2 values for the inverse-gamma
 * model, d(d + 1)/2 + 1 for the inverse-Wishart, their layouts), then eta
 * and tau, unconstrained: pi = 1 / (2 (1 + exp(-eta))) in (0, 1/2), so
 * that the main component is the larger one, and kappa = 1 + exp(tau).
 *
 * Data: a FitData as the single prior's fit takes it (sums of squares
 * with dimension d, or stacked sample covariance matrices S_g with
 * n_g > d, each positive definite). */
#ifndef QUARVEL_ROBUST_H
#define QUARVEL_ROBUST_H

#include <Rinternals.h>

#include "export.h"
#include "univariate.h"   /* FitData */

/* model: 0 inverse-gamma, 1 inverse-Wishart (PriorModel's codes). */
int rb_npar(int model, int d);

/* The prepared context of a robust fit on the summaries in fd: one block
 * of R_chk_calloc memory (the caller releases it with R_chk_free, also on
 * an R error or an interrupt).  Its passes over the groups are one plain
 * sum until rb_fit_set_threads says otherwise. */
void *rb_fit_new(int model, FitData *fd);

/* threads 0: each pass one plain sum over the groups in order; 1 or more:
 * in chunks of a fixed size on that many threads, the chunks' sums added
 * in chunk order, the same numbers at any count (within rounding of the
 * plain sums). */
void rb_fit_set_threads(void *ctx, int threads);

/* Negative log-likelihood of the mixture at par (rb_npar values) and its
 * gradient; n, the optimiser's parameter count, is not read.  eta = -Inf
 * (pi = 0) gives the single prior's objective. */
double rb_objective(int n, double *par, void *ctx);
void rb_gradient(int n, double *par, double *gr, void *ctx);

/* Each group's posterior probability of the outlier component at the
 * point of the last rb_objective call (G values, inside the context). */
const double *rb_outlier_probs(const void *ctx);

/* .Call entries.
 *
 * robust_fit(model, stats, nreps, dim, start, trace, method, threads):
 * the robust fit of the prior whose single fit is start (its theta in the
 * summaries' units), on standardised summaries from several starts of
 * (pi, kappa), each run verified (finite, gradient small on the scale of
 * a positive definite Hessian, after Newton steps).  Returns list(est,
 * fmin, gradient, hessian, outcome = c(runs, verified, problems, fail,
 * fncount, grcount), single_fmin, outlier_prob), in the summaries' units;
 * single_fmin is the objective at start with pi = 0.
 *
 * robust_loglik(model, stats, nreps, dim, par, threads): the negative
 * log-likelihood at par, with its gradient (attribute "gradient") and the
 * groups' outlier probabilities (attribute "outlier_prob").
 *
 * robust_screen(model, stats, nreps, dim, theta, eta, tau, threads): the
 * negative log-likelihood at each point (theta, eta[k], tau[k]), the
 * values robust_loglik gives bit for bit, each group's main component
 * formed once and its outlier component once per distinct tau.
 *
 * robust_statistics_columns(model, nreps, mean, stats, par, threads): per
 * group the pooled statistic with its p-value under the robust prior and
 * the posterior outlier probability: list(stat, pval, outlier_prob).  mean:
 * G x d; stats: G sums of squares (model 0) or the d x d x G sample
 * covariance matrices (model 1); par: rb_npar values, finite.  See the
 * routine for the law of the p-values.
 *
 * threads: the number of threads of the passes over the groups (at least
 * 1); every result is the same at any number. */
QV_EXPORT SEXP robust_fit(SEXP model, SEXP stats, SEXP nreps, SEXP dim,
                          SEXP start, SEXP trace, SEXP method, SEXP threads);
QV_EXPORT SEXP robust_loglik(SEXP model, SEXP stats, SEXP nreps, SEXP dim,
                             SEXP par, SEXP threads);
QV_EXPORT SEXP robust_screen(SEXP model, SEXP stats, SEXP nreps, SEXP dim,
                             SEXP theta, SEXP eta, SEXP tau, SEXP threads);
QV_EXPORT SEXP robust_statistics_columns(SEXP model, SEXP nreps, SEXP mean,
                                         SEXP stats, SEXP par, SEXP threads);

#endif
