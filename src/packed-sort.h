/* The stable order of up to 2^32 - 1 64-bit keys, sorted as single words:
 * each word holds a key's upper 32 bits in its upper half and the key's
 * position in its lower half.  Radix passes over the upper halves alone
 * move 8 bytes a key instead of a key and a position (16), in three
 * passes instead of six; the keys that share their upper halves are then
 * ordered by their whole keys.  The result is the order of a stable sort
 * of the keys: ascending, equal keys by position. */
#ifndef QUARVEL_PACKED_SORT_H
#define QUARVEL_PACKED_SORT_H

#include <cstddef>
#include <cstdint>

#include <Rinternals.h>

/* The most keys packed_order takes: positions fill 32 bits. */
constexpr R_xlen_t PACKED_ORDER_MAX = 4294967295LL;

/* The word of the key at position j. */
inline uint64_t packed_word(uint64_t key, R_xlen_t j)
{
    return (key & 0xFFFFFFFF00000000ULL) | (uint64_t) j;
}

/* The position held by a word. */
inline R_xlen_t packed_position(uint64_t word)
{
    return (R_xlen_t) (word & 0xFFFFFFFFULL);
}

/* The counts (R_xlen_t) of scratch that packed_order takes for m keys on
 * threads threads. */
std::size_t packed_order_counts(R_xlen_t m, int threads);

/* Sorts the m words (packed_word(key[j], j), 0 < m <= PACKED_ORDER_MAX)
 * of word into the stable order of the keys, with word2 (m words) and
 * counts (packed_order_counts(m, threads)) of scratch, and returns the
 * one of word and word2 that holds them (the other is left as scratch).
 * Many keys go on threads threads (the same order at any count), the rest
 * on the calling thread.  Runs on R's main thread; the threaded passes
 * pass on an interrupt (see run_chunks), so the caller's frame holds no
 * C++ object with a destructor. */
uint64_t *packed_order(uint64_t *word, uint64_t *word2, R_xlen_t m,
                       const uint64_t *key, R_xlen_t *counts, int threads);

#endif
