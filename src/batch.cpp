/* R's entries to the batched matrix kernel.  Each takes arrays the R side
 * has checked (double, of the documented dimensions) and returns a new
 * array holding what the kernel's .C entry of the same layout computes,
 * bit for bit. */
#include <cmath>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "batch.h"
#include "matrix.h"

namespace {

/* dim(x)[k], as an int. */
int dim_of(SEXP x, int k)
{
    return INTEGER(Rf_getAttrib(x, R_DimSymbol))[k];
}

/* A new double array with the dimensions given. */
SEXP new_array(R_xlen_t length, SEXP dim)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, length));
    Rf_setAttrib(out, R_DimSymbol, dim);
    UNPROTECT(1);
    return out;
}

SEXP int_vector3(int a, int b, int c)
{
    SEXP v = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(v)[0] = a;
    INTEGER(v)[1] = b;
    INTEGER(v)[2] = c;
    UNPROTECT(1);
    return v;
}

} // namespace

/* Cholesky factors of the d x d x N stack A, by rowchol. */
SEXP batch_chol_stack(SEXP A)
{
    int d = dim_of(A, 0), N = dim_of(A, 2);
    SEXP dim = PROTECT(Rf_duplicate(Rf_getAttrib(A, R_DimSymbol)));
    SEXP U = PROTECT(new_array(XLENGTH(A), dim));
    rowchol(REAL(A), REAL(U), &N, &d);
    UNPROTECT(2);
    return U;
}

/* Inverses of the d x d x N stack A, by rowinv on a scratch copy of A
 * (rowinv overwrites its input with LU factors). */
SEXP batch_inv_stack(SEXP A)
{
    int d = dim_of(A, 0), N = dim_of(A, 2);
    const R_xlen_t len = XLENGTH(A);
    SEXP dim = PROTECT(Rf_duplicate(Rf_getAttrib(A, R_DimSymbol)));
    SEXP Ainv = PROTECT(new_array(len, dim));
    double *work = (double *) R_alloc((size_t) len + 1, sizeof(double));
    if (len > 0)
        std::memcpy(work, REAL(A), (size_t) len * sizeof(double));
    rowinv(work, REAL(Ainv), &N, &d);
    UNPROTECT(2);
    return Ainv;
}

/* True when the n doubles at x are all finite. */
static bool block_finite(const double *x, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (!std::isfinite(x[k]))
            return false;
    return true;
}

/* 1 when left has a value that is not finite, else 2 (right has one): the
 * argument an error names, left first as the R side checks them. */
static SEXP nonfinite_code(SEXP left)
{
    return Rf_ScalarInteger(
        block_finite(REAL(left), (size_t) XLENGTH(left)) ? 2 : 1);
}

/* Products of corresponding matrices of the r x k x N stack left and the
 * k x q x N stack right, as an r x q x N stack.  Element (i, j) of product
 * b is summed over l = 0 .. k-1 in order from +0, exactly as rowprod sums
 * it in the interleaved layout.  Each pair is checked for values that are
 * not finite as it is read, while it is in cache; on the first such value
 * the products are abandoned and the code of nonfinite_code returned. */
SEXP batch_prod_stack(SEXP left, SEXP right)
{
    const int r = dim_of(left, 0), k = dim_of(left, 1), N = dim_of(left, 2);
    const int q = dim_of(right, 1);
    const double *L = REAL(left), *R = REAL(right);
    SEXP dim = PROTECT(int_vector3(r, q, N));
    SEXP P = PROTECT(new_array((R_xlen_t) r * q * N, dim));
    double *out = REAL(P);
    const size_t lsize = (size_t) r * k, rsize = (size_t) k * q,
                 psize = (size_t) r * q;
    for (int b = 0; b < N; b++) {
        const double *Lb = L + lsize * b, *Rb = R + rsize * b;
        if (!block_finite(Lb, lsize) || !block_finite(Rb, rsize)) {
            UNPROTECT(2);
            return nonfinite_code(left);
        }
        double *Pb = out + psize * b;
        for (int i = 0; i < r; i++)
            for (int j = 0; j < q; j++) {
                double s = 0.0;
                for (int l = 0; l < k; l++)
                    s += Lb[i + (size_t) r * l] * Rb[l + (size_t) k * j];
                Pb[i + (size_t) r * j] = s;
            }
    }
    UNPROTECT(2);
    return P;
}

/* rowprod on interleaved families: left N x (r k), right N x (k q);
 * sizes: integer (r, k, q).  Returns the N x (r q) products, or the code
 * of nonfinite_code when an input value is not finite.  Each product
 * element is 0 plus its terms l = 0 .. k-1 in order, as in rowprod; the
 * loops run over the N matrices innermost, along the layout's columns, so
 * that each column is read in order and checked as it is first read. */
SEXP batch_prod_interleaved(SEXP left, SEXP right, SEXP sizes)
{
    const R_xlen_t N = Rf_nrows(left);
    const int r = INTEGER(sizes)[0], k = INTEGER(sizes)[1],
              q = INTEGER(sizes)[2];
    const double *L = REAL(left), *R = REAL(right);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = (int) N;
    INTEGER(dim)[1] = r * q;
    SEXP P = PROTECT(new_array(N * r * q, dim));
    double *out = REAL(P);
    for (int j = 0; j < q; j++)
        for (int i = 0; i < r; i++) {
            double *col = out + N * (i + (R_xlen_t) r * j);
            for (R_xlen_t b = 0; b < N; b++)
                col[b] = 0.0;
            for (int l = 0; l < k; l++) {
                const double *lcol = L + N * (i + (R_xlen_t) r * l);
                const double *rcol = R + N * (l + (R_xlen_t) k * j);
                if ((j == 0 && !block_finite(lcol, (size_t) N)) ||
                    (i == 0 && !block_finite(rcol, (size_t) N))) {
                    UNPROTECT(2);
                    return nonfinite_code(left);
                }
                for (R_xlen_t b = 0; b < N; b++)
                    col[b] += lcol[b] * rcol[b];
            }
        }
    UNPROTECT(2);
    return P;
}

/* TRUE when the double vector x has an NA, NaN or infinite element. */
SEXP any_nonfinite(SEXP x)
{
    const double *v = REAL(x);
    const R_xlen_t len = XLENGTH(x);
    bool found = false;
    for (R_xlen_t i = 0; !found && i < len; i++)
        found = !std::isfinite(v[i]);
    return Rf_ScalarLogical(found);
}
