/* Robust priors: the two-component mixture of robust.h, its negative
 * log-likelihood and gradient, the verified fit and the statistics whose
 * p-values stay p-values under the mixture.
 *
 * Per group the two components' log densities are the single prior's
 * per-group terms, written as in univariate.cpp and multivariate.cpp (the
 * h log a and the nu-and-Lambda parts that grow together cancel
 * analytically, log|I + M| keeps its digits when M is small): the outlier
 * component is the same density with b (Lambda) replaced by kappa b
 * (kappa Lambda), that is u = SS/(2 kappa b), or M = T^-T W T^-1 / kappa
 * and log|Lambda| + d log kappa.  The mixture's log density of group g is
 * log((1 - pi) e^l0 + pi e^l1); its gradient is the posterior-weighted
 * sum (1 - w_g) dl0 + w_g dl1 with w_g = pi e^l1 / ((1 - pi) e^l0 +
 * pi e^l1), the group's probability of being an outlier given its spread.
 *
 * The passes over the groups go in chunks of a fixed size on the threads
 * the caller asks for (threads.h), each chunk summing its own groups, the
 * sums added in chunk order: the same numbers at any number of threads.
 * What depends on a group only through its n_g (the log-gamma steps) is
 * formed per level of n_g on R's thread before a pass.
 *
 * Frames that reach R's optimisers hold no C++ object with a destructor;
 * the context is one block released on every path. */
#include "robust.h"

#include "fitcheck.h"
#include "ftail.h"
#include "index.h"
#include "multivariate.h"
#include "threads.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include <R.h>
#include <R_ext/Applic.h>
#include <Rinternals.h>
#include <Rmath.h>

namespace {

constexpr int MODEL_IG = 0;
/* The runs from the best starts of the (pi, kappa) grid. */
constexpr int RB_RUNS = 3;
/* A fit whose outlier component vanishes (pi or kappa - 1 below these)
 * is the single prior's, not a robust one. */
constexpr double RB_MIN_ETA = -20.0, RB_MIN_TAU = -15.0;
/* Problem flag beyond verify_fit's: the outlier component vanishes. */
constexpr int RB_VANISHES = 64;
/* Newton decrement, relative to max(1, |f|), at which the polish stops. */
constexpr double RB_POLISH_TOL = 1e-18;

/* ------------------------------------------------------------------------ */
/* Small dense helpers                                                      */
/* ------------------------------------------------------------------------ */

/* T from theta as mv_hyper builds it: diagonal exp(theta[1..d]), strictly
 * upper elements theta[d+1..] row by row. */
void factor_of(const double *theta, int d, double *T)
{
    for (size_t k = 0; k < square_size(d); k++) T[k] = 0.0;
    for (int k = 0; k < d; k++) T[at(k, k, d)] = std::exp(theta[k + 1]);
    const double *upper = theta + d + 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++) T[at(k, j, d)] = *upper++;
}

/* Upper Cholesky factor U of the symmetric d x d A (upper triangle read),
 * strictly lower part zero; false when A is not positive definite. */
bool upper_chol(const double *A, double *U, int d)
{
    for (size_t k = 0; k < square_size(d); k++) U[k] = 0.0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = A[at(i, j, d)];
            for (int l = 0; l < i; l++) s -= U[at(l, i, d)] * U[at(l, j, d)];
            if (i == j) {
                if (!(s > 0.0) || !std::isfinite(s)) return false;
                U[at(j, j, d)] = std::sqrt(s);
            } else {
                U[at(i, j, d)] = s / U[at(i, i, d)];
            }
        }
    return true;
}

/* M = T^-T W T^-1 from Z = R T^-1 (R the upper factor of S, W = k S):
 * M = k Z'Z, written whole. Z: d x d scratch (upper). */
void group_M(const double *R, const double *Tinv, double k, int d,
             double *Z, double *M)
{
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int l = i; l <= j; l++) s += R[at(i, l, d)] * Tinv[at(l, j, d)];
            Z[at(i, j, d)] = s;
        }
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int l = 0; l <= i; l++) s += Z[at(l, i, d)] * Z[at(l, j, d)];
            M[at(i, j, d)] = M[at(j, i, d)] = k * s;
        }
}

/* Q, the upper Cholesky factor of I + M/s, on the excesses e_i = Q_ii^2 -
 * 1 so that log|I + M/s| = sum log1p(e_i) keeps its digits when M is
 * small; returns that log-determinant. */
double chol_excess(const double *M, double s, int d, double *Q)
{
    double logdet = 0.0;
    for (int i = 0; i < d; i++) {
        double e = M[at(i, i, d)] / s;
        for (int l = 0; l < i; l++) e -= Q[at(l, i, d)] * Q[at(l, i, d)];
        const double q = std::sqrt(1.0 + e);
        Q[at(i, i, d)] = q;
        logdet += std::log1p(e);
        for (int j = i + 1; j < d; j++) {
            double t = M[at(i, j, d)] / s;
            for (int l = 0; l < i; l++) t -= Q[at(l, i, d)] * Q[at(l, j, d)];
            Q[at(i, j, d)] = t / q;
        }
    }
    return logdet;
}

/* P = (Q'Q)^-1 = Qi Qi' (Qi = Q^-1, d x d scratch), written whole. */
void inverse_of_factor(const double *Q, int d, double *Qi, double *P)
{
    for (size_t k = 0; k < square_size(d); k++) Qi[k] = 0.0;
    upper_inverse(Q, Qi, d);
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int l = j; l < d; l++) s += Qi[at(i, l, d)] * Qi[at(j, l, d)];
            P[at(i, j, d)] = P[at(j, i, d)] = s;
        }
}

/* Smallest and largest eigenvalue of the symmetric d x d A by cyclic
 * Jacobi rotations on a copy in work (d x d). */
void eigen_range(const double *A, int d, double *work, double *lo,
                 double *hi)
{
    std::memcpy(work, A, sizeof(double) * square_size(d));
    for (int sweep = 0; sweep < 60; sweep++) {
        double off = 0.0, diag = 0.0;
        for (int j = 0; j < d; j++) {
            diag += work[at(j, j, d)] * work[at(j, j, d)];
            for (int i = 0; i < j; i++) off += work[at(i, j, d)] * work[at(i, j, d)];
        }
        if (!(off > 1e-30 * diag)) break;
        for (int p = 0; p < d; p++)
            for (int q = p + 1; q < d; q++) {
                const double apq = work[at(p, q, d)];
                if (apq == 0.0) continue;
                const double theta = (work[at(q, q, d)] - work[at(p, p, d)])
                                     / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0)
                    / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < d; k++) {
                    const double akp = work[at(k, p, d)], akq = work[at(k, q, d)];
                    work[at(k, p, d)] = c * akp - s * akq;
                    work[at(k, q, d)] = s * akp + c * akq;
                }
                for (int k = 0; k < d; k++) {
                    const double apk = work[at(p, k, d)], aqk = work[at(q, k, d)];
                    work[at(p, k, d)] = c * apk - s * aqk;
                    work[at(q, k, d)] = s * apk + c * aqk;
                }
            }
    }
    *lo = *hi = work[0];
    for (int k = 1; k < d; k++) {
        *lo = std::fmin(*lo, work[at(k, k, d)]);
        *hi = std::fmax(*hi, work[at(k, k, d)]);
    }
}

/* In-place lower Cholesky factor of the p x p symmetric A; false when it
 * is not positive definite. */
bool chol_lower(double *A, int p)
{
    for (int j = 0; j < p; j++) {
        double s = A[at(j, j, p)];
        for (int k = 0; k < j; k++) s -= A[at(j, k, p)] * A[at(j, k, p)];
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        const double l = std::sqrt(s);
        A[at(j, j, p)] = l;
        for (int i = j + 1; i < p; i++) {
            double t = A[at(i, j, p)];
            for (int k = 0; k < j; k++) t -= A[at(i, k, p)] * A[at(j, k, p)];
            A[at(i, j, p)] = t / l;
        }
    }
    return true;
}

