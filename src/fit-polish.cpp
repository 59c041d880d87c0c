/* The Newton polish of the verified fit.  It rescues fits that stopped
 * where the likelihood is flat (BFGS stops once a step gains little,
 * before the gradient is small on the scale of a nearly singular
 * Hessian), and takes every verified fit to the optimum to a small part of
 * a standard error, so that the answer depends neither on the optimiser's
 * path nor on the data's units.  Its evaluations run on the model's
 * prepared context of the standardised summaries, released on every path
 * (an R error or an interrupt included).  A bounded fit's polish costs
 * fewer gradients: the models' Hessians in closed form, one pass each
 * (invgamma_hessian, context_hessian; the multivariate ones up to d =
 * MV_HESSIAN_MAX_D), and beyond that secant updates of the Hessian
 * between fresh ones (secant_update). */
#include "fit-internal.h"

#include "multivariate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

using namespace verified;

namespace {

/* Newton decrement, relative to max(1, |fmin|), at which the final
 * polish of a fit stops (earlier when no step gains any more).  The error
 * left is then below sqrt(1e-18 |fmin|) standard errors in every
 * direction: 1e-5 of one at |fmin| = 1e8. */
constexpr double POLISH_TOL = 1e-18;
/* The scaled-shape fit polishes on until the gradient's own rounding
 * stops it: its p-values are to be the same, to 1e-10, in any units and
 * under any linear map of the coordinates, and so its optimum to about
 * 1e-12 of a standard error. */
constexpr double SS_POLISH_TOL = 1e-26;
/* Decrement (relative) below which Newton steps are in the quadratic
 * region, and the objective's relative rounding there. */
constexpr double NEAR_OPTIMUM = 1e-9, ROUNDING = 1e-13;

/* The objective and gradient that the polish evaluates, on ex; context:
 * the model's prepared context under them (its analytic Hessian's). */
struct Evaluator {
    optimfn *fn;
    optimgr *gr;
    void *ex;
    void *context;
};

/* The model's analytic Hessian at x on the prepared context, counted as
 * one gradient (differences take p). */
void context_hessian(FitWork *w, const Evaluator *ev, double *x, double *H)
{
    fit_progress_tick();
    context_model_hessian(w, ev->context, x, H);
    w->gradient_evals++;
}


/* The Hessian at x (gradient g0 there) from forward differences of the
 * gradient along the columns of V = L^-T, where L is the lower Cholesky
 * factor of an earlier estimate: H = L Hy L', Hy = V' H V, near the
 * identity.  Differences along the coordinates lose the curvature of a
 * nearly flat direction (a flat likelihood in the df, where the
 * coordinates' curvatures are a million times larger) in the truncation
 * error of the steep ones; along V every direction's curvature is
 * resolved on its own scale, and Newton steps converge at their own rate.
 * Each direction's step moves the parameter that moves most by 1e-7
 * max(1, |x|) at most, the rule of the coordinate differences.  H is
 * exactly symmetric; x is left as it was.  work: refine_doubles(p). */
void refined_hessian(int p, const double *L, double *x, const double *g0,
                     double *H, const Evaluator *ev, double *work)
{
    double *V = work, *Hy = work + p * p, *xt = Hy + p * p, *gt = xt + p;
    /* V = (L')^-1, upper triangular; L' goes through Hy */
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++) {
            Hy[i + p * j] = L[j + p * i];
            V[i + p * j] = 0.0;
        }
    upper_inverse(Hy, V, p);
    double xscale = 1.0;
    for (int k = 0; k < p; k++) xscale = std::fmax(xscale, std::fabs(x[k]));
    for (int i = 0; i < p; i++) {
        const double *v = V + p * i;
        double vmax = 0.0;
        for (int k = 0; k < p; k++) vmax = std::fmax(vmax, std::fabs(v[k]));
        const double h = 1e-7 * xscale / vmax;
        for (int k = 0; k < p; k++) xt[k] = x[k] + h * v[k];
        R_CheckUserInterrupt();
        fit_progress_tick();
        ev->gr(p, xt, gt, ev->ex);
        for (int k = 0; k < p; k++) gt[k] = (gt[k] - g0[k]) / h;
        /* column i of Hy = V' (difference quotient) */
        for (int j = 0; j < p; j++) {
            double s = 0.0;
            for (int k = 0; k < p; k++) s += V[k + p * j] * gt[k];
            Hy[j + p * i] = s;
        }
    }
    for (int j = 0; j < p; j++)
        for (int i = 0; i < j; i++) {
            const double m = 0.5 * (Hy[i + p * j] + Hy[j + p * i]);
            Hy[i + p * j] = m;
            Hy[j + p * i] = m;
        }
    /* H = L Hy L': first W = Hy L' into V (no longer needed), then L W */
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++) {
            double s = 0.0;
            for (int k = 0; k <= j; k++) s += Hy[i + p * k] * L[j + p * k];
            V[i + p * j] = s;
        }
    for (int j = 0; j < p; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int k = 0; k <= i; k++) s += L[i + p * k] * V[k + p * j];
            H[i + p * j] = s;
        }
    for (int j = 0; j < p; j++)
        for (int i = j + 1; i < p; i++) H[i + p * j] = H[j + p * i];
}

