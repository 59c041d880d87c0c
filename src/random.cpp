/* Random variates from R's generator: vectors of normal and gamma draws and
 * Wishart draws by Bartlett's decomposition.  Plain forms expect the caller
 * to have loaded the generator state (GetRNGstate) and to save it afterwards;
 * the s forms and trwish1 bracket themselves.  The order of generator calls
 * is fixed, so one seed reproduces every draw. */
#include <cmath>
#include <cstdint>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "random.h"

/* ------------------------------------------------------------------------ */
/* Normal and gamma vectors                                                 */
/* ------------------------------------------------------------------------ */

/* x[i] = standard normal draw, i = 0 .. *n - 1 in order.
 * n: in, the count (nothing drawn when <= 0).  x: out, *n elements.
 * No generator state bracketing. */
void rnormn(int *n, double *x)
{
    const int count = *n;
    for (int i = 0; i < count; i++)
        x[i] = Rf_rnorm(0.0, 1.0);
}

/* rnormn bracketed by GetRNGstate / PutRNGstate. */
void rnormns(int *n, double *x)
{
    GetRNGstate();
    rnormn(n, x);
    PutRNGstate();
}

/* x[i] = gamma draw with the given shape and scale (mean shape * scale),
 * i = 0 .. *n - 1 in order.
 * n: in, the count.  shape, scale: in, one element each.  x: out.
 * No generator state bracketing. */
void rgamman(int *n, double *shape, double *scale, double *x)
{
    const int count = *n;
    for (int i = 0; i < count; i++)
        x[i] = Rf_rgamma(*shape, *scale);
}

/* rgamman bracketed by GetRNGstate / PutRNGstate; the count is read before
 * the state is loaded. */
void rgammans(int *n, double *shape, double *scale, double *x)
{
    int count = *n;
    GetRNGstate();
    rgamman(&count, shape, scale, x);
    PutRNGstate();
}

/* ------------------------------------------------------------------------ */
/* Wishart draws                                                            */
/* ------------------------------------------------------------------------ */

/* Scratch of one Wishart call: the Bartlett factor B and C = B V, each
 * d x d, zeroed.  Both live in one allocation, so that an allocation failure
 * (R's error) cannot leave one of them behind.  A non-positive d takes no
 * elements. */
struct WishartScratch {
    double *B;
    double *C;
};

static WishartScratch wishart_scratch_alloc(int d)
{
    const size_t size = d > 0 ? (size_t) d * d : 0;
    WishartScratch ws;
    ws.B = (double *) R_chk_calloc(2 * size, sizeof(double));
    ws.C = ws.B + size;
    return ws;
}

/* Releases the scratch taken by wishart_scratch_alloc. */
static void wishart_scratch_free(WishartScratch *ws)
{
    R_chk_free(ws->B);
    ws->B = NULL;
    ws->C = NULL;
}

/* True when every element of the d x d matrix V is finite. */
static bool all_finite(const double *V, int d)
{
    const int size = d > 0 ? d * d : 0;
    for (int idx = 0; idx < size; idx++)
        if (!std::isfinite(V[idx]))
            return false;
    return true;
}

/* True when the diagonal of the d x d matrix B is finite. */
static bool diagonal_finite(const double *B, int d)
{
    for (int j = 0; j < d; j++)
        if (!std::isfinite(B[j + d * j]))
            return false;
    return true;
}

/* True when the d x d matrix V is upper triangular: every element below
 * the diagonal is zero. */
static bool upper_triangular(const double *V, int d)
{
    for (int m = 0; m < d; m++)
        for (int k = m + 1; k < d; k++)
            if (V[k + d * m] != 0.0)
                return false;
    return true;
}

/* The shape of the factor V that decides which products of a draw can be
 * left out: with V finite, a product with an element of B's zero lower
 * triangle is a zero that cannot change a sum started at +0, and with V
 * also upper triangular so is a product with an element of C's zero lower
 * triangle, as long as C is finite (a zero times an infinite C element
 * would be NaN).  Leaving such terms out keeps every sum bit for bit. */
typedef struct {
    bool finite;
    bool triangular;
} FactorShape;

static FactorShape factor_shape(const double *V, int d)
{
    FactorShape shape;
    shape.finite = all_finite(V, d);
    shape.triangular = shape.finite && upper_triangular(V, d);
    return shape;
}

/* The spacing of doubles at the normal number r. */
static double ulp_of(double r)
{
    uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    bits &= 0x7FF0000000000000ULL;
    double power;
    std::memcpy(&power, &bits, sizeof power);
    return power * 0x1p-52;
}