/* x = (L L')^-1 b; returns b' x. */
double chol_solve(const double *L, const double *b, int p, double *x)
{
    for (int i = 0; i < p; i++) {
        double t = b[i];
        for (int k = 0; k < i; k++) t -= L[at(i, k, p)] * x[k];
        x[i] = t / L[at(i, i, p)];
    }
    double dec = 0.0;
    for (int i = 0; i < p; i++) dec += x[i] * x[i];
    for (int i = p - 1; i >= 0; i--) {
        double t = x[i];
        for (int k = i + 1; k < p; k++) t -= L[at(k, i, p)] * x[k];
        x[i] = t / L[at(i, i, p)];
    }
    return dec;
}

/* ------------------------------------------------------------------------ */
/* The mixture weights                                                      */
/* ------------------------------------------------------------------------ */

/* pi, log pi, log(1 - pi) from eta; kappa and log kappa from tau. */
struct Mix {
    double pi, log_pi, log_1mpi, kappa, log_kappa;
};

Mix mix_of(double eta, double tau)
{
    Mix m;
    const double lp = std::log(0.5) - std::log1p(std::exp(-eta));
    m.pi = std::exp(lp);
    m.log_pi = lp;
    m.log_1mpi = std::log1p(-m.pi);
    m.kappa = 1.0 + std::exp(tau);
    m.log_kappa = tau > 30.0 ? tau + std::log1p(std::exp(-tau))
                             : std::log1p(std::exp(tau));
    return m;
}

/* log((1 - pi) e^l0 + pi e^l1), and with w non-null the outlier
 * probability in *w. */
double mix_group(const Mix &m, double l0, double l1, double *w)
{
    const double lp0 = m.log_1mpi + l0, lp1 = m.log_pi + l1;
    if (std::isnan(lp0) || std::isnan(lp1)) {
        if (w) *w = R_NaN;
        return R_NaN;
    }
    if (lp1 == R_NegInf) {
        if (w) *w = 0.0;
        return lp0;
    }
    if (lp0 == R_NegInf) {
        if (w) *w = 1.0;
        return lp1;
    }
    const double hi = std::fmax(lp0, lp1), lo = std::fmin(lp0, lp1);
    const double ll = hi + std::log1p(std::exp(lo - hi));
    if (w) *w = std::exp(lp1 - ll);
    return ll;
}

/* ------------------------------------------------------------------------ */
/* The prepared context                                                     */
/* ------------------------------------------------------------------------ */

/* What one point shares between the groups of the inverse-Wishart model
 * (see mv_point in multivariate.cpp): e0 = exp(theta0), c = nu - 2d - 2,
 * a3 = (nu - d - 1)/2, and log_ratio = sum log x_l - log|Lambda| (x_l =
 * (c + d + 1 - l)/2) formed without the cancellation of its two large
 * parts. */
struct MvPt {
    double e0, c, a3, log_ratio;
};

/* The terms of a group with k = n - 1 that depend on it only through k:
 * lmg(a1) - lmg(a3) - lmg(k/2) + (n - d - 2)/2 d log k + k/2 log_ratio,
 * and psi = dimgamma(a1) - dimgamma(a3). */
struct MvLev {
    double k, half_k, w_coef, a1, value, psi;
};

/* A level's terms of the inverse-gamma model at a point (a = exp(theta0)):
 * lgamma_step(a, h, theta0), and digamma_step(a, h) where the gradient is
 * asked for. */
struct IgLev {
    double lg_step, dg_step;
};

/* The d x d scratch of one thread's inverse-Wishart groups (Z is free
 * once a group's M is formed). */
struct MvWork {
    double *Z, *M, *Q, *Qi, *P, *H, *H1;
};
constexpr int MV_WORK_MATRICES = 7;

MvWork mv_work(void *scratch, int d)
{
    double *next = (double *) scratch;
    const size_t dd = square_size(d);
    MvWork s;
    double **mats[] = {&s.Z, &s.M, &s.Q, &s.Qi, &s.P, &s.H, &s.H1};
    for (double **m : mats) {
        *m = next;
        next += dd;
    }
    return s;
}

/* The sums of one chunk of groups: the log-likelihood, the outlier
 * probabilities' sum less pi each (se), the outlier component's scale
 * score (sk), then the inverse-gamma model's derivatives in theta0 and
 * theta1, or the inverse-Wishart model's df sum (in slot RB_S0) and its
 * d x d score sum from slot RB_SUMS on. */
enum { RB_LL, RB_SE, RB_SK, RB_S0, RB_S1, RB_SUMS };

/* Work of one group in a pass, in multiply-adds (a division, two log1p
 * and the mixture's exp and log1p; at d > 1 the products and factors of
 * d x d matrices): the size of the chunks, the same for any number of
 * threads. */
double rb_group_work(int model, int d)
{
    return model == MODEL_IG ? 120.0 : 12.0 * d * d * d + 150.0;
}

struct RbFit {
    int model, G, d, p;
    const FitData *fd;
    double *w;            /* G: outlier probabilities at the last objective */
    /* groups with the same n share a level: per level its n, and the terms
     * that depend on a group only through n at the pass's point */
    int nlevels;
    int *level, *level_n;
    IgLev *ig_lev;
    MvLev *mv_lev;
    /* inverse-gamma: per group log SS, per level h and lgamma(h) */
    double *log_ss, *h, *lgamma_h;
    /* inverse-Wishart: per group the upper factor of S_g, log|S_g| */
    double *R, *log_det_S;
    /* inverse-Wishart, the pass's point: T, T^-1 (d x d), x, log x (d) */
    double *T, *Tinv, *x, *logx;
    /* 0: one plain pass over the groups; else chunks of chunk groups on
     * that many threads, each with its stride sums in its slot of part
     * (slot doubles apart), added in chunk order */
    int threads;
    std::ptrdiff_t chunk, nchunks;
    size_t stride, slot, scratch_bytes;
    double *part, *here;  /* here: scratch of chunks on this thread */
    int *mask;            /* p ones, for vmmin */
    /* the pass under way */
    const double *par;
    bool want_gr, want_probs;   /* want_gr: the probabilities too */
    Mix mix;
    MvPt pt;
    double a, twob0, twob1;   /* inverse-gamma: a, 2b and 2 kappa b */
};

size_t block_bytes(size_t n)
{
    return (n + 15) / 16 * 16;
}

/* Per group the level of its n (levels in order of first appearance),
 * into level (G ints); their number.  Scratch from R_alloc. */
int group_levels(const int *nreps, int G, int *level)
{
    int nmin;
    long long range;
    const bool use_map = count_range(nreps, G, &nmin, &range);
    int *map = NULL;
    if (use_map) {
        map = (int *) R_alloc((size_t) range + 1, sizeof(int));
        std::memset(map, 0, ((size_t) range + 1) * sizeof(int));
    }
    return assign_levels(nreps, G, level, map, nmin, use_map);
}

} // namespace

int rb_npar(int model, int d)
{
    return (model == MODEL_IG ? 2 : mv_npar(d)) + 2;
}

