/* The stable order of 64-bit keys by single-word radix passes (see
 * packed-sort.h). */
#include "packed-sort.h"

#include "threads.h"

#include <algorithm>
#include <cstring>

namespace {

/* Digits of 11 bits from bit 32 up: three passes cover the upper half. */
constexpr int BITS = 11, BUCKETS = 1 << BITS, PASSES = 3, FIRST_SHIFT = 32;

/* Below this many keys the passes run on the calling thread alone. */
constexpr R_xlen_t THREADED_MIN = 131072;

/* Keys in a chunk of the threaded passes: a size that depends on m alone. */
R_xlen_t chunk_size(R_xlen_t m)
{
    const R_xlen_t by_count = (m + 127) / 128;
    return by_count > 65536 ? by_count : 65536;
}

inline int digit(uint64_t word, int pass)
{
    return (int) ((word >> (FIRST_SHIFT + pass * BITS)) & (BUCKETS - 1));
}

/* The three passes on the calling thread: every digit's counts in one
 * read, and no pass for a digit that every word shares.  Returns the one
 * of word and word2 that holds the sorted words. */
uint64_t *serial_passes(uint64_t *word, uint64_t *word2, R_xlen_t m)
{
    R_xlen_t counts[PASSES * BUCKETS] = {};
    for (R_xlen_t k = 0; k < m; k++)
        for (int p = 0; p < PASSES; p++)
            counts[p * BUCKETS + digit(word[k], p)]++;
    uint64_t *from = word, *to = word2;
    for (int p = 0; p < PASSES; p++) {
        R_xlen_t *count = counts + (std::size_t) p * BUCKETS;
        if (count[digit(from[0], p)] == m)
            continue;
        R_xlen_t total = 0;
        for (int b = 0; b < BUCKETS; b++) {
            const R_xlen_t c = count[b];
            count[b] = total;
            total += c;
        }
        for (R_xlen_t k = 0; k < m; k++)
            to[count[digit(from[k], p)]++] = from[k];
        std::swap(from, to);
    }
    return from;
}

/* One threaded pass: each chunk's digit counts, then (offsets made on the
 * main thread, bucket by bucket and within a bucket chunk by chunk) each
 * chunk's words moved to their places: the stable order. */
struct Pass {
    const uint64_t *from;
    uint64_t *to;
    R_xlen_t m, chunk;
    int pass;
    R_xlen_t *counts;   /* BUCKETS for each chunk */
};

void count_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const Pass *ps = static_cast<const Pass *>(ctx);
    R_xlen_t *count = ps->counts + (std::size_t) c * BUCKETS;
    std::fill(count, count + BUCKETS, (R_xlen_t) 0);
    const R_xlen_t first = (R_xlen_t) c * ps->chunk;
    const R_xlen_t last = std::min(ps->m, first + ps->chunk);
    for (R_xlen_t k = first; k < last; k++) count[digit(ps->from[k], ps->pass)]++;
}

void move_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const Pass *ps = static_cast<const Pass *>(ctx);
    R_xlen_t *place = ps->counts + (std::size_t) c * BUCKETS;
    const R_xlen_t first = (R_xlen_t) c * ps->chunk;
    const R_xlen_t last = std::min(ps->m, first + ps->chunk);
    for (R_xlen_t k = first; k < last; k++)
        ps->to[place[digit(ps->from[k], ps->pass)]++] = ps->from[k];
}

uint64_t *threaded_passes(uint64_t *word, uint64_t *word2, R_xlen_t m,
                          R_xlen_t *counts, int threads)
{
    const R_xlen_t chunk = chunk_size(m);
    const std::ptrdiff_t nchunks = chunk_count(m, chunk);
    Pass ps = {word, word2, m, chunk, 0, counts};
    for (int p = 0; p < PASSES; p++) {
        ps.pass = p;
        run_chunks(nchunks, threads, count_chunk, &ps, 0);
        const int shared = digit(ps.from[0], p);
        R_xlen_t with_shared = 0;
        for (std::ptrdiff_t c = 0; c < nchunks; c++)
            with_shared += counts[(std::size_t) c * BUCKETS + shared];
        if (with_shared == m)
            continue;
        R_xlen_t total = 0;
        for (int b = 0; b < BUCKETS; b++)
            for (std::ptrdiff_t c = 0; c < nchunks; c++) {
                R_xlen_t *o = counts + (std::size_t) c * BUCKETS + b;
                const R_xlen_t n = *o;
                *o = total;
                total += n;
            }
        run_chunks(nchunks, threads, move_chunk, &ps, 0);
        uint64_t *next = const_cast<uint64_t *>(ps.from);
        ps.from = ps.to;
        ps.to = next;
    }
    return const_cast<uint64_t *>(ps.from);
}

