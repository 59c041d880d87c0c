/* Multivariate covariance model: the rule that turns the unconstrained
 * parameter vector theta into the inverse-Wishart hyperparameters nu and
 * Lambda, the matrix-F negative log-likelihood of the per-group sample
 * covariance matrices, its gradient, the log multivariate gamma function
 * and its first two derivatives, and the maximum-likelihood fit of the
 * prior (the optimiser protocol of the univariate fit). */
#include "multivariate.h"
#include "threads.h"
#include "matrix.h"
#include "index.h"

#include <cmath>
#include <cstring>
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

/* nu, T and Lambda = T'T from theta (mv_npar(d) values): nu =
 * (2d + 2)(exp(theta[0]) + 1); T upper triangular with diagonal
 * exp(theta[1..d]) and strictly upper elements theta[d+1..] taken row by
 * row.  T and Lambda (d x d) are written whole. */
void mv_hyper(const double *theta, int d, double *nu, double *T,
              double *Lambda)
{
    *nu = (double) (2 * d + 2) * (exp(theta[0]) + 1.0);
    for (int k = 0; k < d * d; k++) T[k] = 0.0;
    for (int k = 0; k < d; k++) T[k + d * k] = exp(theta[k + 1]);
    const double *upper = theta + d + 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++) T[k + d * j] = *upper++;
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double s = 0.0;
            for (int l = 0; l < d; l++) s += T[l + d * i] * T[l + d * j];
            Lambda[i + d * j] = s;
        }
}

/* log Gamma_p(x) = sum over l < p of lgamma(x - l/2), plus p(p - 1)/4 log pi
 * added last.  p(p - 1) is formed in double: in int it overflows from
 * p = 46342 on, and below that both give the same exact value. */
double lmgamma(double x, int p)
{
    double s = 0.0;
    for (int l = 0; l < p; l++) s += lgamma(x - l / 2.0);
    return s + (double) p * (p - 1) / 4.0 * log(M_PI);
}

/* Derivative of log Gamma_p(x): the sum over l < p of digamma(x - l/2). */
double dimgamma(double x, int p)
{
    double s = 0.0;
    for (int l = 0; l < p; l++) s += Rf_digamma(x - l / 2.0);
    return s;
}

/* Second derivative of log Gamma_p(x): the sum over l < p of
 * trigamma(x - l/2). */
double trimgamma(double x, int p)
{
    double s = 0.0;
    for (int l = 0; l < p; l++) s += Rf_trigamma(x - l / 2.0);
    return s;
}

/* ------------------------------------------------------------------------ */
/* Likelihood and gradient                                                  */
/* ------------------------------------------------------------------------ */


/* sum over k < n of a[k sa] b[k sb], in four partial sums over k mod 4
 * added as (s0 + s1) + (s2 + s3): independent chains of additions that the
 * processor overlaps, where one chain waits on each addition in turn. */
static inline double dot(const double *a, size_t sa, const double *b,
                         size_t sb, int n)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;
    for (; k + 3 < n; k += 4) {
        s0 += a[k * sa] * b[k * sb];
        s1 += a[(k + 1) * sa] * b[(k + 1) * sb];
        s2 += a[(k + 2) * sa] * b[(k + 2) * sb];
        s3 += a[(k + 3) * sa] * b[(k + 3) * sb];
    }
    for (; k < n; k++) s0 += a[k * sa] * b[k * sb];
    return (s0 + s1) + (s2 + s3);
}

/* Upper Cholesky factor R of a symmetric positive definite A (A = R'R),
 * both d x d; only the upper triangles are read and written.  A matrix
 * that is not positive definite leaves NaN on the diagonal. */
static void upper_cholesky(const double *A, double *R, int d)
{
    if (d == 2) {
        /* written out: the same operations as the loop below */
        const double r00 = sqrt(A[0]);
        const double r01 = A[2] / r00;
        R[0] = r00;
        R[2] = r01;
        R[3] = sqrt(A[3] - r01 * r01);
        return;
    }
    for (int i = 0; i < d; i++) {
        const double *ri = R + at(0, i, d);
        const double r = sqrt(A[at(i, i, d)] - dot(ri, 1, ri, 1, i));
        R[at(i, i, d)] = r;
        for (int j = i + 1; j < d; j++)
            R[at(i, j, d)] =
                (A[at(i, j, d)] - dot(ri, 1, R + at(0, j, d), 1, i)) / r;
    }
}

/* Inverse V of an upper triangular U, both d x d upper triangular (the
 * strictly lower triangle of V is not written). */
void upper_inverse(const double *U, double *V, int d)
{
    for (int j = 0; j < d; j++) {
        const double r = 1.0 / U[at(j, j, d)];
        V[at(j, j, d)] = r;
        for (int i = 0; i < j; i++)
            V[at(i, j, d)] =
                -dot(V + at(i, i, d), (size_t) d, U + at(i, j, d), 1, j - i) * r;
    }
}

/* Adds log x to the running product *prod, which is folded into *sum by
 * one logarithm whenever it leaves [1e-250, 1e250]: one log for many
 * factors, with a relative error of a few units in the last place. */
static void add_log(double x, double *prod, double *sum)
{
    *prod *= x;
    if (!(*prod >= 1e-250 && *prod <= 1e250)) {
        *sum += log(*prod);
        *prod = 1.0;
    }
}

/* 2 sum log R(i, i): the log-determinant of R'R. */
static double log_det_factor(const double *R, int d)
{
    double prod = 1.0, s = 0.0;
    for (int i = 0; i < d; i++) add_log(R[at(i, i, d)], &prod, &s);
    return 2.0 * (s + log(prod));
}

/* The terms of the likelihood that depend on theta only, for one point.
 * With c = nu - 2d - 2 = (2d + 2) exp(theta[0]) and x_l = (nu - d - 1 - l)/2
 * = (c + d + 1 - l)/2, the point keeps T and its inverse, a3 = x_0 and
 * log_ratio = sum_l log x_l - log|Lambda|, which stays of moderate size
 * when nu and Lambda grow together: log|Lambda| is 2 sum theta[1..d]
 * exactly, and for c >= 1 the log x_l are taken as theta[0] + log(d + 1) +
 * log1p((d + 1 - l)/c) so that theta[0] - 2 theta[l + 1] is formed first. */
typedef struct {
    int d;
    double c, a3, e0;
    double log_ratio;
    double *T, *Tinv;     /* d x d, upper */
    double *x, *logx;     /* d each */
} MvPoint;

/* T from theta, as mv_hyper builds it. */
static void factor_of(const double *theta, int d, double *T)
{
    for (size_t k = 0; k < (size_t) d * d; k++) T[k] = 0.0;
    for (int k = 0; k < d; k++) T[at(k, k, d)] = exp(theta[k + 1]);
    const double *upper = theta + d + 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++) T[at(k, j, d)] = *upper++;
}