void *rb_fit_new(int model, FitData *fd)
{
    const int G = *fd->ngroups > 0 ? *fd->ngroups : 0, d = *fd->dim;
    const int p = rb_npar(model, d);
    const size_t gs = (size_t) G, dd = square_size(d);
    const bool ig = model == MODEL_IG;
    int *level = (int *) R_alloc(gs + 1, sizeof(int));
    const int nlevels = group_levels(fd->nreps, G, level);
    const size_t nl = (size_t) nlevels;
    const std::ptrdiff_t chunk = chunk_groups(rb_group_work(model, d));
    const std::ptrdiff_t nchunks = chunk_count(G, chunk);
    const size_t stride = RB_SUMS + (ig ? 0 : dd);
    const size_t slot = chunk_slot_doubles(stride);
    const size_t scratch = ig ? 0 : MV_WORK_MATRICES * dd;
    const size_t doubles = gs + (ig ? gs + 2 * nl : gs * dd + gs + 2 * dd
                                                    + 2 * (size_t) d)
        + slot * (size_t) (nchunks > 0 ? nchunks : 1) + scratch;
    const size_t bytes = block_bytes(sizeof(RbFit))
        + block_bytes(doubles * sizeof(double))
        + block_bytes(nl * (ig ? sizeof(IgLev) : sizeof(MvLev)))
        + block_bytes((gs + nl + (size_t) p) * sizeof(int));
    char *block = (char *) R_chk_calloc(bytes, 1);
    RbFit *f = (RbFit *) block;
    f->model = model;
    f->G = G;
    f->d = d;
    f->p = p;
    f->fd = fd;
    char *next_byte = block + block_bytes(sizeof(RbFit));
    double *next = (double *) next_byte;
    auto take = [&next](size_t n) { double *q = next; next += n; return q; };
    f->w = take(gs);
    f->part = take(slot * (size_t) (nchunks > 0 ? nchunks : 1));
    f->here = take(scratch);
    if (ig) {
        f->log_ss = take(gs);
        f->h = take(nl);
        f->lgamma_h = take(nl);
    } else {
        f->R = take(gs * dd);
        f->log_det_S = take(gs);
        f->T = take(dd);
        f->Tinv = take(dd);
        f->x = take(d);
        f->logx = take(d);
    }
    next_byte += block_bytes(doubles * sizeof(double));
    if (ig)
        f->ig_lev = (IgLev *) next_byte;
    else
        f->mv_lev = (MvLev *) next_byte;
    next_byte += block_bytes(nl * (ig ? sizeof(IgLev) : sizeof(MvLev)));
    int *ints = (int *) next_byte;
    f->level = ints;
    f->level_n = ints + gs;
    f->mask = ints + gs + nl;
    f->nlevels = nlevels;
    std::memcpy(f->level, level, gs * sizeof(int));
    for (int g = 0; g < G; g++) f->level_n[level[g]] = fd->nreps[g];
    f->threads = 0;
    f->chunk = chunk;
    f->nchunks = nchunks;
    f->stride = stride;
    f->slot = slot;
    f->scratch_bytes = scratch * sizeof(double);
    if (ig) {
        for (int l = 0; l < nlevels; l++) {
            f->h[l] = ((double) f->level_n[l] - 1.0) * (double) d * 0.5;
            f->lgamma_h[l] = lgamma(f->h[l]);
        }
        for (int g = 0; g < G; g++) f->log_ss[g] = std::log(fd->stats[g]);
    } else {
        for (int g = 0; g < G; g++) {
            double *R = f->R + dd * g;
            if (upper_chol(fd->stats + dd * g, R, d)) {
                double s = 0.0;
                for (int k = 0; k < d; k++) s += std::log(R[at(k, k, d)]);
                f->log_det_S[g] = 2.0 * s;
            } else {
                f->log_det_S[g] = R_NaN;
            }
        }
    }
    for (int i = 0; i < p; i++) f->mask[i] = 1;
    return f;
}

void rb_fit_set_threads(void *ctx, int threads)
{
    ((RbFit *) ctx)->threads = threads > 0 ? threads : 0;
}

const double *rb_outlier_probs(const void *ctx)
{
    return ((const RbFit *) ctx)->w;
}

namespace {

/* ------------------------------------------------------------------------ */
/* Inverse-gamma mixture                                                    */
/* ------------------------------------------------------------------------ */

/* One group's log density with scale factor s (log s given, twob = 2 s b),
 * at a = exp(theta0), b = exp(theta1), lv its level's terms at a; with its
 * derivatives in theta0 and in log(s b) when d0, d1 are given. */
double ig_group(double a, double theta0, double theta1, double log_s,
                double twob, double ss, double log_ss, double h,
                double lgamma_h, const IgLev &lv, double *d0, double *d1)
{
    const double u = ss / twob;
    const double l1pu = std::log1p(u);
    const double v = lv.lg_step - lgamma_h + (h - 1.0) * log_ss
                     - h * (M_LN2 + theta1 + log_s - theta0) - (a + h) * l1pu;
    if (d0) {
        *d0 = a * (lv.dg_step - l1pu);
        *d1 = (a * u - h) / (1.0 + u);
    }
    return v;
}

/* A level's terms at a = exp(theta0); dg_step only when asked. */
IgLev ig_level(double a, double theta0, double h, bool want_gr)
{
    IgLev lv;
    lv.lg_step = lgamma_step(a, h, theta0);
    lv.dg_step = want_gr ? digamma_step(a, h) : 0.0;
    return lv;
}

/* The sums of groups g0 .. g1 - 1 at the pass's point into out. */
void ig_sums(RbFit *f, std::ptrdiff_t g0, std::ptrdiff_t g1, double *out)
{
    const double *ss = f->fd->stats, *par = f->par;
    const Mix &m = f->mix;
    const bool want = f->want_gr, probs = want || f->want_probs;
    double ll = 0.0, s0 = 0.0, s1 = 0.0, se = 0.0, sk = 0.0;
    for (std::ptrdiff_t g = g0; g < g1; g++) {
        const int l = f->level[g];
        double a0 = 0, b0 = 0, a1 = 0, b1 = 0;
        const double l0 = ig_group(f->a, par[0], par[1], 0.0, f->twob0, ss[g],
                                   f->log_ss[g], f->h[l], f->lgamma_h[l],
                                   f->ig_lev[l], want ? &a0 : NULL,
                                   want ? &b0 : NULL);
        const double l1 = m.pi > 0.0
            ? ig_group(f->a, par[0], par[1], m.log_kappa, f->twob1, ss[g],
                       f->log_ss[g], f->h[l], f->lgamma_h[l], f->ig_lev[l],
                       want ? &a1 : NULL, want ? &b1 : NULL)
            : R_NegInf;
        double w = 0.0;
        ll += mix_group(m, l0, l1, probs ? &w : NULL);
        if (probs) f->w[g] = w;
        if (want) {
            s0 += (1.0 - w) * a0 + (w > 0.0 ? w * a1 : 0.0);
            s1 += (1.0 - w) * b0 + (w > 0.0 ? w * b1 : 0.0);
            se += w - m.pi;
            if (w > 0.0) sk += w * b1;
        }
    }
    out[RB_LL] = ll;
    out[RB_S0] = s0;
    out[RB_S1] = s1;
    out[RB_SE] = se;
    out[RB_SK] = sk;
}

/* ------------------------------------------------------------------------ */
/* Inverse-Wishart mixture                                                  */
/* ------------------------------------------------------------------------ */

MvPt mv_pt(RbFit *f, const double *theta)
{
    const int d = f->d;
    MvPt p;
    p.e0 = std::exp(theta[0]);
    p.c = (double) (2 * d + 2) * p.e0;
    p.a3 = (p.c + d + 1) / 2;
    factor_of(theta, d, f->T);
    for (size_t k = 0; k < square_size(d); k++) f->Tinv[k] = 0.0;
    upper_inverse(f->T, f->Tinv, d);
    const bool large = p.c >= 1.0;
    const double log_dp1 = std::log((double) d + 1.0);
    double r = 0.0;
    for (int l = 0; l < d; l++) {
        f->x[l] = (p.c + (d + 1 - l)) / 2;
        f->logx[l] = std::log(f->x[l]);
        r += large ? (theta[0] - 2.0 * theta[l + 1]) + log_dp1
                     + std::log1p((d + 1 - l) / p.c)
                   : f->logx[l] - 2.0 * theta[l + 1];
    }
    p.log_ratio = r;
    return p;
}

void mv_lev(const RbFit *f, const MvPt &pt, int n, MvLev *lv)
{
    const int d = f->d;
    lv->k = (double) n - 1.0;
    lv->half_k = lv->k / 2;
    lv->w_coef = ((double) n - d - 2) / 2;
    double v = 0.0, psi = 0.0;
    for (int l = 0; l < d; l++) {
        v += lgamma_step(f->x[l], lv->half_k, f->logx[l]);
        psi += digamma_step(f->x[l], lv->half_k);
    }
    lv->a1 = pt.a3 + lv->half_k;
    lv->value = v + lv->half_k * pt.log_ratio
                + lv->w_coef * d * std::log(lv->k) - lmgamma(lv->half_k, d);
    lv->psi = psi;
}

/* One component's log density of a group (M in s.M, scale factor sc),
 * with its log|I + M/sc| in *ldim; with H non-null also its score H_g =
 * a3 I - a1 (I + M/sc)^-1, in the form that keeps its digits. */
double mv_component(const MvWork &s, int d, const MvPt &pt, const MvLev &lv,
                    double log_det_S, double sc, double log_s, double *ldim,
                    double *H)
{
    *ldim = chol_excess(s.M, sc, d, s.Q);
    const double v = lv.value - lv.half_k * d * log_s
                     + lv.w_coef * log_det_S - lv.a1 * *ldim;
    if (!H) return v;
    inverse_of_factor(s.Q, d, s.Qi, s.P);
    double mmax = 0.0;
    for (int j = 0; j < d; j++) mmax = std::fmax(mmax, s.M[at(j, j, d)] / sc);
    if (mmax > 1.0) {
        for (int j = 0; j < d; j++)
            for (int i = 0; i < d; i++)
                H[at(i, j, d)] = (i == j ? pt.a3 : 0.0) - lv.a1 * s.P[at(i, j, d)];
        return v;
    }
    /* (a3 M/sc - k/2 I) P, symmetrised; a3 M/sc in Z (free once M is
     * formed) */
    double *A = s.Z;
    for (size_t k = 0; k < square_size(d); k++) A[k] = pt.a3 * s.M[k] / sc;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double t1 = 0.0, t2 = 0.0;
            for (int l = 0; l < d; l++) {
                t1 += A[at(i, l, d)] * s.P[at(l, j, d)];
                t2 += A[at(j, l, d)] * s.P[at(l, i, d)];
            }
            t1 -= lv.half_k * s.P[at(i, j, d)];
            t2 -= lv.half_k * s.P[at(j, i, d)];
            H[at(i, j, d)] = H[at(j, i, d)] = 0.5 * (t1 + t2);
        }
    return v;
}

