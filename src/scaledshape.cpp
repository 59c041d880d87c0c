/* Scaled-shape covariance model: the negative log marginal likelihood of
 * the groups' W_g under Sigma_g = sigma_g^2 R, sigma_g^2 inverse-gamma(a,
 * b), |R| = 1, its gradient in theta (see scaledshape.h), the fit, the
 * per-group statistics it gives and the log-likelihoods of the three
 * families on the common footing of densities of the W_g.
 *
 * Per group, with h = d k/2, M = b R and t = tr(M^-1 W) (so that
 * tr(R^-1 W) = b t), the log density of W is
 *   lgamma(a + h) - lgamma(a) - (k/2) log|M| - (a + h) log(1 + t/2)
 *   + (k - d - 1)/2 log|W| - (k d/2) log 2 - log Gamma_d(k/2),
 * evaluated as lgamma_step(a, h) - (k/2)(log|M| - d log a) - (a + h)
 * log1p(t/2) + free terms: the h log a that grows without bound with a
 * cancels analytically (log|M| - d log a = 2 sum theta_kk - d theta_0),
 * and log1p keeps t/2 small against 1 at large a.
 *
 * Gradient.  With P = M^-1 = V V' (V = T^-1) and B = sum_g (a + h_g)/(2 +
 * t_g) W_g, the derivative of the log-likelihood in M is -(K/2) P + P B P
 * (K = sum k_g), and in T (M = T'T) it is (2 V'BV - K I) V'; the diagonal
 * of T is exp(theta), its upper elements theta themselves. */
#include "scaledshape.h"

#include "fitcheck.h"
#include "ftail.h"
#include "index.h"
#include "multivariate.h"
#include "threads.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

/* ------------------------------------------------------------------------ */
/* Small dense helpers                                                      */
/* ------------------------------------------------------------------------ */

/* Elements of the upper triangle of a d x d matrix. */
static size_t packed_size(int d)
{
    return (size_t) d * (d + 1) / 2;
}

/* Upper Cholesky factor U (A = U'U, strictly lower part zero) of the
 * symmetric d x d A, its upper triangle read; false when A is not
 * positive definite. */
static bool upper_cholesky(const double *A, double *U, int d)
{
    for (size_t k = 0; k < square_size(d); k++) U[k] = 0.0;
    for (int j = 0; j < d; j++) {
        for (int i = 0; i <= j; i++) {
            double s = A[at(i, j, d)];
            for (int l = 0; l < i; l++)
                s -= U[at(l, i, d)] * U[at(l, j, d)];
            if (i == j) {
                if (!(s > 0.0) || !std::isfinite(s))
                    return false;
                U[at(j, j, d)] = std::sqrt(s);
            } else {
                U[at(i, j, d)] = s / U[at(i, i, d)];
            }
        }
    }
    return true;
}

/* 2 sum log U_kk: log|U'U|. */
static double log_det_upper(const double *U, int d)
{
    double s = 0.0;
    for (int k = 0; k < d; k++) s += std::log(U[at(k, k, d)]);
    return 2.0 * s;
}

/* The inverse of U'U as V V' (V = U^-1 upper triangular, written into V
 * whole), packed: its upper triangle column by column into P, the
 * off-diagonal elements doubled, so that tr(P W) for a symmetric W is one
 * dot product with W packed the same way undoubled (see pack_symmetric). */
static void packed_inverse(const double *U, double *V, double *P, int d)
{
    for (size_t k = 0; k < square_size(d); k++) V[k] = 0.0;
    upper_inverse(U, V, d);
    size_t idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int l = j; l < d; l++) s += V[at(i, l, d)] * V[at(j, l, d)];
            P[idx++] = i == j ? s : 2.0 * s;
        }
}

/* c times the symmetric part of the d x d A, packed as packed_inverse
 * packs (upper triangle column by column), off-diagonal elements not
 * doubled: the mean of A(i, j) and A(j, i). */
static void pack_symmetric(const double *A, double c, int d, double *out)
{
    size_t idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++)
            out[idx++] = i == j ? c * A[at(i, i, d)]
                                : c * (0.5 * (A[at(i, j, d)] + A[at(j, i, d)]));
}

static double dot(const double *x, const double *y, size_t n)
{
    double s = 0.0;
    for (size_t k = 0; k < n; k++) s += x[k] * y[k];
    return s;
}

/* wishart_free_terms with lmg = log Gamma_d(k/2) given. */
static double free_terms_with(double k, int d, double logdet_W, double lmg)
{
    return (k - d - 1.0) / 2.0 * logdet_W - k * d / 2.0 * M_LN2 - lmg;
}

double wishart_free_terms(double k, int d, double logdet_W)
{
    return free_terms_with(k, d, logdet_W, lmgamma(k / 2.0, d));
}

/* ------------------------------------------------------------------------ */
/* The prepared context                                                     */
/* ------------------------------------------------------------------------ */

/* Everything the fit computes once, and the point of the last evaluation.
 * One block. */
typedef struct {
    int G, d, q, nlevels;
    size_t dp;              /* d(d + 1)/2 */
    int *level;             /* G */
    double *w;              /* G dp: W_g packed */
    double *t;              /* G: t_g at last_par */
    double *l1p;            /* G: log1p(t_g/2) at last_par */
    double *h, *k;          /* nlevels: d k/2 and k */
    double *value, *psi;    /* nlevels, at the point: lgamma_step(a, h),
                             * digamma(a + h) - digamma(a) */
    double *tri;            /* nlevels: trigamma(a + h) - trigamma(a), for
                             * the Hessian */
    double ktot;            /* sum k_g */
    double free_terms;      /* sum of wishart_free_terms */
    int prepared;           /* w, ktot and free_terms made (ss_prepare) */
    const FitData *fd;      /* the data, until prepared */
    double a, ldet;         /* the point: a, log|M| - d log a */
    double *T, *M, *V, *P;  /* d x d, d x d, d x d, dp */
    double *B, *BV, *Y;     /* dp, d x d, d x d */
    double *last_par;       /* q */
    double last_value;      /* the objective at last_par */
    int have_last;          /* last_par, t and the levels belong together */
    double *last_grad;      /* q: the gradient at last_par, */
    int have_grad;          /* when a pass there has given it */
    int threads;            /* 0: one plain pass; else chunks on threads */
    std::ptrdiff_t chunk, nchunks;
    double *part;           /* slot doubles per chunk (and one more: the
                             * sums) */
    size_t slot;            /* chunk_slot_doubles of a pass's sums */
    double *hwork;          /* the Hessian's assembly */
    int task, same;         /* the pass under way */
} SsFit;

