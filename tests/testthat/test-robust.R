# Robust priors: the fit on data with hypervariable groups, the single
# prior returned exactly where there are none, the p-values' law under the
# mixture.

# G groups of n replicate d-vectors, Sigma_g inverse-Wishart with each
# variance inverse-gamma of shape 3 (d = 1: the issue's 1/rgamma(G, 3, 2)),
# a share `frac` of them `inflate` times as variable, true effects
# runif(1, 3) in the first coordinate of the first 10%.
hypervariable_data <- function(seed, G, n, d, frac, inflate) {
  set.seed(seed)
  nu <- 2 * d + 6
  Lambda <- (nu - 2 * d - 2) * (diag(0.7, d) + 0.3)
  Sigma <- batch_inv(stats::rWishart(G, nu - d - 1, solve(Lambda)))
  out <- sample(G, round(frac * G))
  Sigma[, , out] <- inflate * Sigma[, , out]
  effect <- c(stats::runif(G / 10, 1, 3), rep(0, G - G / 10))
  U <- batch_chol(Sigma)
  dat <- lapply(seq_len(G), function(g) {
    y <- matrix(stats::rnorm(n * d), n) %*% U[, , g]
    y[, 1] <- y[, 1] + effect[g]
    y
  })
  list(s = group_summaries(dat), null = effect == 0, out = out)
}

bh_discoveries <- function(p, null) {
  j <- stats::p.adjust(p, "BH") <= 0.05
  c(R = sum(j), V = sum(j & null))
}

test_that("robust fits keep BH discoveries true where single fits fail", {
  # the issue's case: d = 1, n = 3, 2% of the groups at 100x variance
  x <- hypervariable_data(1, 5000, 3, 1, 0.02, 100)
  single <- fit_invgamma(x$s)
  fit <- fit_invgamma(x$s, robust = TRUE)
  expect_s3_class(fit, "quarvel_robust_prior")
  expect_lt(2 * single$shape, 4.5)            # the single df collapses
  expect_gt(2 * fit$shape, 5)                 # the main one does not
  expect_equal(fit$outlier_fraction, 0.02, tolerance = 0.3)
  expect_gt(fit$outlier_scale, 30)
  # the flagged groups are the hypervariable ones
  expect_gt(mean(which(fit$outliers) %in% x$out), 0.9)
  expect_equal(fit$n_outliers, sum(fit$outlier_prob > 0.5))
  st <- Quarvel:::robust_group_statistics(x$s, NULL, fit)
  st1 <- Quarvel:::group_statistics(x$s, NULL, single)
  rb <- bh_discoveries(st$PoUT2_pval, x$null)
  one <- bh_discoveries(st1$PoUT2_pval, x$null)
  expect_gt(rb[["R"]], 100)
  expect_lt(rb[["V"]] / rb[["R"]], 0.1)
  expect_gt(rb[["R"]], 3 * one[["R"]])
  expect_equal(st$PoUT2_outlier_prob, fit$outlier_prob)
  # UT2 is the group's own: untouched
  expect_identical(st$UT2_pval, st1$UT2_pval)

  # d = 2, n = 3, 5% at 100x: PoHT2 of the single fit is mostly false
  x <- hypervariable_data(2, 3000, 3, 2, 0.05, 100)
  single <- fit_invwishart(x$s$cov, x$s$nreps)
  fit <- fit_invwishart(x$s$cov, x$s$nreps, robust = TRUE)
  expect_gt(fit$nu, single$nu + 2)
  st <- Quarvel:::robust_group_statistics(x$s, fit, NULL)
  st1 <- Quarvel:::group_statistics(x$s, single, NULL)
  rb <- bh_discoveries(st$PoHT2_pval, x$null)
  one <- bh_discoveries(st1$PoHT2_pval, x$null)
  expect_gt(one[["V"]] / max(1, one[["R"]]), 0.3)
  expect_gt(rb[["R"]], 20)
  expect_lt(rb[["V"]] / rb[["R"]], 0.12)
  expect_true(all(is.na(st$PoUT2_outlier_prob)))
})

