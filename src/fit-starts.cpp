/* Starts of the verified fit: the moment estimates (the log variances'
 * excess spread over sampling gives the prior df, the pooled summaries the
 * prior mean) and the points on the ray of the pooled mean, whose df alone
 * varies. */
#include "fit-internal.h"

#include "index.h"

#include <cmath>
#include <cstring>

#include <R.h>
#include <Rmath.h>

namespace {

/* The moment start keeps the df within these. */
constexpr double MOMENT_DF_MIN = 0.5, MOMENT_DF_MAX = 1e3;
/* The bounded fit's search on the ray goes no further. */
constexpr double RAY_DF_MAX = 1e5;

/* Inverse of trigamma, by Newton's method on 1/trigamma (as limma does). */
double trigamma_inverse(double x)
{
    if (x > 1e7)
        return 1.0 / std::sqrt(x);
    if (x < 1e-6)
        return 1.0 / x;
    double y = 0.5 + 1.0 / x;
    for (int it = 0; it < 50; it++) {
        const double tri = Rf_trigamma(y);
        const double dif = tri * (1.0 - tri / x) / Rf_tetragamma(y);
        y += dif;
        if (-dif / y < 1e-8)
            break;
    }
    return y;
}

/* The terms of the moment start that depend on a group's count only,
 * computed once per count: ragged counts change from group to group, and
 * digamma and trigamma cost more than the rest of a group's work.  A small
 * direct-mapped table; a count that collides with another is recomputed,
 * which gives the same values. */
class CountTerms {
public:
    struct Entry {
        int n;
        double digamma_h, trigamma_h, log_h;
    };
    const Entry &of(int n, double h)
    {
        Entry &e = slots_[static_cast<unsigned>(n) % SLOTS];
        if (!filled_[static_cast<unsigned>(n) % SLOTS] || e.n != n) {
            e.n = n;
            e.digamma_h = Rf_digamma(h);
            e.trigamma_h = Rf_trigamma(h);
            e.log_h = std::log(h);
            filled_[static_cast<unsigned>(n) % SLOTS] = true;
        }
        return e;
    }

private:
    static constexpr unsigned SLOTS = 64;
    Entry slots_[SLOTS];
    bool filled_[SLOTS] = {};
};

} // namespace