static void mv_point(const double *theta, MvPoint *p)
{
    const int d = p->d;
    p->e0 = exp(theta[0]);
    p->c = (double) (2 * d + 2) * p->e0;
    p->a3 = (p->c + d + 1) / 2;
    factor_of(theta, d, p->T);
    upper_inverse(p->T, p->Tinv, d);
    const bool large = p->c >= 1.0;
    const double log_dp1 = log((double) d + 1.0);
    double r = 0.0;
    for (int l = 0; l < d; l++) {
        p->x[l] = (p->c + (d + 1 - l)) / 2;
        p->logx[l] = log(p->x[l]);
        if (large)
            r += (theta[0] - 2.0 * theta[l + 1]) + log_dp1
                 + log1p((d + 1 - l) / p->c);
        else
            r += p->logx[l] - 2.0 * theta[l + 1];
    }
    p->log_ratio = r;
}

/* The terms of one group that depend on it only through n: k = n - 1,
 * theta-free constants, and per point
 *   value = lmg(a1) - lmg(a3) - lmg(k/2) + (n - d - 2)/2 d log k
 *           - k/2 log|Lambda|,   psi = dimgamma(a1) - dimgamma(a3),
 * a1 = a3 + k/2, the lmgamma and dimgamma differences taken term by term
 * through lgamma_step and digamma_step. */
typedef struct {
    int n;
    double k, half_k, w_coef, fixed;   /* theta-free */
    double a1, value, psi;              /* at a point */
    double tri;   /* trimgamma(a1) - trimgamma(a3), for the Hessian only */
} MvLevel;

static void mv_level_fixed(int n, int d, MvLevel *lv)
{
    lv->n = n;
    lv->k = (double) n - 1.0;
    lv->half_k = lv->k / 2;
    lv->w_coef = ((double) n - d - 2) / 2;
    lv->fixed = lv->w_coef * d * log(lv->k) - lmgamma(lv->half_k, d);
}

static void mv_level_at(const MvPoint *p, MvLevel *lv)
{
    double v = 0.0, psi = 0.0;
    for (int l = 0; l < p->d; l++) {
        v += lgamma_step(p->x[l], lv->half_k, p->logx[l]);
        psi += digamma_step(p->x[l], lv->half_k);
    }
    lv->a1 = p->a3 + lv->half_k;
    lv->value = v + lv->half_k * p->log_ratio + lv->fixed;
    lv->psi = psi;
}

/* One group's factorisation at a point.  With R the Cholesky factor of
 * S_g, Z = R T^-1 and M = k Z'Z = T^-T W_g T^-1, so that Lambda + W_g =
 * T'(I + M)T.  Q is the Cholesky factor of I + M, computed on the excess
 * e_i = Q(i,i)^2 - 1 so that log|I + M| = sum log1p(e_i) keeps its digits
 * when M is small (a large nu).  M is written whole (symmetric), Z and Q
 * upper; returns log|I + M|. */
static double group_factor2(const MvPoint *p, const double *R, double k,
                            double *Z, double *M, double *Q);

static double group_factor(const MvPoint *p, const double *R, double k,
                           double *Z, double *M, double *Q)
{
    const int d = p->d;
    if (d == 2) return group_factor2(p, R, k, Z, M, Q);
    const double *Ti = p->Tinv;
    const size_t sd = (size_t) d;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++)
            Z[at(i, j, d)] = dot(R + at(i, i, d), sd, Ti + at(i, j, d), 1,
                                 j - i + 1);
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++)
            M[at(i, j, d)] = M[at(j, i, d)] =
                k * dot(Z + at(0, i, d), 1, Z + at(0, j, d), 1, i + 1);
    /* Small excesses through log1p, the others (where log(1 + e) loses
     * nothing) as one running product. */
    double logdet = 0.0, prod = 1.0;
    for (int i = 0; i < d; i++) {
        const double *qi = Q + at(0, i, d);
        const double e = M[at(i, i, d)] - dot(qi, 1, qi, 1, i);
        const double q = sqrt(1.0 + e);
        Q[at(i, i, d)] = q;
        if (e < 0.5)
            logdet += log1p(e);
        else
            add_log(1.0 + e, &prod, &logdet);
        for (int j = i + 1; j < d; j++) {
            const double t = M[at(i, j, d)] - dot(qi, 1, Q + at(0, j, d), 1, i);
            Q[at(i, j, d)] = t / q;
        }
    }
    return logdet + log(prod);
}

/* group_factor at d = 2, written out, with log|I + M| = log((1 + e_0)(1 +
 * e_1)) as one log1p of e_0 + e_1 + e_0 e_1: both excesses are >= 0, so
 * the sum loses nothing to cancellation and the logarithm keeps a relative
 * error of a few units in the last place, small or large.  Excesses of
 * 1e150 and more, whose product could overflow, take the two factors
 * apart. */
static double group_factor2(const MvPoint *p, const double *R, double k,
                            double *Z, double *M, double *Q)
{
    const double *Ti = p->Tinv;
    const double z00 = R[0] * Ti[0];
    const double z01 = R[0] * Ti[2] + R[2] * Ti[3];
    const double z11 = R[3] * Ti[3];
    Z[0] = z00;
    Z[2] = z01;
    Z[3] = z11;
    const double m00 = k * (z00 * z00);
    const double m01 = k * (z00 * z01);
    const double m11 = k * (z01 * z01 + z11 * z11);
    M[0] = m00;
    M[1] = M[2] = m01;
    M[3] = m11;
    const double e0 = m00;
    const double q0 = sqrt(1.0 + e0);
    const double q01 = m01 / q0;
    const double e1 = m11 - q01 * q01;
    const double q1 = sqrt(1.0 + e1);
    Q[0] = q0;
    Q[2] = q01;
    Q[3] = q1;
    if (e0 < 1e150 && e1 < 1e150) return log1p(e0 + e1 + e0 * e1);
    return log1p(e0) + log1p(e1);
}

/* One group's log marginal density,
 *   lmg(a1) - lmg(a2) - lmg(a3) + (n - d - 2)/2 log|W| + a3 log|Lambda|
 *   - a1 log|Lambda + W|,
 * written as the level's value + (n - d - 2)/2 log|S_g| - a1 log|I + M|. */
static double group_value(const MvLevel *lv, double log_det_S,
                          double log_det_IM)
{
    return lv->value + lv->w_coef * log_det_S - lv->a1 * log_det_IM;
}

static double group_inverse(int d, const double *M, const double *Q,
                            double *Qi, double *P);
static void add_score_from_inverse(const MvPoint *p, const MvLevel *lv,
                                   const double *M, const double *P,
                                   double mmax, double *N, double *H);

/* Adds one group's score to the upper triangle of H: the derivative of
 * its log density with respect to Lambda seen through T,
 *   d l_g / d Lambda = a3 Lambda^-1 - a1 (Lambda + W)^-1 = T^-1 H_g T^-T,
 *   H_g = a3 I - a1 P = (a3 M - k/2 I) P,  P = (I + M)^-1.
 * The second form keeps its digits when M is small (a large nu, where the
 * first cancels), the first when M is large (nu near its lower bound,
 * where P is small and the second would subtract the nearly equal parts
 * of a3 M P and a3 I); the largest diagonal element of M chooses.  Qi, P
 * and N are d x d scratch. */
