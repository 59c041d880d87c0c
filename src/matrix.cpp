/* Dense matrix kernel: Cholesky factor and determinant, LU decomposition and
 * inverse, and batched forms over many small matrices.  Every order of
 * summation below is fixed so that a seed reproduces results bit for bit. */
#include <cmath>

#include <R.h>

#include "index.h"
#include "matrix.h"

/* True when x is NaN or +-infinity (a test by class, not by comparison). */
static bool is_nonfinite(double x)
{
    return std::isnan(x) || std::isinf(x);
}

/* x, or the fixed replacement value when x is NaN or infinite. */
static double finite_or_replacement(double x)
{
    return is_nonfinite(x) ? QV_NONFINITE_REPLACEMENT : x;
}

/* ------------------------------------------------------------------------ */
/* Cholesky factor and determinant                                          */
/* ------------------------------------------------------------------------ */

/* Upper Cholesky factor U of A (A = U'U), computed row by row.
 * A: in, n x n; only its upper triangle (diagonal included) is read.
 * U: out, n x n; the whole array is written, strictly lower triangle zero.
 * n: in, the order.
 * Positive definiteness is not checked: a negative pivot leaves NaN on the
 * diagonal; an off-diagonal element that comes out NaN or infinite is
 * replaced by QV_NONFINITE_REPLACEMENT. */
void chol(double *A, double *U, int *n)
{
    const int N = *n;
    for (size_t idx = 0; idx < square_size(N); idx++)
        U[idx] = 0.0;

    for (int i = 0; i < N; i++) {
        double s = 0.0;
        for (int k = 0; k < i; k++)
            s += pow(U[at(k, i, N)], 2);
        U[at(i, i, N)] = pow(A[at(i, i, N)] - s, 0.5);

        for (int j = i + 1; j < N; j++) {
            double t = 0.0;
            for (int k = 0; k < i; k++)
                t += U[at(k, i, N)] * U[at(k, j, N)];
            double v = (A[at(i, j, N)] - t) / U[at(i, i, N)];
            U[at(i, j, N)] = finite_or_replacement(v);
        }
    }
}

/* Determinant of a symmetric positive-definite A through its Cholesky
 * factor: the squared product of the factor's diagonal.
 * A: in, n x n (upper triangle read).  U: scratch, receives the factor when
 * n >= 2 and is untouched otherwise.  n: in, the order.
 * n = 1 returns A(0,0) without factoring; n <= 0 returns 0.  A result that
 * is NaN or infinite is returned as QV_NONFINITE_REPLACEMENT. */
double det(double *A, double *U, int *n)
{
    const int N = *n;
    double r;
    if (N == 1) {
        r = A[0];
    } else if (N >= 2) {
        chol(A, U, n);
        double prod = 1.0;
        for (int i = 0; i < N; i++)
            prod *= U[at(i, i, N)];
        r = pow(prod, 2);
    } else {
        r = 0.0;
    }
    return finite_or_replacement(r);
}

/* .C form of det: the determinant is stored in value[0].
 * A, U, n: as for det.  value: out, one element. */
void tdet(double *A, double *U, int *n, double *value)
{
    *value = det(A, U, n);
}

/* ------------------------------------------------------------------------ */
/* LU decomposition and inverse                                             */
/* ------------------------------------------------------------------------ */

/* Stands in for a zero pivot so that a singular matrix still inverts to
 * finite (huge) values. */
static double lu_tiny(void)
{
    static const double tiny = pow(10.0, -20);
    return tiny;
}

/* Row scale factors of implicit pivoting: vv[i] = 1 / max_j |A(i,j)|.  The
 * maximum is raised only by a strictly greater magnitude, so NaN entries are
 * passed over; a row of zeros gives +infinity. */
static void lu_row_scales(const double *A, int n, double *vv)
{
    for (int i = 0; i < n; i++) {
        double big = 0.0;
        for (int j = 0; j < n; j++) {
            double mag = fabs(A[at(i, j, n)]);
            if (mag > big)
                big = mag;
        }
        vv[i] = 1.0 / big;
    }
}