/* A group's work in multiply-adds: a dot product of dp terms, B's update
 * of as many, a log1p. */
static double ss_group_work(size_t dp)
{
    return 2.0 * (double) dp + 40.0;
}

/* Doubles of the Hessian pass's sums: the gradient's shape term and B
 * (1 + dp), sum W_g/(2 + t_g) (dp), the sums of (a + h_g)/(2 + t_g)^2
 * w_u w_v over W_g's packed elements u <= v (see add_group_products),
 * and the sum of the levels' trigamma differences. */
static size_t ss_hessian_doubles(size_t dp)
{
    return 1 + 2 * dp + dp * (dp + 1) / 2 + 1;
}

/* Doubles that ss_hessian_from_sums takes for q parameters: four d x d
 * matrices, E_r and S_r of the q - 1 parameters of T, and their A_r
 * packed. */
static size_t ss_hessian_work_doubles(int d, int q, size_t dp)
{
    const size_t dd = square_size(d), r = q > 0 ? (size_t) q - 1 : 0;
    return 4 * dd + 2 * r * dd + r * dp;
}

void *ss_fit_new(FitData *fd)
{
    const int G = *fd->ngroups > 0 ? *fd->ngroups : 0, d = *fd->dim;
    const int q = mv_npar(d);
    const size_t dp = packed_size(d), dd = square_size(d);
    int nmin;
    long long range;
    const bool use_map = count_range(fd->nreps, G, &nmin, &range);
    const size_t nlev_max = use_map ? (size_t) range + 1 : (size_t) G;
    const size_t mapsz = use_map ? (size_t) range + 1 : 0;
    const size_t gsz = (size_t) G;
    const std::ptrdiff_t chunk = chunk_groups(ss_group_work(dp));
    const std::ptrdiff_t nchunks = chunk_count(G, chunk);
    /* room for the Hessian's sums and assembly where it is analytic */
    const bool hessian = d <= MV_HESSIAN_MAX_D;
    const size_t hd = hessian ? ss_hessian_doubles(dp) : 0;
    const size_t slot = chunk_slot_doubles(hd > dp + 1 ? hd : dp + 1);
    const size_t hwork = hessian ? ss_hessian_work_doubles(d, q, dp) : 0;
    const size_t bytes = aligned_bytes(sizeof(SsFit))
        + aligned_bytes(gsz * sizeof(int)) + aligned_bytes(mapsz * sizeof(int))
        + aligned_bytes(gsz * dp * sizeof(double))
        + 2 * aligned_bytes(gsz * sizeof(double))
        + 5 * aligned_bytes(nlev_max * sizeof(double))
        + 5 * aligned_bytes(dd * sizeof(double))
        + 2 * aligned_bytes(dp * sizeof(double))
        + 2 * aligned_bytes((size_t) q * sizeof(double))
        + aligned_bytes((size_t) (nchunks + 1) * slot * sizeof(double))
        + aligned_bytes(hwork * sizeof(double));
    char *block = (char *) R_chk_calloc(bytes, 1);
    char *next = block;
    auto carve = [&next](size_t n) {
        char *p = next;
        next += aligned_bytes(n);
        return p;
    };
    SsFit *f = (SsFit *) carve(sizeof(SsFit));
    f->G = G;
    f->d = d;
    f->q = q;
    f->dp = dp;
    f->level = (int *) carve(gsz * sizeof(int));
    int *map = (int *) carve(mapsz * sizeof(int));
    f->w = (double *) carve(gsz * dp * sizeof(double));
    f->t = (double *) carve(gsz * sizeof(double));
    f->l1p = (double *) carve(gsz * sizeof(double));
    f->h = (double *) carve(nlev_max * sizeof(double));
    f->k = (double *) carve(nlev_max * sizeof(double));
    f->value = (double *) carve(nlev_max * sizeof(double));
    f->psi = (double *) carve(nlev_max * sizeof(double));
    f->tri = (double *) carve(nlev_max * sizeof(double));
    f->T = (double *) carve(dd * sizeof(double));
    f->M = (double *) carve(dd * sizeof(double));
    f->V = (double *) carve(dd * sizeof(double));
    f->BV = (double *) carve(dd * sizeof(double));
    f->Y = (double *) carve(dd * sizeof(double));
    f->P = (double *) carve(dp * sizeof(double));
    f->B = (double *) carve(dp * sizeof(double));
    f->last_par = (double *) carve((size_t) q * sizeof(double));
    f->last_grad = (double *) carve((size_t) q * sizeof(double));
    f->part = (double *) carve((size_t) (nchunks + 1) * slot * sizeof(double));
    f->slot = slot;
    f->hwork = (double *) carve(hwork * sizeof(double));
    f->chunk = chunk;
    f->nchunks = nchunks;
    f->threads = 0;
    f->nlevels = assign_levels(fd->nreps, G, f->level, map, nmin, use_map);
    /* log Gamma_d(k/2) once per level (numbered in order of first
     * appearance), through value, which the points fill later: the W_g
     * and the free terms are made first (ss_prepare) */
    for (int g = 0, seen = 0; g < G; g++) {
        const int l = f->level[g];
        if (l != seen)
            continue;
        const double k = (double) fd->nreps[g] - 1.0;
        f->value[l] = lmgamma(k / 2.0, d);
        f->k[l] = k;
        f->h[l] = d * k * 0.5;
        seen++;
    }
    f->fd = fd;
    f->prepared = 0;
    f->have_last = 0;
    f->have_grad = 0;
    return f;
}

