/* Simulation studies, driver side: the three studies (inverse-Wishart
 * covariances, a two-component inverse-Wishart mixture, inverse-gamma
 * common variances), SimSets, which runs any of them keeping every data
 * set's results, and the three single-data-set generators that draw
 * exactly the way the studies do.  study_sets, the .Call twin of SimSets
 * that the R studies use, adds to every data set the scaled-shape fit and
 * its two statistics, after all the designed work and without a draw, so
 * that every designed output stays what SimSets gives.
 *
 * Random stream of a study: GetRNGstate once; the 8 draws of the progress
 * file's name; then, data set by data set and group by group, the
 * component uniform (mixture only), the Wishart draw or the gamma draw, and
 * the group's n_g * d normals; PutRNGstate once at the end.  The
 * generators take the same per-group draws without the name draws, and so
 * does SimSets when it keeps no progress file (the R layer then gives
 * every data set its own stream, one call per data set).
 *
 * Working storage comes from S_alloc, once per call; R releases it when
 * the .C call returns, also when the call ends in an error.  The frames
 * that can see an R error (the optimisers raise one on a non-finite start)
 * or an interrupt hold no C++ object with a destructor; the study loop runs
 * under R_UnwindProtect so that such a jump still saves the generator state
 * and closes the progress file. */
#include "simulation.h"

#include "fitcheck.h"
#include "matrix.h"
#include "multivariate.h"
#include "random.h"
#include "simstats.h"
#include "univariate.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

