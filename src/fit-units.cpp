/* The verified fit's working block and units.
 *
 * Standardising rescales S_g -> D^-1 S_g D^-1 (SS_g -> SS_g / s2): theta
 * moves by a diagonal affine map (log T_kk + log D_k, T_kj * D_j, log b +
 * log s2) and the objective by a constant, so estimates, gradient and
 * Hessian go back to the summaries' own units exactly.  The R-facing fits
 * whiten instead, S_g -> C^-1 S_g C^-T with C the Cholesky factor of the
 * pooled covariance, and so solve the same problem, up to a rotation, in
 * any linear coordinates of the data: theta moves by T -> T C^-T, the
 * estimates go back exactly, the gradient and Hessian by the chain rule. */
#include "fit-internal.h"

#include "index.h"
#include "multivariate.h"

#include <R.h>

#include <cmath>
#include <cstring>

namespace verified {

int npar(int model, int d)
{
    return model == PRIOR_INVGAMMA ? 2 : mv_npar(d);
}

/* Scratch of the helpers below, after the verification's p^2 + p doubles
 * and the start of a run (p): d^2 doubles. */
double *matrix_scratch(const FitWork *w)
{
    return w->scratch + w->p * w->p + 2 * w->p;
}

/* Position in theta of T(k, j), k < j: after the df and the d diagonal
 * parameters, row by row. */
static int upper_index(int d, int k, int j)
{
    return d + 1 + k * (2 * d - k - 1) / 2 + (j - k - 1);
}

/* theta of T M from theta of T, for the upper triangular d x d M (the
 * df parameter as it is; in place allowed): row k of T M is row k of T
 * times M, so each row of theta maps on its own. */
static void map_theta(const FitWork *w, const double *from, double *to,
                      const double *M)
{
    const int d = w->d;
    double *row = matrix_scratch(w);
    to[0] = from[0];
    for (int k = 0; k < d; k++) {
        row[k] = std::exp(from[k + 1]);
        for (int j = k + 1; j < d; j++)
            row[j] = from[upper_index(d, k, j)];
        to[k + 1] = from[k + 1] + std::log(M[k + d * k]);
        for (int j = k + 1; j < d; j++) {
            double s = 0.0;
            for (int m = k; m <= j; m++)
                if (M[m + d * j] != 0.0)
                    s += row[m] * M[m + d * j];
            to[upper_index(d, k, j)] = s;
        }
    }
}

/* Jacobian d theta_i / d theta~_i of a rescaling (diagonal): the
 * standard deviation D_j for T(k, j), 1 for the rest. */
static double unit_jacobian(const FitWork *w, int i)
{
    if (w->model == PRIOR_INVGAMMA || i <= w->d)
        return 1.0;
    int m = i - w->d - 1;
    for (int k = 0; k < w->d; k++)
        for (int j = k + 1; j < w->d; j++, m--)
            if (m == 0)
                return w->unit[j];
    return 1.0;
}

/* theta in own units from theta~ on the standardised summaries (in place
 * allowed), and back: the inverse-gamma scale by the pooled variance,
 * the inverse-Wishart (scaled-shape) T by the whitening factor, or
 * parameter by parameter after a rescaling. */
void std_to_own(const FitWork *w, const double *ts, double *t)
{
    if (w->model != PRIOR_INVGAMMA && !w->diagonal) {
        map_theta(w, ts, t, w->to_own);
        return;
    }
    t[0] = ts[0];
    if (w->model == PRIOR_INVGAMMA) {
        t[1] = ts[1] + std::log(w->unit[0]);
        return;
    }
    for (int k = 0; k < w->d; k++)
        t[k + 1] = ts[k + 1] + std::log(w->unit[k]);
    for (int i = w->d + 1; i < w->p; i++)
        t[i] = ts[i] * unit_jacobian(w, i);
}

void own_to_std(const FitWork *w, const double *t, double *ts)
{
    if (w->model != PRIOR_INVGAMMA && !w->diagonal) {
        map_theta(w, t, ts, w->to_std);
        return;
    }
    ts[0] = t[0];
    if (w->model == PRIOR_INVGAMMA) {
        ts[1] = t[1] - std::log(w->unit[0]);
        return;
    }
    for (int k = 0; k < w->d; k++)
        ts[k + 1] = t[k + 1] - std::log(w->unit[k]);
    for (int i = w->d + 1; i < w->p; i++)
        ts[i] = t[i] / unit_jacobian(w, i);
}

/* The nonzeros of column c of J = d theta~ / d theta at theta (own units)
 * into rows and vals; returns their number (at most d + 1).  theta~ of
 * T~ = T U (U = to_std): log T~_kk = theta_k + log U_kk, and
 * T~_kj = exp(theta_k) U_kj + sum_{k < m <= j} T_km U_mj. */
static int jacobian_column(const FitWork *w, const double *theta, int c,
                           int *rows, double *vals)
{
    const int d = w->d;
    const double *U = w->to_std;
    int nz = 0;
    if (c == 0) {
        rows[0] = 0;
        vals[0] = 1.0;
        return 1;
    }
    if (c <= d) {
        const int k = c - 1;
        const double t = std::exp(theta[c]);
        rows[nz] = c;
        vals[nz++] = 1.0;
        for (int j = k + 1; j < d; j++)
            if (U[k + d * j] != 0.0) {
                rows[nz] = upper_index(d, k, j);
                vals[nz++] = t * U[k + d * j];
            }
        return nz;
    }
    /* c is T(k, m): it enters T~_kj for j >= m */
    int k = 0, m = 0;
    for (int kk = 0, i = d + 1; kk < d && m == 0; kk++)
        for (int mm = kk + 1; mm < d; mm++, i++)
            if (i == c) {
                k = kk;
                m = mm;
                break;
            }
    for (int j = m; j < d; j++)
        if (U[m + d * j] != 0.0) {
            rows[nz] = upper_index(d, k, j);
            vals[nz++] = U[m + d * j];
        }
    return nz;
}

/* A run's est, gradient and Hessian (run layout: est p, gradient p,
 * Hessian p^2) from standardised to own units, in place, by the chain
 * rule: g = J' g~ and H = J' H~ J + sum_i g~_i d^2 theta~_i / d theta^2,
 * whose only second derivatives are d^2 T~_kj / d theta_k^2 =
 * exp(theta_k) U_kj; after a rescaling, J is diagonal.  Scratch:
 * w->refine (2 p^2 + 2 p), w->index. */
void run_to_own(FitWork *w, double *run)
{
    const int p = w->p, d = w->d;
    double *g = run + p, *H = run + 2 * p;
    std_to_own(w, run, run);
    if (w->model == PRIOR_INVGAMMA || w->diagonal) {
        for (int i = 0; i < p; i++) {
            const double ji = unit_jacobian(w, i);
            g[i] /= ji;
            for (int j = 0; j < p; j++)
                H[i + p * j] /= ji * unit_jacobian(w, j);
        }
        return;
    }
    double *M = w->refine, *gs = w->refine + p * p;
    double *vals = gs + p;
    int *rows = w->index;
    std::memcpy(gs, g, sizeof(double) * p);
    /* M = H~ J, column by column */
    for (int c = 0; c < p; c++) {
        double *mc = M + p * c;
        for (int i = 0; i < p; i++) mc[i] = 0.0;
        const int nz = jacobian_column(w, run, c, rows, vals);
        for (int t = 0; t < nz; t++) {
            const double *hr = H + p * rows[t];
            for (int i = 0; i < p; i++) mc[i] += hr[i] * vals[t];
        }
    }
    /* g = J' g~ and the upper triangle of H = J' M, mirrored */
    for (int c = 0; c < p; c++) {
        const int nz = jacobian_column(w, run, c, rows, vals);
        double s = 0.0;
        for (int t = 0; t < nz; t++) s += vals[t] * gs[rows[t]];
        g[c] = s;
        for (int c2 = c; c2 < p; c2++) {
            const double *mc2 = M + p * c2;
            double h = 0.0;
            for (int t = 0; t < nz; t++) h += vals[t] * mc2[rows[t]];
            H[c + p * c2] = h;
        }
    }
    for (int k = 0; k < d; k++) {
        double s = 0.0;
        for (int j = k + 1; j < d; j++)
            if (w->to_std[k + d * j] != 0.0)
                s += gs[upper_index(d, k, j)] * std::exp(run[k + 1]) *
                     w->to_std[k + d * j];
        H[(k + 1) + p * (k + 1)] += s;
    }
    for (int c = 0; c < p; c++)
        for (int c2 = c + 1; c2 < p; c2++) H[c2 + p * c] = H[c + p * c2];
}

static void standardise_invgamma(FitWork *w)
{
    const FitData *fd = w->data;
    const int G = w->G, d = w->d;
    double sum = 0.0, df = 0.0;
    for (int g = 0; g < G; g++) {
        sum += fd->stats[g];
        df += d * ((double) fd->nreps[g] - 1.0);
    }
    double s2 = sum / df;
    if (!(s2 > 0.0) || !std::isfinite(s2))
        s2 = 1.0;
    w->unit[0] = s2;
    double pooled = 0.0;
    for (int g = 0; g < G; g++) {
        w->stdstats[g] = fd->stats[g] / s2;
        pooled += w->stdstats[g];
    }
    w->pooled[0] = pooled / df;
    w->shift = G * std::log(s2);
}

/* The standardisation's passes over groups g0 .. g1 - 1 (setup_sums
 * runs them over all groups, or in chunks on a threaded fit's threads):
 * their sums, each from zero in group order. */

/* sum (n_g - 1), then sum (n_g - 1) S_g(k, k) for each k. */
static void variance_sums(const FitWork *w, const void *, int g0, int g1,
                          double *sums, double *)
{
    const FitData *fd = w->data;
    const int d = w->d, dd = d * d;
    for (int k = 0; k <= d; k++) sums[k] = 0.0;
    for (int g = g0; g < g1; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        sums[0] += k1;
        for (int k = 0; k < d; k++)
            sums[k + 1] += k1 * fd->stats[(size_t) g * dd + k + d * k];
    }
}

/* The groups' rescaled S~_g = D^-1 S_g D^-1 (D: w->unit), and sum
 * (n_g - 1) S~_g. */
static void rescaled_sums(const FitWork *w, const void *, int g0, int g1,
                          double *sums, double *)
{
    const FitData *fd = w->data;
    const int d = w->d, dd = d * d;
    for (int k = 0; k < dd; k++) sums[k] = 0.0;
    for (int g = g0; g < g1; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        const double *S = fd->stats + (size_t) g * dd;
        double *St = w->stdstats + (size_t) g * dd;
        for (int j = 0; j < d; j++)
            for (int i = 0; i < d; i++) {
                St[i + d * j] = S[i + d * j] / w->unit[i] / w->unit[j];
                sums[i + d * j] += k1 * St[i + d * j];
            }
    }
}

/* Rescales the covariance summaries by the coordinates' pooled standard
 * deviations D: S~_g = D^-1 S_g D^-1, so that each parameter of T maps to
 * itself alone (log T_kk - log D_k, T_kj / D_j), as a mask that fixes
 * parameters needs: the standardisation of fitwork_standardise. */
void rescale_invwishart(FitWork *w)
{
    const int G = w->G, d = w->d, dd = d * d;
    w->diagonal = 1;
    /* sum (n_g - 1) and the d sums of (n_g - 1) S_g(k, k), in the
     * scratch, which holds p^2 + 2p + d^2 >= d + 1 doubles */
    double *sums = w->scratch;
    setup_sums(w, 4.0 + d, variance_sums, NULL, (size_t) d + 1, 0, sums,
               NULL);
    const double df = sums[0];
    double logdet = 0.0;
    for (int k = 0; k < d; k++) {
        double s = std::sqrt(sums[k + 1] / df);
        if (!(s > 0.0) || !std::isfinite(s))
            s = 1.0;
        w->unit[k] = s;
        logdet += std::log(s);
    }
    setup_sums(w, 4.0 + 3.0 * dd, rescaled_sums, NULL, (size_t) dd, 0,
               w->pooled, NULL);
    for (int k = 0; k < dd; k++) w->pooled[k] /= df;
    w->shift = G * (d + 1.0) * logdet;
}

/* sum (n_g - 1), then sum (n_g - 1) S_g, lower triangle (upper: 0). */
static void covariance_sums(const FitWork *w, const void *, int g0, int g1,
                            double *sums, double *)
{
    const FitData *fd = w->data;
    const int d = w->d, dd = d * d;
    double *C = sums + 1;
    for (int k = 0; k <= dd; k++) sums[k] = 0.0;
    for (int g = g0; g < g1; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        const double *S = fd->stats + (size_t) g * dd;
        sums[0] += k1;
        for (int j = 0; j < d; j++)
            for (int i = j; i < d; i++)
                C[i + d * j] += k1 * S[i + d * j];
    }
}

/* One group's whitened S~ = C^-1 S C^-T (U = C^-T, upper, as
 * whiten_invwishart makes it; X: d x d scratch). */
static void whiten_group(const double *S, const double *U, int d, double *X,
                         double *St)
{
    /* X = C^-1 S (C^-1 lower: (C^-1)_im = U(m, i), m <= i) */
    for (int j = 0; j < d; j++)
        for (int i = 0; i < d; i++) {
            double t = 0.0;
            for (int m = 0; m <= i; m++)
                t += U[m + d * i] * S[m + d * j];
            X[i + d * j] = t;
        }
    /* S~ = X C^-T, upper triangle, mirrored */
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double t = 0.0;
            for (int m = 0; m <= j; m++)
                t += X[i + d * m] * U[m + d * j];
            St[i + d * j] = t;
            St[j + d * i] = t;
        }
}

