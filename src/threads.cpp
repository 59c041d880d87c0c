/* Work over groups on several threads (threads.h).  The workers take the
 * chunks in turn from a shared counter; the main thread waits on a
 * condition variable a couple of milliseconds at a time and checks for
 * interrupts in between, under R_UnwindProtect, whose clean-up stops and
 * joins the workers before an interrupt or a time limit unwinds the
 * call.  The workers block the asynchronous signals, so that a SIGINT
 * reaches R's handler on the main thread; they hold no thread-local variables, whose
 * first use in a library R loads may allocate.  Everything shared lives in one Pool
 * allocated with new and deleted on every path; no frame that can be
 * unwound by R holds a C++ object with a destructor. */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <R.h>
#include <Rinternals.h>

#include "threads.h"

namespace {

/* Work (about one multiply-add a unit) of one chunk: a millisecond or
 * two, so that chunks are many more than threads and a stop is seen
 * soon. */
constexpr double CHUNK_WORK = 1048576.0;

/* How long the main thread waits between two interrupt checks. */
constexpr std::chrono::milliseconds POLL_INTERVAL(2);

struct Pool {
    std::ptrdiff_t nchunks = 0;
    ChunkWork work = nullptr;
    void *ctx = nullptr;
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;          /* workers not yet finished (under mutex) */
    bool failed = false;      /* a chunk threw (under mutex) */
    char message[256] = {0};  /* its message (under mutex) */
#ifdef _WIN32
    std::thread *threads = nullptr;
#else
    /* POSIX threads rather than std::thread: a std::thread frees its
     * start state on the new thread, and that first free gives every
     * worker a malloc arena of its own (64 MB of address space each,
     * kept by the process); these workers never allocate or free. */
    pthread_t *threads = nullptr;
    struct WorkerArg *args = nullptr;
#endif
    int nthreads = 0;         /* threads started */
    char *scratch = nullptr;  /* as allocated */
    char *base = nullptr;     /* 64-byte aligned: stride bytes a thread */
    std::size_t stride = 0;
};

void record_failure(Pool *p, const char *what)
{
    std::lock_guard<std::mutex> lock(p->mutex);
    if (!p->failed) {
        p->failed = true;
        std::snprintf(p->message, sizeof p->message, "%s", what);
    }
    p->stop.store(true);
}

/* Takes chunks until none is left or the pool stops. */
void take_chunks(Pool *p, void *scratch)
{
    const ChunkThread thread = {scratch, &p->stop};
    try {
        for (;;) {
            if (p->stop.load(std::memory_order_relaxed))
                break;
            const std::ptrdiff_t c = p->next.fetch_add(1);
            if (c >= p->nchunks)
                break;
            p->work(p->ctx, c, &thread);
        }
    } catch (const std::bad_alloc &) {
        record_failure(p, "cannot allocate the working space of a thread");
    } catch (const std::exception &e) {
        record_failure(p, e.what());
    } catch (...) {
        record_failure(p, "a worker thread failed");
    }
}

void worker(Pool *p, int k)
{
    take_chunks(p, p->base + (std::size_t) k * p->stride);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->running--;
    }
    p->finished.notify_all();
}

#ifndef _WIN32
struct WorkerArg {
    Pool *pool;
    int k;
};

void *worker_main(void *data)
{
    const WorkerArg *a = static_cast<const WorkerArg *>(data);
    worker(a->pool, a->k);
    return nullptr;
}

/* Starts worker k; false when the system refuses a thread. */
bool start_worker(Pool *p, int k)
{
    p->args[k] = WorkerArg{p, k};
    return pthread_create(&p->threads[k], nullptr, worker_main,
                          &p->args[k]) == 0;
}
#else
bool start_worker(Pool *p, int k)
{
    p->threads[k] = std::thread(worker, p, k);
    return true;
}
#endif

/* Starts up to n workers with the asynchronous signals blocked (they
 * inherit the mask), so that SIGINT, R's profiler's SIGPROF and the like
 * go to the main thread; the signals of a fault stay open, so that a
 * crash is reported as one.  Returns how many started. */
int start_workers(Pool *p, int n)
{
#ifndef _WIN32
    sigset_t async, old;
    sigfillset(&async);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT,
                          SIGSYS};
    for (int sig : faults)
        sigdelset(&async, sig);
    pthread_sigmask(SIG_BLOCK, &async, &old);
#endif
    int started = 0;
    try {
#ifdef _WIN32
        p->threads = new std::thread[n];
#else
        p->threads = new pthread_t[n];
        p->args = new WorkerArg[n];
#endif
        for (; started < n; started++) {
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->running++;
            }
            bool ok = false;
            try {
                ok = start_worker(p, started);
            } catch (...) {
            }
            if (!ok) {
                std::lock_guard<std::mutex> lock(p->mutex);
                p->running--;
                break;
            }
        }
    } catch (...) {
        /* fewer threads than asked (none when the array failed) */
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    p->nthreads = started;
    return started;
}

