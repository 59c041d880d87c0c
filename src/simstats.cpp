/* PLACEHOLDER: to be implemented */
#include "simstats.h"
int cmprPoHT2(const void *, const void *) { return 0; }
int cmprHT2(const void *, const void *) { return 0; }
int cmprPoUT2(const void *, const void *) { return 0; }
int cmprUT2(const void *, const void *) { return 0; }
void printglist(GroupRecord *, int, const char *) {}
void groupsummary(const double *, int, int, double *, double *, double *,
                  double *) {}
void groupstats(int, int, int, const double *, const double *, double, double,
                const double *, double, double, double *, double *, double *,
                GroupRecord *) {}
int fdr_setup(int, int, const double *, double *, double *, double *)
{ return 0; }
void rankfdr(GroupRecord *, int, int, const double *, int, const double *,
             const double *, int, double *, double *) {}
FILE *iterfile_open(char *) { return nullptr; }
void iterfile_write(FILE *, int, double, const double *, int, double,
                    double) {}
void iterfile_close(FILE *) {}
