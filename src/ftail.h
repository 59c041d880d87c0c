/* The upper tail of the F distribution, P(F(d1, d2) > x), without R: safe
 * to call from any thread (it neither warns nor allocates).  R's
 * pf(x, d1, d2, lower.tail = FALSE) to 1e-13 relative in tails above
 * 1e-200 and 3e-13 below, down to 1e-300 (there the rounding of an
 * exponent near -690 alone is 1e-13), for d1 in 1..64 and d2 from 1 to
 * 1e8 and Inf; against a 2400-bit reference the same bounds hold where
 * pf itself fails (tails below 1e-200 at odd d1 >= 13).
 * Whole a = d1 / 2 (d1 even): a finite sum of positive terms; half a
 * whole a at d2 >= 20: a Gauss-Laguerre integral plus such a sum;
 * otherwise the regularised incomplete beta function (at d2 = Inf the
 * incomplete gamma function) by continued fractions, their prefactors in
 * log space.  The Gauss-Laguerre rule is built in long double: where
 * long double is double, odd d1 at d2 >= 20 loses some 1e-13. */
#ifndef QUARVEL_FTAIL_H
#define QUARVEL_FTAIL_H

#include <Rinternals.h>

#include "export.h"

/* The numerator df up to which f_upper_tail is checked against R's pf
 * and a high-precision reference (the statistics' dimension d). */
constexpr int F_TAIL_CHECKED_DF1 = 64;

/* P(F(d1, d2) > x).  d1, d2 > 0, either may be Inf; NaN for a NaN
 * argument or a df that is not positive; 1 for x <= 0, 0 for x = Inf. */
double f_upper_tail(double x, double d1, double d2);

/* The same tail by f_upper_tail where own (any thread; d1 up to
 * F_TAIL_CHECKED_DF1), else by R's pf (R's thread only). */
double f_upper_tail_or_pf(bool own, double x, double d1, double d2);

/* .Call entry for the tests: f_upper_tail of the doubles x, d1, d2
 * (recycled to the longest). */
QV_EXPORT SEXP f_upper_tail_values(SEXP x, SEXP d1, SEXP d2);

#endif
