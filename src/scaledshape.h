/* Scaled-shape covariance model: every group's covariance is
 * Sigma_g = sigma_g^2 R, with one shape matrix R (symmetric positive
 * definite, |R| = 1) shared by all groups and sigma_g^2 inverse-gamma with
 * shape a and scale b.  Given sigma_g^2 the matrix of sums of squares and
 * products W_g (k_g degrees of freedom) is Wishart(k_g, sigma_g^2 R), so
 * t_g = tr(R^-1 W_g) is sigma_g^2 chi-square(d k_g); with sigma_g^2
 * integrated out the model is the inverse-gamma model of the coordinates
 * made independent and of equal scale by R.  At d = 1 it is the
 * inverse-gamma model itself.
 *
 * Parameters.  The fit works on theta of d(d + 1)/2 + 1 values, without
 * constraints: a = exp(theta[0]) and an unnormalised shape M = T'T with T
 * upper triangular as mv_hyper builds it (diagonal exp(theta[1..d]),
 * strictly upper elements theta[d+1..] row by row).  The scale is absorbed
 * into M: b = |M|^(1/d) and R = M/b.  (Sigma_g = tau_g^2 M with tau_g^2 =
 * sigma_g^2 / b inverse-gamma(a, 1): the same model.)
 *
 * Data.  A FitData as the inverse-Wishart model takes it: stats the
 * stacked d x d matrices S_g = W_g / k_g and nreps k_g + 1 (for a group of
 * n_g replicate vectors, its sample covariance matrix and n_g).  Every W_g
 * positive definite (k_g >= d).
 *
 * Footing.  The objective is the negative log of the full marginal density
 * of the W_g, every constant included (the Wishart normalising constant and
 * |W_g|^((k_g - d - 1)/2)): the footing of the inverse-Wishart objective,
 * so the maximised log-likelihoods of the two models, and of the
 * inverse-gamma model written as a density of the W_g (R = I), compare
 * directly. */
#ifndef QUARVEL_SCALEDSHAPE_H
#define QUARVEL_SCALEDSHAPE_H

#include <Rinternals.h>

#include "export.h"
#include "univariate.h"   /* FitData, optimgr */

/* Negative log-likelihood and its gradient in theta on a FitData (see
 * above), each on a context of its own built for the call: the values of
 * ss_fit_objective and ss_fit_gradient.  n, the optimiser's parameter
 * count, is not read. */
double ss_loglik(int n, double *par, void *ex);
void ss_gradient(int n, double *par, double *gr, void *ex);

/* The fit's prepared context for the matrices in fd: one block of
 * R_chk_calloc memory (the caller releases it with R_chk_free, also on an
 * R error or an interrupt), holding every group's W_g packed, its level
 * (groups of one k_g share the terms that depend on a and k_g only) and
 * the sum of the terms free of the parameters.  The W_g and that sum are
 * made at the first evaluation, on the context's threads when it has
 * them (fd must live until then).  Per evaluation: the inverse of M once
 * (d^3), then per group a dot product of d(d + 1)/2 terms; the gradient
 * adds one weighted sum of the W_g and d^3 more. */
void *ss_fit_new(FitData *fd);
double ss_fit_objective(int n, double *par, void *ctx);
void ss_fit_gradient(int n, double *par, double *gr, void *ctx);
/* The Hessian of ss_fit_objective at par (q x q, whole), analytic, in one
 * pass over the groups; NaN where d > MV_HESSIAN_MAX_D. */
void ss_fit_hessian(void *ctx, double *par, double *H);
/* The passes of the context on threads threads (see uv_fit_set_threads). */
void ss_fit_set_threads(void *ctx, int threads);

/* Fit of the prior on a ready FitData by the optimiser protocol of the
 * other two fits (vmmin or nmmin, gradient and forward-difference Hessian
 * at the estimates); arguments as for Fit_MVF1. */
void Fit_SS1(double *start, int *trace, FitData *ex, double *fmin,
             double *est, int *fail, int *fncount, int *grcount, int *mask,
             int *method, double *gradient, double *hessian);

/* The terms of a group's log density that do not depend on the prior:
 * (k - d - 1)/2 log|W| - (k d/2) log 2 - log Gamma_d(k/2). */
double wishart_free_terms(double k, int d, double logdet_W);