/* pow(x, 0.5), the root the draw is defined with, through the faster sqrt
 * wherever the two are the same double.  sqrt rounds correctly and pow
 * nearly so (libm's bound is 0.52 units in the last place), but they can
 * differ when the exact root lies near the midpoint between two doubles.
 * The residual x - r*r, exact under fma, locates the root: within 0.45
 * units of r, pow cannot round to anything but r; elsewhere (about one
 * call in ten) and for zero, negative, tiny, huge or non-finite x, pow is
 * called. */
static double chi_root(double x)
{
    if (x >= 0x1p-900 && x <= 0x1p900) {
        const double r = std::sqrt(x);
        const double residual = std::fma(-r, r, x);
        if (std::fabs(residual) <= 0.9 * r * ulp_of(r))
            return r;
    }
    return pow(x, 0.5);
}

/* Rf_rnorm(0.0, 1.0) without its checks of the mean and the standard
 * deviation, which these constants pass: the same expression on the same
 * draw, so the same double (0.0 + z turns a -0 into +0 as it does). */
static inline double standard_normal(void)
{
    return 0.0 + 1.0 * norm_rand();
}

/* The Bartlett factor B of one draw: row j = 0 .. d-1 gets one gamma draw
 * (chi-square with nu - j df) for B(j,j), then normal draws for
 * B(j, j+1 .. d-1) in order.  The lower triangle is left as it is (zero). */
static void bartlett_factor(double nu, int d, double *B)
{
    for (int j = 0; j < d; j++) {
        double x = Rf_rgamma((nu - j) * 0.5, 2.0);
        B[j + d * j] = chi_root(x);
        for (int l = j + 1; l < d; l++)
            B[j + d * l] = standard_normal();
    }
}

/* C = B V, each element summed over l in index order from +0.  With V
 * finite the terms of B's zero lower triangle (l < k) are left out; with V
 * also upper triangular so are those of V's (l > m), and C's lower
 * triangle, a sum of zeros only, is +0. */
static void bartlett_times_factor(const double *B, const double *V, int d,
                                  FactorShape shape, double *C)
{
    for (int k = 0; k < d; k++)
        for (int m = 0; m < d; m++) {
            const int last = shape.triangular ? m : d - 1;
            double s = 0.0;
            for (int l = shape.finite ? k : 0; l <= last; l++)
                s += B[k + d * l] * V[l + d * m];
            C[k + d * m] = s;
        }
}

/* One Wishart draw with nu degrees of freedom and scale V'V, by Bartlett's
 * decomposition, left in the scratch: W = C'C is not formed here.
 * B and C are reset to zero first.  Generator calls, row j = 0 .. d-1 of B:
 * one gamma draw (chi-square with nu - j df) for B(j,j), then normal draws
 * for B(j, j+1 .. d-1) in order.  Then C = B V. */
static void bartlett_draw(double nu, int d, const double *V,
                          WishartScratch *ws)
{
    double *B = ws->B, *C = ws->C;
    const int size = d > 0 ? d * d : 0;
    for (int idx = 0; idx < size; idx++) {
        B[idx] = 0.0;
        C[idx] = 0.0;
    }
    const FactorShape plain = {false, false};
    bartlett_factor(nu, d, B);
    bartlett_times_factor(B, V, d, plain, C);
}

/* Element (j, k) of the draw C'C held in the scratch. */
static double wishart_element(const WishartScratch *ws, int d, int j, int k)
{
    const double *C = ws->C;
    double s = 0.0;
    for (int l = 0; l < d; l++)
        s += C[l + d * j] * C[l + d * k];
    return s;
}

/* Stores the draw C'C of the scratch into W, element (j, k) at
 * W[offset + stride * (j + d * k)]. */
static void wishart_store(const WishartScratch *ws, int d, double *W,
                          size_t offset, size_t stride)
{
    for (int j = 0; j < d; j++)
        for (int k = 0; k < d; k++)
            W[offset + stride * (j + (size_t) d * k)] =
                wishart_element(ws, d, j, k);
}

/* Stores the draw C'C like wishart_store, computing each element (j, k),
 * j <= k, once and writing it to (k, j) as well: both are the same
 * products in the same order.  With C upper triangular (triangular) the
 * terms l > j, zeros of C's lower triangle, are left out. */
static void wishart_store_symmetric(const double *C, int d, bool triangular,
                                    double *W, size_t offset, size_t stride)
{
    for (int k = 0; k < d; k++)
        for (int j = 0; j <= k; j++) {
            const int last = triangular ? j : d - 1;
            double s = 0.0;
            for (int l = 0; l <= last; l++)
                s += C[l + d * j] * C[l + d * k];
            W[offset + stride * (j + (size_t) d * k)] = s;
            W[offset + stride * (k + (size_t) d * j)] = s;
        }
}

/* C = B V and the draw C'C stored, for a finite V of shape shape, as
 * bartlett_times_factor and wishart_store_symmetric compute them.  C: d x d
 * scratch. */