/* Runs longer than this take a merge sort rather than insertion. */
constexpr R_xlen_t INSERTION_MAX = 32;

/* Stable merge sort of the n words w by before, with n words of scratch:
 * bottom-up, runs of INSERTION_MAX by insertion first.  No allocation, so
 * that it may run on a worker thread. */
template <typename Before>
void merge_sort_words(uint64_t *w, uint64_t *scratch, R_xlen_t n,
                      Before before)
{
    for (R_xlen_t a = 0; a < n; a += INSERTION_MAX) {
        const R_xlen_t b = std::min(n, a + INSERTION_MAX);
        for (R_xlen_t i = a + 1; i < b; i++) {
            const uint64_t x = w[i];
            R_xlen_t j = i;
            while (j > a && before(x, w[j - 1])) {
                w[j] = w[j - 1];
                j--;
            }
            w[j] = x;
        }
    }
    uint64_t *from = w, *to = scratch;
    for (R_xlen_t width = INSERTION_MAX; width < n; width *= 2) {
        for (R_xlen_t a = 0; a < n; a += 2 * width) {
            const R_xlen_t mid = std::min(n, a + width);
            const R_xlen_t end = std::min(n, a + 2 * width);
            R_xlen_t i = a, j = mid, k = a;
            /* the left run's word first among equals: stable */
            while (i < mid && j < end)
                to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid) to[k++] = from[i++];
            while (j < end) to[k++] = from[j++];
        }
        std::swap(from, to);
    }
    if (from != w) std::memcpy(w, from, (std::size_t) n * sizeof(uint64_t));
}

/* Words a .. b - 1 (a run start .. the end of the last run that starts
 * before b): each run that shares its upper half ordered by the whole
 * keys, equal keys kept in position order (the passes left every run in
 * position order, and the sorts are stable); scratch: the same entries
 * of spare. */
void order_runs(uint64_t *word, uint64_t *spare, R_xlen_t a, R_xlen_t b,
                R_xlen_t m, const uint64_t *key)
{
    auto before = [key](uint64_t x, uint64_t y) {
        return key[packed_position(x)] < key[packed_position(y)];
    };
    while (a < b) {
        const uint64_t upper = word[a] >> 32;
        R_xlen_t e = a + 1;
        while (e < m && (word[e] >> 32) == upper) e++;
        if (e - a > 1) merge_sort_words(word + a, spare + a, e - a, before);
        a = e;
    }
}

/* The runs that start in chunk c of the threaded ordering. */
struct Runs {
    uint64_t *word, *spare;
    const uint64_t *key;
    R_xlen_t m, chunk;
};

void runs_chunk(void *ctx, std::ptrdiff_t c, const ChunkThread *)
{
    const Runs *r = static_cast<const Runs *>(ctx);
    R_xlen_t a = (R_xlen_t) c * r->chunk;
    const R_xlen_t b = std::min(r->m, a + r->chunk);
    /* a run that began in the chunk before is that chunk's */
    while (a > 0 && a < b && (r->word[a] >> 32) == (r->word[a - 1] >> 32)) a++;
    order_runs(r->word, r->spare, a, b, r->m, r->key);
}

}  // namespace

std::size_t packed_order_counts(R_xlen_t m, int threads)
{
    if (threads <= 1 || m < THREADED_MIN) return 0;
    return (std::size_t) chunk_count(m, chunk_size(m)) * BUCKETS;
}

uint64_t *packed_order(uint64_t *word, uint64_t *word2, R_xlen_t m,
                       const uint64_t *key, R_xlen_t *counts, int threads)
{
    if (m <= 0) return word;
    const bool threaded = threads > 1 && m >= THREADED_MIN;
    uint64_t *sorted = threaded ? threaded_passes(word, word2, m, counts,
                                                  threads)
                                : serial_passes(word, word2, m);
    uint64_t *spare = sorted == word ? word2 : word;
    if (threaded) {
        const R_xlen_t chunk = chunk_size(m);
        Runs r = {sorted, spare, key, m, chunk};
        run_chunks(chunk_count(m, chunk), threads, runs_chunk, &r, 0);
    } else {
        order_runs(sorted, spare, 0, m, m, key);
    }
    return sorted;
}
