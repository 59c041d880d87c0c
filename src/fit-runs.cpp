/* One optimiser run of the verified fit.
 *
 * The studies' runs follow the optimiser protocol of the two fits as
 * designed (Fit_F1, Fit_MVF1, and the scaled-shape model's Fit_SS1).  The
 * R-facing fits run the same optimisers on the model's prepared context
 * with one difference, the bound on a stalled line search: where BFGS
 * meets a direction its Hessian approximation gets wrong (a likelihood
 * flat in the df) its line search shrinks the step by 5 at each of some
 * twenty trials until the point no longer moves, resets the
 * approximation and does the same again, at every iteration, and such a
 * run cost ten times the evaluations of a start that did not meet it.  So
 * a line search that has tried STALL_TRIALS points since the last
 * gradient without accepting one ends the run at its last accepted point:
 * the optimiser sees no finite value any more (at no cost) and stops.
 * The verification then judges that point as any other, the Newton polish
 * takes it on where its Hessian allows, and else a rescue from the next
 * start follows. */
#include "fit-internal.h"

#include "multivariate.h"
#include "scaledshape.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

using namespace verified;

namespace {

/* The objective and gradient of w's model on its prepared context. */
void model_functions(const FitWork *w, optimfn **fn, optimgr **gr)
{
    if (w->model == PRIOR_INVWISHART) {
        *fn = mv_fit_objective;
        *gr = mv_fit_gradient;
    } else if (w->model == PRIOR_SCALEDSHAPE) {
        *fn = ss_fit_objective;
        *gr = ss_fit_gradient;
    } else {
        *fn = uv_fit_objective;
        *gr = uv_fit_gradient;
    }
}

/* The prepared context of w's model for data (R_chk_calloc memory, the
 * caller's to release), with its objective and gradient, its passes on
 * w->threads threads when that is set. */
void *model_context(const FitWork *w, FitData *data, optimfn **fn,
                    optimgr **gr)
{
    void *ctx;
    model_functions(w, fn, gr);
    if (w->model == PRIOR_INVWISHART) {
        ctx = mv_fit_new(data);
        if (w->threads > 0) mv_fit_set_threads(ctx, w->threads);
    } else if (w->model == PRIOR_SCALEDSHAPE) {
        ctx = ss_fit_new(data);
        if (w->threads > 0) ss_fit_set_threads(ctx, w->threads);
    } else {
        ctx = uv_fit_new(data);
        if (w->threads > 0) uv_fit_set_threads(ctx, w->threads);
    }
    return ctx;
}

/* Trials of one line search (since the last gradient) at which it counts
 * as stalled: the step is then 5^-12, some 4e-9, of the first.  The first
 * iteration's search, along the plain gradient, may need some 10 trials
 * at a million groups and is never judged. */
constexpr int STALL_TRIALS = 12;

/* The optimiser's objective and gradient on a prepared context, counted,
 * with the bound on a stalled line search. */
struct BoundedTarget {
    optimfn *fn;
    optimgr *gr;
    void *ctx;
    int fncount, grcount;   /* evaluations made */
    int gradients;          /* the optimiser's own gradient calls */
    int since_gradient;     /* objective calls since the last of them */
    bool stalled;
};

double bounded_objective(int n, double *par, void *ex)
{
    BoundedTarget *t = (BoundedTarget *) ex;
    if (t->stalled)
        return R_PosInf;
    R_CheckUserInterrupt();
    const double v = t->fn(n, par, t->ctx);
    fit_progress_value(v);
    t->fncount++;
    if (++t->since_gradient >= STALL_TRIALS && t->gradients > 1)
        t->stalled = true;
    return v;
}

void bounded_gradient(int n, double *par, double *gr, void *ex)
{
    BoundedTarget *t = (BoundedTarget *) ex;
    R_CheckUserInterrupt();
    fit_progress_tick();
    t->gr(n, par, gr, t->ctx);
    t->grcount++;
    t->gradients++;
    t->since_gradient = 0;
}

/* Everything a bounded run needs, for the protected call. */
struct BoundedCall {
    FitWork *w;
    int p, method, *trace, *mask;
    double *start, *run;
    RunInfo *ri;
    BoundedTarget target;
};

/* vmmin or nmmin with fit_protocol's settings, then the gradient and the
 * Hessian (forward differences, or analytic where w has one) at the point
 * reached (not counted as the optimiser's gradients). */
SEXP run_bounded(void *data)
{
    BoundedCall *c = (BoundedCall *) data;
    const int p = c->p;
    RunInfo *ri = c->ri;
    double *est = c->run, *g = c->run + p, *H = c->run + 2 * p;
    int fncount = 0, grcount = ri->grcount;
    for (int i = 0; i < p; i++) est[i] = 0.0;
    if (c->method) {
        vmmin(p, c->start, &ri->f, bounded_objective, bounded_gradient,
              10000, *c->trace, c->mask, -1e200, 1e-8, 10, &c->target,
              &fncount, &grcount, &ri->fail);
        std::memcpy(est, c->start, sizeof(double) * p);
    } else {
        nmmin(p, c->start, est, &ri->f, bounded_objective, &ri->fail,
              -1e200, 1e-8, &c->target, 1.0, 0.5, 2.0, *c->trace, &fncount,
              10000);
    }
    ri->grcount = grcount;
    R_CheckUserInterrupt();
    if (analytic_hessian(c->w)) {
        /* on the context, whose pass gives the gradient too */
        context_model_hessian(c->w, c->target.ctx, est, H);
        c->w->gradient_evals++;
        bounded_gradient(p, est, g, &c->target);
    } else {
        bounded_gradient(p, est, g, &c->target);
        forward_difference_hessian(p, est, &c->target, g, H,
                                   bounded_gradient);
    }
    return R_NilValue;
}

void release_context(void *data, Rboolean)
{
    R_chk_free(data);
}

/* The bounded run on a prepared context of data, released on every path
 * (an R error or an interrupt included). */
void bounded_run(FitWork *w, FitData *data, int method, int *mask,
                 int *trace, double *run, RunInfo *ri)
{
    BoundedCall call = {w, w->p, method, trace, mask, w->start, run, ri,
                        {}};
    bool shared;
    call.target.ctx = run_context(w, data, &call.target.fn, &call.target.gr,
                                  &shared);
    run_on_context(run_bounded, &call, call.target.ctx, shared);
    ri->fncount = call.target.fncount;
    w->objective_evals += call.target.fncount;
    w->gradient_evals += call.target.grcount;
}

/* The optimiser protocol of Fit_F1, Fit_MVF1 and Fit_SS1 on a prepared
 * context whose passes run on w->threads threads, released on every
 * path: the studies' run with the R-facing fit's threads. */
struct ProtocolRun {
    int p;
    optimfn *fn;
    optimgr *gr;
    void *ctx;
    double *start, *run;
    int *trace, *mask, *method;
    RunInfo *ri;
};

SEXP run_protocol_on_context(void *data)
{
    ProtocolRun *c = (ProtocolRun *) data;
    const int p = c->p;
    fit_protocol(p, c->fn, c->gr, c->ctx, c->start, c->trace, &c->ri->f,
                 c->run, &c->ri->fail, &c->ri->fncount, &c->ri->grcount,
                 c->mask, c->method, c->run + p, c->run + 2 * p);
    return R_NilValue;
}

void threaded_protocol_run(FitWork *w, FitData *data, int method,
                           int *mask, int *trace, double *run, RunInfo *ri)
{
    ProtocolRun call = {w->p, NULL, NULL, NULL, w->start, run, trace, mask,
                        &method, ri};
    bool shared;
    call.ctx = run_context(w, data, &call.fn, &call.gr, &shared);
    run_on_context(run_protocol_on_context, &call, call.ctx, shared);
}

} // namespace

