/* Verification of a fit and the small linear algebra it shares with the
 * rest of the verified fit: a fit counts only with a finite minimum, a
 * Newton decrement g' H^-1 g small against the minimum, a positive
 * definite Hessian and, on the lower bound of the prior df, a likelihood
 * that does not increase away from the bound. */
#include "fit-internal.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rmath.h>

namespace {

/* A Newton decrement g' H^-1 g up to this part of max(1, |fmin|) counts as
 * converged: BFGS stops once a step gains less than 1e-8 |fmin|, so a fit
 * that could still gain ten times that has stopped early. */
constexpr double DECREMENT_TOL = 1e-7;

} // namespace

namespace verified {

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

} // namespace verified

using verified::all_finite;
using verified::cholesky_lower;
using verified::newton_decrement;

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
