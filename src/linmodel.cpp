/* Linear models of designed experiments, group by group, in one native
 * pass, and the statistics of contrasts and of joint tests under the
 * fitted priors.
 *
 * The regression runs on an orthogonal factor X_g = Z Gamma of the
 * group's design rows (modified Gram-Schmidt, twice), so that with the
 * intercept-only design the coefficient is the mean and the residuals the
 * deviations of groupsummary, computed in the same order: the one-sample
 * summaries come out bit for bit.  Groups with every unit share the
 * factor of the full design; a group with missing units gets its own.
 *
 * All scratch comes from R_alloc, taken before the first group, which R
 * reclaims when the call returns or an error or interrupt unwinds it; no
 * C++ object lives across an R call. */
#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "linmodel.h"
#include "matrix.h"

namespace {

/* Groups between two checks for a user interrupt. */
constexpr R_xlen_t INTERRUPT_EVERY = 1 << 16;

/* Most Jacobi sweeps; a symmetric matrix of a few dozen rows converges
 * in under ten. */
constexpr int MAX_SWEEPS = 60;

double *scratch(size_t n)
{
    return (double *) R_alloc(n + 1, sizeof(double));
}

/* The component of largest absolute value, with its sign: the effect of
 * groupstats (ties to the first; NaN never taken; 0 when all are 0). */
double largest_effect(const double *x, int d)
{
    double w = 0.0, sign = 1.0;
    for (int r = 0; r < d; r++) {
        const double a = std::fabs(x[r]);
        if (a > w) {
            w = a;
            sign = x[r] > 0 ? 1.0 : -1.0;
        }
    }
    return w * sign;
}

/* Solves L y = b in place (L lower triangular, n x n). */
void forward_solve(const double *L, int n, double *b)
{
    for (int i = 0; i < n; i++) {
        double t = b[i];
        for (int j = 0; j < i; j++)
            t -= L[i + (size_t) n * j] * b[j];
        b[i] = t / L[i + (size_t) n * i];
    }
}

/* L^{-1} H L^{-T} (n x n, symmetrised) for the Cholesky factor L of A:
 * the matrix whose eigenvalues are those of A^{-1}H.  T (n x n):
 * scratch. */
void whitened(const double *L, const double *H, int n, double *T, double *M)
{
    const size_t nn = (size_t) n * n;
    std::memcpy(T, H, nn * sizeof(double));
    for (int c = 0; c < n; c++)
        forward_solve(L, n, T + (size_t) n * c);
    /* M = L^{-1} T', row c of T solved as a column */
    for (int c = 0; c < n; c++) {
        for (int i = 0; i < n; i++)
            M[i + (size_t) n * c] = T[c + (size_t) n * i];
        forward_solve(L, n, M + (size_t) n * c);
    }
    for (int c = 0; c < n; c++)
        for (int i = 0; i < c; i++) {
            const double s = 0.5 * (M[i + (size_t) n * c] +
                                    M[c + (size_t) n * i]);
            M[i + (size_t) n * c] = s;
            M[c + (size_t) n * i] = s;
        }
}

/* x'A^{-1}x by the LU inverse of A (overwritten), summed as groupstats
 * sums it, so that the one-sample case gives its numbers.  Ainv (n x n),
 * vv (n), perm (n): scratch. */
double lu_quadratic(double *A, const double *x, int n, double *Ainv,
                    double *vv, int *perm)
{
    matinv_scratch(A, Ainv, n, vv, perm);
    double Q = 0.0;
    for (int c = 0; c < n; c++) {
        double t = 0.0;
        for (int r = 0; r < n; r++)
            t += Ainv[r + (size_t) n * c] * x[r];
        Q += x[c] * t;
    }
    return Q;
}

/* sum of log(1 + lambda_i) over the eigenvalues of A^{-1}H, A = L L'
 * (its Wilks statistic is exp(-s)), and their sum tr(A^{-1}H).  Negative
 * eigenvalues (rounding of a positive semi-definite H) count as 0.  T, M
 * (n x n) and lambda (n): scratch. */
void wilks_sums(const double *L, const double *H, int n, double *T,
                double *M, double *lambda, double *s, double *trace)
{
    whitened(L, H, n, T, M);
    lm_symmetric_eigenvalues(M, n, lambda);
    double a = 0.0, b = 0.0;
    for (int i = 0; i < n; i++) {
        const double l = lambda[i] > 0 ? lambda[i] : 0.0;
        a += std::log1p(l);
        b += l;
    }
    *s = a;
    *trace = b;
}

double na_of(double x)
{
    return ISNAN(x) ? NA_REAL : x;
}

/* One .Call pass's design, contrasts, shared factor and per-group
 * scratch. */
struct LmPass {
    int nunits, p, d, r, rj;
    const double *X, *C, *Cj;
    /* the full design's factor: Z, Gamma, D, v (r), L (rj x rj) */
    bool full_ok;
    double *Zf, *Gf, *Df, *vf, *Lf;
    /* a group's own factor, same shapes */
    double *Zg, *Gg, *Dg, *vg, *Lg;
    double *A;            /* p x max(r, rj) */
    double *vj, *M;       /* rj, rj x rj */
    int *rows;            /* the group's complete units */
    double *buf, *R;      /* nunits x d */
    double *theta, *B;    /* p x d */
    double *E, *Wg, *Hg;  /* rj x d, d x d, d x d */
    /* results */
    R_xlen_t G;
    SEXP list;
    int *n, *df, *status;
    double *coef, *W, *ss, *est, *v, *H, *dropped;
};

/* The contrast quantities of a factor: v (r) and the joint L (rj x rj). */
bool contrast_setup(LmPass *lp, const double *Gamma, const double *D,
                    double *v, double *L)
{
    lm_contrast_factor(Gamma, D, lp->p, lp->C, lp->r, lp->A, v);
    if (lp->rj == 0)
        return true;
    lm_contrast_factor(Gamma, D, lp->p, lp->Cj, lp->rj, lp->A, lp->vj);
    return lm_joint_factor(lp->A, D, lp->p, lp->rj, lp->M, L);
}

SEXP named_list(const char **names)
{
    return Rf_mkNamed(VECSXP, names);
}

SEXP real_array(SEXP list, int at, R_xlen_t len, int nd, const int *dims)
{
    SEXP a = Rf_allocVector(REALSXP, len);
    SET_VECTOR_ELT(list, at, a);
    if (nd > 1) {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, nd));
        for (int i = 0; i < nd; i++)
            INTEGER(dim)[i] = dims[i];
        Rf_setAttrib(a, R_DimSymbol, dim);
        UNPROTECT(1);
    }
    return a;
}