void verified::context_model_hessian(const FitWork *w, void *ctx, double *x,
                                     double *H)
{
    if (w->model == PRIOR_INVWISHART)
        mv_fit_hessian(ctx, x, H);
    else if (w->model == PRIOR_SCALEDSHAPE)
        ss_fit_hessian(ctx, x, H);
    else
        uv_fit_hessian(ctx, x, H);
}

void *verified::std_context(FitWork *w, optimfn **fn, optimgr **gr)
{
    if (w->threads <= 0)
        return NULL;
    if (w->context == NULL)
        w->context = model_context(w, &w->stdata, fn, gr);
    model_functions(w, fn, gr);
    return w->context;
}

void *verified::run_context(FitWork *w, FitData *data, optimfn **fn,
                            optimgr **gr, bool *shared)
{
    void *ctx = data == &w->stdata ? std_context(w, fn, gr) : NULL;
    *shared = ctx != NULL;
    return ctx != NULL ? ctx : model_context(w, data, fn, gr);
}

void verified::run_on_context(SEXP (*body)(void *), void *data, void *ctx,
                              bool shared)
{
    if (shared) {
        body(data);
        return;
    }
    SEXP cont = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(body, data, release_context, ctx, cont);
    UNPROTECT(1);
}

void fitwork_release_context(FitWork *w)
{
    if (w->context != NULL)
        R_chk_free(w->context);
    w->context = NULL;
}