/* Interchanges rows p and q of the n x n matrix A over all columns. */
static void swap_rows(double *A, int n, int p, int q)
{
    for (int k = 0; k < n; k++) {
        double tmp = A[at(p, k, n)];
        A[at(p, k, n)] = A[at(q, k, n)];
        A[at(q, k, n)] = tmp;
    }
}

/* LU decomposition by Crout's method with implicit (scaled) partial
 * pivoting, column by column.
 * A: in, the n x n matrix; out, the factors of the row-permuted matrix
 *    (unit lower L below the diagonal, U on and above it).
 * n: in, the order (at least 1).
 * perm: out, n ints; perm[j] is the row interchanged with row j at step j.
 * vv: scratch, the n row scale factors.
 * Singularity is not reported: a zero pivot is replaced by 1e-20.  Among
 * equal scaled magnitudes the last row becomes the pivot; a NaN never does,
 * and when no row of a column qualifies the previous pivot row is kept. */
static void lu_decompose(double *A, int n, int *perm, double *vv)
{
    const double tiny = lu_tiny();
    lu_row_scales(A, n, vv);

    int pivot = 0;
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < j; i++) {
            double s = A[at(i, j, n)];
            for (int k = 0; k < i; k++)
                s -= A[at(i, k, n)] * A[at(k, j, n)];
            A[at(i, j, n)] = s;
        }

        double big = 0.0;
        for (int i = j; i < n; i++) {
            double s = A[at(i, j, n)];
            for (int k = 0; k < j; k++)
                s -= A[at(i, k, n)] * A[at(k, j, n)];
            A[at(i, j, n)] = s;
            double dum = vv[i] * fabs(s);
            if (dum >= big) {
                big = dum;
                pivot = i;
            }
        }

        if (pivot != j) {
            swap_rows(A, n, pivot, j);
            vv[pivot] = vv[j];
        }
        perm[j] = pivot;

        if (A[at(j, j, n)] == 0.0)
            A[at(j, j, n)] = tiny;

        if (j < n - 1) {
            double r = 1.0 / A[at(j, j, n)];
            for (int i = j + 1; i < n; i++)
                A[at(i, j, n)] *= r;
        }
    }
}

/* ludcmp with its row scales taken from R_chk_calloc and released before
 * return.  A, n, perm: as for lu_decompose. */
void ludcmp(double *A, int n, int *perm)
{
    double *vv = (double *) R_chk_calloc((size_t) (n > 0 ? n : 0),
                                         sizeof(double));
    lu_decompose(A, n, perm, vv);
    R_chk_free(vv);
}

/* Solves M x = b with the factors of M left by ludcmp.
 * A: in, the factors.  n: in, the order.  perm: in, the pivot record.
 * rhs: in, b; out, x.
 * Forward substitution replays the interchanges in order and skips the
 * leading zeros of the permuted right-hand side; back substitution
 * divides by the diagonal of U. */
void lubksb(double *A, int n, int *perm, double *rhs)
{
    int start = -1;
    for (int i = 0; i < n; i++) {
        int p = perm[i];
        double s = rhs[p];
        rhs[p] = rhs[i];
        if (start >= 0) {
            for (int k = start; k < i; k++)
                s -= A[at(i, k, n)] * rhs[k];
        } else if (s != 0.0 || std::isnan(s)) {
            start = i;
        }
        rhs[i] = s;
    }

    for (int i = n - 1; i >= 0; i--) {
        double s = rhs[i];
        for (int k = i + 1; k < n; k++)
            s -= A[at(i, k, n)] * rhs[k];
        rhs[i] = s / A[at(i, i, n)];
    }
}

