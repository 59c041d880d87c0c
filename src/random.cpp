/* PLACEHOLDER: to be implemented */
#include "random.h"
void rnormn(int *, double *) {}
void rnormns(int *, double *) {}
void rgamman(int *, double *, double *, double *) {}
void rgammans(int *, double *, double *, double *) {}
void rwishart1(double *, int *, double *, double *) {}
void rwishart1s(double *, int *, double *, double *) {}
void trwish1(double *, int *, double *, double *) {}
void rwishartn(int *, double *, int *, double *, int *, double *) {}
void rwishartns(int *, double *, int *, double *, int *, double *) {}