/* Groups g0 .. g1 - 1 of the context: W_g packed, and the sums of k_g
 * and of the free terms into *ktot and *free_terms, in group order.  U,
 * the Cholesky factor of each S_g, goes through Y (d x d scratch). */
static void ss_prepare_groups(SsFit *f, int g0, int g1, double *Y,
                              double *ktot, double *free_terms)
{
    const int d = f->d;
    const size_t dd = square_size(d), dp = f->dp;
    double kt = 0.0, ft = 0.0;
    for (int g = g0; g < g1; g++) {
        const int l = f->level[g];
        const double k = f->k[l];
        const double *S = f->fd->stats + (size_t) g * dd;
        kt += k;
        pack_symmetric(S, k, d, f->w + (size_t) g * dp);
        const double ldW = upper_cholesky(S, Y, d)
                           ? log_det_upper(Y, d) + d * std::log(k)
                           : R_NaN;
        ft += free_terms_with(k, d, ldW, f->value[l]);
    }
    *ktot = kt;
    *free_terms = ft;
}

static void ss_prepare_chunk(void *ctx, std::ptrdiff_t c,
                             const ChunkThread *thread)
{
    SsFit *f = (SsFit *) ctx;
    const int g0 = (int) (c * f->chunk);
    const int g1 = (int) (g0 + f->chunk < f->G ? g0 + f->chunk : f->G);
    double *out = f->part + chunk_slot_doubles(f->dp + 1) * c;
    ss_prepare_groups(f, g0, g1, (double *) thread->scratch, out, out + 1);
}

/* The W_g and the free terms, once, before the first evaluation (the
 * levels' log Gamma_d(k/2) are still in value): a plain pass in group
 * order, or with threads the context's chunks, whose sums are added in
 * chunk order. */
static void ss_prepare(SsFit *f)
{
    if (f->prepared)
        return;
    if (f->threads > 0) {
        const size_t stride = chunk_slot_doubles(f->dp + 1);
        const size_t dd = square_size(f->d);
        run_chunks_or_here(f->nchunks, f->threads, ss_prepare_chunk, f,
                           dd * sizeof(double), f->Y, true);
        double kt = 0.0, ft = 0.0;
        for (std::ptrdiff_t c = 0; c < f->nchunks; c++) {
            kt += f->part[stride * c];
            ft += f->part[stride * c + 1];
        }
        f->ktot = kt;
        f->free_terms = ft;
    } else {
        ss_prepare_groups(f, 0, f->G, f->Y, &f->ktot, &f->free_terms);
    }
    f->prepared = 1;
}

/* The point par: a, T, V = T^-1, P = M^-1 packed, log|M| - d log a, and
 * the levels' terms. */
static void ss_point(SsFit *f, const double *par)
{
    const int d = f->d;
    double nu;
    mv_hyper(par, d, &nu, f->T, f->M);
    f->a = std::exp(par[0]);
    double sdiag = 0.0;
    for (int k = 0; k < d; k++) sdiag += par[k + 1];
    f->ldet = 2.0 * sdiag - d * par[0];
    packed_inverse(f->T, f->V, f->P, d);
    for (int l = 0; l < f->nlevels; l++) {
        f->value[l] = lgamma_step(f->a, f->h[l], par[0]);
        f->psi[l] = digamma_step(f->a, f->h[l]);
    }
}

static bool same_point(const SsFit *f, const double *par)
{
    return f->have_last &&
           std::memcmp(par, f->last_par, sizeof(double) * f->q) == 0;
}

void ss_fit_set_threads(void *ctx, int threads)
{
    ((SsFit *) ctx)->threads = threads > 0 ? threads : 0;
}

/* The objective's sum over groups g0 .. g1 - 1, their t_g and log1p(t_g/2)
 * kept. */
static double ss_objective_sum(SsFit *f, int g0, int g1)
{
    const double a = f->a;
    double s = 0.0;
    for (int g = g0; g < g1; g++) {
        const int l = f->level[g];
        const double t = dot(f->P, f->w + (size_t) g * f->dp, f->dp);
        const double l1 = log1p(0.5 * t);
        f->t[g] = t;
        f->l1p[g] = l1;
        s += f->value[l] - (a + f->h[l]) * l1;
    }
    return s;
}

/* Group g's t_g (into *t) and log1p(t_g/2) at the pass's point: the last
 * objective's where same.  wg: its W_g packed. */
static inline double group_log_term(const SsFit *f, bool same, int g,
                                    const double *wg, double *t)
{
    if (same) {
        *t = f->t[g];
        return f->l1p[g];
    }
    *t = dot(f->P, wg, f->dp);
    return log1p(0.5 * *t);
}

/* The gradient's sums over groups g0 .. g1 - 1: the shape term into *sa,
 * (a + h_g)/(2 + t_g) W_g added to B (dp); same: the t_g and their log1p
 * of the last objective belong to the point. */
static void ss_gradient_sums(const SsFit *f, bool same, int g0, int g1,
                             double *sa_out, double *B)
{
    const size_t dp = f->dp;
    const double a = f->a;
    double sa = 0.0;
    for (int g = g0; g < g1; g++) {
        const int l = f->level[g];
        const double *wg = f->w + (size_t) g * dp;
        double t;
        sa += f->psi[l] - group_log_term(f, same, g, wg, &t);
        const double c = (a + f->h[l]) / (2.0 + t);
        for (size_t k = 0; k < dp; k++) B[k] += c * wg[k];
    }
    *sa_out = sa;
}

/* Adds c w_u w_v to C for the elements u <= v of the packed w (dp). */
static void add_group_products(const double *w, size_t dp, double c,
                               double *C)
{
    size_t idx = 0;
    for (size_t u = 0; u < dp; u++) {
        const double x = c * w[u];
        for (size_t v = u; v < dp; v++) C[idx++] += x * w[v];
    }
}

