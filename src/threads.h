/* Work over groups on several threads.  The caller cuts its groups into
 * chunks by a rule that does not depend on the number of threads; each
 * chunk's work writes its own results (per group, or per chunk for the
 * caller to combine in chunk order), so that every result is the same
 * whatever the number of threads.  The chunks run on worker threads, off
 * R's main thread: nothing in them may call R (no allocation of R objects,
 * no errors or warnings, no interrupt checks, no R random numbers, no R
 * mathematics that may warn).  Meanwhile the main thread checks for user
 * interrupts and time limits every few milliseconds; on one, or when a
 * chunk throws, the workers stop at their next look at stopping(),
 * are joined, and the interrupt or error is raised on the main thread. */
#ifndef QUARVEL_THREADS_H
#define QUARVEL_THREADS_H

#include <atomic>
#include <cstddef>

#include <Rinternals.h>

#include "export.h"

/* What a chunk's work gets of the thread that runs it: the thread's own
 * scratch_bytes of run_chunks (64-byte aligned), so that the work need
 * not allocate (memory taken on a worker thread would give it a malloc
 * arena of its own, which stays reserved in the process), and the pool's
 * stop request. */
struct ChunkThread {
    void *scratch;
    const std::atomic<bool> *stop;
    /* True when the work should give up early (an interrupt, a time
     * limit, a failed chunk): its results are discarded.  For work that
     * is long inside one chunk. */
    bool stopping() const { return stop->load(std::memory_order_relaxed); }
};

/* The work of chunk number chunk (0-based).  ctx: the caller's. */
typedef void (*ChunkWork)(void *ctx, std::ptrdiff_t chunk,
                          const ChunkThread *thread);

/* Runs work(ctx, c, thread) for every c = 0 .. nchunks - 1 on nthreads
 * worker threads (at least 1, at most nchunks), taking chunks in turn,
 * each thread with scratch_bytes of scratch taken here.  Returns
 * when all are done.  Raises an R error (longjmp) when a chunk threw or
 * the threads cannot be started, and passes on an interrupt or a time
 * limit; by then every worker has been joined and everything it took
 * released.  The caller's frame must hold no C++ object with a
 * destructor, and scratch only from R_alloc or under its own
 * R_UnwindProtect. */
void run_chunks(std::ptrdiff_t nchunks, int nthreads, ChunkWork work,
                void *ctx, std::size_t scratch_bytes);

/* run_chunks, or the chunks in chunk order on the calling thread (R's
 * main thread) when nthreads <= 1 or there is only one chunk: no thread
 * is started, the work gets here_scratch (scratch_bytes of the caller's)
 * and, when check_interrupts is true, a user interrupt or a time limit
 * is looked for between two chunks (an R error that unwinds the
 * caller's frame, as run_chunks passes it on).  The results are those of
 * run_chunks whatever the route, as each chunk writes its own. */
void run_chunks_or_here(std::ptrdiff_t nchunks, int nthreads, ChunkWork work,
                        void *ctx, std::size_t scratch_bytes,
                        void *here_scratch, bool check_interrupts);

/* The number of groups in a chunk when each group costs about
 * group_work units (one multiply-add a unit, per-group overheads
 * included): a millisecond or two of work, at least one group. */
std::ptrdiff_t chunk_groups(double group_work);

/* The doubles from one chunk's slot of n sums to the next in an array of
 * such slots: n and a cache line more, so that no two slots share a
 * cache line.  Threads that add to their chunk's sums at every group
 * would otherwise take the line from each other at every group. */
constexpr std::size_t chunk_slot_doubles(std::size_t n) { return n + 8; }

/* The number of chunks of chunk_size groups that cover n groups. */
std::ptrdiff_t chunk_count(std::ptrdiff_t n, std::ptrdiff_t chunk_size);

/* .Call entry for the tests: run_chunks over nchunks chunks on threads
 * threads, chunk c (0-based) giving 0 + 1 + ... + c; chunk failing
 * (1-based; 0 for none) throws. */
QV_EXPORT SEXP run_chunks_check(SEXP nchunks, SEXP threads, SEXP failing);

#endif
