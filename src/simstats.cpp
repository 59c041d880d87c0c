/* Simulation studies, analysis side: per-group summaries and the four test
 * statistics, the group record and its comparators, ranking with the
 * Benjamini-Hochberg step-up bookkeeping, and the progress file. */
#include "simstats.h"
#include "index.h"
#include "matrix.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <R.h>
#include <Rmath.h>

namespace {

/* A group is non-null when its true effect exceeds this in absolute value. */
constexpr double NULL_EFFECT_BOUND = 0.001;

const char NAME_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NAME_ALPHABET_SIZE = 62;
constexpr int NAME_RANDOM_CHARS = 8;

/* (a > b) - (a < b) between numbers: +1, -1 or 0.  A NaN comes after
 * every number and equals another NaN, so that the comparison is a total
 * order and qsort puts the p-values that are not a number last. */
int compare_pvalues(double a, double b)
{
    const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan)
        return (int) a_nan - (int) b_nan;
    return (a > b) - (a < b);
}

bool is_nonnull(const double *trueeff, int g)
{
    return std::fabs(trueeff[g]) > NULL_EFFECT_BOUND;
}

/* The component of the mean of largest absolute value, with its sign.  Ties
 * go to the first such component; a NaN component is never taken; 0 when
 * every component is 0. */
double largest_effect(const double *mean, int d)
{
    double w = 0.0, sign = 1.0;
    for (int r = 0; r < d; r++) {
        double a = std::fabs(mean[r]);
        if (a > w) {
            w = a;
            sign = mean[r] > 0 ? 1.0 : -1.0;
        }
    }
    return w * sign;
}

/* Q = mean' * inv(A) * mean for the d x d matrix A, which is overwritten
 * by its LU factors.  Ainv: d x d scratch receiving inv(A); v: d scratch
 * receiving inv(A)' * mean, column by column. */
double inverse_quadratic_form(double *A, double *Ainv, double *v,
                              const double *mean, int d)
{
    /* the inversion's scratch on the stack where it is small: this runs
     * once or twice for every group */
    constexpr int SMALL = 16;
    if (d <= SMALL) {
        double vv[SMALL];
        int perm[SMALL];
        matinv_scratch(A, Ainv, d, vv, perm);
    } else {
        matinv(A, Ainv, &d);
    }
    double Q = 0.0;
    for (int c = 0; c < d; c++) {
        double t = 0.0;
        for (int r = 0; r < d; r++)
            t += Ainv[at(r, c, d)] * mean[r];
        v[c] = t;
        Q += mean[c] * v[c];
    }
    return Q;
}

double sum_of_squares(const double *x, int d)
{
    double t = 0.0;
    for (int r = 0; r < d; r++)
        t += x[r] * x[r];
    return t;
}

/* The p-value field of statistic s (0 PoHT2, 1 HT2, 2 PoUT2, 3 UT2). */
double pvalue_of(const GroupRecord *rec, int s)
{
    switch (s) {
    case 0: return rec->PoHT2pval;
    case 1: return rec->HT2pval;
    case 2: return rec->PoUT2pval;
    default: return rec->UT2pval;
    }
}

typedef int (*RecordComparator)(const void *, const void *);

RecordComparator comparator_of(int s)
{
    switch (s) {
    case 0: return cmprPoHT2;
    case 1: return cmprHT2;
    case 2: return cmprPoUT2;
    default: return cmprUT2;
    }
}

/* Largest rank k (1-based) of the sorted records with
 * alpha * frac[k - 1] >= p_(k), searched downwards from G; 0 when none
 * passes.  A NaN p-value fails the test. */
int stepup_rejections(const GroupRecord *recs, int G, int s, double alpha,
                      const double *frac)
{
    for (int k = G; k >= 1; k--)
        if (alpha * frac[k - 1] >= pvalue_of(&recs[k - 1], s))
            return k;
    return 0;
}

int count_true_positives(const GroupRecord *recs, int nrej,
                         const double *trueeff)
{
    int tp = 0;
    for (int i = 0; i < nrej; i++)
        if (is_nonnull(trueeff, recs[i].id))
            tp++;
    return tp;
}

} // namespace

/* qsort comparators on two GroupRecords: ascending order of one p-value,
 * NaN after every number (see compare_pvalues). */