namespace {

/* ------------------------------------------------------------------------ */
/* Working storage                                                          */
/* ------------------------------------------------------------------------ */

/* n zeroed doubles from R's transient allocator (NULL when n is 0). */
double *dalloc(long n)
{
    return (double *) S_alloc(n > 0 ? n : 0, sizeof(double));
}

/* The largest replicate count, 0 when none is positive. */
int max_reps(const int *nreps, int G)
{
    int nmax = 0;
    for (int g = 0; g < G; g++)
        if (nreps[g] > nmax)
            nmax = nreps[g];
    return nmax;
}

/* ------------------------------------------------------------------------ */
/* Generating models                                                        */
/* ------------------------------------------------------------------------ */

enum GenKind { GEN_IW, GEN_MIXTURE, GEN_IG };

/* One call's generating model with the scratch its per-group draws use.
 * The inverse-Wishart members serve GEN_IW and GEN_MIXTURE, the
 * inverse-gamma members GEN_IG. */
struct GenModel {
    GenKind kind;
    int d;
    /* inverse-Wishart: reference nu, factor V of the Wishart scale V'V,
     * mean shift delta (d), Wishart degrees of freedom (one double) */
    double nu;
    double *V;
    double *delta;
    double *wdf;
    /* mixture: component nus and the weight of the second component */
    double nu1, nu2, w;
    /* per-group scratch: Wishart draw, covariance, its Cholesky factor
     * (d x d each) and one transformed replicate (d) */
    double *P, *Sigma, *U, *v;
    /* inverse-gamma: shape a, scale b (variance 1/x, x gamma with shape a
     * and rate b) and the mean shift */
    double shape, scale, delta_ig;
};

/* Storage of the inverse-Wishart members of m (d set); K, J receive two
 * further d x d matrices for the set-up of the mean shift. */
void iw_alloc(GenModel *m, double **K, double **J)
{
    const long dd = (long) m->d * m->d;
    m->delta = dalloc(m->d);
    m->wdf = dalloc(1);
    m->P = dalloc(dd);
    m->Sigma = dalloc(dd);
    m->U = dalloc(dd);
    m->v = dalloc(m->d);
    *K = dalloc(dd);
    *J = dalloc(dd);
}

/* Mean shift of the inverse-Wishart models: K = V'V, J = inv(K) (matinv,
 * K is overwritten by its LU factors), delta[r] = sqrt(J(r,r)/(nu - 2d - 2)),
 * the square root of the mean of the r-th variance under the reference nu.
 * K, J: d x d scratch. */
void iw_mean_shift(GenModel *m, double *K, double *J)
{
    int d = m->d;
    const double *V = m->V;
    for (int a = 0; a < d; a++)
        for (int b = 0; b < d; b++) {
            double s = 0.0;
            for (int r = 0; r < d; r++)
                s += V[r + d * a] * V[r + d * b];
            K[a + d * b] = s;
        }
    matinv(K, J, &d);
    for (int r = 0; r < d; r++)
        m->delta[r] = pow(J[r + d * r] / (m->nu - 2 * d - 2), 0.5);
}

/* Component nus of the mixture, evaluated left to right as written:
 * kappa = nu/Q - 1, nu1 = Q (1 + kappa (1 - w)/(1 - w/rho)),
 * nu2 = Q (1 + rho kappa), and the check value
 * nutilde = Q + 1/(w/(nu2 - Q) + (1 - w)/(nu1 - Q)), which equals nu up to
 * rounding, with Q = 2d + 2.  Returns nutilde. */
double mixture_set(GenModel *m, double w, double rho)
{
    const double Q = 2 * m->d + 2;
    const double nu = m->nu;
    double kappa = nu / Q - 1;
    double nu1 = Q * (1 + kappa * (1 - w) / (1 - w / rho));
    double nu2 = Q * (1 + rho * kappa);
    m->nu1 = nu1;
    m->nu2 = nu2;
    m->w = w;
    return Q + 1 / (w / (nu2 - Q) + (1 - w) / (nu1 - Q));
}

/* mixture_set, then the three values on the console (no newline). */
void mixture_constants(GenModel *m, double w, double rho)
{
    double nutilde = mixture_set(m, w, rho);
    Rprintf("nu_1=%g, nu_2=%g, nu ?= %g", m->nu1, m->nu2, nutilde);
}

/* Draws the mixture component of one group (one uniform; the second
 * component when u < w) and sets the Wishart degrees of freedom to
 * (1 - t) nu1 + t nu2 - d - 1, t = 1 for the second component. */
void choose_component(GenModel *m)
{
    double u = unif_rand();
    double t = u < m->w ? 1.0 : 0.0;
    *m->wdf = (1 - t) * m->nu1 + t * m->nu2 - m->d - 1;
}

/* One group of n replicates under the inverse-Wishart law: P = Wishart
 * draw with *wdf degrees of freedom and factor V, Sigma = inv(P), n*d
 * normals z into Y, U = chol(Sigma), and each replicate
 * y[r] = delta[r] eff + sum_c U(c, r) z[c], written over z. */
void draw_iw_group(GenModel *m, int n, double eff, double *Y)
{
    int d = m->d;
    int count = n * d;
    rwishart1(m->wdf, &d, m->V, m->P);
    matinv(m->P, m->Sigma, &d);
    rnormn(&count, Y);
    chol(m->Sigma, m->U, &d);
    const double *U = m->U;
    double *v = m->v;
    for (int j = 0; j < n; j++) {
        double *y = Y + (long) j * d;
        for (int r = 0; r < d; r++) {
            double s = 0.0;
            for (int c = 0; c < d; c++)
                s += U[c + d * r] * y[c];
            v[r] = s;
        }
        for (int r = 0; r < d; r++)
            y[r] = m->delta[r] * eff + v[r];
    }
}

/* One group of n replicates under the inverse-gamma law: x = gamma draw
 * with shape a and scale 1/b, sigma = sqrt(1/x), n*d normals z into Y, each
 * element sigma z + delta eff. */
void draw_ig_group(GenModel *m, int n, double eff, double *Y)
{
    int count = n * m->d;
    double x = Rf_rgamma(m->shape, 1 / m->scale);
    double sigma = pow(1 / x, 0.5);
    rnormn(&count, Y);
    for (int k = 0; k < count; k++)
        Y[k] = sigma * Y[k] + m->delta_ig * eff;
}

/* One group's replicates (n d-vectors, replicate j at j*d of Y) under the
 * model, with all its draws.  n <= 0 still takes the group's uniform,
 * Wishart or gamma draw and writes nothing. */
void draw_group(GenModel *m, int n, double eff, double *Y)
{
    switch (m->kind) {
    case GEN_IG:
        draw_ig_group(m, n, eff, Y);
        break;
    case GEN_MIXTURE:
        choose_component(m);
        draw_iw_group(m, n, eff, Y);
        break;
    case GEN_IW:
        draw_iw_group(m, n, eff, Y);
        break;
    }
}

/* ------------------------------------------------------------------------ */
/* Single data sets                                                         */
/* ------------------------------------------------------------------------ */

/* Draws group after group and copies group g's n_g*d values to the start
 * of its block of nmax*d doubles in simdata; the rest of each block is left
 * as it was.  Y: nmax*d scratch. */
void draw_dataset_blocks(GenModel *m, int G, int nmax, const int *nreps,
                         const double *trueeff, double *Y, double *simdata)
{
    const long block = (long) nmax * m->d;
    for (int g = 0; g < G; g++) {
        draw_group(m, nreps[g], trueeff[g], Y);
        const long count = (long) nreps[g] * m->d;
        double *dest = simdata + block * g;
        for (long k = 0; k < count; k++)
            dest[k] = Y[k];
    }
}

/* The inverse-Wishart members' set-up shared by both generators. */
void iw_generator_init(GenModel *m, GenKind kind, double *nu, double *V,
                       int d, double **K, double **J)
{
    m->kind = kind;
    m->d = d;
    m->nu = *nu;
    m->V = V;
    iw_alloc(m, K, J);
    *m->wdf = m->nu - d - 1;
}

/* ------------------------------------------------------------------------ */
/* Studies                                                                  */
/* ------------------------------------------------------------------------ */

struct ShapeStudy;

/* Everything one study call works with: the caller's arrays, the sizes,
 * the generating model and the working storage.  Plain data only, so that
 * it may live in frames that R's errors jump across. */
struct Study {
    /* caller's arguments */
    int *trace, *fail, *fncount, *grcount, *mask, *method;
    int *nreps;
    double *trueeff, *mvfest, *fest, *fdrlevels, *fdrsum, *curvesum;
    /* sizes */
    int G, d, q, M, nsim, nmax, m1;
    GenModel gen;
    /* one group's data and its deviations (nmax*d each) */
    double *Y, *dev;
    /* summaries of all groups: means (G*d), covariance stack (G*d*d),
     * pooled sums of squares (G) */
    double *means, *covs, *ss;
    /* two d x d matrices and a d-vector: the mean shift's set-up, then the
     * statistics' scratch */
    double *A, *Ainv, *a;
    /* fitted scale: T and Lambda-hat (d x d each) */
    double *T, *Lhat;
    /* optimiser vectors shared by both fits */
    double *start, *est, *fmin, *gradient, *hessian;
    FitData *mvdata, *uvdata;
    double *frac;
    GroupRecord *recs;
    /* progress file: name (15 chars), stream, and whether it could not be
     * created (with the reason) */
    char *name;
    FILE *file;
    int file_missing, file_errno;
    /* set once PutRNGstate has run */
    int rng_saved;
    /* whether the run keeps the progress file (and draws its name) */
    int keep_file;
    /* per-data-set outputs of SimSets, NULL for the studies that only sum:
     * the current data set's 8*M sums are copied to fdrsets at i*8*M, its
     * fit record to fitinfo at i*FITINFO_LEN */
    double *fdrsets;
    int *fitinfo;
    /* the fits of the data set just analysed: each fit's optimiser code
     * (NA_INTEGER when not recorded), the attempts it took, whether a
     * rescue was needed, whether the result could be verified and whether
     * it is the infinite-degrees-of-freedom limit */
    int iw_fail, ig_fail;
    /* verification and rescue of both fits (the standardised summaries
     * and the optimiser's working storage) */
    FitWork iwwork, igwork;
    int iw_attempts, iw_rescued, iw_verified, iw_infinite;
    int ig_attempts, ig_rescued, ig_verified, ig_infinite;
    /* the scaled-shape statistics of study_sets; NULL: not computed */
    ShapeStudy *shape;
};

/* One data set's fit record in SimSets' fitinfo, in this order. */
enum FitInfo {
    FI_IW_FAIL, FI_IW_ATTEMPTS, FI_IW_RESCUED, FI_IW_VERIFIED, FI_IW_INFINITE,
    FI_IG_FAIL, FI_IG_ATTEMPTS, FI_IG_RESCUED, FI_IG_VERIFIED, FI_IG_INFINITE,
    FI_IG_FNCOUNT, FI_IG_GRCOUNT, FITINFO_LEN
};

/* Copies the arguments common to the three studies and reads the sizes. */
void study_args(Study *st, int *trace, int *fail, int *fncount, int *grcount,
                int *mask, int *method, int *nsim, int *dim, int *nreps,
                int *ngroups, double *trueeff, double *mvfest, double *fest,
                double *fdrlevels, int *nlevels, double *fdrsum,
                double *curvesum)
{
    st->trace = trace;
    st->fail = fail;
    st->fncount = fncount;
    st->grcount = grcount;
    st->mask = mask;
    st->method = method;
    st->nreps = nreps;
    st->trueeff = trueeff;
    st->mvfest = mvfest;
    st->fest = fest;
    st->fdrlevels = fdrlevels;
    st->fdrsum = fdrsum;
    st->curvesum = curvesum;
    st->G = *ngroups;
    st->d = *dim;
    st->q = mv_npar(st->d);
    st->M = *nlevels;
    st->nsim = *nsim;
    st->nmax = max_reps(nreps, st->G);
    st->gen.d = st->d;
    st->file = NULL;
    st->file_missing = 0;
    st->file_errno = 0;
    st->rng_saved = 0;
    st->keep_file = 1;
    st->fdrsets = NULL;
    st->fitinfo = NULL;
    st->shape = NULL;
}

/* All working storage of a study, taken once; the two FitData contexts
 * point at the summaries and at the caller's ngroups, dim, nreps. */
void study_alloc(Study *st, int *ngroups, int *dim)
{
    const long G = st->G, d = st->d, dd = d * d, q = st->q;
    st->Y = dalloc((long) st->nmax * d);
    st->dev = dalloc((long) st->nmax * d);
    st->means = dalloc(G * d);
    st->covs = dalloc(G * dd);
    st->ss = dalloc(G);
    if (st->gen.kind == GEN_IG) {
        st->A = dalloc(dd);
        st->Ainv = dalloc(dd);
        st->gen.delta = NULL;
        st->gen.wdf = NULL;
        st->gen.P = st->gen.Sigma = st->gen.U = st->gen.v = NULL;
    } else {
        iw_alloc(&st->gen, &st->A, &st->Ainv);
    }
    st->a = dalloc(d);
    st->T = dalloc(dd);
    st->Lhat = dalloc(dd);
    st->start = dalloc(q);
    st->est = dalloc(q);
    st->fmin = dalloc(1);
    st->gradient = dalloc(q);
    st->hessian = dalloc(q * q);
    st->mvdata = (FitData *) S_alloc(1, sizeof(FitData));
    st->uvdata = (FitData *) S_alloc(1, sizeof(FitData));
    st->mvdata->stats = st->covs;
    st->uvdata->stats = st->ss;
    FitData *both[2] = {st->mvdata, st->uvdata};
    for (int k = 0; k < 2; k++) {
        both[k]->ngroups = ngroups;
        both[k]->dim = dim;
        both[k]->nreps = st->nreps;
    }
    st->frac = dalloc(G);
    st->recs = (GroupRecord *) S_alloc(G, sizeof(GroupRecord));
    st->name = S_alloc(16, 1);
    fitwork_layout(&st->iwwork,
                   dalloc((long) fitwork_doubles(PRIOR_INVWISHART, st->G, st->d)),
                   (int *) S_alloc((long) fitwork_ints(PRIOR_INVWISHART, st->d),
                                   sizeof(int)),
                   PRIOR_INVWISHART, st->mvdata);
    fitwork_layout(&st->igwork,
                   dalloc((long) fitwork_doubles(PRIOR_INVGAMMA, st->G, st->d)),
                   (int *) S_alloc((long) fitwork_ints(PRIOR_INVGAMMA, st->d),
                                   sizeof(int)),
                   PRIOR_INVGAMMA, st->uvdata);
}

/* One prior's fit of the data set in the study's summaries: the designed
 * run from zeros first, kept exactly whenever it verifies (and beats the
 * limit of infinite df); otherwise the verified rescue.  The estimates go
 * to st->est, the reported run's counters to the caller's fail, fncount
 * and grcount. */
void study_fit(Study *st, FitWork *w, FitOutcome *out)
{
    for (int k = 0; k < w->p; k++)
        st->start[k] = 0.0;
    fitwork_standardise(w);
    checked_fit(w, st->start, st->trace, st->mask, *st->method,
                *st->grcount, st->est, st->gradient, st->hessian, out);
    *st->fail = out->fail;
    *st->fncount = out->fncount;
    *st->grcount = out->grcount;
}

/* Draws every group of one data set and stores its summaries. */
void draw_dataset(Study *st)
{
    const int d = st->d;
    const long dd = (long) d * d;
    for (int g = 0; g < st->G; g++) {
        const int n = st->nreps[g];
        draw_group(&st->gen, n, st->trueeff[g], st->Y);
        groupsummary(st->Y, n, d, st->dev, st->means + (long) g * d,
                     st->covs + dd * g, st->ss + g);
    }
}

/* Analysis of data set i: both fits from zeros, verified and rescued
 * where they fail (study_fit), nu-hat and Lambda-hat, s-hat = exp(est0)
 * and r-hat = exp(est1), every group's record, the step-up bookkeeping for
 * the four statistics, the progress line.  An answer of infinite prior df
 * has est0 = Inf: nu-hat (s-hat) is then Inf and Lambda-hat (r-hat) the
 * prior mean covariance (variance), as groupstats takes them. */
void analyse_dataset(Study *st, int i)
{
    const int d = st->d, q = st->q;
    const long dd = (long) d * d;
    FitOutcome out;

    study_fit(st, &st->iwwork, &out);
    *st->fmin = out.fmin;
    st->iw_fail = out.fail;
    st->iw_attempts = out.attempts;
    st->iw_rescued = out.rescued;
    st->iw_verified = out.verified;
    st->iw_infinite = out.infinite;
    for (int k = 0; k < q; k++)
        st->mvfest[(long) i * q + k] = st->est[k];
    double nuhat;
    mv_hyper(st->est, d, &nuhat, st->T, st->Lhat);

    study_fit(st, &st->igwork, &out);
    *st->fmin = out.fmin;
    st->ig_fail = out.fail;
    st->ig_attempts = out.attempts;
    st->ig_rescued = out.rescued;
    st->ig_verified = out.verified;
    st->ig_infinite = out.infinite;
    st->fest[2L * i] = st->est[0];
    st->fest[2L * i + 1] = st->est[1];
    const double shat = exp(st->est[0]);
    const double rhat = exp(st->est[1]);

    for (int g = 0; g < st->G; g++)
        groupstats(g, st->nreps[g], d, st->means + (long) g * d,
                   st->covs + dd * g, st->ss[g], nuhat, st->Lhat, shat, rhat,
                   st->A, st->Ainv, st->a, &st->recs[g]);
    for (int s = 0; s < 4; s++)
        rankfdr(st->recs, st->G, s, st->trueeff, st->m1, st->frac,
                st->fdrlevels, st->M, st->fdrsum, st->curvesum);
    iterfile_write(st->file, i, nuhat, st->Lhat, d, shat, rhat);
}

/* Before data set i is analysed: the fit record's defaults (one attempt,
 * no rescue, assumed verified, finite), which the analysis overwrites
 * where it knows better; a run that keeps every data set's sums starts
 * them from zero. */
void begin_fit_record(Study *st)
{
    st->iw_fail = st->ig_fail = NA_INTEGER;
    st->iw_attempts = st->ig_attempts = 1;
    st->iw_rescued = st->ig_rescued = 0;
    st->iw_verified = st->ig_verified = 1;
    st->iw_infinite = st->ig_infinite = 0;
    if (st->fdrsets != NULL)
        for (long k = 0; k < 8L * st->M; k++)
            st->fdrsum[k] = 0.0;
}

/* After data set i is analysed: copies its sums and its fit record out
 * when the run keeps them.  The univariate fit runs last, so the shared
 * optimiser outputs hold its code and counts. */
void keep_dataset(Study *st, int i)
{
    if (st->ig_fail == NA_INTEGER)
        st->ig_fail = *st->fail;
    if (st->fdrsets != NULL) {
        const long len = 8L * st->M;
        for (long k = 0; k < len; k++)
            st->fdrsets[len * i + k] = st->fdrsum[k];
    }
    if (st->fitinfo != NULL) {
        int *rec = st->fitinfo + (long) FITINFO_LEN * i;
        rec[FI_IW_FAIL] = st->iw_fail;
        rec[FI_IW_ATTEMPTS] = st->iw_attempts;
        rec[FI_IW_RESCUED] = st->iw_rescued;
        rec[FI_IW_VERIFIED] = st->iw_verified;
        rec[FI_IW_INFINITE] = st->iw_infinite;
        rec[FI_IG_FAIL] = st->ig_fail;
        rec[FI_IG_ATTEMPTS] = st->ig_attempts;
        rec[FI_IG_RESCUED] = st->ig_rescued;
        rec[FI_IG_VERIFIED] = st->ig_verified;
        rec[FI_IG_INFINITE] = st->ig_infinite;
        rec[FI_IG_FNCOUNT] = *st->fncount;
        rec[FI_IG_GRCOUNT] = *st->grcount;
    }
}

/* ------------------------------------------------------------------------ */
/* The scaled-shape statistics of study_sets                                */
/* ------------------------------------------------------------------------ */

/* The scaled-shape part of a study: per data set the verified fit of the
 * prior (from its moment start, as fit_scaledshape() fits it) to the
 * covariance stack the inverse-Wishart fit takes, the statistics PoST2
 * and ST2 of every group and their step-up bookkeeping.
 *
 * The records reuse the designed bookkeeping: their first two statistic
 * slots (PoHT2 and HT2) carry PoST2 and ST2, so that rankfdr for s = 0
 * and 1 writes their power and false-discovery series 0 to 3 into sums
 * (4*M) and curvesum (4*G). */
struct ShapeStudy {
    FitWork work;
    /* the fit's estimates, gradient and Hessian: q, q, q x q */
    double *est, *gradient, *hessian;
    /* d x d each: the fitted M = b R = T'T, and V = T^-1 */
    double *T, *Mhat, *V;
    /* M^-1 packed (d(d + 1)/2), one group's PoST2, p, ST2, p */
    double *P, stats[4];
    GroupRecord *recs;   /* G */
    double *sums;        /* 4*M: the data set's own sums */
    /* the caller's outputs: theta (q per data set), the sums (4*M per data
     * set), the per-rank curves (4*G, summed), the fit record
     * (SHAPEINFO_LEN per data set) */
    double *theta, *sets, *curvesum;
    int *info;
};

/* One data set's scaled-shape fit record, in this order. */
enum ShapeInfo {
    SI_FAIL, SI_ATTEMPTS, SI_RESCUED, SI_VERIFIED, SI_INFINITE, SI_BOUND,
    SHAPEINFO_LEN
};

/* The statistics' slots in the records and their series in the sums. */
constexpr int SHAPE_POOLED = 0, SHAPE_CLASSICAL = 1, SHAPE_SERIES = 4;

/* Storage of the scaled-shape part of st (after study_alloc, whose
 * covariance stack it fits) and its outputs; the curves start at zero. */
void shape_alloc(Study *st, ShapeStudy *ss, double *theta, double *sets,
                 double *curvesum, int *info)
{
    const long G = st->G, d = st->d, dd = d * d, q = st->q;
    fitwork_layout(&ss->work,
                   dalloc((long) fitwork_doubles(PRIOR_SCALEDSHAPE, st->G,
                                                 st->d)),
                   (int *) S_alloc((long) fitwork_ints(PRIOR_SCALEDSHAPE,
                                                       st->d), sizeof(int)),
                   PRIOR_SCALEDSHAPE, st->mvdata);
    ss->est = dalloc(q);
    ss->gradient = dalloc(q);
    ss->hessian = dalloc(q * q);
    ss->T = dalloc(dd);
    ss->Mhat = dalloc(dd);
    ss->V = dalloc(dd);
    ss->P = dalloc(d * (d + 1) / 2);
    ss->recs = (GroupRecord *) S_alloc(G, sizeof(GroupRecord));
    ss->sums = dalloc((long) SHAPE_SERIES * st->M);
    ss->theta = theta;
    ss->sets = sets;
    ss->curvesum = curvesum;
    ss->info = info;
    for (long k = 0; k < SHAPE_SERIES * G; k++)
        curvesum[k] = 0.0;
    st->shape = ss;
}

/* P = (T'T)^-1 packed as shapestats takes it (upper triangle column by
 * column, off-diagonal elements doubled), by V = T^-1: (T'T)^-1 = V V'. */
void packed_precision(const double *T, int d, double *V, double *P)
{
    for (long k = 0; k < (long) d * d; k++)
        V[k] = 0.0;
    upper_inverse(T, V, d);
    long idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            double s = 0.0;
            for (int l = j; l < d; l++)
                s += V[i + (long) d * l] * V[j + (long) d * l];
            P[idx++] = i == j ? s : 2.0 * s;
        }
}