/* Whether the Hessian H (lower Cholesky factor L) is too ill-conditioned
 * for coordinate differences: some pivot L_ii^2 below 1e-4 of H_ii, a
 * direction nearly determined by the others (the df by the scale, when
 * the df is flat), whose curvature the differences' truncation error
 * (some 1e-7 of the steep curvatures) could then change by 1e-3 or more.
 * Unaffected by the parameters' scales. */
bool ill_conditioned(const double *L, const double *H, int p,
                     const int *free)
{
    for (int i = 0; i < p; i++)
        if (free[i] && L[i + p * i] * L[i + p * i] < 1e-4 * H[i + p * i])
            return true;
    return false;
}

/* The Newton system of the free parameters: H into L with the rows and
 * columns of the fixed ones made those of the identity, g into gf with
 * 0 there, so that the factor of L and the step leave the fixed
 * parameters exactly where they are.  With every parameter free, plain
 * copies. */
void free_system(int p, const int *free, const double *H, const double *g,
                 double *L, double *gf)
{
    for (int j = 0; j < p; j++) {
        gf[j] = free[j] ? g[j] : 0.0;
        for (int i = 0; i < p; i++)
            L[i + p * j] = free[i] && free[j] ? H[i + p * j]
                           : i == j ? 1.0 : 0.0;
    }
}

/* A new Hessian at x: analytic where w has one, refined along L's
 * directions where the last one was ill-conditioned, else by coordinate
 * differences. */
void fresh_hessian(FitWork *w, bool ill, int p, const double *L, double *x,
                   double *g0, double *H, const Evaluator *ev, double *work)
{
    if (analytic_hessian(w))
        context_hessian(w, ev, x, H);
    else if (ill)
        refined_hessian(p, L, x, g0, H, ev, work);
    else
        forward_difference_hessian(p, x, ev->ex, g0, H, ev->gr);
}

/* One pass of Newton's method with step halving (see newton_polish), its
 * Hessians fresh at every step outside the quadratic region, or, quasi,
 * updated from the steps' gradients (secant_update) and evaluated afresh
 * only at the end.  Adds its objective evaluations to *evals; returns
 * true when it stopped at the decrement reltol max(1, |f|) (by the
 * Hessian it had then), false when no step gained any more. */
