/* The set-up passes of a fit over the groups: the standardisation's sums,
 * the moment start's and the limit's.  A threaded fit (FitWork.threads >
 * 0) takes them in chunks of a fixed size on its threads: each chunk sums
 * its groups in their order from zero, and the chunks' sums are added in
 * chunk order, so that the numbers are the same at any thread count
 * (those of the plain serial passes to rounding).  The studies' fits
 * (threads 0) take the plain passes, all groups in their order. */
#include "fit-internal.h"

#include "multivariate.h"   /* lmgamma */
#include "threads.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

namespace {

using verified::GroupSums;

struct SetupPass {
    const FitWork *w;
    const void *ctx;
    GroupSums groups;
    std::ptrdiff_t chunk;
    size_t slot;
    double *part;
};

void setup_chunk(void *data, std::ptrdiff_t c, const ChunkThread *thread)
{
    const SetupPass *p = static_cast<const SetupPass *>(data);
    const int g0 = (int) (c * p->chunk);
    const int g1 = (int) (g0 + p->chunk < p->w->G ? g0 + p->chunk : p->w->G);
    p->groups(p->w, p->ctx, g0, g1, p->part + p->slot * c,
              static_cast<double *>(thread->scratch));
}

} // namespace

void verified::setup_sums(const FitWork *w, double group_work,
                          GroupSums groups, const void *ctx, size_t nsums,
                          size_t scratch_doubles, double *out,
                          double *here_scratch)
{
    if (w->threads <= 0) {
        groups(w, ctx, 0, w->G, out, here_scratch);
        return;
    }
    const std::ptrdiff_t chunk = chunk_groups(group_work);
    const std::ptrdiff_t nchunks = chunk_count(w->G, chunk);
    const size_t slot = chunk_slot_doubles(nsums);
    SetupPass p = {w, ctx, groups, chunk, slot,
                   (double *) R_alloc((size_t) nchunks * slot + 1,
                                      sizeof(double))};
    const size_t scratch = scratch_doubles > 0 ? scratch_doubles : 1;
    double *here = (double *) R_alloc(scratch, sizeof(double));
    run_chunks_or_here(nchunks, w->threads, setup_chunk, &p,
                       scratch * sizeof(double), here, true);
    for (size_t k = 0; k < nsums; k++) {
        double s = nchunks > 0 ? p.part[k] : 0.0;
        for (std::ptrdiff_t c = 1; c < nchunks; c++)
            s += p.part[slot * c + k];
        out[k] = s;
    }
}

bool verified::count_table(const FitWork *w, CountTable *t)
{
    const int *n = w->data->nreps;
    int lo = 0, hi = 0;
    for (int g = 0; g < w->G; g++) {
        if (g == 0 || n[g] < lo) lo = n[g];
        if (g == 0 || n[g] > hi) hi = n[g];
    }
    if (w->G == 0 || (long long) hi - lo >= COUNT_TABLE_MAX)
        return false;
    t->nmin = lo;
    t->size = hi - lo + 1;
    t->present = (int *) R_alloc((size_t) t->size, sizeof(int));
    for (int k = 0; k < t->size; k++) t->present[k] = 0;
    for (int g = 0; g < w->G; g++) t->present[n[g] - lo] = 1;
    return true;
}
