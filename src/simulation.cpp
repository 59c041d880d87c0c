/* PLACEHOLDER: to be implemented */
#include "simulation.h"
void SimMVN_IW(int *, int *, int *, int *, int *, int *, int *, double *,
               double *, int *, int *, int *, double *, double *, double *,
               double *, int *, double *, double *) {}
void SimMVN_mxIW(int *, int *, int *, int *, int *, int *, int *, double *,
                 double *, int *, int *, int *, double *, double *, double *,
                 double *, double *, int *, double *, double *) {}
void SimNorm_IG(int *, int *, int *, int *, int *, int *, int *, double *,
                double *, int *, int *, int *, double *, double *, double *,
                double *, int *, double *, double *) {}
void SimOneMVN_IW(double *, double *, int *, int *, int *, double *,
                  double *) {}
void SimOneMVN_mxIW(double *, double *, double *, int *, int *, int *,
                    double *, double *) {}
void SimOneNorm_IG(double *, double *, int *, int *, int *, double *,
                   double *) {}
