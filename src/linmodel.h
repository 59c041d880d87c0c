/* Linear models of designed experiments, group by group: every group's
 * n_g complete units (d-vectors) regressed on the rows of one design
 * matrix X (n units x p coefficients), in one pass over the data as they
 * arrive (a features x samples matrix with its unit map, or a list of
 * per-group matrices).  Per group: the coefficients B_g (p x d), the
 * residual sums of squares and products W_g (d x d) with k_g = n_g - p
 * residual degrees of freedom, SS_g = tr(W_g), each contrast's estimate
 * c'B_g and unscaled variance v_g = c'(X_g'X_g)^{-1}c, and for a joint test
 * of several contrasts the hypothesis matrix H_g.  Groups with every unit
 * share one factorisation of X; a group with missing units has its own.
 * Then the statistics of each contrast and of the joint test under the
 * fitted priors.  The .Call entries are at the end. */
#ifndef QUARVEL_LINMODEL_H
#define QUARVEL_LINMODEL_H

#include <Rinternals.h>

#include "export.h"

/* Relative size below which a design column counts as a combination of
 * the columns before it (the norm of its orthogonal part against its own
 * norm), as lm's QR tolerance. */
constexpr double LM_RANK_TOLERANCE = 1e-7;

/* X restricted to the n units rows[0..n-1] (0-based rows of the nX x p
 * matrix X) as Z * Gamma: the columns of Z (n x p) orthogonal, each
 * orthogonalised twice by modified Gram-Schmidt; Gamma (p x p) unit upper
 * triangular; D (p) the squared norms of Z's columns.  A first column of
 * ones stays exactly ones, with D = n.  Returns false when a column's
 * orthogonal part is below LM_RANK_TOLERANCE of its norm (or the column
 * is zero): the rows do not have full column rank. */
bool lm_factor(const double *X, int nX, int p, const int *rows, int n,
               double *Z, double *Gamma, double *D);

/* For the contrasts C (p x r) on a factor: A = Gamma^{-T} C (p x r) and the
 * unscaled variances v[l] = c_l'(X'X)^{-1}c_l = sum_j A(j, l)^2 / D[j]. */
void lm_contrast_factor(const double *Gamma, const double *D, int p,
                        const double *C, int r, double *A, double *v);

/* The lower Cholesky factor L (r x r) of M = C'(X'X)^{-1}C from A and D of
 * lm_contrast_factor; false when M is not positive definite.  M (r x r):
 * out, M itself. */
bool lm_joint_factor(const double *A, const double *D, int p, int r,
                     double *M, double *L);

/* One group's fit.  Y: its n unit vectors, unit i at i*d (the layout of
 * groupsummary); Z, Gamma, D: its factor.  Out: B (p x d, column-major),
 * W (d x d), SS.  R (n*d) and theta (p*d): scratch; R receives the
 * residuals.  With X a column of ones, B is the mean and W the matrix of
 * sums of squares and products of groupsummary, bit for bit. */
void lm_group_fit(const double *Y, int n, int d, const double *Z,
                  const double *Gamma, const double *D, int p, double *B,
                  double *W, double *SS, double *R, double *theta);

/* H = E'M^{-1}E (d x d) for E = C'B (r x d, C p x r) and L the Cholesky
 * factor of M.  E: r*d scratch. */
void lm_hypothesis(const double *B, int p, int d, const double *C, int r,
                   const double *L, double *H, double *E);

/* Lower Cholesky factor L of the symmetric n x n matrix A (lower triangle
 * read; L's upper triangle zeroed); false unless every pivot is positive
 * and finite. */
bool lm_cholesky(const double *A, int n, double *L);

/* Eigenvalues of the symmetric n x n matrix S (overwritten), by cyclic
 * Jacobi rotations, into lambda (n, unsorted). */
void lm_symmetric_eigenvalues(double *S, int n, double *lambda);

/* Wilks' Lambda statistic of an error matrix with m degrees of freedom
 * and a hypothesis matrix with q, in dimension p, from s = sum of
 * log(1 + lambda_i), lambda_i the eigenvalues of E^{-1}H: Rao's F
 * transform F with df1 and df2 (exact when min(p, q) <= 2, the form of
 * R's summary.manova); Lambda = exp(-s). */
void lm_wilks_f(double s, int p, int q, double m, double *F, double *df1,
                double *df2);

QV_EXPORT SEXP linmodel_design(SEXP x, SEXP columns, SEXP baseline,
                               SEXP design, SEXP contrasts, SEXP joint);
QV_EXPORT SEXP linmodel_list(SEXP mats, SEXP design, SEXP contrasts,
                             SEXP joint);
QV_EXPORT SEXP contrast_statistics_columns(SEXP k, SEXP W, SEXP ss,
                                           SEXP est, SEXP v, SEXP nu,
                                           SEXP Lambda, SEXP shape,
                                           SEXP scale);
QV_EXPORT SEXP joint_statistics_columns(SEXP k, SEXP W, SEXP ss, SEXP H,
                                        SEXP r, SEXP nu, SEXP Lambda,
                                        SEXP shape, SEXP scale);

#endif
