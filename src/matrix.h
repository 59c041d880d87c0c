/* Dense matrix kernel: Cholesky factor and determinant, LU decomposition
 * and inverse, batched entries over many small matrices.  Matrices are
 * column-major, element (i, j) of an n x n matrix at i + n*j. */
#ifndef QUARVEL_MATRIX_H
#define QUARVEL_MATRIX_H

#include "export.h"

/* Stands for a Cholesky off-diagonal element or determinant that comes out
 * NaN or infinite: the double with bit pattern 0x0000000000000005. */
constexpr double QV_NONFINITE_REPLACEMENT = 2.5e-323;

QV_EXPORT void chol(double *A, double *U, int *n);
QV_EXPORT double det(double *A, double *U, int *n);
QV_EXPORT void tdet(double *A, double *U, int *n, double *value);

QV_EXPORT void ludcmp(double *A, int n, int *perm);
QV_EXPORT void lubksb(double *A, int n, int *perm, double *rhs);
QV_EXPORT void matinv(double *A, double *Ainv, int *n);
/* matinv with its scratch given: vv n doubles, perm n ints; the same
 * numbers.  For callers that invert many small matrices. */
void matinv_scratch(double *A, double *Ainv, int n, double *vv, int *perm);

QV_EXPORT void rowchol(double *A, double *U, int *nmat, int *dim);
QV_EXPORT void rowinv(double *A, double *Ainv, int *nmat, int *dim);
QV_EXPORT void rowprod(double *left, double *right, double *result,
                       int *nmat, int *nrow, int *ninner, int *ncol);

#endif