/* Reads the sizes, allocates the result list (protected once) and all
 * scratch, and factors the full design. */
void pass_setup(LmPass *lp, R_xlen_t G, int d, SEXP design, SEXP contrasts,
                SEXP joint)
{
    lp->G = G;
    lp->d = d;
    lp->nunits = Rf_nrows(design);
    lp->p = Rf_ncols(design);
    lp->r = Rf_ncols(contrasts);
    lp->rj = Rf_isNull(joint) ? 0 : Rf_ncols(joint);
    lp->X = REAL(design);
    lp->C = REAL(contrasts);
    lp->Cj = Rf_isNull(joint) ? NULL : REAL(joint);
    const int n = lp->nunits, p = lp->p, r = lp->r, rj = lp->rj;
    const size_t np = (size_t) n * p, pp = (size_t) p * p;
    lp->Zf = scratch(np);
    lp->Gf = scratch(pp);
    lp->Df = scratch(p);
    lp->vf = scratch(r);
    lp->Lf = scratch((size_t) rj * rj);
    lp->Zg = scratch(np);
    lp->Gg = scratch(pp);
    lp->Dg = scratch(p);
    lp->vg = scratch(r);
    lp->Lg = scratch((size_t) rj * rj);
    lp->A = scratch((size_t) p * (r > rj ? r : rj));
    lp->rows = (int *) R_alloc((size_t) n + 1, sizeof(int));
    lp->buf = scratch((size_t) n * d);
    lp->R = scratch((size_t) n * d);
    lp->theta = scratch((size_t) p * d);
    lp->B = scratch((size_t) p * d);
    lp->E = scratch((size_t) rj * d);
    lp->Wg = scratch((size_t) d * d);
    lp->Hg = scratch((size_t) d * d);
    lp->vj = scratch(rj);
    lp->M = scratch((size_t) rj * rj);

    const char *names[] = {"n", "df", "status", "coef", "W", "ss", "est",
                           "v", "H", "dropped", ""};
    lp->list = PROTECT(named_list(names));
    SEXP nv = Rf_allocVector(INTSXP, G);
    SET_VECTOR_ELT(lp->list, 0, nv);
    SEXP dfv = Rf_allocVector(INTSXP, G);
    SET_VECTOR_ELT(lp->list, 1, dfv);
    SEXP st = Rf_allocVector(INTSXP, G);
    SET_VECTOR_ELT(lp->list, 2, st);
    lp->n = INTEGER(nv);
    lp->df = INTEGER(dfv);
    lp->status = INTEGER(st);
    const int dcoef[] = {(int) G, d, p}, dW[] = {d, d, (int) G},
              dest[] = {(int) G, d, r}, dv[] = {(int) G, r};
    lp->coef = REAL(real_array(lp->list, 3, G * d * p, 3, dcoef));
    lp->W = REAL(real_array(lp->list, 4, G * d * d, 3, dW));
    lp->ss = REAL(real_array(lp->list, 5, G, 1, NULL));
    lp->est = REAL(real_array(lp->list, 6, G * d * r, 3, dest));
    lp->v = REAL(real_array(lp->list, 7, G * r, 2, dv));
    lp->H = rj > 0 ? REAL(real_array(lp->list, 8, G * d * d, 3, dW)) : NULL;
    lp->dropped = REAL(real_array(lp->list, 9, 1, 1, NULL));
    *lp->dropped = 0.0;

    for (int i = 0; i < n; i++)
        lp->rows[i] = i;
    lp->full_ok = n >= p &&
                  lm_factor(lp->X, n, p, lp->rows, n, lp->Zf, lp->Gf,
                            lp->Df) &&
                  contrast_setup(lp, lp->Gf, lp->Df, lp->vf, lp->Lf);
}

