/* Simulation studies, analysis side: per-group summaries and the four test
 * statistics, the group record and its comparators, ranking with the
 * Benjamini-Hochberg step-up bookkeeping, and the progress file. */
#ifndef QUARVEL_SIMSTATS_H
#define QUARVEL_SIMSTATS_H

#include "export.h"
#include <cstdint>
#include <cstdio>

/* One group's result in one data set. */
typedef struct {
    int32_t id;        /* 0-based group index into the per-group inputs */
    double effect;     /* component of the mean of largest magnitude */
    double PoHT2;
    double PoHT2pval;
    double HT2;
    double HT2pval;
    double PoUT2;
    double PoUT2pval;
    double UT2;
    double UT2pval;
} GroupRecord;

QV_EXPORT int cmprPoHT2(const void *a, const void *b);
QV_EXPORT int cmprHT2(const void *a, const void *b);
QV_EXPORT int cmprPoUT2(const void *a, const void *b);
QV_EXPORT int cmprUT2(const void *a, const void *b);
QV_EXPORT void printglist(GroupRecord *glist, int n, const char *name);

/* Mean (d), sample covariance (d x d, divisor n - 1) and pooled sum of
 * squares of one group's n replicate d-vectors y (replicate i at i*d).
 * dev: n*d doubles of scratch. */
void groupsummary(const double *y, int n, int d, double *dev, double *mean,
                  double *S, double *SS);

/* The record of group g from its summaries and the fitted hyperparameters
 * (nu, Lambda of the inverse-Wishart prior; shape s and scale r of the
 * inverse-gamma prior).  nu = Inf (s = Inf) is the limit of infinite
 * prior df, with the prior mean covariance in Lambda (the prior variance
 * in r).  A, Ainv: d x d scratch; v: d scratch. */
void groupstats(int g, int n, int d, const double *mean, const double *S,
                double SS, double nu, const double *Lambda, double s,
                double r, double *A, double *Ainv, double *v,
                GroupRecord *rec);

/* The scaled-shape statistics PoST2, its p-value, ST2, its p-value of a
 * group of n replicates (mean, S as groupsummary gives them) into out (4),
 * from P, the fitted M = b R inverted and packed (upper triangle column
 * by column, off-diagonal elements doubled), and the fitted shape a (Inf:
 * the limit, M the common covariance). */
void shapestats(int n, int d, const double *mean, const double *S,
                const double *P, double a, double *out);

/* Zeroes fdrsum (8M) and curvesum (8G), fills frac (G) and returns m1,
 * the number of non-null groups (|trueeff| > 0.001). */
int fdr_setup(int G, int M, const double *trueeff, double *frac,
              double *fdrsum, double *curvesum);

/* Ranks the G records by the p-value of statistic s (0 PoHT2, 1 HT2,
 * 2 PoUT2, 3 UT2) and adds power and false-discovery proportions at every
 * level and along the ranked list. */
void rankfdr(GroupRecord *recs, int G, int s, const double *trueeff, int m1,
             const double *frac, const double *fdrlevels, int M,
             double *fdrsum, double *curvesum);

/* Progress file "iterno" + 8 random characters in the working directory.
 * name: at least 15 chars, receives the file name.  Draws 8 uniforms (the
 * caller has loaded the generator state).  Returns NULL when the file
 * cannot be created, or when the name is taken by a symbolic link or
 * anything else that is not a regular file of this user (errno set); write
 * and close accept NULL and do nothing. */
FILE *iterfile_open(char *name);
void iterfile_write(FILE *f, int isim, double nu, const double *Lambda,
                    int d, double s, double r);
void iterfile_close(FILE *f);

#endif
