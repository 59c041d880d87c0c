# What tools/valgrind.sh runs under valgrind: the compiled tests, the
# hostile-value tests of every .C entry, a small study of each model, an
# analysis, and the paths that end in an R error or a time limit (where
# native scratch must still be released).  Test failures end the run with
# status 1.
library(testthat)
library(Quarvel)
root <- getwd()
withr::local_dir(withr::local_tempdir())

results <- lapply(c("test-cpp.R", "test-fuzz.R"), function(f)
  as.data.frame(test_file(file.path(root, "tests", "testthat", f),
                          package = "Quarvel", load_package = "installed",
                          reporter = "summary")))
failed <- sum(vapply(results, function(r) sum(r$failed) + sum(r$error), 0))

set.seed(1)
eff <- c(rep(0, 8), rep(2, 4))
st <- study_invwishart(nsim = 2, nu = 10, V = diag(2), effects = eff,
                       nreps = 4)
mx <- study_mixture(nsim = 1, nu = 10, V = diag(2), w = 0.3, rho = 2,
                    effects = eff, nreps = 4)
ig <- study_invgamma(nsim = 1, shape = 3, scale = 2, d = 2, effects = eff,
                     nreps = 4)
res <- analyse_groups(simulate_invwishart(nu = 10, V = diag(3),
                                          effects = eff, nreps = 5))
print(summary(res))

# A fit that cannot start (R's error from the optimiser), inside a study
# and on its own; a study and draws stopped by a malformed generator state;
# and a study stopped by a time limit between and inside its fits.
stopped <- function(expr) tryCatch(expr, error = function(e) e)
stopped(study_invwishart(1, 10, diag(2) * 1e200, eff, 4))
withr::with_preserve_seed({
  assign(".Random.seed", c(10403L, 1L), envir = globalenv())
  stopped(study_invwishart(1, 10, diag(2), eff, 4))
  stopped(rwishart_array(2, 5, scale = diag(2)))
  set.seed(2)
})
stopped(fit_invwishart(array(diag(2) * 1e300, c(2, 2, 3)), 4))
for (limit in c(0.5, 2)) {
  stopped({
    setTimeLimit(elapsed = limit, transient = TRUE)
    study_invwishart(1000, 10, diag(4), rep(c(0, 1), 50), 6)
  })
  setTimeLimit()
}
unlink(list.files(pattern = "^iterno"))
cat(sprintf("valgrind workload: %d test failures\n", failed))
quit(status = if (failed > 0) 1 else 0)
