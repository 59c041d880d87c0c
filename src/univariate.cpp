/* Univariate variance model: the scaled-F negative log-likelihood of the
 * per-group sums of squares under an inverse-gamma prior on the variances,
 * its gradient in (log shape, log scale), the maximum-likelihood fit of the
 * prior with R's optimisers and the forward-difference Hessian.  The fit
 * protocol here (optimiser settings, copying of the estimates, gradient and
 * Hessian at the estimates) is shared with the multivariate fit, and so are
 * the cancellation-free differences of lgamma and digamma. */
#include "univariate.h"
#include "threads.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

/* ------------------------------------------------------------------------ */
/* Differences of lgamma and digamma without cancellation                   */
/* ------------------------------------------------------------------------ */

/* Above this argument the Stirling series below are accurate to about one
 * unit in the last place; below it lgamma and digamma are differenced
 * directly, which loses nothing there. */
static const double STIRLING_FROM = 10.0;

/* lgamma(x) - [(x - 1/2) log x - x + log(2 pi)/2] for x >= 10: Stirling's
 * series, truncated after the x^-13 term. */
static double lgamma_remainder(double x)
{
    const double r = 1.0 / x, r2 = r * r;
    return r * (1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260
           + r2 * (-1.0 / 1680 + r2 * (1.0 / 1188 + r2 * (-691.0 / 360360
           + r2 * (1.0 / 156)))))));
}

/* digamma(x) - log x for x >= 10: the asymptotic series, truncated after
 * the x^-14 term. */
static double digamma_remainder(double x)
{
    const double r = 1.0 / x, r2 = r * r;
    return -0.5 * r - r2 * (1.0 / 12 + r2 * (-1.0 / 120 + r2 * (1.0 / 252
           + r2 * (-1.0 / 240 + r2 * (1.0 / 132 + r2 * (-691.0 / 32760
           + r2 * (1.0 / 12)))))));
}

double lgamma_step(double x, double h, double logx)
{
    if (x < STIRLING_FROM)
        return lgamma(x + h) - lgamma(x) - h * logx;
    /* (x + h - 1/2) log1p(h/x) - h, with x log1p(t) - h as x (log1p(t) - t)
     * so that a large x times a small t keeps its digits. */
    const double t = h / x;
    return x * Rf_log1pmx(t) + (h - 0.5) * log1p(t)
           + (lgamma_remainder(x + h) - lgamma_remainder(x));
}

double digamma_step(double x, double h)
{
    if (x < STIRLING_FROM)
        return Rf_digamma(x + h) - Rf_digamma(x);
    return log1p(h / x) + (digamma_remainder(x + h) - digamma_remainder(x));
}

/* ------------------------------------------------------------------------ */
/* Likelihood and gradient                                                  */
/* ------------------------------------------------------------------------ */

/* Half the degrees of freedom of a group's sum of squares, d(n - 1)/2. */
static double half_df(int n, int d)
{
    return ((double) n - 1.0) * (double) d * 0.5;
}

/* What one evaluation at (theta0, theta1) = (log a, log b) shares between
 * the groups. */
typedef struct {
    double a, b, twob;
    double log_ratio;    /* log(2b/a) = log 2 + theta1 - theta0 */
    double theta0;
} UvPoint;

static UvPoint uv_point(const double *par)
{
    UvPoint p;
    p.a = exp(par[0]);
    p.b = exp(par[1]);
    p.twob = 2.0 * p.b;
    p.log_ratio = M_LN2 + (par[1] - par[0]);
    p.theta0 = par[0];
    return p;
}

/* The terms of one group that depend on the point only through a and on
 * the group only through h: lgamma(a + h) - lgamma(a) - h log a -
 * lgamma(h), and digamma(a + h) - digamma(a). */
typedef struct {
    double h, value, psi;
} UvLevel;

