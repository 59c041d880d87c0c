/* Grouped summaries of a real data set in one native pass.  Each group's
 * complete replicate vectors are gathered, in replicate order, into one
 * small buffer laid out as groupsummary takes it (replicate i at i*d), and
 * summarise_group repeats groupsummary's arithmetic in its order: the
 * results are those of the studies' routine on the same vectors, bit for
 * bit.  A
 * replicate vector with a missing value (NA or NaN) is left out of its
 * group.  Small scratch comes from R_alloc, which R reclaims when the
 * call returns or an error unwinds it; scratch of the data's size from
 * malloc, released before the call returns, so that it does not wait in
 * R's heap for the next garbage collection.  The summaries, the threaded
 * statistics and the large BH sorts run in chunks on worker threads
 * (threads.h), which give every group the same numbers whatever their
 * number, while the main thread checks for interrupts and time limits
 * every 2 ms; the serial statistics check every few milliseconds of
 * work.  A loop that holds malloc scratch across those checks runs under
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
#include <Rmath.h>

#include "summaries.h"
#include "index.h"
#include "threads.h"
#include "ftail.h"
#include "simstats.h"
#include "matrix.h"
#include "packed-sort.h"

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
 * R looks at its time limits only when asked often enough: checks tens of
 * milliseconds apart let a limit pass by several of them.  Each group
 * also counts GROUP_WORK, so that small groups are checked every few tens
 * of thousands. */
constexpr double INTERRUPT_WORK = 4194304.0;
constexpr double GROUP_WORK = 64.0;

/* Adds amount to the work done and checks for an interrupt once enough
 * has been done.  The callers hold only R-allocated memory (or run under
 * R_UnwindProtect) and no object with a destructor, so that the jump of an
 * interrupt or a time limit leaves nothing behind. */
void interrupt_after_work(double *work, double amount)
{
    *work += amount;
    if (*work >= INTERRUPT_WORK) {
        *work = 0.0;
        R_CheckUserInterrupt();
    }
}

/* The work of one group's statistics: the factorisations and inverses
 * (some d^3) and the four F tails, each worth some hundreds of
 * multiply-adds, which dominate at small d. */
constexpr double F_TAILS_WORK = 2048.0;

double statistics_work(int d)
{
    return (double) d * d * d + F_TAILS_WORK + GROUP_WORK;
}

/* Q = mean' inv(A) mean, A d x d (overwritten by its LU factors), as
 * groupstats computes it (simstats.cpp), with the inversion's scratch
 * given (vv, perm: d each).  Ainv: d x d, v: d, scratch. */
double inverse_quadratic(double *A, double *Ainv, double *v, double *vv,
                         int *perm, const double *mean, int d)
{
    matinv_scratch(A, Ainv, d, vv, perm);
    double Q = 0.0;
    for (int c = 0; c < d; c++) {
        double t = 0.0;
        for (int r = 0; r < d; r++)
            t += Ainv[at(r, c, d)] * mean[r];
        v[c] = t;
        Q += mean[c] * v[c];
    }
    return Q;
}

/* groupsummary's arithmetic in its order, so its numbers bit for bit,
 * on a worker thread (threads.h): between the columns of S, one group of
 * many replicate vectors at large d being itself many milliseconds of
 * work, it gives up when the chunks are told to stop. */
void summarise_group(const double *y, int n, int d, double *dev,
                     double *mean, double *S, double *SS,
                     const ChunkThread *thread)
{
    for (int r = 0; r < d; r++) {
        double t = 0.0;
        for (int i = 0; i < n; i++)
            t += y[at(r, i, d)];
        mean[r] = t / n;
        for (int i = 0; i < n; i++)
            dev[at(r, i, d)] = y[at(r, i, d)] - mean[r];
    }
    double ss = 0.0;
    for (int b = 0; b < d; b++) {
        if (thread->stopping())
            return;
        for (int a = 0; a < d; a++) {
            double t = 0.0;
            for (int i = 0; i < n; i++)
                t += dev[at(a, i, d)] * dev[at(b, i, d)];
            S[at(a, b, d)] = t / (n - 1);
            if (a == b)
                ss += t;
        }
    }
    *SS = ss;
}

/* The work of summarising a group of n replicate vectors of dimension d
 * (gathering, centring, the n d d products of the covariance), in the
 * units of chunk_groups(). */
double summary_work(double n, int d)
{
    return n * d * (d + 2) + GROUP_WORK;
}

/* The chunks of groups of the summaries: chunk c holds the groups
 * first(c) .. last(c) - 1. */
struct GroupChunks {
    R_xlen_t G;
    std::ptrdiff_t size;
    R_xlen_t first(std::ptrdiff_t c) const { return (R_xlen_t) c * size; }
    R_xlen_t last(std::ptrdiff_t c) const
    {
        const R_xlen_t l = first(c) + size;
        return l < G ? l : G;
    }
};