test_that("without outliers the robust fit is the single fit exactly", {
  x <- hypervariable_data(4, 2000, 4, 2, 0, 1)
  cases <- list(
    list(single = fit_invgamma(x$s), robust = fit_invgamma(x$s,
                                                          robust = TRUE)),
    list(single = fit_invwishart(x$s$cov, x$s$nreps),
         robust = fit_invwishart(x$s$cov, x$s$nreps, robust = TRUE)))
  for (cs in cases) {
    r <- cs$robust
    expect_identical(r$outlier_fraction, 0)
    expect_identical(r$n_outliers, 0L)
    # not fitted at all (lrt NA) where the screen sees nothing to gain
    expect_true(is.na(r$lrt) || r$lrt < Quarvel:::robust_lrt_threshold)
    for (k in names(cs$single)) expect_identical(r[[k]], cs$single[[k]])
    expect_output(print(r), "no outlier component")
  }
  iw <- cases[[2]]$robust
  ig <- cases[[1]]$robust
  st <- Quarvel:::robust_group_statistics(x$s, iw, ig)
  pooled <- c("PoHT2", "PoHT2_pval", "PoUT2", "PoUT2_pval")
  expect_identical(st[pooled],
                   Quarvel:::group_statistics(x$s, iw, ig)[pooled])
  expect_true(all(st$PoHT2_outlier_prob == 0))
  expect_error(fit_invgamma(x$s, robust = NA), "'robust'")
})

test_that("the likelihood's gradient is its derivative", {
  x <- hypervariable_data(5, 200, 4, 2, 0.05, 30)
  s <- x$s
  nll <- function(model, par) {
    stats <- if (model == 0L) s$ss else s$cov
    .Call(Quarvel:::C_robust_loglik, model, stats, s$nreps, 2L, par, 1L)
  }
  points <- list(c(0.4, 0.2, -1, 2), c(0.2, 0.1, -0.3, 0.4, -1.2, 3))
  for (model in 0:1) {
    par <- points[[model + 1L]]
    v <- nll(model, par)
    num <- vapply(seq_along(par), function(i) {
      h <- 1e-5 * max(1, abs(par[i]))
      e <- replace(numeric(length(par)), i, h)
      (nll(model, par + e) - nll(model, par - e)) / (2 * h)
    }, numeric(1))
    expect_equal(attr(v, "gradient"), num, tolerance = 1e-7)
  }
})

test_that("p-values are uniform under the robust model's null", {
  # groups drawn from the mixture itself, no effects; the statistics at
  # the true prior: exact at d = 1, conservative (and close) at d = 2
  set.seed(6)
  G <- 20000
  for (d in 1:2) {
    n <- 3L
    nu <- 2 * d + 6
    Lambda <- (nu - 2 * d - 2) * diag(d)
    out <- stats::runif(G) < 0.1
    Sigma <- batch_inv(stats::rWishart(G, nu - d - 1, solve(Lambda)))
    Sigma[, , out] <- 50 * Sigma[, , out]
    U <- batch_chol(Sigma)
    s <- group_summaries(lapply(seq_len(G), function(g)
      matrix(stats::rnorm(n * d), n) %*% U[, , g]))
    # theta of IW(nu, Lambda), pi = 0.1, kappa = 50
    par <- c(log(nu / (2 * d + 2) - 1), log(diag(chol(Lambda))),
             rep(0, d * (d - 1) / 2), stats::qlogis(0.2), log(49))
    p <- .Call(Quarvel:::C_robust_statistics_columns, 1L, s$nreps, s$mean,
               s$cov, par, 2L)$pval
    cuts <- c(0.001, 0.01, 0.05, 0.2, 0.5)
    share <- vapply(cuts, function(a) mean(p <= a), numeric(1))
    tol <- 3 * sqrt(cuts * (1 - cuts) / G)
    expect_true(all(share <= cuts + tol))
    if (d == 1L) {
      expect_true(all(share >= cuts - tol))
      # the inverse-gamma form agrees (same law at d = 1)
      ig <- .Call(Quarvel:::C_robust_statistics_columns, 0L, s$nreps,
                  s$mean, s$ss, c(log(3), log(2), stats::qlogis(0.2),
                                  log(49)), 2L)$pval
      expect_equal(ig, p, tolerance = 1e-10)
    } else {
      expect_true(all(share >= 0.7 * cuts))
    }
  }
})

