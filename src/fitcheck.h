/* Verified fits of the priors: every optimiser result is checked
 * (finite minimum, gradient small on the scale of the Hessian, positive
 * definite Hessian, lower bound only where the likelihood is maximal
 * there) before it is reported, failures are retried from other starts
 * and with the other optimiser on standardised summaries, and the limit
 * of infinite prior degrees of freedom (every group's covariance or
 * variance equal to the prior mean) is compared in closed form with the
 * best finite fit.  Shared by the R-facing fits and the study drivers. */
#ifndef QUARVEL_FITCHECK_H
#define QUARVEL_FITCHECK_H

#include "export.h"
#include "univariate.h"   /* FitData */

#include <cstddef>

/* The priors.  The scaled-shape model (scaledshape.h) takes its summaries
 * as the inverse-Wishart model does (stacked S_g, n_g = k_g + 1), and
 * shares its standardisation, its theta layout beyond theta[0] and its
 * infinite limit (one common covariance); its theta[0] is log a, as the
 * inverse-gamma model's. */
enum PriorModel { PRIOR_INVGAMMA = 0, PRIOR_INVWISHART = 1,
                  PRIOR_SCALEDSHAPE = 2 };

/* What a verification found wrong, as bit flags. */
enum FitProblem {
    FIT_NONFINITE = 1,   /* minimum, estimates, gradient or Hessian not
                          * finite */
    FIT_GRADIENT = 2,    /* gradient not small on the scale of the Hessian */
    FIT_HESSIAN = 4,     /* Hessian not positive definite */
    FIT_BOUND = 8,       /* on the lower bound, likelihood increases away */
    FIT_LARGE = 16,      /* degrees of freedom beyond any the data can tell
                          * from infinity: the fit heads for the limit */
    FIT_START = 32       /* objective not finite at the start: not run */
};

/* Prior degrees of freedom (exp(theta[0]): nu/(2d + 2) - 1, or the shape a)
 * beyond which a fit counts as heading for the infinite limit, and below
 * which it sits on the lower bound. */
constexpr double FIT_LARGE_DF = 1e6;
constexpr double FIT_BOUND_DF = 1e-6;

/* How a checked fit went, for the data set just fitted. */
typedef struct {
    int attempts;    /* optimiser runs made */
    int rescued;     /* 1 when the first run's result was not the answer */
    int verified;    /* 1 when the reported fit passed verification */
    int infinite;    /* 1 when the answer is the infinite-df limit */
    int bound;       /* 1 when the answer lies on the lower bound */
    int problems;    /* FitProblem flags of the first run */
    int final_problems;   /* those of the reported run, 0 when verified */
    int fail, fncount, grcount;   /* optimiser outcome of the reported run */
    int method;      /* its optimiser: 1 BFGS, 0 Nelder-Mead */
    int objective_evals, gradient_evals;   /* of the whole fit: every run,
                                            * Hessian, polish and start */
    double fmin;        /* negative log-likelihood of the answer */
    double limit_min;   /* negative log-likelihood of the limit */
} FitOutcome;

/* Working storage and the standardisation of one data set's fit.  All
 * arrays point into one block of fitwork_doubles(model, G, d) doubles,
 * which the caller owns. */