/* The results of group g from its count complete unit vectors in buf
 * (their units in rows). */
void pass_group(LmPass *lp, R_xlen_t g, int count)
{
    const R_xlen_t G = lp->G;
    const int d = lp->d, p = lp->p, r = lp->r, rj = lp->rj;
    const size_t dd = (size_t) d * d;
    lp->n[g] = count;
    lp->df[g] = count - p;
    *lp->dropped += lp->nunits - count;

    const double *Z = lp->Zf, *Gm = lp->Gf, *D = lp->Df, *v = lp->vf,
                 *L = lp->Lf;
    bool ok = lp->full_ok;
    if (count < lp->nunits) {
        ok = count >= p &&
             lm_factor(lp->X, lp->nunits, p, lp->rows, count, lp->Zg,
                       lp->Gg, lp->Dg) &&
             contrast_setup(lp, lp->Gg, lp->Dg, lp->vg, lp->Lg);
        Z = lp->Zg;
        Gm = lp->Gg;
        D = lp->Dg;
        v = lp->vg;
        L = lp->Lg;
    }
    lp->status[g] = ok ? 0 : 1;
    double *W = lp->W + g * dd;
    if (!ok) {
        for (int k = 0; k < d * p; k++)
            lp->coef[g + G * k] = NA_REAL;
        for (size_t k = 0; k < dd; k++)
            W[k] = NA_REAL;
        lp->ss[g] = NA_REAL;
        for (int k = 0; k < d * r; k++)
            lp->est[g + G * k] = NA_REAL;
        for (int l = 0; l < r; l++)
            lp->v[g + G * l] = NA_REAL;
        if (rj > 0)
            for (size_t k = 0; k < dd; k++)
                lp->H[g * dd + k] = NA_REAL;
        return;
    }
    lm_group_fit(lp->buf, count, d, Z, Gm, D, p, lp->B, W, &lp->ss[g],
                 lp->R, lp->theta);
    for (int j = 0; j < p; j++)
        for (int c = 0; c < d; c++)
            lp->coef[g + G * (c + (R_xlen_t) d * j)] = lp->B[j + p * c];
    for (int l = 0; l < r; l++) {
        for (int c = 0; c < d; c++) {
            double t = 0.0;
            for (int j = 0; j < p; j++)
                t += lp->C[j + (size_t) p * l] * lp->B[j + (size_t) p * c];
            lp->est[g + G * (c + (R_xlen_t) d * l)] = t;
        }
        lp->v[g + G * l] = v[l];
    }
    if (rj > 0)
        lm_hypothesis(lp->B, p, d, lp->Cj, rj, L, lp->H + g * dd, lp->E);
}

} // namespace

