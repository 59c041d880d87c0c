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
 * the incomplete gamma function keeps x exact).  The continued fraction
 * needs some sqrt(b) terms near the mean and loses digits there when d2
 * runs into the millions, so whole and half-whole a (the statistics'
 * integer d1) have forms of their own: finite sums of positive terms, and
 * for half-whole a the base case I_z(b, 1/2) as an integral that the
 * Gauss-Laguerre rule takes to rounding. */
#include <cfloat>
#include <cmath>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include "ftail.h"

namespace {

constexpr double LN_SQRT_2PI = 0.918938533204672741780329736406;
constexpr double TINY = 1e-300;
constexpr int MAX_TERMS = 100000;
/* half_shape_tail: the lower side's series below s = -b log z = 1, the
 * Gauss-Laguerre rule above (64 nodes reach rounding from there); from
 * b = 10, below which the fraction is as good */
constexpr double LOWER_SERIES_BELOW = 1;
constexpr double HALF_SHAPE_MIN_B = 10;
/* the sums of whole_shape_tail and half_shape_tail take a terms */
constexpr double MAX_SUM_SHAPE = 1000;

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

/* I_z(b, a) for a whole a >= 1 (d1 even), from log z and y = 1 - z:
 * z^b times the finite sum over k < a of (b)_k / k! y^k.  Every term is
 * positive, so the sum keeps full precision at any b: the continued
 * fraction, by contrast, needs some sqrt(b) terms near the mean and
 * loses digits there when d2 runs into the millions.  NaN if the sum
 * overflows (b y beyond 1e10 at the largest a). */
double whole_shape_tail(double a, double b, double y, double log_z)
{
    double term = 1.0, sum = 1.0;
    for (double k = 1; k < a; k++) {
        term *= (b + k - 1) / k * y;
        sum += term;
    }
    if (!(sum < INFINITY))
        return NAN;
    const double log_front = b * log_z;
    /* z^b may underflow while the tail does not */
    if (log_front < -700)
        return std::exp(log_front + std::log(sum));
    return std::exp(log_front) * sum;
}

/* The Gauss-Laguerre rule of LAGUERRE_NODES points (weight e^-w on
 * (0, Inf)): nodes by Newton's method on the three-term recurrence of
 * the Laguerre polynomials.  Built once as the library loads, so that
 * the threads only read it. */
constexpr int LAGUERRE_NODES = 64;

struct LaguerreRule {
    double node[LAGUERRE_NODES], weight[LAGUERRE_NODES];
    /* in long double: the weights, 1 / (n L_n'(x) L_(n-1)(x)), amplify
     * the rounding of the polynomials' values at the larger nodes */
    LaguerreRule()
    {
        const int n = LAGUERRE_NODES;
        long double w = 0.0L, nodes[LAGUERRE_NODES];
        for (int i = 0; i < n; i++) {
            if (i == 0)
                w = 3.0L / (1.0L + 2.4L * n);
            else if (i == 1)
                w += 15.0L / (1.0L + 2.5L * n);
            else
                w += (1.0L + 2.55L * (i - 1)) / (1.9L * (i - 1)) *
                     (w - nodes[i - 2]);
            long double slope = 1.0L, previous = 1.0L;
            for (int it = 0; it < 200; it++) {
                long double p1 = 1.0L, p2 = 0.0L;
                for (int j = 1; j <= n; j++) {
                    const long double p3 = p2;
                    p2 = p1;
                    p1 = ((2 * j - 1 - w) * p2 - (j - 1) * p3) / j;
                }
                slope = n * (p1 - p2) / w;
                previous = p2;
                const long double step = p1 / slope;
                w -= step;
                if (std::fabs(step) <= 1e-18L * w)
                    break;
            }
            nodes[i] = w;
            node[i] = static_cast<double>(w);
            weight[i] = static_cast<double>(-1.0L / (slope * n * previous));
        }
    }
};

const LaguerreRule laguerre;

/* I_y(a, b), the lower side, by its power series: y^a z^b / (a B(a, b))
 * times the sum of (a + b)_n / (a + 1)_n y^n; fast where b y is small. */
double lower_beta_series(double a, double b, double y, double log_y,
                         double log_z)
{
    double term = 1.0, sum = 1.0;
    for (int n = 0; n < MAX_TERMS; n++) {
        term *= (a + b + n) / (a + 1 + n) * y;
        sum += term;
        if (term < sum * DBL_EPSILON)
            break;
    }
    const double log_front = a * log_y + b * log_z - log_beta(a, b);
    return std::exp(log_front) * sum / a;
}

/* I_z(b, a) for a = k + 1/2 (d1 odd) at b >= HALF_SHAPE_MIN_B, where
 * the continued fraction would lose digits at large b.  Where
 * s = -b log z < 1 the tail is above 0.15 (at a = 1/2, more at larger a):
 * 1 - the lower side's series.  Elsewhere
 *   I_z(b, 1/2) = z^b / (b B(b, 1/2)) J,
 *   J = int_0^Inf e^-w (y + z (1 - e^(-w / b)))^(-1/2) dw
 * (u = z e^(-w / b) in the integral of the density), whose integrand is
 * smooth on a scale of s, so that the Gauss-Laguerre rule gives J to
 * rounding; then I_z(b, q + 1) = I_z(b, q) + z^b y^q / (q B(b, q)) up
 * to a, terms all positive.  NaN if their sum overflows. */
double half_shape_tail(double a, double b, double y, double z,
                       double log_y, double log_z)
{
    if (-b * log_z < LOWER_SERIES_BELOW)
        return 1.0 - lower_beta_series(a, b, y, log_y, log_z);
    double integral = 0.0;
    for (int i = 0; i < LAGUERRE_NODES; i++) {
        const double u = y - z * std::expm1(-laguerre.node[i] / b);
        integral += laguerre.weight[i] / std::sqrt(u);
    }
    /* the tail over z^b / B(b, 1/2) */
    double sum = integral / b, term = 2.0 * std::sqrt(y);
    for (double q = 0.5; q < a; q++) {
        sum += term;
        term *= y * (b + q) / (q + 1);
    }
    if (!(sum < INFINITY))
        return NAN;
    const double log_front = b * log_z - log_beta(0.5, b);
    if (log_front < -700)
        return std::exp(log_front + std::log(sum));
    return std::exp(log_front) * sum;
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
    /* the sums' forms, else (a NaN: a sum overflowed) the fraction */
    double tail = NAN;
    if (a == std::floor(a) && a <= MAX_SUM_SHAPE)
        tail = whole_shape_tail(a, b, y, log_z);
    else if (a - 0.5 == std::floor(a) && a <= MAX_SUM_SHAPE &&
             b >= HALF_SHAPE_MIN_B)
        tail = half_shape_tail(a, b, y, z, log_y, log_z);
    if (!std::isnan(tail))
        return tail;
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

double f_upper_tail_or_pf(bool own, double x, double d1, double d2)
{
    return own ? f_upper_tail(x, d1, d2) : Rf_pf(x, d1, d2, 0, 0);
}
