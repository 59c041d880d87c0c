/* Sizes and offsets of column-major matrices, in size_t: a product of two
 * sizes, such as n * n, overflows an int from n = 46341 on. */
#ifndef QUARVEL_INDEX_H
#define QUARVEL_INDEX_H

#include <cstddef>

/* Offset of element (i, j) of a column-major matrix with n rows; i, j and
 * n are not negative. */
static inline size_t at(int i, int j, int n)
{
    return (size_t) i + (size_t) n * (size_t) j;
}

/* Number of elements of an n x n matrix; a negative order counts as 0 so
 * that no loop runs over a square of it. */
static inline size_t square_size(int n)
{
    return n > 0 ? (size_t) n * (size_t) n : 0;
}

#endif