test_that("coordinate tests take the two-component law of a robust prior", {
  # no effects; 10% of the groups 50 times as variable; Sigma_g
  # inverse-Wishart (the model of PoHT2) or sigma_g^2 I (that of PoUT2)
  mixture_groups <- function(G, n, d, common) {
    nu <- 2 * d + 6
    Sigma <- if (common) array(diag(d), c(d, d, G)) *
      rep(1 / stats::rgamma(G, 3, 2), each = d * d) else
      batch_inv(stats::rWishart(G, nu - d - 1,
                                solve((nu - 2 * d - 2) * diag(d))))
    out <- stats::runif(G) < 0.1
    Sigma[, , out] <- 50 * Sigma[, , out]
    U <- batch_chol(Sigma)
    lapply(seq_len(G), function(g)
      matrix(stats::rnorm(n * d), n) %*% U[, , g])
  }
  set.seed(11)
  # the single inverse-Wishart fit lies on its df bound here; the robust
  # fit lifts it off (no warning of the bound)
  r1 <- analyse_groups(mixture_groups(4000, 3L, 1L, FALSE))
  expect_gt(r1$prior_iw$outlier_fraction, 0)
  for (by in c("PoHT2", "PoUT2")) {
    # at d = 1 the coordinate's test is the joint one
    expect_equal(coordinate_tests(r1, by = by)$pval,
                 r1$table[[paste0(by, "_pval")]], tolerance = 1e-10)
  }
  cuts <- c(0.001, 0.01, 0.05, 0.2)
  for (by in c("PoHT2", "PoUT2")) {
    set.seed(12)
    r2 <- analyse_groups(mixture_groups(6000, 4L, 2L, by == "PoUT2"))
    expect_gt(r2[[if (by == "PoHT2") "prior_iw" else "prior_ig"]]$
                outlier_fraction, 0)
    ct <- coordinate_tests(r2, by = by, level = 0.9)
    share <- vapply(cuts, function(a) mean(ct$pval <= a), numeric(1))
    expect_true(all(abs(share - cuts) <= 4 * sqrt(cuts * (1 - cuts) /
                                                    nrow(ct))))
    # an interval holds 0 exactly where the test does not reject at 10%
    holds <- ct$lower < 0 & ct$upper > 0
    expect_identical(holds, ct$pval > 0.1)
  }
})

test_that("the robust scaled-shape prior finds the outliers and reduces", {
  # Sigma_g = sigma_g^2 R, 8% of the sigma_g^2 40 times as large
  set.seed(5)
  G <- 3000
  n <- 4L
  s2 <- 1 / stats::rgamma(G, 3, 2)
  out <- stats::runif(G) < 0.08
  s2[out] <- 40 * s2[out]
  U <- chol(matrix(c(1, 0.5, 0.5, 2), 2))
  dat <- lapply(seq_len(G), function(g)
    matrix(stats::rnorm(2 * n), n) %*% U * sqrt(s2[g]))
  r <- analyse_groups(dat)
  p <- r$prior_ss
  expect_s3_class(p, "quarvel_robust_prior")
  expect_gt(p$outlier_fraction, 0.04)
  expect_gt(mean(r$table$outlier_ss == out), 0.97)
  cuts <- c(0.001, 0.01, 0.05, 0.2)
  share <- vapply(cuts, function(a) mean(r$table$PoST2_pval <= a),
                  numeric(1))
  expect_true(all(abs(share - cuts) <= 4 * sqrt(cuts * (1 - cuts) / G)))
  # with the outlier component gone it is the single prior's PoST2
  s <- group_summaries(dat)
  s$d <- 2L
  single <- scaledshape_prior(p$shape, p$scale, p$R)
  gone <- p
  gone$robust_theta[3] <- -60
  expect_equal(
    Quarvel:::robust_shape_columns(s, gone, r$shape_ss)$pval,
    Quarvel:::scaledshape_columns(s, single)[[2]], tolerance = 1e-10)
})