GroupChunks group_chunks(R_xlen_t G, double group_work)
{
    GroupChunks ch = {G, chunk_groups(group_work)};
    return ch;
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
 * A group without replicates gets NaN throughout, as in groupsummary.
 * dev (count*d) and mean (d): scratch. */
void store_group(Summaries *s, R_xlen_t G, int d, R_xlen_t g,
                 const double *buf, int count, double *dev, double *mean,
                 const ChunkThread *thread)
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
    summarise_group(buf, count, d, dev, mean, S, &s->ss[g], thread);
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
        if (std::isnan(b))
            return false;
    }
    for (int r = 0; r < d; r++) {
        const int c = cols[u + (R_xlen_t) nunits * r];
        if (c == NA_INTEGER)
            return false;
        double value = x[g + G * (c - 1)];
        if (base != NULL)
            value = value - b;
        if (std::isnan(value))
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

namespace {

/* The design form's chunks: features g of x (G x m), replicate unit u's
 * coordinate r in column cols[u + nunits r]. */
struct DesignWork {
    const double *X;
    R_xlen_t G;
    const int *cols, *base;
    int nunits, d;
    Summaries *s;
    GroupChunks chunks;
};

/* The scratch of one thread: buf and dev of nmax replicate vectors and a
 * mean, as store_group takes them. */
struct SummaryScratch {
    double *buf, *dev, *mean;
};

size_t summary_scratch_bytes(R_xlen_t nmax, int d)
{
    return (2 * ((size_t) nmax * d + 1) + (size_t) d + 1) * sizeof(double);
}

SummaryScratch summary_scratch(void *scratch, R_xlen_t nmax, int d)
{
    SummaryScratch sc;
    sc.buf = static_cast<double *>(scratch);
    sc.dev = sc.buf + ((size_t) nmax * d + 1);
    sc.mean = sc.dev + ((size_t) nmax * d + 1);
    return sc;
}

void design_chunk(void *ctx, std::ptrdiff_t c,
                  const ChunkThread *thread)
{
    void *scratch = thread->scratch;
    const DesignWork *w = static_cast<const DesignWork *>(ctx);
    const int d = w->d;
    const SummaryScratch sc = summary_scratch(scratch, w->nunits, d);
    for (R_xlen_t g = w->chunks.first(c); g < w->chunks.last(c); g++) {
        if (thread->stopping())
            return;
        int count = 0;
        for (int u = 0; u < w->nunits; u++)
            if (unit_vector(w->X, w->G, g, w->cols, w->nunits, d, w->base, u,
                            sc.buf + (size_t) count * d))
                count++;
        store_group(w->s, w->G, d, g, sc.buf, count, sc.dev, sc.mean,
                    thread);
    }
}

} // namespace

/* Summaries of every feature (row) of a features x samples matrix, the
 * feature's replicate vectors being one per replicate unit.
 * x: double matrix, G x m.  columns: integer matrix, nunits x d, the 1-based
 * sample column of each unit's coordinate r, NA where the unit has no such
 * sample.  baseline: NULL, or an integer vector of nunits 1-based columns
 * (NA where missing) whose value is subtracted from each of the unit's
 * coordinates.  labels: NULL or G feature names; coords: NULL or d names.
 * threads: the number of threads (threads.h); the numbers do not depend
 * on it.  Returns list(n, mean (G x d), cov (d x d x G), ss (G),
 * dropped).  The caller has checked the types, sizes and column
 * indices. */
SEXP threaded_design_summaries(SEXP x, SEXP columns, SEXP baseline,
                               SEXP labels, SEXP coords, SEXP threads)
{
    const R_xlen_t G = Rf_nrows(x);
    const int nunits = Rf_nrows(columns), d = Rf_ncols(columns);
    Summaries s = summaries_alloc(G, d);
    DesignWork w = {REAL(x), G, INTEGER(columns),
                    Rf_isNull(baseline) ? NULL : INTEGER(baseline), nunits,
                    d, &s, group_chunks(G, summary_work(nunits, d))};
    run_chunks(chunk_count(G, w.chunks.size), Rf_asInteger(threads),
               design_chunk, &w, summary_scratch_bytes(nunits, d));
    double dropped = 0.0;
    for (R_xlen_t g = 0; g < G; g++)
        dropped += nunits - s.n[g];
    *s.dropped = dropped;
    set_labels(s.list, labels, coords);
    UNPROTECT(1);
    return s.list;
}

SEXP design_summaries(SEXP x, SEXP columns, SEXP baseline, SEXP labels,
                      SEXP coords)
{
    SEXP one = PROTECT(Rf_ScalarInteger(1));
    SEXP out = threaded_design_summaries(x, columns, baseline, labels,
                                         coords, one);
    UNPROTECT(1);
    return out;
}

namespace {

/* The grouped rows of row_summaries: rows[start[g] .. start[g + 1] - 1]
 * are the kept rows of group g (1-based), in row order. */
typedef struct {
    const double *Y;
    int N, d, G, threads;
    R_xlen_t nmax;
    const R_xlen_t *start;
    const int *rows;
    Summaries *s;
    GroupChunks chunks;
    void *sort_block, *group_block;
} RowGroups;

void row_chunk(void *ctx, std::ptrdiff_t c,
               const ChunkThread *thread)
{
    void *scratch = thread->scratch;
    const RowGroups *rg = static_cast<const RowGroups *>(ctx);
    const int d = rg->d;
    const R_xlen_t first = rg->chunks.first(c), last = rg->chunks.last(c);
    const SummaryScratch sc = summary_scratch(scratch, rg->nmax, d);
    double *buf = sc.buf;
    for (R_xlen_t g = first; g < last; g++) {
        if (thread->stopping())
            return;
        const R_xlen_t from = rg->start[g + 1];
        const int count = (int) (rg->start[g + 2] - from);
        for (int k = 0; k < count; k++) {
            const int i = rg->rows[from + k];
            for (int r = 0; r < d; r++)
                buf[(size_t) k * d + r] = rg->Y[i + (R_xlen_t) rg->N * r];
        }
        store_group(rg->s, rg->G, d, g, buf, count, sc.dev, sc.mean,
                    thread);
    }
}

/* The summaries of every group. */
SEXP row_groups_body(void *data)
{
    RowGroups *rg = (RowGroups *) data;
    run_chunks(chunk_count(rg->G, rg->chunks.size), rg->threads, row_chunk,
               rg, summary_scratch_bytes(rg->nmax, rg->d));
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
 * out.  ngroups: G.  labels, coords, threads: as for
 * threaded_design_summaries.  Returns the list of design_summaries. */
SEXP threaded_row_summaries(SEXP y, SEXP codes, SEXP ngroups, SEXP labels,
                            SEXP coords, SEXP threads)
{
    const int N = Rf_nrows(y), d = Rf_ncols(y);
    const int G = Rf_asInteger(ngroups);
    const int nthreads = Rf_asInteger(threads);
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
            keep = !std::isnan(Y[i + (R_xlen_t) N * r]);
        group_of[i] = keep ? g : 0;
        if (keep)
            start[g + 1]++;
    }
    R_xlen_t nmax = 0;
    for (int g = 1; g <= G; g++) {
        nmax = std::max(nmax, start[g + 1]);
        start[g + 1] += start[g];
    }
    const R_xlen_t kept = start[G + 1];
    void *group_block = std::malloc(((size_t) kept + 1) * sizeof(int));
    if (group_block == NULL) {
        std::free(sort_block);
        Rf_error("cannot allocate the working space of %d rows", N);
    }
    int *rows = (int *) group_block;
    for (int g = 1; g <= G; g++)
        next[g] = start[g];
    for (int i = 0; i < N; i++)
        if (group_of[i] > 0)
            rows[next[group_of[i]]++] = i;

    const double mean_rows = G > 0 ? (double) kept / G : 0.0;
    RowGroups rg = {Y, N, d, G, nthreads, nmax, start, rows, &s,
                    group_chunks(G, summary_work(mean_rows, d)),
                    sort_block, group_block};
    R_UnwindProtect(row_groups_body, &rg, row_groups_release, &rg, cont);
    *s.dropped = (double) (N - kept);
    set_labels(s.list, labels, coords);
    UNPROTECT(2);
    return s.list;
}

SEXP row_summaries(SEXP y, SEXP codes, SEXP ngroups, SEXP labels,
                   SEXP coords)
{
    SEXP one = PROTECT(Rf_ScalarInteger(1));
    SEXP out = threaded_row_summaries(y, codes, ngroups, labels, coords, one);
    UNPROTECT(1);
    return out;
}

namespace {

/* The list form's chunks: group g's n[g] x d matrix at Y[g]. */
struct ListWork {
    const double *const *Y;
    const int *n;
    R_xlen_t G;
    int d, nmax;
    Summaries *s;
    GroupChunks chunks;
};

void list_chunk(void *ctx, std::ptrdiff_t c,
                const ChunkThread *thread)
{
    void *scratch = thread->scratch;
    const ListWork *w = static_cast<const ListWork *>(ctx);
    const int d = w->d;
    const R_xlen_t first = w->chunks.first(c), last = w->chunks.last(c);
    const SummaryScratch sc = summary_scratch(scratch, w->nmax, d);
    for (R_xlen_t g = first; g < last; g++) {
        if (thread->stopping())
            return;
        const int n = w->n[g];
        const double *Y = w->Y[g];
        int count = 0;
        for (int i = 0; i < n; i++) {
            double *v = sc.buf + (size_t) count * d;
            bool complete = true;
            for (int r = 0; complete && r < d; r++) {
                v[r] = Y[i + (R_xlen_t) n * r];
                complete = !std::isnan(v[r]);
            }
            if (complete)
                count++;
        }
        store_group(w->s, w->G, d, g, sc.buf, count, sc.dev, sc.mean,
                    thread);
    }
}

} // namespace

/* Summaries of G groups given as a list of G double matrices, n_g x d
 * each, whose rows are the group's replicate vectors (in row order); rows
 * with a missing value are left out.  d: the common number of columns.
 * labels, coords, threads: as for threaded_design_summaries.  Returns the
 * list of design_summaries.  The caller has checked that every element is
 * a double matrix of d columns. */
SEXP threaded_list_summaries(SEXP mats, SEXP dim, SEXP labels, SEXP coords,
                             SEXP threads)
{
    const R_xlen_t G = XLENGTH(mats);
    const int d = Rf_asInteger(dim);
    /* the data pointers taken here, on the main thread */
    const double **Y =
        (const double **) R_alloc((size_t) G + 1, sizeof(double *));
    int *n = (int *) R_alloc((size_t) G + 1, sizeof(int));
    double rows = 0.0;
    int nmax = 0;
    for (R_xlen_t g = 0; g < G; g++) {
        SEXP m = VECTOR_ELT(mats, g);
        n[g] = Rf_nrows(m);
        Y[g] = REAL(m);
        rows += n[g];
        nmax = std::max(nmax, n[g]);
    }
    Summaries s = summaries_alloc(G, d);
    ListWork w = {Y, n, G, d, nmax, &s,
                  group_chunks(G, summary_work(G > 0 ? rows / G : 0, d))};
    run_chunks(chunk_count(G, w.chunks.size), Rf_asInteger(threads),
               list_chunk, &w, summary_scratch_bytes(nmax, d));
    double dropped = 0.0;
    for (R_xlen_t g = 0; g < G; g++)
        dropped += n[g] - s.n[g];
    *s.dropped = dropped;
    set_labels(s.list, labels, coords);
    UNPROTECT(1);
    return s.list;
}

SEXP list_summaries(SEXP mats, SEXP dim, SEXP labels, SEXP coords)
{
    SEXP one = PROTECT(Rf_ScalarInteger(1));
    SEXP out = threaded_list_summaries(mats, dim, labels, coords, one);
    UNPROTECT(1);
    return out;
}

namespace {

/* What the chunks of positive_definite_stack share. */
struct DefiniteCall {
    int d;
    R_xlen_t G;
    std::ptrdiff_t chunk;
    double *A;
    int *ok;
};

void definite_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *thread)
{
    const DefiniteCall *c = (const DefiniteCall *) ctx;
    const R_xlen_t dd = (R_xlen_t) c->d * c->d;
    const R_xlen_t g0 = (R_xlen_t) ch * c->chunk;
    const R_xlen_t g1 = g0 + c->chunk < c->G ? g0 + c->chunk : c->G;
    double *U = (double *) thread->scratch;
    for (R_xlen_t g = g0; g < g1; g++)
        c->ok[g] = positive_definite_to_precision(c->A + g * dd, c->d, U);
}

} // namespace

namespace {

/* What the chunks of means_far_from_zero share: per chunk, the counts of
 * groups with a spread and of those far from zero. */
struct FarCall {
    int d;
    R_xlen_t G;
    std::ptrdiff_t chunk;
    const int *n;
    const double *M, *S;
    double *counts; /* 2 per chunk */
};

void far_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *)
{
    const FarCall *c = (const FarCall *) ctx;
    const int d = c->d;
    const R_xlen_t dd = (R_xlen_t) d * d;
    const R_xlen_t g0 = (R_xlen_t) ch * c->chunk;
    const R_xlen_t g1 = g0 + c->chunk < c->G ? g0 + c->chunk : c->G;
    double spread = 0, far = 0;
    for (R_xlen_t g = g0; g < g1; g++) {
        if (c->n[g] < 2 || c->n[g] == NA_INTEGER)
            continue;
        const double n = (double) c->n[g];
        bool has_spread = true, known = true;
        int beyond = 0;
        for (int k = 0; k < d && has_spread; k++) {
            const double v = c->S[g * dd + k + (R_xlen_t) d * k];
            has_spread = std::isfinite(v) && v > 0;
            const double z = std::fabs(c->M[g + c->G * k]) / std::sqrt(v / n);
            known = known && !std::isnan(z);
            beyond += z > 10;
        }
        if (!has_spread)
            continue;
        spread++;
        if (known && 2 * beyond > d)
            far++;
    }
    c->counts[2 * ch] = spread;
    c->counts[2 * ch + 1] = far;
}

} // namespace