/* The Hessian pass's sums (ss_hessian_doubles, zeroed by the caller) over
 * groups g0 .. g1 - 1: the gradient's, sum W_g/(2 + t_g), the products
 * weighted by (a + h_g)/(2 + t_g)^2 and the trigamma differences; same
 * as for ss_gradient_sums. */
static void ss_hessian_sums(const SsFit *f, bool same, int g0, int g1,
                            double *out)
{
    const size_t dp = f->dp;
    const double a = f->a;
    double *B = out + 1, *Bw = B + dp, *C = Bw + dp;
    double *tri = C + dp * (dp + 1) / 2;
    double sa = 0.0;
    for (int g = g0; g < g1; g++) {
        const int l = f->level[g];
        const double *wg = f->w + (size_t) g * dp;
        double t;
        sa += f->psi[l] - group_log_term(f, same, g, wg, &t);
        const double r = 1.0 / (2.0 + t);
        const double c = (a + f->h[l]) / (2.0 + t);
        for (size_t k = 0; k < dp; k++) {
            B[k] += c * wg[k];
            Bw[k] += r * wg[k];
        }
        add_group_products(wg, dp, c * r, C);
        *tri += f->tri[l];
    }
    out[0] = sa;
}

enum { SS_OBJECTIVE, SS_GRADIENT, SS_HESSIAN };

static void ss_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    SsFit *f = (SsFit *) ctx;
    const int g0 = (int) (c * f->chunk);
    const int g1 = (int) (g0 + f->chunk < f->G ? g0 + f->chunk : f->G);
    double *out = f->part + f->slot * c;
    if (f->task == SS_OBJECTIVE) {
        out[0] = ss_objective_sum(f, g0, g1);
        return;
    }
    if (f->task == SS_HESSIAN) {
        const size_t n = ss_hessian_doubles(f->dp);
        for (size_t k = 0; k < n; k++) out[k] = 0.0;
        ss_hessian_sums(f, f->same != 0, g0, g1, out);
        return;
    }
    for (size_t k = 0; k < f->dp; k++) out[1 + k] = 0.0;
    ss_gradient_sums(f, f->same != 0, g0, g1, out, out + 1);
}

/* The pass task over every chunk; the chunks' n sums added in chunk order
 * into the slot after the last chunk's, returned (one chunk: its sums as
 * they are). */
static const double *ss_chunked_pass(SsFit *f, int task, bool same,
                                     size_t n)
{
    const size_t stride = f->slot;
    f->task = task;
    f->same = same;
    run_chunks_or_here(f->nchunks, f->threads, ss_chunk, f, 0, NULL, true);
    double *sum = f->part + stride * (size_t) f->nchunks;
    for (size_t k = 0; k < n; k++) {
        double t = f->nchunks > 0 ? f->part[k] : 0.0;
        for (std::ptrdiff_t c = 1; c < f->nchunks; c++)
            t += f->part[stride * c + k];
        sum[k] = t;
    }
    return sum;
}

double ss_fit_objective(int, double *par, void *ctx)
{
    SsFit *f = (SsFit *) ctx;
    /* the searches and the polish ask again for the value at a point
     * they had */
    if (same_point(f, par))
        return f->last_value;
    ss_prepare(f);
    f->have_last = 0;
    f->have_grad = 0;
    ss_point(f, par);
    const double s = f->threads > 0 ? ss_chunked_pass(f, SS_OBJECTIVE,
                                                      false, 1)[0]
                                    : ss_objective_sum(f, 0, f->G);
    std::memcpy(f->last_par, par, sizeof(double) * f->q);
    f->last_value = -(s - 0.5 * f->ktot * f->ldet + f->free_terms);
    f->have_last = 1;
    return f->last_value;
}

/* Element (i, j) of a symmetric matrix packed as pack_symmetric packs. */
static double packed_at(const double *P, int i, int j)
{
    return i <= j ? P[(size_t) j * (j + 1) / 2 + i]
                  : P[(size_t) i * (i + 1) / 2 + j];
}

/* The gradient in theta[1..] from B (f->B, packed) at the point of f: the
 * derivative of the log-likelihood in T is Z = (2 V'BV - K I) V', upper
 * triangle; the diagonal of T is exp(theta), so its elements are scaled
 * by T_kk.  Written negated (the objective is the negative
 * log-likelihood). */
static void shape_gradient(SsFit *f, double *gr)
{
    const int d = f->d;
    const double *V = f->V;
    /* BV = B V, then Y = V'(BV) (V upper triangular) */
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double s = 0.0;
            for (int l = 0; l <= j; l++)
                s += packed_at(f->B, i, l) * V[at(l, j, d)];
            f->BV[at(i, j, d)] = s;
        }
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double s = 0.0;
            for (int l = 0; l <= i; l++)
                s += V[at(l, i, d)] * f->BV[at(l, j, d)];
            f->Y[at(i, j, d)] = s;
        }
    int idx = d + 1;
    for (int i = 0; i < d; i++)
        for (int j = i; j < d; j++) {
            double s = 0.0;
            for (int l = j; l < d; l++)
                s += f->Y[at(i, l, d)] * V[at(j, l, d)];
            double z = 2.0 * s;
            if (i == j) {
                z -= f->ktot * V[at(j, j, d)];
                gr[i + 1] = -z * f->T[at(i, i, d)];
            } else {
                gr[idx++] = -z;
            }
        }
}

/* The gradient from a pass's shape term sa and B (in f->B). */
static void gradient_at(SsFit *f, double sa, double *gr)
{
    gr[0] = -f->a * sa;
    shape_gradient(f, gr);
}