int cmprPoHT2(const void *a, const void *b)
{
    return compare_pvalues(static_cast<const GroupRecord *>(a)->PoHT2pval,
                           static_cast<const GroupRecord *>(b)->PoHT2pval);
}

int cmprHT2(const void *a, const void *b)
{
    return compare_pvalues(static_cast<const GroupRecord *>(a)->HT2pval,
                           static_cast<const GroupRecord *>(b)->HT2pval);
}

int cmprPoUT2(const void *a, const void *b)
{
    return compare_pvalues(static_cast<const GroupRecord *>(a)->PoUT2pval,
                           static_cast<const GroupRecord *>(b)->PoUT2pval);
}

int cmprUT2(const void *a, const void *b)
{
    return compare_pvalues(static_cast<const GroupRecord *>(a)->UT2pval,
                           static_cast<const GroupRecord *>(b)->UT2pval);
}

/* Prints the n records of glist under the label name to the R console:
 * id, the four statistics and their p-values (effect is not shown). */
void printglist(GroupRecord *glist, int n, const char *name)
{
    Rprintf("%s:\n", name);
    Rprintf("   id     PoHT2 PoHT2pval       HT2   HT2pval     PoUT2 PoUT2pval");
    Rprintf("       UT2   UT2pval\n");
    for (int i = 0; i < n; i++) {
        const GroupRecord *g = &glist[i];
        Rprintf("%d  %f  %g  %f  %g  %f  %g  %f  %g\n", g->id, g->PoHT2,
                g->PoHT2pval, g->HT2, g->HT2pval, g->PoUT2, g->PoUT2pval,
                g->UT2, g->UT2pval);
    }
}

/* Mean, sample covariance (divisor n - 1) and pooled sum of squares of one
 * group.  y: n replicate d-vectors, replicate i at i*d.  dev (scratch,
 * n*d): the deviations from the mean, same layout.  Sums run in replicate
 * order; every covariance element is computed from the deviations; SS adds
 * the diagonal sums of squares before their division.  n = 1 leaves S
 * non-finite. */
void groupsummary(const double *y, int n, int d, double *dev, double *mean,
                  double *S, double *SS)
{
    for (int r = 0; r < d; r++) {
        double t = 0.0;
        for (int i = 0; i < n; i++)
            t += y[at(r, i, d)];
        mean[r] = t / n;
        for (int i = 0; i < n; i++)
            dev[at(r, i, d)] = y[at(r, i, d)] - mean[r];
    }
    double ss = 0.0;
    for (int b = 0; b < d; b++) {
        for (int a = 0; a < d; a++) {
            double t = 0.0;
            for (int i = 0; i < n; i++)
                t += dev[at(a, i, d)] * dev[at(b, i, d)];
            S[at(a, b, d)] = t / (n - 1);
            if (a == b)
                ss += t;
        }
    }
    *SS = ss;
}

/* Record of group g (id g): effect, and the pooled and classical Hotelling
 * and common-variance statistics on the F scale with upper-tail F
 * p-values.  nu, Lambda: fitted inverse-Wishart prior; s, r: fitted
 * inverse-gamma shape and scale.  An infinite nu (s) stands for the
 * limit of infinite prior df: Lambda (r) then holds the prior mean
 * covariance (variance), and the pooled statistic has the law F(d, Inf).
 * A, Ainv (d x d) and v (d): scratch.
 * No checks: with n <= d, or a singular matrix, whatever the inversion and
 * the F distribution give (often NaN) is stored. */
