/* The upper tail of the F distribution without R (ftail.h).  With
 * a = d1 / 2, b = d2 / 2, t = d1 x / d2, y = t / (1 + t) and
 * z = 1 / (1 + t) (both formed without cancellation),
 *   P(F > x) = I_z(b, a) = 1 - I_y(a, b),
 * I the regularised incomplete beta function, evaluated by its continued
 * fraction (modified Lentz) on the side where the fraction converges
 * fast, its prefactor z^b y^a / B(a, b) in log space with log B by
 * Stirling's series for large arguments, so that neither large df nor
 * tiny tails lose precision.  At d2 = Inf the law is chi-square:
 * P(F > x) = Q(a, d1 x / 2), the regularised upper incomplete gamma
 * function, by its series or its continued fraction.  Closed forms:
 * d1 = 2 gives (1 + 2 x / d2)^(-d2 / 2), and exp(-x) at d2 = Inf (at
 * d1 = 1, d2 = Inf, erfc(sqrt(x / 2)) would round x in its square root:
 * the incomplete gamma function keeps x exact). */
#include <cfloat>
#include <cmath>

#include <R.h>
#include <Rinternals.h>

#include "ftail.h"

namespace {

constexpr double LN_SQRT_2PI = 0.918938533204672741780329736406;
constexpr double TINY = 1e-300;
constexpr int MAX_TERMS = 100000;

/* lgamma(x) - ((x - 1/2) log x - x + log sqrt(2 pi)), x >= 10: Stirling's
 * series to the term in x^-15, below 1e-17 there. */
double stirling_correction(double x)
{
    const double r = 1.0 / x, r2 = r * r;
    return r * (1.0 / 12 -
           r2 * (1.0 / 360 -
           r2 * (1.0 / 1260 -
           r2 * (1.0 / 1680 -
           r2 * (1.0 / 1188 -
           r2 * (691.0 / 360360 -
           r2 * (1.0 / 156 - r2 * (3617.0 / 122400))))))));
}

/* log B(a, b), a, b > 0: Stirling's series for the large arguments, so
 * that the difference of large log-gammas loses nothing. */
double log_beta(double a, double b)
{
    const double p = a < b ? a : b, q = a < b ? b : a;
    const double share = p / (p + q);
    if (p >= 10) {
        const double corr = stirling_correction(p) + stirling_correction(q) -
                            stirling_correction(p + q);
        return -0.5 * std::log(q) + LN_SQRT_2PI + corr +
               (p - 0.5) * std::log(share) + q * std::log1p(-share);
    }
    if (q >= 10) {
        const double corr = stirling_correction(q) -
                            stirling_correction(p + q);
        return std::lgamma(p) + corr + p - p * std::log(p + q) +
               (q - 0.5) * std::log1p(-share);
    }
    return std::lgamma(p) + std::lgamma(q) - std::lgamma(p + q);
}

double guard(double v)
{
    return std::fabs(v) < TINY ? TINY : v;
}

/* The continued fraction of I_x(a, b) (modified Lentz): I_x(a, b) =
 * x^a (1 - x)^b / (a B(a, b)) times the value; converges fast for
 * x < (a + 1) / (a + b + 2).  xc = 1 - x: its first term,
 * 1 - (a + b) x / (a + 1), is formed from xc, as it cancels when x is
 * near 1 at large a. */
double beta_fraction(double a, double b, double x, double xc)
{
    const double qab = a + b, qap = a + 1, qam = a - 1;
    double c = 1.0, d = 1.0 / guard((1.0 - b + qab * xc) / qap);
    double h = d;
    for (int m = 1; m <= MAX_TERMS; m++) {
        const int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 / guard(1.0 + aa * d);
        c = guard(1.0 + aa / c);
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 / guard(1.0 + aa * d);
        c = guard(1.0 + aa / c);
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) <= DBL_EPSILON)
            break;
    }
    return h;
}

