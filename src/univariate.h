/* Univariate variance model: the scaled-F likelihood of per-group sums of
 * squares under an inverse-gamma prior on the variances, its gradient, the
 * fit of the prior and the forward-difference Hessian.  Also defines the
 * FitData context shared with the multivariate model. */
#ifndef QUARVEL_UNIVARIATE_H
#define QUARVEL_UNIVARIATE_H

#include <Rinternals.h>

#include "export.h"
#include <cstddef>
#include <R_ext/Applic.h>   /* optimfn, optimgr, vmmin, nmmin */

/* Context handed to every likelihood, gradient and Hessian routine and to
 * R's optimisers.  Nothing in it is modified. */
typedef struct {
    double *stats;    /* per-group sums of squares, or stacked d x d S_g */
    int *ngroups;     /* G */
    int *dim;         /* d */
    int *nreps;       /* G replicate counts */
} FitData;

QV_EXPORT double loglikEV(int n, double *par, void *ex);

/* .Call entry: hook, an R function(evaluations, best), is called every
 * `every` seconds (or at the next evaluation after) by the objective of
 * the fits that follow, until the next call with anything that is not a
 * function (NULL) clears it. */
QV_EXPORT SEXP set_fit_progress(SEXP hook, SEXP every);

/* Counts one gradient evaluation toward that report (and may make it):
 * for the loops of the fits that call the gradient themselves. */
void fit_progress_tick(void);
/* Counts one objective evaluation of value v toward that report: for
 * the optimiser runs of the fits that call the objective themselves. */
void fit_progress_value(double v);
QV_EXPORT void GloglikEV(int n, double *par, double *gr, void *ex);

QV_EXPORT void Fit_F(double *start, double *stats, int *ngroups, int *dim,
                     int *nreps, int *trace, double *fmin, double *est,
                     int *fail, int *fncount, int *grcount, int *mask,
                     int *method, double *gradient, double *hessian);
QV_EXPORT void Fit_F1(double *start, int *trace, FitData *ex, double *fmin,
                      double *est, int *fail, int *fncount, int *grcount,
                      int *mask, int *method, double *gradient,
                      double *hessian);
QV_EXPORT void fHESSEV(double *par, FitData *ex, double *g0, double *hess,
                       optimgr gr);

/* Internal to the two fits (not exported).  A fit that takes a ready
 * FitData (Fit_F1, Fit_MVF1). */
typedef void Fit1Fn(double *start, int *trace, FitData *ex, double *fmin,
                    double *est, int *fail, int *fncount, int *grcount,
                    int *mask, int *method, double *gradient,
                    double *hessian);

/* Builds a fit's prepared context for the data in ex: one block of
 * R_chk_calloc memory, released by the caller with R_chk_free. */
typedef void *PrepareFn(FitData *ex);

/* The optimiser protocol shared by both fits, for p parameters, with the
 * fit's objective fn and gradient gr on its context ctx: est cleared, BFGS
 * (vmmin) when *method is nonzero with est copied from start, Nelder-Mead
 * (nmmin) otherwise, then the gradient and the forward-difference Hessian
 * of gr at est whatever the optimiser reported.  Every objective and
 * gradient call of the optimisers, and every one of the Hessian, is
 * preceded by a check for a user interrupt. */
void fit_protocol(int p, optimfn fn, optimgr gr, void *ctx, double *start,
                  int *trace, double *fmin, double *est, int *fail,
                  int *fncount, int *grcount, int *mask, int *method,
                  double *gradient, double *hessian);

/* fit_protocol on the context prepare(ex), which is released on every
 * path, an R error or an interrupt included. */
/* The univariate fit's prepared context for the sums of squares in fd:
 * one block of R_chk_calloc memory (the caller releases it with
 * R_chk_free, also on an R error or an interrupt), on which
 * uv_fit_objective and uv_fit_gradient give the values of loglikEV and
 * GloglikEV bit for bit. */
