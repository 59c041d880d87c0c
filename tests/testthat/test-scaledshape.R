# The scaled-shape prior: its fit is the inverse-gamma fit at d = 1, its
# statistic PoUT2 where R = I, its p-values the same in any units and
# under any linear map, its level held where the common-variance and the
# inverse-Wishart models fail, and its log-likelihood on the footing of
# the other two families.

# G groups of n replicate d-vectors, covariance s2_g R (s2_g given).
shape_data <- function(s2, n, R) {
  L <- chol(R)
  lapply(s2, function(v) matrix(rnorm(n * nrow(R)), n) %*% L * sqrt(v))
}

# The log marginal density of the W_g, plainly from the model's formula,
# for sigma_g^2 inverse-gamma(a, b) with shape R (|R| = 1), or for the
# Wishart with one covariance C.
lmgamma_r <- function(x, d) {
  d * (d - 1) / 4 * log(pi) + sum(lgamma(x - (0:(d - 1)) / 2))
}

plain_loglik <- function(S, nreps, a = NULL, b = NULL, R = NULL, C = NULL) {
  d <- dim(S)[1]
  sum(vapply(seq_len(dim(S)[3]), function(g) {
    k <- nreps[g] - 1
    W <- k * matrix(S[, , g], d, d)
    free <- (k - d - 1) / 2 * determinant(W)$modulus - k * d / 2 * log(2) -
      lmgamma_r(k / 2, d)
    if (!is.null(C))
      return(free - k / 2 * determinant(C)$modulus -
               sum(diag(solve(C, W))) / 2)
    h <- d * k / 2
    t <- sum(diag(solve(R, W)))
    free - k / 2 * determinant(R)$modulus + a * log(b) - lgamma(a) +
      lgamma(a + h) - (a + h) * log(b + t / 2)
  }, numeric(1)))
}

test_that("at d = 1 the fit is the inverse-gamma fit and PoST2 is PoUT2", {
  set.seed(21)
  dat <- shape_data(1 / rgamma(800, 3, 2), 4, matrix(1))
  s <- group_summaries(dat)
  fs <- fit_scaledshape(s)
  fi <- fit_invgamma(s$ss, s$nreps, d = 1)
  expect_true(fs$converged)
  expect_equal(c(fs$shape, fs$scale), c(fi$shape, fi$scale), tolerance = 1e-8)
  expect_equal(fs$logLik, -fi$minimum, tolerance = 1e-8)
  res <- analyse_groups(dat)
  st <- scaledshape_statistics(s, prior = fs)
  expect_lt(max(abs(st$PoST2_pval - res$table$PoUT2_pval)), 1e-10)
  expect_lt(max(abs(st$ST2_pval - res$table$UT2_pval)), 1e-10)
})

test_that("with R = I given, PoST2 and ST2 are PoUT2 and UT2", {
  set.seed(22)
  dat <- shape_data(1 / rgamma(300, 4, 3), 5, diag(3))
  res <- analyse_groups(dat)
  s <- group_summaries(dat)
  ig <- res$prior_ig
  st <- scaledshape_statistics(
    s, prior = scaledshape_prior(ig$shape, ig$scale, R = diag(3)))
  expect_equal(st$PoST2, res$table$PoUT2, tolerance = 1e-12)
  expect_equal(st$ST2, res$table$UT2, tolerance = 1e-12)
  expect_lt(max(abs(st$PoST2_pval - res$table$PoUT2_pval)), 1e-10)
})

test_that("p-values are unchanged by units and by linear maps", {
  set.seed(23)
  R <- matrix(c(2, 0.8, 0.3, 0.8, 1, -0.2, 0.3, -0.2, 0.5), 3)
  dat <- shape_data(1 / rgamma(1500, 2.5, 2), 4, R)
  s <- group_summaries(dat)
  fit <- fit_scaledshape(s)
  ref <- scaledshape_statistics(s, prior = fit)
  A <- matrix(c(1.5, -0.4, 0.2, 0.7, 2, 0.1, -1, 0.3, 0.8), 3)
  maps <- list(units = diag(c(1, 1000, 1)), linear = A)
  for (case in names(maps)) {
    B <- maps[[case]]
    s2 <- group_summaries(lapply(dat, function(y) y %*% t(B)))
    fit2 <- fit_scaledshape(s2)
    st <- scaledshape_statistics(s2, prior = fit2)
    expect_lt(max(abs(st$PoST2_pval - ref$PoST2_pval)), 1e-10, label = case)
    expect_lt(max(abs(st$ST2_pval - ref$ST2_pval)), 1e-10, label = case)
    # the shape follows the map, normalised to |R| = 1
    BRB <- B %*% fit$R %*% t(B)
    expect_equal(fit2$R, BRB / det(BRB)^(1 / 3), tolerance = 1e-8,
                 label = case)
    expect_equal(fit2$shape, fit$shape, tolerance = 1e-10, label = case)
  }
})