/* The counts behind the warning that the features' means are far from
 * zero: c(spread, far), the groups with n_g >= 2 whose d variances (the
 * diagonal of S_g) are all finite and positive, and those of them whose
 * mean lies more than 10 standard errors from zero, |mean_k| /
 * sqrt(S_kk / n_g) > 10, in more than d/2 coordinates (a NaN mean
 * component: not far).  nreps: integer G; mean: double G x d; cov:
 * double d x d x G; threads: the groups go in fixed chunks on that many
 * threads (the counts do not depend on them). */
SEXP means_far_from_zero(SEXP nreps, SEXP mean, SEXP cov, SEXP threads)
{
    const R_xlen_t G = XLENGTH(nreps);
    const int d = Rf_ncols(mean);
    FarCall c = {d, G, 0, INTEGER(nreps), REAL(mean), REAL(cov), NULL};
    c.chunk = chunk_groups(8.0 + 4.0 * d);
    const std::ptrdiff_t nchunks = chunk_count(G, c.chunk);
    c.counts = (double *) R_alloc((size_t) nchunks * 2 + 2, sizeof(double));
    run_chunks_or_here(nchunks, Rf_asInteger(threads), far_chunk, &c, 0,
                       NULL, true);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    double spread = 0, far = 0;
    for (std::ptrdiff_t ch = 0; ch < nchunks; ch++) {
        spread += c.counts[2 * ch];
        far += c.counts[2 * ch + 1];
    }
    REAL(out)[0] = spread;
    REAL(out)[1] = far;
    UNPROTECT(1);
    return out;
}

