/* PLACEHOLDER: to be implemented */
#include "matrix.h"
void chol(double *, double *, int *) {}
double det(double *, double *, int *) { return 0; }
void tdet(double *, double *, int *, double *) {}
void ludcmp(double *, int, int *) {}
void lubksb(double *, int, int *, double *) {}
void matinv(double *, double *, int *) {}
void rowchol(double *, double *, int *, int *) {}
void rowinv(double *, double *, int *, int *) {}
void rowprod(double *, double *, double *, int *, int *, int *, int *) {}