static void uv_level(const UvPoint *p, double h, double lgamma_h, UvLevel *lv)
{
    lv->h = h;
    lv->value = lgamma_step(p->a, h, p->theta0) - lgamma_h;
    lv->psi = digamma_step(p->a, h);
}

/* One group's log marginal density,
 *   lgamma(a + h) - lgamma(a) - lgamma(h) - log 2b + (h - 1) log u
 *   - (a + h) log(1 + u),  u = SS/(2b),
 * rearranged as level + (h - 1) log SS - h log(2b/a) - (a + h) log1p(u):
 * h log a, which grows without bound with a, cancels analytically against
 * the h log a inside the lgamma difference instead of numerically. */
static double uv_group_value(const UvPoint *p, const UvLevel *lv,
                             double log_ss, double log1p_u)
{
    const double h = lv->h;
    return lv->value + (h - 1.0) * log_ss - h * p->log_ratio
           - (p->a + h) * log1p_u;
}

/* The levels' terms of the plain evaluations, one slot per replicate
 * count modulo LEVEL_SLOTS: counts that change from group to group (ragged
 * designs) take their terms from a slot instead of again, the same
 * numbers as computed afresh. */
typedef struct {
    int n, filled;
    UvLevel lv;
} UvLevelSlot;

static const int LEVEL_SLOTS = 64;

static const UvLevel *slot_level(UvLevelSlot *slots, const UvPoint *p,
                                 int n, int d)
{
    UvLevelSlot *s = &slots[(unsigned) n % LEVEL_SLOTS];
    if (!s->filled || s->n != n) {
        const double h = half_df(n, d);
        uv_level(p, h, lgamma(h), &s->lv);
        s->n = n;
        s->filled = 1;
    }
    return &s->lv;
}

/* Negative log-likelihood of the sums of squares in ex (a FitData) at
 * par = (log a, log b); n is the optimiser's parameter count and is not
 * read.  Evaluated in a form that keeps its precision for any a and b (see
 * uv_group_value); the terms of a replicate count are computed once (see
 * slot_level).  Non-finite terms (a group with one replicate, a zero sum)
 * pass through into the value unguarded. */
double loglikEV(int, double *par, void *ex)
{
    const FitData *fd = (const FitData *) ex;
    const int G = *fd->ngroups, d = *fd->dim;
    const UvPoint p = uv_point(par);
    UvLevelSlot slots[LEVEL_SLOTS];
    for (int k = 0; k < LEVEL_SLOTS; k++) slots[k].filled = 0;
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const UvLevel *lv = slot_level(slots, &p, fd->nreps[g], d);
        const double ss = fd->stats[g];
        s += uv_group_value(&p, lv, log(ss), log1p(ss / p.twob));
    }
    return -s;
}

/* One group's terms of the gradient: the derivative of its log density in
 * a, times a (its log1p(u) supplied), and the derivative in b, times b. */
static double uv_group_dshape(const UvLevel *lv, double log1p_u)
{
    return lv->psi - log1p_u;
}

static double uv_group_dscale(const UvPoint *p, const UvLevel *lv, double ss)
{
    /* (a + h) u/(1 + u) - h, whose two parts cancel when u is large */
    const double u = ss / p->twob;
    return (p->a * u - lv->h) / (1.0 + u);
}

/* Gradient of loglikEV with respect to (log a, log b), written to gr[0..1];
 * arguments as for loglikEV.  The scale component is written through
 * u = SS/(2b), so a large b does not overflow b^2. */
void GloglikEV(int, double *par, double *gr, void *ex)
{
    const FitData *fd = (const FitData *) ex;
    const int G = *fd->ngroups, d = *fd->dim;
    const UvPoint p = uv_point(par);
    UvLevelSlot slots[LEVEL_SLOTS];
    for (int k = 0; k < LEVEL_SLOTS; k++) slots[k].filled = 0;
    double sa = 0.0, sb = 0.0;
    for (int g = 0; g < G; g++) {
        const UvLevel *lv = slot_level(slots, &p, fd->nreps[g], d);
        const double ss = fd->stats[g];
        sa += uv_group_dshape(lv, log1p(ss / p.twob));
        sb += uv_group_dscale(&p, lv, ss);
    }
    gr[0] = -p.a * sa;
    gr[1] = -sb;
}