/* The scaled-shape analysis of data set i, after the designed one: the
 * fit (its theta to the outputs; an infinite shape has theta[0] = Inf and
 * theta[1..] standing for the common covariance), every group's PoST2 and
 * ST2, the step-up bookkeeping of both, and the data set's sums and fit
 * record.  Draws nothing and leaves the designed outputs and the shared
 * optimiser counts as they are. */
void analyse_shape(Study *st, int i)
{
    ShapeStudy *ss = st->shape;
    const int d = st->d, q = st->q, M = st->M;
    const long dd = (long) d * d;
    FitOutcome out;

    fitwork_standardise(&ss->work);
    checked_fit(&ss->work, NULL, st->trace, ss->work.mask, *st->method, 0,
                ss->est, ss->gradient, ss->hessian, &out);
    for (int k = 0; k < q; k++)
        ss->theta[(long) i * q + k] = ss->est[k];
    double nu;
    mv_hyper(ss->est, d, &nu, ss->T, ss->Mhat);
    packed_precision(ss->T, d, ss->V, ss->P);
    const double a = exp(ss->est[0]);

    for (int g = 0; g < st->G; g++) {
        shapestats(st->nreps[g], d, st->means + (long) g * d,
                   st->covs + dd * g, ss->P, a, ss->stats);
        GroupRecord *rec = &ss->recs[g];
        rec->id = g;
        rec->effect = 0.0;   /* not read by the bookkeeping */
        rec->PoHT2 = ss->stats[0];
        rec->PoHT2pval = ss->stats[1];
        rec->HT2 = ss->stats[2];
        rec->HT2pval = ss->stats[3];
        rec->PoUT2 = rec->PoUT2pval = rec->UT2 = rec->UT2pval = R_NaN;
    }
    for (long k = 0; k < (long) SHAPE_SERIES * M; k++)
        ss->sums[k] = 0.0;
    for (int s = SHAPE_POOLED; s <= SHAPE_CLASSICAL; s++)
        rankfdr(ss->recs, st->G, s, st->trueeff, st->m1, st->frac,
                st->fdrlevels, M, ss->sums, ss->curvesum);
    const long len = (long) SHAPE_SERIES * M;
    for (long k = 0; k < len; k++)
        ss->sets[len * i + k] = ss->sums[k];

    int *rec = ss->info + (long) SHAPEINFO_LEN * i;
    rec[SI_FAIL] = out.fail;
    rec[SI_ATTEMPTS] = out.attempts;
    rec[SI_RESCUED] = out.rescued;
    rec[SI_VERIFIED] = out.verified;
    rec[SI_INFINITE] = out.infinite;
    rec[SI_BOUND] = out.bound;
}

