# The scaled-shape prior in the analysis: PoST2 and ST2 beside the designed
# statistics, the prior families compared, the inverse-Wishart bound.

# Null data of the design road: every feature's samples independent with
# one variance per feature, so the changes from the baseline share it and
# correlate 0.5 (covariance sigma_g^2 (I + J)).
baseline_null <- function(G, units = 8L, seed = 1L) {
  set.seed(seed)
  design <- data.frame(unit = rep(sprintf("u%d", seq_len(units)), each = 3),
                       time = rep(c("0h", "2h", "6h"), units))
  rownames(design) <- paste(design$unit, design$time, sep = "_")
  s2 <- 1 / rgamma(G, 3, 2)
  x <- matrix(rnorm(G * 3 * units, mean = 8), G, 3 * units) * sqrt(s2)
  dimnames(x) <- list(sprintf("f%d", seq_len(G)), rownames(design))
  analyse_groups(x, unit = "unit", condition = "time", baseline = "0h",
                 samples = design)
}

null_share <- function(res, k, level) {
  mean(res$table[[paste0(k, "_pval")]] < level)
}

test_that("changes from a shared baseline: PoST2 holds its level, PoUT2 not", {
  G <- 20000
  res <- baseline_null(G)
  expect_equal(res$prior_ss$correlations[1, 2], 0.5, tolerance = 0.05)
  for (level in c(0.05, 0.01)) {
    se <- sqrt(level * (1 - level) / G)
    expect_lt(abs(null_share(res, "PoST2", level) - level), 3 * se)
    expect_lt(abs(null_share(res, "ST2", level) - level), 3 * se)
  }
  # PoUT2 takes the covariance to be sigma_g^2 I: anti-conservative here
  # (0.016 at 0.01, eight standard errors above the level)
  expect_gt(null_share(res, "PoUT2", 0.01), 0.01 + 4 * sqrt(0.0099 / G))
  expect_output(print(summary(res)), "assume every group's covariance is")
})

test_that("PoST2 and ST2 do not depend on the coordinates' units", {
  set.seed(11)
  R <- matrix(c(1, 0.5, 0.5, 1), 2)
  s2 <- 1 / rgamma(600, 3, 2)
  dat <- lapply(seq_along(s2), function(g)
    matrix(rnorm(10), 5, 2) %*% chol(R) * sqrt(s2[g]) + (g <= 60) * 2)
  ref <- analyse_groups(dat)
  scaled <- analyse_groups(lapply(dat, function(m) m %*% diag(c(1, 1000))))
  for (k in c("PoST2", "ST2"))
    expect_lt(max(abs(scaled$table[[paste0(k, "_pval")]] -
                        ref$table[[paste0(k, "_pval")]])), 1e-10)
  expect_equal(scaled$prior_ss$variance_ratios, c(1e-3, 1e3) *
                 ref$prior_ss$variance_ratios, tolerance = 1e-8)
  # PoUT2 takes the units as they come
  expect_gt(max(abs(scaled$table$PoUT2_pval - ref$table$PoUT2_pval)), 0.1)
})

test_that("covariances varying in scale only: the bound warns, PoST2 holds", {
  set.seed(3)
  s2 <- 1 / rgamma(5000, 0.5, 0.5)
  dat <- lapply(1:5000, function(g) matrix(rnorm(8), 4, 2) * sqrt(s2[g]))
  expect_warning(
    res <- analyse_groups(dat),
    paste("inverse-Wishart fit lies on its bound nu = 2d \\+ 2 = 6.*the",
          "data support the (common variance|scaled shape)"))
  # the robust fit's outlier component lifts nu off the bound, but PoHT2
  # stays anti-conservative: the warning stands
  expect_true(Quarvel:::has_outlier_component(res$prior_iw))
  fam <- res$families
  expect_s3_class(fam, "quarvel_family_comparison")
  expect_identical(fam$family[3], "inverse-Wishart")
  expect_gt(fam$delta_AIC[3], 1000)
  se <- sqrt(0.05 * 0.95 / 5000)
  expect_lt(abs(null_share(res, "PoST2", 0.05) - 0.05), 3 * se)
  expect_gt(null_share(res, "PoHT2", 0.05), 0.05 + 3 * se)
  # the summary says which family the data support and flags the bound's
  # standard errors; the fit alone points to the other model
  expect_output(print(summary(res)),
                "Best supported: (common variance|scaled shape)")
  s <- group_summaries(dat)
  expect_warning(single <- fit_invwishart(s$cov, s$nreps),
                 "fit_scaledshape\\(\\)")
  expect_true(single$on_bound)
  expect_output(print(summary(single)), "not meaningful: on the bound")
  expect_true(all(is.na(summary(single)$table[, "Std. Error"])))
})

