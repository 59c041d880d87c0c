/* The per-rank curves of a study's data sets as they travel from the
 * workers: one data set's pair of curves for a statistic (the power and
 * the false-discovery proportion of rejecting the top i groups, i = 1..G)
 * is fixed by the ranks at which the non-null groups come, a small part of
 * the 2G numbers.  The sum over data sets is taken here, in their order,
 * with the very operations of the study's own bookkeeping. */
#ifndef QUARVEL_CURVES_H
#define QUARVEL_CURVES_H

#include <Rinternals.h>

#include "export.h"

/* The curves of `parts` (a list) added in the list's order: the first part
 * as it is, then each later one added element by element.  A part is
 * either a double vector of the curves' whole length or a packed form: a
 * list of integer vectors, one per pair of curves, each the increasing
 * ranks (1..G) of the non-null groups.  A packed pair stands for the
 * curves t_i / m1 (0 when m1 = 0) and (i - t_i) / i, where t_i counts its
 * ranks up to i and m1 is their number.  `length` is the curves' whole
 * length, 2G per pair.  Errors on a part that is neither. */
QV_EXPORT SEXP sum_rank_curves(SEXP parts, SEXP length);

#endif