test_that("the screen takes the likelihood's values and its decision", {
  # the screen's values are those of the likelihood at each of its points,
  # bit for bit; its decision: an outlier component pays on hypervariable
  # groups, not on clean ones
  cases <- list(list(seed = 21, frac = 0, inflate = 1, pays = FALSE),
                list(seed = 22, frac = 0.03, inflate = 20, pays = TRUE))
  grid <- Quarvel:::robust_screen_grid
  for (cs in cases) {
    x <- hypervariable_data(cs$seed, 3000, 4, 2, cs$frac, cs$inflate)
    s <- x$s
    singles <- list(fit_invgamma(s), fit_invwishart(s$cov, s$nreps))
    for (model in 0:1) {
      stats <- if (model == 0L) s$ss else s$cov
      theta <- unname(singles[[model + 1L]]$theta)
      one_by_one <- vapply(seq_len(nrow(grid)), function(k) {
        par <- c(theta, stats::qlogis(2 * grid$pi[k]), log(grid$kappa[k] - 1))
        c(.Call(Quarvel:::C_robust_loglik, model, stats, s$nreps, 2L, par,
                1L))
      }, numeric(1))
      for (threads in c(1L, 3L))
        expect_identical(Quarvel:::screen_loglik(model, stats, s$nreps, 2L,
                                                 theta, grid, threads),
                         one_by_one)
      expect_identical(Quarvel:::shows_hypervariable_groups(
        singles[[model + 1L]], model, stats, s$nreps, 2L, 2L), cs$pays)
    }
  }
})

test_that("the robust passes give the same numbers on any number of threads", {
  # 30000 groups: several chunks of groups in every pass
  x <- hypervariable_data(23, 30000, 3, 2, 0.02, 20)
  s <- x$s
  points <- list(c(0.4, 0.2, -1, 2), c(0.2, 0.1, -0.3, 0.4, -1.2, 3))
  for (model in 0:1) {
    stats <- if (model == 0L) s$ss else s$cov
    par <- points[[model + 1L]]
    at <- lapply(c(0L, 1L, 2L, 8L), function(threads)
      .Call(Quarvel:::C_robust_loglik, model, stats, s$nreps, 2L, par,
            threads))
    for (k in 3:4) expect_identical(at[[k]], at[[2]])
    # threads = 0: one plain sum over the groups in order
    expect_equal(at[[2]], at[[1]], tolerance = 1e-13)
    expect_identical(attr(at[[2]], "outlier_prob"),
                     attr(at[[1]], "outlier_prob"))
    cols <- lapply(c(1L, 2L, 8L), function(threads)
      .Call(Quarvel:::C_robust_statistics_columns, model, s$nreps, s$mean,
            stats, par, threads))
    for (k in 2:3) expect_identical(cols[[k]], cols[[1]])
  }
  fits <- lapply(c(1L, 2L, 8L), function(threads) {
    withr::local_options(quarvel.threads = threads)
    fit_invgamma(s, robust = TRUE)
  })
  expect_gt(fits[[1]]$outlier_fraction, 0)
  for (k in 2:3) expect_identical(fits[[k]], fits[[1]])
})