test_that("d = 1: the three families are one model, PoST2 is PoUT2", {
  set.seed(12)
  s2 <- 1 / rgamma(2000, 3, 2)
  dat <- lapply(s2, function(v) matrix(rnorm(4, mean = 0, sd = sqrt(v))))
  dat[1:100] <- lapply(dat[1:100], `+`, 3)
  res <- analyse_groups(dat)
  tab <- res$table
  expect_lt(max(abs(tab$PoST2_pval - tab$PoUT2_pval)), 1e-10)
  expect_equal(tab$PoST2, tab$PoUT2, tolerance = 1e-10)
  expect_equal(tab$ST2, tab$UT2, tolerance = 1e-12)
  ll <- stats::setNames(res$families$logLik, res$families$family)
  expect_lt(abs(ll[["inverse-Wishart"]] -
                  ll[["common variance (inverse-gamma)"]]), 1e-8)
  expect_lt(abs(ll[["scaled shape"]] -
                  ll[["common variance (inverse-gamma)"]]), 1e-8)
  # the per-coordinate test is the joint one
  ct <- coordinate_tests(res, by = "PoST2")
  expect_equal(ct$pval, tab$PoST2_pval, tolerance = 1e-12)
  expect_output(print(summary(res)), "Best supported")
})

test_that("a given scaled-shape prior is used as it is", {
  set.seed(5)
  Rm <- matrix(c(2, 0.8, 0.8, 1), 2)
  dat <- lapply(1:300, function(g)
    matrix(rnorm(8), 4, 2) %*% chol(Rm) / sqrt(rgamma(1, 4, 3)))
  prior <- scaledshape_prior(shape = 4, scale = 3, R = Rm)
  res <- analyse_groups(dat, prior_ss = prior)
  expect_identical(res$prior_ss, prior)
  s <- group_summaries(dat)
  ref <- scaledshape_statistics(s, prior = prior)
  for (k in names(ref))
    expect_equal(res$table[[k]], ref[[k]], tolerance = 1e-14, info = k)
  expect_identical(res$table$PoST2_adj, p.adjust(ref$PoST2_pval, "BH"))
  # the QQ plot's sums of squares: t_g = tr(R^-1 W_g) of the |R| = 1 shape
  W <- sweep(s$cov, 3, s$nreps - 1, `*`)
  t_g <- unname(apply(W, 3, function(w) sum(diag(solve(prior$R, w)))))
  expect_equal(res$shape_ss, t_g, tolerance = 1e-12)
  # ST2's per-coordinate test: R_jj t_g / (d k_g) and t(d k_g)
  ct <- coordinate_tests(res, by = "ST2")
  k <- 2 * (s$nreps - 1)
  se1 <- sqrt(prior$R[1, 1] * t_g / k / s$nreps)
  expect_equal(ct$se[ct$coordinate == "1"], se1, tolerance = 1e-12)
  expect_equal(ct$df[ct$coordinate == "1"], k)
})

test_that("beyond the fit's size limit the analysis goes on without it", {
  set.seed(6)
  d <- 65
  dat <- lapply(1:3, function(g) matrix(rnorm((d + 2) * d), d + 2, d))
  priors <- list(prior_iw = invwishart_prior(Inf, mean_cov = diag(d)),
                 prior_ig = invgamma_prior(Inf, variance = 1))
  expect_warning(res <- do.call(analyse_groups, c(list(dat), priors)),
                 "scaled-shape prior is not fitted at d = 65")
  expect_null(res$prior_ss)
  expect_true(all(is.na(res$table$PoST2)) && all(is.na(res$table$ST2)))
  expect_false(anyNA(res$table$PoHT2))
  given <- do.call(analyse_groups, c(list(dat), priors, list(
    prior_ss = scaledshape_prior(Inf, variance = 1, R = diag(d)))))
  # with every prior the identity, the scaled-shape statistics are PoUT2's
  expect_equal(given$table$PoST2, given$table$PoUT2, tolerance = 1e-12)
  expect_equal(given$table$ST2, given$table$UT2, tolerance = 1e-12)
})

test_that("the families' log-likelihoods are those of the priors compared", {
  scale_only <- function(G, d) {
    s2 <- 1 / rgamma(G, 0.5, 0.5)
    lapply(s2, function(v) matrix(rnorm(4 * d), 4, d) * sqrt(v))
  }
  cases <- list(
    spread = function() lapply(1 / rgamma(3000, 3, 2), function(v)
      matrix(rnorm(8, sd = sqrt(v)), 4, 2)),
    no_spread = function() lapply(1:3000, function(g) matrix(rnorm(8), 4, 2)),
    on_bound = function() scale_only(3000, 2),
    d3 = function() scale_only(1500, 3))
  for (k in names(cases)) {
    set.seed(4)
    dat <- cases[[k]]()
    res <- suppressWarnings(analyse_groups(dat, robust = FALSE))
    s <- group_summaries(dat)
    priors <- list(res$prior_iw, res$prior_ig, res$prior_ss)
    own <- vapply(priors, function(p) prior_loglik(p, s$cov, s$nreps),
                  numeric(1))
    labels <- Quarvel:::family_labels[vapply(priors, `[[`, "", "model")]
    fam <- res$families
    expect_equal(fam$logLik[match(labels, fam$family)], own,
                 tolerance = 1e-12, info = k)
    expect_identical(fam$AIC, sort(fam$AIC), info = k)
  }
  # a given prior is evaluated on the data
  set.seed(5)
  dat <- cases$spread()[1:300]
  given <- invwishart_prior(nu = 9, mean_cov = diag(2))
  res <- analyse_groups(dat, prior_iw = given, robust = FALSE)
  s <- group_summaries(dat)
  expect_equal(res$families$logLik[res$families$family == "inverse-Wishart"],
               as.double(prior_loglik(given, s$cov, s$nreps)),
               tolerance = 1e-12)
})
