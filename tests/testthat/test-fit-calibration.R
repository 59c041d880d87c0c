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
