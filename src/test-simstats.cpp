/* Unit tests of the analysis side of the simulation studies: summaries and
 * statistics (against R's cov, solve and pf), comparators, the step-up
 * bookkeeping, the console listing and the progress file. */
#include <testthat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <string>
#include <unistd.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include "simstats.h"

namespace {

// A quiet NaN for undefined p-values and means. It compares unequal even to itself, so the tests
// detect it with isnan, by the position it is sorted to, or by its printed text, not with ==.
const double NaN = std::nan("");

// Relative comparison with b as the reference, so the expected value goes second. With b = 0 only
// an exact 0 passes, and a NaN on either side fails because the comparison is then false.
bool near(double a, double b, double rel)
{
    return std::fabs(a - b) <= rel * std::fabs(b);
}

/* Evaluates R code in the global environment; returns the last value
 * (unprotected: use it at once). */
SEXP eval_r(const char *code)
{
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(code));
    // The count -1 parses the whole text, so "set.seed(1); runif(2)" becomes two expressions. The
    // loop evaluates them in order, and an empty text leaves value at R_NilValue.
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    SEXP value = R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(exprs); i++)
        value = Rf_eval(VECTOR_ELT(exprs, i), R_GlobalEnv);
    UNPROTECT(2);
    return value;
}

std::string r_tempdir()
{
    // CHAR points into R's own memory. Building the std::string copies the characters at once, so
    // the result no longer depends on the unprotected value from eval_r.
    return CHAR(STRING_ELT(eval_r("tempdir()"), 0));
}

// Reads the file byte by byte. A file that cannot be opened yields "<missing>" rather than an
// empty string, so a check for an existing but empty file can tell the two apart.
std::string read_file(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return "<missing>";
    // Kept as int because EOF lies outside the range of unsigned char; stored in a char, a byte
    // 255 could be taken for the end of the file.
    int c;
    while ((c = fgetc(f)) != EOF)
        text += (char)c;
    fclose(f);
    return text;
}

/* Uniforms that R draws after set.seed(seed). */
void r_uniforms(int seed, int n, double *u)
{
    char code[64];
    snprintf(code, sizeof code, "set.seed(%d); runif(%d)", seed, n);
    // This reseeds and advances R's generator, so a test that wants the same draws again must call
    // set.seed once more. The copy loop allocates nothing in R, so v can stay unprotected while it
    // is read.
    SEXP v = eval_r(code);
    for (int i = 0; i < n; i++)
        u[i] = REAL(v)[i];
}

// Stores p in the p-value field that statistic s ranks by and leaves the other fields alone. s
// must lie in 0..3, as it is used as an index without a check.
void set_pvalue(GroupRecord *rec, int s, double p)
{
    // The order must match COMPARATORS and the statistic number passed to rankfdr; otherwise a
    // test would set one p-value and sort by another.
    double *field[] = {&rec->PoHT2pval, &rec->HT2pval, &rec->PoUT2pval,
                       &rec->UT2pval};
    *field[s] = p;
}

/* Records of groups ids[0..G-1] (in that array order) with p-value p[i]
 * for statistic s; the other p-values are 1. */
void make_records(GroupRecord *recs, int G, const int *ids, const double *p,
                  int s)
{
    for (int i = 0; i < G; i++) {
        // The initialiser runs id, effect, then statistic and p-value pairs in the order PoHT2,
        // HT2, PoUT2, UT2. The 1s are therefore p-values, which set_pvalue then overwrites for one
        // statistic.
        GroupRecord r = {ids[i], 0, 0, 1, 0, 1, 0, 1, 0, 1};
        set_pvalue(&r, s, p[i]);
        recs[i] = r;
    }
}

/* The comparator of statistic s (0 PoHT2, 1 HT2, 2 PoUT2, 3 UT2). */
int (*const COMPARATORS[])(const void *, const void *) = {
    cmprPoHT2, cmprHT2, cmprPoUT2, cmprUT2};

/* Six replicates of a 3-vector, replicate i at 3*i. */
const double FIXTURE_Y[] = {0.8, -0.3, 1.9, 1.4, 0.2, 0.7, -0.1, 0.9, 1.1,
                            2.2, -1.0, 0.4, 0.5, 0.1, 2.3, 1.1, 0.6, 0.9};
// Symmetric 3 by 3 matrix, so reading it by rows or by columns gives the same values.
const double FIXTURE_LAMBDA[] = {2, 0.3, -0.2, 0.3, 1.5, 0.4, -0.2, 0.4, 1.2};

} // namespace