static void add_group_score(const MvPoint *p, const MvLevel *lv,
                            const double *M, const double *Q, double *Qi,
                            double *P, double *N, double *H)
{
    const double mmax = group_inverse(p->d, M, Q, Qi, P);
    add_score_from_inverse(p, lv, M, P, mmax, N, H);
}

/* P = (I + M)^-1 = Q^-1 Q^-T of one group, written whole; returns the
 * largest diagonal element of M (at least 0), which chooses the forms of
 * the score and of N = P - I.  Qi: d x d scratch (d > 2). */
static double group_inverse(int d, const double *M, const double *Q,
                            double *Qi, double *P)
{
    double mmax = 0.0;
    if (d == 2) {
        const double qi00 = 1.0 / Q[0];
        const double qi11 = 1.0 / Q[3];
        const double qi01 = -(qi00 * Q[2]) * qi11;
        P[0] = qi00 * qi00 + qi01 * qi01;
        P[1] = P[2] = qi01 * qi11;
        P[3] = qi11 * qi11;
        if (M[0] > mmax) mmax = M[0];
        if (M[3] > mmax) mmax = M[3];
        return mmax;
    }
    upper_inverse(Q, Qi, d);
    for (int j = 0; j < d; j++) {
        if (M[at(j, j, d)] > mmax) mmax = M[at(j, j, d)];
        for (int i = 0; i <= j; i++) {
            P[at(i, j, d)] = P[at(j, i, d)] =
                dot(Qi + at(i, j, d), (size_t) d, Qi + at(j, j, d), (size_t) d,
                    d - j);
        }
    }
    return mmax;
}

/* The score of add_group_score from the group's P and the largest
 * diagonal element of M (group_inverse); at d = 2 written out, the same
 * sums in the same order.  N: d x d scratch. */
static void add_score_from_inverse(const MvPoint *p, const MvLevel *lv,
                                   const double *M, const double *P,
                                   double mmax, double *N, double *H)
{
    const int d = p->d;
    const double a3 = p->a3, a1 = lv->a1;
    if (d == 2) {
        const double p00 = P[0], p01 = P[2], p11 = P[3];
        if (mmax > 1.0) {
            H[0] += a3 - a1 * p00;
            H[2] -= a1 * p01;
            H[3] += a3 - a1 * p11;
            return;
        }
        const double m00 = M[0], m01 = M[2], m11 = M[3];
        const double n00 = a3 * m00 - lv->half_k;
        const double n01 = a3 * m01;
        const double n11 = a3 * m11 - lv->half_k;
        H[0] += n00 * p00 + n01 * p01;
        H[2] += n00 * p01 + n01 * p11;
        H[3] += n01 * p01 + n11 * p11;
        return;
    }
    if (mmax > 1.0) {
        for (int j = 0; j < d; j++) {
            for (int i = 0; i < j; i++) H[at(i, j, d)] -= a1 * P[at(i, j, d)];
            H[at(j, j, d)] += a3 - a1 * P[at(j, j, d)];
        }
        return;
    }
    /* N = a3 M - k/2 I, symmetric, so that column i of N is its row i. */
    for (size_t k = 0; k < (size_t) d * d; k++) N[k] = a3 * M[k];
    for (int i = 0; i < d; i++) N[at(i, i, d)] -= lv->half_k;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            H[at(i, j, d)] += dot(N + at(0, i, d), 1, P + at(0, j, d), 1, d);
        }
}

/* The gradient from the sums over groups: nu_sum = sum of (dimgamma
 * difference - log|I + M|) and H (upper triangle) = sum of the groups'
 * scores.  d l / d T(i, j) = 2 (H T^-T)(i, j) for i <= j; the chain rule to
 * theta multiplies the diagonal by T(i, i) and nu's part by (2d + 2)
 * exp(theta[0]) / 2.  Signs are those of the negative log-likelihood. */
static void gradient_from_sums(const MvPoint *p, double nu_sum, double *H,
                               double *gr)
{
    const int d = p->d;
    for (int j = 0; j < d; j++)
        for (int i = j + 1; i < d; i++) H[at(i, j, d)] = H[at(j, i, d)];
    gr[0] = 0.0 - (d + 1) * p->e0 * nu_sum;
    double *off = gr + d + 1;
    for (int i = 0; i < d; i++)
        for (int j = i; j < d; j++) {
            double s = 0.0;
            for (int l = j; l < d; l++)
                s += H[at(i, l, d)] * p->Tinv[at(j, l, d)];
            if (i == j)
                gr[i + 1] = 0.0 - 2.0 * s * p->T[at(i, i, d)];
            else
                *off++ = 0.0 - 2.0 * s;
        }
}

/* The d x d arrays of one evaluation: the point's T and T^-1 (with x and
 * log x, d each), a group's R, Z, M, Q, two scratch matrices and the sum
 * H: 9 d^2 + 2d doubles. */
typedef struct {
    MvPoint p;
    double *R, *Z, *M, *Q, *W1, *W2, *H;
} MvWork;

static size_t mv_work_doubles(int d)
{
    const size_t n = d > 0 ? (size_t) d : 0;   /* d <= 0: no matrices */
    return 9 * n * n + 2 * n + 1;
}

static void mv_work_carve(MvWork *w, double *next, int d)
{
    const size_t dd = d > 0 ? (size_t) d * d : 0;
    double **mats[] = {&w->p.T, &w->p.Tinv, &w->R, &w->Z, &w->M, &w->Q,
                       &w->W1, &w->W2, &w->H};
    for (double **m : mats) {
        *m = next;
        next += dd;
    }
    w->p.x = next;
    w->p.logx = next + d;
    w->p.d = d;
}

/* The groups sorted into levels by replicate count (see count_range and
 * assign_levels), each level with its theta-free constants. */
typedef struct {
    int nlevels;
    int *level;         /* G */
    MvLevel *levels;    /* nlevels */
} MvLevels;

/* Bytes that mv_levels_carve takes for G groups. */
static size_t mv_levels_bytes(const int *nreps, int G)
{
    int nmin;
    long long range;
    const bool use_map = count_range(nreps, G, &nmin, &range);
    const size_t nlev_max = use_map ? (size_t) range + 1 : (size_t) G;
    const size_t mapsz = use_map ? (size_t) range + 1 : 0;
    return aligned_bytes((size_t) G * sizeof(int))
           + aligned_bytes(mapsz * sizeof(int))
           + aligned_bytes(nlev_max * sizeof(MvLevel));
}

/* Fills lv from zeroed memory at *next (mv_levels_bytes of it), advancing
 * *next. */
static void mv_levels_carve(MvLevels *lv, char **next, const int *nreps,
                            int G, int d)
{
    int nmin;
    long long range;
    const bool use_map = count_range(nreps, G, &nmin, &range);
    const size_t nlev_max = use_map ? (size_t) range + 1 : (size_t) G;
    const size_t mapsz = use_map ? (size_t) range + 1 : 0;
    lv->level = (int *) *next;
    *next += aligned_bytes((size_t) G * sizeof(int));
    int *map = (int *) *next;
    *next += aligned_bytes(mapsz * sizeof(int));
    lv->levels = (MvLevel *) *next;
    *next += aligned_bytes(nlev_max * sizeof(MvLevel));
    lv->nlevels = assign_levels(nreps, G, lv->level, map, nmin, use_map);
    /* Levels are numbered in order of first appearance. */
    for (int g = 0, seen = 0; g < G; g++)
        if (lv->level[g] == seen) mv_level_fixed(nreps[g], d, &lv->levels[seen++]);
}

