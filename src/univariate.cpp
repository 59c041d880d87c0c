/* Univariate variance model: the scaled-F negative log-likelihood of the
 * per-group sums of squares under an inverse-gamma prior on the variances,
 * its gradient in (log shape, log scale), the maximum-likelihood fit of the
 * prior with R's optimisers and the forward-difference Hessian.  The fit
 * protocol here (optimiser settings, copying of the estimates, gradient and
 * Hessian at the estimates) is shared with the multivariate fit. */
#include "univariate.h"

#include <cmath>
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

/* Half the degrees of freedom of a group's sum of squares, d(n - 1)/2. */
static double half_df(int n, int d)
{
    return ((double) n - 1.0) * (double) d * 0.5;
}

/* Negative log-likelihood of the sums of squares in ex (a FitData) at
 * par = (log a, log b); n is the optimiser's parameter count and is not
 * read.  Non-finite terms (a group with one replicate, a zero sum) pass
 * through into the value unguarded. */
double loglikEV(int, double *par, void *ex)
{
    const FitData *fd = (const FitData *) ex;
    const int G = *fd->ngroups, d = *fd->dim;
    const double a = exp(par[0]), b = exp(par[1]), twob = 2.0 * b;
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const double h = half_df(fd->nreps[g], d);
        const double u = fd->stats[g] / twob;
        s += lgamma(a + h) - lgamma(h) - lgamma(a) - log(twob)
             + (h - 1.0) * log(u) - (a + h) * log(1.0 + u);
    }
    return -s;
}

/* Gradient of loglikEV with respect to (log a, log b), written to gr[0..1];
 * arguments as for loglikEV. */
void GloglikEV(int, double *par, double *gr, void *ex)
{
    const FitData *fd = (const FitData *) ex;
    const int G = *fd->ngroups, d = *fd->dim;
    const double a = exp(par[0]), b = exp(par[1]), twob = 2.0 * b;
    double sa = 0.0, sb = 0.0;
    for (int g = 0; g < G; g++) {
        const double ss = fd->stats[g];
        const double h = half_df(fd->nreps[g], d);
        const double u = ss / twob;
        sa += Rf_digamma(a + h) - Rf_digamma(a) - log(1.0 + u);
        sb += (a + h) * ss / (twob * b + ss * b) - h / b;
    }
    gr[0] = -a * sa;
    gr[1] = -b * sb;
}

/* Everything the difference loop of forward_difference_hessian needs. */
typedef struct {
    int p;
    double *par, *g0, *hess, *gplus;
    FitData *ex;
    optimgr *gr;
} HessianCall;

static SEXP run_difference_loop(void *data)
{
    HessianCall *c = (HessianCall *) data;
    const int p = c->p;
    for (int i = 0; i < p; i++) {
        const double x = c->par[i];
        double h = 1e-7 * fabs(x);
        if (h == 0.0) h = 1e-7;
        c->par[i] = x + h;
        const double step = c->par[i] - x;
        c->gr(p, c->par, c->gplus, c->ex);
        c->par[i] = x;
        for (int j = 0; j <= i; j++) {
            const double v = (c->gplus[j] - c->g0[j]) / step;
            c->hess[j + p * i] = v;
            c->hess[i + p * j] = v;
        }
    }
    return R_NilValue;
}

static void release_scratch(void *data, Rboolean)
{
    R_chk_free(data);
}

/* Forward-difference Hessian of a gradient routine at par (p parameters):
 * element (j, i), j <= i, is the difference quotient of gradient component
 * j along parameter i, mirrored below the diagonal so the result is exactly
 * symmetric.  The step is 1e-7 |x| (1e-7 at x = 0); the divisor is the
 * effective step (x + h) - x.  par is perturbed one element at a time and
 * restored to its saved value; g0 is the gradient at par; hess (p x p,
 * column-major) is written whole.  Scratch: p doubles, released also when
 * gr raises an R error (the multivariate gradient allocates, and native
 * callers may pass their own gr); the error then continues. */
void forward_difference_hessian(int p, double *par, FitData *ex, double *g0,
                                double *hess, optimgr gr)
{
    SEXP cont = PROTECT(R_MakeUnwindCont());
    double *gplus = (double *) R_chk_calloc((size_t) p, sizeof(double));
    HessianCall call = {p, par, g0, hess, gplus, ex, gr};
    R_UnwindProtect(run_difference_loop, &call, release_scratch, gplus,
                    cont);
    UNPROTECT(1);
}

/* Forward-difference Hessian of the univariate model (two parameters); see
 * forward_difference_hessian.  par is left bit-for-bit unchanged. */
void fHESSEV(double *par, FitData *ex, double *g0, double *hess, optimgr gr)
{
    forward_difference_hessian(2, par, ex, g0, hess, gr);
}

/* The objective and gradient as the optimisers see them: the model's own
 * routines with their FitData, the objective preceded by a check for a
 * user interrupt, so that Esc or Ctrl-C (and setTimeLimit) stop a long fit.
 * The check comes before the model routine takes any scratch, and what the
 * optimisers allocate is R's transient memory, so the jump leaves nothing
 * behind.  The results are those of fn and gr themselves. */
typedef struct {
    optimfn *fn;
    optimgr *gr;
    FitData *ex;
} OptimTarget;