test_that("the analytic gradient matches numerical derivatives", {
  set.seed(30)
  for (d in 1:3) {
    R <- diag(d) + 0.3
    s <- group_summaries(shape_data(1 / rgamma(40, 3, 2), d + 3, R))
    ll <- function(theta)
      .Call("common_footing_loglik", s$cov, as.integer(s$nreps),
            as.integer(d), 2L, theta, 1L, TRUE, PACKAGE = "Quarvel")
    q <- d * (d + 1) / 2 + 1
    theta <- c(rnorm(1), rnorm(d, sd = 0.5), rnorm(q - d - 1, sd = 0.3))
    num <- vapply(seq_len(q), function(i) {
      e <- replace(numeric(q), i, 1e-5)
      (as.numeric(ll(theta + e)) - as.numeric(ll(theta - e))) / 2e-5
    }, numeric(1))
    expect_equal(attr(ll(theta), "gradient"), num, tolerance = 1e-7,
                 label = paste("d =", d))
  }
})

test_that("the fit is verified: stationary, positive definite Hessian", {
  # the Hessian (forward differences of the analytic gradient) against
  # second differences of the likelihood itself, and both gradients ~ 0
  set.seed(24)
  R <- matrix(c(1, 0.6, 0.6, 2), 2)
  dat <- shape_data(1 / rgamma(400, 3, 2), 5, R)
  s <- group_summaries(dat)
  fit <- fit_scaledshape(s)
  expect_true(fit$converged)
  expect_gt(min(eigen(fit$hessian, only.values = TRUE)$values), 0)
  negll <- function(theta) {
    T <- diag(exp(theta[2:3]))
    T[1, 2] <- theta[4]
    M <- crossprod(T)
    b <- sqrt(det(M))
    -as.numeric(prior_loglik(scaledshape_prior(exp(theta[1]), b, M / b),
                             s$cov, s$nreps))
  }
  theta <- unname(fit$theta)
  expect_equal(negll(theta), -fit$logLik, tolerance = 1e-12)
  h <- 1e-4
  num_hess <- sapply(1:4, function(i) sapply(1:4, function(j) {
    ei <- replace(numeric(4), i, h); ej <- replace(numeric(4), j, h)
    (negll(theta + ei + ej) - negll(theta + ei - ej) -
       negll(theta - ei + ej) + negll(theta - ei - ej)) / (4 * h^2)
  }))
  expect_equal(unname(fit$hessian), num_hess, tolerance = 1e-4)
  num_grad <- vapply(1:4, function(i) {
    e <- replace(numeric(4), i, 1e-5)
    (negll(theta + e) - negll(theta - e)) / 2e-5
  }, numeric(1))
  expect_lt(max(abs(num_grad)), 1e-4)
  expect_lt(max(abs(fit$gradient)), 1e-6)
  expect_true(all(is.finite(fit$se)))
})

test_that("groups of one covariance give infinite shape and F(d, Inf)", {
  set.seed(25)
  R <- matrix(c(1, -0.3, -0.3, 1.5), 2)
  dat <- shape_data(rep(2, 600), 4, R)
  s <- group_summaries(dat)
  fit <- fit_scaledshape(s)
  expect_true(is.infinite(fit$shape) && fit$converged && fit$infinite_df)
  pooled <- unname(apply(sweep(s$cov, 3, s$nreps - 1, `*`), 1:2, sum)) /
    sum(s$nreps - 1)
  expect_equal(fit$prior_variance * fit$R, pooled, tolerance = 1e-10)
  expect_equal(fit$logLik, plain_loglik(s$cov, s$nreps, C = pooled),
               tolerance = 1e-10)
  st <- scaledshape_statistics(s, prior = fit)
  expect_equal(st$PoST2_pval, pchisq(2 * st$PoST2, 2, lower.tail = FALSE),
               tolerance = 1e-12)
  expect_output(print(fit), "Infinite shape")
})

