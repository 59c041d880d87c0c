/* Verified fits of the priors.
 *
 * A fit is only reported as converged when it is verified: a finite
 * minimum, a Newton decrement g' H^-1 g small against the minimum (the
 * gradient small on the scale of the Hessian), a positive definite
 * Hessian, and, on the lower bound of the prior df, a likelihood that
 * does not increase away from the bound.  Where a run fails, the fit is
 * retried on standardised summaries (the pooled variance, or each
 * coordinate's pooled standard deviation, made 1), from the optimum found
 * so far, from moment estimates, from zeros, with the other optimiser and
 * from a point near the infinite-df limit; the best verified minimum wins.
 *
 * The limit of infinite prior df (every group's covariance or variance
 * equal to the prior mean, i.e. plain Wishart or chi-square sums) has its
 * maximum likelihood in closed form at the pooled covariance or variance.
 * A fit whose df grows beyond FIT_LARGE_DF cannot be told from the limit
 * by any realistic number of groups, and the objectives lose precision
 * there, so such a run only counts as heading for the limit; the answer
 * is the limit unless a finite fit beats it.
 *
 * Standardising rescales S_g -> D^-1 S_g D^-1 (SS_g -> SS_g / s2): theta
 * moves by a diagonal affine map (log T_kk + log D_k, T_kj * D_j, log b +
 * log s2) and the objective by a constant, so estimates, gradient and
 * Hessian go back to the summaries' own units exactly.  The R-facing fits
 * whiten instead, S_g -> C^-1 S_g C^-T with C the Cholesky factor of the
 * pooled covariance, and so solve the same problem, up to a rotation, in
 * any linear coordinates of the data: theta moves by T -> T C^-T, the
 * estimates go back exactly, the gradient and Hessian by the chain rule.
 *
 * A caller's mask (a study's) fixes parameters at their start: every run,
 * rescues included, keeps them (BFGS only, the optimiser that takes a
 * mask), verification and polish judge and move the free ones, and the
 * limit of infinite df, whose prior mean the fixed parameters do not
 * follow, is no candidate.
 *
 * Frames that reach the optimisers hold no C++ object with a destructor;
 * all storage is the caller's block. */
#include "fitcheck.h"

#include "multivariate.h"
#include "index.h"
#include "scaledshape.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

