/* Grouped summaries of a real data set in one native pass.  Each group's
 * complete replicate vectors are gathered, in replicate order, into one
 * small buffer laid out as groupsummary takes it (replicate i at i*d), and
 * groupsummary does the arithmetic: the results are those of the studies'
 * routine, and of tgroupsummary on the same vectors, bit for bit.  A
 * replicate vector with a missing value (NA or NaN) is left out of its
 * group.  Small scratch comes from R_alloc, which R reclaims when the
 * call returns or an error unwinds it; scratch of the data's size from
 * malloc, released before the call returns, so that it does not wait in
 * R's heap for the next garbage collection.  The summaries and the
 * statistics check for interrupts and time limits every few milliseconds
 * of work; a loop that holds malloc scratch across those checks runs under
 * R_UnwindProtect, which releases it.  No C++ object lives across an R
 * call. */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "summaries.h"
#include "simstats.h"
#include "matrix.h"

namespace {

/* Whether the d x d matrix M (upper triangle read) is positive definite to
 * working precision, the one decision of which groups' covariances are
 * singular: all entries finite, the diagonal positive, and every squared
 * Cholesky pivot (chol) finite and more than d DBL_EPSILON of its diagonal
 * element.  That share is the part of a coordinate's variance that the
 * earlier coordinates leave unexplained; a d-term sum of the factorisation
 * rounds it by about d DBL_EPSILON, so below that nothing of it is left.
 * Judged against the group's own scale, the test does not change when the
 * coordinates are rescaled, and a covariance of full rank passes it unless
 * its condition comes near 1 / DBL_EPSILON, where the factorisation
 * itself fails.  U: d * d scratch. */
bool positive_definite_to_precision(double *M, int d, double *U)
{
    const R_xlen_t dd = (R_xlen_t) d * d;
    for (R_xlen_t k = 0; k < dd; k++)
        if (!std::isfinite(M[k]))
            return false;
    for (int i = 0; i < d; i++)
        if (!(M[i + d * i] > 0))
            return false;
    chol(M, U, &d);
    const double share = d * DBL_EPSILON;
    for (int i = 0; i < d; i++) {
        const double piv = U[i + d * i];
        if (!(std::isfinite(piv) && piv * piv > share * M[i + d * i]))
            return false;
    }
    return true;
}

/* Statistics and p-values kept per group. */
constexpr int NSTATS = 8;

/* Work (about one multiply-add a unit) between two checks for a user
 * interrupt or a time limit: some milliseconds, whatever d and n are.
 * Each group also counts GROUP_WORK, so that small groups are checked
 * every few tens of thousands. */
constexpr double INTERRUPT_WORK = 4194304.0;
constexpr double GROUP_WORK = 64.0;

/* Adds the work of one group and checks for an interrupt once enough has
 * been done.  The callers hold only R-allocated memory (or run under
 * R_UnwindProtect) and no object with a destructor, so that the jump of an
 * interrupt or a time limit leaves nothing behind. */
void interrupt_after_work(double *work, double amount)
{
    *work += amount + GROUP_WORK;
    if (*work >= INTERRUPT_WORK) {
        *work = 0.0;
        R_CheckUserInterrupt();
    }
}

/* The work of summarising one group of n vectors of dimension d, and of
 * one group's statistics. */
double summary_work(int n, int d)
{
    return (double) n * d * d;
}

double statistics_work(int d)
{
    return (double) d * d * d;
}

/* The result arrays of G groups of dimension d: counts, means (G x d,
 * column-major, as R shows them), covariances (d x d x G), pooled sums of
 * squares, and the number of replicate vectors left out. */
struct Summaries {
    SEXP list;
    int *n;
    double *mean;
    double *cov;
    double *ss;
    double *dropped;
};

SEXP dims2(R_xlen_t a, R_xlen_t b)
{
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = (int) a;
    INTEGER(dim)[1] = (int) b;
    UNPROTECT(1);
    return dim;
}

SEXP dims3(R_xlen_t a, R_xlen_t b, R_xlen_t c)
{
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(dim)[0] = (int) a;
    INTEGER(dim)[1] = (int) b;
    INTEGER(dim)[2] = (int) c;
    UNPROTECT(1);
    return dim;
}

/* Allocates the result list (protected once; the caller unprotects it). */
Summaries summaries_alloc(R_xlen_t G, int d)
{
    const char *names[] = {"n", "mean", "cov", "ss", "dropped", ""};
    Summaries s;
    s.list = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP n = Rf_allocVector(INTSXP, G);
    SET_VECTOR_ELT(s.list, 0, n);
    SEXP mean = Rf_allocVector(REALSXP, G * d);
    SET_VECTOR_ELT(s.list, 1, mean);
    Rf_setAttrib(mean, R_DimSymbol, dims2(G, d));
    SEXP cov = Rf_allocVector(REALSXP, G * d * d);
    SET_VECTOR_ELT(s.list, 2, cov);
    Rf_setAttrib(cov, R_DimSymbol, dims3(d, d, G));
    SEXP ss = Rf_allocVector(REALSXP, G);
    SET_VECTOR_ELT(s.list, 3, ss);
    SEXP dropped = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(s.list, 4, dropped);
    s.n = INTEGER(n);
    s.mean = REAL(mean);
    s.cov = REAL(cov);
    s.ss = REAL(ss);
    s.dropped = REAL(dropped);
    *s.dropped = 0.0;
    return s;
}

/* Summaries of group g from its count complete replicate vectors in buf.
 * A group without replicates gets NaN throughout, as in tgroupsummary.
 * dev (count*d) and mean (d): scratch. */
void store_group(Summaries *s, R_xlen_t G, int d, R_xlen_t g,
                 const double *buf, int count, double *dev, double *mean)
{
    double *S = s->cov + g * d * d;
    s->n[g] = count;
    if (count <= 0) {
        for (int r = 0; r < d; r++)
            s->mean[g + G * r] = R_NaN;
        for (int k = 0; k < d * d; k++)
            S[k] = R_NaN;
        s->ss[g] = R_NaN;
        return;
    }
    groupsummary(buf, count, d, dev, mean, S, &s->ss[g]);
    for (int r = 0; r < d; r++)
        s->mean[g + G * r] = mean[r];
}

/* The d coordinates of replicate unit u of feature g into v: the values of
 * the unit's coordinate columns, each minus the unit's baseline value when
 * there is a baseline.  False when one of them is missing. */
bool unit_vector(const double *x, R_xlen_t G, R_xlen_t g, const int *cols,
                 int nunits, int d, const int *base, int u, double *v)
{
    double b = 0.0;
    if (base != NULL) {
        if (base[u] == NA_INTEGER)
            return false;
        b = x[g + G * (base[u] - 1)];
        if (ISNAN(b))
            return false;
    }
    for (int r = 0; r < d; r++) {
        const int c = cols[u + (R_xlen_t) nunits * r];
        if (c == NA_INTEGER)
            return false;
        double value = x[g + G * (c - 1)];
        if (base != NULL)
            value = value - b;
        if (ISNAN(value))
            return false;
        v[r] = value;
    }
    return true;
}

void set_labels(SEXP list, SEXP labels, SEXP coords)
{
    if (Rf_isNull(labels) && Rf_isNull(coords))
        return;
    SEXP mean_names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(mean_names, 0, labels);
    SET_VECTOR_ELT(mean_names, 1, coords);
    Rf_setAttrib(VECTOR_ELT(list, 1), R_DimNamesSymbol, mean_names);
    SEXP cov_names = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(cov_names, 0, coords);
    SET_VECTOR_ELT(cov_names, 1, coords);
    SET_VECTOR_ELT(cov_names, 2, labels);
    Rf_setAttrib(VECTOR_ELT(list, 2), R_DimNamesSymbol, cov_names);
    if (!Rf_isNull(labels))
        Rf_setAttrib(VECTOR_ELT(list, 3), R_NamesSymbol, labels);
    UNPROTECT(2);
}

} // namespace