void *uv_fit_new(FitData *fd);
double uv_fit_objective(int n, double *par, void *ctx);
void uv_fit_gradient(int n, double *par, double *gr, void *ctx);

/* The passes over the groups of the context ctx (uv_fit_new) on threads
 * threads from now on (mv_fit_set_threads and ss_fit_set_threads do the
 * same for theirs): 0, as the constructors leave it, is the plain serial
 * sum; 1 or more
 * sums chunks of a fixed size (never dependent on the thread count) in
 * chunk order, so that the values are the same at any thread count, and
 * those of the plain sum when the groups fit in one chunk.  The threads
 * touch no R; a user interrupt or a time limit during a pass is an R
 * error, after which the caller releases the context as on any error. */
void uv_fit_set_threads(void *ctx, int threads);

/* The analytic Hessian (2 x 2) of uv_fit_objective at par = (log a,
 * log b): H = -sum over groups of
 *   d2 l_g / d theta0^2 = a (psi(a + h_g) - psi(a) - log1p(u_g))
 *                         + a^2 (psi'(a + h_g) - psi'(a)),
 *   d2 l_g / d theta0 d theta1 = a u_g / (1 + u_g),
 *   d2 l_g / d theta1^2 = -(a + h_g) u_g / (1 + u_g)^2,
 * u_g = SS_g / (2b), h_g = d (n_g - 1)/2; one pass over the groups, which
 * reuses the last objective's log1p(u_g) at the same point. */
void uv_fit_hessian(void *ctx, double *par, double *H);

void fit_on_prepared_context(int p, optimfn fn, optimgr gr,
                             PrepareFn *prepare, FitData *ex, double *start,
                             int *trace, double *fmin, double *est,
                             int *fail, int *fncount, int *grcount,
                             int *mask, int *method, double *gradient,
                             double *hessian);

/* Forward-difference Hessian of gr at par (p parameters), the rule of
 * fHESSEV and fHESS: element (j, i), j <= i, is the difference quotient of
 * gradient component j along parameter i, mirrored below the diagonal; step
 * 1e-7 |x| (1e-7 at x = 0), divided by the effective step (x + h) - x; par
 * is restored exactly.  ex is handed to gr unchanged. */
void forward_difference_hessian(int p, double *par, void *ex, double *g0,
                                double *hess, optimgr gr);

/* lgamma(x + h) - lgamma(x) - h log x for x > 0, h >= 0, with logx = log x,
 * computed without the cancellation of the plain difference at large x
 * (a Stirling-series difference from x = 10 on). */
double lgamma_step(double x, double h, double logx);

/* digamma(x + h) - digamma(x), likewise without cancellation at large x. */
double digamma_step(double x, double h);

/* Replicate counts sorted into levels (groups with the same count share a
 * level), for the terms that depend on a group only through its count.
 * count_range finds the smallest count and the range and says whether a
 * direct map of range + 1 ints is worth it; assign_levels then numbers the
 * levels in order of first appearance (map zeroed scratch), or gives every
 * group its own level when use_map is false, and returns their number. */
bool count_range(const int *nreps, int G, int *nmin, long long *range);
int assign_levels(const int *nreps, int G, int *level, int *map, int nmin,
                  bool use_map);

/* n rounded up to a multiple of 16 bytes, for arrays carved from one
 * block. */
size_t aligned_bytes(size_t n);

/* A FitData for the four arrays, from R_chk_calloc (the caller frees it). */
FitData *new_fit_data(double *stats, int *ngroups, int *dim, int *nreps);

/* Runs fit1 on a FitData taken from R_chk_calloc for stats, ngroups, dim
 * and nreps, releasing it also when the optimiser raises an R error (a
 * non-finite objective at the start), after which the error continues. */
void fit_with_own_context(Fit1Fn *fit1, double *start, double *stats,
                          int *ngroups, int *dim, int *nreps, int *trace,
                          double *fmin, double *est, int *fail, int *fncount,
                          int *grcount, int *mask, int *method,
                          double *gradient, double *hessian);

#endif
