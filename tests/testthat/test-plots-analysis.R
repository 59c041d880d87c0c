# The analysis plots: every kind drawn to a PNG file, graphical arguments
# reaching the drawing calls, and the numbers behind the volcano and QQ
# plots.

plots_fixture <- local({
  set.seed(1001)
  dat <- simulate_invwishart(nu = 10, V = diag(2),
                             effects = c(rep(0, 150), rep(2.5, 30)),
                             nreps = 60)
  dat$g1 <- dat$g1 + 3e5     # far beyond double precision: p-value 0
  suppressWarnings(list(res = analyse_groups(dat)))
})

draws_png <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 500)
  on.exit(if (file.exists(file)) unlink(file))
  value <- tryCatch({
    force(expr)
  }, finally = grDevices::dev.off())
  file.exists(file) && file.size(file) > 1000
}

test_that("every plot is drawn, and graphical arguments reach it", {
  res <- plots_fixture$res
  calls <- list(
    quote(plot(res)),
    quote(plot(res, breaks = 10)),
    quote(plot(res, main = "x", xlab = "p", col = "orange")),
    quote(plot(res, by = "PoUT2", freq = FALSE, main = "one panel")),
    quote(plot(res, type = "volcano")),
    quote(plot(res, type = "volcano", by = c("PoHT2", "UT2"), fdr = 0.01,
               main = "x", pch = 3, xlim = c(0, 5))),
    quote(plot(res, type = "qq", main = "x", col = "blue")),
    quote(plot(res, type = "effect", main = "x", ylab = "F")))
  for (call in calls)
    expect_true(draws_png(expect_invisible(eval(call))), info = deparse(call))
  # what cannot be drawn is said in the panel, not an error
  d1 <- suppressWarnings(analyse_groups(list(a = c(1.5, 2.5), b = 3)))
  for (type in c("pvalues", "volcano", "qq", "effect"))
    expect_true(draws_png(plot(d1, type = type)), info = type)
})

test_that("plot refuses arguments it cannot use", {
  res <- plots_fixture$res
  expect_error(plot(res, type = "ma"), "'type' must be one of")
  expect_error(plot(res, by = "T2"), "'by' must be statistic names among")
  expect_error(plot(res, type = "volcano", fdr = 1), "'fdr' must be a single level")
})

test_that("the volcano plot keeps p-values of 0, at the top", {
  res <- plots_fixture$res
  expect_identical(res$table$PoHT2_pval[1], 0)
  pts <- Quarvel:::volcano_points(res, "PoHT2")
  expect_length(pts$y, 180L)
  expect_true(pts$zero[1])
  expect_identical(pts$y[1], pts$top)
  expect_gt(pts$top, max(pts$y[-1]))
  expect_equal(pts$y[-1], -log10(res$table$PoHT2_pval[-1]))
  # the size of a mean vector is its Euclidean norm
  means <- as.matrix(res$table[c("mean1", "mean2")])
  expect_equal(pts$x, sqrt(means[, 1]^2 + means[, 2]^2))
})

test_that("the QQ scores follow the normal law when the prior is the truth", {
  set.seed(1002)
  Lambda <- matrix(c(2, 0.6, 0.6, 1), 2)
  V <- chol(solve(Lambda))          # Sigma_g^-1 ~ Wishart with scale V'V
  nreps <- rep(3:8, length.out = 3000)
  dat <- simulate_invwishart(nu = 9, V = V, effects = rep(0, 3000),
                             nreps = nreps)
  res <- analyse_groups(dat, prior_iw = invwishart_prior(9, Lambda),
                        prior_ig = invgamma_prior(3, 2))
  sc <- Quarvel:::prior_scores(res)
  expect_identical(dim(sc$iw), c(3000L, 2L))
  # each coordinate's variance has the F law the prior implies
  for (j in 1:2) {
    u <- pf(res$variances[, j] * (9 - 4) / Lambda[j, j], nreps - 1, 9 - 4)
    expect_equal(pnorm(sc$iw[, j]), u, tolerance = 1e-10)
    expect_gt(ks.test(sc$iw[, j], "pnorm")$p.value, 0.001)
  }
  # a prior with the wrong spread is seen
  off <- analyse_groups(dat, prior_iw = invwishart_prior(30, Lambda * 3))
  expect_lt(ks.test(Quarvel:::prior_scores(off)$iw[, 1], "pnorm")$p.value,
            1e-6)
  # the same for the inverse-gamma prior with the data drawn from it
  ig <- simulate_invgamma(shape = 3, scale = 2, d = 2, effects = rep(0, 3000),
                          nreps = nreps)
  rig <- analyse_groups(ig, prior_ig = invgamma_prior(3, 2))
  k <- 2 * (nreps - 1)
  u <- pf(rig$ss / k / (2 / 3), k, 6)
  expect_equal(pnorm(Quarvel:::prior_scores(rig)$ig), u, tolerance = 1e-10)
  expect_gt(ks.test(Quarvel:::prior_scores(rig)$ig, "pnorm")$p.value, 0.001)
  # the scores keep far tails finite
  expect_true(all(is.finite(Quarvel:::f_normal_scores(c(1e-30, 1e30), 3, 5))))
})

test_that("with an infinite prior df the QQ reference is the chi-square limit", {
  set.seed(1003)
  Sigma0 <- matrix(c(1.5, -0.4, -0.4, 0.8), 2)
  nreps <- rep(3:6, length.out = 2000)
  dat <- lapply(nreps, function(n) matrix(rnorm(2 * n), n) %*% chol(Sigma0))
  names(dat) <- paste0("g", seq_along(dat))
  res <- analyse_groups(dat)
  # the priors every group's covariance is known under
  res$prior_iw <- list(model = "invwishart", nu = Inf, mean_cov = Sigma0)
  res$prior_ig <- list(model = "invgamma", shape = Inf, scale = Inf,
                       prior_variance = 1.1)
  sc <- Quarvel:::prior_scores(res)
  for (j in 1:2) {
    u <- pchisq(res$variances[, j] * (nreps - 1) / Sigma0[j, j], nreps - 1)
    expect_equal(pnorm(sc$iw[, j]), u, tolerance = 1e-10)
    expect_gt(ks.test(sc$iw[, j], "pnorm")$p.value, 0.001)
  }
  expect_equal(pnorm(sc$ig), pchisq(res$ss / 1.1, 2 * (nreps - 1)),
               tolerance = 1e-10)
  expect_true(draws_png(plot(res, type = "qq")))
})

