/* Unit tests of the kernel routines R cannot call through .C: det (value
 * result) and the two LU stages ludcmp / lubksb (order by value). */
#include <cmath>
#include <cstring>
#include <limits>

#include <testthat.h>

#include "matrix.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kSentinel = -777.0;

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

bool all_equal(const double *a, const double *b, int len)
{
    for (int i = 0; i < len; i++)
        if (!same_bits(a[i], b[i]))
            return false;
    return true;
}

bool near_rel(double a, double b, double tol)
{
    return std::fabs(a - b) <= tol * std::fabs(b);
}

/* Applies the interchanges of a pivot record, in order, to the rows of
 * the n x n matrix M. */
void apply_interchanges(double *M, int n, const int *perm)
{
    for (int j = 0; j < n; j++) {
        int p = perm[j];
        for (int k = 0; k < n; k++) {
            double tmp = M[j + n * k];
            M[j + n * k] = M[p + n * k];
            M[p + n * k] = tmp;
        }
    }
}

/* Largest |(L U)(i,j) - M(i,j)| relative to max |M|, for the packed
 * factors F of ludcmp (unit lower L below the diagonal, U on and above). */
double lu_residual(const double *F, const double *M, int n)
{
    double worst = 0.0, scale = 0.0;
    for (int i = 0; i < n * n; i++)
        scale = std::fmax(scale, std::fabs(M[i]));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0.0;
            for (int k = 0; k <= (i < j ? i : j); k++) {
                double l = (k == i) ? 1.0 : F[i + n * k];
                s += l * F[k + n * j];
            }
            worst = std::fmax(worst, std::fabs(s - M[i + n * j]));
        }
    return worst / scale;
}

} // namespace