namespace {

/* What the chunks of stack_traces share. */
struct TraceCall {
    R_xlen_t dd;
    GroupChunks chunks;
    const double *S, *A, *k;
    double *t;
};

void trace_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *)
{
    const TraceCall *c = (const TraceCall *) ctx;
    for (R_xlen_t g = c->chunks.first(ch); g < c->chunks.last(ch); g++) {
        const double *s = c->S + g * c->dd;
        double t = 0.0;
        for (R_xlen_t i = 0; i < c->dd; i++) t += s[i] * c->A[i];
        c->t[g] = t * c->k[g];
    }
}

} // namespace

/* k_g tr(A S_g) of each matrix S_g of a d x d x G stack, A symmetric
 * (d x d): the sum of the d^2 products of their entries in storage
 * order, times k_g.  S, A, k: double (k of length G); the groups go in
 * fixed chunks on threads threads, the same numbers at any count. */
SEXP stack_traces(SEXP S, SEXP A, SEXP k, SEXP threads)
{
    const R_xlen_t dd = XLENGTH(A);
    const R_xlen_t G = XLENGTH(k);
    if (dd == 0 || XLENGTH(S) != dd * G)
        Rf_error("a stack of %lld matrices of %lld entries each is needed",
                 (long long) G, (long long) dd);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, G));
    TraceCall c = {dd, group_chunks(G, 8.0 + 2.0 * (double) dd), REAL(S),
                   REAL(A), REAL(k), REAL(out)};
    run_chunks_or_here(chunk_count(G, c.chunks.size), Rf_asInteger(threads),
                       trace_chunk, &c, 0, NULL, true);
    UNPROTECT(1);
    return out;
}

namespace {

/* What the chunks of row_means share. */
struct RowMeansCall {
    const double *x;
    R_xlen_t n;
    const int *cols;
    int ncols;
    GroupChunks rows;
    double *out;
};

void row_means_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *)
{
    const RowMeansCall *c = (const RowMeansCall *) ctx;
    for (R_xlen_t i = c->rows.first(ch); i < c->rows.last(ch); i++) {
        /* R's rowMeans(na.rm = TRUE): a long double sum over the columns
         * in order, divided in long double by the count */
        long double s = 0.0L;
        int count = 0;
        for (int j = 0; j < c->ncols; j++) {
            const double v = c->x[i + c->n * (R_xlen_t) (c->cols[j] - 1)];
            if (!std::isnan(v)) {
                s += v;
                count++;
            }
        }
        c->out[i] = count > 0 ? (double) (s / count) : NA_REAL;
    }
}

} // namespace

/* Each row's mean over the columns cols (1-based, in their order) of the
 * double matrix x, missing values left out: the numbers of
 * rowMeans(x[, cols], na.rm = TRUE), NA (not NaN) for a row without a
 * value.  The rows go in fixed chunks on threads threads. */
SEXP row_means(SEXP x, SEXP cols, SEXP threads)
{
    const R_xlen_t n = Rf_nrows(x);
    const int ncols = (int) XLENGTH(cols), m = Rf_ncols(x);
    const int *cl = INTEGER(cols);
    for (int j = 0; j < ncols; j++)
        if (cl[j] == NA_INTEGER || cl[j] < 1 || cl[j] > m)
            Rf_error("column %d of the matrix is not one of its %d", cl[j],
                     m);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    RowMeansCall c = {REAL(x), n, cl, ncols,
                      group_chunks(n, 4.0 + 2.0 * ncols), REAL(out)};
    run_chunks_or_here(chunk_count(n, c.rows.size), Rf_asInteger(threads),
                       row_means_chunk, &c, 0, NULL, true);
    UNPROTECT(1);
    return out;
}

namespace {

/* What the chunks of stack_diagonals share. */
struct DiagonalsCall {
    const double *A;
    int d;
    GroupChunks chunks;
    double *v;
};

void diagonals_chunk(void *ctx, std::ptrdiff_t ch, const ChunkThread *)
{
    const DiagonalsCall *c = (const DiagonalsCall *) ctx;
    const int d = c->d;
    const R_xlen_t dd = (R_xlen_t) d * d;
    const R_xlen_t g0 = c->chunks.first(ch), g1 = c->chunks.last(ch);
    for (int k = 0; k < d; k++) {
        const double *a = c->A + k + (R_xlen_t) d * k;
        double *col = c->v + c->chunks.G * k;
        for (R_xlen_t g = g0; g < g1; g++)
            col[g] = a[g * dd];
    }
}

} // namespace

/* The diagonals of a d x d x G stack as a G x d matrix: column k holds
 * the (k, k) entries of the matrices in their order.  S: double; the
 * groups go in fixed chunks on threads threads. */
SEXP stack_diagonals(SEXP S, SEXP dim, SEXP threads)
{
    const int d = Rf_asInteger(dim);
    const R_xlen_t dd = (R_xlen_t) d * d;
    const R_xlen_t G = dd > 0 ? XLENGTH(S) / dd : 0;
    if (G > INT_MAX)
        Rf_error("too many matrices in the stack");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) G, d));
    DiagonalsCall c = {REAL(S), d, group_chunks(G, 8.0 * (double) dd),
                       REAL(out)};
    run_chunks_or_here(chunk_count(G, c.chunks.size), Rf_asInteger(threads),
                       diagonals_chunk, &c, 0, NULL, true);
    UNPROTECT(1);
    return out;
}

