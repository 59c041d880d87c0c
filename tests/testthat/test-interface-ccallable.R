# Other packages' native code reaches the registered routines through
# inst/include/Quarvel.h: a small C and C++ library compiled against the
# installed header must get the same numbers as the package's own entries.

probe_c <- '
#include <stdlib.h>
#include <Quarvel.h>

void probe_det(double *A, int *n, double *value)
{
    double *U = (double *) R_alloc((size_t) *n * *n, sizeof(double));
    *value = Quarvel_det(A, U, n);
}

void probe_loglikEV(double *par, double *ss, int *G, int *d, int *n,
                    double *value)
{
    FitData fd = {ss, G, d, n};
    *value = Quarvel_loglikEV(2, par, &fd);
}

void probe_compare(double *p, int *result)
{
    GroupRecord a = {0}, b = {0};
    a.HT2pval = p[0];
    b.HT2pval = p[1];
    *result = Quarvel_cmprHT2(&a, &b);
}

/* Sorts n records by their PoUT2 p-values p through the header and
 * returns the p-values in sorted order. */
static int compare_pout2(const void *a, const void *b)
{
    return Quarvel_cmprPoUT2(a, b);
}

void probe_sort(double *p, int *n, double *sorted)
{
    GroupRecord *recs = (GroupRecord *) R_alloc(*n, sizeof(GroupRecord));
    for (int i = 0; i < *n; i++) {
        GroupRecord r = {0};
        r.id = i;
        r.PoUT2pval = p[i];
        recs[i] = r;
    }
    qsort(recs, *n, sizeof(GroupRecord), compare_pout2);
    for (int i = 0; i < *n; i++)
        sorted[i] = recs[i].PoUT2pval;
}
'

probe_cpp <- '
#include <Quarvel.h>

extern "C" void probe_loglik(double *par, double *S, int *G, int *d, int *n,
                             double *value)
{
    FitData fd = {S, G, d, n};
    *value = Quarvel_loglik(*d * (*d + 1) / 2 + 1, par, &fd);
}
'

test_that("routines reached through the header give the package's results", {
  inc <- system.file("include", package = "Quarvel")
  expect_true(file.exists(file.path(inc, "Quarvel.h")))
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  writeLines(probe_c, "probe.c")
  writeLines(probe_cpp, "probe2.cpp")
  R <- file.path(R.home("bin"), "R")
  cc <- suppressWarnings(system2(R, c("CMD", "config", "CC"), stdout = TRUE,
                                 stderr = FALSE))
  skip_if(length(cc) == 0L || !nzchar(Sys.which(strsplit(cc[1], " ")[[1]][1])),
          "no C compiler")
  out <- system2(R, c("CMD", "SHLIB", "-o", "probe.so", "probe.c",
                      "probe2.cpp"),
                 env = paste0("PKG_CPPFLAGS=-I", shQuote(inc)),
                 stdout = TRUE, stderr = TRUE)
  expect_true(file.exists("probe.so"), info = paste(out, collapse = "\n"))
  dll <- dyn.load(file.path(dir, "probe.so"))
  on.exit(dyn.unload(dll[["path"]]), add = TRUE)

  A <- matrix(c(4, 2, 0.5, 2, 5, 1, 0.5, 1, 3), 3)
  mine <- .C("probe_det", A, 3L, value = double(1), PACKAGE = "probe")$value
  own <- .C("tdet", A, double(9), 3L, value = double(1),
            PACKAGE = "Quarvel")$value
  expect_identical(mine, own)

  # the FitData layout matches: at the estimates, the objective is the
  # minimum Fit_F reports
  ss <- c(1.2, 0.4, 2.5, 0.9, 1.7)
  n <- c(3L, 4L, 3L, 5L, 4L)
  r <- .C("Fit_F", double(2), ss, 5L, 2L, n, 0L, fmin = double(1),
          est = double(2), 0L, 0L, 0L, c(1L, 1L), 1L, double(2), double(4),
          PACKAGE = "Quarvel")
  v <- .C("probe_loglikEV", r$est, ss, 5L, 2L, n, value = double(1),
          PACKAGE = "probe")$value
  expect_identical(v, r$fmin)

  S <- as.double(array(c(2, 0.5, 0.5, 1, 1, 0.2, 0.2, 3), c(2, 2, 2)))
  par <- c(0.3, -0.1, 0.2, 0.4)
  mine <- .C("probe_loglik", par, S, 2L, 2L, c(5L, 6L), value = double(1),
             PACKAGE = "probe")$value
  own <- .C("tloglik", par, S, 2L, 2L, c(5L, 6L), value = double(1),
            PACKAGE = "Quarvel")$value
  expect_identical(mine, own)

  cmp <- function(p) .C("probe_compare", as.double(p), result = 0L,
                        NAOK = TRUE, PACKAGE = "probe")$result
  expect_identical(c(cmp(c(0.1, 0.2)), cmp(c(0.2, 0.1)), cmp(c(0.3, 0.3))),
                   c(-1L, 1L, 0L))
  # NaN comes after every number, so qsort gives it a defined place
  expect_identical(c(cmp(c(NaN, 0.2)), cmp(c(0.2, NaN)), cmp(c(NaN, NaN))),
                   c(1L, -1L, 0L))
  srt <- function(p) .C("probe_sort", as.double(p), length(p),
                        sorted = double(length(p)), NAOK = TRUE,
                        PACKAGE = "probe")$sorted
  expect_identical(srt(c(0.9, NaN, 0.1)), c(0.1, 0.9, NaN))
  expect_identical(srt(c(NaN, 1, NaN, 0, -Inf, 0.5)),
                   c(-Inf, 0, 0.5, 1, NaN, NaN))
})
