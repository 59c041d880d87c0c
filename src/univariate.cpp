/* PLACEHOLDER: to be implemented */
#include "univariate.h"
double loglikEV(int, double *, void *) { return 0; }
void GloglikEV(int, double *, double *, void *) {}
void Fit_F(double *, double *, int *, int *, int *, int *, double *, double *,
           int *, int *, int *, int *, int *, double *, double *) {}
void Fit_F1(double *, int *, FitData *, double *, double *, int *, int *,
            int *, int *, int *, double *, double *) {}
void fHESSEV(double *, FitData *, double *, double *, optimgr) {}