/* The groups' whitened S~_g, and sum (n_g - 1) S~_g; X: d x d scratch. */
static void whitened_sums(const FitWork *w, const void *, int g0, int g1,
                          double *sums, double *X)
{
    const FitData *fd = w->data;
    const int d = w->d, dd = d * d;
    for (int k = 0; k < dd; k++) sums[k] = 0.0;
    for (int g = g0; g < g1; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        double *St = w->stdstats + (size_t) g * dd;
        whiten_group(fd->stats + (size_t) g * dd, w->to_std, d, X, St);
        for (int k = 0; k < dd; k++)
            sums[k] += k1 * St[k];
    }
}

/* Whitens the covariance summaries by C, the lower Cholesky factor of
 * their pooled covariance P = sum (n_g - 1) S_g / sum (n_g - 1):
 * S~_g = C^-1 S_g C^-T, whose pooled covariance is I, so that the fit
 * works on the same problem, up to a rotation, in any linear coordinates
 * of the data (and is as well conditioned as the data allow).  Then
 * Lambda~ = C^-1 Lambda C^-T, i.e. T~ = T C^-T, and the objective moves
 * by G (d + 1) log |C|.  A P that is not positive definite is left to
 * rescale_invwishart. */
static void whiten_invwishart(FitWork *w)
{
    const int G = w->G, d = w->d, dd = d * d;
    double *C = w->factor, *X = matrix_scratch(w);
    /* sum (n_g - 1), then the lower triangle of sum (n_g - 1) S_g */
    double *sums = (double *) R_alloc((size_t) dd + 1, sizeof(double));
    setup_sums(w, 4.0 + dd, covariance_sums, NULL, (size_t) dd + 1, 0,
               sums, NULL);
    const double df = sums[0];
    for (int k = 0; k < dd; k++) C[k] = sums[k + 1];
    for (int j = 0; j < d; j++)
        for (int i = j; i < d; i++)
            C[i + d * j] /= df;
    if (!cholesky_lower(C, d)) {
        rescale_invwishart(w);
        return;
    }
    w->diagonal = 0;
    /* to_own = C' and to_std = C^-T (upper triangular), C^-1 by forward
     * substitution, column by column of the identity */
    double *V = w->to_own, *U = w->to_std;
    double logdet = 0.0;
    for (int k = 0; k < dd; k++) {
        V[k] = 0.0;
        U[k] = 0.0;
    }
    for (int j = 0; j < d; j++) {
        logdet += std::log(C[j + d * j]);
        for (int i = 0; i <= j; i++)
            V[i + d * j] = C[j + d * i];
    }
    for (int c = 0; c < d; c++)
        for (int i = c; i < d; i++) {
            double t = i == c ? 1.0 : 0.0;
            for (int m = c; m < i; m++)
                t -= C[i + d * m] * U[c + d * m];
            U[c + d * i] = t / C[i + d * i];   /* (C^-1)_ic at (c, i) */
        }
    setup_sums(w, 4.0 + 2.0 * dd * d, whitened_sums, NULL, (size_t) dd,
               (size_t) dd, w->pooled, X);
    for (int k = 0; k < dd; k++) w->pooled[k] /= df;
    w->shift = G * (d + 1.0) * logdet;
}

} // namespace verified