test_that("null shares hold their level where PoUT2 and PoHT2 fail", {
  # scale-only covariances (the inverse-Wishart family on its bound), the
  # baseline design's sigma^2 (I + J), and a scaled shape in odd units;
  # the share of null p-values below 0.05 within 3 Monte Carlo SEs
  baseline_data <- function(G) {
    unit <- rep(paste0("u", 1:8), each = 3)
    cond <- rep(c("base", "c1", "c2"), 8)
    x <- matrix(rnorm(G * 24), G, 24) * sqrt(1 / rgamma(G, 3, 2))
    rownames(x) <- paste0("f", seq_len(G))
    group_summaries(x, unit = unit, condition = cond, baseline = "base")
  }
  cases <- list(
    scale_only = function() {
      set.seed(3)
      s2 <- 1 / rgamma(5000, 0.5, 0.5)
      group_summaries(lapply(1:5000, function(g)
        matrix(rnorm(8), 4, 2) * sqrt(s2[g])))
    },
    baseline = function() {
      set.seed(26)
      baseline_data(3000)
    },
    odd_units = function() {
      set.seed(27)
      R <- diag(c(1, 100, 1e-4)) %*% matrix(c(1, .4, .2, .4, 1, .4, .2, .4,
                                               1), 3) %*% diag(c(1, 100, 1e-4))
      group_summaries(shape_data(1 / rgamma(3000, 2, 2), 4, R))
    })
  for (case in names(cases)) {
    s <- cases[[case]]()
    fit <- fit_scaledshape(s)
    p <- scaledshape_statistics(s, prior = fit)$PoST2_pval
    se <- sqrt(0.05 * 0.95 / length(p))
    expect_lt(abs(mean(p < 0.05) - 0.05), 3 * se, label = case)
    if (case == "baseline")
      expect_equal(fit$correlations[1, 2], 0.5, tolerance = 0.1)
    if (case == "scale_only") {
      fam <- suppressWarnings(compare_prior_families(s$cov, s$nreps))
      iw <- fam[fam$statistic == "PoHT2", ]
      expect_true(iw$on_bound)
      expect_gt(iw$delta_AIC, 1000)
    }
  }
})

test_that("the three families share one footing", {
  set.seed(28)
  s1 <- group_summaries(shape_data(1 / rgamma(300, 3, 2), 5, matrix(1)))
  a <- 2.7; b <- 1.6
  # d = 1: one model in three parametrisations
  ig <- prior_loglik(invgamma_prior(a, b), s1$cov, s1$nreps)
  iw <- prior_loglik(invwishart_prior(2 * a + 2, 2 * b), s1$cov, s1$nreps)
  ss <- prior_loglik(scaledshape_prior(a, b, 1), s1$cov, s1$nreps)
  expect_equal(as.numeric(iw), as.numeric(ig), tolerance = 1e-8)
  expect_equal(as.numeric(ss), as.numeric(ig), tolerance = 1e-12)
  expect_equal(as.numeric(ig), plain_loglik(s1$cov, s1$nreps, a, b, matrix(1)),
               tolerance = 1e-12)
  # the fits on it: their maxima agree (the data's a > 1 is within the
  # inverse-Wishart's reach)
  fi <- fit_invgamma(s1$ss, s1$nreps, d = 1)
  fw <- fit_invwishart(s1$cov, s1$nreps)
  expect_equal(-fw$minimum, as.numeric(prior_loglik(fi, s1$cov, s1$nreps)),
               tolerance = 1e-8)
  # d = 3: each family against the plain formula and its own fit
  R <- matrix(c(1, 0.5, 0.2, 0.5, 2, 0.3, 0.2, 0.3, 1.5), 3)
  s3 <- group_summaries(shape_data(1 / rgamma(200, 3, 2), 6, R))
  Rn <- R / det(R)^(1 / 3)
  expect_equal(as.numeric(prior_loglik(scaledshape_prior(a, b, R),
                                       s3$cov, s3$nreps)),
               plain_loglik(s3$cov, s3$nreps, a, b * det(R)^(1 / 3), Rn),
               tolerance = 1e-12)
  expect_equal(as.numeric(prior_loglik(invgamma_prior(a, b), s3$cov,
                                       s3$nreps)),
               plain_loglik(s3$cov, s3$nreps, a, b, diag(3)),
               tolerance = 1e-12)
  expect_equal(as.numeric(prior_loglik(invwishart_prior(Inf, mean_cov = R),
                                       s3$cov, s3$nreps)),
               plain_loglik(s3$cov, s3$nreps, C = R), tolerance = 1e-12)
  fam <- compare_prior_families(s3$cov, s3$nreps)
  fw3 <- fit_invwishart(s3$cov, s3$nreps)
  expect_equal(fam$logLik[fam$statistic == "PoHT2"], -fw3$minimum,
               tolerance = 1e-12)
  expect_identical(fam$statistic[1], "PoST2")
  expect_identical(fam$npar[match(c("PoHT2", "PoUT2", "PoST2"),
                                  fam$statistic)], c(7L, 2L, 7L))
  expect_equal(fam$AIC, -2 * fam$logLik + 2 * fam$npar)
  expect_output(print(fam), "Best supported: scaled shape")
})