/* The sums of groups g0 .. g1 - 1 at the pass's point into out. */
void mv_sums(RbFit *f, const MvWork &s, std::ptrdiff_t g0, std::ptrdiff_t g1,
             double *out)
{
    const int d = f->d;
    const size_t dd = square_size(d);
    const Mix &m = f->mix;
    const MvPt &pt = f->pt;
    const bool gr = f->want_gr, probs = gr || f->want_probs;
    double ll = 0.0, nu_sum = 0.0, se = 0.0, sk = 0.0;
    double *Hsum = out + RB_SUMS;
    if (gr)
        for (size_t k = 0; k < dd; k++) Hsum[k] = 0.0;
    for (std::ptrdiff_t g = g0; g < g1; g++) {
        const MvLev &lv = f->mv_lev[f->level[g]];
        group_M(f->R + dd * g, f->Tinv, lv.k, d, s.Z, s.M);
        double ld0, ld1 = 0.0, w = 0.0;
        const double l0 = mv_component(s, d, pt, lv, f->log_det_S[g], 1.0, 0.0,
                                       &ld0, gr ? s.H : NULL);
        const double l1 = m.pi > 0.0
            ? mv_component(s, d, pt, lv, f->log_det_S[g], m.kappa,
                           m.log_kappa, &ld1, gr ? s.H1 : NULL)
            : R_NegInf;
        ll += mix_group(m, l0, l1, probs ? &w : NULL);
        if (probs) f->w[g] = w;
        if (!gr) continue;
        se += w - m.pi;
        if (w > 0.0) {
            double tr = 0.0;
            for (int k = 0; k < d; k++) tr += s.H1[at(k, k, d)];
            sk += w * tr;
            nu_sum += lv.psi - ((1.0 - w) * ld0 + w * ld1);
            for (size_t k = 0; k < dd; k++)
                Hsum[k] += (1.0 - w) * s.H[k] + w * s.H1[k];
        } else {
            nu_sum += lv.psi - ld0;
            for (size_t k = 0; k < dd; k++) Hsum[k] += s.H[k];
        }
    }
    out[RB_LL] = ll;
    out[RB_S0] = nu_sum;
    out[RB_SE] = se;
    out[RB_SK] = sk;
}

/* ------------------------------------------------------------------------ */
/* One pass over the groups                                                 */
/* ------------------------------------------------------------------------ */

/* Takes the context to par: what the groups share, and the levels'
 * terms (on this thread: they call R's special functions). */
void rb_point(RbFit *f, const double *par, bool want_gr, bool want_probs)
{
    const int q = f->p - 2;
    f->par = par;
    f->want_gr = want_gr;
    f->want_probs = want_probs;
    f->mix = mix_of(par[q], par[q + 1]);
    if (f->model == MODEL_IG) {
        f->a = std::exp(par[0]);
        f->twob0 = 2.0 * std::exp(par[1]);
        f->twob1 = 2.0 * std::exp(par[1] + f->mix.log_kappa);
        for (int l = 0; l < f->nlevels; l++)
            f->ig_lev[l] = ig_level(f->a, par[0], f->h[l], want_gr);
    } else {
        f->pt = mv_pt(f, par);
        for (int l = 0; l < f->nlevels; l++)
            mv_lev(f, f->pt, f->level_n[l], &f->mv_lev[l]);
    }
}

void rb_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *thread)
{
    RbFit *f = (RbFit *) ctx;
    const std::ptrdiff_t g0 = c * f->chunk;
    const std::ptrdiff_t g1 = g0 + f->chunk < f->G ? g0 + f->chunk : f->G;
    double *out = f->part + f->slot * c;
    if (f->model == MODEL_IG)
        ig_sums(f, g0, g1, out);
    else
        mv_sums(f, mv_work(thread->scratch, f->d), g0, g1, out);
}

/* The sums of all groups at par (want_gr: the gradient's too), in
 * f->part[0 .. stride - 1]: one plain pass, or the chunks' sums added in
 * chunk order; the outlier probabilities in f->w with the gradient or
 * want_probs. */
const double *rb_pass(RbFit *f, const double *par, bool want_gr,
                      bool want_probs)
{
    rb_point(f, par, want_gr, want_probs);
    double *sum = f->part;
    if (f->threads == 0) {
        if (f->model == MODEL_IG)
            ig_sums(f, 0, f->G, sum);
        else
            mv_sums(f, mv_work(f->here, f->d), 0, f->G, sum);
        return sum;
    }
    run_chunks_or_here(f->nchunks, f->threads, rb_chunk, f, f->scratch_bytes,
                       f->here, true);
    const size_t n = want_gr ? f->stride : 1;
    if (f->nchunks == 0)
        for (size_t k = 0; k < n; k++) sum[k] = 0.0;
    for (std::ptrdiff_t c = 1; c < f->nchunks; c++)
        for (size_t k = 0; k < n; k++) sum[k] += f->part[f->slot * c + k];
    return sum;
}

double ig_eval(RbFit *f, const double *par, double *gr, bool want_probs)
{
    const double *sum = rb_pass(f, par, gr != NULL, want_probs);
    if (gr) {
        const Mix &m = f->mix;
        gr[0] = -sum[RB_S0];
        gr[1] = -sum[RB_S1];
        gr[2] = -sum[RB_SE] * (1.0 - 2.0 * m.pi) / (1.0 - m.pi);
        gr[3] = -sum[RB_SK] * (1.0 - 1.0 / m.kappa);
    }
    return -sum[RB_LL];
}

double mv_eval(RbFit *f, const double *par, double *gr, bool want_probs)
{
    const double *sum = rb_pass(f, par, gr != NULL, want_probs);
    if (gr) {
        const int d = f->d, q = mv_npar(d);
        const Mix &m = f->mix;
        const double *Hs = sum + RB_SUMS;
        gr[0] = -(d + 1) * f->pt.e0 * sum[RB_S0];
        double *off = gr + d + 1;
        for (int i = 0; i < d; i++)
            for (int j = i; j < d; j++) {
                double s = 0.0;
                for (int l = j; l < d; l++)
                    s += Hs[at(i, l, d)] * f->Tinv[at(j, l, d)];
                if (i == j)
                    gr[i + 1] = -2.0 * s * f->T[at(i, i, d)];
                else
                    *off++ = -2.0 * s;
            }
        gr[q] = -sum[RB_SE] * (1.0 - 2.0 * m.pi) / (1.0 - m.pi);
        gr[q + 1] = -sum[RB_SK] * (1.0 - 1.0 / m.kappa);
    }
    return -sum[RB_LL];
}