context("det")
{
    test_that("worked 2x2 example gives the factor and determinant 16")
    {
        double A[4] = {4, 2, 2, 5};
        double U[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        int n = 2;
        double r = det(A, U, &n);
        const double U_expected[4] = {2, 0, 1, 2};
        expect_true(r == 16.0);
        expect_true(all_equal(U, U_expected, 4));
    }

    test_that("the element below the diagonal is not read")
    {
        double A[4] = {4, 1e300, 2, 5};
        double U[4];
        int n = 2;
        expect_true(det(A, U, &n) == 16.0);
    }

    test_that("non-finite determinants come back as the replacement value")
    {
        /* A negative pivot (NaN determinant) and an overflowing product. */
        double indefinite[4] = {1, 2, 2, 1};
        double huge[4] = {1e200, 0, 0, 1e200};
        double U[4];
        int n = 2;
        double r1 = det(indefinite, U, &n);
        double r2 = det(huge, U, &n);
        expect_true(same_bits(r1, QV_NONFINITE_REPLACEMENT));
        expect_true(same_bits(r2, QV_NONFINITE_REPLACEMENT));
        const double smallest_subnormal = std::ldexp(1.0, -1074);
        expect_true(same_bits(QV_NONFINITE_REPLACEMENT,
                              5 * smallest_subnormal));
    }

    test_that("a zero pivot gives determinant 0")
    {
        double A[4] = {0, 1, 1, 1};
        double U[4];
        int n = 2;
        double r = det(A, U, &n);
        expect_true(same_bits(r, 0.0));
        expect_true(U[0] == 0.0);
        expect_true(same_bits(U[2], QV_NONFINITE_REPLACEMENT));
        expect_true(U[3] == 1.0);
    }

    test_that("order 1 reads A(0,0) without factoring and leaves U alone")
    {
        struct { double a; double expected; } cases[] = {
            {-3.0, -3.0},
            {0.25, 0.25},
            {kNaN, QV_NONFINITE_REPLACEMENT},
            {kInf, QV_NONFINITE_REPLACEMENT},
            {-kInf, QV_NONFINITE_REPLACEMENT},
        };
        int n = 1;
        for (auto &c : cases) {
            double A[1] = {c.a};
            double U[1] = {kSentinel};
            double r = det(A, U, &n);
            expect_true(same_bits(r, c.expected));
            expect_true(same_bits(U[0], kSentinel));
        }
    }

    test_that("order 0 gives 0 and writes nothing")
    {
        double A[1] = {5.0};
        double U[1] = {kSentinel};
        int n = 0;
        expect_true(same_bits(det(A, U, &n), 0.0));
        expect_true(same_bits(U[0], kSentinel));
    }

    test_that("tdet stores the same value det returns")
    {
        double A[9] = {4, 0, 0, 1, 3, 0, 0.5, 0.25, 2};
        double U[9];
        double value = kSentinel;
        int n = 3;
        double r = det(A, U, &n);
        tdet(A, U, &n, &value);
        expect_true(same_bits(value, r));
    }
}

context("ludcmp")
{
    test_that("worked pivoting, tie and singular examples")
    {
        struct {
            double A[4];
            int perm[2];
            double factors[4];
        } cases[] = {
            /* Scaled pivoting: row 1 wins column 0 although |2| > |1|. */
            {{2, 1, 1000, 1}, {1, 1}, {1, 2, 1, 998}},
            /* Equal scaled magnitudes: the later row wins. */
            {{1, -1, 1, 1}, {1, 1}, {-1, -1, 1, 2}},
            /* No interchange. */
            {{4, 2, 2, 5}, {0, 1}, {4, 0.5, 2, 4}},
            /* Singular: tie in column 0, zero second pivot becomes 1e-20. */
            {{1, 2, 2, 4}, {1, 1}, {2, 0.5, 4, 1e-20}},
            /* The multiplier is 5 times the reciprocal of 3, not 5 / 3. */
            {{3, 5, 0, 10}, {0, 1}, {3, 5 * (1.0 / 3), 0, 10}},
        };
        for (auto &c : cases) {
            int perm[2] = {-1, -1};
            ludcmp(c.A, 2, perm);
            expect_true(perm[0] == c.perm[0]);
            expect_true(perm[1] == c.perm[1]);
            expect_true(all_equal(c.A, c.factors, 4));
        }
    }

    test_that("the interchanged row takes the scale factor of the pivot row")
    {
        /* Rows (1 1 100), (0 1 4), (2 0 1): row 2 is the first pivot, and
         * row 0 moves to position 2 with its scale 1/100; with the stale
         * scale 1/2 it would beat row 1 (scaled 1/4) in column 1. */
        double A[9] = {1, 0, 2, 1, 1, 0, 100, 4, 1};
        int perm[3] = {-1, -1, -1};
        ludcmp(A, 3, perm);
        expect_true(perm[0] == 2);
        expect_true(perm[1] == 1);
        expect_true(perm[2] == 2);
    }

    test_that("each sum subtracts its products one at a time")
    {
        /* With e = 2^-27, every update 1 - e*e - e*e stays 1 when the
         * products are subtracted in turn (1 - 2^-54 rounds to 1), but
         * becomes 1 - 2^-53 if they are added first.  No row is
         * interchanged, and the factors equal the matrix itself. */
        const double e = std::ldexp(1.0, -27);
        const double M[16] = {1, 0, e, 0,  0, 1, e, 0,
                              e, e, 1, 0,  e, e, 1, 1};
        double A[16];
        std::memcpy(A, M, sizeof A);
        int perm[4];
        ludcmp(A, 4, perm);
        const int no_interchange[4] = {0, 1, 2, 3};
        expect_true(std::memcmp(perm, no_interchange, sizeof perm) == 0);
        expect_true(all_equal(A, M, 16));
    }

    test_that("a zero 1x1 matrix keeps row 0 as pivot and becomes 1e-20")
    {
        double A[1] = {0.0};
        int perm[1] = {-1};
        ludcmp(A, 1, perm);
        expect_true(perm[0] == 0);
        expect_true(A[0] == 1e-20);
    }

    test_that("a NaN never qualifies as pivot")
    {
        /* Rows (1 0 0), (0 1 0), (NaN 0 1): row 2 would win column 0 if a
         * NaN qualified.  Its NaN multiplier leaves no row qualifying in
         * column 2, so row 1 stays the pivot row there. */
        double A[9] = {1, 0, kNaN, 0, 1, 0, 0, 0, 1};
        int perm[3] = {-1, -1, -1};
        ludcmp(A, 3, perm);
        expect_true(perm[0] == 0);
        expect_true(perm[1] == 1);
        expect_true(perm[2] == 1);
        expect_true(A[0] == 1.0);
    }

    test_that("a column where no row qualifies keeps the previous pivot row")
    {
        /* Column 0 ties three ways (row 2 wins); column 1 is all NaN, so
         * row 2 stays the pivot row through columns 1 and 2. */
        double A[9] = {1, 1, 3, kNaN, kNaN, kNaN, 0, 0, 1};
        int perm[3] = {-1, -1, -1};
        ludcmp(A, 3, perm);
        expect_true(perm[0] == 2);
        expect_true(perm[1] == 2);
        expect_true(perm[2] == 2);
    }

    test_that("the factors reproduce the row-interchanged matrix")
    {
        const int n = 4;
        const double M[16] = {0.5, -3, 2, 1e-3,  7, 1, -1, 4,
                              2, 2, 9, -5,       -1, 0.25, 3, 6};
        double F[16], PM[16];
        std::memcpy(F, M, sizeof F);
        std::memcpy(PM, M, sizeof PM);
        int perm[n];
        ludcmp(F, n, perm);
        apply_interchanges(PM, n, perm);
        expect_true(lu_residual(F, PM, n) < 1e-14);
        for (int j = 0; j < n; j++) {
            expect_true(perm[j] >= j);
            expect_true(perm[j] < n);
        }
    }
}

context("lubksb")
{
    test_that("solves a pivoted system to its exact solution")
    {
        const int n = 3;
        /* M = rows (1 2 3), (4 5 6), (7 8 10); x = (1, -2, 3). */
        double A[9] = {1, 4, 7, 2, 5, 8, 3, 6, 10};
        const double x[3] = {1, -2, 3};
        double b[3] = {1 - 4 + 9, 4 - 10 + 18, 7 - 16 + 30};
        int perm[3];
        ludcmp(A, n, perm);
        lubksb(A, n, perm, b);
        for (int i = 0; i < n; i++)
            expect_true(std::fabs(b[i] - x[i]) < 1e-13);
    }

    test_that("leading zeros of the right-hand side are skipped")
    {
        /* An infinite multiplier times a skipped leading zero would give
         * NaN; a NaN right-hand side counts as nonzero and is not skipped. */
        double A[4] = {1, kInf, 0, 1};
        int perm[2] = {0, 1};
        double b[2] = {0, 1};
        lubksb(A, 2, perm, b);
        expect_true(b[0] == 0.0);
        expect_true(b[1] == 1.0);

        double c[2] = {kNaN, 1};
        lubksb(A, 2, perm, c);
        expect_true(std::isnan(c[1]));
    }

    test_that("products are subtracted one at a time, k increasing")
    {
        /* 1 - 2^53 - 1 is -2^53 exactly; forming 2^53 + 1 first would
         * round it away and give -(2^53 - 1). */
        const double big = 9007199254740992.0;
        double A[9] = {1, 0, 0, 1, 1, 0, 1, 0, 1};
        int perm[3] = {0, 1, 2};
        double b[3] = {1, big, 1};
        lubksb(A, 3, perm, b);
        expect_true(b[0] == -big);
        expect_true(b[1] == big);
        expect_true(b[2] == 1.0);
    }

    test_that("back substitution divides by the diagonal")
    {
        double A[1] = {3};
        int perm[1] = {0};
        double b[1] = {5};
        lubksb(A, 1, perm, b);
        expect_true(b[0] == 5.0 / 3);
    }

    test_that("replays the interchanges of the pivot record")
    {
        /* Factors of the tie example (1, -1, 1, 1): the inverse is
         * (0.5, 0.5, -0.5, 0.5). */
        double A[4] = {-1, -1, 1, 2};
        int perm[2] = {1, 1};
        double e0[2] = {1, 0}, e1[2] = {0, 1};
        lubksb(A, 2, perm, e0);
        lubksb(A, 2, perm, e1);
        const double col0[2] = {0.5, 0.5}, col1[2] = {-0.5, 0.5};
        expect_true(all_equal(e0, col0, 2));
        expect_true(all_equal(e1, col1, 2));
    }

    test_that("the singular example inverts to finite entries near 1e20")
    {
        double A[4] = {1, 2, 2, 4};
        double Ainv[4];
        int n = 2;
        matinv(A, Ainv, &n);
        const double expected[4] = {-2e20, 1e20, 1e20, -5e19};
        for (int i = 0; i < 4; i++) {
            expect_true(std::isfinite(Ainv[i]));
            expect_true(near_rel(Ainv[i], expected[i], 1e-15));
        }
    }
}