/* Summaries of every feature (row) of a features x samples matrix, the
 * feature's replicate vectors being one per replicate unit.
 * x: double matrix, G x m.  columns: integer matrix, nunits x d, the 1-based
 * sample column of each unit's coordinate r, NA where the unit has no such
 * sample.  baseline: NULL, or an integer vector of nunits 1-based columns
 * (NA where missing) whose value is subtracted from each of the unit's
 * coordinates.  labels: NULL or G feature names; coords: NULL or d names.
 * Returns list(n, mean (G x d), cov (d x d x G), ss (G), dropped).  The
 * caller has checked the types, sizes and column indices. */
SEXP design_summaries(SEXP x, SEXP columns, SEXP baseline, SEXP labels,
                      SEXP coords)
{
    const R_xlen_t G = Rf_nrows(x);
    const int nunits = Rf_nrows(columns), d = Rf_ncols(columns);
    const double *X = REAL(x);
    const int *cols = INTEGER(columns);
    const int *base = Rf_isNull(baseline) ? NULL : INTEGER(baseline);

    double *buf = (double *) R_alloc((size_t) nunits * d + 1, sizeof(double));
    double *dev = (double *) R_alloc((size_t) nunits * d + 1, sizeof(double));
    double *mean = (double *) R_alloc((size_t) d + 1, sizeof(double));
    Summaries s = summaries_alloc(G, d);
    double dropped = 0.0, work = 0.0;
    for (R_xlen_t g = 0; g < G; g++) {
        interrupt_after_work(&work, summary_work(nunits, d));
        int count = 0;
        for (int u = 0; u < nunits; u++)
            if (unit_vector(X, G, g, cols, nunits, d, base, u,
                            buf + (size_t) count * d))
                count++;
        dropped += nunits - count;
        store_group(&s, G, d, g, buf, count, dev, mean);
    }
    *s.dropped = dropped;
    set_labels(s.list, labels, coords);
    UNPROTECT(1);
    return s.list;
}