/* The objective without the groups' outlier probabilities, which the
 * optimisers do not read (the fit takes them at its answer). */
double fit_objective(RbFit *f, const double *par)
{
    return f->model == MODEL_IG ? ig_eval(f, par, NULL, false)
                                : mv_eval(f, par, NULL, false);
}

} // namespace

double rb_objective(int, double *par, void *ctx)
{
    RbFit *f = (RbFit *) ctx;
    return f->model == MODEL_IG ? ig_eval(f, par, NULL, true)
                                : mv_eval(f, par, NULL, true);
}

void rb_gradient(int, double *par, double *gr, void *ctx)
{
    RbFit *f = (RbFit *) ctx;
    if (f->model == MODEL_IG)
        ig_eval(f, par, gr, true);
    else
        mv_eval(f, par, gr, true);
}

/* ------------------------------------------------------------------------ */
/* The verified fit                                                         */
/* ------------------------------------------------------------------------ */

namespace {

/* d theta_i (own units) / d theta~_i (standardised summaries): the
 * standardisation S~ = D^-1 S D^-1 (SS~ = SS / s2) moves the log scales by
 * constants and multiplies T(k, j), j > k, by D_j. */
double own_jacobian(const FitWork *w, int model, int i)
{
    const int d = w->d;
    if (model == MODEL_IG || i <= d || i >= mv_npar(d)) return 1.0;
    int m = i - d - 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++, m--)
            if (m == 0) return w->unit[j];
    return 1.0;
}

void std_to_own(const FitWork *w, int model, int p, const double *ts,
                double *t)
{
    for (int i = 0; i < p; i++) t[i] = ts[i] * own_jacobian(w, model, i);
    if (model == MODEL_IG) {
        t[1] += std::log(w->unit[0]);
        return;
    }
    for (int k = 0; k < w->d; k++) t[k + 1] += std::log(w->unit[k]);
}

void own_to_std(const FitWork *w, int model, int p, const double *t,
                double *ts)
{
    for (int i = 0; i < p; i++) ts[i] = t[i] / own_jacobian(w, model, i);
    if (model == MODEL_IG) {
        ts[1] -= std::log(w->unit[0]);
        return;
    }
    for (int k = 0; k < w->d; k++) ts[k + 1] -= std::log(w->unit[k]);
}

/* The objective and gradient as the optimisers see them, each preceded by
 * a check for a user interrupt. */
double opt_fn(int, double *par, void *ex)
{
    R_CheckUserInterrupt();
    return fit_objective((RbFit *) ex, par);
}

void opt_gr(int n, double *par, double *gr, void *ex)
{
    R_CheckUserInterrupt();
    rb_gradient(n, par, gr, ex);
}

/* Scratch of one run: the point, its gradient and Hessian, and the
 * polish's factor, step and trial point. */
struct RunScratch {
    double *x, *g, *H, *L, *step, *trial, *verify;
};

/* Newton's method with step halving from x (objective *fx) until the
 * Newton decrement is below RB_POLISH_TOL max(1, |f|) or no step gains;
 * leaves the gradient and the forward-difference Hessian at the final x
 * in s->g and s->H.  Returns the objective evaluations made. */
int polish(RbFit *f, RunScratch *s, double *fx)
{
    const int p = f->p;
    int evals = 0;
    const double scale = std::fmax(1.0, std::fabs(*fx));
    rb_gradient(p, s->x, s->g, f);
    for (int it = 0; it < 40; it++) {
        forward_difference_hessian(p, s->x, f, s->g, s->H, opt_gr);
        std::memcpy(s->L, s->H, sizeof(double) * p * p);
        if (!chol_lower(s->L, p)) return evals;
        const double dec = chol_solve(s->L, s->g, p, s->step);
        if (!std::isfinite(dec) || dec <= RB_POLISH_TOL * scale) return evals;
        const bool quadratic = dec <= 1e-9 * scale;
        double t = 1.0, ft = R_NaN;
        bool accepted = false;
        for (int half = 0; half < 30 && !accepted; half++, t /= 2) {
            for (int i = 0; i < p; i++) s->trial[i] = s->x[i] - t * s->step[i];
            ft = fit_objective(f, s->trial);
            evals++;
            accepted = std::isfinite(ft) &&
                       (ft <= *fx - 1e-4 * t * dec ||
                        (quadratic && half == 0 && ft <= *fx + 1e-13 * scale));
        }
        if (!accepted) return evals;
        std::memcpy(s->x, s->trial, sizeof(double) * p);
        *fx = ft;
        rb_gradient(p, s->x, s->g, f);
        if (quadratic) break;
    }
    forward_difference_hessian(p, s->x, f, s->g, s->H, opt_gr);
    return evals;
}

struct RunInfo {
    double f;
    int flags, fail, fncount, grcount;
};

/* One optimiser run from s->x, polished and verified. */
void run_once(RbFit *f, RunScratch *s, int method, int trace, RunInfo *ri)
{
    const int p = f->p, p0 = p - 2;
    ri->fail = 0;
    ri->fncount = 0;
    ri->grcount = 0;
    ri->f = fit_objective(f, s->x);
    if (!std::isfinite(ri->f)) {
        ri->flags = FIT_START;
        return;
    }
    if (method) {
        vmmin(p, s->x, &ri->f, opt_fn, opt_gr, 10000, trace, f->mask,
              -1e200, 1e-10, 10, f, &ri->fncount, &ri->grcount, &ri->fail);
    } else {
        std::memcpy(s->trial, s->x, sizeof(double) * p);
        nmmin(p, s->trial, s->x, &ri->f, opt_fn, &ri->fail, -1e200, 1e-10, f,
              1.0, 0.5, 2.0, trace, &ri->fncount, 10000);
    }
    ri->fncount += polish(f, s, &ri->f);
    int bound = 0;
    ri->flags = verify_fit(p, ri->f, s->x, s->g, s->H, &bound, s->verify);
    if (bound) ri->flags |= FIT_BOUND;
    if (s->x[p0] < RB_MIN_ETA || s->x[p0 + 1] < RB_MIN_TAU)
        ri->flags |= RB_VANISHES;
}

/* Everything the protected body of robust_fit needs. */
struct FitCall {
    RbFit *f;
    const FitWork *w;
    int model, method, trace;
    const double *start;     /* p - 2: the single fit's theta, own units */
    double *est, *fmin, *gradient, *hessian, *single_fmin, *probs;
    int *outcome;
    double *scratch;
};

/* The grid of starts of (pi, kappa) around the single fit. */
const double START_PI[] = {0.005, 0.02, 0.08};
const double START_KAPPA[] = {4.0, 20.0, 100.0, 1000.0};