static void mv_levels_at(const MvPoint *p, MvLevels *lv)
{
    for (int l = 0; l < lv->nlevels; l++) mv_level_at(p, &lv->levels[l]);
}

/* One evaluation on a plain FitData: the work arrays and the levels in one
 * block of R_chk_calloc memory, so that an allocation failure (an R error)
 * leaves nothing taken; the caller releases block. */
typedef struct {
    char *block;
    MvWork w;
    MvLevels lv;
} MvPlain;

static void mv_plain_take(MvPlain *e, const FitData *fd)
{
    const int G = *fd->ngroups > 0 ? *fd->ngroups : 0, d = *fd->dim;
    const size_t work = aligned_bytes(mv_work_doubles(d) * sizeof(double));
    e->block = (char *) R_chk_calloc(work + mv_levels_bytes(fd->nreps, G), 1);
    mv_work_carve(&e->w, (double *) e->block, d);
    char *next = e->block + work;
    mv_levels_carve(&e->lv, &next, fd->nreps, G, d);
}

/* Negative log-likelihood of the stacked sample covariance matrices in ex
 * (a FitData) at theta = par; n (the optimiser's parameter count) is not
 * read.  Per group: the level's terms (see MvLevel), (n - d - 2)/2
 * log|S_g| from the Cholesky factor of S_g, and a1 log|I + M| (see
 * group_factor), a form that keeps its precision up to nu and Lambda of
 * 1e300 and down to nu = 2d + 2.  A group whose S_g is not positive
 * definite, a group with n <= d and a Lambda that is not representable
 * make the value non-finite.  Scratch: one block, 9 d^2 + 2d doubles and
 * O(G) for the levels. */
double loglik(int, double *par, void *ex)
{
    const FitData *fd = (const FitData *) ex;
    const int G = *fd->ngroups, d = *fd->dim;
    const size_t dd = (size_t) d * d;
    MvPlain e;
    mv_plain_take(&e, fd);
    MvWork *w = &e.w;
    mv_point(par, &w->p);
    mv_levels_at(&w->p, &e.lv);
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const MvLevel *l = &e.lv.levels[e.lv.level[g]];
        upper_cholesky(fd->stats + dd * g, w->R, d);
        const double log_det_S = log_det_factor(w->R, d);
        const double ldim = group_factor(&w->p, w->R, l->k, w->Z, w->M, w->Q);
        s += group_value(l, log_det_S, ldim);
    }
    R_chk_free(e.block);
    return -s;
}

/* Gradient of loglik with respect to theta, written to gr[0..q-1];
 * arguments as for loglik.  The derivative in Lambda is summed over the
 * groups as one d x d matrix and taken to theta once: O(d^3) per group
 * (see add_group_score and gradient_from_sums).  Scratch: one block. */
void Gloglik(int, double *par, double *gr, void *ex)
{
    const FitData *fd = (const FitData *) ex;
    const int G = *fd->ngroups, d = *fd->dim;
    const size_t dd = (size_t) d * d;
    MvPlain e;
    mv_plain_take(&e, fd);
    MvWork *w = &e.w;
    mv_point(par, &w->p);
    mv_levels_at(&w->p, &e.lv);
    double nu_sum = 0.0;
    for (int g = 0; g < G; g++) {
        const MvLevel *l = &e.lv.levels[e.lv.level[g]];
        upper_cholesky(fd->stats + dd * g, w->R, d);
        const double ldim = group_factor(&w->p, w->R, l->k, w->Z, w->M, w->Q);
        nu_sum += l->psi - ldim;
        add_group_score(&w->p, l, w->M, w->Q, w->W1, w->W2, w->Z, w->H);
    }
    gradient_from_sums(&w->p, nu_sum, w->H, gr);
    R_chk_free(e.block);
}

/* A .C entry's evaluation at par on its own context: loglik into out[0]
 * (gradient zero) or Gloglik into out[0..q-1] (gradient nonzero). */
typedef struct {
    double *par;
    FitData *ex;
    double *out;
    int gradient;
} EntryCall;

static SEXP run_entry(void *data)
{
    EntryCall *c = (EntryCall *) data;
    const int q = mv_npar(*c->ex->dim);
    if (c->gradient)
        Gloglik(q, c->par, c->out, c->ex);
    else
        c->out[0] = loglik(q, c->par, c->ex);
    return R_NilValue;
}

static void release_entry_context(void *data, Rboolean)
{
    R_chk_free(data);
}

/* Runs loglik or Gloglik on a FitData built from stats, ngroups, dim and
 * nreps and taken from R_chk_calloc.  The evaluation runs under
 * R_UnwindProtect, so the context is released also when the work arrays
 * cannot be allocated (an R error, which then continues to R). */
static void evaluate_with_own_context(int gradient, double *par,
                                      double *stats, int *ngroups, int *dim,
                                      int *nreps, double *out)
{
    SEXP cont = PROTECT(R_MakeUnwindCont());
    FitData *ex = new_fit_data(stats, ngroups, dim, nreps);
    EntryCall call = {par, ex, out, gradient};
    R_UnwindProtect(run_entry, &call, release_entry_context, ex, cont);
    UNPROTECT(1);
}

/* .C entry: value[0] = loglik at par for the stacked matrices stats (G =
 * *ngroups of them, d = *dim, replicate counts nreps). */
void tloglik(double *par, double *stats, int *ngroups, int *dim, int *nreps,
             double *value)
{
    evaluate_with_own_context(0, par, stats, ngroups, dim, nreps, value);
}

/* .C entry: gradient[0..q-1] = Gloglik at par for the stacked matrices
 * stats (arguments as for tloglik). */
void tGloglik(double *par, double *stats, int *ngroups, int *dim,
              int *nreps, double *gradient)
{
    evaluate_with_own_context(1, par, stats, ngroups, dim, nreps, gradient);
}

/* ------------------------------------------------------------------------ */
/* The fit's prepared context                                               */
/* ------------------------------------------------------------------------ */

/* Everything the multivariate fit computes once: per group the Cholesky
 * factor of S_g and log|S_g| (at the first pass) and the group's level;
 * per level the theta-free constants.  Per evaluation: the point, the
 * levels' terms, and from the last objective its value and every group's
 * M, Q (unless the context is for values alone, mv_fit_new_values) and
 * log|I + M|, which the gradient and the Hessian reuse when they are
 * asked for at the same point.  With threads set
 * (mv_fit_set_threads), the passes over the groups go in chunks of a
 * fixed size, each with the scratch of its thread, summing into its own
 * slot of part (the objective's sum, the gradient's nu sum and d x d
 * score sum, or the Hessian's sums), added in chunk order.  One block:
 * 3 G d^2 (or G d^2) + 2 G doubles, the levels, the chunks' slots and
 * O(d^4) besides (the Hessian's assembly). */