namespace {

/* The grouped rows of row_summaries: rows[start[g] .. start[g + 1] - 1]
 * are the kept rows of group g (1-based), in row order. */
typedef struct {
    const double *Y;
    int N, d, G;
    const R_xlen_t *start;
    const int *rows;
    double *buf, *dev, *mean;
    Summaries *s;
    void *sort_block, *group_block;
} RowGroups;

/* The summaries of every group; checks for interrupts as it goes. */
SEXP row_groups_body(void *data)
{
    RowGroups *rg = (RowGroups *) data;
    const int d = rg->d;
    double work = 0.0;
    for (int g = 1; g <= rg->G; g++) {
        const int count = (int) (rg->start[g + 1] - rg->start[g]);
        interrupt_after_work(&work, summary_work(count, d));
        for (int k = 0; k < count; k++) {
            const int i = rg->rows[rg->start[g] + k];
            for (int r = 0; r < d; r++)
                rg->buf[(size_t) k * d + r] = rg->Y[i + (R_xlen_t) rg->N * r];
        }
        store_group(rg->s, rg->G, d, g - 1, rg->buf, count, rg->dev,
                    rg->mean);
    }
    return R_NilValue;
}

/* Releases the scratch, when the loop ends and when an interrupt or a
 * time limit jumps out of it. */
void row_groups_release(void *data, Rboolean)
{
    RowGroups *rg = (RowGroups *) data;
    std::free(rg->group_block);
    std::free(rg->sort_block);
    rg->group_block = rg->sort_block = NULL;
}

} // namespace

/* Summaries of G groups whose replicate vectors are the rows of y, group by
 * group in row order.
 * y: double matrix, N x d.  codes: integer, N group codes 1 .. G; a row
 * whose code is NA (or outside 1 .. G) or that has a missing value is left
 * out.  ngroups: G.  labels, coords: as for design_summaries.
 * Returns the list of design_summaries. */