namespace {

/* A Newton decrement g' H^-1 g up to this part of max(1, |fmin|) counts as
 * converged: BFGS stops once a step gains less than 1e-8 |fmin|, so a fit
 * that could still gain ten times that has stopped early. */
constexpr double DECREMENT_TOL = 1e-7;
/* Starting df of a run near the limit, and of the moment start when the
 * data show no excess spread. */
constexpr double NEAR_LIMIT_DF = 1e3;
/* The moment start keeps the df within these. */
constexpr double MOMENT_DF_MIN = 0.5, MOMENT_DF_MAX = 1e3;
constexpr int MAX_RUNS = 6;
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

double polish_tol(const FitWork *w)
{
    return w->model == PRIOR_SCALEDSHAPE ? SS_POLISH_TOL : POLISH_TOL;
}

int npar(int model, int d)
{
    return model == PRIOR_INVGAMMA ? 2 : mv_npar(d);
}

bool all_finite(const double *x, int n)
{
    for (int i = 0; i < n; i++)
        if (!std::isfinite(x[i]))
            return false;
    return true;
}

/* In-place lower Cholesky factor of the p x p symmetric A (lower triangle
 * read); false when A is not positive definite. */
bool cholesky_lower(double *A, int p)
{
    for (int j = 0; j < p; j++) {
        double s = A[j + p * j];
        for (int k = 0; k < j; k++)
            s -= A[j + p * k] * A[j + p * k];
        if (!(s > 0.0) || !std::isfinite(s))
            return false;
        const double l = std::sqrt(s);
        A[j + p * j] = l;
        for (int i = j + 1; i < p; i++) {
            double t = A[i + p * j];
            for (int k = 0; k < j; k++)
                t -= A[i + p * k] * A[j + p * k];
            A[i + p * j] = t / l;
        }
    }
    return true;
}

/* log det of the d x d positive definite S through its Cholesky factor
 * (NaN when it is not positive definite).  work: d^2. */
double log_det(const double *S, int d, double *work)
{
    std::memcpy(work, S, sizeof(double) * d * d);
    if (!cholesky_lower(work, d))
        return R_NaN;
    double s = 0.0;
    for (int k = 0; k < d; k++)
        s += std::log(work[k + d * k]);
    return 2.0 * s;
}

/* g' H^-1 g with H = L L' (lower factor in L, p x p); tmp: p. */
double newton_decrement(const double *L, const double *g, int p, double *tmp)
{
    double s = 0.0;
    for (int i = 0; i < p; i++) {
        double t = g[i];
        for (int k = 0; k < i; k++)
            t -= L[i + p * k] * tmp[k];
        tmp[i] = t / L[i + p * i];
        s += tmp[i] * tmp[i];
    }
    return s;
}

/* Inverse of trigamma, by Newton's method on 1/trigamma (as limma does). */
double trigamma_inverse(double x)
{
    if (x > 1e7)
        return 1.0 / std::sqrt(x);
    if (x < 1e-6)
        return 1.0 / x;
    double y = 0.5 + 1.0 / x;
    for (int it = 0; it < 50; it++) {
        const double tri = Rf_trigamma(y);
        const double dif = tri * (1.0 - tri / x) / Rf_tetragamma(y);
        y += dif;
        if (-dif / y < 1e-8)
            break;
    }
    return y;
}

/* Scratch of the helpers below, after the verification's p^2 + p doubles
 * and the start of a run (p): d^2 doubles. */
double *matrix_scratch(const FitWork *w)
{
    return w->scratch + w->p * w->p + 2 * w->p;
}

/* Position in theta of T(k, j), k < j: after the df and the d diagonal
 * parameters, row by row. */
int upper_index(int d, int k, int j)
{
    return d + 1 + k * (2 * d - k - 1) / 2 + (j - k - 1);
}

/* theta of T M from theta of T, for the upper triangular d x d M (the
 * df parameter as it is; in place allowed): row k of T M is row k of T
 * times M, so each row of theta maps on its own. */
void map_theta(const FitWork *w, const double *from, double *to,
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
double unit_jacobian(const FitWork *w, int i)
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
int jacobian_column(const FitWork *w, const double *theta, int c, int *rows,
                    double *vals)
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

/* theta~ on the standardised summaries with df parameter exp(theta[0]) =
 * df and Lambda = c * pooled (b = c * pooled for the inverse-gamma). */
void theta_of_scale(const FitWork *w, double df, double c, double *ts)
{
    const int d = w->d;
    ts[0] = std::log(df);
    if (w->model == PRIOR_INVGAMMA) {
        ts[1] = std::log(c * w->pooled[0]);
        return;
    }
    double *L = matrix_scratch(w);
    for (int k = 0; k < d * d; k++)
        L[k] = c * w->pooled[k];
    if (!cholesky_lower(L, d)) {
        for (int k = 0; k < d * d; k++) L[k] = 0.0;
        for (int k = 0; k < d; k++) L[k + d * k] = std::sqrt(c);
    }
    /* T = L' is the upper factor: T(k, j) = L(j, k). */
    for (int k = 0; k < d; k++)
        ts[k + 1] = std::log(L[k + d * k]);
    int i = d + 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++)
            ts[i++] = L[j + d * k];
}

/* theta~ whose prior mean is the pooled covariance or variance of the
 * standardised summaries, with df parameter df: the prior mean is
 * Lambda/(nu - 2d - 2) = Lambda/(df (2d + 2)), or b/(a - 1) with a = df. */
void theta_at_mean(const FitWork *w, double df, double *ts)
{
    const double c = w->model == PRIOR_INVWISHART
                     ? df * (2.0 * w->d + 2.0) : std::fmax(df - 1.0, 1e-3);
    theta_of_scale(w, df, c, ts);
}

void standardise_invgamma(FitWork *w)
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

/* Rescales the covariance summaries by the coordinates' pooled standard
 * deviations D: S~_g = D^-1 S_g D^-1, so that each parameter of T maps to
 * itself alone (log T_kk - log D_k, T_kj / D_j), as a mask that fixes
 * parameters needs: the standardisation of fitwork_standardise. */
void rescale_invwishart(FitWork *w)
{
    const FitData *fd = w->data;
    const int G = w->G, d = w->d, dd = d * d;
    w->diagonal = 1;
    double df = 0.0;
    for (int k = 0; k < d; k++) w->unit[k] = 0.0;
    for (int g = 0; g < G; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        df += k1;
        for (int k = 0; k < d; k++)
            w->unit[k] += k1 * fd->stats[(size_t) g * dd + k + d * k];
    }
    double logdet = 0.0;
    for (int k = 0; k < d; k++) {
        double s = std::sqrt(w->unit[k] / df);
        if (!(s > 0.0) || !std::isfinite(s))
            s = 1.0;
        w->unit[k] = s;
        logdet += std::log(s);
    }
    for (int k = 0; k < dd; k++) w->pooled[k] = 0.0;
    for (int g = 0; g < G; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        const double *S = fd->stats + (size_t) g * dd;
        double *St = w->stdstats + (size_t) g * dd;
        for (int j = 0; j < d; j++)
            for (int i = 0; i < d; i++) {
                St[i + d * j] = S[i + d * j] / w->unit[i] / w->unit[j];
                w->pooled[i + d * j] += k1 * St[i + d * j];
            }
    }
    for (int k = 0; k < dd; k++) w->pooled[k] /= df;
    w->shift = G * (d + 1.0) * logdet;
}

/* Whitens the covariance summaries by C, the lower Cholesky factor of
 * their pooled covariance P = sum (n_g - 1) S_g / sum (n_g - 1):
 * S~_g = C^-1 S_g C^-T, whose pooled covariance is I, so that the fit
 * works on the same problem, up to a rotation, in any linear coordinates
 * of the data (and is as well conditioned as the data allow).  Then
 * Lambda~ = C^-1 Lambda C^-T, i.e. T~ = T C^-T, and the objective moves
 * by G (d + 1) log |C|.  A P that is not positive definite is left to
 * rescale_invwishart. */
void whiten_invwishart(FitWork *w)
{
    const FitData *fd = w->data;
    const int G = w->G, d = w->d, dd = d * d;
    double *C = w->factor, *X = matrix_scratch(w);
    double df = 0.0;
    for (int k = 0; k < dd; k++) C[k] = 0.0;
    for (int g = 0; g < G; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        const double *S = fd->stats + (size_t) g * dd;
        df += k1;
        for (int j = 0; j < d; j++)
            for (int i = j; i < d; i++)
                C[i + d * j] += k1 * S[i + d * j];
    }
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
    for (int k = 0; k < dd; k++) w->pooled[k] = 0.0;
    for (int g = 0; g < G; g++) {
        const double k1 = (double) fd->nreps[g] - 1.0;
        const double *S = fd->stats + (size_t) g * dd;
        double *St = w->stdstats + (size_t) g * dd;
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
        for (int k = 0; k < dd; k++)
            w->pooled[k] += k1 * St[k];
    }
    for (int k = 0; k < dd; k++) w->pooled[k] /= df;
    w->shift = G * (d + 1.0) * logdet;
}

/* Limit negative log-likelihood on the standardised summaries. */
double limit_invgamma_std(const FitWork *w)
{
    const int G = w->G, d = w->d;
    const double s2 = w->pooled[0];
    double s = 0.0;
    for (int g = 0; g < G; g++) {
        const double h = d * ((double) w->data->nreps[g] - 1.0) * 0.5;
        const double ss = w->stdstats[g];
        s += lgamma(h) + h * std::log(2.0 * s2) - (h - 1.0) * std::log(ss)
             + ss / (2.0 * s2);
    }
    return s;
}

double limit_invwishart_std(const FitWork *w)
{
    const int G = w->G, d = w->d, dd = d * d;
    double *work = matrix_scratch(w);
    const double ldpool = log_det(w->pooled, d, work);
    double s = 0.0, ktot = 0.0;
    for (int g = 0; g < G; g++) {
        const double k = (double) w->data->nreps[g] - 1.0;
        const double ldW = log_det(w->stdstats + (size_t) g * dd, d, work)
                           + d * std::log(k);
        s += -(k - d - 1.0) / 2.0 * ldW + k * d / 2.0 * M_LN2
             + k / 2.0 * ldpool + lmgamma(k / 2.0, d);
        ktot += k;
    }
    return s + d * ktot / 2.0;
}

double objective(const FitWork *w, FitData *data, double *theta);

/* Where the moments show no excess spread the start is at the df cap,
 * where the likelihood is flat in the df.  Its profile in t = log df
 * nears the limit as f_inf + A e^-t + B e^-2t, whose curvature
 * e^-t (A + 4 B e^-t) changes sign log 2 beyond the optimum: from more
 * than twice the optimum's df the Hessian is indefinite, and neither
 * Newton steps nor BFGS (whose first steps gain less than its tolerance)
 * get anywhere.  So the df of the start ts is halved along the ray of the
 * pooled mean while that lowers the objective, no lower than
 * MOMENT_DF_MIN: the start ends within a factor 2 of the ray's best df,
 * inside the optimum's basin.  Where the df is best at the cap (or the
 * limit is the answer) the start stays there.  Scratch: w->start. */
void walk_down_ray(FitWork *w, double df, double *ts)
{
    double *trial = w->start;
    double f = objective(w, &w->stdata, ts);
    while (df / 2 >= MOMENT_DF_MIN) {
        theta_at_mean(w, df / 2, trial);
        const double ft = objective(w, &w->stdata, trial);
        if (!(ft < f))
            break;
        f = ft;
        df /= 2;
        std::memcpy(ts, trial, sizeof(double) * w->p);
    }
}

/* The moment start on the standardised summaries: each log variance
 * log(s2_g) (each diagonal element for the inverse-Wishart) has sampling
 * variance trigamma(h_g) and prior variance trigamma(a); the excess of
 * its spread gives a (the inverse-Wishart's diagonal elements have
 * a = (nu - 2d)/2), the pooled summaries give the prior mean.  With no
 * excess, the start walks down from the df cap (walk_down_ray). */
bool moment_start_std(FitWork *w, double *ts)
{
    const int G = w->G, d = w->d;
    const bool mv = w->model != PRIOR_INVGAMMA;
    /* the inverse-gamma model's d may be any int: no square of it */
    const size_t dd = mv ? square_size(d) : 0;
    const int ncoord = mv ? d : 1;
    double excess = 0.0;
    for (int k = 0; k < ncoord; k++) {
        double sum = 0.0, sum2 = 0.0, trisum = 0.0;
        /* the count's terms, again only where the count changes */
        int last_n = 0;
        double shift = 0.0, tri = 0.0;
        for (int g = 0; g < G; g++) {
            const int n = w->data->nreps[g];
            const double n1 = (double) n - 1.0;
            const double h = mv ? n1 / 2.0 : d * n1 / 2.0;
            if (g == 0 || n != last_n) {
                last_n = n;
                shift = Rf_digamma(h);
                tri = Rf_trigamma(h);
            }
            const double x = mv ? w->stdstats[(size_t) g * dd + k + d * k]
                                : w->stdstats[g] / (2.0 * h);
            const double e = std::log(x) - shift + std::log(h);
            sum += e;
            sum2 += e * e;
            trisum += tri;
        }
        const double mean = sum / G;
        excess += (sum2 - G * mean * mean) / (G - 1) - trisum / G;
    }
    excess /= ncoord;
    double a = excess > 0.0 && std::isfinite(excess)
               ? trigamma_inverse(excess) : R_PosInf;
    /* exp(theta0): a for the inverse-gamma and the scaled-shape model,
     * (nu - 2d - 2)/(2d + 2) = (a - 1)/(d + 1) for the inverse-Wishart. */
    double df = w->model == PRIOR_INVWISHART ? (a - 1.0) / (d + 1.0) : a;
    if (!(df >= MOMENT_DF_MIN)) df = MOMENT_DF_MIN;
    const bool no_excess = !(df <= MOMENT_DF_MAX);
    if (no_excess) df = MOMENT_DF_MAX;
    theta_at_mean(w, df, ts);
    if (no_excess)
        walk_down_ray(w, df, ts);
    return no_excess;
}

double objective(const FitWork *w, FitData *data, double *theta)
{
    if (w->model == PRIOR_SCALEDSHAPE)
        return ss_loglik(w->p, theta, data);
    if (w->model == PRIOR_INVWISHART)
        return loglik(w->p, theta, data);
    return loglikEV(w->p, theta, data);
}

/* One optimiser run from theta0 (p values, in the units of data) into
 * run (est, gradient, Hessian); its counters in info.  Returns FIT_START
 * without running when the objective is not finite at theta0 (the
 * optimisers stop with an error there). */
struct RunInfo {
    double f;
    int fail, fncount, grcount, flags, bound, method;
};

int run_fit(FitWork *w, FitData *data, const double *theta0, int method,
            int *mask, int *trace, int grcount_in, double *run, RunInfo *ri)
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
    if (w->model == PRIOR_INVWISHART)
        Fit_MVF1(w->start, trace, data, &ri->f, run, &ri->fail,
                 &ri->fncount, &ri->grcount, mask, &method, run + p,
                 run + 2 * p);
    else if (w->model == PRIOR_SCALEDSHAPE)
        Fit_SS1(w->start, trace, data, &ri->f, run, &ri->fail, &ri->fncount,
                &ri->grcount, mask, &method, run + p, run + 2 * p);
    else
        Fit_F1(w->start, trace, data, &ri->f, run, &ri->fail, &ri->fncount,
               &ri->grcount, mask, &method, run + p, run + 2 * p);
    return 0;
}