bool lm_cholesky(const double *A, int n, double *L)
{
    for (size_t k = 0; k < (size_t) n * n; k++)
        L[k] = 0.0;
    for (int j = 0; j < n; j++) {
        double s = A[j + (size_t) n * j];
        for (int k = 0; k < j; k++)
            s -= L[j + (size_t) n * k] * L[j + (size_t) n * k];
        if (!(s > 0) || !std::isfinite(s))
            return false;
        const double ljj = std::sqrt(s);
        L[j + (size_t) n * j] = ljj;
        for (int i = j + 1; i < n; i++) {
            double t = A[i + (size_t) n * j];
            for (int k = 0; k < j; k++)
                t -= L[i + (size_t) n * k] * L[j + (size_t) n * k];
            L[i + (size_t) n * j] = t / ljj;
        }
    }
    return true;
}

bool lm_factor(const double *X, int nX, int p, const int *rows, int n,
               double *Z, double *Gamma, double *D)
{
    const double tol2 = LM_RANK_TOLERANCE * LM_RANK_TOLERANCE;
    for (int j = 0; j < p; j++) {
        double *z = Z + (size_t) n * j;
        double norm0 = 0.0;
        for (int i = 0; i < n; i++) {
            z[i] = X[rows[i] + (size_t) nX * j];
            norm0 += z[i] * z[i];
        }
        for (int l = 0; l < p; l++)
            Gamma[l + (size_t) p * j] = l == j ? 1.0 : 0.0;
        /* twice is enough: the second pass removes what rounding left */
        for (int pass = 0; pass < 2 && j > 0; pass++) {
            for (int l = 0; l < j; l++) {
                const double *zl = Z + (size_t) n * l;
                double t = 0.0;
                for (int i = 0; i < n; i++)
                    t += zl[i] * z[i];
                const double gl = t / D[l];
                for (int i = 0; i < n; i++)
                    z[i] -= gl * zl[i];
                Gamma[l + (size_t) p * j] += gl;
            }
        }
        double norm = 0.0;
        for (int i = 0; i < n; i++)
            norm += z[i] * z[i];
        D[j] = norm;
        if (!(norm0 > 0) || !(norm > tol2 * norm0) || !std::isfinite(norm))
            return false;
    }
    return true;
}

void lm_contrast_factor(const double *Gamma, const double *D, int p,
                        const double *C, int r, double *A, double *v)
{
    for (int l = 0; l < r; l++) {
        double *a = A + (size_t) p * l;
        const double *c = C + (size_t) p * l;
        double var = 0.0;
        for (int j = 0; j < p; j++) {
            double t = c[j];
            for (int i = 0; i < j; i++)
                t -= Gamma[i + (size_t) p * j] * a[i];
            a[j] = t;
            var += t * t / D[j];
        }
        v[l] = var;
    }
}

bool lm_joint_factor(const double *A, const double *D, int p, int r,
                     double *M, double *L)
{
    for (int l = 0; l < r; l++)
        for (int m = 0; m <= l; m++) {
            double t = 0.0;
            for (int j = 0; j < p; j++)
                t += A[j + (size_t) p * l] * A[j + (size_t) p * m] / D[j];
            M[l + (size_t) r * m] = t;
            M[m + (size_t) r * l] = t;
        }
    return lm_cholesky(M, r, L);
}

void lm_group_fit(const double *Y, int n, int d, const double *Z,
                  const double *Gamma, const double *D, int p, double *B,
                  double *W, double *SS, double *R, double *theta)
{
    std::memcpy(R, Y, (size_t) n * d * sizeof(double));
    for (int j = 0; j < p; j++) {
        const double *z = Z + (size_t) n * j;
        for (int c = 0; c < d; c++) {
            double t = 0.0;
            for (int i = 0; i < n; i++)
                t += z[i] * R[(size_t) i * d + c];
            const double th = t / D[j];
            theta[j + (size_t) p * c] = th;
            for (int i = 0; i < n; i++)
                R[(size_t) i * d + c] -= z[i] * th;
        }
    }
    /* B from Gamma B = theta, by back substitution */
    for (int c = 0; c < d; c++)
        for (int j = p - 1; j >= 0; j--) {
            double t = theta[j + (size_t) p * c];
            for (int l = j + 1; l < p; l++)
                t -= Gamma[j + (size_t) p * l] * B[l + (size_t) p * c];
            B[j + (size_t) p * c] = t;
        }
    /* every element from the residuals, in unit order, as groupsummary */
    double ss = 0.0;
    for (int b = 0; b < d; b++)
        for (int a = 0; a < d; a++) {
            double t = 0.0;
            for (int i = 0; i < n; i++)
                t += R[(size_t) i * d + a] * R[(size_t) i * d + b];
            W[a + (size_t) d * b] = t;
            if (a == b)
                ss += t;
        }
    *SS = ss;
}