SEXP row_summaries(SEXP y, SEXP codes, SEXP ngroups, SEXP labels,
                   SEXP coords)
{
    const int N = Rf_nrows(y), d = Rf_ncols(y);
    const int G = Rf_asInteger(ngroups);
    const double *Y = REAL(y);
    const int *code = INTEGER(codes);
    Summaries s = summaries_alloc(G, d);
    /* made before the scratch, so that failing to make it leaves none */
    SEXP cont = PROTECT(R_MakeUnwindCont());

    /* Scratch from malloc, released by row_groups_release, rather than
     * from R's heap, where it would stay until the next garbage
     * collection; the group loop, which checks for interrupts, runs under
     * R_UnwindProtect, and nothing else between the allocations and the
     * release can raise an R error.  First a stable counting sort of the
     * kept rows by group. */
    void *sort_block = std::malloc(((size_t) N + 1) * sizeof(int) +
                                   ((size_t) G + 2) * 2 * sizeof(R_xlen_t));
    if (sort_block == NULL)
        Rf_error("cannot allocate the working space of %d rows", N);
    R_xlen_t *start = (R_xlen_t *) sort_block;
    R_xlen_t *next = start + ((size_t) G + 2);
    int *group_of = (int *) (next + ((size_t) G + 2));
    for (int g = 0; g <= G + 1; g++)
        start[g] = 0;
    for (int i = 0; i < N; i++) {
        int g = code[i];
        bool keep = g != NA_INTEGER && g >= 1 && g <= G;
        for (int r = 0; keep && r < d; r++)
            keep = !ISNAN(Y[i + (R_xlen_t) N * r]);
        group_of[i] = keep ? g : 0;
        if (keep)
            start[g + 1]++;
    }
    int nmax = 0;
    for (int g = 1; g <= G; g++) {
        if (start[g + 1] > nmax)
            nmax = (int) start[g + 1];
        start[g + 1] += start[g];
    }
    const R_xlen_t kept = start[G + 1];
    void *group_block = std::malloc(((size_t) kept + 1) * sizeof(int) +
                                    ((size_t) nmax * d + 1) * 2 *
                                        sizeof(double) +
                                    ((size_t) d + 1) * sizeof(double));
    if (group_block == NULL) {
        std::free(sort_block);
        Rf_error("cannot allocate the working space of %d rows", N);
    }
    double *buf = (double *) group_block;
    double *dev = buf + ((size_t) nmax * d + 1);
    double *mean = dev + ((size_t) nmax * d + 1);
    int *rows = (int *) (mean + ((size_t) d + 1));
    for (int g = 1; g <= G; g++)
        next[g] = start[g];
    for (int i = 0; i < N; i++)
        if (group_of[i] > 0)
            rows[next[group_of[i]]++] = i;

    RowGroups rg = {Y, N, d, G, start, rows, buf, dev, mean, &s,
                    sort_block, group_block};
    R_UnwindProtect(row_groups_body, &rg, row_groups_release, &rg, cont);
    *s.dropped = (double) (N - kept);
    set_labels(s.list, labels, coords);
    UNPROTECT(2);
    return s.list;
}

/* Summaries of G groups given as a list of G double matrices, n_g x d
 * each, whose rows are the group's replicate vectors (in row order); rows
 * with a missing value are left out.  d: the common number of columns.
 * labels: as for design_summaries.  Returns the list of design_summaries.
 * The caller has checked that every element is a double matrix of d
 * columns. */