/* The objective and gradient that the polish evaluates, on ex. */
struct Evaluator {
    optimfn *fn;
    optimgr *gr;
    void *ex;
};

/* Doubles of scratch that refined_hessian takes for p parameters. */
size_t refine_doubles(int p)
{
    return 2 * (size_t) p * p + 2 * (size_t) p;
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

/* A new Hessian at x: refined along L's directions where the last one was
 * ill-conditioned, else by coordinate differences. */
void fresh_hessian(bool ill, int p, const double *L, double *x,
                   double *g0, double *H, const Evaluator *ev, double *work)
{
    if (ill)
        refined_hessian(p, L, x, g0, H, ev, work);
    else
        forward_difference_hessian(p, x, ev->ex, g0, H, ev->gr);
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
 * elsewhere they come from coordinate differences.
 * Updates run and *f; returns the number of objective evaluations.
 * Scratch: the verification's p^2 + p, the start vector and work
 * (refine_doubles). */
int newton_polish(FitWork *w, const Evaluator *ev, double *run, double *f,
                  double reltol, double *work)
{
    const int p = w->p;
    const size_t runlen = sizeof(double) * (2 * p + p * p);
    double *g = run + p, *H = run + 2 * p;
    double *L = w->scratch, *step = w->scratch + p * p;
    double *trial = w->start, *saved = w->polish;
    const int *free = w->free;
    double *gf = w->free_grad;
    const double scale = std::fmax(1.0, std::fabs(*f));
    int evals = 0;
    double last_dec = R_PosInf;
    bool stale = false;
    free_system(p, free, H, g, L, gf);
    if (!cholesky_lower(L, p))
        return evals;
    const bool ill = ill_conditioned(L, H, p, free);
    if (ill)
        refined_hessian(p, L, run, g, H, ev, work);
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
            break;
        }
        if (dec <= reltol * scale)
            break;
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
            evals++;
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
                evals++;
                if (!(std::isfinite(fl) && fl < fn)) break;
                fn = fl;
                std::memcpy(trial, longer, sizeof(double) * p);
            }
        }
        std::memcpy(saved, run, runlen);
        saved[2 * p + p * p] = *f;
        std::memcpy(run, trial, sizeof(double) * p);
        *f = fn;
        ev->gr(p, run, g, ev->ex);
        /* In the quadratic region the Hessian barely changes: the steps
         * keep it, and it is evaluated once more at the end. */
        stale = quadratic;
        if (!stale)
            fresh_hessian(ill, p, L, run, g, H, ev, work);
    }
    if (stale) {
        free_system(p, free, H, g, L, gf);
        fresh_hessian(ill && cholesky_lower(L, p), p, L, run, g, H, ev,
                      work);
    }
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