/* The protected part of a study, run once the generator state is loaded
 * and the progress file is open: the mean shift, every data set, and
 * PutRNGstate.  Interrupts are taken between data sets. */
SEXP study_body(void *data)
{
    Study *st = (Study *) data;
    GenModel *m = &st->gen;
    if (m->kind == GEN_IG)
        m->delta_ig = pow(m->scale / (m->shape - 1), 0.5);
    else
        iw_mean_shift(m, st->A, st->Ainv);

    for (int i = 0; i < st->nsim; i++) {
        if (i > 0)
            R_CheckUserInterrupt();
        draw_dataset(st);
        begin_fit_record(st);
        analyse_dataset(st, i);
        keep_dataset(st, i);
        if (st->shape != NULL)
            analyse_shape(st, i);
    }
    PutRNGstate();
    st->rng_saved = 1;
    return R_NilValue;
}

/* Runs after the protected part, normally or on its way out by an error
 * or interrupt (jump): closes the progress file and, when the jump came
 * before PutRNGstate, saves the generator state.  The file is closed first
 * so that it cannot stay open whatever PutRNGstate does. */
void study_cleanup(void *data, Rboolean jump)
{
    Study *st = (Study *) data;
    iterfile_close(st->file);
    st->file = NULL;
    if (jump && !st->rng_saved) {
        st->rng_saved = 1;
        PutRNGstate();
    }
}

