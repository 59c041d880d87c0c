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
 * Frames that reach R's optimisers hold no C++ object with a destructor;
 * the context is one block released on every path. */
#include "robust.h"

#include "fitcheck.h"
#include "index.h"
#include "multivariate.h"

#include <cmath>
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

/* log((1 - pi) e^l0 + pi e^l1) and the outlier probability w. */
double mix_group(const Mix &m, double l0, double l1, double *w)
{
    const double lp0 = m.log_1mpi + l0, lp1 = m.log_pi + l1;
    if (std::isnan(lp0) || std::isnan(lp1)) {
        *w = R_NaN;
        return R_NaN;
    }
    if (lp1 == R_NegInf) {
        *w = 0.0;
        return lp0;
    }
    if (lp0 == R_NegInf) {
        *w = 1.0;
        return lp1;
    }
    const double hi = std::fmax(lp0, lp1), lo = std::fmin(lp0, lp1);
    const double ll = hi + std::log1p(std::exp(lo - hi));
    *w = std::exp(lp1 - ll);
    return ll;
}

/* ------------------------------------------------------------------------ */
/* The prepared context                                                     */
/* ------------------------------------------------------------------------ */

struct RbFit {
    int model, G, d, p;
    const FitData *fd;
    double *w;            /* G: outlier probabilities at the last objective */
    /* inverse-gamma: per group log SS, h, lgamma(h) */
    double *log_ss, *h, *lgamma_h;
    /* inverse-Wishart: per group the upper factor of S_g, log|S_g| */
    double *R, *log_det_S;
    /* inverse-Wishart scratch: T, T^-1, Z, M, Q, Qi, P, H, H1, Hsum (d x d),
     * x, log x (d) */
    double *T, *Tinv, *Z, *M, *Q, *Qi, *P, *H, *H1, *Hsum, *x, *logx;
    int *mask;            /* p ones, for vmmin */
};