void release_context(void *data, Rboolean)
{
    R_chk_free(data);
}

/* Runs body(data) with *ev set to the objective and gradient of w's model
 * on a prepared context of the standardised summaries, which is released
 * afterwards, also when body ends in an R error or an interrupt (which
 * then continues). */
void on_prepared_context(FitWork *w, Evaluator *ev, SEXP (*body)(void *),
                         void *data)
{
    SEXP cont = PROTECT(R_MakeUnwindCont());
    void *ctx;
    if (w->model == PRIOR_INVWISHART) {
        ctx = mv_fit_new(&w->stdata);
        *ev = {mv_fit_objective, mv_fit_gradient, ctx};
    } else if (w->model == PRIOR_SCALEDSHAPE) {
        ctx = ss_fit_new(&w->stdata);
        *ev = {ss_fit_objective, ss_fit_gradient, ctx};
    } else {
        ctx = uv_fit_new(&w->stdata);
        *ev = {uv_fit_objective, uv_fit_gradient, ctx};
    }
    R_UnwindProtect(body, data, release_context, ctx, cont);
    UNPROTECT(1);
}

int polish_std(FitWork *w, double *run, double *f, double reltol)
{
    PolishCall call = {w, run, f, reltol, w->refine, 0, {}};
    on_prepared_context(w, &call.ev, run_polish, &call);
    return call.evals;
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
    c->ev.gr(p, run, run + p, c->ev.ex);
    forward_difference_hessian(p, run, c->ev.ex, run + p, run + 2 * p,
                               c->ev.gr);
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

/* Returns true, with run and ri filled as run_fit and the polish fill
 * them, when the polished point verifies; false (nothing kept) when the
 * optimiser is to run after all. */
bool polished_start_run(FitWork *w, const double *theta, int method,
                        int grcount_in, double *run, RunInfo *ri)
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

} // namespace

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
    /* the scaled-shape model's summaries, its standardisation and its
     * limit are the inverse-Wishart model's */
    if (w->model == PRIOR_INVGAMMA)
        standardise_invgamma(w);
    else
        rescale_invwishart(w);
}