/* A study from the bookkeeping's set-up to the end.  The working storage
 * is taken and the generating model set by the caller.  Errors and
 * interrupts inside the data-set loop pass on to R after the clean-up.
 * A progress file that could not be created is reported by a warning
 * only after the state is saved and nothing is open, so that a warning
 * turned into an error (options(warn = 2)) leaves nothing behind. */
void run_study(Study *st)
{
    st->m1 = fdr_setup(st->G, st->M, st->trueeff, st->frac, st->fdrsum,
                       st->curvesum);
    SEXP cont = PROTECT(R_MakeUnwindCont());

    GetRNGstate();
    if (st->keep_file)
        st->file = iterfile_open(st->name);
    if (st->keep_file && st->file == NULL) {
        st->file_missing = 1;
        st->file_errno = errno;
    }
    R_UnwindProtect(study_body, st, study_cleanup, st, cont);
    UNPROTECT(1);

    if (st->file_missing)
        Rf_warning("could not create the progress file '%s' (%s); the "
                   "study ran without it",
                   st->name, strerror(st->file_errno));
}

/* The generating model of a study under an inverse-Wishart law (kind
 * GEN_IW, or GEN_MIXTURE with nu the reference), with the storage of the
 * whole study; the Wishart degrees of freedom are those of nu. */