int verified::run_fit(FitWork *w, FitData *data, const double *theta0,
                      int method, int *mask, int *trace, int grcount_in,
                      double *run, RunInfo *ri)
{
    const int p = w->p;
    std::memcpy(w->start, theta0, sizeof(double) * p);
    ri->fail = 0;
    ri->fncount = 0;
    ri->grcount = grcount_in;
    ri->bound = 0;
    ri->method = method;
    ri->f = R_NaN;
    if (!all_finite(w->start, p) ||
        !std::isfinite(objective(w, data, w->start)))
        return FIT_START;
    std::memcpy(w->start, theta0, sizeof(double) * p);
    if (w->bounded) {
        bounded_run(w, data, method, mask, trace, run, ri);
        return 0;
    }
    if (w->threads > 0)
        threaded_protocol_run(w, data, method, mask, trace, run, ri);
    else if (w->model == PRIOR_INVWISHART)
        Fit_MVF1(w->start, trace, data, &ri->f, run, &ri->fail,
                 &ri->fncount, &ri->grcount, mask, &method, run + p,
                 run + 2 * p);
    else if (w->model == PRIOR_SCALEDSHAPE)
        Fit_SS1(w->start, trace, data, &ri->f, run, &ri->fail, &ri->fncount,
                &ri->grcount, mask, &method, run + p, run + 2 * p);
    else
        Fit_F1(w->start, trace, data, &ri->f, run, &ri->fail, &ri->fncount,
               &ri->grcount, mask, &method, run + p, run + 2 * p);
    /* the protocol's gradient and Hessian at the end: 1 + p gradients */
    w->objective_evals += ri->fncount;
    w->gradient_evals += (method ? ri->grcount : 0) + 1 + p;
    return 0;
}

namespace {

/* One evaluation of fit_context_check. */
struct ContextCheck {
    int model, q, threads;
    FitData *data;
    double *par, *value, *gradient, *hessian;
    void *ctx;
};

SEXP run_context_check(void *data)
{
    ContextCheck *c = (ContextCheck *) data;
    if (c->model == PRIOR_INVWISHART) {
        mv_fit_set_threads(c->ctx, c->threads);
        *c->value = mv_fit_objective(c->q, c->par, c->ctx);
        mv_fit_gradient(c->q, c->par, c->gradient, c->ctx);
        mv_fit_hessian(c->ctx, c->par, c->hessian);
    } else if (c->model == PRIOR_SCALEDSHAPE) {
        ss_fit_set_threads(c->ctx, c->threads);
        *c->value = ss_fit_objective(c->q, c->par, c->ctx);
        ss_fit_gradient(c->q, c->par, c->gradient, c->ctx);
        ss_fit_hessian(c->ctx, c->par, c->hessian);
    } else {
        uv_fit_set_threads(c->ctx, c->threads);
        *c->value = uv_fit_objective(c->q, c->par, c->ctx);
        uv_fit_gradient(c->q, c->par, c->gradient, c->ctx);
        uv_fit_hessian(c->ctx, c->par, c->hessian);
    }
    return R_NilValue;
}

} // namespace

SEXP fit_context_check(SEXP stats, SEXP nreps, SEXP dim, SEXP model,
                       SEXP par, SEXP threads)
{
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    const int m = Rf_asInteger(model), nt = Rf_asInteger(threads);
    const int q = m == PRIOR_INVGAMMA ? 2 : mv_npar(d);
    FitData data = {REAL(stats), &G, &d, INTEGER(nreps)};
    const char *names[] = {"value", "gradient", "hessian", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, q));
    const bool hessian = nt >= 0 &&
                         (m == PRIOR_INVGAMMA || d <= MV_HESSIAN_MAX_D);
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, hessian ? q * q : 0));
    ContextCheck c = {m, q, nt, &data, REAL(par), REAL(VECTOR_ELT(out, 0)),
                      REAL(VECTOR_ELT(out, 1)), REAL(VECTOR_ELT(out, 2)),
                      NULL};
    if (nt < 0) {
        /* the plain evaluations, each on a context of its own if any */
        if (m == PRIOR_INVWISHART) {
            *c.value = loglik(q, c.par, &data);
            Gloglik(q, c.par, c.gradient, &data);
        } else if (m == PRIOR_SCALEDSHAPE) {
            *c.value = ss_loglik(q, c.par, &data);
            ss_gradient(q, c.par, c.gradient, &data);
        } else {
            *c.value = loglikEV(q, c.par, &data);
            GloglikEV(q, c.par, c.gradient, &data);
        }
        UNPROTECT(1);
        return out;
    }
    SEXP cont = PROTECT(R_MakeUnwindCont());
    c.ctx = m == PRIOR_INVWISHART ? mv_fit_new(&data)
            : m == PRIOR_SCALEDSHAPE ? ss_fit_new(&data) : uv_fit_new(&data);
    R_UnwindProtect(run_context_check, &c, release_context, c.ctx, cont);
    UNPROTECT(2);
    return out;
}