typedef struct {
    const FitData *fd;
    int G, d, q;
    MvLevels lv;
    double *R, *M, *Q;          /* G d^2 each; M, Q NULL for values alone */
    double *log_det_S, *ldim;   /* G each */
    MvWork w;
    double *last_par;           /* q */
    double last_value;          /* the objective at last_par */
    int have_last;
    double *last_grad;          /* q: the gradient at last_par, */
    int have_grad;              /* when a pass there has given it */
    int have_factors;           /* R and log|S_g| taken (first pass) */
    int threads;                /* 0: one plain pass; else chunks */
    std::ptrdiff_t chunk, nchunks;
    double *part;               /* slot doubles per chunk, and a sum */
    size_t slot;                /* chunk_slot_doubles of a pass's sums */
    double *hwork;              /* the Hessian's assembly */
    int task, same;             /* the pass under way */
} MvFit;

/* Groups between two checks for a user interrupt inside a plain pass. */
static const int INTERRUPT_EVERY = 1024;

/* A chunk's own d x d scratch: Z, M, Q and the score's two. */
typedef struct {
    double *Z, *M, *Q, *W1, *W2;
} MvScratch;

static const int MV_SCRATCH_MATRICES = 5;

/* A group's work in multiply-adds: the factorisations and the score,
 * some 3 d^3, and a few logarithms. */
static double mv_group_work(int d)
{
    return 3.0 * d * d * d + 50.0 * d + 50.0;
}

/* Unique elements of a symmetric d x d matrix: (i, j), i <= j, by
 * columns. */
static inline size_t sym_count(int d)
{
    return d > 0 ? (size_t) d * (d + 1) / 2 : 0;
}

/* Doubles of the Hessian pass's sums: the gradient's nu sum and score
 * sum H (1 + d^2, as its pass has them), sum a1 N_g and sum N_g (d^2
 * each, upper triangles), the sums of a1 N_u N_v over N's unique
 * elements u <= v (see add_group_curvature), and the sums of the levels'
 * trimgamma differences and of k/2. */
static size_t mv_hessian_doubles(int d)
{
    const size_t dd = d > 0 ? (size_t) d * d : 0, m = sym_count(d);
    return 1 + 3 * dd + m * (m + 1) / 2 + 2;
}

/* Doubles of the largest pass's sums (a chunk's slot). */
static size_t mv_pass_doubles(int d)
{
    const size_t dd = d > 0 ? (size_t) d * d : 0;
    const size_t h = d <= MV_HESSIAN_MAX_D ? mv_hessian_doubles(d) : 0;
    return h > dd + 1 ? h : dd + 1;
}

/* Doubles that hessian_from_sums takes: H, sum a1 N and sum N whole, the
 * products' tensor (d^4), a product, and E_r and S_r of the q - 1
 * parameters of T. */
static size_t hessian_work_doubles(int d)
{
    if (d > MV_HESSIAN_MAX_D) return 0;
    const size_t dd = d > 0 ? (size_t) d * d : 0;
    const size_t q = (size_t) mv_npar(d > 0 ? d : 0);
    return 4 * dd + dd * dd + 2 * (q > 0 ? q - 1 : 0) * dd;
}

/* N = P - I of one group, written whole, from its P and the largest
 * diagonal element of M (group_inverse).  Where M is small (that element
 * at most 1, the score's rule) N is taken as -M P, whose digits P - I
 * would lose to cancellation, the two triangles of the product averaged;
 * else as P - I. */
static void group_excess_inverse(int d, const double *M, const double *P,
                                 double mmax, double *N)
{
    if (d == 2) {
        const double p00 = P[0], p01 = P[2], p11 = P[3];
        if (mmax > 1.0) {
            N[0] = p00 - 1.0;
            N[1] = N[2] = p01;
            N[3] = p11 - 1.0;
            return;
        }
        const double m00 = M[0], m01 = M[2], m11 = M[3];
        N[0] = -(m00 * p00 + m01 * p01);
        N[1] = N[2] = -0.5 * ((m00 * p01 + m01 * p11) +
                              (m01 * p00 + m11 * p01));
        N[3] = -(m01 * p01 + m11 * p11);
        return;
    }
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double n;
            if (mmax > 1.0)
                n = P[at(i, j, d)] - (i == j ? 1.0 : 0.0);
            else
                n = -0.5 * (dot(M + at(0, i, d), 1, P + at(0, j, d), 1, d) +
                            dot(M + at(0, j, d), 1, P + at(0, i, d), 1, d));
            N[at(i, j, d)] = N[at(j, i, d)] = n;
        }
}

/* Adds one group's curvature terms: a1 N and N to the upper triangles of
 * Nw and Ns, and a1 N_u N_v to K for the unique elements u <= v of N
 * (u and v in sym_count order). */
static void add_group_curvature(int d, double a1, const double *N,
                                double *Nw, double *Ns, double *K)
{
    size_t idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            const double n = N[at(i, j, d)];
            Nw[at(i, j, d)] += a1 * n;
            Ns[at(i, j, d)] += n;
            const double x = a1 * n;
            for (int l = j; l < d; l++)
                for (int k = l == j ? i : 0; k <= l; k++)
                    K[idx++] += x * N[at(k, l, d)];
        }
}

/* The context of mv_fit_new, with the groups' M and Q kept when
 * keep_factors is true. */
static void *mv_fit_alloc(FitData *fd, bool keep_factors)
{
    const int G = *fd->ngroups > 0 ? *fd->ngroups : 0, d = *fd->dim;
    const int q = mv_npar(d);
    const size_t dd = d > 0 ? (size_t) d * d : 0, gsz = (size_t) G;
    const std::ptrdiff_t chunk = chunk_groups(mv_group_work(d));
    const std::ptrdiff_t nchunks = chunk_count(G, chunk);
    const size_t slot = chunk_slot_doubles(mv_pass_doubles(d));
    const size_t bytes = aligned_bytes(sizeof(MvFit))
        + mv_levels_bytes(fd->nreps, G)
        + (keep_factors ? 3 : 1) * aligned_bytes(gsz * dd * sizeof(double))
        + 2 * aligned_bytes(gsz * sizeof(double))
        + aligned_bytes(mv_work_doubles(d) * sizeof(double))
        + 2 * aligned_bytes((size_t) q * sizeof(double))
        + aligned_bytes((size_t) (nchunks + 1) * slot * sizeof(double))
        + aligned_bytes(hessian_work_doubles(d) * sizeof(double));
    char *block = (char *) R_chk_calloc(bytes, 1);
    char *next = block;
    auto carve = [&next](size_t n) {
        char *p = next;
        next += aligned_bytes(n);
        return p;
    };
    MvFit *f = (MvFit *) carve(sizeof(MvFit));
    f->fd = fd;
    f->G = G;
    f->d = d;
    f->q = q;
    mv_levels_carve(&f->lv, &next, fd->nreps, G, d);
    f->R = (double *) carve(gsz * dd * sizeof(double));
    f->M = keep_factors ? (double *) carve(gsz * dd * sizeof(double)) : NULL;
    f->Q = keep_factors ? (double *) carve(gsz * dd * sizeof(double)) : NULL;
    f->log_det_S = (double *) carve(gsz * sizeof(double));
    f->ldim = (double *) carve(gsz * sizeof(double));
    mv_work_carve(&f->w, (double *) carve(mv_work_doubles(d) * sizeof(double)),
                  d);
    f->last_par = (double *) carve((size_t) q * sizeof(double));
    f->last_grad = (double *) carve((size_t) q * sizeof(double));
    f->part = (double *) carve((size_t) (nchunks + 1) * slot * sizeof(double));
    f->slot = slot;
    f->hwork = (double *) carve(hessian_work_doubles(d) * sizeof(double));
    f->chunk = chunk;
    f->nchunks = nchunks;
    f->threads = 0;
    /* the factors of the S_g wait for the first pass, whose threads take
     * them */
    f->have_factors = 0;
    f->have_last = 0;
    f->have_grad = 0;
    return f;
}