SEXP list_summaries(SEXP mats, SEXP dim, SEXP labels, SEXP coords)
{
    const R_xlen_t G = XLENGTH(mats);
    const int d = Rf_asInteger(dim);
    int nmax = 0;
    for (R_xlen_t g = 0; g < G; g++) {
        const int n = Rf_nrows(VECTOR_ELT(mats, g));
        if (n > nmax)
            nmax = n;
    }
    double *buf = (double *) R_alloc((size_t) nmax * d + 1, sizeof(double));
    double *dev = (double *) R_alloc((size_t) nmax * d + 1, sizeof(double));
    double *mean = (double *) R_alloc((size_t) d + 1, sizeof(double));
    Summaries s = summaries_alloc(G, d);
    double dropped = 0.0, work = 0.0;
    for (R_xlen_t g = 0; g < G; g++) {
        SEXP m = VECTOR_ELT(mats, g);
        const int n = Rf_nrows(m);
        interrupt_after_work(&work, summary_work(n, d));
        const double *Y = REAL(m);
        int count = 0;
        for (int i = 0; i < n; i++) {
            double *v = buf + (size_t) count * d;
            bool complete = true;
            for (int r = 0; complete && r < d; r++) {
                v[r] = Y[i + (R_xlen_t) n * r];
                complete = !ISNAN(v[r]);
            }
            if (complete)
                count++;
        }
        dropped += n - count;
        store_group(&s, G, d, g, buf, count, dev, mean);
    }
    *s.dropped = dropped;
    set_labels(s.list, labels, coords);
    UNPROTECT(1);
    return s.list;
}

/* One flag per matrix of a d x d x G stack: positive definite to working
 * precision (positive_definite_to_precision).  S: double, d*d*G values.
 * dim: d. */
SEXP positive_definite_stack(SEXP S, SEXP dim)
{
    int d = Rf_asInteger(dim);
    const R_xlen_t dd = (R_xlen_t) d * d;
    const R_xlen_t G = dd > 0 ? XLENGTH(S) / dd : 0;
    double *A = REAL(S);
    double *U = (double *) R_alloc((size_t) dd + 1, sizeof(double));
    SEXP flags = PROTECT(Rf_allocVector(LGLSXP, G));
    int *ok = LOGICAL(flags);
    for (R_xlen_t g = 0; g < G; g++)
        ok[g] = positive_definite_to_precision(A + g * dd, d, U);
    UNPROTECT(1);
    return flags;
}

/* The shapes of the elements of the list x, as the list form of the
 * groups needs them: c(first, d, doubles, same_names), integers.  first:
 * the 1-based index of the first element that is not a numeric (integer
 * or double) matrix or vector, 0 when all are; then d: their common
 * number of columns (a vector has one), 0 when they differ; doubles: 1
 * when every element is double; same_names: 1 when every element's
 * column names are identical() to the first's.  (d, doubles and
 * same_names are 0 when first > 0.)  NULL when an element has a class,
 * whose methods may answer otherwise: the caller decides. */
SEXP list_matrix_shapes(SEXP x)
{
    const R_xlen_t G = XLENGTH(x);
    for (R_xlen_t g = 0; g < G; g++)
        if (OBJECT(VECTOR_ELT(x, g)))
            return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 4));
    int *o = INTEGER(out);
    o[0] = o[1] = o[2] = o[3] = 0;
    for (R_xlen_t g = 0; g < G; g++) {
        SEXP m = VECTOR_ELT(x, g);
        const int type = TYPEOF(m);
        SEXP dim = Rf_getAttrib(m, R_DimSymbol);
        if ((type != INTSXP && type != REALSXP) ||
            !(Rf_isNull(dim) || XLENGTH(dim) == 2)) {
            o[0] = g + 1 > INT_MAX ? INT_MAX : (int) (g + 1);
            UNPROTECT(1);
            return out;
        }
    }
    int d = 0;
    bool same_d = true, doubles = true, same_names = true;
    SEXP names0 = R_NilValue;
    for (R_xlen_t g = 0; g < G; g++) {
        SEXP m = VECTOR_ELT(x, g);
        SEXP dim = Rf_getAttrib(m, R_DimSymbol);
        const int ncol = Rf_isNull(dim) ? 1 : INTEGER(dim)[1];
        SEXP dn = Rf_getAttrib(m, R_DimNamesSymbol);
        SEXP names = Rf_isNull(dn) ? R_NilValue : VECTOR_ELT(dn, 1);
        if (g == 0) {
            d = ncol;
            names0 = names;
        } else {
            same_d = same_d && ncol == d;
            same_names = same_names && R_compute_identical(names, names0, 16);
        }
        doubles = doubles && TYPEOF(m) == REALSXP;
    }
    o[1] = same_d ? d : 0;
    o[2] = doubles;
    o[3] = same_names;
    UNPROTECT(1);
    return out;
}

