/* Unit tests of matrix printing: the console text is captured by diverting
 * R's output (sink) to a text connection while printmat runs. */
#include <string>
#include <vector>

#include <testthat.h>
#include <R.h>
#include <Rinternals.h>

#include "diagnostics.h"

namespace {

/* Evaluates call in the global environment, trapping R errors; returns
 * R_NilValue on failure.  The result is not protected. */
SEXP eval_trapped(SEXP call)
{
    int failed = 0;
    SEXP value = R_tryEval(call, R_GlobalEnv, &failed);
    return failed ? R_NilValue : value;
}

/* The lines printmat(A, nrow, ncol, name) writes to the console. */
std::vector<std::string> printed_lines(double *A, int nrow, int ncol,
                                       const char *name)
{
    SEXP open_call = PROTECT(Rf_lang3(Rf_install("textConnection"), R_NilValue,
                                 Rf_mkString("w")));
    SEXP con = PROTECT(eval_trapped(open_call));
    SEXP divert = PROTECT(Rf_lang2(Rf_install("sink"), con));
    eval_trapped(divert);

    printmat(A, nrow, ncol, name);

    SEXP restore = PROTECT(Rf_lang1(Rf_install("sink")));
    eval_trapped(restore);
    SEXP read_call = PROTECT(Rf_lang2(Rf_install("textConnectionValue"), con));
    SEXP text = PROTECT(eval_trapped(read_call));
    SEXP close_call = PROTECT(Rf_lang2(Rf_install("close"), con));
    eval_trapped(close_call);

    std::vector<std::string> lines;
    if (TYPEOF(text) == STRSXP)
        for (R_xlen_t i = 0; i < XLENGTH(text); i++)
            lines.push_back(CHAR(STRING_ELT(text, i)));
    UNPROTECT(7);
    return lines;
}

} // namespace

context("printmat")
{
    test_that("prints the label, then each row with a blank after each value")
    {
        double A[4] = {1, 2, 3, 4};
        std::vector<std::string> lines = printed_lines(A, 2, 2, "A");
        std::vector<std::string> expected = {"A = ", "1 3 ", "2 4 "};
        expect_true(lines == expected);
    }

    test_that("values are formatted as %g")
    {
        double A[3] = {0.1234567, 1e-30, -2.5e6};
        std::vector<std::string> lines = printed_lines(A, 1, 3, "Sigma hat");
        std::vector<std::string> expected = {"Sigma hat = ",
                                             "0.123457 1e-30 -2.5e+06 "};
        expect_true(lines == expected);
    }

    test_that("no rows prints the label only; no columns prints empty lines")
    {
        double A[1] = {9};
        std::vector<std::string> none = printed_lines(A, 0, 3, "E");
        std::vector<std::string> empty_rows = printed_lines(A, 2, 0, "E");
        expect_true(none == std::vector<std::string>({"E = "}));
        expect_true(empty_rows == std::vector<std::string>({"E = ", "", ""}));
    }
}