void groupstats(int g, int n, int d, const double *mean, const double *S,
                double SS, double nu, const double *Lambda, double s,
                double r, double *A, double *Ainv, double *v,
                GroupRecord *rec)
{
    const int dd = d * d;
    rec->id = g;
    rec->effect = largest_effect(mean, d);

    double Q, f2;
    if (nu == R_PosInf) {
        /* Infinite prior df: the covariance is the prior mean (passed in
         * Lambda), and the statistic's law is F(d, Inf). */
        for (int k = 0; k < dd; k++)
            A[k] = Lambda[k];
        Q = inverse_quadratic_form(A, Ainv, v, mean, d);
        f2 = R_PosInf;
        rec->PoHT2 = Q * n / d;
    } else {
        for (int k = 0; k < dd; k++)
            A[k] = (n - 1) * S[k] + Lambda[k];
        Q = inverse_quadratic_form(A, Ainv, v, mean, d);
        f2 = n + nu - 2 * d - 1;
        rec->PoHT2 = Q * n * f2 / d;
    }
    rec->PoHT2pval = Rf_pf(rec->PoHT2, d, f2, 0, 0);

    for (int k = 0; k < dd; k++)
        A[k] = (n - 1) * S[k];
    Q = inverse_quadratic_form(A, Ainv, v, mean, d);
    rec->HT2 = Q * n * (n - d) / d;
    rec->HT2pval = Rf_pf(rec->HT2, d, n - d, 0, 0);

    double norm2 = sum_of_squares(mean, d);
    if (s == R_PosInf) {
        /* Infinite prior df: the variance is the prior's (passed in r). */
        f2 = R_PosInf;
        rec->PoUT2 = n * norm2 / (d * r);
    } else {
        f2 = d * (n - 1) + 2 * s;
        rec->PoUT2 = (f2 / d) * (n * norm2 / (SS + 2 * r));
    }
    rec->PoUT2pval = Rf_pf(rec->PoUT2, d, f2, 0, 0);

    f2 = d * (n - 1);
    rec->UT2 = (n * norm2 / SS) * (f2 / d);
    rec->UT2pval = Rf_pf(rec->UT2, d, f2, 0, 0);
}

/* The scaled-shape statistics of one group of n replicates from its mean
 * (d) and sample covariance S (d x d), under the fitted M = b R: P is
 * M^-1 packed (upper triangle column by column, off-diagonal elements
 * doubled), a the fitted shape (Inf for the limit, M then the common
 * covariance).  With q = n mean' M^-1 mean / d and t = (n - 1) tr(M^-1 S)
 * (b cancels from the R form of the statistics):
 *   out[0] PoST2 = q / ((t + 2)/(d (n - 1) + 2a)), out[1] its p-value on
 *   F(d, d (n - 1) + 2a) (in the limit q on F(d, Inf));
 *   out[2] ST2 = q / (t/(d (n - 1))), out[3] its p-value on F(d, d (n - 1)).
 * No checks, as groupstats. */
void shapestats(int n, int d, const double *mean, const double *S,
                const double *P, double a, double *out)
{
    double quad = 0.0, trace = 0.0;
    size_t idx = 0;
    for (int j = 0; j < d; j++)
        for (int i = 0; i <= j; i++) {
            const double p = P[idx++];
            quad += p * mean[i] * mean[j];
            trace += p * S[at(i, j, d)];
        }
    const double k = n - 1;
    const double q = n * quad / d, t = k * trace, f2 = d * k;
    double df;
    if (a == R_PosInf) {
        df = R_PosInf;
        out[0] = q;
    } else {
        df = f2 + 2 * a;
        out[0] = q / ((t + 2) / df);
    }
    out[1] = Rf_pf(out[0], d, df, 0, 0);
    out[2] = q / (t / f2);
    out[3] = Rf_pf(out[2], d, f2, 0, 0);
}

/* Set-up of the bookkeeping for one driver call: zeroes fdrsum (8*M) and
 * curvesum (8*G), sets frac[g] = (g + 1)/G (the step-up fraction of rank
 * g + 1) and returns m1, the number of non-null groups. */
int fdr_setup(int G, int M, const double *trueeff, double *frac,
              double *fdrsum, double *curvesum)
{
    for (size_t k = 0; k < at(0, 8, M); k++)
        fdrsum[k] = 0.0;
    int m1 = 0;
    for (int g = 0; g < G; g++) {
        frac[g] = (double)(g + 1) / G;
        for (int k = 0; k < 8; k++)
            curvesum[at(g, k, G)] = 0.0;
        if (is_nonnull(trueeff, g))
            m1++;
    }
    return m1;
}

/* Ranks the G records in place by the p-value of statistic s (qsort,
 * starting from the order the previous call left), then for every level
 * l applies the Benjamini-Hochberg step-up rule and adds the power TP/m1
 * (when m1 > 0) to fdrsum[2s*M + l] and the false-discovery proportion
 * (when there is a rejection) to fdrsum[(2s+1)*M + l]; finally adds the
 * power and false-discovery proportion of rejecting the top i + 1 records
 * to curvesum[2s*G + i] and curvesum[(2s+1)*G + i].  NaN p-values never
 * pass a threshold; the sort keeps every record. */
