/*
 * Sums a list of curve parts into one new double vector. A part that is already a double vector of
 * the full length is added as it stands; a list of rank vectors is checked whole, then expanded
 * pair by pair straight into the accumulator. The first part overwrites the accumulator, whose
 * memory starts uninitialised, and later parts add to it.
 */
#include "curves.h"

#include <R.h>

#include <climits>
#include <cstring>

/* Whether x is a packed part of npairs pairs of curves over G ranks: each
 * pair's ranks increasing within 1..G. */
static bool is_packed_part(SEXP x, R_xlen_t npairs, int G)
{
    if (TYPEOF(x) != VECSXP || XLENGTH(x) != npairs)
        return false;
    for (R_xlen_t s = 0; s < npairs; s++) {
        SEXP r = VECTOR_ELT(x, s);
        if (TYPEOF(r) != INTSXP || XLENGTH(r) > G)
            return false;
        const int *rank = INTEGER(r);
        int last = 0;
        for (R_xlen_t k = 0; k < XLENGTH(r); k++) {
            // Starting last at 0 makes this one test reject zero, negative, repeated and NA ranks,
            // NA being the smallest int.
            if (rank[k] <= last || rank[k] > G)
                return false;
            last = rank[k];
        }
    }
    return true;
}

/* Adds (or, when first, writes) one packed pair's curves to power[0..G)
 * and fdp[0..G): the same divisions as the study's bookkeeping, so that
 * the values are those it made. */
static void add_packed_pair(SEXP ranks, int G, bool first, double *power,
                            double *fdp)
{
    const int *rank = INTEGER(ranks);
    const int m1 = (int) XLENGTH(ranks);
    int t = 0, next = 0;
    for (int i = 0; i < G; i++) {
        // Increasing ranks let one cursor serve the whole pass. With G = 4 and ranks 1, 3, t runs
        // 1, 1, 2, 2, so power is 0.5, 0.5, 1, 1 and fdp 0, 1/2, 1/3, 1/2.
        if (next < m1 && rank[next] == i + 1) {
            t++;
            next++;
        }
        const double p = m1 > 0 ? (double) t / m1 : 0.0;
        const double f = (double) (i + 1 - t) / (i + 1);
        if (first) {
            power[i] = p;
            fdp[i] = f;
        } else {
            power[i] += p;
            fdp[i] += f;
        }
    }
}

SEXP sum_rank_curves(SEXP parts, SEXP length)
{
    if (TYPEOF(parts) != VECSXP || XLENGTH(parts) < 1)
        Rf_error("'parts' must be a non-empty list");
    const double n = Rf_asReal(length);
    // The negated comparison also catches NaN and NA.
    if (!(n >= 0) || n > (double) R_XLEN_T_MAX)
        Rf_error("'length' must be a length");
    const R_xlen_t len = (R_xlen_t) n;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
    double *acc = REAL(out);
    for (R_xlen_t k = 0; k < XLENGTH(parts); k++) {
        SEXP part = VECTOR_ELT(parts, k);
        const bool first = k == 0;
        if (TYPEOF(part) == REALSXP && XLENGTH(part) == len) {
            const double *x = REAL(part);
            if (first)
                std::memcpy(acc, x, sizeof(double) * (size_t) len);
            else
                for (R_xlen_t i = 0; i < len; i++)
                    acc[i] += x[i];
            continue;
        }
        const R_xlen_t npairs = TYPEOF(part) == VECSXP ? XLENGTH(part) : 0;
        const R_xlen_t G = npairs > 0 ? len / (2 * npairs) : 0;
        // Multiplying back exposes a truncated division: len 10 with 2 pairs gives G = 2, and 8 is
        // not 10.
        if (npairs == 0 || 2 * npairs * G != len || G > INT_MAX ||
            !is_packed_part(part, npairs, (int) G))
            Rf_error("element %lld of the curves is neither their values nor "
                     "their ranks", (long long) k + 1);
        // Pair s fills 2G values, power first: with G = 3, pair 1 has power from 6 and fdp from 9.
        for (R_xlen_t s = 0; s < npairs; s++)
            add_packed_pair(VECTOR_ELT(part, s), (int) G, first,
                            acc + 2 * s * G, acc + (2 * s + 1) * G);
    }
    UNPROTECT(1);
    return out;
}
