/* Verified fits of the priors: the driver.
 *
 * A fit is only reported as converged when it is verified (fit-verify.cpp):
 * a finite minimum, a Newton decrement g' H^-1 g small against the minimum
 * (the gradient small on the scale of the Hessian), a positive definite
 * Hessian, and, on the lower bound of the prior df, a likelihood that does
 * not increase away from the bound.  Where a run fails, the fit is retried
 * on standardised summaries (fit-units.cpp) from the optimum found so far,
 * from moment estimates, from zeros, with the other optimiser and from a
 * point near the infinite-df limit (fit-starts.cpp); the best verified
 * minimum wins.  Verified runs are polished by Newton steps
 * (fit-polish.cpp).  The limit of infinite prior df (fit-limit.cpp) is
 * the answer unless a finite fit beats it.
 *
 * The R-facing fits (Fit_bounded) bound what a start may cost: run 0
 * starts with Newton steps from the moment start (for the inverse-Wishart
 * model the best point found on the ray of the pooled mean, or the
 * optimiser where that point is no better than the limit), a run ends
 * where its line search stalls (fit-runs.cpp), and the polish updates its
 * Hessian from the steps' gradients (fit-polish.cpp); the verification is
 * the same.  The studies' fits (and Fit_verified) run as designed.
 *
 * One checked fit, step by step (checked_fit):
 *   1. begin_search: the caller's mask, the limit's minimum;
 *   2. for each run while the runs so far do not settle the fit
 *      (search_settled): its start (plan_run), the run itself
 *      (launch_run: the optimiser, or the polish from the start where the
 *      moments show no excess spread or the fit is bounded), its
 *      verification and polish
 *      (verify_and_polish), the way back to own units (run_to_own_units),
 *      and the bookkeeping of the best runs (keep_run);
 *   3. the answer against the limit (choose_answer) and its report
 *      (report_answer).
 *
 * A caller's mask (a study's) fixes parameters at their start: every run,
 * rescues included, keeps them (BFGS only, the optimiser that takes a
 * mask), verification and polish judge and move the free ones, and the
 * limit of infinite df, whose prior mean the fixed parameters do not
 * follow, is no candidate.
 *
 * Frames that reach the optimisers hold no C++ object with a destructor;
 * all storage is the caller's block. */
#include "fit-internal.h"

#include "multivariate.h"
#include "scaledshape.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

using namespace verified;

double verified::objective(FitWork *w, FitData *data, double *theta)
{
    w->objective_evals++;
    optimfn *fn;
    optimgr *gr;
    void *ctx = data == &w->stdata ? std_context(w, &fn, &gr) : NULL;
    double v;
    if (ctx != NULL)
        v = fn(w->p, theta, ctx);
    else if (w->model == PRIOR_SCALEDSHAPE)
        v = ss_loglik(w->p, theta, data);
    else if (w->model == PRIOR_INVWISHART)
        v = loglik(w->p, theta, data);
    else
        v = loglikEV(w->p, theta, data);
    fit_progress_value(v);
    return v;
}