SEXP fit_body(void *data)
{
    FitCall *c = (FitCall *) data;
    RbFit *f = c->f;
    const int p = f->p, p0 = p - 2;
    const size_t pp = (size_t) p * p;
    double *next = c->scratch;
    auto take = [&next](size_t n) { double *q = next; next += n; return q; };
    RunScratch s = {take(p), take(p), take(pp), take(pp), take(p), take(p),
                    take(pp + p)};
    double *best = take(2 * p + pp), *starts = take(RB_RUNS * (size_t) p);
    double start_f[RB_RUNS];
    int nstarts = 0;

    double *base = take(p);
    own_to_std(c->w, c->model, p0, c->start, base);
    base[p0] = R_NegInf;
    base[p0 + 1] = 0.0;
    const double single = fit_objective(f, base);
    *c->single_fmin = single + c->w->shift;

    /* the best few of the grid, by their objective */
    for (double pi0 : START_PI)
        for (double k0 : START_KAPPA) {
            base[p0] = std::log(2.0 * pi0 / (1.0 - 2.0 * pi0));
            base[p0 + 1] = std::log(k0 - 1.0);
            const double v = fit_objective(f, base);
            if (!std::isfinite(v)) continue;
            int slot = nstarts < RB_RUNS ? nstarts++ : -1;
            if (slot < 0) {
                int worst = 0;
                for (int k = 1; k < RB_RUNS; k++)
                    if (start_f[k] > start_f[worst]) worst = k;
                if (v >= start_f[worst]) continue;
                slot = worst;
            }
            start_f[slot] = v;
            std::memcpy(starts + (size_t) slot * p, base, sizeof(double) * p);
        }

    RunInfo ri = {}, got = {};
    bool have = false, have_verified = false;
    int runs = 0;
    got.flags = FIT_START;
    got.f = R_NaN;
    for (int k = 0; k < nstarts; k++) {
        std::memcpy(s.x, starts + (size_t) k * p, sizeof(double) * p);
        run_once(f, &s, c->method, c->trace, &ri);
        if (ri.flags == FIT_START) continue;
        runs++;
        const bool verified = ri.flags == 0;
        const bool better = !have || (verified && !have_verified) ||
            (verified == have_verified && ri.f < got.f);
        if (!better || !std::isfinite(ri.f)) continue;
        have = true;
        have_verified = verified;
        got = ri;
        std::memcpy(best, s.x, sizeof(double) * p);
        std::memcpy(best + p, s.g, sizeof(double) * p);
        std::memcpy(best + 2 * p, s.H, sizeof(double) * pp);
    }

    if (have) {
        std_to_own(c->w, c->model, p, best, c->est);
        for (int i = 0; i < p; i++) {
            const double ji = own_jacobian(c->w, c->model, i);
            c->gradient[i] = best[p + i] / ji;
            for (int j = 0; j < p; j++)
                c->hessian[i + (size_t) p * j] = best[2 * p + i + (size_t) p * j]
                    / (ji * own_jacobian(c->w, c->model, j));
        }
        *c->fmin = got.f + c->w->shift;
        rb_objective(p, best, f);
        std::memcpy(c->probs, f->w, sizeof(double) * f->G);
    } else {
        for (int i = 0; i < p; i++) c->est[i] = c->gradient[i] = R_NaN;
        for (size_t i = 0; i < pp; i++) c->hessian[i] = R_NaN;
        *c->fmin = R_NaN;
        for (int g = 0; g < f->G; g++) c->probs[g] = R_NaN;
    }
    const int outcome[6] = {runs, have_verified ? 1 : 0,
                            have_verified ? 0 : got.flags, got.fail,
                            got.fncount, got.grcount};
    std::memcpy(c->outcome, outcome, sizeof outcome);
    return R_NilValue;
}

void release_context(void *data, Rboolean)
{
    R_chk_free(data);
}

/* Evaluation of robust_loglik on its context. */
struct EvalCall {
    RbFit *f;
    double *par, *value, *gradient, *probs;
};

SEXP eval_body(void *data)
{
    EvalCall *c = (EvalCall *) data;
    *c->value = rb_objective(c->f->p, c->par, c->f);
    std::memcpy(c->probs, c->f->w, sizeof(double) * c->f->G);
    rb_gradient(c->f->p, c->par, c->gradient, c->f);
    return R_NilValue;
}


/* The screen's evaluations on its context: the objective at K points
 * (theta, eta_k, tau_k) that share theta, so that each group's main
 * component and its outlier component at each distinct tau are formed
 * once.  Each group's log density at each point goes to vals, and the
 * points' sums are taken over the groups in order, as rb_objective takes
 * them. */
struct ScreenCall {
    RbFit *f;
    int K, J;                 /* points; their distinct tau */
    const Mix *mix;           /* K */
    const int *comp;          /* K: the point's tau among the J */
    const double *kappa, *log_kappa, *twob;   /* J */
    const double *point;      /* theta, then any eta and tau */
    double *vals;             /* K x G */
    double *here;             /* one thread's scratch */
    double *out;              /* K */
    std::ptrdiff_t chunk;
    size_t scratch_bytes;
};

void screen_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *thread)
{
    const ScreenCall *sc = (const ScreenCall *) ctx;
    const RbFit *f = sc->f;
    const int d = f->d, G = f->G;
    const size_t dd = square_size(d);
    const std::ptrdiff_t g0 = c * sc->chunk;
    const std::ptrdiff_t g1 = g0 + sc->chunk < G ? g0 + sc->chunk : G;
    double *l1 = (double *) thread->scratch;
    const MvWork s = mv_work(l1 + sc->J, d);
    const double *par = sc->point, *ss = f->fd->stats;
    for (std::ptrdiff_t g = g0; g < g1; g++) {
        const int l = f->level[g];
        double l0;
        if (f->model == MODEL_IG) {
            l0 = ig_group(f->a, par[0], par[1], 0.0, f->twob0, ss[g],
                          f->log_ss[g], f->h[l], f->lgamma_h[l],
                          f->ig_lev[l], NULL, NULL);
            for (int j = 0; j < sc->J; j++)
                l1[j] = ig_group(f->a, par[0], par[1], sc->log_kappa[j],
                                 sc->twob[j], ss[g], f->log_ss[g], f->h[l],
                                 f->lgamma_h[l], f->ig_lev[l], NULL, NULL);
        } else {
            const MvLev &lv = f->mv_lev[l];
            double ld;
            group_M(f->R + dd * g, f->Tinv, lv.k, d, s.Z, s.M);
            l0 = mv_component(s, d, f->pt, lv, f->log_det_S[g], 1.0, 0.0, &ld,
                              NULL);
            for (int j = 0; j < sc->J; j++)
                l1[j] = mv_component(s, d, f->pt, lv, f->log_det_S[g],
                                     sc->kappa[j], sc->log_kappa[j], &ld,
                                     NULL);
        }
        for (int k = 0; k < sc->K; k++) {
            const double lk = sc->mix[k].pi > 0.0 ? l1[sc->comp[k]]
                                                  : R_NegInf;
            sc->vals[(size_t) k * G + g] = mix_group(sc->mix[k], l0, lk, NULL);
        }
    }
}

SEXP screen_body(void *data)
{
    ScreenCall *sc = (ScreenCall *) data;
    RbFit *f = sc->f;
    rb_point(f, sc->point, false, false);
    run_chunks_or_here(chunk_count(f->G, sc->chunk), f->threads, screen_chunk,
                       sc, sc->scratch_bytes, sc->here, true);
    for (int k = 0; k < sc->K; k++) {
        const double *v = sc->vals + (size_t) k * f->G;
        double ll = 0.0;
        for (int g = 0; g < f->G; g++) ll += v[g];
        sc->out[k] = -ll;
    }
    return R_NilValue;
}

} // namespace

SEXP robust_fit(SEXP model, SEXP stats, SEXP nreps, SEXP dim, SEXP start,
                SEXP trace, SEXP method, SEXP threads)
{
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    const int m = Rf_asInteger(model) == MODEL_IG ? MODEL_IG
                                                   : PRIOR_INVWISHART;
    const int p = rb_npar(m, d);
    const size_t pp = (size_t) p * p;
    const char *names[] = {"est", "fmin", "gradient", "hessian", "outcome",
                           "single_fmin", "outlier_prob", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, p));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, p));
    SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, (R_xlen_t) pp));
    SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, 6));
    SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, G));
    FitData data = {REAL(stats), &G, &d, INTEGER(nreps)};
    FitWork w;
    double *block = (double *) S_alloc((long) fitwork_doubles(m, G, d),
                                       sizeof(double));
    int *iblock = (int *) S_alloc((long) fitwork_ints(m, d), sizeof(int));
    fitwork_setup(&w, block, iblock, m, &data);
    double *scratch = (double *) S_alloc(
        (long) (16 * (size_t) p + 4 * pp + RB_RUNS * (size_t) p + 16),
        sizeof(double));
    FitCall call = {NULL, &w, m, Rf_asInteger(method) != 0,
                    Rf_asInteger(trace), REAL(start),
                    REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
                    REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
                    REAL(VECTOR_ELT(out, 5)), REAL(VECTOR_ELT(out, 6)),
                    INTEGER(VECTOR_ELT(out, 4)), scratch};
    const int nthreads = Rf_asInteger(threads);
    SEXP cont = PROTECT(R_MakeUnwindCont());
    call.f = (RbFit *) rb_fit_new(m, &w.stdata);
    rb_fit_set_threads(call.f, nthreads);
    R_UnwindProtect(fit_body, &call, release_context, call.f, cont);
    UNPROTECT(2);
    return out;
}

