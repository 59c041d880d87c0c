/* R's entries to the batched matrix kernel: the results of rowchol, rowinv
 * and rowprod written straight into new R arrays (no copy of the inputs or
 * the results on the way), and the scan for non-finite values that the R
 * side checks arguments with.  All are .Call entries; none changes its
 * arguments. */
#ifndef QUARVEL_BATCH_H
#define QUARVEL_BATCH_H

#include <Rinternals.h>

#include "export.h"

QV_EXPORT SEXP batch_chol_stack(SEXP A);
QV_EXPORT SEXP batch_inv_stack(SEXP A);
QV_EXPORT SEXP batch_prod_stack(SEXP left, SEXP right);
QV_EXPORT SEXP batch_prod_interleaved(SEXP left, SEXP right, SEXP sizes);
QV_EXPORT SEXP any_nonfinite(SEXP x);

#endif