namespace {

/* Runs of one checked fit: the start, the restart from its optimum, the
 * moments, zeros, the other optimiser, near the limit. */
constexpr int MAX_RUNS = 6;

void copy_run(const FitWork *w, const double *from, double *to)
{
    const int p = w->p;
    std::memcpy(to, from, sizeof(double) * (2 * p + p * p));
}

/* Whether the caller's mask fixes parameters: only with a start of the
 * caller's own (whose values they keep) and BFGS, the optimiser that takes
 * a mask.  (The standardisation is then a rescaling of the coordinates,
 * which maps each parameter to itself alone.) */
bool fixes_parameters(const double *start0, const int *mask, int method,
                      int p)
{
    if (start0 == NULL || !method)
        return false;
    bool any = false;
    for (int i = 0; i < p; i++)
        any = any || !mask[i];
    return any;
}

/* theta (standardised) with every fixed parameter at its value. */
void fix_parameters(const FitWork *w, double *theta)
{
    for (int i = 0; i < w->p; i++)
        if (!w->free[i])
            theta[i] = w->fixed[i];
}

/* Whether the runs so far settle the fit: a verified finite fit beats the
 * limit, or nothing found beats the limit, which is locally maximal, and a
 * run headed for it or ended no better. */
bool settled(bool have_best, double best_f, bool have_any, double any_f,
             bool any_large, bool limit_local, double limit_min)
{
    if (have_best && best_f < limit_min)
        return true;
    return limit_local && !(have_any && any_f < limit_min) &&
           (any_large || have_any);
}

/* What the runs of one checked fit have found so far. */
struct Search {
    FitWork *w;
    const double *start0;   /* the caller's start of run 0, or NULL */
    int *trace, *mask;
    int method, grcount_in;
    bool masked;            /* the caller's mask fixes parameters */
    double limit_std;       /* the limit's minimum, standardised */
    double limit_min;       /* and in own units */
    /* whether the likelihood is larger at the limit than near it along
     * the ray of the pooled mean (the limit a local maximum there);
     * evaluated once a first run has not settled the fit */
    bool limit_local;
    bool have_best, have_any, any_large;
    RunInfo best, any, last;   /* best verified, best finite, latest */
    int best_index, any_index;
};

/* How run k starts: theta in standardised units unless own (run 0 from
 * the caller's start0, on the summaries as they are), its optimiser and
 * mask, whether the moment start showed no excess spread, and whether
 * theta is run 0's moment start (for a bounded inverse-Wishart fit the
 * best point found on the ray of the pooled mean). */
struct RunPlan {
    bool own, no_excess, moments;
    int method;
    int *mask;
};

/* Step 1: parameters the caller's mask fixes stay at their start in every
 * run (see fix_parameters); in whitened coordinates they would not be
 * parameters of their own.  The limit in the standardised units, where
 * the comparisons are made; every run's minimum is taken to the same
 * units. */
void begin_search(Search *s, FitWork *w, const double *start0, int *trace,
                  int *mask, int method, int grcount_in)
{
    *s = Search();
    s->w = w;
    s->start0 = start0;
    s->trace = trace;
    s->mask = mask;
    s->method = method;
    s->grcount_in = grcount_in;
    s->masked = fixes_parameters(start0, mask, method, w->p);
    if (s->masked && !w->diagonal)
        rescale_invwishart(w);
    w->free = s->masked ? mask : w->mask;
    if (s->masked)
        own_to_std(w, start0, w->fixed);
    w->objective_evals = 0;
    w->gradient_evals = 0;
    s->limit_std = limit_std(w);
    s->limit_min = s->limit_std + w->shift;
    s->best_index = -1;
    s->any_index = -1;
}

/* Whether the runs so far settle the fit: with a mask, any verified fit;
 * else as settled() says. */
bool search_settled(const Search *s)
{
    if (s->masked)
        return s->have_best;
    return settled(s->have_best, s->best.f, s->have_any, s->any.f,
                   s->any_large, s->limit_local, s->limit_min);
}

/* Step 2a: the start of run k into theta, or false when run k is not
 * made.  Run 0 starts from the caller's start0 or the moment start; run 1
 * from run 0's own optimum (a caller's start only), run 2 from the moment
 * start (after a caller's start), run 3 from zeros, run 4 from the moment
 * start with the other optimiser, run 5 near the limit. */
bool plan_run(const Search *s, int k, double *theta, RunPlan *plan)
{
    FitWork *w = s->w;
    const int p = w->p;
    const bool own_first = s->start0 != NULL;
    plan->own = false;
    plan->no_excess = false;
    plan->moments = k == 0 && !own_first && w->first_start == 0;
    plan->method = s->method;
    plan->mask = s->masked ? s->mask : w->mask;
    if (k == 0 && own_first) {
        std::memcpy(theta, s->start0, sizeof(double) * p);
        plan->own = true;
        plan->mask = s->mask;
    } else if (k == 0 && w->first_start == 1) {
        for (int i = 0; i < p; i++) theta[i] = 0.0;
    } else if (k == 0 && w->first_start == 2) {
        theta_at_mean(w, NEAR_LIMIT_DF, theta);
    } else if (k == 0 || (k == 2 && own_first)) {
        plan->no_excess = moment_start_std(w, theta);
    } else if (k == 1) {
        if (s->any_index != 0 || (s->last.flags & FIT_LARGE) || !own_first)
            return false;
        own_to_std(w, w->anyrun, theta);
    } else if (k == 2) {
        return false;
    } else if (k == 3) {
        for (int i = 0; i < p; i++) theta[i] = 0.0;
    } else if (k == 4) {
        if (s->masked) return false;
        moment_start_std(w, theta);
        plan->method = s->method ? 0 : 1;
    } else {
        if (s->limit_local) return false;
        theta_at_mean(w, NEAR_LIMIT_DF, theta);
    }
    if (s->masked && !plan->own)
        fix_parameters(w, theta);
    return true;
}

/* Whether a bounded fit's moment start theta (standardised) is no better
 * than the limit, where it is the best point found on the ray of the
 * pooled mean: always for the multivariate fits (search_ray), and for the
 * inverse-gamma fit where the moments show no excess spread
 * (walk_down_ray).  The likelihood there rises toward the limit, and
 * Newton steps from it would walk the df up to the bound of large df,
 * with a Hessian at every step (some fifty evaluations), only to lose to
 * the limit.  Such a run 0 heads for the limit: the limit is then the
 * answer where it is locally maximal (search_settled), and the other
 * starts are tried where it is not. */
bool start_heads_for_limit(Search *s, const RunPlan *plan, double *theta)
{
    FitWork *w = s->w;
    return plan->moments && w->bounded &&
           (w->model != PRIOR_INVGAMMA || plan->no_excess) &&
           !(objective(w, &w->stdata, theta) < s->limit_std);
}

/* Step 2b: run k from theta into w->run and s->last: where the moment
 * start of run 0 shows no excess spread, the polish from the start itself
 * (polished_start_run), else the optimiser.  A bounded fit's run 0 tries
 * the polish from its start whatever the spread: Newton steps from a
 * start near the optimum cost a few evaluations, where BFGS's first line
 * search along the plain gradient (of the order of the number of groups)
 * alone takes ten or more; a multivariate one whose moment start is no
 * better than the limit heads for the limit without a step
 * (start_heads_for_limit: *limit_bound set).  Returns FIT_START when the
 * objective is not finite at theta, else 0; *kept says whether the
 * polished start was kept. */
int launch_run(Search *s, int k, double *theta, const RunPlan *plan,
               bool *kept, bool *limit_bound)
{
    FitWork *w = s->w;
    FitData *data = plan->own ? w->data : &w->stdata;
    *limit_bound = start_heads_for_limit(s, plan, theta);
    if (*limit_bound) {
        *kept = false;
        s->last = RunInfo();
        s->last.f = R_NaN;
        s->last.method = plan->method;
        s->last.grcount = s->grcount_in;
        s->last.flags = FIT_LARGE;
        return 0;
    }
    *kept = k == 0 && !plan->own && (plan->no_excess || w->bounded) &&
            polished_start_run(w, theta, plan->method, s->grcount_in, w->run,
                               &s->last);
    if (*kept)
        return 0;
    return run_fit(w, data, theta, plan->method, plan->mask, s->trace,
                   s->grcount_in, w->run, &s->last);
}

/* Step 2c: the run's verification; a run of standardised units that is
 * verified, or only fails on the gradient, off the bound, is polished and
 * verified again (the polished start is polished already). */
void verify_and_polish(Search *s, const RunPlan *plan, bool kept)
{
    FitWork *w = s->w;
    const int p = w->p;
    RunInfo *ri = &s->last;
    ri->flags = verify_free(p, w->free, ri->f, w->run, w->run + p,
                            w->run + 2 * p, &ri->bound, w->scratch);
    if (!plan->own && !kept &&
        (ri->flags == FIT_GRADIENT || ri->flags == 0) && !ri->bound) {
        ri->fncount += polish_std(w, w->run, &ri->f, polish_tol(w));
        ri->flags = verify_free(p, w->free, ri->f, w->run, w->run + p,
                                w->run + 2 * p, &ri->bound, w->scratch);
    }
}

/* Step 2d: a run of standardised units back in own units; the fixed
 * values exactly as given, not as the units' round trip leaves them. */
void run_to_own_units(Search *s, const RunPlan *plan)
{
    FitWork *w = s->w;
    if (plan->own)
        return;
    run_to_own(w, w->run);
    s->last.f += w->shift;
    for (int i = 0; s->masked && i < w->p; i++)
        if (!s->mask[i]) w->run[i] = s->start0[i];
}

/* Step 2e: run k (start_problem its launch's) as a candidate.  A masked
 * fit headed for large df is the best the fixed parameters allow, kept
 * as an unverified answer. */
void keep_run(Search *s, int k, int start_problem)
{
    FitWork *w = s->w;
    const RunInfo &ri = s->last;
    if ((ri.flags & FIT_LARGE) && !s->masked) {
        s->any_large = true;
    } else if (!start_problem && std::isfinite(ri.f) &&
               all_finite(w->run, w->p)) {
        if (!s->have_any || ri.f < s->any.f) {
            s->have_any = true;
            s->any = ri;
            s->any_index = k;
            copy_run(w, w->run, w->anyrun);
        }
        if (ri.flags == 0 && (!s->have_best || ri.f < s->best.f)) {
            s->have_best = true;
            s->best = ri;
            s->best_index = k;
            copy_run(w, w->run, w->best);
        }
    }
}

/* Step 3: the answer into w->run and s->last: the best verified finite
 * fit where it beats the limit (or the mask rules the limit out); the
 * limit where nothing finite beats it and some run headed for it or ended
 * no better; else the best run found, reported as unverified.  theta: p
 * of scratch. */
void choose_answer(Search *s, double *theta, FitOutcome *out)
{
    FitWork *w = s->w;
    const int p = w->p;
    const bool finite_better = s->have_best &&
                               (s->masked || s->best.f < s->limit_min);
    const bool unverified_better = s->have_any &&
                                   (s->masked || s->any.f < s->limit_min);
    if (finite_better) {
        copy_run(w, w->best, w->run);
        s->last = s->best;
        out->verified = 1;
        out->bound = s->best.bound;
        out->rescued = s->best_index != 0;
    } else if (!unverified_better && (s->any_large || s->have_any)) {
        out->verified = 1;
        out->infinite = 1;
        out->rescued = 1;
        /* theta[1..] stand for the limit's prior mean itself */
        theta_of_scale(w, 1.0, 1.0, theta);
        theta[0] = R_PosInf;
        std_to_own(w, theta, w->run);
        for (int i = 0; i < p + p * p; i++) w->run[p + i] = R_NaN;
        s->last.f = s->limit_min;
        if (s->have_any) {
            s->last.fail = s->any.fail;
            s->last.fncount = s->any.fncount;
            s->last.grcount = s->any.grcount;
            s->last.method = s->any.method;
        }
    } else if (s->have_any) {
        copy_run(w, w->anyrun, w->run);
        s->last = s->any;
        out->rescued = s->any_index != 0;
    } else {
        for (int i = 0; i < 2 * p + p * p; i++) w->run[i] = R_NaN;
        s->last.f = R_NaN;
        s->last.flags = out->problems;
        out->rescued = 1;
    }
}

/* The answer in w->run and ri to the caller's arrays and outcome. */
void report_answer(const FitWork *w, const RunInfo *ri, double *est,
                   double *gradient, double *hessian, FitOutcome *out)
{
    const int p = w->p;
    std::memcpy(est, w->run, sizeof(double) * p);
    std::memcpy(gradient, w->run + p, sizeof(double) * p);
    std::memcpy(hessian, w->run + 2 * p, sizeof(double) * p * p);
    out->final_problems = out->verified ? 0 : ri->flags;
    out->fmin = ri->f;
    out->fail = ri->fail;
    out->fncount = ri->fncount;
    out->grcount = ri->grcount;
    out->method = ri->method;
    out->objective_evals = w->objective_evals;
    out->gradient_evals = w->gradient_evals;
}

} // namespace