/* I_x(a, b) from log x and log(1 - x), x on the fraction's fast side. */
double incomplete_beta(double a, double b, double x, double xc,
                       double log_x, double log_1mx)
{
    const double log_front = a * log_x + b * log_1mx - log_beta(a, b);
    return std::exp(log_front) * beta_fraction(a, b, x, xc) / a;
}

/* The regularised upper incomplete gamma function Q(a, z), z > 0: the
 * series of P when z < a + 1, else the continued fraction of Q. */
double upper_incomplete_gamma(double a, double z)
{
    /* e^-z apart while it does not underflow: z is exact, a log z small */
    const double front =
        z < 700 ? std::exp(-z) * std::exp(a * std::log(z) - std::lgamma(a))
                : std::exp(a * std::log(z) - z - std::lgamma(a));
    if (z < a + 1) {
        double ap = a, term = 1.0 / a, sum = term;
        for (int k = 0; k < MAX_TERMS; k++) {
            ap += 1.0;
            term *= z / ap;
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * DBL_EPSILON)
                break;
        }
        return 1.0 - sum * front;
    }
    double b = z + 1.0 - a, c = 1.0 / TINY, d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= MAX_TERMS; i++) {
        const double an = -i * (i - a);
        b += 2.0;
        d = 1.0 / guard(an * d + b);
        c = guard(b + an / c);
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) <= DBL_EPSILON)
            break;
    }
    return front * h;
}

/* P(chi-square(d1) / d1 > x), x > 0 finite. */
double chisq_tail(double x, double d1)
{
    if (d1 == 2)
        return std::exp(-x);
    return upper_incomplete_gamma(d1 / 2, x * d1 / 2);
}

} // namespace

double f_upper_tail(double x, double d1, double d2)
{
    if (std::isnan(x) || std::isnan(d1) || std::isnan(d2))
        return x + d1 + d2;
    if (!(d1 > 0) || !(d2 > 0))
        return NAN;
    if (x <= 0)
        return 1.0;
    if (x == INFINITY)
        return 0.0;
    if (d2 == INFINITY) {
        if (d1 == INFINITY)
            return x < 1 ? 1.0 : (x == 1 ? 0.5 : 0.0);
        return chisq_tail(x, d1);
    }
    if (d1 == INFINITY) {
        /* P(chi-square(d2) < d2 / x) */
        return 1.0 - upper_incomplete_gamma(d2 / 2, d2 / x / 2);
    }
    const double a = d1 / 2, b = d2 / 2;
    /* y = d1 x / (d2 + d1 x), z = 1 - y, with their logarithms */
    double y, z, log_y, log_z;
    if (d1 * x > d2) {
        const double t = d2 / (d1 * x);
        y = 1.0 / (1.0 + t);
        z = t / (1.0 + t);
        log_y = -std::log1p(t);
        log_z = std::log(t) + log_y;
    } else {
        const double t = d1 * x / d2;
        z = 1.0 / (1.0 + t);
        y = t / (1.0 + t);
        log_z = -std::log1p(t);
        log_y = std::log(t) + log_z;
    }
    if (d1 == 2)
        return std::exp(b * log_z);
    if (z < (b + 1) / (a + b + 2))
        return incomplete_beta(b, a, z, y, log_z, log_y);
    return 1.0 - incomplete_beta(a, b, y, z, log_y, log_z);
}

SEXP f_upper_tail_values(SEXP x, SEXP d1, SEXP d2)
{
    const R_xlen_t nx = XLENGTH(x), n1 = XLENGTH(d1), n2 = XLENGTH(d2);
    R_xlen_t n = nx > n1 ? nx : n1;
    n = n > n2 ? n : n2;
    if (nx == 0 || n1 == 0 || n2 == 0)
        n = 0;
    const double *X = REAL(x), *D1 = REAL(d1), *D2 = REAL(d2);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *o = REAL(out);
    for (R_xlen_t k = 0; k < n; k++)
        o[k] = f_upper_tail(X[k % nx], D1[k % n1], D2[k % n2]);
    UNPROTECT(1);
    return out;
}