void fitwork_whiten(FitWork *w)
{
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

double limit_loglik(FitWork *w, double *mean)
{
    const int d = w->d;
    if (w->model == PRIOR_INVGAMMA) {
        mean[0] = w->pooled[0] * w->unit[0];
        return limit_invgamma_std(w) + w->shift;
    }
    /* the pooled covariance of the summaries as they are */
    const int dd = d * d;
    double df = 0.0;
    for (int k = 0; k < dd; k++) mean[k] = 0.0;
    for (int g = 0; g < w->G; g++) {
        const double k1 = (double) w->data->nreps[g] - 1.0;
        const double *S = w->data->stats + (size_t) g * dd;
        df += k1;
        for (int k = 0; k < dd; k++) mean[k] += k1 * S[k];
    }
    for (int k = 0; k < dd; k++) mean[k] /= df;
    return limit_invwishart_std(w) + w->shift;
}

void moment_start(FitWork *w, double *theta)
{
    moment_start_std(w, theta);
    std_to_own(w, theta, theta);
}

int verify_fit(int p, double fmin, const double *est, const double *grad,
               const double *hess, int *bound, double *scratch)
{
    return verify_free(p, NULL, fmin, est, grad, hess, bound, scratch);
}

int verify_free(int p, const int *free, double fmin, const double *est,
                const double *grad, const double *hess, int *bound,
                double *scratch)
{
    *bound = 0;
    bool finite = std::isfinite(fmin) && all_finite(est, p);
    for (int j = 0; finite && j < p; j++) {
        if (free != NULL && !free[j])
            continue;
        finite = std::isfinite(grad[j]);
        for (int i = 0; finite && i < p; i++)
            finite = (free != NULL && !free[i]) ||
                     std::isfinite(hess[i + p * j]);
    }
    if (!finite)
        return FIT_NONFINITE;
    const bool df_free = free == NULL || free[0];
    const double df = std::exp(est[0]);
    if (df_free && df > FIT_LARGE_DF)
        return FIT_LARGE;
    const double tol = DECREMENT_TOL * std::fmax(1.0, std::fabs(fmin));
    double *L = scratch, *tmp = scratch + p * p;
    /* On the lower bound only the other parameters have a Newton step; the
     * df must not gain from moving off the bound: d f / d df >= 0.  The
     * parameters judged, in order, and their gradient go to tmp (the
     * decrement's forward solve runs in place there). */
    const int first = df_free && df < FIT_BOUND_DF ? 1 : 0;
    int q = 0;
    for (int j = first; j < p; j++)
        if (free == NULL || free[j])
            tmp[q++] = grad[j];
    for (int j = first, c = 0; j < p; j++) {
        if (free != NULL && !free[j])
            continue;
        for (int i = first, r = 0; i < p; i++)
            if (free == NULL || free[i])
                L[r++ + q * c] = hess[i + p * j];
        c++;
    }
    int problems = 0;
    if (!cholesky_lower(L, q))
        problems |= FIT_HESSIAN;
    else if (newton_decrement(L, tmp, q, tmp) > tol)
        problems |= FIT_GRADIENT;
    if (first) {
        if (grad[0] / df < -tol)
            problems |= FIT_BOUND;
        else if (problems == 0)
            *bound = 1;
    }
    return problems;
}

void checked_fit(FitWork *w, const double *start0, int *trace, int *mask,
                 int method, int grcount_in, double *est, double *gradient,
                 double *hessian, FitOutcome *out)
{
    const int p = w->p;
    double *theta = w->scratch + p * p + p;
    out->attempts = 0;
    out->rescued = 0;
    out->verified = 0;
    out->infinite = 0;
    out->bound = 0;
    out->problems = 0;

    /* Parameters the caller's mask fixes stay at their start in every run
     * (see fix_parameters); in whitened coordinates they would not be
     * parameters of their own. */
    const bool masked = fixes_parameters(start0, mask, method, p);
    if (masked && !w->diagonal)
        rescale_invwishart(w);
    w->free = masked ? mask : w->mask;
    if (masked)
        own_to_std(w, start0, w->fixed);

    /* The limit in the standardised units, where the comparisons are made;
     * every run's minimum is taken to the same units. */
    const double limit_std = w->model == PRIOR_INVGAMMA
                             ? limit_invgamma_std(w)
                             : limit_invwishart_std(w);
    out->limit_min = limit_std + w->shift;
    /* Whether the likelihood is larger at the limit than near it along the
     * ray of the pooled mean (the limit a local maximum there); evaluated
     * once a first run has not settled the fit. */
    bool limit_local = false;

    bool have_best = false, have_any = false, any_large = false;
    RunInfo best = {}, anyinfo = {}, ri = {};
    int best_index = -1, any_index = -1;
    const int other = method ? 0 : 1;
    const bool own_first = start0 != NULL;

    for (int k = 0; k < MAX_RUNS; k++) {
        if (k == 1 && !masked) {
            theta_at_mean(w, NEAR_LIMIT_DF, theta);
            limit_local = !(objective(w, &w->stdata, theta) < limit_std);
        }
        if (k > 0 && (masked ? have_best
                             : settled(have_best, best.f, have_any,
                                       anyinfo.f, any_large, limit_local,
                                       out->limit_min)))
            break;
        /* the start of run k, in standardised units unless run 0 has a
         * start of its own */
        bool own = false, no_excess = false;
        int meth = method;
        int *msk = masked ? mask : w->mask;
        if (k == 0 && start0 != NULL) {
            std::memcpy(theta, start0, sizeof(double) * p);
            own = true;
            msk = mask;
        } else if (k == 0 || (k == 2 && start0 != NULL)) {
            no_excess = moment_start_std(w, theta);
        } else if (k == 1) {
            /* restart from run 0's own optimum, when it has one */
            if (any_index != 0 || (ri.flags & FIT_LARGE) || !own_first)
                continue;
            own_to_std(w, w->anyrun, theta);
        } else if (k == 2) {
            continue;
        } else if (k == 3) {
            for (int i = 0; i < p; i++) theta[i] = 0.0;
        } else if (k == 4) {
            if (masked) continue;
            moment_start_std(w, theta);
            meth = other;
        } else {
            if (limit_local) continue;
            theta_at_mean(w, NEAR_LIMIT_DF, theta);
        }
        if (masked && !own)
            fix_parameters(w, theta);
        FitData *data = own ? w->data : &w->stdata;
        const bool kept = k == 0 && no_excess &&
            polished_start_run(w, theta, meth, grcount_in, w->run, &ri);
        const int start_problem = kept ? 0
            : run_fit(w, data, theta, meth, msk, trace, grcount_in, w->run,
                      &ri);
        if (start_problem) {
            ri.flags = start_problem;
        } else {
            out->attempts++;
            ri.flags = verify_free(p, w->free, ri.f, w->run, w->run + p,
                                   w->run + 2 * p, &ri.bound, w->scratch);
            if (!own && !kept &&
                (ri.flags == FIT_GRADIENT || ri.flags == 0) && !ri.bound) {
                ri.fncount += polish_std(w, w->run, &ri.f, polish_tol(w));
                ri.flags = verify_free(p, w->free, ri.f, w->run, w->run + p,
                                       w->run + 2 * p, &ri.bound,
                                       w->scratch);
            }
            if (!own) {
                run_to_own(w, w->run);
                ri.f += w->shift;
                /* the fixed values exactly as given, not as the units'
                 * round trip leaves them */
                for (int i = 0; masked && i < p; i++)
                    if (!mask[i]) w->run[i] = start0[i];
            }
        }
        if (k == 0) out->problems = ri.flags;
        /* a masked fit headed for large df is the best the fixed
         * parameters allow, kept as an unverified answer */
        if ((ri.flags & FIT_LARGE) && !masked) {
            any_large = true;
        } else if (!start_problem && std::isfinite(ri.f) &&
                   all_finite(w->run, p)) {
            if (!have_any || ri.f < anyinfo.f) {
                have_any = true;
                anyinfo = ri;
                any_index = k;
                copy_run(w, w->run, w->anyrun);
            }
            if (ri.flags == 0 && (!have_best || ri.f < best.f)) {
                have_best = true;
                best = ri;
                best_index = k;
                copy_run(w, w->run, w->best);
            }
        }
    }

    const bool finite_better = have_best &&
                               (masked || best.f < out->limit_min);
    const bool unverified_better = have_any &&
                                   (masked || anyinfo.f < out->limit_min);
    if (finite_better) {
        copy_run(w, w->best, w->run);
        ri = best;
        out->verified = 1;
        out->bound = best.bound;
        out->rescued = best_index != 0;
    } else if (!unverified_better && (any_large || have_any)) {
        out->verified = 1;
        out->infinite = 1;
        out->rescued = 1;
        /* theta[1..] stand for the limit's prior mean itself */
        theta_of_scale(w, 1.0, 1.0, theta);
        theta[0] = R_PosInf;
        std_to_own(w, theta, w->run);
        for (int i = 0; i < p + p * p; i++) w->run[p + i] = R_NaN;
        ri.f = out->limit_min;
        if (have_any) {
            ri.fail = anyinfo.fail;
            ri.fncount = anyinfo.fncount;
            ri.grcount = anyinfo.grcount;
            ri.method = anyinfo.method;
        }
    } else {
        /* nothing verified: the best run found, reported as such */
        if (have_any) {
            copy_run(w, w->anyrun, w->run);
            ri = anyinfo;
            out->rescued = any_index != 0;
        } else {
            for (int i = 0; i < 2 * p + p * p; i++) w->run[i] = R_NaN;
            ri.f = R_NaN;
            ri.flags = out->problems;
            out->rescued = 1;
        }
    }
    std::memcpy(est, w->run, sizeof(double) * p);
    std::memcpy(gradient, w->run + p, sizeof(double) * p);
    std::memcpy(hessian, w->run + 2 * p, sizeof(double) * p * p);
    out->final_problems = out->verified ? 0 : ri.flags;
    out->fmin = ri.f;
    out->fail = ri.fail;
    out->fncount = ri.fncount;
    out->grcount = ri.grcount;
    out->method = ri.method;
}

void Fit_verified(int *model, double *stats, int *ngroups, int *dim,
                  int *nreps, int *trace, int *method, int *zero_first,
                  double *est, double *fmin, double *gradient,
                  double *hessian, int *optim, int *outcome, double *limit)
{
    FitData data = {stats, ngroups, dim, nreps};
    FitWork w;
    const int m = *model == PRIOR_INVWISHART ? PRIOR_INVWISHART
                                             : PRIOR_INVGAMMA;
    double *block = (double *) S_alloc((long) fitwork_doubles(m, *ngroups,
                                                              *dim),
                                       sizeof(double));
    int *iblock = (int *) S_alloc((long) fitwork_ints(m, *dim), sizeof(int));
    fitwork_setup(&w, block, iblock, m, &data);
    /* the R-facing fit whitens, so that it is the same in any linear
     * coordinates; the studies' way (zero_first) rescales, as the studies
     * do */
    if (!*zero_first)
        fitwork_whiten(&w);
    FitOutcome out;
    /* the studies' first run: from zeros, on the summaries as they are */
    double *zeros = (double *) S_alloc(w.p, sizeof(double));
    checked_fit(&w, *zero_first ? zeros : NULL, trace, w.mask,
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
    limit[0] = limit_loglik(&w, limit + 1);
}
