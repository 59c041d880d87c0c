/* Quarvel's native routines for other packages' C and C++ code.
 *
 * A package that wants them adds Quarvel to LinkingTo (and Imports, so that
 * Quarvel is loaded first) and includes this header.  Every routine is
 * reached through R_GetCCallable("Quarvel", name) on its first use; the
 * wrappers below are named after the routine with the prefix Quarvel_.
 * Arguments and conventions are those of the package's own native code:
 * matrices are column-major doubles, element (i, j) of an n x n matrix at
 * i + n*j; nothing is validated.
 *
 * Which routines can leave by longjmp.  R raises its errors, and stops
 * for a user interrupt or a time limit (setTimeLimit), by a longjmp out of
 * the native code, past every frame in between: no C++ destructor runs
 * there.  These routines can raise one:
 *   Quarvel_Fit_F1, Quarvel_Fit_MVF1  an error when the objective is not
 *       finite at the start (R's optimisers raise it: data on an extreme
 *       scale), an interrupt or time limit (checked before every
 *       evaluation, and in the multivariate fit every 1024 groups inside
 *       one), and a failure to allocate their scratch;
 *   Quarvel_fHESSEV, Quarvel_fHESS  an interrupt or time limit (checked
 *       before every gradient call), whatever the gradient raises, and a
 *       failure to allocate their scratch;
 *   Quarvel_loglik, Quarvel_Gloglik, Quarvel_ludcmp  a failure to
 *       allocate their scratch (R_chk_calloc).
 * The others (det, lubksb, loglikEV, GloglikEV, lmgamma, dimgamma,
 * trimgamma, the comparators, printglist, printmat) always return.  A C++
 * caller of the first group keeps no object with a destructor alive
 * across the call, or makes the call under R_UnwindProtect and cleans up
 * in its clean-up function; the jump then goes on to R.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stdint.h>
#include <R.h>
#include <R_ext/Applic.h>   /* optimfn, optimgr */
#include <R_ext/Rdynload.h> /* R_GetCCallable */

/* Context of every likelihood, gradient, Hessian and fit routine: the
 * per-group sums of squares (univariate model) or the stacked d x d sample
 * covariance matrices (multivariate model), G, d and the G replicate
 * counts.  Nothing in it is modified. */
typedef struct {
    double *stats;
    int *ngroups;
    int *dim;
    int *nreps;
} FitData;

/* One group's result: its 0-based index, the mean component of largest
 * magnitude and the four statistics with their p-values. */
typedef struct {
    int32_t id;
    double effect;
    double PoHT2;
    double PoHT2pval;
    double HT2;
    double HT2pval;
    double PoUT2;
    double PoUT2pval;
    double UT2;
    double UT2pval;
} GroupRecord;

typedef double (*Quarvel_det_t)(double *A, double *U, int *n);
typedef void (*Quarvel_ludcmp_t)(double *A, int n, int *perm);
typedef void (*Quarvel_lubksb_t)(double *A, int n, int *perm, double *rhs);
typedef double (*Quarvel_objective_t)(int n, double *par, void *ex);
typedef void (*Quarvel_gradient_t)(int n, double *par, double *gr, void *ex);
typedef void (*Quarvel_fit1_t)(double *start, int *trace, FitData *ex,
                               double *fmin, double *est, int *fail,
                               int *fncount, int *grcount, int *mask,
                               int *method, double *gradient,
                               double *hessian);
typedef void (*Quarvel_hessian_t)(double *par, FitData *ex, double *g0,
                                  double *hess, optimgr gr);
typedef double (*Quarvel_mgamma_t)(double x, int p);
typedef int (*Quarvel_compare_t)(const void *a, const void *b);
typedef void (*Quarvel_printglist_t)(GroupRecord *glist, int n,
                                     const char *name);
typedef void (*Quarvel_printmat_t)(double *A, int nrow, int ncol,
                                   const char *name);

/* Looks the routine up once per translation unit and keeps the pointer. */
#define QUARVEL_CCALLABLE(type, name)                                        \
    static type fun = NULL;                                                  \
    if (fun == NULL)                                                         \
        fun = (type) R_GetCCallable("Quarvel", name)

/* Determinant through the Cholesky factor; U: n x n scratch. */
static inline double Quarvel_det(double *A, double *U, int *n)
{
    QUARVEL_CCALLABLE(Quarvel_det_t, "det");
    return fun(A, U, n);
}

/* LU decomposition in place (Crout, implicit pivoting); perm: n ints out. */
static inline void Quarvel_ludcmp(double *A, int n, int *perm)
{
    QUARVEL_CCALLABLE(Quarvel_ludcmp_t, "ludcmp");
    fun(A, n, perm);
}

/* Solves with the factors of Quarvel_ludcmp; rhs: in b, out x. */
static inline void Quarvel_lubksb(double *A, int n, int *perm, double *rhs)
{
    QUARVEL_CCALLABLE(Quarvel_lubksb_t, "lubksb");
    fun(A, n, perm, rhs);
}