typedef struct {
    int model, p, G, d;
    FitData *data;      /* the summaries in their own units */
    FitData stdata;     /* the same, standardised (stats = stdstats) */
    int *mask;          /* p ones: every parameter free */
    const int *free;    /* the runs' mask: mask, or the caller's when it
                         * fixes parameters (checked_fit) */
    double *fixed;      /* p: the fixed parameters' values, standardised */
    double *free_grad;  /* p: the polish's gradient, 0 where fixed */
    double *stdstats;   /* G (invgamma) or G d^2 (invwishart, scaledshape) */
    int diagonal;       /* invwishart, scaledshape: 1 when rescaled (by
                         * unit), 0 when whitened (by factor) */
    double *unit;       /* invgamma: the pooled variance; rescaled: the d
                         * coordinates' pooled standard deviations */
    double *factor;     /* whitened: C (d x d, lower), the pooled
                         * covariance's Cholesky factor, S~ = C^-1 S C^-T */
    double *to_std, *to_own;   /* whitened: C^-T and C' (d x d, upper),
                                * T~ = T C^-T */
    int *index;         /* p ints of scratch */
    double *pooled;     /* pooled covariance (d x d) or variance (1) of the
                         * standardised summaries: the limit's prior mean */
    double shift;       /* objective in own units = standardised + shift */
    double *start;      /* p: the optimiser's working vector */
    double *run, *best, *anyrun;   /* 2p + p^2 each: est, gradient, Hessian */
    double *polish;     /* 2p + p^2 + 1: the polish's previous point, minimum */
    double *scratch;    /* p^2 + 2p + d^2 */
    double *refine;     /* 2p^2 + 2p: the polish's Hessian refinement */
    int bounded;        /* 1: the R-facing fit's bounded cost (fit-runs.cpp:
                         * a run ends where its line search stalls;
                         * fitcheck.cpp: Newton steps from the moment start
                         * first; fit-polish.cpp: analytic Hessians, or
                         * secant-updated ones where they are not);
                         * 0 (fitwork_layout): the studies' way, as
                         * designed */
    int first_start;    /* run 0's start when the caller gives none: 0 the
                         * moments, 1 zeros, 2 near the limit */
    int threads;        /* the prepared contexts' passes over the groups:
                         * 0 (fitwork_layout) the plain serial sums, as
                         * designed; 1 or more: in chunks of a fixed size
                         * on that many threads, the same numbers at any
                         * count (uv_fit_set_threads) */
    /* threads > 0: the prepared context of stdata, made at its first use
     * and shared by the fit's evaluations (verified::std_context); NULL
     * until then and once released (checked_fit releases it on every
     * path) */
    void *context;
    int objective_evals, gradient_evals;   /* counted by checked_fit */
} FitWork;

/* Doubles and ints a FitWork needs. */
size_t fitwork_doubles(int model, int G, int d);
/* A block of fitwork_doubles from R_alloc, zero but for the standardised
 * summaries, which the standardisation writes whole: a fit of a million
 * groups then does not clear their tens of megabytes on R's thread first
 * (the threads that write them touch their pages). */
double *fitwork_block(int model, int G, int d);
size_t fitwork_ints(int model, int d);

/* Lays out w over block (fitwork_doubles) and iblock (fitwork_ints) for
 * the summaries in data and standardises them. */
void fitwork_setup(FitWork *w, double *block, int *iblock, int model,
                   FitData *data);

/* The two halves of fitwork_setup: the layout, once for summaries whose
 * arrays stay where they are, and the standardisation, again whenever
 * their values change (every data set of a study). */
void fitwork_layout(FitWork *w, double *block, int *iblock, int model,
                    FitData *data);
void fitwork_standardise(FitWork *w);

/* The inverse-Wishart and scaled-shape summaries whitened instead of
 * rescaled (after fitwork_setup or fitwork_standardise): S~_g = C^-1 S_g
 * C^-T with C the Cholesky factor of their pooled covariance, so that the
 * fit is the same problem, up to a rotation, in any linear coordinates of
 * the data.  The inverse-gamma summaries are left as they are. */
void fitwork_whiten(FitWork *w);
/* Releases w's shared context (see FitWork.context), if any. */
void fitwork_release_context(FitWork *w);

/* Negative log-likelihood of the limit (in the summaries' own units) and
 * its prior mean: mean (d x d or 1) = the pooled covariance
 * sum (n_g - 1) S_g / sum (n_g - 1), or the pooled variance
 * sum SS_g / sum d (n_g - 1). */
double limit_loglik(FitWork *w, double *mean);

/* The limit's prior mean alone (d x d or 1), as limit_loglik gives it. */
void limit_mean(FitWork *w, double *mean);

/* Moment estimates of theta (p values, own units of data): the
 * log-variances' excess spread over sampling gives the prior df, the
 * pooled covariance the prior mean. */
void moment_start(FitWork *w, double *theta);

/* Checks one fit (p parameters): returns 0 or FitProblem flags; *bound is
 * set when the fit lies on the lower bound where the likelihood is
 * maximal.  scratch: p^2 + p doubles. */
int verify_fit(int p, double fmin, const double *est, const double *grad,
               const double *hess, int *bound, double *scratch);

/* The same for the parameters with free[i] != 0 (all when free is NULL):
 * the gradient and Hessian of the fixed ones are not judged, and with the
 * df fixed neither its bound nor its growth is. */
int verify_free(int p, const int *free, double fmin, const double *est,
                const double *grad, const double *hess, int *bound,
                double *scratch);