/* ------------------------------------------------------------------------ */
/* The fit's prepared context                                               */
/* ------------------------------------------------------------------------ */

/* Groups are sorted into levels by replicate count; a level's terms are
 * computed once per evaluation.  Replicate counts spread over a range
 * wider than this (relative to G) give every group its own level. */
static bool level_map_fits(long long range, long long G)
{
    return range <= 4 * G + 64;
}

/* Per-level index of every group: levels numbered in order of first
 * appearance.  map (range + 1 ints, zeroed) is scratch; returns the number
 * of levels. */
int assign_levels(const int *nreps, int G, int *level, int *map,
                  int nmin, bool use_map)
{
    if (!use_map) {
        for (int g = 0; g < G; g++) level[g] = g;
        return G;
    }
    int nlevels = 0;
    for (int g = 0; g < G; g++) {
        int *slot = map + ((long long) nreps[g] - nmin);
        if (*slot == 0) *slot = ++nlevels;
        level[g] = *slot - 1;
    }
    return nlevels;
}

bool count_range(const int *nreps, int G, int *nmin, long long *range)
{
    int lo = 0, hi = 0;
    for (int g = 0; g < G; g++) {
        if (g == 0 || nreps[g] < lo) lo = nreps[g];
        if (g == 0 || nreps[g] > hi) hi = nreps[g];
    }
    *nmin = lo;
    *range = G > 0 ? (long long) hi - lo : 0;
    return level_map_fits(*range, G);
}

/* Everything the univariate fit computes once: per group log SS_g (at the
 * first objective) and its level, per level h and lgamma(h); per
 * evaluation the levels' terms; and the groups' log1p(u) of the last
 * objective, which the gradient and the Hessian reuse when the optimiser
 * asks for them at the same point.  With threads set
 * (uv_fit_set_threads), every pass over the groups goes in chunks of a
 * fixed size, each summing its own groups into its slot of part, and the
 * slots are added in chunk order.  One block. */
typedef struct {
    const FitData *fd;
    int G, nlevels;
    int *level;           /* G */
    double *log_ss;       /* G */
    double *log1p_u;      /* G, at last_par */
    double *h, *lgamma_h; /* nlevels */
    double *tri;          /* nlevels: trigamma(a + h) - trigamma(a) */
    UvLevel *at_point;    /* nlevels, at the latest evaluation */
    double last_par[2];
    double last_value;    /* the objective at last_par */
    int have_last;
    int have_log_ss;      /* log_ss taken (by the first objective) */
    int threads;          /* 0: one plain pass; else chunks on threads */
    std::ptrdiff_t chunk, nchunks;
    double *part;         /* UV_PARTS per chunk */
    /* the pass under way, for its chunks */
    UvPoint point;
    int task, same;
} UvFit;

/* The sums one chunk of a pass gives: the objective's one, the
 * gradient's two, the Hessian's three; or the groups' log SS_g. */
enum { UV_OBJECTIVE, UV_GRADIENT, UV_HESSIAN, UV_LOG_SS };
static const int UV_PARTS = 3;

/* Work of one group in a pass, in multiply-adds (a log1p and a division
 * or two): the chunks' size. */
static const double UV_GROUP_WORK = 40.0;

/* Rounds a byte count up to a multiple of 16, so every array carved from
 * one block is aligned for any of its element types. */
size_t aligned_bytes(size_t n)
{
    return (n + 15) / 16 * 16;
}