void *mv_fit_new(FitData *fd)
{
    return mv_fit_alloc(fd, true);
}

void *mv_fit_new_values(FitData *fd)
{
    return mv_fit_alloc(fd, false);
}

/* The Cholesky factor and log|S_g| of groups g0 .. g1 - 1. */
static void mv_factor_groups(MvFit *f, int g0, int g1)
{
    const int d = f->d;
    const size_t dd = (size_t) d * d;
    for (int g = g0; g < g1; g++) {
        double *R = f->R + dd * g;
        upper_cholesky(f->fd->stats + dd * g, R, d);
        f->log_det_S[g] = log_det_factor(R, d);
    }
}

void mv_fit_set_threads(void *ctx, int threads)
{
    ((MvFit *) ctx)->threads = threads > 0 ? threads : 0;
}

static void mv_fit_point(MvFit *f, const double *par)
{
    mv_point(par, &f->w.p);
    mv_levels_at(&f->w.p, &f->lv);
}

static void check_interrupt_every(int g)
{
    if ((g + 1) % INTERRUPT_EVERY == 0) R_CheckUserInterrupt();
}

/* The objective's sum over groups g0 .. g1 - 1, their M, Q (where the
 * context keeps them) and log|I + M| kept; x: scratch.  check: look for
 * interrupts (a plain pass on R's thread). */
static double mv_objective_sum(MvFit *f, const MvScratch *x, int g0, int g1,
                               bool check)
{
    const size_t dd = (size_t) f->d * f->d;
    const bool keep = f->M != NULL;
    double s = 0.0;
    for (int g = g0; g < g1; g++) {
        if (check) check_interrupt_every(g);
        const MvLevel *l = &f->lv.levels[f->lv.level[g]];
        const double ldim = group_factor(&f->w.p, f->R + dd * g, l->k, x->Z,
                                         keep ? f->M + dd * g : x->M,
                                         keep ? f->Q + dd * g : x->Q);
        f->ldim[g] = ldim;
        s += group_value(l, f->log_det_S[g], ldim);
    }
    return s;
}

/* Group g's M and Q at the pass's point, and its log|I + M|: the last
 * objective's where same, else made in x. */
static double group_factors_at(const MvFit *f, const MvScratch *x, bool same,
                               int g, const double **M, const double **Q)
{
    const size_t dd = (size_t) f->d * f->d;
    if (same) {
        *M = f->M + dd * g;
        *Q = f->Q + dd * g;
        return f->ldim[g];
    }
    *M = x->M;
    *Q = x->Q;
    return group_factor(&f->w.p, f->R + dd * g,
                        f->lv.levels[f->lv.level[g]].k, x->Z, x->M, x->Q);
}

/* The gradient's sums over groups g0 .. g1 - 1: the nu sum into *nu_sum,
 * the scores added to H (upper triangle); same: the factorisations of
 * the last objective belong to the point. */
static void mv_gradient_sums(const MvFit *f, const MvScratch *x, bool same,
                             int g0, int g1, bool check, double *nu_sum,
                             double *H)
{
    const MvPoint *p = &f->w.p;
    double nu = 0.0;
    for (int g = g0; g < g1; g++) {
        if (check) check_interrupt_every(g);
        const MvLevel *l = &f->lv.levels[f->lv.level[g]];
        const double *M, *Q;
        nu += l->psi - group_factors_at(f, x, same, g, &M, &Q);
        add_group_score(p, l, M, Q, x->W1, x->W2, x->Z, H);
    }
    *nu_sum = nu;
}

/* The Hessian pass's sums (mv_hessian_doubles, zeroed by the caller)
 * over groups g0 .. g1 - 1: the gradient's, then each group's curvature
 * terms; same as for mv_gradient_sums. */
static void mv_hessian_sums(const MvFit *f, const MvScratch *x, bool same,
                            int g0, int g1, bool check, double *out)
{
    const int d = f->d;
    const size_t dd = (size_t) d * d, m = sym_count(d);
    const MvPoint *p = &f->w.p;
    double *H = out + 1, *Nw = H + dd, *Ns = Nw + dd, *K = Ns + dd;
    double *tri = K + m * (m + 1) / 2, *half_k = tri + 1;
    double nu = 0.0;
    for (int g = g0; g < g1; g++) {
        if (check) check_interrupt_every(g);
        const MvLevel *l = &f->lv.levels[f->lv.level[g]];
        const double *M, *Q;
        nu += l->psi - group_factors_at(f, x, same, g, &M, &Q);
        /* P once, for the score and for N (into Z after the score) */
        const double mmax = group_inverse(d, M, Q, x->W1, x->W2);
        add_score_from_inverse(p, l, M, x->W2, mmax, x->Z, H);
        group_excess_inverse(d, M, x->W2, mmax, x->Z);
        add_group_curvature(d, l->a1, x->Z, Nw, Ns, K);
        *tri += l->tri;
        *half_k += l->half_k;
    }
    out[0] = nu;
}

enum { MV_OBJECTIVE, MV_GRADIENT, MV_FACTORS, MV_HESSIAN };

static void mv_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *thread)
{
    MvFit *f = (MvFit *) ctx;
    const size_t dd = (size_t) f->d * f->d;
    const int g0 = (int) (c * f->chunk);
    const int g1 = (int) (g0 + f->chunk < f->G ? g0 + f->chunk : f->G);
    double *out = f->part + f->slot * c;
    double *s = (double *) thread->scratch;
    MvScratch x = {s, s + dd, s + 2 * dd, s + 3 * dd, s + 4 * dd};
    if (f->task == MV_FACTORS) {
        mv_factor_groups(f, g0, g1);
        return;
    }
    if (f->task == MV_OBJECTIVE) {
        out[0] = mv_objective_sum(f, &x, g0, g1, false);
        return;
    }
    if (f->task == MV_HESSIAN) {
        const size_t n = mv_hessian_doubles(f->d);
        for (size_t k = 0; k < n; k++) out[k] = 0.0;
        mv_hessian_sums(f, &x, f->same != 0, g0, g1, false, out);
        return;
    }
    for (size_t k = 0; k < dd; k++) out[1 + k] = 0.0;
    mv_gradient_sums(f, &x, f->same != 0, g0, g1, false, out, out + 1);
}