using namespace verified;

/* Coordinates the standardisation and the scratch of the helpers work
 * over: d for the covariance models, one for the inverse-gamma model,
 * whose summaries are one number a group whatever d is. */
static size_t coordinates_of(int model, int d)
{
    return model == PRIOR_INVGAMMA ? 1 : (size_t) d;
}

size_t fitwork_doubles(int model, int G, int d)
{
    const size_t p = (size_t) npar(model, d);
    const size_t c = coordinates_of(model, d), cc = c * c;
    const size_t stats = model == PRIOR_INVGAMMA ? (size_t) G
                                                 : (size_t) G * d * d;
    return stats + c + 4 * cc + p + 4 * (2 * p + p * p) + 1
           + (p * p + 2 * p + cc) + 2 * p + refine_doubles((int) p);
}

double *fitwork_block(int model, int G, int d)
{
    const size_t stats = model == PRIOR_INVGAMMA ? (size_t) G
                                                 : (size_t) G * d * d;
    const size_t all = fitwork_doubles(model, G, d);
    double *block = (double *) R_alloc(all, sizeof(double));
    std::memset(block + stats, 0, (all - stats) * sizeof(double));
    return block;
}

size_t fitwork_ints(int model, int d)
{
    return 2 * (size_t) npar(model, d);
}