/* One flag per matrix of a d x d x G stack: positive definite to working
 * precision (positive_definite_to_precision).  S: double, d*d*G values.
 * dim: d.  threads: the groups go in fixed chunks on that many threads. */
SEXP positive_definite_stack(SEXP S, SEXP dim, SEXP threads)
{
    int d = Rf_asInteger(dim);
    const R_xlen_t dd = (R_xlen_t) d * d;
    const R_xlen_t G = dd > 0 ? XLENGTH(S) / dd : 0;
    SEXP flags = PROTECT(Rf_allocVector(LGLSXP, G));
    DefiniteCall c = {d, G, 0, REAL(S), LOGICAL(flags)};
    /* a factor of d^3/6 multiply-adds and the checks of d^2 entries */
    c.chunk = chunk_groups(16.0 + (double) dd + (double) dd * d / 6.0);
    const size_t scratch = ((size_t) dd + 1) * sizeof(double);
    void *here = R_alloc(scratch, 1);
    run_chunks_or_here(chunk_count(G, c.chunk), Rf_asInteger(threads),
                       definite_chunk, &c, scratch, here, true);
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
 * as the studies compute them, column by column with NaN made NA:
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
            col[k][g] = std::isnan(x) ? NA_REAL : x;
        }
    }
    UNPROTECT(1);
    return out;
}

namespace {

/* PoHT2 and HT2 of one group into stat[1], stat[2], their denominator
 * df into df2[0], df2[1] (group_statistics_values). */
void hotelling_values(int n, int d, const double *mean, const double *S,
                      double nu, const double *Lambda, double *A,
                      double *Ainv, double *v, double *vv, int *perm,
                      double *stat, double *df2)
{
    const int dd = d * d;
    if (nu == R_PosInf) {
        for (int k = 0; k < dd; k++)
            A[k] = Lambda[k];
        df2[0] = R_PosInf;
        stat[1] = inverse_quadratic(A, Ainv, v, vv, perm, mean, d) * n / d;
    } else {
        for (int k = 0; k < dd; k++)
            A[k] = (n - 1) * S[k] + Lambda[k];
        const double Q = inverse_quadratic(A, Ainv, v, vv, perm, mean, d);
        df2[0] = n + nu - 2 * d - 1;
        stat[1] = Q * n * df2[0] / d;
    }
    for (int k = 0; k < dd; k++)
        A[k] = (n - 1) * S[k];
    const double Q = inverse_quadratic(A, Ainv, v, vv, perm, mean, d);
    stat[2] = Q * n * (n - d) / d;
    df2[1] = n - d;
}

/* The five statistics of one group (effect, PoHT2, HT2, PoUT2, UT2) into
 * stat, and the denominator df of the four F laws (PoHT2, HT2, PoUT2,
 * UT2) into df2: groupstats' arithmetic (simstats.cpp) in its order, so
 * its numbers bit for bit, but with the inversions' scratch given (vv,
 * perm: d each), so that nothing allocates and it may run on a worker
 * thread, and without the F tails.  hotelling false: PoHT2 and HT2 (and
 * their df) are left unset, S and Lambda unread; the halves share no
 * arithmetic, so the others are the same numbers. */
void group_statistics_values(int n, int d, const double *mean,
                             const double *S, double SS, double nu,
                             const double *Lambda, double s, double r,
                             bool hotelling, double *A, double *Ainv,
                             double *v, double *vv, int *perm, double *stat,
                             double *df2)
{
    double w = 0.0, sign = 1.0;
    for (int k = 0; k < d; k++) {
        const double a = std::fabs(mean[k]);
        if (a > w) {
            w = a;
            sign = mean[k] > 0 ? 1.0 : -1.0;
        }
    }
    stat[0] = w * sign;
    if (hotelling)
        hotelling_values(n, d, mean, S, nu, Lambda, A, Ainv, v, vv, perm,
                         stat, df2);
    double norm2 = 0.0;
    for (int k = 0; k < d; k++)
        norm2 += mean[k] * mean[k];
    if (s == R_PosInf) {
        df2[2] = R_PosInf;
        stat[3] = n * norm2 / (d * r);
    } else {
        df2[2] = d * (n - 1) + 2 * s;
        stat[3] = (df2[2] / d) * (n * norm2 / (SS + 2 * r));
    }
    df2[3] = d * (n - 1);
    stat[4] = (n * norm2 / SS) * (df2[3] / d);
}

/* The columns of threaded_group_statistics: 0 effect, then statistic and
 * p-value of PoHT2, HT2, PoUT2, UT2 (1 to 4 absent, NULL, when hotelling
 * is false).  A p-value column whose F tail is left to the main thread
 * holds the denominator df until then. */
struct StatisticsWork {
    const int *n;
    const double *M, *S, *SS, *L;
    double nu, shape, scale;
    R_xlen_t G;
    int d;
    bool hotelling;
    double *col[NSTATS + 1];
    bool tail_here[4];
    GroupChunks chunks;
};

/* A thread's scratch of the statistics: A, Ainv (d x d), v, vv, the
 * group's mean (d), perm (d ints). */
size_t statistics_scratch_bytes(int d)
{
    return (2 * ((size_t) d * d + 1) + 3 * ((size_t) d + 1)) *
               sizeof(double) + ((size_t) d + 1) * sizeof(int);
}

void statistics_chunk(void *ctx, std::ptrdiff_t c,
                      const ChunkThread *thread)
{
    void *scratch = thread->scratch;
    const StatisticsWork *w = static_cast<const StatisticsWork *>(ctx);
    const int d = w->d;
    const size_t dd = (size_t) d * d;
    double *A = static_cast<double *>(scratch);
    double *Ainv = A + (dd + 1), *v = Ainv + (dd + 1), *vv = v + (d + 1),
           *mg = vv + (d + 1);
    int *perm = (int *) (mg + (d + 1));
    for (R_xlen_t g = w->chunks.first(c); g < w->chunks.last(c); g++) {
        if (thread->stopping())
            return;
        double stat[5], df2[4];
        if (w->n[g] >= 1) {
            for (int r = 0; r < d; r++)
                mg[r] = w->M[g + w->G * r];
            group_statistics_values(w->n[g], d, mg, w->S + g * dd, w->SS[g],
                                    w->nu, w->L, w->shape, w->scale,
                                    w->hotelling, A, Ainv, v, vv, perm, stat,
                                    df2);
        } else {
            for (int k = 0; k < 5; k++)
                stat[k] = R_NaN;
            for (int k = 0; k < 4; k++)
                df2[k] = R_NaN;
        }
        w->col[0][g] = stat[0];
        for (int k = w->hotelling ? 0 : 2; k < 4; k++) {
            w->col[1 + 2 * k][g] = stat[1 + k];
            w->col[2 + 2 * k][g] = w->tail_here[k]
                                       ? f_upper_tail(stat[1 + k], d, df2[k])
                                       : df2[k];
        }
    }
}

} // namespace