size_t block_bytes(size_t n)
{
    return (n + 15) / 16 * 16;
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
    const size_t doubles = gs + (ig ? 3 * gs : gs * dd + gs)
                           + (ig ? 0 : 10 * dd + 2 * (size_t) d);
    const size_t bytes = block_bytes(sizeof(RbFit))
        + block_bytes(doubles * sizeof(double))
        + block_bytes((size_t) p * sizeof(int));
    char *block = (char *) R_chk_calloc(bytes, 1);
    RbFit *f = (RbFit *) block;
    f->model = model;
    f->G = G;
    f->d = d;
    f->p = p;
    f->fd = fd;
    double *next = (double *) (block + block_bytes(sizeof(RbFit)));
    auto take = [&next](size_t n) { double *q = next; next += n; return q; };
    f->w = take(gs);
    if (ig) {
        f->log_ss = take(gs);
        f->h = take(gs);
        f->lgamma_h = take(gs);
        for (int g = 0; g < G; g++) {
            f->log_ss[g] = std::log(fd->stats[g]);
            f->h[g] = ((double) fd->nreps[g] - 1.0) * (double) d * 0.5;
            f->lgamma_h[g] = lgamma(f->h[g]);
        }
    } else {
        f->R = take(gs * dd);
        f->log_det_S = take(gs);
        double **mats[] = {&f->T, &f->Tinv, &f->Z, &f->M, &f->Q, &f->Qi,
                           &f->P, &f->H, &f->H1, &f->Hsum};
        for (double **m : mats) *m = take(dd);
        f->x = take(d);
        f->logx = take(d);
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
    f->mask = (int *) (block + block_bytes(sizeof(RbFit))
                       + block_bytes(doubles * sizeof(double)));
    for (int i = 0; i < p; i++) f->mask[i] = 1;
    return f;
}

const double *rb_outlier_probs(const void *ctx)
{
    return ((const RbFit *) ctx)->w;
}

namespace {

/* ------------------------------------------------------------------------ */
/* Inverse-gamma mixture                                                    */
/* ------------------------------------------------------------------------ */

/* One group's log density with scale factor s (log s given), at a =
 * exp(theta0), b = exp(theta1); with its derivatives in theta0 and in
 * log(s b) when d0, d1 are given. */
double ig_group(double a, double theta0, double theta1, double log_s,
                double ss, double log_ss, double h, double lgamma_h,
                double *d0, double *d1)
{
    const double twob = 2.0 * std::exp(theta1 + log_s);
    const double u = ss / twob;
    const double l1pu = std::log1p(u);
    const double v = lgamma_step(a, h, theta0) - lgamma_h + (h - 1.0) * log_ss
                     - h * (M_LN2 + theta1 + log_s - theta0) - (a + h) * l1pu;
    if (d0) {
        *d0 = a * (digamma_step(a, h) - l1pu);
        *d1 = (a * u - h) / (1.0 + u);
    }
    return v;
}

double ig_eval(RbFit *f, const double *par, double *gr)
{
    const FitData *fd = f->fd;
    const double a = std::exp(par[0]);
    const Mix m = mix_of(par[2], par[3]);
    double ll = 0.0, s0 = 0.0, s1 = 0.0, se = 0.0, sk = 0.0;
    for (int g = 0; g < f->G; g++) {
        double a0 = 0, b0 = 0, a1 = 0, b1 = 0;
        const bool want = gr != NULL;
        const double l0 = ig_group(a, par[0], par[1], 0.0, fd->stats[g],
                                   f->log_ss[g], f->h[g], f->lgamma_h[g],
                                   want ? &a0 : NULL, want ? &b0 : NULL);
        const double l1 = m.pi > 0.0
            ? ig_group(a, par[0], par[1], m.log_kappa, fd->stats[g],
                       f->log_ss[g], f->h[g], f->lgamma_h[g],
                       want ? &a1 : NULL, want ? &b1 : NULL)
            : R_NegInf;
        double w;
        ll += mix_group(m, l0, l1, &w);
        f->w[g] = w;
        if (gr) {
            s0 += (1.0 - w) * a0 + (w > 0.0 ? w * a1 : 0.0);
            s1 += (1.0 - w) * b0 + (w > 0.0 ? w * b1 : 0.0);
            se += w - m.pi;
            if (w > 0.0) sk += w * b1;
        }
    }
    if (gr) {
        gr[0] = -s0;
        gr[1] = -s1;
        gr[2] = -se * (1.0 - 2.0 * m.pi) / (1.0 - m.pi);
        gr[3] = -sk * (1.0 - 1.0 / m.kappa);
    }
    return -ll;
}

/* ------------------------------------------------------------------------ */
/* Inverse-Wishart mixture                                                  */
/* ------------------------------------------------------------------------ */

/* What one point shares between the groups (see mv_point in
 * multivariate.cpp): e0 = exp(theta0), c = nu - 2d - 2, a3 = (nu - d -
 * 1)/2, x_l = (c + d + 1 - l)/2 and log_ratio = sum log x_l - log|Lambda|
 * formed without the cancellation of its two large parts. */
struct MvPt {
    double e0, c, a3, log_ratio;
};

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

/* The terms of a group with k = n - 1 that depend on it only through k:
 * lmg(a1) - lmg(a3) - lmg(k/2) + (n - d - 2)/2 d log k + k/2 log_ratio,
 * and psi = dimgamma(a1) - dimgamma(a3). */
struct MvLev {
    double k, half_k, w_coef, a1, value, psi;
};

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

/* One component's log density of a group (M in f->M, scale factor s),
 * with its log|I + M/s| in *ldim; with H non-null also its score H_g =
 * a3 I - a1 (I + M/s)^-1, in the form that keeps its digits. */
double mv_component(RbFit *f, const MvPt &pt, const MvLev &lv,
                    double log_det_S, double s, double log_s, double *ldim,
                    double *H)
{
    const int d = f->d;
    *ldim = chol_excess(f->M, s, d, f->Q);
    const double v = lv.value - lv.half_k * d * log_s
                     + lv.w_coef * log_det_S - lv.a1 * *ldim;
    if (!H) return v;
    inverse_of_factor(f->Q, d, f->Qi, f->P);
    double mmax = 0.0;
    for (int j = 0; j < d; j++) mmax = std::fmax(mmax, f->M[at(j, j, d)] / s);
    if (mmax > 1.0) {
        for (int j = 0; j < d; j++)
            for (int i = 0; i < d; i++)
                H[at(i, j, d)] = (i == j ? pt.a3 : 0.0) - lv.a1 * f->P[at(i, j, d)];
        return v;
    }
    /* (a3 M/s - k/2 I) P, symmetrised */
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double t1 = 0.0, t2 = 0.0;
            for (int l = 0; l < d; l++) {
                t1 += (pt.a3 * f->M[at(i, l, d)] / s) * f->P[at(l, j, d)];
                t2 += (pt.a3 * f->M[at(j, l, d)] / s) * f->P[at(l, i, d)];
            }
            t1 -= lv.half_k * f->P[at(i, j, d)];
            t2 -= lv.half_k * f->P[at(j, i, d)];
            H[at(i, j, d)] = H[at(j, i, d)] = 0.5 * (t1 + t2);
        }
    return v;
}

double mv_eval(RbFit *f, const double *par, double *gr)
{
    const FitData *fd = f->fd;
    const int d = f->d, q = mv_npar(d);
    const size_t dd = square_size(d);
    const MvPt pt = mv_pt(f, par);
    const Mix m = mix_of(par[q], par[q + 1]);
    MvLev lv = {};
    int last_n = 0;
    double ll = 0.0, nu_sum = 0.0, se = 0.0, sk = 0.0;
    if (gr)
        for (size_t k = 0; k < dd; k++) f->Hsum[k] = 0.0;
    for (int g = 0; g < f->G; g++) {
        if ((g + 1) % 1024 == 0) R_CheckUserInterrupt();
        const int n = fd->nreps[g];
        if (g == 0 || n != last_n) {
            mv_lev(f, pt, n, &lv);
            last_n = n;
        }
        group_M(f->R + dd * g, f->Tinv, lv.k, d, f->Z, f->M);
        double ld0, ld1 = 0.0, w;
        const double l0 = mv_component(f, pt, lv, f->log_det_S[g], 1.0, 0.0,
                                       &ld0, gr ? f->H : NULL);
        const double l1 = m.pi > 0.0
            ? mv_component(f, pt, lv, f->log_det_S[g], m.kappa, m.log_kappa,
                           &ld1, gr ? f->H1 : NULL)
            : R_NegInf;
        ll += mix_group(m, l0, l1, &w);
        f->w[g] = w;
        if (!gr) continue;
        se += w - m.pi;
        if (w > 0.0) {
            double tr = 0.0;
            for (int k = 0; k < d; k++) tr += f->H1[at(k, k, d)];
            sk += w * tr;
            nu_sum += lv.psi - ((1.0 - w) * ld0 + w * ld1);
            for (size_t k = 0; k < dd; k++)
                f->Hsum[k] += (1.0 - w) * f->H[k] + w * f->H1[k];
        } else {
            nu_sum += lv.psi - ld0;
            for (size_t k = 0; k < dd; k++) f->Hsum[k] += f->H[k];
        }
    }
    if (gr) {
        double *Hs = f->Hsum;
        gr[0] = -(d + 1) * pt.e0 * nu_sum;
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
        gr[q] = -se * (1.0 - 2.0 * m.pi) / (1.0 - m.pi);
        gr[q + 1] = -sk * (1.0 - 1.0 / m.kappa);
    }
    return -ll;
}

} // namespace

