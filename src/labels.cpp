/*
 * Compares labels by address instead of by text. strings_distinct first scans them on the calling
 * thread for NA and mixed encodings, then allocates the table and runs run_distinct under
 * R_UnwindProtect. That sets the chunk size and hands out distinct_chunk, whose threads share the
 * slots and the repeated flag.
 */
#include "labels.h"

#include <R.h>

#include <cstdint>
#include <cstdlib>

#include "threads.h"

namespace {

/* The labels' addresses in an open-addressing table of 2^k slots (0:
 * empty), filled by the chunks at once with compare-and-swap. */
struct DistinctCall {
    // Borrowed from x; slot is owned and freed by hand.
    const SEXP *s;
    R_xlen_t n;
    std::ptrdiff_t chunk;
    uintptr_t *slot;
    uintptr_t mask;
    int threads;
    int repeated;   /* set (atomically) when a label is met twice */
};

uintptr_t address_hash(uintptr_t p)
{
    /* the low bits of an address are alignment: mix them in */
    uint64_t h = (uint64_t) p;
    // Each step is invertible (the multiplier is odd), so collisions arise from the mask alone.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return (uintptr_t) h;
}

void distinct_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *thread)
{
    DistinctCall *d = static_cast<DistinctCall *>(ctx);
    const R_xlen_t i0 = (R_xlen_t) c * d->chunk;
    const R_xlen_t i1 = i0 + d->chunk < d->n ? i0 + d->chunk : d->n;
    for (R_xlen_t i = i0; i < i1; i++) {
        // Polls every 4096 labels; once a repeat is known, the rest need no insertion.
        if ((i & 4095) == 0 &&
            (__atomic_load_n(&d->repeated, __ATOMIC_RELAXED) ||
             thread->stopping()))
            return;
        const uintptr_t p = (uintptr_t) d->s[i];
        for (uintptr_t h = address_hash(p) & d->mask;; h = (h + 1) & d->mask) {
            uintptr_t seen = 0;
            // The strong form matters: a spurious failure would leave seen at 0 and skip an empty
            // slot, and a repeat could be missed. Filled slots never change, so equal addresses
            // meet on the same probe path.
            if (__atomic_compare_exchange_n(&d->slot[h], &seen, p, false,
                                            __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED))
                break;
            if (seen == p) {
                __atomic_store_n(&d->repeated, 1, __ATOMIC_RELAXED);
                return;
            }
        }
    }
}

SEXP run_distinct(void *data)
{
    DistinctCall *d = static_cast<DistinctCall *>(data);
    /* a table lookup is a cache miss or two */
    d->chunk = chunk_groups(200.0);
    run_chunks_or_here(chunk_count(d->n, d->chunk), d->threads,
                       distinct_chunk, d, 0, NULL, true);
    return R_NilValue;
}

void release_table(void *data, Rboolean jump)
{
    DistinctCall *d = static_cast<DistinctCall *>(data);
    // After a normal return strings_distinct frees the table itself.
    if (jump) {
        std::free(d->slot);
        d->slot = NULL;
    }
}

} // namespace

SEXP strings_distinct(SEXP x, SEXP threads)
{
    if (TYPEOF(x) != STRSXP)
        Rf_error("'x' must be a character vector");
    const R_xlen_t n = XLENGTH(x);
    const SEXP *s = STRING_PTR_RO(x);
    if (n == 0)
        return Rf_ScalarLogical(TRUE);
    if (s[0] == NA_STRING)
        return Rf_ScalarLogical(FALSE);
    const cetype_t ce = Rf_getCharCE(s[0]);
    if (ce == CE_BYTES)
        return Rf_ScalarLogical(NA_LOGICAL);
    for (R_xlen_t i = 0; i < n; i++) {
        if (s[i] == NA_STRING)
            return Rf_ScalarLogical(FALSE);
        if (Rf_getCharCE(s[i]) != ce)
            return Rf_ScalarLogical(NA_LOGICAL);
    }
    // A power of two, at least 2n: n = 1000 gives 2048 and mask 2047. Half the slots stay empty,
    // so probing ends.
    uintptr_t size = 1;
    while (size < (uintptr_t) n * 2) size <<= 1;
    DistinctCall d = {s, n, 0,
                      (uintptr_t *) std::calloc(size, sizeof(uintptr_t)),
                      size - 1, Rf_asInteger(threads), 0};
    // Without memory the answer is NA, not an error.
    if (d.slot == NULL)
        return Rf_ScalarLogical(NA_LOGICAL);
    SEXP cont = PROTECT(R_MakeUnwindCont());
    R_UnwindProtect(run_distinct, &d, release_table, &d, cont);
    std::free(d.slot);
    UNPROTECT(1);
    return Rf_ScalarLogical(d.repeated ? FALSE : TRUE);
}