void ss_fit_gradient(int, double *par, double *gr, void *ctx)
{
    SsFit *f = (SsFit *) ctx;
    ss_prepare(f);
    const size_t dp = f->dp;
    const bool same = same_point(f, par);
    /* the Hessian's pass at this point summed the gradient's terms */
    if (same && f->have_grad) {
        std::memcpy(gr, f->last_grad, sizeof(double) * f->q);
        return;
    }
    if (!same) {
        ss_point(f, par);
        f->have_last = 0;   /* t no longer belongs to last_par */
        f->have_grad = 0;
    }
    /* the shape term, and B = sum_g (a + h_g)/(2 + t_g) W_g */
    double sa = 0.0;
    if (f->threads > 0) {
        const double *sum = ss_chunked_pass(f, SS_GRADIENT, same, dp + 1);
        sa = sum[0];
        std::memcpy(f->B, sum + 1, dp * sizeof(double));
    } else {
        for (size_t k = 0; k < dp; k++) f->B[k] = 0.0;
        ss_gradient_sums(f, same, 0, f->G, &sa, f->B);
    }
    gradient_at(f, sa, gr);
    if (same) {
        std::memcpy(f->last_grad, gr, sizeof(double) * f->q);
        f->have_grad = 1;
    }
}

/* The symmetric d x d X = V' B V, B packed (packed_at); tmp: d x d. */
static void whitened_packed(const double *B, const double *V, int d,
                            double *X, double *tmp)
{
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double s = 0.0;
            for (int l = 0; l <= j; l++)
                s += packed_at(B, i, l) * V[at(l, j, d)];
            tmp[at(i, j, d)] = s;
        }
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double s = 0.0;
            for (int l = 0; l <= i; l++) s += V[at(l, i, d)] * tmp[at(l, j, d)];
            X[at(i, j, d)] = s;
        }
}

/* A = V S V' (S symmetric, V upper) packed as packed_inverse packs, the
 * off-diagonal elements doubled, so that tr(A W) is the dot product with
 * W packed undoubled; tmp: d x d. */
static void packed_sandwich(const double *S, const double *V, int d,
                            double *A, double *tmp)
{
    /* tmp = S V' */
    for (int b = 0; b < d; b++)
        for (int a = 0; a < d; a++) {
            double s = 0.0;
            for (int k = b; k < d; k++) s += S[at(a, k, d)] * V[at(b, k, d)];
            tmp[at(a, b, d)] = s;
        }
    size_t idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int k = i; k < d; k++) s += V[at(i, k, d)] * tmp[at(k, j, d)];
            A[idx++] = i == j ? s : 2.0 * s;
        }
}

/* The Hessian (q x q, whole) of the negative log-likelihood from the
 * Hessian pass's sums s at the point of f.  With x = theta_0 (a =
 * exp(x)), V = T^-1, Bt = V'BV, Bwt = V' (sum W_g/(2 + t_g)) V,
 * Ht = Bt - (K/2) I and, for the parameters r of T, E_r and S_r =
 * E_r + E_r' (factor_direction) and A_r = V S_r V', the log-likelihood's
 * second derivatives are
 *   x, x:  a^2 sum (trigamma(a + h_g) - trigamma(a)) + a (shape term)
 *   x, r:  a tr(S_r Bwt)
 *   r, s:  (K/2) tr(S_r S_s) - 2 tr(S_r S_s Bt) + 2 tr(Ht E_r' E_s)
 *          + sum (a + h_g)/(2 + t_g)^2 tr(A_r W_g) tr(A_s W_g)
 *          (+ tr(Ht S_r) for r = s on the diagonal of T),
 * from -(K/2) log|M| - sum (a + h_g) log(1 + t_g/2), t_g = tr(M^-1 W_g). */
static void ss_hessian_from_sums(SsFit *f, const double *s, double *H)
{
    const int d = f->d, q = f->q;
    const size_t dd = square_size(d), dp = f->dp;
    const double a = f->a, half_K = 0.5 * f->ktot;
    const double *B = s + 1, *Bw = B + dp, *C = Bw + dp;
    const double tri = C[dp * (dp + 1) / 2];
    double *Bt = f->hwork, *Bwt = Bt + dd, *Ht = Bwt + dd, *X = Ht + dd;
    double *E = X + dd, *S = E + (size_t) (q - 1) * dd;
    double *A = S + (size_t) (q - 1) * dd;
    whitened_packed(B, f->V, d, Bt, X);
    whitened_packed(Bw, f->V, d, Bwt, X);
    for (size_t k = 0; k < dd; k++) Ht[k] = Bt[k];
    for (int i = 0; i < d; i++) Ht[at(i, i, d)] -= half_K;
    for (int r = 1; r < q; r++) {
        double *Er = E + (r - 1) * dd, *Sr = S + (r - 1) * dd;
        factor_direction(f->T, f->V, d, r, Er, Sr);
        packed_sandwich(Sr, f->V, d, A + (r - 1) * dp, X);
    }
    H[0] = -(a * a * tri + a * s[0]);
    for (int r = 1; r < q; r++)
        H[r] = H[(size_t) q * r] = -a * trace_product(S + (r - 1) * dd, Bwt, d);
    for (int r = 1; r < q; r++) {
        const double *Sr = S + (r - 1) * dd, *Er = E + (r - 1) * dd;
        const double *Ar = A + (r - 1) * dp;
        for (int t = r; t < q; t++) {
            const double *St = S + (t - 1) * dd, *Et = E + (t - 1) * dd;
            const double *At = A + (t - 1) * dp;
            /* X = S_r S_t */
            for (int j = 0; j < d; j++)
                for (int i = 0; i < d; i++) {
                    double x = 0.0;
                    for (int k = 0; k < d; k++)
                        x += Sr[at(i, k, d)] * St[at(k, j, d)];
                    X[at(i, j, d)] = x;
                }
            double h = half_K * trace_product(Sr, St, d)
                       - 2.0 * trace_product(X, Bt, d);
            /* X = E_r' E_t */
            for (int j = 0; j < d; j++)
                for (int i = 0; i < d; i++) {
                    double x = 0.0;
                    for (int k = 0; k < d; k++)
                        x += Er[at(k, i, d)] * Et[at(k, j, d)];
                    X[at(i, j, d)] = x;
                }
            h += 2.0 * trace_product(Ht, X, d);
            if (r == t && r <= d) h += trace_product(Ht, Sr, d);
            /* A_r' C A_t over the packed elements */
            size_t idx = 0;
            double c = 0.0;
            for (size_t u = 0; u < dp; u++)
                for (size_t v = u; v < dp; v++) {
                    const double cuv = C[idx++];
                    c += u == v ? cuv * Ar[u] * At[u]
                                : cuv * (Ar[u] * At[v] + Ar[v] * At[u]);
                }
            h += c;
            H[r + (size_t) q * t] = H[t + (size_t) q * r] = -h;
        }
    }
}