void fitwork_setup(FitWork *w, double *block, int *iblock, int model,
                   FitData *data)
{
    fitwork_layout(w, block, iblock, model, data);
    fitwork_standardise(w);
}

void fitwork_standardise(FitWork *w)
{
    /* a shared context belongs to the summaries as they were */
    fitwork_release_context(w);
    /* the scaled-shape model's summaries, its standardisation and its
     * limit are the inverse-Wishart model's */
    if (w->model == PRIOR_INVGAMMA)
        standardise_invgamma(w);
    else
        rescale_invwishart(w);
}

void fitwork_whiten(FitWork *w)
{
    fitwork_release_context(w);
    if (w->model != PRIOR_INVGAMMA)
        whiten_invwishart(w);
}

void fitwork_layout(FitWork *w, double *block, int *iblock, int model,
                    FitData *data)
{
    const int G = *data->ngroups, d = *data->dim;
    const int p = npar(model, d);
    const size_t c = coordinates_of(model, d), cc = c * c;
    const size_t runlen = 2 * (size_t) p + p * p;
    w->model = model;
    w->diagonal = 1;
    w->bounded = 0;
    w->first_start = 0;
    w->threads = 0;
    w->context = NULL;
    w->objective_evals = 0;
    w->gradient_evals = 0;
    w->p = p;
    w->G = G;
    w->d = d;
    w->data = data;
    w->mask = iblock;
    for (int i = 0; i < p; i++) w->mask[i] = 1;
    w->free = w->mask;
    w->index = iblock + p;
    double *next = block;
    w->stdstats = next;
    next += model == PRIOR_INVGAMMA ? (size_t) G : (size_t) G * d * d;
    w->unit = next;
    next += c;
    w->factor = next;
    next += cc;
    w->to_std = next;
    next += cc;
    w->to_own = next;
    next += cc;
    w->pooled = next;
    next += cc;
    w->start = next;
    next += p;
    w->run = next;
    next += runlen;
    w->best = next;
    next += runlen;
    w->anyrun = next;
    next += runlen;
    w->polish = next;
    next += runlen + 1;
    w->scratch = next;
    next += p * p + 2 * p + cc;
    w->fixed = next;
    next += p;
    w->free_grad = next;
    next += p;
    w->refine = next;
    w->stdata.stats = w->stdstats;
    w->stdata.ngroups = data->ngroups;
    w->stdata.dim = data->dim;
    w->stdata.nreps = data->nreps;
}