/* .Call entries.
 *
 * scaledshape_fit(S, nreps, dim, trace, method, threads): the verified fit
 * (moment start on standardised summaries, verification, Newton polish,
 * rescues, infinite shape as an answer).  S: double d x d x G; nreps:
 * integer G (k_g + 1); dim, trace, method (1 BFGS, 0 Nelder-Mead),
 * threads (of the passes over the groups, FitWork.threads; 0 the plain
 * serial sums): integer.  Returns
 * list(est, fmin, gradient, hessian, optim = c(fail, fncount, grcount),
 * outcome = c(attempts, rescued, verified, infinite, bound, problems,
 * final problems, method), limit = c(limit's negative log-likelihood,
 * its common covariance d x d)), the layout of Fit_verified's outputs.
 *
 * scaledshape_statistics_columns(nmult, df, mean, W, cov_form, shape,
 * scale, R, threads):
 * per group the pooled statistic
 *   PoST2 = (n_g ybar' R^-1 ybar / d) / ((t_g + 2b)/(d k_g + 2a))
 * on F(d, d k_g + 2a) and the classical ST2 = (n_g ybar' R^-1 ybar / d) /
 * (t_g /(d k_g)) on F(d, d k_g), t_g = tr(R^-1 W_g), with upper-tail
 * p-values by f_upper_tail (by Rf_pf, on this thread, above
 * F_TAIL_CHECKED_DF1); the groups in fixed chunks on threads threads.
 * With shape = Inf, scale is the limit's b/a and PoST2 has the law
 * F(d, Inf).  nmult: double G, the multiplier of the
 * mean's quadratic form (n_g); df: double G (k_g); mean: double G x d;
 * W: double d x d x G, the W_g, or with cov_form TRUE the S_g of
 * W_g = k_g S_g; shape, scale: double; R: double d x d.  Returns
 * list(PoST2, PoST2_pval, ST2, ST2_pval), NA where k_g < 1, n_g <= 0 or
 * t_g is not positive, all NA when R is not positive definite (NaN
 * entries), PoST2 NA when shape or scale is NaN.
 *
 * common_footing_loglik(S, nreps, dim, model, par, threads, gradient): the
 * log-likelihood of the W_g = (nreps_g - 1) S_g, summed over the groups,
 * as full densities of the W_g, on the fit's prepared context whose
 * passes go in fixed chunks on threads threads (the same value at any
 * count).  model 0: W_g Wishart with one common covariance
 * par (d x d, the limit of every family's infinite df); 1: the
 * inverse-Wishart model at theta = par (its objective, negated); 2: the
 * scaled-shape model at theta = par (the inverse-gamma model is its R = I
 * case), with gradient TRUE also the gradient of the log-likelihood in
 * theta as attribute "gradient". */
QV_EXPORT SEXP scaledshape_fit(SEXP S, SEXP nreps, SEXP dim, SEXP trace,
                               SEXP method, SEXP threads);
QV_EXPORT SEXP scaledshape_statistics_columns(SEXP nmult, SEXP df, SEXP mean,
                                              SEXP W, SEXP cov_form,
                                              SEXP shape, SEXP scale, SEXP R,
                                              SEXP threads);
/* trace_footing_shift(S, nreps, ss, dim, threads): the sum over the
 * groups of log p(W_g | sigma^2) - log p(tr W_g | sigma^2) when W_g is
 * Wishart with covariance sigma^2 I and k_g = nreps_g - 1 df, so that
 * tr W_g / sigma^2 is chi-square on d k_g df: a sum free of sigma^2,
 *   (k - d - 1)/2 log|W_g| - (d k/2 - 1) log ss_g - log Gamma_d(k/2)
 *   + log Gamma(d k/2),
 * W_g = k_g S_g, ss_g = tr W_g as the data give it.  It takes the
 * inverse-gamma prior's log-likelihood of the ss_g to the common
 * footing of the W_g.  The groups in fixed chunks on threads threads,
 * the same sum at any count. */
QV_EXPORT SEXP trace_footing_shift(SEXP S, SEXP nreps, SEXP ss, SEXP dim,
                                   SEXP threads);
QV_EXPORT SEXP common_footing_loglik(SEXP S, SEXP nreps, SEXP dim,
                                     SEXP model, SEXP par, SEXP threads,
                                     SEXP gradient);

#endif
