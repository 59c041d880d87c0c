/* The verified fit's own contract between its modules; nothing outside
 * them includes it (their public face is fitcheck.h).
 *
 *   fitcheck.cpp      the driver: the search over starts and optimisers,
 *                     the answer, the .C entry Fit_verified
 *   fit-units.cpp     the working block, the standardisation of the
 *                     summaries and the maps between their units
 *   fit-starts.cpp    the moment start and the starts on the ray of the
 *                     pooled mean
 *   fit-limit.cpp     the infinite-df limit in closed form
 *   fit-verify.cpp    the verification and its small linear algebra
 *   fit-polish.cpp    the Newton polish and the run that starts with it
 *   fit-runs.cpp      one optimiser run: the studies' protocol, or the
 *                     bounded run of the R-facing fits
 *   fit-setup.cpp     the set-up passes of a threaded fit in chunks
 *
 * Everything works in the caller's FitWork block; no frame that reaches
 * the optimisers or the R API holds a C++ object with a destructor. */
#ifndef QUARVEL_FIT_INTERNAL_H
#define QUARVEL_FIT_INTERNAL_H

#include "fitcheck.h"
#include "multivariate.h"

#include <cstddef>

namespace verified {

/* Starting df of a run near the limit, and of the moment start when the
 * data show no excess spread. */
constexpr double NEAR_LIMIT_DF = 1e3;

/* One run's outcome: its minimum, the optimiser's counters, the
 * verification's flags and bound, its optimiser (1 BFGS, 0 Nelder-Mead). */
struct RunInfo {
    double f;
    int fail, fncount, grcount, flags, bound, method;
};

/* fit-units.cpp */
int npar(int model, int d);
/* Scratch after the verification's p^2 + p doubles and the start of a
 * run (p): d^2 doubles. */
double *matrix_scratch(const FitWork *w);
/* theta in own units from theta~ on the standardised summaries (in place
 * allowed), and back. */
void std_to_own(const FitWork *w, const double *ts, double *t);
void own_to_std(const FitWork *w, const double *t, double *ts);
/* A run's est, gradient and Hessian from standardised to own units, in
 * place. */
void run_to_own(FitWork *w, double *run);
/* The standardisation that keeps each parameter to itself (by the
 * coordinates' pooled standard deviations). */
void rescale_invwishart(FitWork *w);

/* fit-verify.cpp */
bool all_finite(const double *x, int n);
/* In-place lower Cholesky factor of the p x p symmetric A (lower triangle
 * read); false when A is not positive definite. */
bool cholesky_lower(double *A, int p);
/* log det of the d x d positive definite S (NaN when it is not).
 * work: d^2. */
double log_det(const double *S, int d, double *work);
/* g' H^-1 g with H = L L' (lower factor in L, p x p); tmp: p. */
double newton_decrement(const double *L, const double *g, int p,
                        double *tmp);

/* fit-starts.cpp */
/* theta~ with df parameter exp(theta[0]) = df and Lambda = c * pooled
 * (b = c * pooled for the inverse-gamma). */
void theta_of_scale(const FitWork *w, double df, double c, double *ts);
/* theta~ whose prior mean is the pooled covariance or variance. */
void theta_at_mean(const FitWork *w, double df, double *ts);
/* The moment start on the standardised summaries; true when the moments
 * show no excess spread (the start then walked down from the df cap). */
bool moment_start_std(FitWork *w, double *ts);

/* fit-limit.cpp */
/* The limit's negative log-likelihood on the standardised summaries. */
double limit_std(const FitWork *w);

/* fit-setup.cpp */
/* A set-up pass's work on groups g0 .. g1 - 1: their sums, each from zero
 * in group order, into sums; scratch: the pass's own.  It may write the
 * groups' own entries of w's arrays, and must not call R. */
typedef void (*GroupSums)(const FitWork *w, const void *ctx, int g0, int g1,
                          double *sums, double *scratch);
/* A set-up pass: on a threaded fit, groups over every chunk of
 * chunk_groups(group_work) groups on w->threads threads (scratch_doubles
 * each), the chunks' nsums sums added in chunk order into out (an
 * interrupt or a time limit is passed on as run_chunks_or_here does);
 * with w->threads 0 the plain pass, groups over all of them at once with
 * here_scratch (scratch_doubles, or NULL when none). */
void setup_sums(const FitWork *w, double group_work, GroupSums groups,
                const void *ctx, size_t nsums, size_t scratch_doubles,
                double *out, double *here_scratch);
/* The counts n_g of w's groups for tables of terms that depend on the
 * count alone, made on R's thread for the chunks to read: present[n -
 * nmin] is 1 for every count some group has.  False (and nothing made)
 * when the counts span COUNT_TABLE_MAX values or more; the pass is then
 * the plain one. */
constexpr int COUNT_TABLE_MAX = 1 << 16;
struct CountTable {
    int nmin, size;
    int *present;   /* size, from R_alloc */
};
bool count_table(const FitWork *w, CountTable *t);

/* fit-polish.cpp */
/* Doubles of scratch that the polish's refined Hessian takes. */
size_t refine_doubles(int p);
/* BFGS update of the symmetric p x p Hessian H for the step from the
 * point in from to that in to (run layout: est, gradient), in the
 * parameters with free[i] != 0; false, H as it was, where the curvature
 * is not positive.  work: 3p. */
bool secant_update(int p, const int *free, const double *from,
                   const double *to, double *H, double *work);
/* The inverse-gamma model's Hessian (2 x 2) at theta on the standardised
 * summaries, analytic. */
void invgamma_hessian(FitWork *w, const double *theta, double *H);
/* Whether w's Hessians are analytic: those of a bounded fit, of the
 * inverse-gamma model or of d <= MV_HESSIAN_MAX_D. */
inline bool analytic_hessian(const FitWork *w)
{
    return w->bounded != 0 &&
           (w->model == PRIOR_INVGAMMA || w->d <= MV_HESSIAN_MAX_D);
}
/* The analytic Hessian of w's model at x on its prepared context ctx (see
 * analytic_hessian). */
void context_model_hessian(const FitWork *w, void *ctx, double *x, double *H);
/* The decrement, relative to max(1, |f|), at which the polish stops. */
double polish_tol(const FitWork *w);
/* Newton polish of the run in run (standardised) on the fit's prepared
 * context; updates run and *f, returns the objective evaluations. */
int polish_std(FitWork *w, double *run, double *f, double reltol);
/* The polish from theta itself where the moments show no excess spread:
 * true, with run and ri filled, when the polished point verifies. */
bool polished_start_run(FitWork *w, const double *theta, int method,
                        int grcount_in, double *run, RunInfo *ri);

/* fit-runs.cpp */
/* One optimiser run from theta0 (p values, in the units of data) into
 * run (est, gradient, Hessian); its counters in ri.  Returns FIT_START
 * without running when the objective is not finite at theta0 (the
 * optimisers stop with an error there). */
int run_fit(FitWork *w, FitData *data, const double *theta0, int method,
            int *mask, int *trace, int grcount_in, double *run, RunInfo *ri);

/* The prepared context of w's model for the standardised summaries,
 * with its objective and gradient, where the fit's passes run on threads
 * (w->threads > 0): made at the first call, after the summaries are
 * standardised for good, kept in w->context and shared by every
 * evaluation on them from then on (each context's factorisations,
 * levels and logarithms are then taken once a fit, not once a run);
 * checked_fit releases it.  NULL for the plain serial fits (the
 * studies'), whose evaluations keep their own contexts and sums. */
void *std_context(FitWork *w, optimfn **fn, optimgr **gr);
/* The context of an evaluation on data, with its objective and gradient:
 * std_context where data is the standardised summaries of a threaded fit
 * (*shared true: not to be released), else one of its own. */
void *run_context(FitWork *w, FitData *data, optimfn **fn, optimgr **gr,
                  bool *shared);
/* body(data) on ctx (run_context's), which is released afterwards unless
 * shared, also when body ends in an R error or an interrupt (which then
 * continues). */
void run_on_context(SEXP (*body)(void *), void *data, void *ctx,
                    bool shared);

/* fitcheck.cpp */
/* The objective of w's model at theta on data (own or standardised),
 * counted in w->objective_evals; on the standardised summaries of a
 * threaded fit, on std_context. */
double objective(FitWork *w, FitData *data, double *theta);

} // namespace verified

#endif
