/* Vectors computed when first read: the BH-adjusted p-values of a result
 * table's statistic, which many analyses never look at, as an ALTREP
 * double vector over the p-values.  The first access to its data (its
 * pointer, an element, a region, a copy) runs the adjustment once and
 * keeps it; every reader sees the same numbers as an ordinary vector
 * from threaded_bh_adjust, and a saved table holds ordinary vectors. */
#ifndef QUARVEL_DEFERRED_H
#define QUARVEL_DEFERRED_H

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "export.h"

/* Makes the classes known to R: from the library's initialisation. */
void register_deferred_classes(DllInfo *dll);

/* The BH adjustment of the double vector p, to be computed on threads
 * threads when first read. */
QV_EXPORT SEXP deferred_bh_adjust(SEXP p, SEXP threads);
/* NA for an ordinary vector, FALSE for a deferred one not yet computed,
 * TRUE for one computed. */
QV_EXPORT SEXP deferred_state(SEXP x);

#endif