void *uv_fit_new(FitData *fd)
{
    const int G = *fd->ngroups > 0 ? *fd->ngroups : 0, d = *fd->dim;
    int nmin;
    long long range;
    const bool use_map = count_range(fd->nreps, G, &nmin, &range);
    const size_t nlev_max = use_map ? (size_t) range + 1 : (size_t) G;
    const size_t gsz = (size_t) G, mapsz = use_map ? (size_t) range + 1 : 0;
    const std::ptrdiff_t chunk = chunk_groups(UV_GROUP_WORK);
    const std::ptrdiff_t nchunks = chunk_count(G, chunk);
    const size_t bytes = aligned_bytes(sizeof(UvFit))
        + aligned_bytes(gsz * sizeof(int)) + aligned_bytes(mapsz * sizeof(int))
        + 2 * aligned_bytes(gsz * sizeof(double))
        + 3 * aligned_bytes(nlev_max * sizeof(double))
        + aligned_bytes(nlev_max * sizeof(UvLevel))
        + aligned_bytes((size_t) (nchunks + 1) * UV_PARTS * sizeof(double));
    char *block = (char *) R_chk_calloc(bytes, 1);
    char *next = block;
    auto carve = [&next](size_t n) { char *p = next; next += aligned_bytes(n); return p; };
    UvFit *f = (UvFit *) carve(sizeof(UvFit));
    f->fd = fd;
    f->G = G;
    f->level = (int *) carve(gsz * sizeof(int));
    int *map = (int *) carve(mapsz * sizeof(int));
    f->log_ss = (double *) carve(gsz * sizeof(double));
    f->log1p_u = (double *) carve(gsz * sizeof(double));
    f->h = (double *) carve(nlev_max * sizeof(double));
    f->lgamma_h = (double *) carve(nlev_max * sizeof(double));
    f->tri = (double *) carve(nlev_max * sizeof(double));
    f->at_point = (UvLevel *) carve(nlev_max * sizeof(UvLevel));
    f->part = (double *) carve((size_t) (nchunks + 1) * UV_PARTS
                               * sizeof(double));
    f->chunk = chunk;
    f->nchunks = nchunks;
    f->threads = 0;
    f->nlevels = assign_levels(fd->nreps, G, f->level, map, nmin, use_map);
    for (int g = 0; g < G; g++) f->h[f->level[g]] = half_df(fd->nreps[g], d);
    for (int l = 0; l < f->nlevels; l++) f->lgamma_h[l] = lgamma(f->h[l]);
    /* log SS_g waits for the first objective, whose threads take it */
    f->have_log_ss = 0;
    f->have_last = 0;
    return f;
}

/* log SS_g of groups g0 .. g1 - 1. */
static void uv_log_ss(UvFit *f, std::ptrdiff_t g0, std::ptrdiff_t g1)
{
    for (std::ptrdiff_t g = g0; g < g1; g++)
        f->log_ss[g] = log(f->fd->stats[g]);
}

void uv_fit_set_threads(void *ctx, int threads)
{
    ((UvFit *) ctx)->threads = threads > 0 ? threads : 0;
}

static void uv_fit_levels(UvFit *f, const UvPoint *p)
{
    for (int l = 0; l < f->nlevels; l++)
        uv_level(p, f->h[l], f->lgamma_h[l], &f->at_point[l]);
}

/* The objective's sum over groups g0 .. g1 - 1, their log1p(u) kept. */
static double uv_objective_sum(UvFit *f, const UvPoint *p, std::ptrdiff_t g0,
                               std::ptrdiff_t g1)
{
    const double *ss = f->fd->stats;
    double s = 0.0;
    for (std::ptrdiff_t g = g0; g < g1; g++) {
        const double lu = log1p(ss[g] / p->twob);
        f->log1p_u[g] = lu;
        s += uv_group_value(p, &f->at_point[f->level[g]], f->log_ss[g], lu);
    }
    return s;
}

/* The gradient's two sums over groups g0 .. g1 - 1 into out[0..1]; same:
 * the log1p(u) of the last objective belong to p. */