namespace {

void checked_fit_body(FitWork *w, const double *start0, int *trace,
                      int *mask, int method, int grcount_in, double *est,
                      double *gradient, double *hessian, FitOutcome *out)
{
    const int p = w->p;
    double *theta = w->scratch + p * p + p;
    out->attempts = 0;
    out->rescued = 0;
    out->verified = 0;
    out->infinite = 0;
    out->bound = 0;
    out->problems = 0;

    Search s;
    begin_search(&s, w, start0, trace, mask, method, grcount_in);
    out->limit_min = s.limit_min;
    for (int k = 0; k < MAX_RUNS; k++) {
        if (k == 1 && !s.masked) {
            theta_at_mean(w, NEAR_LIMIT_DF, theta);
            s.limit_local = !(objective(w, &w->stdata, theta) < s.limit_std);
        }
        if (k > 0 && search_settled(&s))
            break;
        RunPlan plan;
        if (!plan_run(&s, k, theta, &plan))
            continue;
        bool kept = false, limit_bound = false;
        const int start_problem = launch_run(&s, k, theta, &plan, &kept,
                                             &limit_bound);
        if (start_problem) {
            s.last.flags = start_problem;
        } else if (limit_bound) {
            out->attempts++;
        } else {
            out->attempts++;
            verify_and_polish(&s, &plan, kept);
            run_to_own_units(&s, &plan);
        }
        if (k == 0) out->problems = s.last.flags;
        keep_run(&s, k, start_problem);
    }
    choose_answer(&s, theta, out);
    report_answer(w, &s.last, est, gradient, hessian, out);
}

/* checked_fit's arguments, for the protected call. */
struct CheckedCall {
    FitWork *w;
    const double *start0;
    int *trace, *mask, method, grcount_in;
    double *est, *gradient, *hessian;
    FitOutcome *out;
};

SEXP run_checked(void *data)
{
    CheckedCall *c = (CheckedCall *) data;
    checked_fit_body(c->w, c->start0, c->trace, c->mask, c->method,
                     c->grcount_in, c->est, c->gradient, c->hessian, c->out);
    return R_NilValue;
}

void release_shared_context(void *data, Rboolean)
{
    fitwork_release_context((FitWork *) data);
}

} // namespace