/* The checked fit.  The first run is the optimiser from start0 on the
 * summaries in their own units when start0 is given (the studies' run
 * from zeros, kept exactly whenever it verifies), else from the moment
 * start on the standardised summaries.  The answer in est (p), gradient
 * (p), hessian (p x p), all in the summaries' own units; for an infinite
 * answer est[0] = +Inf and est[1..] stand for the limit's prior mean
 * (theta of Lambda = that covariance, or log of the variance), and the
 * gradient and Hessian are NaN.  method: 1 BFGS, 0 Nelder-Mead.  mask (p)
 * is the BFGS optimiser's: with start0 and BFGS, a 0 fixes that parameter
 * at its value in start0 in every run, rescues included (which then use
 * BFGS only, as Nelder-Mead takes no mask), verification judges the free
 * parameters, and the answer is the best verified fit of the free ones
 * (the infinite-df limit, whose prior mean the fixed parameters do not
 * follow, is no candidate).  *grcount_in is the count a Nelder-Mead run
 * leaves as it was. */
void checked_fit(FitWork *w, const double *start0, int *trace, int *mask,
                 int method, int grcount_in, double *est, double *gradient,
                 double *hessian, FitOutcome *out);

/* .C entry for the R-facing fits.  model: PRIOR_INVGAMMA (stats: G sums of
 * squares of dimension *dim) or PRIOR_INVWISHART (stats: G stacked d x d
 * covariance matrices); est (p), fmin, gradient (p), hessian (p x p) in the
 * summaries' units; optim: fail, fncount, grcount of the reported run
 * (grcount in: what a Nelder-Mead run leaves);
 * outcome: attempts, rescued, verified, infinite, bound, problems of the
 * first run and of the reported run, the reported run's optimiser (1 BFGS,
 * 0 Nelder-Mead); limit: the limit's negative
 * log-likelihood, then its prior mean (1 or d x d values).  zero_first
 * nonzero: the first run is the studies' own, from zeros on the summaries
 * as they are; zero: from moment estimates on the standardised summaries.
 */
QV_EXPORT void Fit_verified(int *model, double *stats, int *ngroups,
                            int *dim, int *nreps, int *trace, int *method,
                            int *zero_first, double *est, double *fmin,
                            double *gradient, double *hessian, int *optim,
                            int *outcome, double *limit);

/* .C entry of the R-facing fits: Fit_verified's fit from the moments on
 * whitened summaries, whose runs end where a line search stalls (the
 * polish or a rescue then goes on from there).  first: run 0's start, 0
 * the moments, 1 zeros, 2 near the limit (the benchmark's comparison of
 * starts); evaluations: the fit's objective and gradient evaluations, all
 * runs, Hessians and polishes included; threads: the threads of its passes
 * over the groups (FitWork.threads: R gives at least 1; 0 keeps the plain
 * serial sums). */
QV_EXPORT void Fit_bounded(int *model, double *stats, int *ngroups,
                           int *dim, int *nreps, int *trace, int *method,
                           int *first, double *est, double *fmin,
                           double *gradient, double *hessian, int *optim,
                           int *outcome, double *limit, int *evaluations,
                           int *threads);

/* .Call form of Fit_bounded, which reads stats and nreps where they are
 * (.C would copy them): model, dim, trace, method, first and threads as
 * there; stats double, nreps integer, neither written.  Returns
 * list(est, fmin, gradient, hessian, optim, outcome, limit, evaluations),
 * the outputs Fit_bounded fills. */
QV_EXPORT SEXP bounded_fit(SEXP model, SEXP stats, SEXP nreps, SEXP dim,
                           SEXP trace, SEXP method, SEXP first,
                           SEXP threads);

/* .Call entry for the tests: the objective and gradient (and for the
 * inverse-gamma model the analytic Hessian) of model (PriorModel) at par
 * on the summaries stats (G sums of squares, or G stacked d x d matrices;
 * nreps integer G; dim integer) on the model's prepared context, its
 * passes on threads threads (0: the plain serial sums), or, with threads
 * negative, by the plain loglikEV / loglik / ss_loglik and their
 * gradients (no Hessian).  Returns list(value, gradient, hessian). */
QV_EXPORT SEXP fit_context_check(SEXP stats, SEXP nreps, SEXP dim,
                                 SEXP model, SEXP par, SEXP threads);

#endif