void study_iw_model(Study *st, GenKind kind, double nu, double *V,
                    int *ngroups, int *dim)
{
    st->gen.kind = kind;
    st->gen.nu = nu;
    st->gen.V = V;
    study_alloc(st, ngroups, dim);
    *st->gen.wdf = st->gen.nu - st->d - 1;
}

/* The same under the inverse-gamma law with shape a and scale b. */
void study_ig_model(Study *st, double shape, double scale, int *ngroups,
                    int *dim)
{
    st->gen.kind = GEN_IG;
    st->gen.shape = shape;
    st->gen.scale = scale;
    study_alloc(st, ngroups, dim);
}

} // namespace

/* Simulation study under the inverse-Wishart model: nsim data sets, each
 * group's covariance inverse-Wishart with nu and scale inv(V'V), its
 * replicates normal with mean trueeff_g * delta; each data set analysed by
 * both fits (from zeros), the four statistics and the step-up
 * bookkeeping.  Outputs: mvfest (nsim*q), fest (nsim*2), fdrsum (8*M),
 * curvesum (8*G) as sums over data sets; fail, fncount, grcount from the
 * last fit.  Progress file "iterno" + 8 random characters in the working
 * directory.  No argument is checked (nu > 2d + 2, V invertible, every
 * n_g > d); an optimiser error ends the call with R's error after the
 * generator state is saved and the file closed. */
void SimMVN_IW(int *trace, int *fail, int *fncount, int *grcount, int *mask,
               int *method, int *nsim, double *nu, double *V, int *dim,
               int *nreps, int *ngroups, double *trueeff, double *mvfest,
               double *fest, double *fdrlevels, int *nlevels, double *fdrsum,
               double *curvesum)
{
    Study st;
    st.gen.kind = GEN_IW;
    study_args(&st, trace, fail, fncount, grcount, mask, method, nsim, dim,
               nreps, ngroups, trueeff, mvfest, fest, fdrlevels, nlevels,
               fdrsum, curvesum);
    study_iw_model(&st, GEN_IW, *nu, V, ngroups, dim);
    run_study(&st);
}

/* Simulation study under the two-component inverse-Wishart mixture:
 * as SimMVN_IW, with mixpar = (w, rho) at position 14; each group's
 * covariance comes from the second component (nu2) with probability w,
 * from the first (nu1) otherwise, the component nus chosen so that the
 * expected covariance is that of the reference nu.  Prints
 * "nu_1=..., nu_2=..., nu ?= ..." once (no newline). */