bool newton_pass(FitWork *w, const Evaluator *ev, double *run, double *f,
                 double reltol, double *work, bool ill, bool quasi,
                 int *evals)
{
    const int p = w->p;
    const size_t runlen = sizeof(double) * (2 * p + p * p);
    double *g = run + p, *H = run + 2 * p;
    double *L = w->scratch, *step = w->scratch + p * p;
    double *trial = w->start, *saved = w->polish;
    const int *free = w->free;
    double *gf = w->free_grad;
    const double scale = std::fmax(1.0, std::fabs(*f));
    double last_dec = R_PosInf;
    bool stale = false, converged = false;
    /* whether the Hessian in run, and in saved, is a secant update */
    bool updated = false, saved_updated = false;
    for (int it = 0; it < 30; it++) {
        free_system(p, free, H, g, L, gf);
        if (!cholesky_lower(L, p))
            break;
        const double dec = newton_decrement(L, gf, p, step);
        if (!std::isfinite(dec))
            break;
        if (dec >= last_dec && dec <= NEAR_OPTIMUM * scale) {
            /* no progress in the quadratic region: rounding has the last
             * word; keep the point before */
            std::memcpy(run, saved, runlen);
            *f = saved[2 * p + p * p];
            updated = saved_updated;
            break;
        }
        if (dec <= reltol * scale) {
            converged = true;
            break;
        }
        last_dec = dec;
        /* step = H^-1 g by the two triangular solves */
        for (int i = p - 1; i >= 0; i--) {
            double t = step[i];
            for (int k = i + 1; k < p; k++)
                t -= L[k + p * i] * step[k];
            step[i] = t / L[i + p * i];
        }
        /* Near the optimum the gain is below the objective's rounding, so
         * a full step that does not lose more than that is taken on the
         * gradient's word; further out steps are halved until they gain. */
        const bool quadratic = dec <= NEAR_OPTIMUM * scale;
        double t = 1.0, fn = R_NaN;
        bool accepted = false, full = false;
        for (int half = 0; half < 30 && !accepted; half++, t /= 2) {
            for (int i = 0; i < p; i++) trial[i] = run[i] - t * step[i];
            if (std::exp(trial[0]) > FIT_LARGE_DF) continue;
            fn = ev->fn(p, trial, ev->ex);
            (*evals)++;
            accepted = std::isfinite(fn) &&
                       (fn <= *f - 1e-4 * t * dec ||
                        (quadratic && half == 0 &&
                         fn <= *f + ROUNDING * scale));
            full = accepted && half == 0;
        }
        if (!accepted)
            break;
        /* A full step that gained more than the quadratic model promises
         * (dec / 2) meets a curvature that falls along it, as it does
         * along a flat df: it is doubled, up to 8 times, while that gains
         * more.  (work is free between Hessians.) */
        if (full && !quadratic && *f - fn > 0.6 * dec) {
            double *longer = work;
            for (double s = 2.0; s <= 8.0; s *= 2) {
                for (int i = 0; i < p; i++) longer[i] = run[i] - s * step[i];
                if (std::exp(longer[0]) > FIT_LARGE_DF) break;
                const double fl = ev->fn(p, longer, ev->ex);
                (*evals)++;
                if (!(std::isfinite(fl) && fl < fn)) break;
                fn = fl;
                std::memcpy(trial, longer, sizeof(double) * p);
            }
        }
        std::memcpy(saved, run, runlen);
        saved[2 * p + p * p] = *f;
        saved_updated = updated;
        std::memcpy(run, trial, sizeof(double) * p);
        *f = fn;
        /* a Hessian in closed form first: its pass leaves the gradient
         * there on the context, which the gradient then takes */
        const bool hessian_first = !quasi && !quadratic &&
                                   analytic_hessian(w);
        if (hessian_first)
            context_hessian(w, ev, run, H);
        ev->gr(p, run, g, ev->ex);
        /* In the quadratic region the Hessian barely changes: the steps
         * keep it, and it is evaluated once more at the end.  A
         * quasi-Newton pass updates it from the step's gradients instead
         * of p new ones, outside the quadratic region too. */
        if (quasi && !quadratic &&
            secant_update(p, free, saved, run, H, work)) {
            updated = true;
        } else {
            stale = quadratic;
            if (!stale) {
                if (!hessian_first)
                    fresh_hessian(w, ill, p, L, run, g, H, ev, work);
                updated = false;
            }
        }
    }
    if (stale || updated) {
        free_system(p, free, H, g, L, gf);
        fresh_hessian(w, ill && cholesky_lower(L, p), p, L, run, g, H, ev,
                      work);
    }
    return converged;
}

/* Whether the Newton decrement at the point in run, by its Hessian, is
 * below reltol max(1, |f|). */
bool decrement_below(FitWork *w, const double *run, double f, double reltol)
{
    const int p = w->p;
    double *L = w->scratch, *tmp = w->scratch + p * p;
    free_system(p, w->free, run + 2 * p, run + p, L, w->free_grad);
    return cholesky_lower(L, p) &&
           newton_decrement(L, w->free_grad, p, tmp) <=
               reltol * std::fmax(1.0, std::fabs(f));
}

/* Newton's method with step halving from the point in run (est, gradient,
 * Hessian on the standardised summaries, minimum *f) until the Newton
 * decrement is below reltol max(1, |f|) or no step gains.  It rescues fits
 * that stopped where the likelihood is flat (BFGS stops once a step gains
 * little, before the gradient is small on the scale of a nearly singular
 * Hessian), and takes every verified fit to the optimum to a small part
 * of a standard error (see POLISH_TOL), so that the answer does not depend
 * on the optimiser's path (nor on the data's units).  Where the Hessian in
 * run is ill-conditioned (a flat df), every Hessian is refined along the
 * last one's Cholesky factor (see refined_hessian), the first that in run;
 * elsewhere they come from coordinate differences (or in closed form,
 * where analytic_hessian says so).  The bounded fits (w->bounded) of more
 * than two parameters without such a Hessian first take a quasi-Newton
 * pass, whose Hessians cost no gradients beyond the steps' own, and go on
 * with fresh Hessians only where that pass stopped short or the fresh
 * Hessian at its end does not confirm its decrement.
 * Updates run and *f; returns the number of objective evaluations.
 * Scratch: the verification's p^2 + p, the start vector and work
 * (refine_doubles). */