double rb_objective(int, double *par, void *ctx)
{
    RbFit *f = (RbFit *) ctx;
    return f->model == MODEL_IG ? ig_eval(f, par, NULL) : mv_eval(f, par, NULL);
}

void rb_gradient(int, double *par, double *gr, void *ctx)
{
    RbFit *f = (RbFit *) ctx;
    if (f->model == MODEL_IG)
        ig_eval(f, par, gr);
    else
        mv_eval(f, par, gr);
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
double opt_fn(int n, double *par, void *ex)
{
    R_CheckUserInterrupt();
    return rb_objective(n, par, ex);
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
            ft = rb_objective(p, s->trial, f);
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
    ri->f = rb_objective(p, s->x, f);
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
    const double single = rb_objective(p, base, f);
    *c->single_fmin = single + c->w->shift;

    /* the best few of the grid, by their objective */
    for (double pi0 : START_PI)
        for (double k0 : START_KAPPA) {
            base[p0] = std::log(2.0 * pi0 / (1.0 - 2.0 * pi0));
            base[p0 + 1] = std::log(k0 - 1.0);
            const double v = rb_objective(p, base, f);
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

} // namespace

SEXP robust_fit(SEXP model, SEXP stats, SEXP nreps, SEXP dim, SEXP start,
                SEXP trace, SEXP method)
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
    SEXP cont = PROTECT(R_MakeUnwindCont());
    call.f = (RbFit *) rb_fit_new(m, &w.stdata);
    R_UnwindProtect(fit_body, &call, release_context, call.f, cont);
    UNPROTECT(2);
    return out;
}

SEXP robust_loglik(SEXP model, SEXP stats, SEXP nreps, SEXP dim, SEXP par)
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
    SEXP cont = PROTECT(R_MakeUnwindCont());
    call.f = (RbFit *) rb_fit_new(m, &data);
    R_UnwindProtect(eval_body, &call, release_context, call.f, cont);
    Rf_setAttrib(value, Rf_install("gradient"), gradient);
    Rf_setAttrib(value, Rf_install("outlier_prob"), probs);
    UNPROTECT(4);
    return value;
}

