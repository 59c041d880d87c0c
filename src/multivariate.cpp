/* PLACEHOLDER: to be implemented */
#include "multivariate.h"
double loglik(int, double *, void *) { return 0; }
void tloglik(double *, double *, int *, int *, int *, double *) {}
double lmgamma(double, int) { return 0; }
void Gloglik(int, double *, double *, void *) {}
void tGloglik(double *, double *, int *, int *, int *, double *) {}
double dimgamma(double, int) { return 0; }
double trimgamma(double, int) { return 0; }
void Fit_MVF(double *, double *, int *, int *, int *, int *, double *,
             double *, int *, int *, int *, int *, int *, double *, double *) {}
void Fit_MVF1(double *, int *, FitData *, double *, double *, int *, int *,
              int *, int *, int *, double *, double *) {}
void fHESS(double *, FitData *, double *, double *, optimgr) {}
void mv_hyper(const double *, int, double *, double *, double *) {}