static void product_and_store(const double *B, const double *V, int d,
                              FactorShape shape, double *C, double *W,
                              size_t offset, size_t stride)
{
    bartlett_times_factor(B, V, d, shape, C);
    const bool triangular = shape.triangular && all_finite(C, d);
    wishart_store_symmetric(C, d, triangular, W, offset, stride);
}

/* product_and_store for one small order D known at compile time, so that
 * the loops unroll and the independent sums run side by side; every sum
 * keeps its terms and their order. */
template <int D, bool TRIANGULAR>
static void product_and_store_fixed(const double *B, const double *V,
                                    double *W, size_t offset, size_t stride)
{
    double C[D * D];
    bool finite = true;
    for (int k = 0; k < D; k++)
        for (int m = 0; m < D; m++) {
            const int last = TRIANGULAR ? m : D - 1;
            double s = 0.0;
            for (int l = k; l <= last; l++)
                s += B[k + D * l] * V[l + D * m];
            C[k + D * m] = s;
            finite = finite && std::isfinite(s);
        }
    const bool triangular = TRIANGULAR && finite;
    for (int k = 0; k < D; k++)
        for (int j = 0; j <= k; j++) {
            const int last = triangular ? j : D - 1;
            double s = 0.0;
            for (int l = 0; l <= last; l++)
                s += C[l + D * j] * C[l + D * k];
            W[offset + stride * (j + (size_t) D * k)] = s;
            W[offset + stride * (k + (size_t) D * j)] = s;
        }
}

template <int D>
static void product_and_store_fixed(const double *B, const double *V,
                                    FactorShape shape, double *W,
                                    size_t offset, size_t stride)
{
    if (shape.triangular)
        product_and_store_fixed<D, true>(B, V, W, offset, stride);
    else
        product_and_store_fixed<D, false>(B, V, W, offset, stride);
}

/* product_and_store, through the fixed-order forms for d = 1 .. 8. */
static void product_and_store_any(const double *B, const double *V, int d,
                                  FactorShape shape, double *C, double *W,
                                  size_t offset, size_t stride)
{
    switch (d) {
    case 1: product_and_store_fixed<1>(B, V, shape, W, offset, stride); break;
    case 2: product_and_store_fixed<2>(B, V, shape, W, offset, stride); break;
    case 3: product_and_store_fixed<3>(B, V, shape, W, offset, stride); break;
    case 4: product_and_store_fixed<4>(B, V, shape, W, offset, stride); break;
    case 5: product_and_store_fixed<5>(B, V, shape, W, offset, stride); break;
    case 6: product_and_store_fixed<6>(B, V, shape, W, offset, stride); break;
    case 7: product_and_store_fixed<7>(B, V, shape, W, offset, stride); break;
    case 8: product_and_store_fixed<8>(B, V, shape, W, offset, stride); break;
    default: product_and_store(B, V, d, shape, C, W, offset, stride);
    }
}

/* n draws in order with one nu and one V, stored by layout: 0 stacks draw i
 * as the i-th d x d matrix, 1 puts it in row i of an n x d^2 array; any
 * other layout consumes the draws but stores nothing.  For a finite V each
 * draw is that of bartlett_draw and wishart_store with the zero terms the
 * shape of V allows left out (B's lower triangle stays zero from the
 * scratch's allocation; every other element of B and C is rewritten per
 * draw); a V with a non-finite element takes the plain path. */
static void wishart_batch(int n, double nu, int d, const double *V,
                          int layout, double *W, WishartScratch *ws)
{
    const size_t block = d > 0 ? (size_t) d * d : 0;
    const FactorShape shape = factor_shape(V, d);
    for (int i = 0; i < n; i++) {
        const size_t offset = layout == 0 ? block * i : (size_t) i;
        const size_t stride = layout == 0 ? 1 : (size_t) n;
        const bool store = layout == 0 || layout == 1;
        if (!shape.finite) {
            bartlett_draw(nu, d, V, ws);
            if (store)
                wishart_store(ws, d, W, offset, stride);
            continue;
        }
        bartlett_factor(nu, d, ws->B);
        if (!store)
            continue;
        if (!diagonal_finite(ws->B, d)) {
            /* a chi-square draw came out infinite or NaN: every term kept */
            const FactorShape plain = {false, false};
            bartlett_times_factor(ws->B, V, d, plain, ws->C);
            wishart_store(ws, d, W, offset, stride);
            continue;
        }
        product_and_store_any(ws->B, V, d, shape, ws->C, W, offset, stride);
    }
}

/* One bracketed batch: its arguments and its scratch. */
typedef struct {
    int n;
    double nu;
    int d;
    const double *V;
    int layout;
    double *W;
    WishartScratch ws;
} BracketedBatch;

/* Body of the protected call: the draws between GetRNGstate and
 * PutRNGstate. */
