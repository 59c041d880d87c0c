/* PLACEHOLDER: to be implemented */
#include "diagnostics.h"
void printmat(double *, int, int, const char *) {}