void lm_hypothesis(const double *B, int p, int d, const double *C, int r,
                   const double *L, double *H, double *E)
{
    for (int c = 0; c < d; c++) {
        double *e = E + (size_t) r * c;
        for (int l = 0; l < r; l++) {
            double t = 0.0;
            for (int j = 0; j < p; j++)
                t += C[j + (size_t) p * l] * B[j + (size_t) p * c];
            e[l] = t;
        }
        forward_solve(L, r, e);
    }
    for (int b = 0; b < d; b++)
        for (int a = 0; a < d; a++) {
            double t = 0.0;
            for (int l = 0; l < r; l++)
                t += E[l + (size_t) r * a] * E[l + (size_t) r * b];
            H[a + (size_t) d * b] = t;
        }
}

void lm_symmetric_eigenvalues(double *S, int n, double *lambda)
{
    for (int sweep = 0; sweep < MAX_SWEEPS; sweep++) {
        double off = 0.0, diag = 0.0;
        for (int q = 0; q < n; q++) {
            diag += S[q + (size_t) n * q] * S[q + (size_t) n * q];
            for (int p = 0; p < q; p++)
                off += S[p + (size_t) n * q] * S[p + (size_t) n * q];
        }
        if (!(off > 1e-32 * diag))
            break;
        for (int q = 1; q < n; q++)
            for (int p = 0; p < q; p++) {
                const double apq = S[p + (size_t) n * q];
                if (apq == 0)
                    continue;
                const double tau = (S[q + (size_t) n * q] -
                                    S[p + (size_t) n * p]) / (2 * apq);
                const double t = (tau >= 0 ? 1.0 : -1.0) /
                                 (std::fabs(tau) + std::hypot(1.0, tau));
                const double c = 1 / std::sqrt(1 + t * t), s = t * c;
                for (int k = 0; k < n; k++) {
                    const double kp = S[k + (size_t) n * p],
                                 kq = S[k + (size_t) n * q];
                    S[k + (size_t) n * p] = c * kp - s * kq;
                    S[k + (size_t) n * q] = s * kp + c * kq;
                }
                for (int k = 0; k < n; k++) {
                    const double pk = S[p + (size_t) n * k],
                                 qk = S[q + (size_t) n * k];
                    S[p + (size_t) n * k] = c * pk - s * qk;
                    S[q + (size_t) n * k] = s * pk + c * qk;
                }
                S[p + (size_t) n * q] = 0.0;
                S[q + (size_t) n * p] = 0.0;
            }
    }
    for (int i = 0; i < n; i++)
        lambda[i] = S[i + (size_t) n * i];
}

void lm_wilks_f(double s, int p, int q, double m, double *F, double *df1,
                double *df2)
{
    const double pd = p, qd = q;
    const double a = m - 0.5 * (pd - qd + 1);
    const double b = (pd * qd - 2) / 4;
    const double c2 = pd * pd + qd * qd - 5;
    const double t = c2 > 0 ? std::sqrt((pd * pd * qd * qd - 4) / c2) : 1.0;
    *df1 = pd * qd;
    *df2 = a * t - 2 * b;
    *F = std::expm1(s / t) * *df2 / *df1;
}

/* Regression of every feature (row) of a features x samples matrix on the
 * design, each replicate unit one observation: x, columns and baseline as
 * design_summaries takes them (x G x m double; columns nunits x d 1-based
 * sample columns, NA where missing; baseline NULL or nunits columns).
 * design: double nunits x p, full column rank, rows in the units' order.
 * contrasts: double p x r.  joint: NULL, or double p x rj of independent
 * columns, for the hypothesis matrices H.
 * Returns list(n (units used), df (n - p), status (0, or 1 where the
 * group's units leave the design without full rank: its coef, W, ss,
 * est, v and H are NA), coef (G x d x p), W (d x d x G), ss, est
 * (G x d x r), v (G x r), H (d x d x G, or NULL), dropped (unit vectors
 * with a missing value)).  The caller has checked every size. */