/* The pass task over every chunk; the chunks' n sums (from slot offset
 * 0) added in chunk order into sum (one chunk: its sums as they are). */
static void mv_chunked_pass(MvFit *f, int task, bool same, size_t n,
                            double *sum)
{
    const size_t dd = (size_t) f->d * f->d;
    const size_t stride = f->slot;
    f->task = task;
    f->same = same;
    /* on R's thread, the context's own scratch: Z, M, Q, W1 and W2 lie
     * one after the other in its work arrays (mv_work_carve) */
    run_chunks_or_here(f->nchunks, f->threads, mv_chunk, f,
                       MV_SCRATCH_MATRICES * dd * sizeof(double), f->w.Z,
                       true);
    for (size_t k = 0; k < n; k++) {
        double t = f->nchunks > 0 ? f->part[k] : 0.0;
        for (std::ptrdiff_t c = 1; c < f->nchunks; c++)
            t += f->part[stride * c + k];
        sum[k] = t;
    }
}

/* The groups' factors, at the first pass over them. */
static void mv_fit_factors(MvFit *f)
{
    if (f->have_factors) return;
    if (f->threads > 0)
        mv_chunked_pass(f, MV_FACTORS, false, 0, NULL);
    else
        mv_factor_groups(f, 0, f->G);
    f->have_factors = 1;
}

/* The objective on the prepared context: the same value as loglik. */
double mv_fit_objective(int, double *par, void *ctx)
{
    MvFit *f = (MvFit *) ctx;
    /* the searches and the polish ask again for the value at a point
     * they had */
    if (f->have_last &&
        std::memcmp(par, f->last_par, (size_t) f->q * sizeof(double)) == 0)
        return f->last_value;
    f->have_last = 0;
    f->have_grad = 0;
    mv_fit_factors(f);
    mv_fit_point(f, par);
    double s;
    if (f->threads > 0) {
        mv_chunked_pass(f, MV_OBJECTIVE, false, 1, &s);
    } else {
        const MvWork *w = &f->w;
        const MvScratch plain = {w->Z, w->M, w->Q, w->W1, w->W2};
        s = mv_objective_sum(f, &plain, 0, f->G, true);
    }
    std::memcpy(f->last_par, par, (size_t) f->q * sizeof(double));
    f->last_value = -s;
    f->have_last = 1;
    return -s;
}

/* The gradient on the prepared context: the same values as Gloglik, the
 * groups' factorisations taken from the last objective at the same
 * point. */
void mv_fit_gradient(int, double *par, double *gr, void *ctx)
{
    MvFit *f = (MvFit *) ctx;
    const size_t dd = (size_t) f->d * f->d;
    mv_fit_factors(f);
    const bool same = f->have_last && f->M != NULL &&
        std::memcmp(par, f->last_par, (size_t) f->q * sizeof(double)) == 0;
    /* the Hessian's pass at this point summed the gradient's terms */
    if (same && f->have_grad) {
        std::memcpy(gr, f->last_grad, (size_t) f->q * sizeof(double));
        return;
    }
    if (!same) {
        f->have_last = 0;
        f->have_grad = 0;
        mv_fit_point(f, par);
    }
    MvWork *w = &f->w;
    double nu_sum = 0.0;
    if (f->threads > 0) {
        /* the nu sum, then H, as the chunks' slots hold them */
        double *sum = f->part + (size_t) f->nchunks * f->slot;
        mv_chunked_pass(f, MV_GRADIENT, same, dd + 1, sum);
        nu_sum = sum[0];
        std::memcpy(w->H, sum + 1, dd * sizeof(double));
    } else {
        for (size_t k = 0; k < dd; k++) w->H[k] = 0.0;
        const MvScratch x = {w->Z, w->M, w->Q, w->W1, w->W2};
        mv_gradient_sums(f, &x, same, 0, f->G, true, &nu_sum, w->H);
    }
    gradient_from_sums(&w->p, nu_sum, w->H, gr);
    if (same) {
        std::memcpy(f->last_grad, gr, (size_t) f->q * sizeof(double));
        f->have_grad = 1;
    }
}

void factor_direction(const double *T, const double *Tinv, int d, int r,
                      double *E, double *S)
{
    int i = r - 1, j = r - 1;
    double scale = 1.0;
    if (r <= d) {
        scale = T[at(i, i, d)];
    } else {
        int t = r - d - 1;
        for (i = 0; t >= d - 1 - i; i++) t -= d - 1 - i;
        j = i + 1 + t;
    }
    for (size_t k = 0; k < (size_t) d * d; k++) E[k] = 0.0;
    for (int c = j; c < d; c++) E[at(i, c, d)] = scale * Tinv[at(j, c, d)];
    for (int b = 0; b < d; b++)
        for (int a = 0; a < d; a++)
            S[at(a, b, d)] = E[at(a, b, d)] + E[at(b, a, d)];
}

double trace_product(const double *A, const double *B, int d)
{
    double s = 0.0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) s += A[at(i, j, d)] * B[at(j, i, d)];
    return s;
}

/* The upper triangle of a symmetric d x d matrix into the whole of W. */
static void symmetric_whole(const double *U, double *W, int d)
{
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++)
            W[at(i, j, d)] = W[at(j, i, d)] = U[at(i, j, d)];
}

/* The Hessian (q x q, whole) of the negative log-likelihood from the
 * Hessian pass's sums s.  With the point's a = a3, c_0 = da/dtheta_0 =
 * (d + 1) exp(theta_0) (also its second derivative) and, for the
 * parameters r of T, S_r = E_r + E_r' (factor_direction), the log
 * density's second derivatives are
 *   theta_0, theta_0:  c_0^2 sum (trimgamma(a1) - trimgamma(a)) + c_0 nu_sum
 *   theta_0, r:        -c_0 tr(sum N S_r)
 *   r, s:              2 tr(sum a1 N S_r S_s) + sum a1 tr(N S_r N S_s)
 *                      + sum k/2 tr(S_r S_s) + 2 tr(H E_r' E_s)
 *                      (+ tr(H S_r) for r = s on the diagonal of T),
 * from -a tr(S S) + a1 tr(P S P S) per group written with P = I + N, so
 * that no term cancels when M is small (a large nu).  work:
 * hessian_work_doubles(d). */