void ss_fit_hessian(void *ctx, double *par, double *H)
{
    SsFit *f = (SsFit *) ctx;
    if (f->d > MV_HESSIAN_MAX_D) {
        for (int k = 0; k < f->q * f->q; k++) H[k] = R_NaN;
        return;
    }
    ss_prepare(f);
    const bool same = same_point(f, par);
    if (!same) {
        ss_point(f, par);
        f->have_last = 0;
        f->have_grad = 0;
    }
    const double tri_a = Rf_trigamma(f->a);
    for (int l = 0; l < f->nlevels; l++)
        f->tri[l] = Rf_trigamma(f->a + f->h[l]) - tri_a;
    const size_t n = ss_hessian_doubles(f->dp);
    const double *sum;
    if (f->threads > 0) {
        sum = ss_chunked_pass(f, SS_HESSIAN, same, n);
    } else {
        double *out = f->part + f->slot * (size_t) f->nchunks;
        for (size_t k = 0; k < n; k++) out[k] = 0.0;
        ss_hessian_sums(f, same, 0, f->G, out);
        sum = out;
    }
    ss_hessian_from_sums(f, sum, H);
    /* its first sums are the gradient pass's, in the same order: the
     * gradient there, bit for bit, costs nothing more */
    if (same) {
        std::memcpy(f->B, sum + 1, f->dp * sizeof(double));
        gradient_at(f, sum[0], f->last_grad);
        f->have_grad = 1;
    }
}

double ss_loglik(int n, double *par, void *ex)
{
    void *ctx = ss_fit_new((FitData *) ex);
    const double v = ss_fit_objective(n, par, ctx);
    R_chk_free(ctx);
    return v;
}

void ss_gradient(int n, double *par, double *gr, void *ex)
{
    void *ctx = ss_fit_new((FitData *) ex);
    ss_fit_gradient(n, par, gr, ctx);
    R_chk_free(ctx);
}

void Fit_SS1(double *start, int *trace, FitData *ex, double *fmin,
             double *est, int *fail, int *fncount, int *grcount, int *mask,
             int *method, double *gradient, double *hessian)
{
    fit_on_prepared_context(mv_npar(*ex->dim), ss_fit_objective,
                            ss_fit_gradient, ss_fit_new, ex, start, trace,
                            fmin, est, fail, fncount, grcount, mask, method,
                            gradient, hessian);
}

/* ------------------------------------------------------------------------ */
/* .Call entries                                                            */
/* ------------------------------------------------------------------------ */

SEXP scaledshape_fit(SEXP S, SEXP nreps, SEXP dim, SEXP trace, SEXP method,
                     SEXP threads)
{
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    int tr = Rf_asInteger(trace);
    const int meth = Rf_asInteger(method) != 0;
    const int q = mv_npar(d);
    const char *names[] = {"est", "fmin", "gradient", "hessian", "optim",
                           "outcome", "limit", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, q));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, 1));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, q));
    SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, (R_xlen_t) q * q));
    SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, 3));
    SET_VECTOR_ELT(out, 5, Rf_allocVector(INTSXP, 8));
    SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, 1 + (R_xlen_t) d * d));
    FitData data = {REAL(S), &G, &d, INTEGER(nreps)};
    FitWork w;
    double *block = fitwork_block(PRIOR_SCALEDSHAPE, G, d);
    int *iblock = (int *) S_alloc((long) fitwork_ints(PRIOR_SCALEDSHAPE, d),
                                  sizeof(int));
    fitwork_layout(&w, block, iblock, PRIOR_SCALEDSHAPE, &data);
    const int nthreads = Rf_asInteger(threads);
    /* the standardisation too runs on the fit's threads */
    w.threads = nthreads > 0 ? nthreads : 0;
    fitwork_standardise(&w);
    /* the R-facing fit's bounded cost, as Fit_bounded's: Newton steps
     * from the moment start first, a run ends where its line search
     * stalls, analytic Hessians in the polish */
    w.bounded = 1;
    FitOutcome o;
    checked_fit(&w, NULL, &tr, w.mask, meth, 0,
                REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 2)),
                REAL(VECTOR_ELT(out, 3)), &o);
    REAL(VECTOR_ELT(out, 1))[0] = o.fmin;
    int *optim = INTEGER(VECTOR_ELT(out, 4));
    optim[0] = o.fail;
    optim[1] = o.fncount;
    optim[2] = o.grcount;
    const int outcome[8] = {o.attempts, o.rescued, o.verified, o.infinite,
                            o.bound, o.problems, o.final_problems, o.method};
    std::memcpy(INTEGER(VECTOR_ELT(out, 5)), outcome, sizeof outcome);
    double *limit = REAL(VECTOR_ELT(out, 6));
    limit[0] = limit_loglik(&w, limit + 1);
    UNPROTECT(1);
    return out;
}

