/* Diagnostic printing to the R console. */
#ifndef QUARVEL_DIAGNOSTICS_H
#define QUARVEL_DIAGNOSTICS_H

#include "export.h"

QV_EXPORT void printmat(double *A, int nrow, int ncol, const char *name);

#endif