SEXP linmodel_design(SEXP x, SEXP columns, SEXP baseline, SEXP design,
                     SEXP contrasts, SEXP joint)
{
    const R_xlen_t G = Rf_nrows(x);
    const int d = Rf_ncols(columns);
    const double *X = REAL(x);
    const int *cols = INTEGER(columns);
    const int *base = Rf_isNull(baseline) ? NULL : INTEGER(baseline);
    LmPass lp;
    pass_setup(&lp, G, d, design, contrasts, joint);
    const int nunits = lp.nunits;
    for (R_xlen_t g = 0; g < G; g++) {
        if (g % INTERRUPT_EVERY == INTERRUPT_EVERY - 1)
            R_CheckUserInterrupt();
        int count = 0;
        for (int u = 0; u < nunits; u++) {
            double *vec = lp.buf + (size_t) count * d;
            double b = 0.0;
            bool complete = true;
            if (base != NULL) {
                complete = base[u] != NA_INTEGER;
                if (complete) {
                    b = X[g + G * (base[u] - 1)];
                    complete = !ISNAN(b);
                }
            }
            for (int c = 0; complete && c < d; c++) {
                const int col = cols[u + (R_xlen_t) nunits * c];
                complete = col != NA_INTEGER;
                if (complete) {
                    double value = X[g + G * (col - 1)];
                    if (base != NULL)
                        value = value - b;
                    complete = !ISNAN(value);
                    vec[c] = value;
                }
            }
            if (complete)
                lp.rows[count++] = u;
        }
        pass_group(&lp, g, count);
    }
    UNPROTECT(1);
    return lp.list;
}

/* The same regression for G groups given as a list of double matrices,
 * nunits x d each, row i being unit i; a row with a missing value is left
 * out of its group.  design, contrasts, joint and the result as for
 * linmodel_design.  The caller has checked every element's shape. */
SEXP linmodel_list(SEXP mats, SEXP design, SEXP contrasts, SEXP joint)
{
    const R_xlen_t G = XLENGTH(mats);
    const int d = G > 0 ? Rf_ncols(VECTOR_ELT(mats, 0)) : 1;
    LmPass lp;
    pass_setup(&lp, G, d, design, contrasts, joint);
    const int nunits = lp.nunits;
    for (R_xlen_t g = 0; g < G; g++) {
        if (g % INTERRUPT_EVERY == INTERRUPT_EVERY - 1)
            R_CheckUserInterrupt();
        const double *Y = REAL(VECTOR_ELT(mats, g));
        int count = 0;
        for (int u = 0; u < nunits; u++) {
            double *vec = lp.buf + (size_t) count * d;
            bool complete = true;
            for (int c = 0; complete && c < d; c++) {
                vec[c] = Y[u + (R_xlen_t) nunits * c];
                complete = !ISNAN(vec[c]);
            }
            if (complete)
                lp.rows[count++] = u;
        }
        pass_group(&lp, g, count);
    }
    UNPROTECT(1);
    return lp.list;
}

/* The four statistics of one contrast for every group, with p-values, as
 * group_statistics_columns gives the one-sample ones: list(effect, PoHT2,
 * PoHT2_pval, HT2, HT2_pval, PoUT2, PoUT2_pval, UT2, UT2_pval), NaN made
 * NA.  With Q = e'A^{-1}e for the estimate e and v its unscaled variance:
 * PoHT2 = (Q/v)(k + nu - 2d)/d, A = W + Lambda, on F(d, k + nu - 2d);
 * HT2 = (Q/v)(k - d + 1)/d, A = W, on F(d, k - d + 1); PoUT2 =
 * (|e|^2/v)/(SS + 2b) (dk + 2a)/d on F(d, dk + 2a); UT2 the same with SS
 * alone on F(d, dk).  nu = Inf (shape = Inf): Lambda holds the prior mean
 * covariance (scale the prior variance), F(d, Inf).  NaN nu or shape: no
 * prior.  k: integer G residual df (NA: no statistics; k < 1 gives NA);
 * W: d x d x G; ss: G; est: G x d; v: G; nu, shape, scale: one double
 * each; Lambda: d x d. */