int newton_polish(FitWork *w, const Evaluator *ev, double *run, double *f,
                  double reltol, double *work)
{
    const int p = w->p;
    double *g = run + p, *H = run + 2 * p;
    double *L = w->scratch;
    int evals = 0;
    free_system(p, w->free, H, g, L, w->free_grad);
    if (!cholesky_lower(L, p))
        return evals;
    const bool ill = ill_conditioned(L, H, p, w->free);
    if (ill && !analytic_hessian(w))
        refined_hessian(p, L, run, g, H, ev, work);
    /* two parameters' Hessian costs two gradients, an analytic one a
     * pass: no pass to save them */
    const bool quasi = w->bounded != 0 && p > 2 && !analytic_hessian(w);
    const bool converged = newton_pass(w, ev, run, f, reltol, work, ill,
                                       quasi, &evals);
    /* a quasi pass that stopped short (no step gained by its updated
     * Hessian) or whose decrement the fresh Hessian does not confirm goes
     * on with fresh ones */
    if (quasi && !(converged && decrement_below(w, run, *f, reltol)))
        newton_pass(w, ev, run, f, reltol, work, ill, false, &evals);
    return evals;
}

/* newton_polish on the standardised summaries.  The evaluations run on
 * the fit's prepared context, which gives the values of loglik and Gloglik
 * (loglikEV and GloglikEV) without factorising every S_g (taking every
 * log SS_g) again at each call (see on_prepared_context). */
struct PolishCall {
    FitWork *w;
    double *run, *f, reltol, *work;
    int evals;
    Evaluator ev;
};

SEXP run_polish(void *data)
{
    PolishCall *c = (PolishCall *) data;
    c->evals = newton_polish(c->w, &c->ev, c->run, c->f, c->reltol,
                             c->work);
    return R_NilValue;
}

/* The model's objective and gradient on its context, counted in the
 * fit's evaluations. */
struct Counted {
    Evaluator model;
    FitWork *w;
};

double counted_objective(int n, double *par, void *ex)
{
    Counted *c = (Counted *) ex;
    c->w->objective_evals++;
    const double v = c->model.fn(n, par, c->model.ex);
    fit_progress_value(v);
    return v;
}

void counted_gradient(int n, double *par, double *gr, void *ex)
{
    Counted *c = (Counted *) ex;
    c->w->gradient_evals++;
    fit_progress_tick();
    c->model.gr(n, par, gr, c->model.ex);
}

/* Runs body(data) with *ev set to the objective and gradient of w's model
 * on a prepared context of the standardised summaries: a threaded fit's
 * shared one (std_context), else one of the call's own, released
 * afterwards, also when body ends in an R error or an interrupt (which
 * then continues). */
void on_prepared_context(FitWork *w, Evaluator *ev, SEXP (*body)(void *),
                         void *data)
{
    Counted counted;
    counted.w = w;
    optimfn *fn;
    optimgr *gr;
    bool shared;
    void *ctx = run_context(w, &w->stdata, &fn, &gr, &shared);
    counted.model = {fn, gr, ctx, ctx};
    *ev = {counted_objective, counted_gradient, &counted, ctx};
    run_on_context(body, data, ctx, shared);
}

/* A run from theta (standardised units) that takes no optimiser step:
 * where the moments show no spread beyond sampling, the likelihood is
 * flat in the df and BFGS stops at once, after a line search whose every
 * trial loses to rounding, and the polish does all the work.  So the
 * polish starts from theta itself when the Hessian there is positive
 * definite off the bound.  Objective, gradient and forward-difference
 * Hessian at theta, and the polish, run on one prepared context. */
struct StartCall {
    FitWork *w;
    double *run, f;
    int evals, usable;
    Evaluator ev;
};

SEXP run_start_polish(void *data)
{
    StartCall *c = (StartCall *) data;
    FitWork *w = c->w;
    const int p = w->p;
    double *run = c->run;
    std::memcpy(run, w->start, sizeof(double) * p);
    c->f = c->ev.fn(p, run, c->ev.ex);
    if (!std::isfinite(c->f))
        return R_NilValue;
    /* a Hessian in closed form first: its pass gives the gradient too */
    if (analytic_hessian(w)) {
        context_hessian(w, &c->ev, run, run + 2 * p);
        c->ev.gr(p, run, run + p, c->ev.ex);
    } else {
        c->ev.gr(p, run, run + p, c->ev.ex);
        forward_difference_hessian(p, run, c->ev.ex, run + p, run + 2 * p,
                                   c->ev.gr);
    }
    int bound = 0;
    const int flags = verify_free(p, w->free, c->f, run, run + p,
                                  run + 2 * p, &bound, w->scratch);
    if ((flags != 0 && flags != FIT_GRADIENT) || bound)
        return R_NilValue;
    c->usable = 1;
    c->evals = newton_polish(w, &c->ev, run, &c->f, polish_tol(w),
                             w->refine);
    return R_NilValue;
}

} // namespace