/* group_statistics_columns on threads threads (threads.h), the same
 * columns, the same numbers at any number of threads.  own_tails FALSE:
 * the F tails by Rf_pf on the main thread, groupstats' numbers bit for
 * bit.  TRUE: the tails on the threads by f_upper_tail (R's pf to
 * 1e-13) up to d = F_TAIL_CHECKED_DF1, by Rf_pf above.  Lambda of length 0: no
 * inverse-Wishart half, PoHT2, HT2 and their p-values neither computed nor
 * allocated (NULL in the list; cov and nu unread), the other columns the
 * same numbers. */
SEXP threaded_group_statistics(SEXP nreps, SEXP mean, SEXP cov, SEXP ss,
                               SEXP nu, SEXP Lambda, SEXP shape, SEXP scale,
                               SEXP threads, SEXP own_tails)
{
    const R_xlen_t G = XLENGTH(nreps);
    const int d = Rf_ncols(mean);
    const char *names[] = {"effect", "PoHT2", "PoHT2_pval", "HT2",
                           "HT2_pval", "PoUT2", "PoUT2_pval", "UT2",
                           "UT2_pval", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    StatisticsWork w;
    w.hotelling = XLENGTH(Lambda) > 0;
    for (int k = 0; k <= NSTATS; k++) {
        w.col[k] = nullptr;
        if (!w.hotelling && k >= 1 && k <= 4)
            continue;
        SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, G));
        w.col[k] = REAL(VECTOR_ELT(out, k));
    }
    w.n = INTEGER(nreps);
    w.M = REAL(mean);
    w.S = REAL(cov);
    w.SS = REAL(ss);
    w.L = REAL(Lambda);
    w.nu = Rf_asReal(nu);
    w.shape = Rf_asReal(shape);
    w.scale = Rf_asReal(scale);
    w.G = G;
    w.d = d;
    const bool own = Rf_asLogical(own_tails) == TRUE;
    for (int k = 0; k < 4; k++)
        w.tail_here[k] = own && d <= F_TAIL_CHECKED_DF1;
    w.chunks = group_chunks(G, statistics_work(d));
    run_chunks(chunk_count(G, w.chunks.size), Rf_asInteger(threads),
               statistics_chunk, &w, statistics_scratch_bytes(d));
    /* the F tails left to R, and NA where groupstats' NaN or too few
     * replicates */
    const int *n = w.n;
    double work = 0.0;
    for (int k = 0; k < 4; k++) {
        double *x = w.col[1 + 2 * k], *p = w.col[2 + 2 * k];
        if (x == nullptr)
            continue;
        if (!w.tail_here[k])
            for (R_xlen_t g = 0; g < G; g++) {
                interrupt_after_work(&work, F_TAILS_WORK / 4);
                p[g] = Rf_pf(x[g], d, p[g], 0, 0);
            }
    }
    for (int k = 0; k <= NSTATS; k++) {
        double *x = w.col[k];
        if (x == nullptr)
            continue;
        for (R_xlen_t g = 0; g < G; g++)
            if ((k > 0 && n[g] < 2) || std::isnan(x[g]))
                x[g] = NA_REAL;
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

namespace {

/* The parallel radix sort: keys in chunks of a size that depends on m
 * alone; per pass, each chunk's digit counts (on the threads), their
 * offsets bucket by bucket and within a bucket chunk by chunk (on the
 * main thread), then each chunk's keys moved to their places (on the
 * threads): the stable order, the same as stable_sort_pairs gives. */
constexpr int RADIX_BITS = 11, RADIX_BUCKETS = 1 << RADIX_BITS,
              RADIX_PASSES = 6;

R_xlen_t radix_chunk_size(R_xlen_t m)
{
    const R_xlen_t by_count = (m + 127) / 128;
    return by_count > 65536 ? by_count : 65536;
}

struct RadixPass {
    uint64_t *from_key;
    R_xlen_t *from;
    uint64_t *to_key;
    R_xlen_t *to;
    R_xlen_t m, chunk;
    int shift;
    R_xlen_t *offsets; /* RADIX_BUCKETS for each chunk */
};

void radix_count_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const RadixPass *rp = static_cast<const RadixPass *>(ctx);
    R_xlen_t *count = rp->offsets + (size_t) c * RADIX_BUCKETS;
    for (int b = 0; b < RADIX_BUCKETS; b++)
        count[b] = 0;
    const R_xlen_t first = (R_xlen_t) c * rp->chunk;
    const R_xlen_t last = std::min(rp->m, first + rp->chunk);
    for (R_xlen_t k = first; k < last; k++)
        count[(rp->from_key[k] >> rp->shift) & (RADIX_BUCKETS - 1)]++;
}

void radix_move_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const RadixPass *rp = static_cast<const RadixPass *>(ctx);
    R_xlen_t *place = rp->offsets + (size_t) c * RADIX_BUCKETS;
    const R_xlen_t first = (R_xlen_t) c * rp->chunk;
    const R_xlen_t last = std::min(rp->m, first + rp->chunk);
    for (R_xlen_t k = first; k < last; k++) {
        const R_xlen_t to_k =
            place[(rp->from_key[k] >> rp->shift) & (RADIX_BUCKETS - 1)]++;
        rp->to_key[to_k] = rp->from_key[k];
        rp->to[to_k] = rp->from[k];
    }
}

/* stable_sort_pairs on threads threads.  offsets: RADIX_BUCKETS for each
 * chunk of radix_chunk_size(m), scratch. */