/* TRUE when x has an infinite value: anywhere (columns NULL), or in the
 * given 1-based columns of the matrix x (NA entries skipped).  x may also
 * be a list of double vectors, each scanned whole. */
SEXP any_infinite(SEXP x, SEXP columns)
{
    if (TYPEOF(x) == VECSXP) {
        const R_xlen_t G = XLENGTH(x);
        for (R_xlen_t g = 0; g < G; g++)
            if (Rf_asLogical(any_infinite(VECTOR_ELT(x, g), R_NilValue)))
                return Rf_ScalarLogical(TRUE);
        return Rf_ScalarLogical(FALSE);
    }
    const double *X = REAL(x);
    bool found = false;
    if (Rf_isNull(columns)) {
        const R_xlen_t len = XLENGTH(x);
        for (R_xlen_t k = 0; !found && k < len; k++)
            found = std::isinf(X[k]);
    } else {
        const R_xlen_t nr = Rf_nrows(x);
        const int *cols = INTEGER(columns);
        const R_xlen_t nc = XLENGTH(columns);
        for (R_xlen_t j = 0; !found && j < nc; j++) {
            if (cols[j] == NA_INTEGER)
                continue;
            const double *col = X + nr * (cols[j] - 1);
            for (R_xlen_t i = 0; !found && i < nr; i++)
                found = std::isinf(col[i]);
        }
    }
    return Rf_ScalarLogical(found);
}

/* The four statistics of every group with their p-values, by groupstats,
 * as tgroupstats computes them, column by column with NaN made NA:
 * list(effect, PoHT2, PoHT2_pval, HT2, HT2_pval, PoUT2, PoUT2_pval, UT2,
 * UT2_pval), G values each, ready to be the columns of a table.
 * nreps: integer G.  mean: double G x d (column-major, as R shows it).
 * cov: double d x d x G.  ss: double G.  nu, shape, scale: double, one
 * each; Lambda: double d x d (NaN for a prior not fitted).
 * A group with fewer than 2 replicates has NA for all eight; its effect is
 * still its largest mean component when it has one replicate. */
SEXP group_statistics_columns(SEXP nreps, SEXP mean, SEXP cov, SEXP ss,
                              SEXP nu, SEXP Lambda, SEXP shape, SEXP scale)
{
    const R_xlen_t G = XLENGTH(nreps);
    const int d = Rf_ncols(mean);
    const int *n = INTEGER(nreps);
    const double *M = REAL(mean), *S = REAL(cov), *SS = REAL(ss);
    const double *L = REAL(Lambda);
    const double nu_hat = Rf_asReal(nu), s_hat = Rf_asReal(shape),
                 r_hat = Rf_asReal(scale);
    const char *names[] = {"effect", "PoHT2", "PoHT2_pval", "HT2",
                           "HT2_pval", "PoUT2", "PoUT2_pval", "UT2",
                           "UT2_pval", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    double *col[NSTATS + 1];
    for (int k = 0; k <= NSTATS; k++) {
        SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, G));
        col[k] = REAL(VECTOR_ELT(out, k));
    }
    double *A = (double *) R_alloc((size_t) d * d + 1, sizeof(double));
    double *Ainv = (double *) R_alloc((size_t) d * d + 1, sizeof(double));
    double *v = (double *) R_alloc((size_t) d + 1, sizeof(double));
    double *mg = (double *) R_alloc((size_t) d + 1, sizeof(double));
    double work = 0.0;
    for (R_xlen_t g = 0; g < G; g++) {
        interrupt_after_work(&work, statistics_work(d));
        GroupRecord rec = {};
        if (n[g] >= 1) {
            for (int r = 0; r < d; r++)
                mg[r] = M[g + G * r];
            groupstats((int) g, n[g], d, mg, S + g * d * d, SS[g], nu_hat,
                       L, s_hat, r_hat, A, Ainv, v, &rec);
        } else {
            rec.effect = R_NaN;
        }
        const double values[NSTATS + 1] = {
            rec.effect, rec.PoHT2, rec.PoHT2pval, rec.HT2, rec.HT2pval,
            rec.PoUT2, rec.PoUT2pval, rec.UT2, rec.UT2pval};
        for (int k = 0; k <= NSTATS; k++) {
            const double x = (k == 0 || n[g] >= 2) ? values[k] : R_NaN;
            col[k][g] = ISNAN(x) ? NA_REAL : x;
        }
    }
    UNPROTECT(1);
    return out;
}

