# Null calibration of the pooled statistics with fitted priors, in small:
# on all-null data, BH at 5% with the fitted prior rejects in about 5% of
# data sets, a handful of groups at most (bench/bench-calibration.R runs
# the full grid).  A spurious fit at a huge df, or one in the wrong units,
# rejects hundreds of null groups at once.

null_discoveries <- function(model, d, n, G, nsim, seed) {
  set.seed(seed)
  t(vapply(seq_len(nsim), function(k) {
    dat <- if (model == "invwishart")
      simulate_invwishart(nu = 2 * d + 10, V = diag(d), effects = rep(0, G),
                          nreps = n)
    else simulate_invgamma(shape = 3, scale = 2, d = d, effects = rep(0, G),
                           nreps = n)
    res <- analyse_groups(dat)
    c(PoHT2 = sum(res$table$PoHT2_adj <= 0.05),
      PoUT2 = sum(res$table$PoUT2_adj <= 0.05))
  }, numeric(2)))
}

test_that("all-null data sets give about 5% false-discovery proportion", {
  cells <- list(list(model = "invwishart", d = 2, n = 3, stat = "PoHT2"),
                list(model = "invgamma", d = 1, n = 3, stat = "PoUT2"),
                list(model = "invgamma", d = 3, n = 4, stat = "PoUT2"))
  nsim <- 40
  for (i in seq_along(cells)) {
    cell <- cells[[i]]
    fd <- null_discoveries(cell$model, cell$d, cell$n, 300, nsim, 600 + i)
    info <- paste(cell$model, cell$d, cell$n)
    # all groups null: the FDP of a data set is 1 with any discovery
    fdp <- mean(fd[, cell$stat] > 0)
    expect_lte(fdp, 0.05 + 2 * sqrt(0.05 * 0.95 / nsim))
    expect_lte(max(fd), 5, label = info)
  }
})

test_that("null data with equal variances give no spurious fit", {
  # Data sets on which fits from zeros once stopped at a spurious minimum
  # near df = 1e15 and rejected 150 to 436 null groups: every group has
  # the same variance, so the answer is infinite df (or a finite df that
  # beats that limit), and BH finds next to nothing.
  for (case in list(c(seed = 132, d = 1, n = 3), c(seed = 105, d = 2, n = 4),
                    c(seed = 152, d = 2, n = 4))) {
    set.seed(case[["seed"]])
    d <- case[["d"]]; n <- case[["n"]]
    dat <- lapply(1:1000, function(g) matrix(rnorm(n * d), n, d))
    res <- analyse_groups(dat)
    info <- paste("seed", case[["seed"]])
    for (prior in list(res$prior_iw, res$prior_ig)) {
      expect_true(prior$converged, info = info)
      df <- if (prior$model == "invwishart") prior$nu else prior$shape
      expect_true(is.infinite(df) || df < 1e6, info = info)
      expect_lte(prior$minimum, prior$limit_minimum)
    }
    expect_lte(sum(res$table$PoHT2_adj <= 0.05), 5, label = info)
    expect_lte(sum(res$table$PoUT2_adj <= 0.05), 5, label = info)
  }
})