static void uv_gradient_sums(const UvFit *f, const UvPoint *p, bool same,
                             std::ptrdiff_t g0, std::ptrdiff_t g1,
                             double *out)
{
    const double *ss = f->fd->stats;
    double sa = 0.0, sb = 0.0;
    for (std::ptrdiff_t g = g0; g < g1; g++) {
        const UvLevel *lv = &f->at_point[f->level[g]];
        const double lu = same ? f->log1p_u[g] : log1p(ss[g] / p->twob);
        sa += uv_group_dshape(lv, lu);
        sb += uv_group_dscale(p, lv, ss[g]);
    }
    out[0] = sa;
    out[1] = sb;
}

/* The Hessian's three sums over groups g0 .. g1 - 1 into out[0..2]: per
 * group, of the second derivatives of its log density in (log a, log b)
 * (see uv_fit_hessian). */
static void uv_hessian_sums(const UvFit *f, const UvPoint *p, bool same,
                            std::ptrdiff_t g0, std::ptrdiff_t g1,
                            double *out)
{
    const double *ss = f->fd->stats;
    const double a = p->a;
    double h00 = 0.0, h01 = 0.0, h11 = 0.0;
    for (std::ptrdiff_t g = g0; g < g1; g++) {
        const int l = f->level[g];
        const double u = ss[g] / p->twob;
        const double lu = same ? f->log1p_u[g] : log1p(u);
        const double r = u / (1.0 + u);
        h00 += a * (f->at_point[l].psi - lu) + a * a * f->tri[l];
        h01 += a * r;
        h11 -= (a + f->h[l]) * r / (1.0 + u);
    }
    out[0] = h00;
    out[1] = h01;
    out[2] = h11;
}

static void uv_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    UvFit *f = (UvFit *) ctx;
    const std::ptrdiff_t g0 = c * f->chunk;
    const std::ptrdiff_t g1 = g0 + f->chunk < f->G ? g0 + f->chunk : f->G;
    double *out = f->part + UV_PARTS * c;
    if (f->task == UV_LOG_SS)
        uv_log_ss(f, g0, g1);
    else if (f->task == UV_OBJECTIVE)
        out[0] = uv_objective_sum(f, &f->point, g0, g1);
    else if (f->task == UV_GRADIENT)
        uv_gradient_sums(f, &f->point, f->same != 0, g0, g1, out);
    else
        uv_hessian_sums(f, &f->point, f->same != 0, g0, g1, out);
}

/* The pass task at p over every chunk, their n sums added in chunk order
 * into sum (one chunk: its sums as they are). */
static void uv_chunked_pass(UvFit *f, int task, const UvPoint *p, bool same,
                            int n, double *sum)
{
    f->task = task;
    f->point = *p;
    f->same = same;
    run_chunks_or_here(f->nchunks, f->threads, uv_chunk, f, 0, NULL, true);
    for (int k = 0; k < n; k++) {
        double s = f->nchunks > 0 ? f->part[k] : 0.0;
        for (std::ptrdiff_t c = 1; c < f->nchunks; c++)
            s += f->part[UV_PARTS * c + k];
        sum[k] = s;
    }
}

/* The objective on the prepared context: the same value as loglikEV. */
double uv_fit_objective(int, double *par, void *ctx)
{
    UvFit *f = (UvFit *) ctx;
    /* the searches and the polish ask again for the value at a point
     * they had */
    if (f->have_last &&
        std::memcmp(par, f->last_par, sizeof f->last_par) == 0)
        return f->last_value;
    const UvPoint p = uv_point(par);
    f->have_last = 0;
    double s;
    if (!f->have_log_ss) {
        if (f->threads > 0)
            uv_chunked_pass(f, UV_LOG_SS, &p, false, 0, &s);
        else
            uv_log_ss(f, 0, f->G);
        f->have_log_ss = 1;
    }
    uv_fit_levels(f, &p);
    if (f->threads > 0)
        uv_chunked_pass(f, UV_OBJECTIVE, &p, false, 1, &s);
    else
        s = uv_objective_sum(f, &p, 0, f->G);
    std::memcpy(f->last_par, par, sizeof f->last_par);
    f->last_value = -s;
    f->have_last = 1;
    return -s;
}