void parallel_sort_pairs(uint64_t *key, R_xlen_t *at, R_xlen_t m,
                         uint64_t *key2, R_xlen_t *at2, R_xlen_t *offsets,
                         int threads)
{
    const R_xlen_t chunk = radix_chunk_size(m);
    const std::ptrdiff_t nchunks = chunk_count(m, chunk);
    RadixPass rp = {key, at, key2, at2, m, chunk, 0, offsets};
    for (int d = 0; d < RADIX_PASSES; d++) {
        rp.shift = d * RADIX_BITS;
        run_chunks(nchunks, threads, radix_count_chunk, &rp, 0);
        /* a digit that every key shares needs no pass */
        const int shared = (rp.from_key[0] >> rp.shift) & (RADIX_BUCKETS - 1);
        R_xlen_t with_shared = 0;
        for (std::ptrdiff_t c = 0; c < nchunks; c++)
            with_shared += offsets[(size_t) c * RADIX_BUCKETS + shared];
        if (with_shared == m)
            continue;
        R_xlen_t total = 0;
        for (int b = 0; b < RADIX_BUCKETS; b++)
            for (std::ptrdiff_t c = 0; c < nchunks; c++) {
                R_xlen_t *o = offsets + (size_t) c * RADIX_BUCKETS + b;
                const R_xlen_t n = *o;
                *o = total;
                total += n;
            }
        run_chunks(nchunks, threads, radix_move_chunk, &rp, 0);
        std::swap(rp.from_key, rp.to_key);
        std::swap(rp.from, rp.to);
    }
    if (rp.from_key != key) {
        std::memcpy(key, rp.from_key, (size_t) m * sizeof(uint64_t));
        std::memcpy(at, rp.from, (size_t) m * sizeof(R_xlen_t));
    }
}

/* Below this many p-values the sort runs on the main thread alone. */
constexpr R_xlen_t PARALLEL_SORT_MIN = 131072;

/* The BH adjustment of the m p-values of P that are not NaN into adj,
 * with scratch from malloc (bh_block_bytes) released by bh_release. */
struct BhWork {
    const double *P;
    double *adj;
    R_xlen_t len, m;
    int threads;
    bool pairs;     /* the sort of pairs whatever m (the tests' oracle) */
    void *block;
};

/* Whether the m keys take the packed single-word sort (packed-sort.h),
 * else the sort of (key, position) pairs. */
bool packed_bh(R_xlen_t m, bool pairs)
{
    return !pairs && m <= PACKED_ORDER_MAX;
}

/* Whether the packed BH adjustment of m p-values goes on threads. */
bool threaded_packed_bh(R_xlen_t m, int threads)
{
    return threads > 1 && m >= PARALLEL_SORT_MIN;
}

/* The chunks of the packed adjustment's threaded steps. */
R_xlen_t bh_chunk_size(R_xlen_t m)
{
    return radix_chunk_size(m);
}

/* Bytes of the BH adjustment's scratch for m of len p-values: for the
 * packed sort the keys, the words and their scratch, the original
 * positions where some p-values are NaN, the passes' counts and the
 * chunks' minima; else the pairs and their scratch and the threaded
 * passes' counts. */
size_t bh_block_bytes(R_xlen_t m, R_xlen_t len, int threads, bool pairs)
{
    const size_t n = (size_t) m;
    if (packed_bh(m, pairs)) {
        const size_t minima = threaded_packed_bh(m, threads)
            ? (size_t) chunk_count(m, bh_chunk_size(m)) : 0;
        return n * 3 * sizeof(uint64_t) + (m < len ? n * sizeof(R_xlen_t) : 0)
               + packed_order_counts(m, threads) * sizeof(R_xlen_t)
               + minima * sizeof(double);
    }
    const size_t offsets = threads > 1 && m >= PARALLEL_SORT_MIN
        ? (size_t) chunk_count(m, radix_chunk_size(m)) * RADIX_BUCKETS : 0;
    return n * 2 * (sizeof(uint64_t) + sizeof(R_xlen_t))
           + offsets * sizeof(R_xlen_t);
}

/* The smaller of a running minimum and x, the running one where they are
 * equal. */
inline double running_min(double running, double x)
{
    return running > x ? x : running;
}

/* Over the keys in decreasing order of p (key_value(key) ascending keys):
 * the running minimum of m / i * p (i = m .. 1), capped at 1, into adj at
 * the k-th key's original position. */
template <typename KeyOf, typename PositionOf>
void bh_running_minimum(R_xlen_t m, KeyOf key_of, PositionOf position_of,
                        double *adj)
{
    const double n = (double) m;
    double running = R_PosInf;
    for (R_xlen_t k = 0; k < m; k++) {
        const double i = (double) (m - k);
        const double x = n / i * key_value(key_of(k));
        running = running_min(running, x);
        adj[position_of(k)] = 1.0 < running ? 1.0 : running;
    }
}

/* The packed adjustment's threaded steps, in chunks of bh_chunk_size:
 * the keys and words of p-values without NaN; then the running minimum
 * in two steps, each chunk's own running minima (kept in spare) and the
 * chunk's minimum, and, with the minimum of the chunks before (made on
 * the main thread), the final ones.  A minimum is exact, so these are the
 * serial running minima. */
struct PackedBh {
    const double *P;
    uint64_t *key, *word, *spare;
    const R_xlen_t *at;      /* NULL: every p-value in place */
    double *adj, *minima;    /* minima: one a chunk */
    R_xlen_t m, chunk;
};

void chunk_range(const PackedBh *b, std::ptrdiff_t c, R_xlen_t *first,
                 R_xlen_t *last)
{
    *first = (R_xlen_t) c * b->chunk;
    *last = std::min(b->m, *first + b->chunk);
}

void packed_keys_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const PackedBh *b = static_cast<const PackedBh *>(ctx);
    R_xlen_t first, last;
    chunk_range(b, c, &first, &last);
    for (R_xlen_t k = first; k < last; k++) {
        b->key[k] = descending_key(b->P[k]);
        b->word[k] = packed_word(b->key[k], k);
    }
}

void local_minima_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const PackedBh *b = static_cast<const PackedBh *>(ctx);
    R_xlen_t first, last;
    chunk_range(b, c, &first, &last);
    const double n = (double) b->m;
    double running = R_PosInf;
    for (R_xlen_t k = first; k < last; k++) {
        const double i = (double) (b->m - k);
        const double p = key_value(b->key[packed_position(b->word[k])]);
        running = running_min(running, n / i * p);
        std::memcpy(&b->spare[k], &running, sizeof running);
    }
    b->minima[c] = running;
}