static double interruptible_objective(int n, double *par, void *target)
{
    OptimTarget *t = (OptimTarget *) target;
    R_CheckUserInterrupt();
    return t->fn(n, par, t->ex);
}

static void target_gradient(int n, double *par, double *gr, void *target)
{
    OptimTarget *t = (OptimTarget *) target;
    t->gr(n, par, gr, t->ex);
}

/* The optimiser protocol of both fits, for p parameters with objective fn,
 * gradient gr and Hessian routine hessfn: est cleared; BFGS (vmmin, start
 * as working vector, then copied into est) when *method is nonzero, else
 * Nelder-Mead (nmmin, writing est; grcount and mask untouched); then the
 * gradient and the Hessian at est whatever the optimiser's outcome.  The
 * optimisers raise an R error when the objective is not finite at start. */
void fit_protocol(int p, optimfn fn, optimgr gr, FitHessFn hessfn,
                  double *start, int *trace, FitData *ex, double *fmin,
                  double *est, int *fail, int *fncount, int *grcount,
                  int *mask, int *method, double *gradient, double *hessian)
{
    const int t = *trace;
    OptimTarget target = {fn, gr, ex};
    for (int i = 0; i < p; i++) est[i] = 0.0;
    if (*method != 0) {
        vmmin(p, start, fmin, interruptible_objective, target_gradient, 10000,
              t, mask, -1e200, 1e-8, 10, &target, fncount, grcount, fail);
        for (int i = 0; i < p; i++) est[i] = start[i];
    } else {
        nmmin(p, start, est, fmin, interruptible_objective, fail, -1e200,
              1e-8, &target, 1.0, 0.5, 2.0, t, fncount, 10000);
    }
    gr(p, est, gradient, ex);
    hessfn(est, ex, gradient, hessian, gr);
}

/* Fit of the inverse-gamma prior to the sums of squares in ex; arguments as
 * for Fit_F with the data replaced by ex, which is not released. */
void Fit_F1(double *start, int *trace, FitData *ex, double *fmin,
            double *est, int *fail, int *fncount, int *grcount, int *mask,
            int *method, double *gradient, double *hessian)
{
    fit_protocol(2, loglikEV, GloglikEV, fHESSEV, start, trace, ex, fmin,
                 est, fail, fncount, grcount, mask, method, gradient,
                 hessian);
}

/* Everything a fit needs besides its context, for the protected call. */
typedef struct {
    Fit1Fn *fit1;
    double *start;
    int *trace;
    FitData *ex;
    double *fmin, *est;
    int *fail, *fncount, *grcount, *mask, *method;
    double *gradient, *hessian;
} FitCall;

/* Body and cleanup of the protected call of fit_with_own_context. */
static SEXP run_fit(void *data)
{
    FitCall *c = (FitCall *) data;
    c->fit1(c->start, c->trace, c->ex, c->fmin, c->est, c->fail, c->fncount,
            c->grcount, c->mask, c->method, c->gradient, c->hessian);
    return R_NilValue;
}

static void release_context(void *data, Rboolean)
{
    R_chk_free(data);
}

/* A FitData for the four arrays, taken from R_chk_calloc; the caller
 * releases it with R_chk_free. */
FitData *new_fit_data(double *stats, int *ngroups, int *dim, int *nreps)
{
    FitData *ex = (FitData *) R_chk_calloc(1, sizeof(FitData));
    ex->stats = stats;
    ex->ngroups = ngroups;
    ex->dim = dim;
    ex->nreps = nreps;
    return ex;
}

/* Runs fit1 on a FitData built from stats, ngroups, dim and nreps and
 * taken from R_chk_calloc.  The call runs under R_UnwindProtect so that the
 * context is released also when the optimiser raises an R error; the error
 * then continues to R. */
void fit_with_own_context(Fit1Fn *fit1, double *start, double *stats,
                          int *ngroups, int *dim, int *nreps, int *trace,
                          double *fmin, double *est, int *fail, int *fncount,
                          int *grcount, int *mask, int *method,
                          double *gradient, double *hessian)
{
    /* The continuation token is made before the context is taken, so that
     * an allocation error here leaves nothing behind. */
    SEXP cont = PROTECT(R_MakeUnwindCont());
    FitData *ex = new_fit_data(stats, ngroups, dim, nreps);
    FitCall call = {fit1, start, trace, ex, fmin, est, fail, fncount,
                    grcount, mask, method, gradient, hessian};
    R_UnwindProtect(run_fit, &call, release_context, ex, cont);
    UNPROTECT(1);
}

/* .C entry: fit of the inverse-gamma prior to the per-group sums of squares
 * stats (G = *ngroups values with replicate counts nreps, dimension *dim).
 * start (2) is the optimiser's working vector; out: fmin, est (2), fail,
 * fncount, grcount (BFGS only), gradient (2) and hessian (2 x 2) at est.
 * *method nonzero selects BFGS, zero Nelder-Mead.  An objective that is not
 * finite at start makes the optimiser raise an R error; the context is
 * released on that path too. */
void Fit_F(double *start, double *stats, int *ngroups, int *dim, int *nreps,
           int *trace, double *fmin, double *est, int *fail, int *fncount,
           int *grcount, int *mask, int *method, double *gradient,
           double *hessian)
{
    fit_with_own_context(Fit_F1, start, stats, ngroups, dim, nreps, trace,
                         fmin, est, fail, fncount, grcount, mask, method,
                         gradient, hessian);
}