/* A key of p whose unsigned order is the reverse of the order of the
 * doubles, -0 taken as 0 (as R's radix sort takes it); p is not NaN. */
static uint64_t descending_key(double p)
{
    if (p == 0)
        p = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    const uint64_t ascending =
        (bits >> 63) ? ~bits : bits | 0x8000000000000000ULL;
    return ~ascending;
}

/* The double whose descending_key is key. */
static double key_value(uint64_t key)
{
    const uint64_t ascending = ~key;
    const uint64_t bits = (ascending >> 63) ? ascending & ~0x8000000000000000ULL
                                            : ~ascending;
    double p;
    std::memcpy(&p, &bits, sizeof p);
    return p;
}

/* Sorts the m pairs (key, at) by ascending key, ties in their given order:
 * a stable radix sort, 11 bits a pass, or a stable merge sort when m is
 * small.  key2, at2: m each, scratch.  Takes 96 KB of stack. */
static void stable_sort_pairs(uint64_t *key, R_xlen_t *at, R_xlen_t m,
                              uint64_t *key2, R_xlen_t *at2)
{
    if (m < 4096) {
        R_xlen_t *perm = at2;
        for (R_xlen_t k = 0; k < m; k++)
            perm[k] = k;
        std::stable_sort(perm, perm + m, [key](R_xlen_t a, R_xlen_t b) {
            return key[a] < key[b];
        });
        for (R_xlen_t k = 0; k < m; k++)
            key2[k] = key[perm[k]];
        for (R_xlen_t k = 0; k < m; k++)
            key[k] = (uint64_t) at[perm[k]];
        for (R_xlen_t k = 0; k < m; k++) {
            at[k] = (R_xlen_t) key[k];
            key[k] = key2[k];
        }
        return;
    }
    /* All six digits' counts in one read of the keys; a digit that every
     * key shares needs no pass. */
    const int BITS = 11, BUCKETS = 1 << BITS, PASSES = 6;
    R_xlen_t counts[PASSES * BUCKETS] = {};
    for (R_xlen_t k = 0; k < m; k++) {
        const uint64_t x = key[k];
        for (int d = 0; d < PASSES; d++)
            counts[d * BUCKETS + ((x >> (d * BITS)) & (BUCKETS - 1))]++;
    }
    uint64_t *from_key = key, *to_key = key2;
    R_xlen_t *from = at, *to = at2;
    for (int d = 0; d < PASSES; d++) {
        R_xlen_t *count = counts + (size_t) d * BUCKETS;
        const int shift = d * BITS;
        if (count[(from_key[0] >> shift) & (BUCKETS - 1)] == m)
            continue;
        R_xlen_t total = 0;
        for (int b = 0; b < BUCKETS; b++) {
            const R_xlen_t c = count[b];
            count[b] = total;
            total += c;
        }
        for (R_xlen_t k = 0; k < m; k++) {
            const R_xlen_t to_k =
                count[(from_key[k] >> shift) & (BUCKETS - 1)]++;
            to_key[to_k] = from_key[k];
            to[to_k] = from[k];
        }
        std::swap(from_key, to_key);
        std::swap(from, to);
    }
    if (from_key != key) {
        std::memcpy(key, from_key, (size_t) m * sizeof(uint64_t));
        std::memcpy(at, from, (size_t) m * sizeof(R_xlen_t));
    }
}

