/* Diagnostic printing of native matrices to the R console. */
#include <R.h>

#include "diagnostics.h"

/* Prints "name = " and then the nrow x ncol column-major matrix A row by
 * row, each value as "%g" followed by one blank, each row ending with a
 * newline.  A: in.  nrow, ncol: in, by value.  name: in, the label. */
void printmat(double *A, int nrow, int ncol, const char *name)
{
    Rprintf("%s = \n", name);
    for (int i = 0; i < nrow; i++) {
        for (int j = 0; j < ncol; j++)
            Rprintf("%g ", A[i + (size_t) nrow * j]);
        Rprintf("\n");
    }
}