/* ------------------------------------------------------------------------ */
/* Statistics                                                               */
/* ------------------------------------------------------------------------ */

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
 * n_g <= d) takes w_g = pi. */
SEXP robust_statistics_columns(SEXP model, SEXP nreps, SEXP mean, SEXP stats,
                               SEXP par)
{
    const int m = Rf_asInteger(model) == MODEL_IG ? MODEL_IG
                                                   : PRIOR_INVWISHART;
    const R_xlen_t G = XLENGTH(nreps);
    const int d = Rf_ncols(mean), q = m == MODEL_IG ? 2 : mv_npar(d);
    const size_t dd = square_size(d);
    const int *n = INTEGER(nreps);
    const double *Y = REAL(mean), *st = REAL(stats), *theta = REAL(par);
    const char *names[] = {"stat", "pval", "outlier_prob", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    double *col[3];
    for (int c = 0; c < 3; c++) {
        SET_VECTOR_ELT(out, c, Rf_allocVector(REALSXP, G));
        col[c] = REAL(VECTOR_ELT(out, c));
    }
    const Mix mx = mix_of(theta[q], theta[q + 1]);
    RbFit f = {};
    f.model = m;
    f.d = d;
    double *work = (double *) R_alloc(16 * dd + 4 * (size_t) d + 4,
                                      sizeof(double));
    double **mats[] = {&f.T, &f.Tinv, &f.Z, &f.M, &f.Q, &f.Qi, &f.P, &f.H,
                       &f.H1, &f.Hsum};
    double *next = work;
    for (double **mt : mats) {
        *mt = next;
        next += dd;
    }
    f.x = next;
    f.logx = next + d;
    double *R = next + 2 * d, *B = R + dd, *A = B + dd, *E = A + dd;
    double *v = E + dd, *sol = v + d;
    MvPt pt = {};
    if (m != MODEL_IG) pt = mv_pt(&f, theta);
    const double a = std::exp(theta[0]), b = std::exp(theta[1]);
    MvLev lv = {};
    int last_n = -1;
    for (R_xlen_t g = 0; g < G; g++) {
        double out3[3] = {R_NaN, R_NaN, R_NaN};
        const int ng = n[g];
        bool ok = ng >= 2;
        for (int i = 0; i < d && ok; i++) ok = !ISNAN(Y[g + G * i]);
        if (m == MODEL_IG) {
            const double ss = st[g];
            ok = ok && !ISNAN(ss) && ss >= 0.0;
            if (ok) {
                const double h = ((double) ng - 1.0) * d * 0.5;
                double w = mx.pi;
                if (ss > 0.0 && std::isfinite(ss)) {
                    const double lss = std::log(ss), lgh = lgamma(h);
                    const double l0 = ig_group(a, theta[0], theta[1], 0.0, ss,
                                               lss, h, lgh, NULL, NULL);
                    const double l1 = ig_group(a, theta[0], theta[1],
                                               mx.log_kappa, ss, lss, h, lgh,
                                               NULL, NULL);
                    mix_group(mx, l0, l1, &w);
                }
                double y2 = 0.0;
                for (int i = 0; i < d; i++) y2 += Y[g + G * i] * Y[g + G * i];
                const double f2 = d * ((double) ng - 1.0) + 2.0 * a;
                const double t0 = f2 / d * (ng * y2 / (ss + 2.0 * b));
                const double t1 = f2 / d * (ng * y2 / (ss + 2.0 * mx.kappa * b));
                out3[0] = w > 0.5 ? t1 : t0;
                out3[1] = (1.0 - w) * Rf_pf(t0, d, f2, 0, 0)
                          + w * Rf_pf(t1, d, f2, 0, 0);
                out3[2] = w;
            }
        } else {
            const double *S = st + dd * g;
            for (size_t k = 0; k < dd && ok; k++) ok = std::isfinite(S[k]);
            if (ok) {
                const double k1 = (double) ng - 1.0;
                /* M = T^-T W T^-1 with W = k S, through B = W T^-1 */
                for (int j = 0; j < d; j++)
                    for (int i = 0; i < d; i++) {
                        double s = 0.0;
                        for (int l = 0; l <= j; l++)
                            s += k1 * S[at(i, l, d)] * f.Tinv[at(l, j, d)];
                        B[at(i, j, d)] = s;
                    }
                for (int j = 0; j < d; j++)
                    for (int i = 0; i <= j; i++) {
                        double s = 0.0;
                        for (int l = 0; l <= i; l++)
                            s += f.Tinv[at(l, i, d)] * B[at(l, j, d)];
                        f.M[at(i, j, d)] = f.M[at(j, i, d)] = s;
                    }
                double w = mx.pi;
                if (ng > d && upper_chol(S, R, d)) {
                    double lds = 0.0;
                    for (int k = 0; k < d; k++) lds += std::log(R[at(k, k, d)]);
                    if (ng != last_n) {
                        mv_lev(&f, pt, ng, &lv);
                        last_n = ng;
                    }
                    double ld0, ld1;
                    const double l0 = mv_component(&f, pt, lv, 2.0 * lds, 1.0,
                                                   0.0, &ld0, NULL);
                    const double l1 = mv_component(&f, pt, lv, 2.0 * lds,
                                                   mx.kappa, mx.log_kappa,
                                                   &ld1, NULL);
                    mix_group(mx, l0, l1, &w);
                }
                double mu_lo, mu_hi;
                eigen_range(f.M, d, E, &mu_lo, &mu_hi);
                mu_lo = std::fmax(mu_lo, 0.0);
                mu_hi = std::fmax(mu_hi, 0.0);
                for (int i = 0; i < d; i++) {
                    double s = 0.0;
                    for (int l = 0; l <= i; l++)
                        s += f.Tinv[at(l, i, d)] * Y[g + G * l];
                    v[i] = s;
                }
                const bool outlier = w > 0.5;
                const double sc = outlier ? mx.kappa : 1.0;
                for (size_t k = 0; k < dd; k++) A[k] = f.M[k];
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
                const double f2 = ng + pt.c + 1.0;
                const double t = quad * ng * f2 / d;
                /* eigenvalues of A_1 A_0^-1: (mu + kappa)/(mu + 1) */
                const double other = outlier
                    ? t * (mu_hi + mx.kappa) / (mu_hi + 1.0)
                    : t / ((mu_lo + mx.kappa) / (mu_lo + 1.0));
                const double wc = outlier ? w : 1.0 - w;
                out3[0] = t;
                out3[1] = wc * Rf_pf(t, d, f2, 0, 0)
                          + (1.0 - wc) * Rf_pf(other, d, f2, 0, 0);
                out3[2] = w;
            }
        }
        for (int c = 0; c < 3; c++)
            col[c][g] = ISNAN(out3[c]) ? NA_REAL : out3[c];
    }
    UNPROTECT(1);
    return out;
}