/* Benjamini-Hochberg adjusted p-values, the numbers of R's
 * p.adjust(p, "BH"), without its working vectors: over the m values that
 * are not NA or NaN, in decreasing order (ties in their original order),
 * the running minimum of m / i * p (i = m .. 1), capped at 1, and stored
 * back in place; NA and NaN stay as they are; with m <= 1 p is returned
 * unchanged.  (A p of -0 counts as 0, so a zero may come out with the
 * other sign than p.adjust gives it.)  p: double. */
SEXP bh_adjust(SEXP p)
{
    const R_xlen_t len = XLENGTH(p);
    const double *P = REAL(p);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    double *adj = REAL(out);
    R_xlen_t m = 0;
    for (R_xlen_t k = 0; k < len; k++) {
        adj[k] = P[k];
        if (!ISNAN(P[k]))
            m++;
    }
    if (m > 1) {
        /* Scratch from malloc, released below, rather than from R's heap,
         * where it would stay until the next garbage collection; nothing
         * between here and free() can raise an R error. */
        void *block = std::malloc((size_t) m * 2 *
                                  (sizeof(uint64_t) + sizeof(R_xlen_t)));
        if (block == NULL)
            Rf_error("cannot allocate the working space of %lld p-values",
                     (long long) m);
        uint64_t *key = (uint64_t *) block;
        uint64_t *key2 = key + m;
        R_xlen_t *at = (R_xlen_t *) (key2 + m);
        R_xlen_t *at2 = at + m;
        R_xlen_t j = 0;
        for (R_xlen_t k = 0; k < len; k++)
            if (!ISNAN(P[k])) {
                key[j] = descending_key(P[k]);
                at[j++] = k;
            }
        stable_sort_pairs(key, at, m, key2, at2);
        const double n = (double) m;
        double running = R_PosInf;
        for (R_xlen_t k = 0; k < m; k++) {
            const double i = (double) (m - k);
            const double x = n / i * key_value(key[k]);
            running = running > x ? x : running;
            adj[at[k]] = 1.0 < running ? 1.0 : running;
        }
        std::free(block);
    }
    UNPROTECT(1);
    return out;
}

/* Whether G groups' summaries still mean something in double precision:
 * 0 when they do, 1 when a variance (diagonal of S_g), a pooled sum of
 * squares of a group with n_g >= 2, or a mean component of a group with
 * n_g >= 1 is not finite (the sums overflowed), 2 when a variance lies
 * in (0, DBL_MIN / DBL_EPSILON), or when the largest mean component of
 * the groups with n_g >= 2 squares below that bound while one of their
 * variances is 0 (the sums underflowed).  Nothing is copied.
 * nreps: integer G; mean: double G x d; cov: double d x d x G; ss:
 * double G. */
SEXP summaries_range(SEXP nreps, SEXP mean, SEXP cov, SEXP ss)
{
    const R_xlen_t G = XLENGTH(nreps);
    const int d = Rf_ncols(mean);
    const int *n = INTEGER(nreps);
    const double *M = REAL(mean), *S = REAL(cov), *SS = REAL(ss);
    const double tiny = DBL_MIN / DBL_EPSILON;
    bool any_var = false, zero_var = false, small_var = false;
    double big = 0.0;
    for (R_xlen_t g = 0; g < G; g++) {
        if (n[g] >= 1)
            for (int r = 0; r < d; r++)
                if (!std::isfinite(M[g + G * r]))
                    return Rf_ScalarInteger(1);
        if (n[g] < 2)
            continue;
        any_var = true;
        if (!std::isfinite(SS[g]))
            return Rf_ScalarInteger(1);
        for (int a = 0; a < d; a++) {
            const double v = S[g * d * d + a + (R_xlen_t) d * a];
            if (!std::isfinite(v))
                return Rf_ScalarInteger(1);
            zero_var = zero_var || v == 0;
            small_var = small_var || (v > 0 && v < tiny);
            big = std::max(big, std::fabs(M[g + G * a]));
        }
    }
    if (!any_var)
        return Rf_ScalarInteger(0);
    const bool underflow = small_var ||
                           (big > 0 && big * big < tiny && zero_var);
    return Rf_ScalarInteger(underflow ? 2 : 0);
}