static void hessian_from_sums(const MvPoint *p, const double *s, double *Hout,
                              double *work)
{
    const int d = p->d, q = mv_npar(d);
    const size_t dd = (size_t) d * d, m = sym_count(d);
    const double *Ksum = s + 1 + 3 * dd;
    const double tri = Ksum[m * (m + 1) / 2], half_k = Ksum[m * (m + 1) / 2 + 1];
    double *H = work, *Nw = H + dd, *Ns = Nw + dd, *X = Ns + dd;
    double *K = X + dd, *E = K + dd * dd, *S = E + (size_t) (q - 1) * dd;
    symmetric_whole(s + 1, H, d);
    symmetric_whole(s + 1 + dd, Nw, d);
    symmetric_whole(s + 1 + 2 * dd, Ns, d);
    /* the tensor K(i, j, k, l) = sum a1 N_ij N_kl, whole */
    size_t idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++)
            for (int l = j; l < d; l++)
                for (int k = l == j ? i : 0; k <= l; k++) {
                    const double v = Ksum[idx++];
                    const size_t u[2] = {at(i, j, d), at(j, i, d)};
                    const size_t w[2] = {at(k, l, d), at(l, k, d)};
                    for (size_t a : u)
                        for (size_t b : w) {
                            K[a + dd * b] = v;
                            K[b + dd * a] = v;
                        }
                }
    for (int r = 1; r < q; r++)
        factor_direction(p->T, p->Tinv, d, r, E + (r - 1) * dd,
                         S + (r - 1) * dd);
    const double c0 = (d + 1) * p->e0;
    Hout[0] = -(c0 * c0 * tri + c0 * s[0]);
    for (int r = 1; r < q; r++) {
        const double *Sr = S + (r - 1) * dd;
        Hout[r] = Hout[(size_t) q * r] = c0 * trace_product(Ns, Sr, d);
    }
    for (int r = 1; r < q; r++) {
        const double *Sr = S + (r - 1) * dd, *Er = E + (r - 1) * dd;
        for (int t = r; t < q; t++) {
            const double *St = S + (t - 1) * dd, *Et = E + (t - 1) * dd;
            /* X = S_r S_t */
            for (int b = 0; b < d; b++)
                for (int a = 0; a < d; a++)
                    X[at(a, b, d)] = dot(Sr + at(a, 0, d), (size_t) d,
                                         St + at(0, b, d), 1, d);
            double h = 2.0 * trace_product(Nw, X, d) + half_k * (
                trace_product(Sr, St, d));
            /* sum a1 tr(N S_r N S_t) = sum K(i, j, k, l) S_r(j, k) S_t(l, i) */
            double kt = 0.0;
            for (int i = 0; i < d; i++)
                for (int j = 0; j < d; j++)
                    for (int k = 0; k < d; k++)
                        for (int l = 0; l < d; l++)
                            kt += K[at(i, j, d) + dd * at(k, l, d)]
                                  * Sr[at(j, k, d)] * St[at(l, i, d)];
            h += kt;
            /* 2 tr(H E_r' E_t): X = E_r' E_t */
            for (int b = 0; b < d; b++)
                for (int a = 0; a < d; a++)
                    X[at(a, b, d)] = dot(Er + at(0, a, d), 1,
                                         Et + at(0, b, d), 1, d);
            h += 2.0 * trace_product(H, X, d);
            if (r == t && r <= d) h += trace_product(H, Sr, d);
            Hout[r + (size_t) q * t] = Hout[t + (size_t) q * r] = -h;
        }
    }
}

/* The analytic Hessian on the prepared context at par (q x q, whole): one
 * pass over the groups, which reuses the last objective's factorisations
 * at the same point.  The same numbers at any number of threads. */
void mv_fit_hessian(void *ctx, double *par, double *hess)
{
    MvFit *f = (MvFit *) ctx;
    const int d = f->d;
    if (d > MV_HESSIAN_MAX_D) {
        for (int k = 0; k < f->q * f->q; k++) hess[k] = R_NaN;
        return;
    }
    mv_fit_factors(f);
    const bool same = f->have_last && f->M != NULL &&
        std::memcmp(par, f->last_par, (size_t) f->q * sizeof(double)) == 0;
    if (!same) {
        f->have_last = 0;
        f->have_grad = 0;
        mv_fit_point(f, par);
    }
    const MvPoint *p = &f->w.p;
    for (int l = 0; l < f->lv.nlevels; l++) {
        MvLevel *lv = &f->lv.levels[l];
        double t = 0.0;
        for (int i = 0; i < d; i++)
            t += Rf_trigamma(p->x[i] + lv->half_k) - Rf_trigamma(p->x[i]);
        lv->tri = t;
    }
    const size_t n = mv_hessian_doubles(d);
    double *sum = f->part + (size_t) f->nchunks * f->slot;
    if (f->threads > 0) {
        mv_chunked_pass(f, MV_HESSIAN, same, n, sum);
    } else {
        for (size_t k = 0; k < n; k++) sum[k] = 0.0;
        MvWork *w = &f->w;
        const MvScratch x = {w->Z, w->M, w->Q, w->W1, w->W2};
        mv_hessian_sums(f, &x, same, 0, f->G, true, sum);
    }
    /* its first sums are the gradient pass's, in the same order: the
     * gradient there, bit for bit, costs nothing more */
    if (same) {
        std::memcpy(f->w.H, sum + 1, (size_t) d * d * sizeof(double));
        gradient_from_sums(p, sum[0], f->w.H, f->last_grad);
        f->have_grad = 1;
    }
    hessian_from_sums(p, sum, hess, f->hwork);
}

/* Forward-difference Hessian of the multivariate model at par, with q =
 * mv_npar(d) parameters, d read from ex; the rule of fHESSEV.  par is left
 * bit-for-bit unchanged; hess is q x q, column-major. */
void fHESS(double *par, FitData *ex, double *g0, double *hess, optimgr gr)
{
    forward_difference_hessian(mv_npar(*ex->dim), par, ex, g0, hess, gr);
}

/* Fit of the inverse-Wishart prior to the matrices in ex; arguments as for
 * Fit_MVF with the data replaced by ex, which is not released.  The
 * optimiser works on a context prepared once for the fit; its objective
 * and gradient are those of loglik and Gloglik. */
void Fit_MVF1(double *start, int *trace, FitData *ex, double *fmin,
              double *est, int *fail, int *fncount, int *grcount, int *mask,
              int *method, double *gradient, double *hessian)
{
    fit_on_prepared_context(mv_npar(*ex->dim), mv_fit_objective,
                            mv_fit_gradient, mv_fit_new, ex, start, trace,
                            fmin, est, fail, fncount, grcount, mask, method,
                            gradient, hessian);
}

/* .C entry: fit of the inverse-Wishart prior to the stacked sample
 * covariance matrices stats (G = *ngroups, d = *dim, replicate counts
 * nreps).  start (q) is the optimiser's working vector; out: fmin, est (q),
 * fail, fncount, grcount (BFGS only), gradient (q), hessian (q x q) at est.
 * *method nonzero selects BFGS, zero Nelder-Mead.  An objective that is not
 * finite at start makes the optimiser raise an R error; the context is
 * released on that path too. */
void Fit_MVF(double *start, double *stats, int *ngroups, int *dim,
             int *nreps, int *trace, double *fmin, double *est, int *fail,
             int *fncount, int *grcount, int *mask, int *method,
             double *gradient, double *hessian)
{
    fit_with_own_context(Fit_MVF1, start, stats, ngroups, dim, nreps, trace,
                         fmin, est, fail, fncount, grcount, mask, method,
                         gradient, hessian);
}