/* Whether par is the point of the last objective (its log1p(u) kept);
 * otherwise the levels are taken to par. */
static bool uv_fit_at(UvFit *f, const double *par, const UvPoint *p)
{
    const bool same = f->have_last &&
        std::memcmp(par, f->last_par, sizeof f->last_par) == 0;
    if (!same) {
        uv_fit_levels(f, p);
        f->have_last = 0;   /* the levels no longer belong to last_par */
    }
    return same;
}

/* The gradient on the prepared context: the same values as GloglikEV,
 * reusing the last objective's log1p(u) at the same point. */
void uv_fit_gradient(int, double *par, double *gr, void *ctx)
{
    UvFit *f = (UvFit *) ctx;
    const UvPoint p = uv_point(par);
    const bool same = uv_fit_at(f, par, &p);
    double s[2];
    if (f->threads > 0)
        uv_chunked_pass(f, UV_GRADIENT, &p, same, 2, s);
    else
        uv_gradient_sums(f, &p, same, 0, f->G, s);
    gr[0] = -p.a * s[0];
    gr[1] = -s[1];
}

void uv_fit_hessian(void *ctx, double *par, double *H)
{
    UvFit *f = (UvFit *) ctx;
    const UvPoint p = uv_point(par);
    const bool same = uv_fit_at(f, par, &p);
    const double tri_a = Rf_trigamma(p.a);
    for (int l = 0; l < f->nlevels; l++)
        f->tri[l] = Rf_trigamma(p.a + f->h[l]) - tri_a;
    double s[3];
    if (f->threads > 0)
        uv_chunked_pass(f, UV_HESSIAN, &p, same, 3, s);
    else
        uv_hessian_sums(f, &p, same, 0, f->G, s);
    H[0] = -s[0];
    H[1] = H[2] = -s[1];
    H[3] = -s[2];
}

/* ------------------------------------------------------------------------ */
/* Forward-difference Hessian and the optimiser protocol                    */
/* ------------------------------------------------------------------------ */

/* Everything the difference loop of forward_difference_hessian needs. */
typedef struct {
    int p;
    double *par, *g0, *hess, *gplus;
    void *ex;
    optimgr *gr;
} HessianCall;

/* Progress of a long fit: an R function the optimiser's objective calls
 * about once a second with the objective evaluations so far and the
 * smallest value among them (standardised units), set by the R-facing fit
 * through set_fit_progress() and cleared after it; NULL otherwise, so
 * that fits of the studies and of native callers report nothing. */
static SEXP progress_hook = NULL;
static int progress_evals = 0;
static double progress_best = R_PosInf;
static double progress_last = 0.0;
static double progress_every = 1.0;