SEXP robust_loglik(SEXP model, SEXP stats, SEXP nreps, SEXP dim, SEXP par,
                   SEXP threads)
{
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    const int m = Rf_asInteger(model) == MODEL_IG ? MODEL_IG
                                                   : PRIOR_INVWISHART;
    const int p = rb_npar(m, d);
    SEXP value = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP gradient = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP probs = PROTECT(Rf_allocVector(REALSXP, G));
    FitData data = {REAL(stats), &G, &d, INTEGER(nreps)};
    EvalCall call = {NULL, REAL(par), REAL(value), REAL(gradient),
                     REAL(probs)};
    const int nthreads = Rf_asInteger(threads);
    SEXP cont = PROTECT(R_MakeUnwindCont());
    call.f = (RbFit *) rb_fit_new(m, &data);
    rb_fit_set_threads(call.f, nthreads);
    R_UnwindProtect(eval_body, &call, release_context, call.f, cont);
    Rf_setAttrib(value, Rf_install("gradient"), gradient);
    Rf_setAttrib(value, Rf_install("outlier_prob"), probs);
    UNPROTECT(4);
    return value;
}

SEXP robust_screen(SEXP model, SEXP stats, SEXP nreps, SEXP dim, SEXP theta,
                   SEXP eta, SEXP tau, SEXP threads)
{
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    const int m = Rf_asInteger(model) == MODEL_IG ? MODEL_IG
                                                   : PRIOR_INVWISHART;
    const int p = rb_npar(m, d), K = (int) XLENGTH(eta);
    const double *th = REAL(theta), *e = REAL(eta), *t = REAL(tau);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, K));
    Mix *mix = (Mix *) R_alloc((size_t) K + 1, sizeof(Mix));
    int *comp = (int *) R_alloc((size_t) K + 1, sizeof(int));
    double *kj = (double *) R_alloc(4 * (size_t) K + 4 + p, sizeof(double));
    double *kappa = kj, *log_kappa = kj + K + 1, *twob = kj + 2 * K + 2;
    double *taus = kj + 3 * K + 3, *point = kj + 4 * K + 4;
    int J = 0;
    for (int k = 0; k < K; k++) {
        mix[k] = mix_of(e[k], t[k]);
        int j = 0;
        while (j < J && !(taus[j] == t[k])) j++;
        if (j == J) {
            taus[J] = t[k];
            kappa[J] = mix[k].kappa;
            log_kappa[J] = mix[k].log_kappa;
            if (m == MODEL_IG)
                twob[J] = 2.0 * std::exp(th[1] + mix[k].log_kappa);
            J++;
        }
        comp[k] = j;
    }
    std::memcpy(point, th, sizeof(double) * (p - 2));
    point[p - 2] = K > 0 ? e[0] : 0.0;
    point[p - 1] = K > 0 ? t[0] : 0.0;
    const size_t dd = square_size(d);
    const size_t scratch = (size_t) J + MV_WORK_MATRICES * dd;
    ScreenCall sc = {NULL, K, J, mix, comp, kappa, log_kappa, twob, point,
                     (double *) R_alloc((size_t) K * G + 1, sizeof(double)),
                     (double *) R_alloc(scratch, sizeof(double)), REAL(out),
                     chunk_groups((J + 1) * rb_group_work(m, d) + 40.0 * K),
                     scratch * sizeof(double)};
    FitData data = {REAL(stats), &G, &d, INTEGER(nreps)};
    const int nthreads = Rf_asInteger(threads);
    SEXP cont = PROTECT(R_MakeUnwindCont());
    sc.f = (RbFit *) rb_fit_new(m, &data);
    rb_fit_set_threads(sc.f, nthreads);
    R_UnwindProtect(screen_body, &sc, release_context, sc.f, cont);
    UNPROTECT(2);
    return out;
}

/* ------------------------------------------------------------------------ */
/* Statistics                                                               */
/* ------------------------------------------------------------------------ */

namespace {

/* Everything the chunks of robust_statistics_columns share.  f holds the
 * point's T^-1 and the levels' terms (no groups' data). */
struct StatsCall {
    int model, d;
    R_xlen_t G;
    const int *n;
    const double *Y, *st, *theta;
    Mix mx;
    double a, b, twob0, twob1;
    MvPt pt;
    RbFit *f;
    bool own_tails;     /* the F tails by f_upper_tail, on any thread */
    std::ptrdiff_t chunk;
    double *col[3];
};

double upper_f_tail(const StatsCall *c, double x, double df2)
{
    return f_upper_tail_or_pf(c->own_tails, x, c->d, df2);
}

/* One group's statistic, p-value and outlier probability under the
 * inverse-gamma prior (NaN where it has none). */
void ig_statistics(const StatsCall *c, R_xlen_t g, double *out3)
{
    const RbFit *f = c->f;
    const int d = c->d, ng = c->n[g];
    const R_xlen_t G = c->G;
    const double ss = c->st[g];
    if (ISNAN(ss) || !(ss >= 0.0)) return;
    const Mix &mx = c->mx;
    const int l = f->level[g];
    double w = mx.pi;
    if (ss > 0.0 && std::isfinite(ss)) {
        const double lss = std::log(ss);
        const double l0 = ig_group(c->a, c->theta[0], c->theta[1], 0.0,
                                   c->twob0, ss, lss, f->h[l], f->lgamma_h[l],
                                   f->ig_lev[l], NULL, NULL);
        const double l1 = ig_group(c->a, c->theta[0], c->theta[1],
                                   mx.log_kappa, c->twob1, ss, lss, f->h[l],
                                   f->lgamma_h[l], f->ig_lev[l], NULL, NULL);
        mix_group(mx, l0, l1, &w);
    }
    double y2 = 0.0;
    for (int i = 0; i < d; i++) y2 += c->Y[g + G * i] * c->Y[g + G * i];
    const double f2 = d * ((double) ng - 1.0) + 2.0 * c->a;
    const double t0 = f2 / d * (ng * y2 / (ss + 2.0 * c->b));
    const double t1 = f2 / d * (ng * y2 / (ss + 2.0 * mx.kappa * c->b));
    out3[0] = w > 0.5 ? t1 : t0;
    out3[1] = (1.0 - w) * upper_f_tail(c, t0, f2)
              + w * upper_f_tail(c, t1, f2);
    out3[2] = w;
}

/* The same under the inverse-Wishart prior; s: the thread's scratch, then
 * R, B, A, E (d x d), v and sol (d) in more. */
void iw_statistics(const StatsCall *c, R_xlen_t g, const MvWork &s,
                   double *more, double *out3)
{
    const RbFit *f = c->f;
    const int d = c->d, ng = c->n[g];
    const size_t dd = square_size(d);
    const double *S = c->st + dd * g, *Tinv = f->Tinv;
    for (size_t k = 0; k < dd; k++)
        if (!std::isfinite(S[k])) return;
    double *R = more, *B = R + dd, *A = B + dd, *E = A + dd;
    double *v = E + dd, *sol = v + d;
    const Mix &mx = c->mx;
    const double k1 = (double) ng - 1.0;
    /* M = T^-T W T^-1 with W = k S, through B = W T^-1 */
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double t = 0.0;
            for (int l = 0; l <= j; l++)
                t += k1 * S[at(i, l, d)] * Tinv[at(l, j, d)];
            B[at(i, j, d)] = t;
        }
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double t = 0.0;
            for (int l = 0; l <= i; l++)
                t += Tinv[at(l, i, d)] * B[at(l, j, d)];
            s.M[at(i, j, d)] = s.M[at(j, i, d)] = t;
        }
    double w = mx.pi;
    if (ng > d && upper_chol(S, R, d)) {
        double lds = 0.0;
        for (int k = 0; k < d; k++) lds += std::log(R[at(k, k, d)]);
        const MvLev &lv = f->mv_lev[f->level[g]];
        double ld0, ld1;
        const double l0 = mv_component(s, d, c->pt, lv, 2.0 * lds, 1.0, 0.0,
                                       &ld0, NULL);
        const double l1 = mv_component(s, d, c->pt, lv, 2.0 * lds, mx.kappa,
                                       mx.log_kappa, &ld1, NULL);
        mix_group(mx, l0, l1, &w);
    }
    double mu_lo, mu_hi;
    eigen_range(s.M, d, E, &mu_lo, &mu_hi);
    mu_lo = std::fmax(mu_lo, 0.0);
    mu_hi = std::fmax(mu_hi, 0.0);
    for (int i = 0; i < d; i++) {
        double t = 0.0;
        for (int l = 0; l <= i; l++) t += Tinv[at(l, i, d)] * c->Y[g + c->G * l];
        v[i] = t;
    }
    const bool outlier = w > 0.5;
    const double sc = outlier ? mx.kappa : 1.0;
    for (size_t k = 0; k < dd; k++) A[k] = s.M[k];
    for (int k = 0; k < d; k++) A[at(k, k, d)] += sc;
    double quad = R_NaN;
    if (upper_chol(A, E, d)) {
        /* v' (E'E)^-1 v = |E^-T v|^2 */
        quad = 0.0;
        for (int i = 0; i < d; i++) {
            double t = v[i];
            for (int l = 0; l < i; l++) t -= E[at(l, i, d)] * sol[l];
            sol[i] = t / E[at(i, i, d)];
            quad += sol[i] * sol[i];
        }
    }
    const double f2 = ng + c->pt.c + 1.0;
    const double t = quad * ng * f2 / d;
    /* eigenvalues of A_1 A_0^-1: (mu + kappa)/(mu + 1) */
    const double other = outlier
        ? t * (mu_hi + mx.kappa) / (mu_hi + 1.0)
        : t / ((mu_lo + mx.kappa) / (mu_lo + 1.0));
    const double wc = outlier ? w : 1.0 - w;
    out3[0] = t;
    out3[1] = wc * upper_f_tail(c, t, f2)
              + (1.0 - wc) * upper_f_tail(c, other, f2);
    out3[2] = w;
}