/* A threaded fit's shared context is released on every path, an R error
 * or an interrupt included. */
void checked_fit(FitWork *w, const double *start0, int *trace, int *mask,
                 int method, int grcount_in, double *est, double *gradient,
                 double *hessian, FitOutcome *out)
{
    if (w->threads <= 0) {
        checked_fit_body(w, start0, trace, mask, method, grcount_in, est,
                         gradient, hessian, out);
        return;
    }
    SEXP cont = PROTECT(R_MakeUnwindCont());
    CheckedCall call = {w, start0, trace, mask, method, grcount_in, est,
                        gradient, hessian, out};
    R_UnwindProtect(run_checked, &call, release_shared_context, w, cont);
    UNPROTECT(1);
}

namespace {

/* The verified fit of Fit_verified and Fit_bounded; zero_first: the
 * studies' first run, from zeros on the summaries as they are, else the
 * R-facing fit on whitened summaries, bounded when bounded is 1. */
void verified_fit(int *model, double *stats, int *ngroups, int *dim,
                  int *nreps, int *trace, int *method, int zero_first,
                  int bounded, int first, double *est, double *fmin,
                  double *gradient, double *hessian, int *optim,
                  int *outcome, double *limit, int *evaluations,
                  int threads)
{
    FitData data = {stats, ngroups, dim, nreps};
    FitWork w;
    const int m = *model == PRIOR_INVWISHART ? PRIOR_INVWISHART
                                             : PRIOR_INVGAMMA;
    double *block = fitwork_block(m, *ngroups, *dim);
    int *iblock = (int *) S_alloc((long) fitwork_ints(m, *dim), sizeof(int));
    fitwork_layout(&w, block, iblock, m, &data);
    /* the set-up passes too run on the fit's threads */
    w.threads = threads;
    /* the R-facing fit whitens, so that it is the same in any linear
     * coordinates; the studies' way (zero_first) rescales, as the studies
     * do (the inverse-gamma summaries are standardised either way) */
    if (zero_first || m == PRIOR_INVGAMMA)
        fitwork_standardise(&w);
    else
        fitwork_whiten(&w);
    w.bounded = bounded;
    w.first_start = first;
    FitOutcome out;
    /* the studies' first run: from zeros, on the summaries as they are */
    double *zeros = (double *) S_alloc(w.p, sizeof(double));
    checked_fit(&w, zero_first ? zeros : NULL, trace, w.mask,
                *method != 0, optim[2], est, gradient, hessian, &out);
    *fmin = out.fmin;
    optim[0] = out.fail;
    optim[1] = out.fncount;
    optim[2] = out.grcount;
    outcome[0] = out.attempts;
    outcome[1] = out.rescued;
    outcome[2] = out.verified;
    outcome[3] = out.infinite;
    outcome[4] = out.bound;
    outcome[5] = out.problems;
    outcome[6] = out.final_problems;
    outcome[7] = out.method;
    /* the limit's minimum as checked_fit found it, with its mean */
    limit[0] = out.limit_min;
    limit_mean(&w, limit + 1);
    if (evaluations != NULL) {
        evaluations[0] = out.objective_evals;
        evaluations[1] = out.gradient_evals;
    }
}

} // namespace