void rankfdr(GroupRecord *recs, int G, int s, const double *trueeff, int m1,
             const double *frac, const double *fdrlevels, int M,
             double *fdrsum, double *curvesum)
{
    if (G > 1)
        qsort(recs, G, sizeof(GroupRecord), comparator_of(s));

    double *power = fdrsum + at(0, 2 * s, M);
    double *fdp = fdrsum + at(0, 2 * s + 1, M);
    for (int l = 0; l < M; l++) {
        int nrej = stepup_rejections(recs, G, s, fdrlevels[l], frac);
        int tp = count_true_positives(recs, nrej, trueeff);
        if (m1 > 0)
            power[l] += (double)tp / m1;
        if (nrej > 0)
            fdp[l] += (double)(nrej - tp) / nrej;
    }

    double *powercurve = curvesum + at(0, 2 * s, G);
    double *fdpcurve = curvesum + at(0, 2 * s + 1, G);
    int t = 0;
    for (int i = 0; i < G; i++) {
        if (is_nonnull(trueeff, recs[i].id))
            t++;
        if (m1 > 0)
            powercurve[i] += (double)t / m1;
        fdpcurve[i] += (double)(i + 1 - t) / (i + 1);
    }
}

/* The progress file, opened for reading and writing and emptied, as
 * fopen(name, "w+") would, but only when it is (or becomes) a regular file
 * of this user with one link: a name taken by a symbolic link, a FIFO, a
 * device, a directory or another user's file is refused (NULL, errno set),
 * so that a name planted in a shared directory cannot redirect the writes.
 * O_NOFOLLOW refuses a symbolic link as the file is opened; the rest is
 * judged on the open descriptor, and the file is emptied only after that. */
static FILE *open_own_file(const char *name)
{
    int flags = O_RDWR | O_CREAT;
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW;
#endif
#ifdef O_NONBLOCK
    flags |= O_NONBLOCK;   /* a FIFO must not block the open */
#endif
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    const int fd = open(name, flags, 0666);
    if (fd < 0)
        return NULL;
    struct stat info;
    bool ours = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_nlink == 1;
#ifndef _WIN32
    ours = ours && info.st_uid == geteuid();
#endif
#ifdef O_NONBLOCK
    ours = ours && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
#endif
    if (!ours || ftruncate(fd, 0) != 0) {
        const int why = ours ? errno : EEXIST;
        close(fd);
        errno = why;
        return NULL;
    }
    FILE *f = fdopen(fd, "w+");
    if (f == NULL) {
        const int why = errno;
        close(fd);
        errno = why;
    }
    return f;
}

/* Creates the progress file "iterno" + 8 random letters or digits in the
 * working directory (as mode "w+": created or emptied, open for reading
 * and writing) and returns its stream.  name (out, at least 15 chars)
 * receives the file name.  Draws exactly 8 uniforms; the caller has loaded
 * the generator state.  Returns NULL when the file cannot be created or
 * the name is taken by something that is not a regular file of this user
 * (see open_own_file); the name is filled and the draws taken all the
 * same. */
FILE *iterfile_open(char *name)
{
    const char prefix[] = "iterno";
    int len = 0;
    for (; prefix[len] != '\0'; len++)
        name[len] = prefix[len];
    for (int k = 0; k < NAME_RANDOM_CHARS; k++) {
        int index = (int)(unif_rand() * NAME_ALPHABET_SIZE);
        name[len++] = NAME_ALPHABET[index];
    }
    name[len] = '\0';
    return open_own_file(name);
}

/* Writes the progress line of data set isim (0-based) with the fitted
 * nu, the d x d Lambda (all d*d elements, column-major), s and r at the
 * start of the file and rewinds, so each line overwrites the previous one
 * without truncating it.  Does nothing when f is NULL; write errors are
 * not reported. */
void iterfile_write(FILE *f, int isim, double nu, const double *Lambda,
                    int d, double s, double r)
{
    if (f == NULL)
        return;
    fprintf(f, "isim=%d, nu=%g, L=", isim, nu);
    for (size_t k = 0; k < square_size(d); k++)
        fprintf(f, "%g, ", Lambda[k]);
    fprintf(f, "s=%g, r=%g\n", s, r);
    rewind(f);
}

/* Closes the progress file; does nothing when f is NULL. */
void iterfile_close(FILE *f)
{
    if (f != NULL)
        fclose(f);
}