/* Inverse of a general square matrix: LU decomposition, then one solve per
 * column of the identity.
 * A: in, the n x n matrix; out, overwritten by its LU factors.
 * Ainv: out, n x n, the inverse.  n: in, the order (at least 1).
 * Scratch: the n-int pivot record and the n row scales, from R_chk_calloc,
 * released before return.  A singular matrix comes back with entries of
 * order 1e20. */
void matinv_scratch(double *A, double *Ainv, int n, double *vv, int *perm)
{
    for (size_t idx = 0; idx < square_size(n); idx++)
        Ainv[idx] = 0.0;
    for (int i = 0; i < n; i++)
        Ainv[at(i, i, n)] = 1.0;

    lu_decompose(A, n, perm, vv);
    for (int j = 0; j < n; j++)
        lubksb(A, n, perm, Ainv + (size_t) n * j);
}

void matinv(double *A, double *Ainv, int *n)
{
    const int N = *n;
    const size_t count = N > 0 ? (size_t) N : 0;
    /* One block: n row scales (doubles first, for alignment), then the
     * pivot record, so that a failing allocation leaves nothing behind. */
    double *vv = (double *) R_chk_calloc(
        count * sizeof(double) + count * sizeof(int), 1);
    int *perm = (int *) (vv + count);
    matinv_scratch(A, Ainv, N, vv, perm);
    R_chk_free(vv);
}

/* ------------------------------------------------------------------------ */
/* Batched entries                                                          */
/* ------------------------------------------------------------------------ */

/* Cholesky factors of N stacked d x d matrices.
 * A: in, N*d*d (upper triangles read).  U: out, N*d*d stacked factors.
 * nmat: in, N.  dim: in, d.  d = 1 takes the power 0.5 of each entry
 * (NaN for a negative one); d <= 0 or N <= 0 writes nothing. */
void rowchol(double *A, double *U, int *nmat, int *dim)
{
    const int N = *nmat, d = *dim;
    if (d == 1) {
        for (int b = 0; b < N; b++)
            U[b] = pow(A[b], 0.5);
    } else if (d >= 2) {
        const size_t block = (size_t) d * d;
        for (int b = 0; b < N; b++)
            chol(A + block * b, U + block * b, dim);
    }
}

/* Inverses of N stacked d x d matrices.
 * A: in, N*d*d; for d >= 2 each block is overwritten by its LU factors.
 * Ainv: out, N*d*d stacked inverses.  nmat: in, N.  dim: in, d.
 * d = 1 takes reciprocals (A unchanged, a zero gives infinity); d <= 0 or
 * N <= 0 writes nothing. */
void rowinv(double *A, double *Ainv, int *nmat, int *dim)
{
    const int N = *nmat, d = *dim;
    if (d == 1) {
        for (int b = 0; b < N; b++)
            Ainv[b] = 1.0 / A[b];
    } else if (d >= 2) {
        const size_t block = (size_t) d * d;
        for (int b = 0; b < N; b++)
            matinv(A + block * b, Ainv + block * b, dim);
    }
}

/* Products of N pairs of matrices in the interleaved layout, where element
 * (i, j) of matrix b of a family with r rows is at b + N*(i + r*j).
 * left: in, N r x k factors.  right: in, N k x q factors.
 * result: out, N r x q products.  nmat, nrow, ninner, ncol: in, N, r, k, q.
 * k <= 0 gives zeros; N, r or q <= 0 writes nothing. */
void rowprod(double *left, double *right, double *result,
             int *nmat, int *nrow, int *ninner, int *ncol)
{
    const int N = *nmat, r = *nrow, k = *ninner, q = *ncol;
    for (int b = 0; b < N; b++) {
        for (int i = 0; i < r; i++) {
            for (int j = 0; j < q; j++) {
                double s = 0.0;
                for (int l = 0; l < k; l++)
                    s += left[b + (size_t) N * (i + (size_t) r * l)] *
                         right[b + (size_t) N * (l + (size_t) k * j)];
                result[b + (size_t) N * (i + (size_t) r * j)] = s;
            }
        }
    }
}