namespace {

/* What the chunks of scaledshape_statistics_columns share: the packed
 * R^-1 and the prior, the groups' data and the four columns. */
struct SsStatsCall {
    int d;
    R_xlen_t G;
    std::ptrdiff_t chunk;
    bool by_cov, pooled, own_tails;
    const double *n, *k, *Y, *W, *P;
    double a, b;
    double *col[4];
};

double ss_upper_f_tail(const SsStatsCall *c, double x, double df2)
{
    return f_upper_tail_or_pf(c->own_tails, x, c->d, df2);
}

/* The chunk's groups; scratch: two packed d x d. */
void ss_stats_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *thread)
{
    const SsStatsCall *c = (const SsStatsCall *) ctx;
    const int d = c->d;
    const R_xlen_t G = c->G;
    const size_t dd = square_size(d), dp = packed_size(d);
    double *wg = (double *) thread->scratch, *yg = wg + dp;
    const R_xlen_t g0 = (R_xlen_t) ch * c->chunk;
    const R_xlen_t g1 = g0 + c->chunk < G ? g0 + c->chunk : G;
    for (R_xlen_t g = g0; g < g1; g++) {
        double v[4] = {R_NaN, R_NaN, R_NaN, R_NaN};
        const double kg = c->k[g];
        if (kg >= 1.0 && c->n[g] > 0.0) {
            pack_symmetric(c->W + (size_t) g * dd, 1.0, d, wg);
            const double t = (c->by_cov ? kg : 1.0) * dot(c->P, wg, dp);
            /* n ybar ybar' packed as W is, so that its quadratic form in
             * R^-1 is one more dot product */
            size_t idx = 0;
            for (int j = 0; j < d; j++)
                for (int i = 0; i <= j; i++)
                    yg[idx++] = c->Y[g + G * i] * c->Y[g + G * j];
            const double quad = c->n[g] * dot(c->P, yg, dp) / d;
            if (t > 0.0 && std::isfinite(t)) {
                const double f2 = d * kg;
                v[2] = quad / (t / f2);
                v[3] = ss_upper_f_tail(c, v[2], f2);
                if (c->pooled) {
                    const bool limit = std::isinf(c->a);
                    const double p2 = limit ? R_PosInf : f2 + 2.0 * c->a;
                    v[0] = limit ? quad / c->b
                                 : quad / ((t + 2.0 * c->b) / p2);
                    v[1] = ss_upper_f_tail(c, v[0], p2);
                }
            }
        }
        for (int m = 0; m < 4; m++)
            c->col[m][g] = std::isnan(v[m]) ? NA_REAL : v[m];
    }
}

} // namespace

SEXP scaledshape_statistics_columns(SEXP nmult, SEXP df, SEXP mean, SEXP W,
                                    SEXP cov_form, SEXP shape, SEXP scale,
                                    SEXP R, SEXP threads)
{
    const R_xlen_t G = XLENGTH(nmult);
    const int d = Rf_ncols(mean);
    const size_t dd = square_size(d), dp = packed_size(d);
    const char *names[] = {"PoST2", "PoST2_pval", "ST2", "ST2_pval", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SsStatsCall c = {};
    for (int m = 0; m < 4; m++) {
        SET_VECTOR_ELT(out, m, Rf_allocVector(REALSXP, G));
        c.col[m] = REAL(VECTOR_ELT(out, m));
    }
    c.d = d;
    c.G = G;
    c.by_cov = Rf_asLogical(cov_form) == TRUE;
    c.n = REAL(nmult);
    c.k = REAL(df);
    c.Y = REAL(mean);
    c.W = REAL(W);
    c.a = Rf_asReal(shape);
    c.b = Rf_asReal(scale);
    double *U = (double *) R_alloc(dd + 1, sizeof(double));
    double *V = (double *) R_alloc(dd + 1, sizeof(double));
    double *P = (double *) R_alloc(dp + 1, sizeof(double));
    const bool shape_ok = upper_cholesky(REAL(R), U, d);
    if (!shape_ok) {
        /* no statistic anywhere */
        for (int m = 0; m < 4; m++)
            for (R_xlen_t g = 0; g < G; g++) c.col[m][g] = NA_REAL;
        UNPROTECT(1);
        return out;
    }
    packed_inverse(U, V, P, d);
    c.P = P;
    c.pooled = c.a > 0.0 && c.b > 0.0 && !ISNAN(c.a) && std::isfinite(c.b);
    c.own_tails = d <= F_TAIL_CHECKED_DF1;
    /* two F tails and the packed products of d x d */
    c.chunk = chunk_groups(2000.0 + 4.0 * (double) dd);
    const size_t scratch = (2 * dp + 1) * sizeof(double);
    void *here = R_alloc(scratch, 1);
    run_chunks_or_here(chunk_count(G, c.chunk),
                       c.own_tails ? Rf_asInteger(threads) : 1,
                       ss_stats_chunk, &c, scratch, here, true);
    UNPROTECT(1);
    return out;
}

namespace {

/* The limit's pass: per chunk of the context's groups the sum of t_g =
 * tr(C^-1 W_g), C^-1 packed in f->P, into part[chunk]. */
struct LimitPass {
    const SsFit *f;
    double *part;
};

void limit_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const LimitPass *lp = (const LimitPass *) ctx;
    const SsFit *f = lp->f;
    const int g0 = (int) (c * f->chunk);
    const int g1 = (int) (g0 + f->chunk < f->G ? g0 + f->chunk : f->G);
    double s = 0.0;
    for (int g = g0; g < g1; g++)
        s += dot(f->P, f->w + (size_t) g * f->dp, f->dp);
    lp->part[c] = s;
}

/* The log-likelihood of the Wishart limit (common covariance C) on the
 * prepared context f of the same data: free terms - (K/2) log|C| -
 * sum t_g/2, t_g = tr(C^-1 W_g), summed in the context's chunks on
 * threads threads and added in chunk order.  NaN when C is not positive
 * definite. */
double wishart_limit_loglik(SsFit *f, const double *C, int threads)
{
    ss_fit_set_threads(f, threads);
    ss_prepare(f);
    if (!upper_cholesky(C, f->T, f->d))
        return R_NaN;
    packed_inverse(f->T, f->V, f->P, f->d);
    LimitPass lp = {f, (double *) R_alloc((size_t) f->nchunks + 1,
                                          sizeof(double))};
    run_chunks_or_here(f->nchunks, threads, limit_chunk, &lp, 0, NULL, true);
    double s = 0.0;
    for (std::ptrdiff_t c = 0; c < f->nchunks; c++) s += lp.part[c];
    return f->free_terms - 0.5 * f->ktot * log_det_upper(f->T, f->d)
           - 0.5 * s;
}

/* One evaluation of common_footing_loglik on its prepared context. */
struct FootingCall {
    int model, q, threads;
    double *par, *value, *gradient;
    void *ctx;
};

SEXP run_footing(void *data)
{
    FootingCall *c = (FootingCall *) data;
    if (c->model == 1) {
        mv_fit_set_threads(c->ctx, c->threads);
        *c->value = -mv_fit_objective(c->q, c->par, c->ctx);
    } else if (c->model == 0) {
        *c->value = wishart_limit_loglik((SsFit *) c->ctx, c->par,
                                         c->threads);
    } else {
        ss_fit_set_threads(c->ctx, c->threads);
        *c->value = -ss_fit_objective(c->q, c->par, c->ctx);
        if (c->gradient == NULL)
            return R_NilValue;
        ss_fit_gradient(c->q, c->par, c->gradient, c->ctx);
        for (int k = 0; k < c->q; k++) c->gradient[k] = -c->gradient[k];
    }
    return R_NilValue;
}

void release_footing(void *ctx, Rboolean)
{
    R_chk_free(ctx);
}

} // namespace