void SimMVN_mxIW(int *trace, int *fail, int *fncount, int *grcount, int *mask,
                 int *method, int *nsim, double *nu, double *V, int *dim,
                 int *nreps, int *ngroups, double *trueeff, double *mixpar,
                 double *mvfest, double *fest, double *fdrlevels,
                 int *nlevels, double *fdrsum, double *curvesum)
{
    Study st;
    st.gen.kind = GEN_MIXTURE;
    study_args(&st, trace, fail, fncount, grcount, mask, method, nsim, dim,
               nreps, ngroups, trueeff, mvfest, fest, fdrlevels, nlevels,
               fdrsum, curvesum);
    study_iw_model(&st, GEN_MIXTURE, *nu, V, ngroups, dim);
    mixture_constants(&st.gen, mixpar[0], mixpar[1]);
    run_study(&st);
}

/* Simulation study under the normal / inverse-gamma model: each group has
 * one variance 1/x, x gamma with shape a and rate b, shared by its d
 * independent coordinates, and mean trueeff_g * sqrt(b/(a - 1)) in every
 * coordinate.  Analysis and outputs as SimMVN_IW.  a > 1 is not checked. */
void SimNorm_IG(int *trace, int *fail, int *fncount, int *grcount, int *mask,
                int *method, int *nsim, double *shape, double *scale,
                int *dim, int *nreps, int *ngroups, double *trueeff,
                double *mvfest, double *fest, double *fdrlevels, int *nlevels,
                double *fdrsum, double *curvesum)
{
    Study st;
    st.gen.kind = GEN_IG;
    study_args(&st, trace, fail, fncount, grcount, mask, method, nsim, dim,
               nreps, ngroups, trueeff, mvfest, fest, fdrlevels, nlevels,
               fdrsum, curvesum);
    study_ig_model(&st, *shape, *scale, ngroups, dim);
    run_study(&st);
}

namespace {

/* The set-up SimSets and study_sets share: the study of model (0
 * inverse-Wishart, 1 the mixture, 2 inverse-gamma; checked by the caller)
 * on the caller's arrays, keeping every data set's results, with the
 * progress file when progress is nonzero. */
void sets_setup(Study *st, int model, double *modelpar, double *V,
                int *trace, int *mask, int *method, int *nsim, int *dim,
                int *nreps, int *ngroups, double *trueeff, double *fdrlevels,
                int *nlevels, int progress, double *mvfest, double *fest,
                double *fdrsets, double *curvesum, int *fitinfo)
{
    int *optim = (int *) S_alloc(3, sizeof(int));
    double *sums = dalloc(8L * (*nlevels > 0 ? *nlevels : 0));
    study_args(st, trace, optim, optim + 1, optim + 2, mask, method, nsim,
               dim, nreps, ngroups, trueeff, mvfest, fest, fdrlevels,
               nlevels, sums, curvesum);
    st->keep_file = progress != 0;
    st->fdrsets = fdrsets;
    st->fitinfo = fitinfo;
    switch (model) {
    case 0:
        study_iw_model(st, GEN_IW, modelpar[0], V, ngroups, dim);
        break;
    case 1:
        study_iw_model(st, GEN_MIXTURE, modelpar[0], V, ngroups, dim);
        mixture_set(&st->gen, modelpar[1], modelpar[2]);
        break;
    default:
        study_ig_model(st, modelpar[0], modelpar[1], ngroups, dim);
        break;
    }
}

/* A real vector argument of study_sets with at least len elements. */
double *real_arg(SEXP x, R_xlen_t len, const char *name)
{
    if (TYPEOF(x) != REALSXP || XLENGTH(x) < len)
        Rf_error("'%s' must be a double vector of length at least %ld", name,
                 (long) len);
    return REAL(x);
}

/* A single integer argument of study_sets. */
int int_arg(SEXP x, const char *name)
{
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
        Rf_error("'%s' must be a single integer", name);
    return INTEGER(x)[0];
}

} // namespace

/* nsim data sets of a study, drawn from the generator's current state and
 * analysed as the studies above do, keeping every data set's results.
 * model: 0 inverse-Wishart (modelpar = nu), 1 the mixture (nu, w, rho),
 * 2 inverse-gamma (shape, scale); V: the Wishart factor (d x d; not read
 * for model 2).  progress: 1 keeps the progress file exactly as the
 * studies do (its 8 name draws first), 0 draws no name and writes no
 * file.  Outputs: mvfest (nsim*q), fest (nsim*2), fdrsets (8*M per data
 * set, the series of fdrsum for that data set alone), curvesum (8*G,
 * summed over the data sets), fitinfo (12 ints per data set: code,
 * attempts, rescued, verified, infinite of the inverse-Wishart fit, the
 * same of the inverse-gamma fit, then its function and gradient counts).
 * Prints nothing.  With progress = 1 and the same seed, every output
 * agrees bit for bit with the corresponding study. */
void SimSets(int *model, double *modelpar, double *V, int *trace, int *mask,
             int *method, int *nsim, int *dim, int *nreps, int *ngroups,
             double *trueeff, double *fdrlevels, int *nlevels, int *progress,
             double *mvfest, double *fest, double *fdrsets, double *curvesum,
             int *fitinfo)
{
    if (*model < 0 || *model > 2)
        Rf_error("unknown study model %d", *model);
    Study st;
    sets_setup(&st, *model, modelpar, V, trace, mask, method, nsim, dim,
               nreps, ngroups, trueeff, fdrlevels, nlevels, *progress,
               mvfest, fest, fdrsets, curvesum, fitinfo);
    run_study(&st);
}

/* SimSets with the scaled-shape statistics, for the R studies (see
 * simulation.h).  The arguments' types and lengths are checked here,
 * their values by the R layer; the outputs are R's, allocated before the
 * study starts. */