SEXP contrast_statistics_columns(SEXP k, SEXP W, SEXP ss, SEXP est, SEXP v,
                                 SEXP nu, SEXP Lambda, SEXP shape,
                                 SEXP scale)
{
    const R_xlen_t G = XLENGTH(k);
    const int d = Rf_ncols(est);
    const size_t dd = (size_t) d * d;
    const int *K = INTEGER(k);
    const double *Wv = REAL(W), *SS = REAL(ss), *E = REAL(est), *V = REAL(v);
    const double *Lam = REAL(Lambda);
    const double nu_hat = Rf_asReal(nu), a_hat = Rf_asReal(shape),
                 b_hat = Rf_asReal(scale);
    const char *names[] = {"effect", "PoHT2", "PoHT2_pval", "HT2",
                           "HT2_pval", "PoUT2", "PoUT2_pval", "UT2",
                           "UT2_pval", ""};
    SEXP out = PROTECT(named_list(names));
    double *col[9];
    for (int j = 0; j < 9; j++)
        col[j] = REAL(real_array(out, j, G, 1, NULL));
    double *A = scratch(dd), *Ainv = scratch(dd), *S = scratch(dd),
           *vv = scratch(d), *e = scratch(d);
    int *perm = (int *) R_alloc((size_t) d + 1, sizeof(int));
    for (R_xlen_t g = 0; g < G; g++) {
        for (int c = 0; c < d; c++)
            e[c] = E[g + G * c];
        double res[9];
        const double vg = V[g];
        /* a group whose design lost rank has no estimate */
        res[0] = ISNAN(vg) ? R_NaN : largest_effect(e, d);
        for (int j = 1; j < 9; j++)
            res[j] = R_NaN;
        if (K[g] != NA_INTEGER && K[g] >= 1 && !ISNAN(vg)) {
            const double kg = K[g];
            const double *Wg = Wv + g * dd;
            /* the scatter as k_g S_g, S_g = W_g / k_g, the form the fits
             * take and the one-sample statistics use */
            for (size_t j = 0; j < dd; j++)
                S[j] = Wg[j] / kg;
            double f2;
            if (nu_hat == R_PosInf) {
                std::memcpy(A, Lam, dd * sizeof(double));
                res[1] = lu_quadratic(A, e, d, Ainv, vv, perm) / vg / d;
                f2 = R_PosInf;
            } else {
                for (size_t j = 0; j < dd; j++)
                    A[j] = kg * S[j] + Lam[j];
                f2 = kg + nu_hat - 2 * d;
                res[1] = lu_quadratic(A, e, d, Ainv, vv, perm) / vg * f2 / d;
            }
            res[2] = Rf_pf(res[1], d, f2, 0, 0);
            if (kg >= d) {
                for (size_t j = 0; j < dd; j++)
                    A[j] = kg * S[j];
                f2 = kg - d + 1;
                res[3] = lu_quadratic(A, e, d, Ainv, vv, perm) / vg * f2 / d;
                res[4] = Rf_pf(res[3], d, f2, 0, 0);
            }
            double norm2 = 0.0;
            for (int c = 0; c < d; c++)
                norm2 += e[c] * e[c];
            if (a_hat == R_PosInf) {
                f2 = R_PosInf;
                res[5] = norm2 / vg / (d * b_hat);
            } else {
                f2 = d * kg + 2 * a_hat;
                res[5] = (f2 / d) * (norm2 / vg / (SS[g] + 2 * b_hat));
            }
            res[6] = Rf_pf(res[5], d, f2, 0, 0);
            f2 = d * kg;
            res[7] = (norm2 / vg / SS[g]) * (f2 / d);
            res[8] = Rf_pf(res[7], d, f2, 0, 0);
        }
        for (int j = 0; j < 9; j++)
            col[j][g] = na_of(res[j]);
    }
    UNPROTECT(1);
    return out;
}

/* The joint tests of r independent contrasts for every group, from its
 * hypothesis matrix H: list(PoWilks_lambda, PoWilks, PoWilks_pval,
 * Wilks_lambda, Wilks, Wilks_pval, PoUF, PoUF_pval, UF, UF_pval), NaN
 * made NA.  PoWilks: Wilks' Lambda |A|/|A + H| with A = W + Lambda and
 * m = k + nu - d - 1 error df, as Rao's F (lm_wilks_f); with nu = Inf
 * (Lambda the prior mean covariance) tr(Lambda^{-1}H)/(dr) on F(dr, Inf),
 * its Lambda NA.  Wilks: A = W, m = k (k >= d).  PoUF: (tr(H)/(dr)) /
 * ((SS + 2b)/(dk + 2a)) on F(dr, dk + 2a) (shape = Inf: the prior
 * variance in the denominator, F(dr, Inf)); UF: SS/(dk) in the
 * denominator, F(dr, dk).  With r = 1 these are PoHT2, HT2, PoUT2 and UT2.
 * k, W, ss, nu, Lambda, shape, scale as for contrast_statistics_columns;
 * H: d x d x G; r: the number of contrasts. */