void stats_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *thread)
{
    const StatsCall *c = (const StatsCall *) ctx;
    const int d = c->d;
    const R_xlen_t g0 = (R_xlen_t) ch * c->chunk;
    const R_xlen_t g1 = g0 + c->chunk < c->G ? g0 + c->chunk : c->G;
    const MvWork s = mv_work(thread->scratch, d);
    double *more = (double *) thread->scratch
                   + MV_WORK_MATRICES * square_size(d);
    for (R_xlen_t g = g0; g < g1; g++) {
        double out3[3] = {R_NaN, R_NaN, R_NaN};
        bool ok = c->n[g] >= 2;
        for (int i = 0; i < d && ok; i++)
            ok = !std::isnan(c->Y[g + c->G * i]);
        if (ok) {
            if (c->model == MODEL_IG)
                ig_statistics(c, g, out3);
            else
                iw_statistics(c, g, s, more, out3);
        }
        for (int k = 0; k < 3; k++)
            c->col[k][g] = std::isnan(out3[k]) ? NA_REAL : out3[k];
    }
}

/* Work of one group's statistics in multiply-adds (two F tails; at d > 1
 * the products, factors and Jacobi sweeps of d x d matrices). */
double stats_group_work(int model, int d)
{
    return 2000.0 + (model == MODEL_IG ? 0.0 : 60.0 * d * d * d);
}

} // namespace

/* Given the group's spread, its mean is independent of it given the
 * group's covariance, so under H0 the mean's conditional law is the
 * mixture, with weights 1 - w_g and w_g, of the two components' posterior
 * predictive laws, under which n ybar' A_c^-1 ybar (f2/d) is F(d, f2):
 * A_c = W_g + s_c Lambda (SS_g + 2 s_c b), s_0 = 1, s_1 = kappa, f2 = n +
 * nu - 2d - 1 (d(n - 1) + 2a).  The statistic is the pooled one of the
 * more probable component c*; its tail under c* is that F law, under the
 * other component it is bounded by the F law of the statistic divided by
 * the largest eigenvalue of A_other A_c*^-1.  The p-value is the
 * w-weighted sum of the two: the conditional tail probability at d = 1 and
 * for the inverse-gamma prior (where the two metrics are proportional),
 * and an upper bound of it (a conservative p-value) otherwise.  A group
 * whose spread has no density under the prior (SS_g = 0, a singular S_g,
 * n_g <= d) takes w_g = pi.  The groups go in chunks on threads threads,
 * the F tails by f_upper_tail up to d = F_TAIL_CHECKED_DF1; beyond, on
 * this thread by R's pf. */
SEXP robust_statistics_columns(SEXP model, SEXP nreps, SEXP mean, SEXP stats,
                               SEXP par, SEXP threads)
{
    const int m = Rf_asInteger(model) == MODEL_IG ? MODEL_IG
                                                   : PRIOR_INVWISHART;
    const R_xlen_t G = XLENGTH(nreps);
    const int d = Rf_ncols(mean), q = m == MODEL_IG ? 2 : mv_npar(d);
    const size_t dd = square_size(d);
    const char *names[] = {"stat", "pval", "outlier_prob", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    StatsCall c = {};
    for (int k = 0; k < 3; k++) {
        SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, G));
        c.col[k] = REAL(VECTOR_ELT(out, k));
    }
    c.model = m;
    c.d = d;
    c.G = G;
    c.n = INTEGER(nreps);
    c.Y = REAL(mean);
    c.st = REAL(stats);
    c.theta = REAL(par);
    c.mx = mix_of(c.theta[q], c.theta[q + 1]);
    c.own_tails = d <= F_TAIL_CHECKED_DF1;
    c.chunk = chunk_groups(stats_group_work(m, d));
    RbFit f = {};
    f.model = m;
    f.d = d;
    int *level = (int *) R_alloc((size_t) G + 1, sizeof(int));
    f.nlevels = group_levels(c.n, (int) G, level);
    f.level = level;
    f.level_n = (int *) R_alloc((size_t) f.nlevels + 1, sizeof(int));
    for (R_xlen_t g = 0; g < G; g++) f.level_n[level[g]] = c.n[g];
    const size_t nl = (size_t) f.nlevels;
    c.a = std::exp(c.theta[0]);
    c.b = std::exp(c.theta[1]);
    if (m == MODEL_IG) {
        c.twob0 = 2.0 * std::exp(c.theta[1]);
        c.twob1 = 2.0 * std::exp(c.theta[1] + c.mx.log_kappa);
        f.h = (double *) R_alloc(2 * nl + 1, sizeof(double));
        f.lgamma_h = f.h + nl;
        f.ig_lev = (IgLev *) R_alloc(nl + 1, sizeof(IgLev));
        for (size_t l = 0; l < nl; l++) {
            if (f.level_n[l] < 2) continue;
            f.h[l] = ((double) f.level_n[l] - 1.0) * d * 0.5;
            f.lgamma_h[l] = lgamma(f.h[l]);
            f.ig_lev[l] = ig_level(c.a, c.theta[0], f.h[l], false);
        }
    } else {
        double *mats = (double *) R_alloc(2 * dd + 2 * (size_t) d,
                                          sizeof(double));
        f.T = mats;
        f.Tinv = mats + dd;
        f.x = mats + 2 * dd;
        f.logx = f.x + d;
        c.pt = mv_pt(&f, c.theta);
        f.mv_lev = (MvLev *) R_alloc(nl + 1, sizeof(MvLev));
        for (size_t l = 0; l < nl; l++)
            if (f.level_n[l] > d) mv_lev(&f, c.pt, f.level_n[l], &f.mv_lev[l]);
    }
    c.f = &f;
    const size_t scratch = (MV_WORK_MATRICES + 4) * dd + 2 * (size_t) d;
    double *here = (double *) R_alloc(scratch, sizeof(double));
    run_chunks_or_here(chunk_count(G, c.chunk),
                       c.own_tails ? Rf_asInteger(threads) : 1, stats_chunk,
                       &c, scratch * sizeof(double), here, true);
    UNPROTECT(1);
    return out;
}