void Fit_verified(int *model, double *stats, int *ngroups, int *dim,
                  int *nreps, int *trace, int *method, int *zero_first,
                  double *est, double *fmin, double *gradient,
                  double *hessian, int *optim, int *outcome, double *limit)
{
    verified_fit(model, stats, ngroups, dim, nreps, trace, method,
                 *zero_first != 0, 0, 0, est, fmin, gradient, hessian,
                 optim, outcome, limit, NULL, 0);
}

SEXP bounded_fit(SEXP model, SEXP stats, SEXP nreps, SEXP dim, SEXP trace,
                 SEXP method, SEXP first, SEXP threads)
{
    int m = Rf_asInteger(model) == PRIOR_INVWISHART ? PRIOR_INVWISHART
                                                    : PRIOR_INVGAMMA;
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    int tr = Rf_asInteger(trace), meth = Rf_asInteger(method);
    const int p = m == PRIOR_INVWISHART ? mv_npar(d) : 2;
    const int nlimit = m == PRIOR_INVWISHART ? d * d : 1;
    const int nthreads = Rf_asInteger(threads);
    const char *names[] = {"est", "fmin", "gradient", "hessian", "optim",
                           "outcome", "limit", "evaluations", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const SEXPTYPE types[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
                              INTSXP, REALSXP, INTSXP};
    const R_xlen_t lengths[] = {p, 1, p, (R_xlen_t) p * p, 3, 8,
                                1 + (R_xlen_t) nlimit, 2};
    for (int k = 0; k < 8; k++) {
        SEXP v = Rf_allocVector(types[k], lengths[k]);
        SET_VECTOR_ELT(out, k, v);
        if (types[k] == INTSXP)
            for (R_xlen_t i = 0; i < lengths[k]; i++) INTEGER(v)[i] = 0;
        else
            for (R_xlen_t i = 0; i < lengths[k]; i++) REAL(v)[i] = 0.0;
    }
    auto real = [out](int k) { return REAL(VECTOR_ELT(out, k)); };
    auto ints = [out](int k) { return INTEGER(VECTOR_ELT(out, k)); };
    verified_fit(&m, REAL(stats), &G, &d, INTEGER(nreps), &tr, &meth, 0, 1,
                 Rf_asInteger(first), real(0), real(1), real(2), real(3),
                 ints(4), ints(5), real(6), ints(7),
                 nthreads > 0 ? nthreads : 0);
    UNPROTECT(1);
    return out;
}

void Fit_bounded(int *model, double *stats, int *ngroups, int *dim,
                 int *nreps, int *trace, int *method, int *first,
                 double *est, double *fmin, double *gradient,
                 double *hessian, int *optim, int *outcome, double *limit,
                 int *evaluations, int *threads)
{
    verified_fit(model, stats, ngroups, dim, nreps, trace, method, 0, 1,
                 *first, est, fmin, gradient, hessian, optim, outcome,
                 limit, evaluations, *threads > 0 ? *threads : 0);
}