SEXP joint_statistics_columns(SEXP k, SEXP W, SEXP ss, SEXP H, SEXP r,
                              SEXP nu, SEXP Lambda, SEXP shape, SEXP scale)
{
    const R_xlen_t G = XLENGTH(k);
    const int q = Rf_asInteger(r);
    const int d = Rf_nrows(H);
    const size_t dd = (size_t) d * d;
    const int *K = INTEGER(k);
    const double *Wv = REAL(W), *SS = REAL(ss), *Hv = REAL(H);
    const double *Lam = REAL(Lambda);
    const double nu_hat = Rf_asReal(nu), a_hat = Rf_asReal(shape),
                 b_hat = Rf_asReal(scale);
    const char *names[] = {"PoWilks_lambda", "PoWilks", "PoWilks_pval",
                           "Wilks_lambda", "Wilks", "Wilks_pval", "PoUF",
                           "PoUF_pval", "UF", "UF_pval", ""};
    SEXP out = PROTECT(named_list(names));
    double *col[10];
    for (int j = 0; j < 10; j++)
        col[j] = REAL(real_array(out, j, G, 1, NULL));
    double *A = scratch(dd), *L = scratch(dd), *T = scratch(dd),
           *M = scratch(dd), *lambda = scratch(d);
    /* the infinite-df prior's covariance is the same for every group */
    double *Lknown = scratch(dd);
    const bool known_cov = nu_hat == R_PosInf && lm_cholesky(Lam, d, Lknown);
    const double dq = (double) d * q;
    for (R_xlen_t g = 0; g < G; g++) {
        double res[10];
        for (int j = 0; j < 10; j++)
            res[j] = R_NaN;
        const double *Hg = Hv + g * dd, *Wg = Wv + g * dd;
        if (K[g] != NA_INTEGER && K[g] >= 1 && !ISNAN(Hg[0])) {
            const double kg = K[g];
            double s, trace, F, df1, df2;
            if (nu_hat == R_PosInf) {
                if (known_cov) {
                    wilks_sums(Lknown, Hg, d, T, M, lambda, &s, &trace);
                    res[1] = trace / dq;
                    res[2] = Rf_pf(res[1], dq, R_PosInf, 0, 0);
                }
            } else if (!ISNAN(nu_hat)) {
                for (size_t j = 0; j < dd; j++)
                    A[j] = Wg[j] + Lam[j];
                if (lm_cholesky(A, d, L)) {
                    wilks_sums(L, Hg, d, T, M, lambda, &s, &trace);
                    lm_wilks_f(s, d, q, kg + nu_hat - d - 1, &F, &df1, &df2);
                    res[0] = std::exp(-s);
                    res[1] = F;
                    res[2] = Rf_pf(F, df1, df2, 0, 0);
                }
            }
            if (kg >= d && lm_cholesky(Wg, d, L)) {
                wilks_sums(L, Hg, d, T, M, lambda, &s, &trace);
                lm_wilks_f(s, d, q, kg, &F, &df1, &df2);
                res[3] = std::exp(-s);
                res[4] = F;
                res[5] = Rf_pf(F, df1, df2, 0, 0);
            }
            double trH = 0.0;
            for (int c = 0; c < d; c++)
                trH += Hg[c + (size_t) d * c];
            double f2;
            if (a_hat == R_PosInf) {
                f2 = R_PosInf;
                res[6] = trH / dq / b_hat;
            } else {
                f2 = d * kg + 2 * a_hat;
                res[6] = (trH / dq) / ((SS[g] + 2 * b_hat) / f2);
            }
            res[7] = Rf_pf(res[6], dq, f2, 0, 0);
            f2 = d * kg;
            res[8] = (trH / dq) / (SS[g] / f2);
            res[9] = Rf_pf(res[8], dq, f2, 0, 0);
        }
        for (int j = 0; j < 10; j++)
            col[j][g] = na_of(res[j]);
    }
    UNPROTECT(1);
    return out;
}