namespace {

/* What the chunks of trace_footing_shift share: each group's level
 * (assign_levels) and per level its count's log Gamma_d(k/2) -
 * log Gamma(k d/2). */
struct ShiftPass {
    const double *S, *ss;
    const int *nreps, *level;
    int d;
    R_xlen_t G;
    std::ptrdiff_t chunk;
    const double *gammas;
    double *part;
};

void shift_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *thread)
{
    const ShiftPass *sp = (const ShiftPass *) ctx;
    const int d = sp->d;
    const size_t dd = square_size(d);
    double *Y = (double *) thread->scratch;
    const R_xlen_t g0 = (R_xlen_t) c * sp->chunk;
    const R_xlen_t g1 = g0 + sp->chunk < sp->G ? g0 + sp->chunk : sp->G;
    double s = 0.0;
    for (R_xlen_t g = g0; g < g1; g++) {
        const double k = (double) sp->nreps[g] - 1.0;
        const double ldW = upper_cholesky(sp->S + (size_t) g * dd, Y, d)
                           ? log_det_upper(Y, d) + d * std::log(k)
                           : R_NaN;
        s += (k - d - 1.0) / 2.0 * ldW
             - (k * d / 2.0 - 1.0) * std::log(sp->ss[g])
             - sp->gammas[sp->level[g]];
    }
    sp->part[c] = s;
}

} // namespace

SEXP trace_footing_shift(SEXP S, SEXP nreps, SEXP ss, SEXP dim, SEXP threads)
{
    const int d = Rf_asInteger(dim);
    const R_xlen_t G = XLENGTH(nreps);
    const size_t dd = square_size(d);
    if (d < 1 || G > INT_MAX || XLENGTH(ss) != G ||
        XLENGTH(S) != (R_xlen_t) dd * G)
        Rf_error("a stack of %lld matrices of dimension %d is needed",
                 (long long) G, d);
    if (G == 0)
        return Rf_ScalarReal(0.0);
    const int *n = INTEGER(nreps);
    for (R_xlen_t g = 0; g < G; g++)
        if (n[g] < 2)
            Rf_error("every group needs at least 2 replicates");
    /* the counts' terms once a level, on this thread (lgamma is R's) */
    int nmin;
    long long range;
    const bool use_map = count_range(n, (int) G, &nmin, &range);
    int *level = (int *) R_alloc((size_t) G, sizeof(int));
    int *map = NULL;
    if (use_map) {
        map = (int *) R_alloc((size_t) range + 1, sizeof(int));
        std::memset(map, 0, ((size_t) range + 1) * sizeof(int));
    }
    const int nlevels = assign_levels(n, (int) G, level, map, nmin, use_map);
    double *gammas = (double *) R_alloc((size_t) nlevels, sizeof(double));
    for (R_xlen_t g = 0, seen = 0; g < G; g++) {
        if (level[g] != seen)
            continue;
        const double k = (double) n[g] - 1.0;
        gammas[seen++] = lmgamma(k / 2.0, d) - Rf_lgammafn(k * d / 2.0);
    }
    ShiftPass sp = {REAL(S), REAL(ss), n, level, d, G, 0, gammas, NULL};
    sp.chunk = chunk_groups(20.0 + (double) dd * d);
    const std::ptrdiff_t nchunks = chunk_count(G, sp.chunk);
    sp.part = (double *) R_alloc((size_t) nchunks, sizeof(double));
    void *here = R_alloc(dd, sizeof(double));
    run_chunks_or_here(nchunks, Rf_asInteger(threads), shift_chunk, &sp,
                       dd * sizeof(double), here, true);
    double s = 0.0;
    for (std::ptrdiff_t c = 0; c < nchunks; c++) s += sp.part[c];
    return Rf_ScalarReal(s);
}

SEXP common_footing_loglik(SEXP S, SEXP nreps, SEXP dim, SEXP model,
                           SEXP par, SEXP threads, SEXP with_gradient)
{
    int G = (int) XLENGTH(nreps), d = Rf_asInteger(dim);
    const int m = Rf_asInteger(model);
    FitData data = {REAL(S), &G, &d, INTEGER(nreps)};
    const int q = mv_npar(d);
    /* R's allocations first: nothing of ours is alive if they fail */
    SEXP value = PROTECT(Rf_allocVector(REALSXP, 1));
    const bool grad = m == 2 && Rf_asLogical(with_gradient) == TRUE;
    SEXP gradient = PROTECT(Rf_allocVector(REALSXP, grad ? q : 0));
    SEXP cont = PROTECT(R_MakeUnwindCont());
    /* at least one thread: the chunked sums, the same at any count */
    const int nt = Rf_asInteger(threads);
    FootingCall c = {m, q, nt > 1 ? nt : 1, REAL(par), REAL(value),
                     grad ? REAL(gradient) : NULL, NULL};
    c.ctx = m == 1 ? mv_fit_new_values(&data) : ss_fit_new(&data);
    R_UnwindProtect(run_footing, &c, release_footing, c.ctx, cont);
    if (grad)
        Rf_setAttrib(value, Rf_install("gradient"), gradient);
    UNPROTECT(3);
    return value;
}