/* Seconds on a monotonic clock. */
static double monotonic_seconds()
{
    return std::chrono::duration<double>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Counts one evaluation (of the objective, value v, or of the gradient,
 * v NaN) and calls the hook when progress_every seconds have passed since
 * its last call.  The hook may raise an R error, as an interrupt may at
 * the same place. */
static void report_progress(double v)
{
    progress_evals++;
    if (v < progress_best) progress_best = v;
    const double now = monotonic_seconds();
    if (now - progress_last < progress_every) return;
    progress_last = now;
    SEXP call = PROTECT(Rf_lang3(progress_hook,
                                 Rf_ScalarInteger(progress_evals),
                                 Rf_ScalarReal(progress_best)));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
}

void fit_progress_tick(void)
{
    if (progress_hook != NULL) report_progress(R_NaN);
}

void fit_progress_value(double v)
{
    if (progress_hook != NULL) report_progress(v);
}

SEXP set_fit_progress(SEXP hook, SEXP every)
{
    if (progress_hook != NULL) R_ReleaseObject(progress_hook);
    progress_hook = NULL;
    if (Rf_isFunction(hook)) {
        R_PreserveObject(hook);
        progress_hook = hook;
        progress_evals = 0;
        progress_best = R_PosInf;
        progress_last = monotonic_seconds();
        progress_every = Rf_asReal(every);
    }
    return R_NilValue;
}

/* The loop checks for a user interrupt before every gradient call: a
 * Hessian costs p of them, which at a large dimension is minutes. */
static SEXP run_difference_loop(void *data)
{
    HessianCall *c = (HessianCall *) data;
    const int p = c->p;
    for (int i = 0; i < p; i++) {
        const double x = c->par[i];
        double h = 1e-7 * fabs(x);
        if (h == 0.0) h = 1e-7;
        R_CheckUserInterrupt();
        fit_progress_tick();
        c->par[i] = x + h;
        const double step = c->par[i] - x;
        c->gr(p, c->par, c->gplus, c->ex);
        c->par[i] = x;
        for (int j = 0; j <= i; j++) {
            const double v = (c->gplus[j] - c->g0[j]) / step;
            c->hess[j + (size_t) p * i] = v;
            c->hess[i + (size_t) p * j] = v;
        }
    }
    return R_NilValue;
}

static void release_block(void *data, Rboolean)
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
 * gr raises an R error or the user interrupts (checked before every
 * gradient call); the error then continues. */
void forward_difference_hessian(int p, double *par, void *ex, double *g0,
                                double *hess, optimgr gr)
{
    SEXP cont = PROTECT(R_MakeUnwindCont());
    double *gplus = (double *) R_chk_calloc((size_t) (p > 0 ? p : 1),
                                            sizeof(double));
    HessianCall call = {p, par, g0, hess, gplus, ex, gr};
    R_UnwindProtect(run_difference_loop, &call, release_block, gplus, cont);
    UNPROTECT(1);
}

/* Forward-difference Hessian of the univariate model (two parameters); see
 * forward_difference_hessian.  par is left bit-for-bit unchanged. */
void fHESSEV(double *par, FitData *ex, double *g0, double *hess, optimgr gr)
{
    forward_difference_hessian(2, par, ex, g0, hess, gr);
}

/* The objective and gradient as the optimisers see them: the fit's own
 * routines on their context, each preceded by a check for a user
 * interrupt, so that Esc or Ctrl-C (and setTimeLimit) stop a long fit.
 * Whatever a fit holds lives in its context, which the fit releases on
 * that path, and what the optimisers allocate is R's transient memory.
 * The results are those of fn and gr themselves. */
typedef struct {
    optimfn *fn;
    optimgr *gr;
    void *ctx;
} OptimTarget;

static double interruptible_objective(int n, double *par, void *target)
{
    OptimTarget *t = (OptimTarget *) target;
    R_CheckUserInterrupt();
    const double v = t->fn(n, par, t->ctx);
    if (progress_hook != NULL) report_progress(v);
    return v;
}

static void interruptible_gradient(int n, double *par, double *gr,
                                   void *target)
{
    OptimTarget *t = (OptimTarget *) target;
    R_CheckUserInterrupt();
    fit_progress_tick();
    t->gr(n, par, gr, t->ctx);
}

/* The optimiser protocol of both fits, for p parameters with objective fn
 * and gradient gr on the context ctx: est cleared; BFGS (vmmin, start as
 * working vector, then copied into est) when *method is nonzero, else
 * Nelder-Mead (nmmin, writing est; grcount and mask untouched); then the
 * gradient and the forward-difference Hessian of gr at est whatever the
 * optimiser's outcome.  The optimisers raise an R error when the objective
 * is not finite at start. */
void fit_protocol(int p, optimfn fn, optimgr gr, void *ctx, double *start,
                  int *trace, double *fmin, double *est, int *fail,
                  int *fncount, int *grcount, int *mask, int *method,
                  double *gradient, double *hessian)
{
    const int t = *trace;
    OptimTarget target = {fn, gr, ctx};
    for (int i = 0; i < p; i++) est[i] = 0.0;
    if (*method != 0) {
        vmmin(p, start, fmin, interruptible_objective, interruptible_gradient,
              10000, t, mask, -1e200, 1e-8, 10, &target, fncount, grcount,
              fail);
        for (int i = 0; i < p; i++) est[i] = start[i];
    } else {
        nmmin(p, start, est, fmin, interruptible_objective, fail, -1e200,
              1e-8, &target, 1.0, 0.5, 2.0, t, fncount, 10000);
    }
    R_CheckUserInterrupt();
    gr(p, est, gradient, ctx);
    forward_difference_hessian(p, est, ctx, gradient, hessian, gr);
}

/* Everything fit_protocol needs, for the protected call. */
typedef struct {
    int p;
    optimfn *fn;
    optimgr *gr;
    void *ctx;
    double *start;
    int *trace;
    double *fmin, *est;
    int *fail, *fncount, *grcount, *mask, *method;
    double *gradient, *hessian;
} ProtocolCall;

static SEXP run_protocol(void *data)
{
    ProtocolCall *c = (ProtocolCall *) data;
    fit_protocol(c->p, c->fn, c->gr, c->ctx, c->start, c->trace, c->fmin,
                 c->est, c->fail, c->fncount, c->grcount, c->mask, c->method,
                 c->gradient, c->hessian);
    return R_NilValue;
}

/* The protocol on a context that prepare builds from ex as one block of
 * R_chk_calloc memory: the block is released when the fit returns and also
 * when it ends in an R error or an interrupt, after which that continues. */
void fit_on_prepared_context(int p, optimfn fn, optimgr gr,
                             PrepareFn *prepare, FitData *ex, double *start,
                             int *trace, double *fmin, double *est,
                             int *fail, int *fncount, int *grcount,
                             int *mask, int *method, double *gradient,
                             double *hessian)
{
    /* The continuation token is made before the block is taken, so that
     * an allocation error here leaves nothing behind. */
    SEXP cont = PROTECT(R_MakeUnwindCont());
    void *ctx = prepare(ex);
    ProtocolCall call = {p, fn, gr, ctx, start, trace, fmin, est, fail,
                         fncount, grcount, mask, method, gradient, hessian};
    R_UnwindProtect(run_protocol, &call, release_block, ctx, cont);
    UNPROTECT(1);
}

/* Fit of the inverse-gamma prior to the sums of squares in ex; arguments as
 * for Fit_F with the data replaced by ex, which is not released.  The
 * optimiser works on a context prepared once for the fit; its objective
 * and gradient are those of loglikEV and GloglikEV. */
void Fit_F1(double *start, int *trace, FitData *ex, double *fmin,
            double *est, int *fail, int *fncount, int *grcount, int *mask,
            int *method, double *gradient, double *hessian)
{
    fit_on_prepared_context(2, uv_fit_objective, uv_fit_gradient, uv_fit_new,
                            ex, start, trace, fmin, est, fail, fncount,
                            grcount, mask, method, gradient, hessian);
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

/* Body of the protected call of fit_with_own_context. */
static SEXP run_fit(void *data)
{
    FitCall *c = (FitCall *) data;
    c->fit1(c->start, c->trace, c->ex, c->fmin, c->est, c->fail, c->fncount,
            c->grcount, c->mask, c->method, c->gradient, c->hessian);
    return R_NilValue;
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
    SEXP cont = PROTECT(R_MakeUnwindCont());
    FitData *ex = new_fit_data(stats, ngroups, dim, nreps);
    FitCall call = {fit1, start, trace, ex, fmin, est, fail, fncount,
                    grcount, mask, method, gradient, hessian};
    R_UnwindProtect(run_fit, &call, release_block, ex, cont);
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
