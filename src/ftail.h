/* The upper tail of the F distribution, P(F(d1, d2) > x), without R: safe
 * to call from any thread (it neither warns nor allocates).  R's
 * pf(x, d1, d2, lower.tail = FALSE) to some 1e-14 relative in tails
 * above 1e-200 and 3e-13 below, down to 1e-300 (there the rounding of an
 * exponent near -690 alone is 1e-13 in either), for d2 up to some
 * thousands and d2 = Inf; at larger finite d2 the continued fraction
 * loses accuracy (1e-11 at d2 = 1e6), which an asymptotic expansion
 * would avoid.  Closed forms for d1 = 2 (finite d2 and d2 = Inf);
 * otherwise the regularised incomplete beta function (at d2 = Inf the
 * incomplete gamma function) by continued fractions, their prefactors in
 * log space. */
#ifndef QUARVEL_FTAIL_H
#define QUARVEL_FTAIL_H

#include <Rinternals.h>

#include "export.h"

/* P(F(d1, d2) > x).  d1, d2 > 0, either may be Inf; NaN for a NaN
 * argument or a df that is not positive; 1 for x <= 0, 0 for x = Inf. */
double f_upper_tail(double x, double d1, double d2);

/* .Call entry for the tests: f_upper_tail of the doubles x, d1, d2
 * (recycled to the longest). */
QV_EXPORT SEXP f_upper_tail_values(SEXP x, SEXP d1, SEXP d2);

#endif