namespace verified {

/* theta~ on the standardised summaries with df parameter exp(theta[0]) =
 * df and Lambda = c * pooled (b = c * pooled for the inverse-gamma). */
void theta_of_scale(const FitWork *w, double df, double c, double *ts)
{
    const int d = w->d;
    ts[0] = std::log(df);
    if (w->model == PRIOR_INVGAMMA) {
        ts[1] = std::log(c * w->pooled[0]);
        return;
    }
    double *L = matrix_scratch(w);
    for (int k = 0; k < d * d; k++)
        L[k] = c * w->pooled[k];
    if (!cholesky_lower(L, d)) {
        for (int k = 0; k < d * d; k++) L[k] = 0.0;
        for (int k = 0; k < d; k++) L[k + d * k] = std::sqrt(c);
    }
    /* T = L' is the upper factor: T(k, j) = L(j, k). */
    for (int k = 0; k < d; k++)
        ts[k + 1] = std::log(L[k + d * k]);
    int i = d + 1;
    for (int k = 0; k < d; k++)
        for (int j = k + 1; j < d; j++)
            ts[i++] = L[j + d * k];
}

/* Whether w is a bounded fit on whitened summaries, whose pooled
 * covariance is the identity by construction. */
static bool whitened_bounded(const FitWork *w)
{
    return w->bounded && w->model != PRIOR_INVGAMMA && !w->diagonal;
}

/* theta~ of df and Lambda = c I.  On whitened summaries the pooled
 * covariance is I but for rounding, which its Cholesky factor would turn
 * into off-diagonal parameters of some 1e-13: the difference Hessian's
 * steps (1e-7 of each value) along them then vanish, its rows are zero
 * and the start fails its verification.  Exact zeros take steps of their
 * own. */
static void theta_of_identity(const FitWork *w, double df, double c,
                              double *ts)
{
    const int d = w->d;
    ts[0] = std::log(df);
    for (int k = 0; k < d; k++)
        ts[k + 1] = 0.5 * std::log(c);
    for (int i = d + 1; i < w->p; i++)
        ts[i] = 0.0;
}

/* theta~ whose prior mean is the pooled covariance or variance of the
 * standardised summaries, with df parameter df: the prior mean is
 * Lambda/(nu - 2d - 2) = Lambda/(df (2d + 2)), or b/(a - 1) with a = df. */
void theta_at_mean(const FitWork *w, double df, double *ts)
{
    const double c = w->model == PRIOR_INVWISHART
                     ? df * (2.0 * w->d + 2.0) : std::fmax(df - 1.0, 1e-3);
    if (whitened_bounded(w))
        theta_of_identity(w, df, c, ts);
    else
        theta_of_scale(w, df, c, ts);
}

/* Where the moments show no excess spread the start is at the df cap,
 * where the likelihood is flat in the df.  Its profile in t = log df
 * nears the limit as f_inf + A e^-t + B e^-2t, whose curvature
 * e^-t (A + 4 B e^-t) changes sign log 2 beyond the optimum: from more
 * than twice the optimum's df the Hessian is indefinite, and neither
 * Newton steps nor BFGS (whose first steps gain less than its tolerance)
 * get anywhere.  So the df of the start ts is halved along the ray of the
 * pooled mean while that lowers the objective, no lower than
 * MOMENT_DF_MIN: the start ends within a factor 2 of the ray's best df,
 * inside the optimum's basin.  Where the df is best at the cap (or the
 * limit is the answer) the start stays there.  Scratch: w->start. */
static void walk_down_ray(FitWork *w, double df, double *ts)
{
    double *trial = w->start;
    double f = objective(w, &w->stdata, ts);
    while (df / 2 >= MOMENT_DF_MIN) {
        theta_at_mean(w, df / 2, trial);
        const double ft = objective(w, &w->stdata, trial);
        if (!(ft < f))
            break;
        f = ft;
        df /= 2;
        std::memcpy(ts, trial, sizeof(double) * w->p);
    }
}

/* A point of the ray of the pooled mean: its df, u = 1/df and the
 * objective there. */
struct RayPoint {
    double df, u, f;
};

/* The objective at df on the ray; trial: p of scratch. */
static RayPoint ray_point(FitWork *w, double df, double *trial)
{
    theta_at_mean(w, df, trial);
    return {df, 1.0 / df, objective(w, &w->stdata, trial)};
}

/* The minimum in u of the parabola through a, b, c (a.u < b.u < c.u);
 * NaN where it is not convex. */
static double parabola_vertex(RayPoint a, RayPoint b, RayPoint c)
{
    const double ra = (b.u - a.u) * (b.f - c.f);
    const double rc = (b.u - c.u) * (b.f - a.f);
    const double den = ra - rc;
    const double num = (b.u - a.u) * ra - (b.u - c.u) * rc;
    /* convex: b below the chord from a to c */
    const double chord = a.f + (c.f - a.f) * (b.u - a.u) / (c.u - a.u);
    if (!(b.f < chord) || !(den != 0.0))
        return R_NaN;
    return b.u - 0.5 * num / den;
}

/* The ray's df of a bounded inverse-Wishart or scaled-shape fit, or of a
 * bounded inverse-gamma fit whose moments show no excess spread, from the
 * moment estimate df: the moments' excess spread has a standard error of some
 * 1/sqrt(G), so where the prior df is large (excess of the order of
 * 1/df) the estimate can be off by any factor, and the difference
 * Hessian is indefinite beyond twice the optimum's df (see walk_down_ray).
 * So the df moves by factors of 2, down or up (no further than
 * MOMENT_DF_MIN and MOMENT_DF_MAX), while that lowers the objective, and
 * then to the minimum of the parabola in u = 1/df through the best point
 * and its neighbours: near the limit the ray's profile is f_inf + A u +
 * B u^2 (the limit's minimum is the point u = 0, the neighbour beyond
 * the cap), and so the step lands close to the ray's optimum, where the
 * Newton steps of the polish converge fast.  A vertex beyond the cap goes
 * no further than RAY_DF_MAX; one that does not lower the objective is
 * not taken.  Objective evaluations only (some 4 to 8); the start ts is
 * on the ray at the best df found.  Scratch: w->start. */
static void search_ray(FitWork *w, double df, double *ts)
{
    double *trial = w->start;
    RayPoint b = ray_point(w, df, trial), a = {}, c = {};
    bool have_a = false, have_c = false;
    if (df / 2 >= MOMENT_DF_MIN) {
        c = ray_point(w, df / 2, trial);
        have_c = true;
    }
    if (have_c && c.f < b.f) {
        /* down: b's larger neighbour is the old b */
        while (have_c && c.f < b.f) {
            a = b;
            have_a = true;
            b = c;
            have_c = b.df / 2 >= MOMENT_DF_MIN;
            if (have_c) c = ray_point(w, b.df / 2, trial);
        }
    } else {
        if (2 * df <= MOMENT_DF_MAX) {
            a = ray_point(w, 2 * df, trial);
            have_a = true;
        }
        while (have_a && a.f < b.f) {
            c = b;
            have_c = true;
            b = a;
            have_a = 2 * b.df <= MOMENT_DF_MAX;
            if (have_a) a = ray_point(w, 2 * b.df, trial);
        }
        if (!have_a) {
            a = {R_PosInf, 0.0, limit_std(w)};
            have_a = true;
        }
    }
    if (have_c) {
        const double u = parabola_vertex(a, b, c);
        if (u > a.u && u < c.u && u != b.u) {
            const RayPoint v = ray_point(w, std::fmin(1.0 / u, RAY_DF_MAX),
                                         trial);
            if (v.f < b.f) b = v;
        }
    }
    theta_at_mean(w, b.df, ts);
}

/* What the chunks of the threaded moment start share: the count's terms
 * by count (index n - nmin), as CountTerms gives them. */
struct MomentChunks {
    const double *digamma_h, *trigamma_h, *log_h;
    int nmin;
};

/* The moment start's sums over groups g0 .. g1 - 1, coordinate by
 * coordinate: sum e, sum e^2 and sum trigamma(h_g) (see
 * moment_start_std). */
static void moment_groups(const FitWork *w, const void *ctx, int g0, int g1,
                          double *sums, double *)
{
    const MomentChunks *c = static_cast<const MomentChunks *>(ctx);
    const int d = w->d;
    const bool mv = w->model != PRIOR_INVGAMMA;
    const size_t dd = mv ? square_size(d) : 0;
    const int ncoord = mv ? d : 1;
    for (int k = 0; k < ncoord; k++) {
        double sum = 0.0, sum2 = 0.0, trisum = 0.0;
        for (int g = g0; g < g1; g++) {
            const int n = w->data->nreps[g];
            const double n1 = (double) n - 1.0;
            const double h = mv ? n1 / 2.0 : d * n1 / 2.0;
            const int i = n - c->nmin;
            const double x = mv ? w->stdstats[(size_t) g * dd + k + d * k]
                                : w->stdstats[g] / (2.0 * h);
            const double e = std::log(x) - c->digamma_h[i] + c->log_h[i];
            sum += e;
            sum2 += e * e;
            trisum += c->trigamma_h[i];
        }
        sums[3 * k] = sum;
        sums[3 * k + 1] = sum2;
        sums[3 * k + 2] = trisum;
    }
}

/* The moment start's excess (see moment_start_std) from sums in chunks on
 * the fit's threads; false when the counts are too spread for a table of
 * their terms. */
static bool moment_excess_chunked(const FitWork *w, double *excess)
{
    CountTable t;
    if (!count_table(w, &t))
        return false;
    const int G = w->G, d = w->d;
    const bool mv = w->model != PRIOR_INVGAMMA;
    const int ncoord = mv ? d : 1;
    double *terms = (double *) R_alloc(3 * (size_t) t.size, sizeof(double));
    MomentChunks c = {terms, terms + t.size, terms + 2 * t.size, t.nmin};
    for (int i = 0; i < t.size; i++) {
        const double n1 = (double) (t.nmin + i) - 1.0;
        const double h = mv ? n1 / 2.0 : d * n1 / 2.0;
        terms[i] = t.present[i] ? Rf_digamma(h) : 0.0;
        terms[t.size + i] = t.present[i] ? Rf_trigamma(h) : 0.0;
        terms[2 * t.size + i] = t.present[i] ? std::log(h) : 0.0;
    }
    double *sums = (double *) R_alloc(3 * (size_t) ncoord, sizeof(double));
    setup_sums(w, 30.0 * ncoord, moment_groups, &c, 3 * (size_t) ncoord, 0,
               sums, NULL);
    double e = 0.0;
    for (int k = 0; k < ncoord; k++) {
        const double mean = sums[3 * k] / G;
        e += (sums[3 * k + 1] - G * mean * mean) / (G - 1)
             - sums[3 * k + 2] / G;
    }
    *excess = e;
    return true;
}

/* The moment start's excess spread (see moment_start_std) in plain
 * serial sums, coordinate by coordinate. */
static double moment_excess_plain(const FitWork *w)
{
    const int G = w->G, d = w->d;
    const bool mv = w->model != PRIOR_INVGAMMA;
    /* the inverse-gamma model's d may be any int: no square of it */
    const size_t dd = mv ? square_size(d) : 0;
    const int ncoord = mv ? d : 1;
    double excess = 0.0;
    for (int k = 0; k < ncoord; k++) {
        double sum = 0.0, sum2 = 0.0, trisum = 0.0;
        CountTerms terms;
        for (int g = 0; g < G; g++) {
            const int n = w->data->nreps[g];
            const double n1 = (double) n - 1.0;
            const double h = mv ? n1 / 2.0 : d * n1 / 2.0;
            const CountTerms::Entry &c = terms.of(n, h);
            const double shift = c.digamma_h, tri = c.trigamma_h;
            const double x = mv ? w->stdstats[(size_t) g * dd + k + d * k]
                                : w->stdstats[g] / (2.0 * h);
            const double e = std::log(x) - shift + c.log_h;
            sum += e;
            sum2 += e * e;
            trisum += tri;
        }
        const double mean = sum / G;
        excess += (sum2 - G * mean * mean) / (G - 1) - trisum / G;
    }
    return excess;
}

/* The moment start on the standardised summaries: each log variance
 * log(s2_g) (each diagonal element for the inverse-Wishart) has sampling
 * variance trigamma(h_g) and prior variance trigamma(a); the excess of
 * its spread gives a (the inverse-Wishart's diagonal elements have
 * a = (nu - 2d)/2), the pooled summaries give the prior mean.  With no
 * excess, the start walks down from the df cap (walk_down_ray). */
bool moment_start_std(FitWork *w, double *ts)
{
    const int d = w->d;
    const int ncoord = w->model != PRIOR_INVGAMMA ? d : 1;
    double excess;
    if (!(w->threads > 0 && moment_excess_chunked(w, &excess)))
        excess = moment_excess_plain(w);
    excess /= ncoord;
    double a = excess > 0.0 && std::isfinite(excess)
               ? trigamma_inverse(excess) : R_PosInf;
    /* exp(theta0): a for the inverse-gamma and the scaled-shape model,
     * (nu - 2d - 2)/(2d + 2) = (a - 1)/(d + 1) for the inverse-Wishart. */
    double df = w->model == PRIOR_INVWISHART ? (a - 1.0) / (d + 1.0) : a;
    if (!(df >= MOMENT_DF_MIN)) df = MOMENT_DF_MIN;
    const bool no_excess = !(df <= MOMENT_DF_MAX);
    if (no_excess) df = MOMENT_DF_MAX;
    theta_at_mean(w, df, ts);
    if (w->bounded && (w->model != PRIOR_INVGAMMA || no_excess))
        search_ray(w, df, ts);
    else if (no_excess)
        walk_down_ray(w, df, ts);
    return no_excess;
}

} // namespace verified

void moment_start(FitWork *w, double *theta)
{
    /* plain sums: outside checked_fit no one would release a shared
     * context */
    const int threads = w->threads;
    w->threads = 0;
    verified::moment_start_std(w, theta);
    w->threads = threads;
    verified::std_to_own(w, theta, theta);
}
