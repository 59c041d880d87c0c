/* Unit tests of the plain draw routines, which leave loading and saving
 * R's generator state to their caller: bracketed here by hand, they must
 * reproduce their self-bracketing twins exactly. */
#include <cstring>

#include <testthat.h>
#include <R.h>
#include <Rinternals.h>

#include "random.h"

namespace {

// Wishart diagonals cannot be negative, so no draw can leave this value in the two entries checked
// against it.
const double kSentinel = -777.0;

/* Resets R's generator as set.seed(seed) does. */
void set_seed(int seed)
{
    SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"),
                                 Rf_ScalarInteger(seed)));
    int failed = 0;
    R_tryEval(call, R_GlobalEnv, &failed);
    UNPROTECT(1);
}

// Compares bytes, so unlike == it tells 0 from -0 and accepts NaNs of equal bits.
bool same_bits(const double *a, const double *b, int len)
{
    return std::memcmp(a, b, sizeof(double) * len) == 0;
}

void fill(double *x, int len)
{
    for (int i = 0; i < len; i++)
        x[i] = kSentinel;
}

} // namespace

context("plain draw routines")
{
    test_that("rnormn and rgamman inside a bracket equal the s forms")
    {
        int n = 6;
        double shape = 0.7, scale = 3.0;
        double plain[12], twin[12];

        set_seed(11);
        // Must follow set_seed: it loads the .Random.seed that set.seed has just written.
        GetRNGstate();
        rnormn(&n, plain);
        rgamman(&n, &shape, &scale, plain + 6);
        PutRNGstate();

        // Rewinds the stream; the twins must then draw in the same order, the second going on from
        // the state the first saved.
        set_seed(11);
        rnormns(&n, twin);
        rgammans(&n, &shape, &scale, twin + 6);
        expect_true(same_bits(plain, twin, 12));
    }

    test_that("rwishart1 and rwishartn inside a bracket equal the s forms")
    {
        int d = 3, n = 2, layout = 1;
        double nu = 5.5;
        // Stored by columns, so the zeros lie below the diagonal: V is upper triangular.
        double V[9] = {2, 0, 0, 0.5, 1, 0, -0.25, 0.75, 1.5};
        double plain[9 + 18], twin[9 + 18];
        fill(plain, 27);
        fill(twin, 27);

        set_seed(12);
        GetRNGstate();
        rwishart1(&nu, &d, V, plain);
        rwishartn(&n, &nu, &d, V, &layout, plain + 9);
        PutRNGstate();

        set_seed(12);
        rwishart1s(&nu, &d, V, twin);
        rwishartns(&n, &nu, &d, V, &layout, twin + 9);
        expect_true(same_bits(plain, twin, 27));
        // Both buffers start out alike, so routines that wrote nothing would still compare equal;
        // the first and last entries show that the draws were written.
        expect_true(plain[0] != kSentinel);
        expect_true(plain[26] != kSentinel);
    }
}