/* BFGS update of the symmetric p x p Hessian H for the step from the
 * point in from to that in to (run layout: est, gradient), in the free
 * parameters: H + y y'/(y's) - H s s'H/(s'H s) with s the step and y the
 * gradient's change.  Leaves H as it was and returns false where the
 * curvature y's or s'H s is not positive, as the update would then lose
 * positive definiteness.  work: 3p. */
bool verified::secant_update(int p, const int *free, const double *from,
                             const double *to, double *H, double *work)
{
    double *s = work, *y = work + p, *Hs = work + 2 * p;
    for (int i = 0; i < p; i++) {
        s[i] = free[i] ? to[i] - from[i] : 0.0;
        y[i] = free[i] ? to[p + i] - from[p + i] : 0.0;
    }
    double ys = 0.0, sHs = 0.0;
    for (int i = 0; i < p; i++) {
        double t = 0.0;
        for (int j = 0; j < p; j++) t += H[i + p * j] * s[j];
        Hs[i] = t;
        ys += y[i] * s[i];
        sHs += s[i] * t;
    }
    if (!(ys > 0.0) || !(sHs > 0.0) || !std::isfinite(ys + sHs))
        return false;
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++)
            H[i + p * j] += y[i] * y[j] / ys - Hs[i] * Hs[j] / sHs;
    return true;
}

namespace {

/* The inverse-gamma model's analytic Hessian at theta on the
 * standardised summaries (uv_fit_hessian) on a threaded fit's shared
 * context, else on one of its own, released on every path; counted as
 * one gradient.  The fits themselves
 * take it on the context they evaluate on (context_hessian), whose pass
 * reuses the objective's logarithms at the same point. */
struct OwnHessian {
    void *ctx;
    double *theta, *H;
};

SEXP run_own_hessian(void *data)
{
    OwnHessian *c = (OwnHessian *) data;
    uv_fit_hessian(c->ctx, c->theta, c->H);
    return R_NilValue;
}

} // namespace

void verified::invgamma_hessian(FitWork *w, const double *theta, double *H)
{
    double at[2] = {theta[0], theta[1]};
    optimfn *fn;
    optimgr *gr;
    bool shared;
    OwnHessian call = {run_context(w, &w->stdata, &fn, &gr, &shared), at, H};
    run_on_context(run_own_hessian, &call, call.ctx, shared);
    w->gradient_evals++;
}

/* Doubles of scratch that refined_hessian takes for p parameters. */
size_t verified::refine_doubles(int p)
{
    return 2 * (size_t) p * p + 2 * (size_t) p;
}

/* A bounded fit of two parameters polishes as far as the scaled-shape
 * fit, whose d = 1 case it is, and at the cost of two gradients a
 * Hessian: its Newton steps from the moment start stop at their own
 * rounding, as the scaled-shape fit's do. */
double verified::polish_tol(const FitWork *w)
{
    if (w->model == PRIOR_SCALEDSHAPE || (w->bounded && w->p <= 2))
        return SS_POLISH_TOL;
    return POLISH_TOL;
}

int verified::polish_std(FitWork *w, double *run, double *f, double reltol)
{
    PolishCall call = {w, run, f, reltol, w->refine, 0, {}};
    on_prepared_context(w, &call.ev, run_polish, &call);
    return call.evals;
}

/* true, with run and ri filled as run_fit and the polish fill them, when
 * the polished point verifies; false (nothing kept) when the optimiser is
 * to run after all. */
bool verified::polished_start_run(FitWork *w, const double *theta,
                                  int method, int grcount_in, double *run,
                                  RunInfo *ri)
{
    const int p = w->p;
    std::memcpy(w->start, theta, sizeof(double) * p);
    if (!all_finite(w->start, p))
        return false;
    StartCall call = {w, run, R_NaN, 0, 0, {}};
    on_prepared_context(w, &call.ev, run_start_polish, &call);
    int bound = 0;
    if (!call.usable ||
        verify_free(p, w->free, call.f, run, run + p, run + 2 * p, &bound,
                    w->scratch) != 0 || bound)
        return false;
    ri->f = call.f;
    ri->fail = 0;
    ri->fncount = 1 + call.evals;
    ri->grcount = method ? 1 : grcount_in;
    ri->bound = 0;
    ri->method = method;
    return true;
}