/* Stops the workers, joins them and frees the pool. */
void release_pool(Pool *p)
{
    p->stop.store(true);
#ifdef _WIN32
    for (int k = 0; k < p->nthreads; k++)
        if (p->threads[k].joinable())
            p->threads[k].join();
#else
    for (int k = 0; k < p->nthreads; k++)
        pthread_join(p->threads[k], nullptr);
    delete[] p->args;
#endif
    delete[] p->threads;
    std::free(p->scratch);
    delete p;
}

/* True when every worker has finished; waits POLL_INTERVAL at most. */
bool all_finished(Pool *p)
{
    std::unique_lock<std::mutex> lock(p->mutex);
    return p->finished.wait_for(lock, POLL_INTERVAL,
                                [p] { return p->running == 0; });
}

SEXP wait_for_workers(void *data)
{
    Pool *p = static_cast<Pool *>(data);
    while (!all_finished(p))
        R_CheckUserInterrupt();
    return R_NilValue;
}

void release_on_jump(void *data, Rboolean jump)
{
    if (jump)
        release_pool(static_cast<Pool *>(data));
}

/* The pool, with the scratch of nthreads threads; NULL when they cannot
 * be had. */
Pool *new_pool(std::ptrdiff_t nchunks, ChunkWork work, void *ctx,
               int nthreads, std::size_t scratch_bytes)
{
    Pool *p = new (std::nothrow) Pool;
    if (p == nullptr)
        return nullptr;
    p->nchunks = nchunks;
    p->work = work;
    p->ctx = ctx;
    /* whole cache lines, so that threads do not share one */
    p->stride = (scratch_bytes + 63) / 64 * 64 + 64;
    p->scratch = (char *) std::malloc(p->stride * nthreads + 64);
    if (p->scratch == nullptr) {
        delete p;
        return nullptr;
    }
    p->base = (char *) (((std::uintptr_t) p->scratch + 63) &
                        ~(std::uintptr_t) 63);
    return p;
}

} // namespace

std::ptrdiff_t chunk_groups(double group_work)
{
    if (!(group_work >= 1.0))
        group_work = 1.0;
    const double groups = CHUNK_WORK / group_work;
    return groups < 1.0 ? 1 : (std::ptrdiff_t) groups;
}

std::ptrdiff_t chunk_count(std::ptrdiff_t n, std::ptrdiff_t chunk_size)
{
    return n <= 0 ? 0 : (n - 1) / chunk_size + 1;
}

void run_chunks(std::ptrdiff_t nchunks, int nthreads, ChunkWork work,
                void *ctx, std::size_t scratch_bytes)
{
    if (nchunks <= 0)
        return;
    if (nthreads < 1)
        nthreads = 1;
    if (nthreads > nchunks)
        nthreads = (int) nchunks;
    /* made before the pool, so that failing to make it leaves nothing */
    SEXP cont = PROTECT(R_MakeUnwindCont());
    Pool *p = new_pool(nchunks, work, ctx, nthreads, scratch_bytes);
    if (p == nullptr)
        Rf_error("cannot allocate the working space of %d threads",
                 nthreads);
    if (start_workers(p, nthreads) == 0) {
        release_pool(p);
        Rf_error("cannot start %d threads", nthreads);
    }
    R_UnwindProtect(wait_for_workers, p, release_on_jump, p, cont);
    char message[sizeof p->message];
    const bool failed = p->failed;
    std::memcpy(message, p->message, sizeof message);
    release_pool(p);
    UNPROTECT(1);
    if (failed)
        Rf_error("%s", message);
}

void run_chunks_or_here(std::ptrdiff_t nchunks, int nthreads, ChunkWork work,
                        void *ctx, std::size_t scratch_bytes,
                        void *here_scratch, bool check_interrupts)
{
    if (nthreads > 1 && nchunks > 1) {
        run_chunks(nchunks, nthreads, work, ctx, scratch_bytes);
        return;
    }
    static const std::atomic<bool> never{false};
    const ChunkThread here = {here_scratch, &never};
    for (std::ptrdiff_t c = 0; c < nchunks; c++) {
        if (check_interrupts && c > 0)
            R_CheckUserInterrupt();
        work(ctx, c, &here);
    }
}

namespace {

struct CheckWork {
    double *out;
    std::ptrdiff_t failing;
};

void check_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *thread)
{
    const CheckWork *w = static_cast<const CheckWork *>(ctx);
    if (c == w->failing)
        throw std::runtime_error("chunk " + std::to_string(c) + " failed");
    /* some work on the thread's own scratch */
    double *s = static_cast<double *>(thread->scratch);
    s[0] = 0.0;
    for (std::ptrdiff_t k = 0; k <= c; k++)
        s[0] += (double) k;
    w->out[c] = s[0];
}

} // namespace

SEXP run_chunks_check(SEXP nchunks, SEXP threads, SEXP failing)
{
    const std::ptrdiff_t n = (std::ptrdiff_t) Rf_asReal(nchunks);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    CheckWork w = {REAL(out), (std::ptrdiff_t) Rf_asReal(failing) - 1};
    run_chunks(n, Rf_asInteger(threads), check_chunk, &w, sizeof(double));
    UNPROTECT(1);
    return out;
}