context("simstats: group summaries and statistics")
{
    test_that("groupsummary matches R's colMeans and cov on a fixture") {
        double dev[18], mean[3], S[9], SS;
        groupsummary(FIXTURE_Y, 6, 3, dev, mean, S, &SS);
        /* colMeans(Y), cov(Y), sum(diag(5 * cov(Y))) */
        const double rmean[] = {0.983333333333333393, 0.083333333333333343,
                                1.216666666666666563};
        const double rS[] = {0.621666666666666701, -0.406333333333333380,
                             -0.353666666666666685, -0.406333333333333380,
                             0.453666666666666663, 0.064333333333333353,
                             -0.353666666666666685, 0.064333333333333353,
                             0.537666666666666515};
        for (int r = 0; r < 3; r++)
            expect_true(near(mean[r], rmean[r], 1e-15));
        for (int k = 0; k < 9; k++)
            expect_true(near(S[k], rS[k], 1e-14));
        // Worked out: the diagonal of S sums to 0.62167 + 0.45367 + 0.53767 = 1.613, and 5 * 1.613
        // = 8.065.
        expect_true(near(SS, 8.0649999999999995, 1e-15));
    }

    test_that("groupsummary sums the replicates in order, in double") {
        /* Left to right: 1e16 + 1 rounds to 1e16, so the sum is 1 and the
         * mean 0.25; reversed, pairwise or extended sums give 0 or 0.5. */
        const double y[] = {1e16, 1, -1e16, 1};
        double dev[4], mean, S, SS;
        groupsummary(y, 4, 1, dev, &mean, &S, &SS);
        expect_true(mean == 0.25);
    }

    test_that("groupstats matches R's solve and pf on a fixture") {
        double dev[18], mean[3], S[9], SS, A[9], Ainv[9], v[3];
        groupsummary(FIXTURE_Y, 6, 3, dev, mean, S, &SS);
        GroupRecord rec;
        // With n = 6, d = 3 and nu = 12.5, f2 is 6 + 12.5 - 6 - 1 = 11.5. For the common-variance
        // forms n * m'm is 14.725: UT2 is 14.725 / (8.065 / 5) = 9.129, while PoUT2 adds 2 * 1.7
        // to SS and 2 * 3.2 to the 15 degrees of freedom, giving (14.725 / 3) / (11.465 / 21.4) =
        // 9.162.
        groupstats(7, 6, 3, mean, S, SS, 12.5, FIXTURE_LAMBDA, 3.2, 1.7, A,
                   Ainv, v, &rec);
        /* R: Q <- t(m) %*% solve(5 * S + L) %*% m; Q * n * f2 / d with
         * f2 = n + nu - 2d - 1, n * t(m) %*% solve(S) %*% m * (n - d) /
         * (d * (n - 1)), the common-variance forms, and pf(, lower = FALSE) */
        const double expected[] = {
            2.4155454490782514e+01, 2.9343997611097653e-05,
            42.5187429496928146477, 0.0058724272972747625,
            9.16165140282017631534, 0.00042849026184733717,
            9.1289522628642281177,  0.0011112078970227674};
        // Must list the fields in the order of expected, since the loop pairs them by index.
        const double got[] = {rec.PoHT2, rec.PoHT2pval, rec.HT2,
                              rec.HT2pval, rec.PoUT2, rec.PoUT2pval,
                              rec.UT2, rec.UT2pval};
        for (int k = 0; k < 8; k++)
            expect_true(near(got[k], expected[k], 1e-12));
        expect_true(rec.id == 7);
        // The means are about 0.98, 0.08 and 1.22, so the third has the largest magnitude. The
        // value is copied, not recomputed, hence the exact comparison.
        expect_true(rec.effect == mean[2]);
    }

    test_that("a zero mean gives statistics 0 and p-values 1") {
        const double mean[] = {0, 0}, S[] = {1, 0.2, 0.2, 2};
        const double L[] = {1, 0, 0, 1};
        double A[4], Ainv[4], v[2];
        GroupRecord rec;
        groupstats(0, 5, 2, mean, S, 12.0, 9.0, L, 2.0, 1.0, A, Ainv, v,
                   &rec);
        // The statistics are quadratic forms in the mean, so a zero mean makes them exactly 0, and
        // the upper tail of an F distribution at 0 is exactly 1. The inner parentheses are needed
        // because Catch's assertion macro cannot take a bare && expression.
        expect_true((rec.PoHT2 == 0 && rec.HT2 == 0 && rec.PoUT2 == 0 &&
                    rec.UT2 == 0));
        expect_true((rec.PoHT2pval == 1 && rec.HT2pval == 1 &&
                    rec.PoUT2pval == 1 && rec.UT2pval == 1));
        expect_true(rec.effect == 0);
    }

    test_that("with d = 1 UT2 and HT2 are both the squared t statistic") {
        const double y[] = {0.3, 1.2, -0.4, 0.9, 0.6};
        const double L[] = {1.0};
        double dev[5], mean, S, SS, A, Ainv, v;
        // The mean is 0.52 and the squared deviations sum to 1.508, so the variance is 1.508 / 4 =
        // 0.377 and the statistic 5 * 0.2704 / 0.377 = 3.5862, on 1 and 4 degrees of freedom.
        groupsummary(y, 5, 1, dev, &mean, &S, &SS);
        GroupRecord rec;
        groupstats(0, 5, 1, &mean, &S, SS, 6.0, L, 2.0, 1.0, &A, &Ainv, &v,
                   &rec);
        /* R: t <- 5 * mean(y)^2 / var(y); pf(t, 1, 4, lower = FALSE) */
        expect_true(near(rec.HT2, 3.58620689655172420, 1e-14));
        expect_true(near(rec.UT2, 3.58620689655172420, 1e-14));
        expect_true(near(rec.HT2pval, 0.13118473197842107, 1e-13));
        expect_true(near(rec.UT2pval, 0.13118473197842107, 1e-13));
    }

    test_that("effect is the signed component of largest magnitude") {
        struct { double m[3]; double effect; } cases[] = {
            {{0.5, -2, 2}, -2},   /* first of equal magnitudes wins */
            {{0.5, 2, -2}, 2},
            {{NaN, 0.3, -0.1}, 0.3}, /* NaN is never taken */
            {{-0.0, 0, 0}, 0},
            {{-1, NaN, -1.5}, -1.5},
        };
        // The identity serves both as covariance and as the prior matrix: it is invertible, and
        // only the effect is checked here.
        const double S[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        double A[9], Ainv[9], v[3];
        for (auto &c : cases) {
            GroupRecord rec;
            groupstats(0, 6, 3, c.m, S, 15.0, 10.0, S, 2.0, 1.0, A, Ainv, v,
                       &rec);
            // Exact, because the effect is one of the means passed in. For the zero case -0.0 == 0
            // holds, so the sign of the zero is left open.
            expect_true(rec.effect == c.effect);
        }
    }
}

context("simstats: comparators and ranking")
{
    test_that("comparators order by their own p-value, NaN last") {
        // The p-values are 0.1 against 0.9 for PoHT2 and 0.9 against 0.1 for HT2, so swapping
        // those two fields would flip both signs. PoUT2 ties at 0.5, and UT2 sets NaN against 0.3.
        GroupRecord a = {0, 0, 0, 0.1, 0, 0.9, 0, 0.5, 0, NaN};
        GroupRecord b = {1, 0, 0, 0.9, 0, 0.1, 0, 0.5, 0, 0.3};
        expect_true((cmprPoHT2(&a, &b) == -1 && cmprPoHT2(&b, &a) == 1));
        expect_true((cmprHT2(&a, &b) == 1 && cmprHT2(&b, &a) == -1));
        expect_true((cmprPoUT2(&a, &b) == 0 && cmprPoUT2(&a, &a) == 0));
        expect_true((cmprUT2(&a, &b) == 1 && cmprUT2(&b, &a) == -1));
        expect_true(cmprUT2(&a, &a) == 0);
    }

    test_that("each comparator is a total order, NaN after every number") {
        /* Hostile values in ascending order with their rank: -0 equals 0,
         * NaNs of either sign equal each other and follow +infinity. */
        const double inf = std::numeric_limits<double>::infinity();
        // 5e-324 is the smallest positive double, so ranking it above 0 rules out a tolerance in
        // the comparison. Negating NaN flips only its sign bit.
        const double v[] = {-inf, -1e308, -1, -0.0, 0.0, 5e-324, 0.1, 1,
                            1e308, inf, NaN, -NaN};
        const int rank[] = {0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 9};
        const int nv = sizeof v / sizeof v[0];
        bool ok = true;
        for (int s = 0; s < 4; s++) {
            GroupRecord r[nv];
            for (int i = 0; i < nv; i++) {
                // The other p-values are equal at 0.5, so a comparator that read one of them would
                // return 0 and disagree with the ranks.
                GroupRecord x = {i, 0, 0, 0.5, 0, 0.5, 0, 0.5, 0, 0.5};
                set_pvalue(&x, s, v[i]);
                r[i] = x;
            }
            // The 12 * 12 = 144 ordered pairs must give the sign of the rank difference. Agreement
            // with ranks implies antisymmetry and transitivity, which qsort relies on.
            for (int i = 0; i < nv; i++)
                for (int j = 0; j < nv; j++)
                    ok = ok && COMPARATORS[s](&r[i], &r[j]) ==
                                   (rank[i] > rank[j]) - (rank[i] < rank[j]);
        }
        expect_true(ok);
    }

    // If NaN merely compared false against numbers it would look equal to both 0.9 and 0.1, an
    // inconsistent order whose sorted result qsort does not define.
    test_that("qsort with a comparator puts NaN p-values last") {
        const double p[] = {0.9, NaN, 0.1};
        const int ids[] = {0, 1, 2};
        for (int s = 0; s < 4; s++) {
            GroupRecord recs[3];
            make_records(recs, 3, ids, p, s);
            qsort(recs, 3, sizeof(GroupRecord), COMPARATORS[s]);
            expect_true((recs[0].id == 2 && recs[1].id == 0 &&
                         recs[2].id == 1));
        }
    }

    test_that("ranking p-values with NaNs keeps every record once") {
        enum { G = 200, M = 2 };
        GroupRecord recs[G];
        // Both sums hold 8 series, a power and an FDP series for each of the 4 statistics: M
        // entries per series in fdrsum, G per series in curvesum.
        double trueeff[G], frac[G], curvesum[8 * G], fdrsum[8 * M];
        const double level[M] = {1.0, 0.05};
        for (int g = 0; g < G; g++) {
            GroupRecord r = {g, 0, 0, NaN, 0, NaN, 0, NaN, 0, NaN};
            // Multiples of 3 keep NaN in all four p-values: 0, 3, ..., 198 makes 67 groups. The
            // others get scattered values in [0, 1).
            if (g % 3 != 0) {
                double p = std::fmod(g * 0.618033988749895, 1.0);
                r.PoHT2pval = r.HT2pval = r.PoUT2pval = p;
                // UT2 ranks in the reverse order of the other three, so the last call has to
                // reorder the numeric records instead of finding them already sorted.
                r.UT2pval = 1 - p;
            }
            recs[g] = r;
            trueeff[g] = g % 2;
        }
        // Must run before rankfdr, which adds to the sums and needs m1 and frac. The ranking calls
        // then sort the same array in place, each starting from the order the previous one left.
        int m1 = fdr_setup(G, M, trueeff, frac, fdrsum, curvesum);
        for (int s = 0; s < 4; s++)
            rankfdr(recs, G, s, trueeff, m1, frac, level, M, fdrsum,
                    curvesum);
        int seen[G] = {0};
        bool valid = true;
        for (int i = 0; i < G; i++) {
            // Once an id is out of range valid stays false and counting stops, so seen is not
            // indexed outside 0..199.
            valid = valid && recs[i].id >= 0 && recs[i].id < G;
            if (valid)
                seen[recs[i].id]++;
        }
        expect_true(valid);
        for (int g = 0; g < G; g++)
            expect_true(seen[g] == 1);
        /* the last sort (UT2) put the 67 NaN p-values last */
        for (int i = 0; i < G; i++)
            expect_true(std::isnan(recs[i].UT2pval) == (i >= G - 67));
    }

    test_that("NaN p-values never pass a threshold") {
        const int ids[] = {0, 1, 2};
        const double p[] = {NaN, NaN, NaN}, trueeff[] = {1, 1, 1};
        // Level 1 would let through any p-value up to 1, so only the failed comparison with NaN
        // can prevent rejections. The three groups are non-null, so a rejection would show up as
        // power.
        const double level[] = {1.0};
        GroupRecord recs[3];
        double frac[3], fdrsum[8], curvesum[24];
        int m1 = fdr_setup(3, 1, trueeff, frac, fdrsum, curvesum);
        make_records(recs, 3, ids, p, 1);
        rankfdr(recs, 3, 1, trueeff, m1, frac, level, 1, fdrsum, curvesum);
        for (int k = 0; k < 8; k++)
            expect_true(fdrsum[k] == 0);
    }

    test_that("the step-up search takes the largest passing rank") {
        /* Every group non-null, so the power term is nrej / G.  Records come
         * unsorted; statistic 2 feeds series 4 (power) and 5 (FDP). */
        struct {
            // nrej is the expected count at level alpha, where sorted rank i passes if p <= alpha
            // * i / G. In the first case the limits are 0.0125, 0.025, 0.0375 and 0.05 for 0.01,
            // 0.03, 0.035 and 0.5, so ranks 1 and 3 pass and 3 groups are rejected.
            int G; double alpha; double p[4]; int ids[4]; int nrej;
        } cases[] = {
            /* rank 3 passes (0.035 <= 0.0375) although rank 2 fails */
            {4, 0.05, {0.5, 0.035, 0.01, 0.03}, {0, 1, 2, 3}, 3},
            /* rank 1 passes by equality: 0.5 * 1/2 = 0.25 */
            {2, 0.5, {0.75, 0.25}, {0, 1}, 1},
            /* only the smallest passes */
            {3, 0.01, {0.5, 0.001, 0.6}, {0, 1, 2}, 1},
            /* nothing passes */
            {3, 0.01, {0.5, 0.02, 0.6}, {0, 1, 2}, 0},
        };
        const double trueeff[] = {1, -1, 1, 1};
        for (auto &c : cases) {
            GroupRecord recs[4];
            double frac[4], fdrsum[16], curvesum[32];
            // Level 1 comes first as a control: the limit at rank G is then 1, so the largest
            // p-value passes and the power is 1.
            const double levels[] = {1.0, c.alpha};
            int m1 = fdr_setup(c.G, 2, trueeff, frac, fdrsum, curvesum);
            make_records(recs, c.G, c.ids, c.p, 2);
            rankfdr(recs, c.G, 2, trueeff, m1, frac, levels, 2, fdrsum,
                    curvesum);
            expect_true(m1 == c.G);
            expect_true(fdrsum[4 * 2 + 0] == 1.0);      /* alpha 1: all */
            expect_true(fdrsum[4 * 2 + 1] == (double)c.nrej / c.G);
            // With two levels, k / 2 is the series number. Series 5 must be 0 as well, since with
            // no null groups there are no false positives.
            for (int k = 0; k < 16; k++)
                if (k / 2 != 4)
                    expect_true(fdrsum[k] == 0);
        }
    }

    test_that("fdr_setup fills fractions, zeroes sums and counts non-nulls") {
        /* 0.001 exactly is null; the sign does not matter. */
        const double trueeff[] = {0.001, -2.0, 1.5, 0.0, -0.0011};
        // fdrsum has one element more than the 8 * 2 in use. It keeps its 7 unless fdr_setup
        // writes past the end.
        double frac[5], fdrsum[17], curvesum[40];
        // Filling with 7 first ensures that the zeros checked below were written by fdr_setup.
        for (double &x : fdrsum) x = 7;
        for (double &x : curvesum) x = 7;
        int m1 = fdr_setup(5, 2, trueeff, frac, fdrsum, curvesum);
        // The magnitudes above 0.001 are 2, 1.5 and 0.0011, hence 3.
        expect_true(m1 == 3);
        for (int g = 0; g < 5; g++)
            expect_true(frac[g] == (g + 1) / 5.0);
        for (int k = 0; k < 16; k++)
            expect_true(fdrsum[k] == 0);
        expect_true(fdrsum[16] == 7);
        for (double x : curvesum)
            expect_true(x == 0);
    }

    test_that("true positives are judged through the record's id") {
        /* Group 2 (non-null) ranks first, group 0 (null) holds position 0
         * of the unsorted array; the one rejection is a true positive. */
        const int ids[] = {0, 1, 2};
        const double p[] = {0.5, 0.6, 0.001}, trueeff[] = {0.001, 0, 1.5};
        const double level[] = {0.01};
        GroupRecord recs[3];
        double frac[3], fdrsum[8], curvesum[24];
        int m1 = fdr_setup(3, 1, trueeff, frac, fdrsum, curvesum);
        make_records(recs, 3, ids, p, 0);
        rankfdr(recs, 3, 0, trueeff, m1, frac, level, 1, fdrsum, curvesum);
        expect_true(m1 == 1);
        // After sorting, the rejected record stands at position 0, and trueeff[0] is null. Looking
        // the truth up by position instead of by id would give power 0 and FDP 1.
        expect_true(recs[0].id == 2);
        expect_true((fdrsum[0] == 1.0 && fdrsum[1] == 0.0));
    }

    test_that("per-rank curves add power and FDP at every position") {
        /* Non-null groups end at sorted positions 0 and 2; two data sets. */
        const int ids[] = {0, 1, 2};
        const double p[] = {0.3, 0.2, 0.1}, trueeff[] = {1, 0, 1};
        const double level[] = {0.05};
        GroupRecord recs[3];
        double frac[3], fdrsum[8], curvesum[24];
        int m1 = fdr_setup(3, 1, trueeff, frac, fdrsum, curvesum);
        for (int rep = 0; rep < 2; rep++) {
            // Rebuilt for each data set because rankfdr leaves the array sorted.
            make_records(recs, 3, ids, p, 3);
            rankfdr(recs, 3, 3, trueeff, m1, frac, level, 1, fdrsum,
                    curvesum);
        }
        // Sorted by p the ids are 2, 1, 0, that is non-null, null, non-null. Power is 1/2, 1/2,
        // 2/2 and the false share 0/1, 1/2, 1/3.
        const double power[] = {0.5, 0.5, 1}, fdp[] = {0, 0.5, 1.0 / 3};
        for (int i = 0; i < 3; i++) {
            expect_true(curvesum[6 * 3 + i] == power[i] + power[i]);
            expect_true(curvesum[7 * 3 + i] == fdp[i] + fdp[i]);
        }
        for (int k = 0; k < 18; k++)
            expect_true(curvesum[k] == 0);
    }

    test_that("m1 = 0 leaves the power series, M = 0 the level sums") {
        const int ids[] = {0, 1};
        const double p[] = {0.01, 0.02}, trueeff[] = {0, 0.001};
        const double level[] = {0.05};
        GroupRecord recs[2];
        double frac[2], fdrsum[8], curvesum[16];
        int m1 = fdr_setup(2, 1, trueeff, frac, fdrsum, curvesum);
        make_records(recs, 2, ids, p, 1);
        rankfdr(recs, 2, 1, trueeff, m1, frac, level, 1, fdrsum, curvesum);
        expect_true(m1 == 0);
        // Both groups are rejected (0.01 <= 0.025, 0.02 <= 0.05) and both are null, so the FDP is
        // 1. The power would be 0/0 with m1 = 0; its series stays 0 instead.
        expect_true((fdrsum[2] == 0 && fdrsum[3] == 1));
        expect_true((curvesum[2 * 2] == 0 && curvesum[2 * 2 + 1] == 0));
        expect_true((curvesum[3 * 2] == 1 && curvesum[3 * 2 + 1] == 1));

        // With M = 0 there are no level sums, so this single element must survive both calls. The
        // curves are still filled: the one non-null group ranks first, giving power 1 at once and
        // FDP 1/2 at the second position.
        double untouched[1] = {7};
        const double trueeff1[] = {1, 0};
        m1 = fdr_setup(2, 0, trueeff1, frac, untouched, curvesum);
        make_records(recs, 2, ids, p, 1);
        rankfdr(recs, 2, 1, trueeff1, m1, frac, level, 0, untouched,
                curvesum);
        expect_true(untouched[0] == 7);
        expect_true((curvesum[2 * 2] == 1 && curvesum[3 * 2 + 1] == 0.5));
    }
}

context("simstats: listing and progress file")
{
    test_that("printglist prints the label, the header and one row each") {
        std::string path = r_tempdir() + "/qv-glist.txt";
        GroupRecord recs[] = {
            {3, 9, 1.5, 0.25, 12.125, 1e-07, 0, 1, -2, NaN},
            {0, 0, 1234567.0, 0.5, 2, 0.03125, 3.75, 0.001, 1, 0.5}};
        std::string sink = "sink('" + path + "')";
        // Diverts R's console output to the file. The matching sink() must come before read_file,
        // so that the output is complete and the console restored.
        eval_r(sink.c_str());
        printglist(recs, 2, "top");
        printglist(recs, 0, "none");
        eval_r("sink()");
        const std::string header =
            "   id     PoHT2 PoHT2pval       HT2   HT2pval     PoUT2 PoUT2pval"
            "       UT2   UT2pval\n";
        // Statistics appear with six decimals and p-values in short form, separated by two spaces.
        // The effects 9 and 0 are not listed, and an empty list still gets its label and header.
        const std::string expected =
            "top:\n" + header +
            "3  1.500000  0.25  12.125000  1e-07  0.000000  1  -2.000000  nan\n"
            "0  1234567.000000  0.5  2.000000  0.03125  3.750000  0.001  "
            "1.000000  0.5\n"
            "none:\n" + header;
        expect_true(read_file(path) == expected);
        unlink(path.c_str());
    }

    test_that("the progress file: random name, line rewritten at the start") {
        char cwd[4096], dir[4096];
        expect_true(getcwd(cwd, sizeof cwd) != NULL);
        snprintf(dir, sizeof dir, "%s/qvXXXXXX", r_tempdir().c_str());
        // mkdtemp replaces the XXXXXX in dir itself, so the buffer must be writable. The file is
        // created under a bare name, so changing directory keeps it inside the temporary one.
        expect_true((mkdtemp(dir) != NULL && chdir(dir) == 0));

        const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        double u[9];
        r_uniforms(11, 9, u);
        std::string expected_name = "iterno";
        // R's uniforms lie strictly between 0 and 1, so the truncated product is an index from 0
        // to 61 into the 62 characters.
        for (int k = 0; k < 8; k++)
            expected_name += alphabet[(int)(u[k] * 62)];

        eval_r("set.seed(11)");
        // Room for "iterno", 8 random characters and the terminating null: 6 + 8 + 1 = 15.
        char name[15];
        // Loads R's seed for the C-level generator and must precede the draws; PutRNGstate stores
        // the state afterwards. The extra draw between them shows how far iterfile_open moved the
        // stream.
        GetRNGstate();
        FILE *f = iterfile_open(name);
        double next = unif_rand();
        PutRNGstate();
        expect_true(f != NULL);
        expect_true(std::string(name) == expected_name);
        expect_true(next == u[8]);                  /* exactly 8 draws */
        expect_true(read_file(name).empty());

        const double L2[] = {1.5, 0.25, 0.25, 2}, L1[] = {2};
        iterfile_write(f, 0, 12.5, L2, 2, 3.5, 0.75);
        iterfile_write(f, 1, 4, L1, 1, 1, 2);
        iterfile_close(f);
        const std::string long_line =
            "isim=0, nu=12.5, L=1.5, 0.25, 0.25, 2, s=3.5, r=0.75\n";
        const std::string short_line = "isim=1, nu=4, L=2, s=1, r=2\n";
        // The second, shorter line overwrites only the first 28 characters, so the tail of the
        // first line remains in the file.
        expect_true(read_file(name) ==
                    short_line + long_line.substr(short_line.size()));

        // The name is relative, so the file must go before the directory is left, and the
        // directory must be empty for rmdir.
        unlink(name);
        expect_true(chdir(cwd) == 0);
        rmdir(dir);
    }

    test_that("a progress file that cannot be created gives NULL") {
        /* A working directory that no longer exists: creation fails even
         * for the superuser. */
        char cwd[4096], dir[4096];
        expect_true(getcwd(cwd, sizeof cwd) != NULL);
        snprintf(dir, sizeof dir, "%s/qvXXXXXX", r_tempdir().c_str());
        // The && chain fixes the order: create, enter, then remove the directory while it is the
        // current one.
        expect_true((mkdtemp(dir) != NULL && chdir(dir) == 0 &&
                    rmdir(dir) == 0));

        double u[9];
        r_uniforms(5, 9, u);
        eval_r("set.seed(5)");
        char name[15];
        GetRNGstate();
        FILE *f = iterfile_open(name);
        double next = unif_rand();
        PutRNGstate();
        // Go back before the remaining checks, so that what follows runs in an existing directory.
        expect_true(chdir(cwd) == 0);

        expect_true(f == NULL);
        // The name is filled in and the 8 draws are used up even when creation fails, so the
        // random stream does not depend on whether the file could be made.
        expect_true((strlen(name) == 14 && strncmp(name, "iterno", 6) == 0));
        expect_true(next == u[8]);
        const double L[] = {1};
        // Nothing is asserted after these calls: with a NULL file they simply have to return.
        iterfile_write(f, 0, 1, L, 1, 1, 1);
        iterfile_close(f);
    }
}
