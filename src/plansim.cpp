/* Data sets of a planned experiment, drawn from fitted priors.  Per data
 * set the draws come in three passes over the groups, so that data sets
 * of different sizes drawn from one stream share their covariances and
 * the standardised noise of their estimates (common random numbers): the
 * groups' covariances first, then the estimates' normals, then the
 * residual Wishart matrices, whose draws depend on the residual df. */
#include <cmath>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "matrix.h"
#include "plansim.h"
#include "random.h"

/* One group's covariance Sigma (d x d) under the prior: with an outlier
 * component (share > 0) one uniform first, the group an outlier when it is
 * below the share; then the inverse-Wishart draw Sigma = inv(P), P Wishart
 * with wdf = nu - d - 1 df and scale Lambda^-1 (Bartlett, factor V), or
 * the scaled draw Sigma = M / x, x gamma with shape a and rate b; an
 * outlier's Sigma is multiplied by kappa.  A prior of infinite df takes
 * Sigma = M (or b M) and draws nothing but the uniform.  P: d x d
 * scratch. */
void plan_covariance(const PlanPrior *pr, double *P, double *Sigma)
{
    int d = pr->d;
    const int dd = d * d;
    double factor = 1.0;
    if (pr->share > 0 && unif_rand() < pr->share)
        factor = pr->kappa;
    if (pr->family == PLAN_INVWISHART) {
        if (pr->fixed) {
            for (int i = 0; i < dd; i++)
                Sigma[i] = pr->M[i];
        } else {
            double wdf = pr->wdf;
            rwishart1(&wdf, &d, pr->V, P);
            matinv(P, Sigma, &d);
        }
    } else {
        double s = pr->fixed ? pr->scale
                             : 1.0 / Rf_rgamma(pr->shape, 1.0 / pr->scale);
        for (int i = 0; i < dd; i++)
            Sigma[i] = s * pr->M[i];
    }
    if (factor != 1.0)
        for (int i = 0; i < dd; i++)
            Sigma[i] *= factor;
}

/* The prior's constants: for a finite inverse-Wishart prior the upper
 * Cholesky factor V of Lambda^-1, so that the Wishart draw with factor V
 * has scale Lambda^-1.  tmp, inv: d x d scratch. */
static void plan_prior_setup(PlanPrior *pr, int family, const double *par,
                             const double *M, const double *outlier, int d,
                             double *V, double *tmp, double *inv)
{
    pr->family = family;
    pr->d = d;
    pr->M = M;
    pr->V = V;
    pr->share = outlier[0];
    pr->kappa = outlier[1];
    pr->wdf = 0;
    pr->shape = par[0];
    pr->scale = par[1];
    pr->fixed = !R_FINITE(par[0]);
    if (family == PLAN_INVWISHART && !pr->fixed) {
        pr->wdf = par[0] - d - 1;
        for (int i = 0; i < d * d; i++)
            tmp[i] = M[i];
        matinv(tmp, inv, &d);
        chol(inv, V, &d);
    }
}

/* .Call entry: one data set of G groups.  family: 0 (scaled: inverse-gamma
 * variance times the shape matrix M; M = I is the common-variance model)
 * or 1 (inverse-Wishart, M = Lambda, or the mean covariance when nu is
 * infinite).  par: (nu, unused) or (shape a, scale b; b the variance when
 * a is infinite).  outlier: (share, kappa).  v: the estimate's unscaled
 * variance; df: the residual df k >= 1; mu: G x d true effects.
 * Returns list(est = G x d, W = d x d x G, ss = G): est_g = mu_g + sqrt(v)
 * U_g' z_g with U_g'U_g = Sigma_g, W_g Wishart with k df and scale
 * Sigma_g, ss_g = tr(W_g).  The caller has checked every argument. */
SEXP plan_draw_set(SEXP family, SEXP par, SEXP M, SEXP outlier, SEXP v,
                   SEXP df, SEXP mu)
{
    int d = Rf_nrows(M);
    const int G = Rf_nrows(mu);
    const size_t dd = (size_t) d * d;
    const double sv = std::sqrt(Rf_asReal(v));
    double k = Rf_asInteger(df);

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP est = Rf_allocMatrix(REALSXP, G, d);
    SET_VECTOR_ELT(res, 0, est);
    SEXP W = Rf_alloc3DArray(REALSXP, d, d, G);
    SET_VECTOR_ELT(res, 1, W);
    SEXP ss = Rf_allocVector(REALSXP, G);
    SET_VECTOR_ELT(res, 2, ss);
    SEXP names = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(res, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("est"));
    SET_STRING_ELT(names, 1, Rf_mkChar("W"));
    SET_STRING_ELT(names, 2, Rf_mkChar("ss"));

    /* R_alloc: released by R when the call returns or jumps */
    double *U = (double *) R_alloc(dd * (G > 0 ? G : 1), sizeof(double));
    double *work = (double *) R_alloc(5 * dd + d, sizeof(double));
    double *P = work, *Sigma = work + dd, *V = work + 2 * dd;
    double *tmp = work + 3 * dd, *inv = work + 4 * dd, *z = work + 5 * dd;
    PlanPrior pr;
    plan_prior_setup(&pr, Rf_asInteger(family), REAL(par), REAL(M),
                     REAL(outlier), d, V, tmp, inv);

    const double *m = REAL(mu);
    double *e = REAL(est), *w = REAL(W), *s = REAL(ss);
    GetRNGstate();
    for (int g = 0; g < G; g++) {
        plan_covariance(&pr, P, Sigma);
        chol(Sigma, U + dd * g, &d);
    }
    for (int g = 0; g < G; g++) {
        const double *Ug = U + dd * g;
        rnormn(&d, z);
        for (int r = 0; r < d; r++) {
            double t = 0.0;
            for (int c = 0; c <= r; c++)
                t += Ug[c + d * r] * z[c];
            e[g + (size_t) G * r] = m[g + (size_t) G * r] + sv * t;
        }
    }
    for (int g = 0; g < G; g++) {
        double *Wg = w + dd * g;
        rwishart1(&k, &d, U + dd * g, Wg);
        double t = 0.0;
        for (int r = 0; r < d; r++)
            t += Wg[r + d * r];
        s[g] = t;
    }
    PutRNGstate();
    UNPROTECT(1);
    return res;
}