/* Univariate model: negative log-likelihood of (log shape, log scale). */
static inline double Quarvel_loglikEV(int n, double *par, void *ex)
{
    QUARVEL_CCALLABLE(Quarvel_objective_t, "loglikEV");
    return fun(n, par, ex);
}

/* Univariate model: gradient of Quarvel_loglikEV. */
static inline void Quarvel_GloglikEV(int n, double *par, double *gr, void *ex)
{
    QUARVEL_CCALLABLE(Quarvel_gradient_t, "GloglikEV");
    fun(n, par, gr, ex);
}

/* Fit of the inverse-gamma prior on a ready FitData. */
static inline void Quarvel_Fit_F1(double *start, int *trace, FitData *ex,
                                  double *fmin, double *est, int *fail,
                                  int *fncount, int *grcount, int *mask,
                                  int *method, double *gradient,
                                  double *hessian)
{
    QUARVEL_CCALLABLE(Quarvel_fit1_t, "Fit_F1");
    fun(start, trace, ex, fmin, est, fail, fncount, grcount, mask, method,
        gradient, hessian);
}

/* Forward-difference Hessian of the univariate model (2 parameters). */
static inline void Quarvel_fHESSEV(double *par, FitData *ex, double *g0,
                                   double *hess, optimgr gr)
{
    QUARVEL_CCALLABLE(Quarvel_hessian_t, "fHESSEV");
    fun(par, ex, g0, hess, gr);
}

/* Multivariate model: negative log-likelihood of theta. */
static inline double Quarvel_loglik(int n, double *par, void *ex)
{
    QUARVEL_CCALLABLE(Quarvel_objective_t, "loglik");
    return fun(n, par, ex);
}

/* Log multivariate gamma function log Gamma_p(x). */
static inline double Quarvel_lmgamma(double x, int p)
{
    QUARVEL_CCALLABLE(Quarvel_mgamma_t, "lmgamma");
    return fun(x, p);
}

/* Multivariate model: gradient of Quarvel_loglik. */
static inline void Quarvel_Gloglik(int n, double *par, double *gr, void *ex)
{
    QUARVEL_CCALLABLE(Quarvel_gradient_t, "Gloglik");
    fun(n, par, gr, ex);
}

/* First derivative of log Gamma_p(x). */
static inline double Quarvel_dimgamma(double x, int p)
{
    QUARVEL_CCALLABLE(Quarvel_mgamma_t, "dimgamma");
    return fun(x, p);
}

/* Second derivative of log Gamma_p(x). */
static inline double Quarvel_trimgamma(double x, int p)
{
    QUARVEL_CCALLABLE(Quarvel_mgamma_t, "trimgamma");
    return fun(x, p);
}

/* Fit of the inverse-Wishart prior on a ready FitData. */
static inline void Quarvel_Fit_MVF1(double *start, int *trace, FitData *ex,
                                    double *fmin, double *est, int *fail,
                                    int *fncount, int *grcount, int *mask,
                                    int *method, double *gradient,
                                    double *hessian)
{
    QUARVEL_CCALLABLE(Quarvel_fit1_t, "Fit_MVF1");
    fun(start, trace, ex, fmin, est, fail, fncount, grcount, mask, method,
        gradient, hessian);
}

/* Forward-difference Hessian of the multivariate model. */
static inline void Quarvel_fHESS(double *par, FitData *ex, double *g0,
                                 double *hess, optimgr gr)
{
    QUARVEL_CCALLABLE(Quarvel_hessian_t, "fHESS");
    fun(par, ex, g0, hess, gr);
}

/* qsort comparators of GroupRecords by one p-value: ascending, with a
 * p-value that is not a number after every number. */
static inline int Quarvel_cmprPoHT2(const void *a, const void *b)
{
    QUARVEL_CCALLABLE(Quarvel_compare_t, "cmprPoHT2");
    return fun(a, b);
}

static inline int Quarvel_cmprHT2(const void *a, const void *b)
{
    QUARVEL_CCALLABLE(Quarvel_compare_t, "cmprHT2");
    return fun(a, b);
}

static inline int Quarvel_cmprPoUT2(const void *a, const void *b)
{
    QUARVEL_CCALLABLE(Quarvel_compare_t, "cmprPoUT2");
    return fun(a, b);
}

static inline int Quarvel_cmprUT2(const void *a, const void *b)
{
    QUARVEL_CCALLABLE(Quarvel_compare_t, "cmprUT2");
    return fun(a, b);
}

/* Prints n group records under a label to the R console. */
static inline void Quarvel_printglist(GroupRecord *glist, int n,
                                      const char *name)
{
    QUARVEL_CCALLABLE(Quarvel_printglist_t, "printglist");
    fun(glist, n, name);
}

/* Prints a labelled nrow x ncol matrix to the R console. */
static inline void Quarvel_printmat(double *A, int nrow, int ncol,
                                    const char *name)
{
    QUARVEL_CCALLABLE(Quarvel_printmat_t, "printmat");
    fun(A, nrow, ncol, name);
}

#undef QUARVEL_CCALLABLE

#endif