test_that("the ways of giving the data and the prior agree", {
  set.seed(29)
  s <- group_summaries(shape_data(1 / rgamma(200, 3, 2), 4,
                                  matrix(c(1, .3, .3, 1), 2)))
  W <- sweep(s$cov, 3, s$nreps - 1, `*`)
  by_s <- fit_scaledshape(S = s$cov, nreps = s$nreps)
  by_w <- fit_scaledshape(W, k = s$nreps - 1)
  expect_equal(by_w$theta, by_s$theta, tolerance = 1e-10)
  st_s <- scaledshape_statistics(s$mean, s$cov, s$nreps, prior = by_s)
  st_w <- scaledshape_statistics(s$mean, nreps = s$nreps, prior = by_s, W = W)
  expect_equal(st_w, st_s, tolerance = 1e-12)
  # a given prior is its product scale * R whatever R's scale
  p1 <- scaledshape_prior(by_s$shape, by_s$scale, by_s$R)
  p2 <- scaledshape_prior(by_s$shape, by_s$scale / 4, 4 * by_s$R)
  expect_equal(p2$R, by_s$R, tolerance = 1e-12)
  expect_equal(scaledshape_statistics(s, prior = p2),
               scaledshape_statistics(s, prior = by_s), tolerance = 1e-12)
  expect_equal(p1$prior_variance, by_s$prior_variance, tolerance = 1e-12)
  expect_equal(unname(coef(by_s, "natural")[1:2]), c(by_s$shape, by_s$scale))
  expect_equal(as.numeric(logLik(by_s)), by_s$logLik)
  expect_error(logLik(p1), "no log-likelihood")
})

test_that("bad inputs stop with clear errors", {
  S <- array(diag(2), c(2, 2, 3))
  fit <- scaledshape_prior(2, 1, diag(2))
  cases <- list(
    list(quote(fit_scaledshape(S, k = 3, S = S, nreps = 4)), "either"),
    list(quote(fit_scaledshape(S)), "'k'"),
    list(quote(fit_scaledshape(S, k = 1)), "'k' must be whole numbers of at"),
    list(quote(fit_scaledshape(S = S, nreps = 2)), "'nreps'"),
    list(quote(fit_scaledshape(array(c(1, 2, 2, 1), c(2, 2, 3)), k = 3)),
         "positive definite"),
    list(quote(scaledshape_prior(0, 1, diag(2))), "'shape'"),
    list(quote(scaledshape_prior(2, 1, diag(c(1, -1)))), "'R'"),
    list(quote(scaledshape_prior(Inf, 1, diag(2))), "'variance'"),
    list(quote(scaledshape_prior(2, 1, diag(2), variance = 1)), "exactly one"),
    list(quote(scaledshape_statistics(matrix(0, 3, 2), S, 4, prior = list())),
         "'prior'"),
    list(quote(scaledshape_statistics(matrix(0, 3, 3), S, 4, prior = fit)),
         "'S'"),
    list(quote(prior_loglik(invwishart_prior(9, diag(3)), S, 4)),
         "dimension d = 2"),
    list(quote(compare_prior_families(S, 4, prior_ss = fit_invgamma)),
         "'prior_ss'"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
})