void final_minima_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const PackedBh *b = static_cast<const PackedBh *>(ctx);
    R_xlen_t first, last;
    chunk_range(b, c, &first, &last);
    const double before = b->minima[c];
    for (R_xlen_t k = first; k < last; k++) {
        double local;
        std::memcpy(&local, &b->spare[k], sizeof local);
        const double running = running_min(before, local);
        const R_xlen_t p = packed_position(b->word[k]);
        b->adj[b->at != NULL ? b->at[p] : p] = 1.0 < running ? 1.0 : running;
    }
}

/* The packed adjustment (packed_bh): the keys in place, the single-word
 * sort, the running minimum; on the threads where threaded_packed_bh
 * says so. */
void packed_bh_adjust(BhWork *w)
{
    const R_xlen_t m = w->m;
    const bool threaded = threaded_packed_bh(m, w->threads);
    uint64_t *key = (uint64_t *) w->block;
    uint64_t *word = key + m, *word2 = word + m;
    R_xlen_t *at = m < w->len ? (R_xlen_t *) (word2 + m) : NULL;
    R_xlen_t *counts = (R_xlen_t *) (word2 + m) + (at != NULL ? m : 0);
    double *minima =
        (double *) (counts + packed_order_counts(m, w->threads));
    const R_xlen_t chunk = bh_chunk_size(m);
    const std::ptrdiff_t nchunks = chunk_count(m, chunk);
    PackedBh b = {w->P, key, word, word2, at, w->adj, minima, m, chunk};
    if (threaded && at == NULL) {
        run_chunks(nchunks, w->threads, packed_keys_chunk, &b, 0);
    } else {
        R_xlen_t j = 0;
        for (R_xlen_t k = 0; k < w->len; k++)
            if (!std::isnan(w->P[k])) {
                key[j] = descending_key(w->P[k]);
                word[j] = packed_word(key[j], j);
                if (at != NULL) at[j] = k;
                j++;
            }
    }
    uint64_t *sorted = packed_order(word, word2, m, key, counts, w->threads);
    if (!threaded) {
        bh_running_minimum(
            m, [&](R_xlen_t k) { return key[packed_position(sorted[k])]; },
            [&](R_xlen_t k) {
                const R_xlen_t p = packed_position(sorted[k]);
                return at != NULL ? at[p] : p;
            },
            w->adj);
        return;
    }
    b.word = sorted;
    b.spare = sorted == word ? word2 : word;
    run_chunks(nchunks, w->threads, local_minima_chunk, &b, 0);
    /* each chunk's minimum becomes that of the chunks before it */
    double running = R_PosInf;
    for (std::ptrdiff_t c = 0; c < nchunks; c++) {
        const double own = minima[c];
        minima[c] = running;
        running = running_min(running, own);
    }
    run_chunks(nchunks, w->threads, final_minima_chunk, &b, 0);
}

SEXP bh_body(void *data)
{
    BhWork *w = static_cast<BhWork *>(data);
    const R_xlen_t m = w->m;
    if (packed_bh(m, w->pairs)) {
        packed_bh_adjust(w);
        return R_NilValue;
    }
    uint64_t *key = (uint64_t *) w->block;
    uint64_t *key2 = key + m;
    R_xlen_t *at = (R_xlen_t *) (key2 + m);
    R_xlen_t *at2 = at + m;
    R_xlen_t j = 0;
    for (R_xlen_t k = 0; k < w->len; k++)
        if (!std::isnan(w->P[k])) {
            key[j] = descending_key(w->P[k]);
            at[j++] = k;
        }
    if (w->threads > 1 && m >= PARALLEL_SORT_MIN)
        parallel_sort_pairs(key, at, m, key2, at2, at2 + m, w->threads);
    else
        stable_sort_pairs(key, at, m, key2, at2);
    bh_running_minimum(
        m, [&](R_xlen_t k) { return key[k]; },
        [&](R_xlen_t k) { return at[k]; }, w->adj);
    return R_NilValue;
}

void bh_release(void *data, Rboolean jump)
{
    BhWork *w = static_cast<BhWork *>(data);
    if (jump) {
        std::free(w->block);
        w->block = NULL;
    }
}

} // namespace

/* Benjamini-Hochberg adjusted p-values, the numbers of R's
 * p.adjust(p, "BH"), without its working vectors: over the m values that
 * are not NA or NaN, in decreasing order (ties in their original order),
 * the running minimum of m / i * p (i = m .. 1), capped at 1, and stored
 * back in place; NA and NaN stay as they are; with m <= 1 p is returned
 * unchanged.  (A p of -0 counts as 0, so a zero may come out with the
 * other sign than p.adjust gives it.)  p: double.  threads: the sort's
 * threads for many p-values (threads.h); the numbers do not depend on
 * them, nor on the sort (pairs). */
namespace {

SEXP bh_adjust_by(SEXP p, SEXP threads, bool pairs)
{
    const R_xlen_t len = XLENGTH(p);
    const double *P = REAL(p);
    const int nthreads = Rf_asInteger(threads);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    double *adj = REAL(out);
    R_xlen_t m = 0;
    for (R_xlen_t k = 0; k < len; k++) {
        adj[k] = P[k];
        if (!std::isnan(P[k]))
            m++;
    }
    if (m > 1) {
        SEXP cont = PROTECT(R_MakeUnwindCont());
        /* Scratch from malloc rather than from R's heap, where it would
         * stay until the next garbage collection; released below, or by
         * bh_release when an interrupt unwinds the sort. */
        void *block = std::malloc(bh_block_bytes(m, len, nthreads, pairs));
        if (block == NULL)
            Rf_error("cannot allocate the working space of %lld p-values",
                     (long long) m);
        BhWork w = {P, adj, len, m, nthreads, pairs, block};
        R_UnwindProtect(bh_body, &w, bh_release, &w, cont);
        std::free(block);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return out;
}

} // namespace

/* The adjustment above, by the packed sort up to 2^32 - 1 p-values. */
SEXP threaded_bh_adjust(SEXP p, SEXP threads)
{
    return bh_adjust_by(p, threads, false);
}

SEXP pairs_bh_adjust(SEXP p, SEXP threads)
{
    return bh_adjust_by(p, threads, true);
}

SEXP bh_adjust(SEXP p)
{
    SEXP one = PROTECT(Rf_ScalarInteger(1));
    SEXP out = threaded_bh_adjust(p, one);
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