SEXP study_sets(SEXP model, SEXP modelpar, SEXP V, SEXP trace, SEXP method,
                SEXP nsim, SEXP dim, SEXP nreps, SEXP trueeff,
                SEXP fdrlevels, SEXP progress)
{
    int code = int_arg(model, "model");
    if (code < 0 || code > 2)
        Rf_error("unknown study model %d", code);
    int tr = int_arg(trace, "trace"), meth = int_arg(method, "method");
    int ns = int_arg(nsim, "nsim"), d = int_arg(dim, "dim");
    const int prog = int_arg(progress, "progress");
    if (ns < 0 || d < 1)
        Rf_error("'nsim' must be 0 or more and 'dim' at least 1");
    if (TYPEOF(nreps) != INTSXP || XLENGTH(nreps) > INT_MAX)
        Rf_error("'nreps' must be an integer vector");
    double *levels = real_arg(fdrlevels, 0, "fdrlevels");
    if (XLENGTH(fdrlevels) > INT_MAX)
        Rf_error("'fdrlevels' is too long");
    int G = (int) XLENGTH(nreps), M = (int) XLENGTH(fdrlevels);
    const R_xlen_t parlen = code == 0 ? 1 : code == 1 ? 3 : 2;
    double *par = real_arg(modelpar, parlen, "modelpar");
    double *factor = real_arg(V, code == 2 ? 0 : (R_xlen_t) d * d, "V");
    double *eff = real_arg(trueeff, G, "trueeff");
    const int q = mv_npar(d);
    const R_xlen_t n = ns;

    const char *names[] = {"mvfest", "fest", "fdrsets", "curvesum",
                           "fitinfo", "ss_theta", "ss_sets", "ss_curvesum",
                           "ss_info", ""};
    const SEXPTYPE types[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
                              REALSXP, REALSXP, REALSXP, INTSXP};
    const R_xlen_t lens[] = {n * q, 2 * n, 8 * (R_xlen_t) M * n,
                             8 * (R_xlen_t) G, FITINFO_LEN * n, n * q,
                             SHAPE_SERIES * (R_xlen_t) M * n,
                             SHAPE_SERIES * (R_xlen_t) G, SHAPEINFO_LEN * n};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    for (int k = 0; k < 9; k++)
        SET_VECTOR_ELT(out, k, Rf_allocVector(types[k], lens[k]));
    int *mask = (int *) S_alloc(q, sizeof(int));
    for (int k = 0; k < q; k++)
        mask[k] = 1;

    Study st;
    ShapeStudy ss;
    sets_setup(&st, code, par, factor, &tr, mask, &meth, &ns, &d,
               INTEGER(nreps), &G, eff, levels, &M, prog,
               REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),
               REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 3)),
               INTEGER(VECTOR_ELT(out, 4)));
    shape_alloc(&st, &ss, REAL(VECTOR_ELT(out, 5)), REAL(VECTOR_ELT(out, 6)),
                REAL(VECTOR_ELT(out, 7)), INTEGER(VECTOR_ELT(out, 8)));
    run_study(&st);
    UNPROTECT(1);
    return out;
}

/* One data set under the inverse-Wishart model of SimMVN_IW, without name
 * draws.  simdata: G blocks of nmax*d doubles; group g's replicate j at
 * g*nmax*d + j*d; the last (nmax - n_g)*d places of a block are left as
 * they were.  No argument is checked. */
void SimOneMVN_IW(double *nu, double *V, int *dim, int *nreps, int *ngroups,
                  double *trueeff, double *simdata)
{
    const int d = *dim, G = *ngroups, nmax = max_reps(nreps, G);
    GenModel m;
    double *K, *J;
    double *Y = dalloc((long) nmax * d);
    iw_generator_init(&m, GEN_IW, nu, V, d, &K, &J);
    iw_mean_shift(&m, K, J);
    GetRNGstate();
    draw_dataset_blocks(&m, G, nmax, nreps, trueeff, Y, simdata);
    PutRNGstate();
}

/* One data set under the mixture model of SimMVN_mxIW (mixpar = (w, rho)),
 * laid out as SimOneMVN_IW's.  The component nus are computed and printed
 * before the generator state is loaded, the mean shift after. */
void SimOneMVN_mxIW(double *nu, double *V, double *mixpar, int *dim,
                    int *nreps, int *ngroups, double *trueeff,
                    double *simdata)
{
    const int d = *dim, G = *ngroups, nmax = max_reps(nreps, G);
    GenModel m;
    double *K, *J;
    double *Y = dalloc((long) nmax * d);
    iw_generator_init(&m, GEN_MIXTURE, nu, V, d, &K, &J);
    mixture_constants(&m, mixpar[0], mixpar[1]);
    GetRNGstate();
    iw_mean_shift(&m, K, J);
    draw_dataset_blocks(&m, G, nmax, nreps, trueeff, Y, simdata);
    PutRNGstate();
}

/* One data set under the normal / inverse-gamma model of SimNorm_IG,
 * laid out as SimOneMVN_IW's. */
void SimOneNorm_IG(double *shape, double *scale, int *dim, int *nreps,
                   int *ngroups, double *trueeff, double *simdata)
{
    const int d = *dim, G = *ngroups, nmax = max_reps(nreps, G);
    GenModel m;
    m.kind = GEN_IG;
    m.d = d;
    m.shape = *shape;
    m.scale = *scale;
    double *Y = dalloc((long) nmax * d);
    GetRNGstate();
    m.delta_ig = pow(m.scale / (m.shape - 1), 0.5);
    draw_dataset_blocks(&m, G, nmax, nreps, trueeff, Y, simdata);
    PutRNGstate();
}
