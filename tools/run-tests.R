# Runs tests/testthat against the installed package and reports totals.
# The totals line is also written to the file named by QUARVEL_TOTALS
# (default .Rlib/test-totals.txt).
# The suite is the developers' own: tests that CRAN would skip run too.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(Quarvel)
results <- test_dir("tests/testthat", package = "Quarvel",
                    load_package = "installed", stop_on_failure = FALSE,
                    reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped) - sum(df$warning)
totals <- sprintf("%d passed, %d failed", as.integer(passed), as.integer(failed))
writeLines(totals, Sys.getenv("QUARVEL_TOTALS",
                              file.path(".Rlib", "test-totals.txt")))
cat(totals, "\n", sep = "")
quit(status = if (failed > 0) 1 else 0)