static SEXP bracketed_batch_body(void *data)
{
    BracketedBatch *bb = (BracketedBatch *) data;
    GetRNGstate();
    wishart_batch(bb->n, bb->nu, bb->d, bb->V, bb->layout, bb->W, &bb->ws);
    PutRNGstate();
    return R_NilValue;
}

/* Cleanup of the protected call, on return and on an R error alike. */
static void bracketed_batch_release(void *data, Rboolean)
{
    wishart_scratch_free(&((BracketedBatch *) data)->ws);
}

/* n draws as wishart_batch, with the generator state loaded after the
 * scratch is taken and saved before it is released.  GetRNGstate raises an
 * R error on a malformed .Random.seed (and PutRNGstate may fail to
 * allocate), so the bracket runs under R_UnwindProtect: the scratch is
 * released on that path as well, and the error then continues to R. */
static void bracketed_wishart_draws(int n, double nu, int d, const double *V,
                                    int layout, double *W)
{
    /* The continuation token comes first, so that failing to make it
     * leaves no scratch behind. */
    SEXP cont = PROTECT(R_MakeUnwindCont());
    BracketedBatch bb;
    bb.n = n;
    bb.nu = nu;
    bb.d = d;
    bb.V = V;
    bb.layout = layout;
    bb.W = W;
    bb.ws = wishart_scratch_alloc(d);
    R_UnwindProtect(bracketed_batch_body, &bb, bracketed_batch_release, &bb,
                    cont);
    UNPROTECT(1);
}

/* One Wishart draw, Bartlett's decomposition.
 * nu: in, degrees of freedom (the caller ensures nu > d - 1).  d: in, the
 * dimension.  V: in, d x d factor, the draw has scale matrix V'V.
 * W: out, d x d.  Scratch B, C from R_chk_calloc, released before return.
 * No generator state bracketing; d <= 0 draws and writes nothing. */
void rwishart1(double *nu, int *d, double *V, double *W)
{
    WishartScratch ws = wishart_scratch_alloc(*d);
    bartlett_draw(*nu, *d, V, &ws);
    wishart_store(&ws, *d, W, 0, 1);
    wishart_scratch_free(&ws);
}

/* rwishart1 with the generator state loaded after the scratch is set up
 * and saved before it is released (see bracketed_wishart_draws). */
void rwishart1s(double *nu, int *d, double *V, double *W)
{
    bracketed_wishart_draws(1, *nu, *d, V, 0, W);
}

/* .C wrapper: rwishart1 bracketed by GetRNGstate / PutRNGstate. */
void trwish1(double *nu, int *d, double *V, double *W)
{
    GetRNGstate();
    rwishart1(nu, d, V, W);
    PutRNGstate();
}

/* n Wishart draws with one nu and one factor V.
 * n: in, the count.  nu, d, V: as for rwishart1.  layout: in, 0 (stacked:
 * element (j,k) of draw i at W[d*d*i + j + d*k]) or 1 (by rows: at
 * W[i + n*(j + d*k)]); other values draw but store nothing.
 * W: out, n*d*d.  The scratch is shared by all draws and reset before each.
 * No generator state bracketing. */
void rwishartn(int *n, double *nu, int *d, double *V, int *layout, double *W)
{
    WishartScratch ws = wishart_scratch_alloc(*d);
    wishart_batch(*n, *nu, *d, V, *layout, W, &ws);
    wishart_scratch_free(&ws);
}

/* rwishartn with the generator state loaded after the scratch is set up
 * and saved before it is released (see bracketed_wishart_draws). */
void rwishartns(int *n, double *nu, int *d, double *V, int *layout, double *W)
{
    bracketed_wishart_draws(*n, *nu, *d, V, *layout, W);
}

/* .Call entry of rwishart_array: ndraws draws as rwishartns, returned in a
 * new array, d x d x ndraws (layout 0) or ndraws x d^2 (layout 1), so that
 * no copy of the draws is made on the way to R.
 * ndraws: integer; nu: double; V: double d x d factor; layout: 0 or 1.
 * The caller has checked them. */
SEXP wishart_draws(SEXP ndraws, SEXP nu, SEXP V, SEXP layout)
{
    const int n = Rf_asInteger(ndraws), d = Rf_nrows(V);
    const int code = Rf_asInteger(layout);
    SEXP W = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) n * d * d));
    SEXP dim;
    if (code == 0) {
        dim = PROTECT(Rf_allocVector(INTSXP, 3));
        INTEGER(dim)[0] = d;
        INTEGER(dim)[1] = d;
        INTEGER(dim)[2] = n;
    } else {
        dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = n;
        INTEGER(dim)[1] = d * d;
    }
    Rf_setAttrib(W, R_DimSymbol, dim);
    bracketed_wishart_draws(n, Rf_asReal(nu), d, REAL(V), code, REAL(W));
    UNPROTECT(2);
    return W;
}
