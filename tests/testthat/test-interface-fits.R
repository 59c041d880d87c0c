# The prior fits: the maximum of the likelihood whatever the units, each
# fit verified (or said not to be), the limit of infinite prior df as an
# answer, and the natural scale by the documented rule.

# Negative log-likelihood of the sums of squares at theta = (log a, log b),
# written independently of the native code (log1p for the ratio term).
ig_objective <- function(theta, ss, nreps, d) {
  a <- exp(theta[1]); b <- exp(theta[2]); h <- d * (nreps - 1) / 2
  u <- ss / (2 * b)
  -sum(lgamma(a + h) - lgamma(h) - lgamma(a) - log(2 * b) + (h - 1) * log(u) -
         (a + h) * log1p(u))
}

iw_objective <- function(theta, S, nreps) {
  d <- dim(S)[1]
  .C("tloglik", as.double(theta), as.double(S), as.integer(dim(S)[3]),
     as.integer(d), as.integer(nreps), value = double(1),
     PACKAGE = "Quarvel")$value
}

central_gradient <- function(f, x, h = 1e-5) {
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}

# Limit negative log-likelihoods: plain Wishart and chi-square sums at the
# pooled covariance (variance), from the densities' textbook forms.
iw_limit <- function(S, nreps) {
  d <- dim(S)[1]; k <- nreps - 1
  W <- sweep(S, 3, k, `*`)
  Sigma <- apply(W, c(1, 2), sum) / sum(k)
  lmg <- function(x) d * (d - 1) / 4 * log(pi) +
    rowSums(sapply(0:(d - 1), function(l) lgamma(x - l / 2)))
  ld <- apply(W, 3, function(m) determinant(m)$modulus)
  tr <- apply(W, 3, function(m) sum(diag(solve(Sigma, m))))
  -sum((k - d - 1) / 2 * ld - tr / 2 - k * d / 2 * log(2) -
         k / 2 * determinant(Sigma)$modulus - lmg(matrix(k / 2)))
}

ig_limit <- function(ss, nreps, d) {
  df <- d * (nreps - 1)
  s2 <- sum(ss) / sum(df)
  -sum(dchisq(ss / s2, df, log = TRUE) - log(s2))
}

jacobian_of <- function(f, x, h = 1e-4) {
  sapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - f(x - e)) / (2 * h)
  })
}

iw_data <- function(seed, d, G = 300, nreps = d + 2, nu = 4 * d + 4,
                    effects = rep(0, G)) {
  set.seed(seed)
  simulate_invwishart(nu = nu, V = diag(d) + 0.3, effects = effects,
                      nreps = nreps)
}

test_that("fit_invgamma finds the maximum, verified, in the data's units", {
  set.seed(11)
  ss <- (1 / rgamma(150, 3, 2)) * rchisq(150, 6)
  n <- rep(c(3L, 4L, 5L), 50)
  ref <- optim(c(1, 0.5), ig_objective, ss = ss, nreps = n, d = 2,
               method = "BFGS", control = list(reltol = 1e-14))
  for (method in c("BFGS", "Nelder-Mead")) {
    fit <- fit_invgamma(ss, n, d = 2, method = method)
    expect_true(fit$converged)
    expect_identical(fit$convergence, 0L)
    expect_equal(unname(fit$theta), ref$par, tolerance = 1e-4)
    expect_equal(fit$minimum, ig_objective(fit$theta, ss, n, 2),
                 tolerance = 1e-12)
    expect_identical(c(fit$shape, fit$scale), exp(unname(fit$theta)))
    expect_identical(fit$prior_variance, fit$scale / fit$shape)
    # gradient and Hessian are those of the original units
    g <- central_gradient(function(t) ig_objective(t, ss, n, 2), fit$theta)
    expect_equal(unname(fit$gradient), g, tolerance = 1e-5)
    Hn <- jacobian_of(function(t) central_gradient(function(u)
      ig_objective(u, ss, n, 2), t), fit$theta)
    expect_equal(unname(fit$hessian), Hn, tolerance = 1e-4)
    expect_equal(unname(vcov(fit)), solve(unname(fit$hessian)))
    expect_equal(unname(fit$se), sqrt(diag(solve(unname(fit$hessian)))))
    expect_true(fit$attempts >= 1L)
    expect_true(fit$counts[["function"]] > 0L)
    expect_identical(is.na(fit$counts[["gradient"]]), method == "Nelder-Mead")
  }
  # the truth is near: shape 3, scale 2
  expect_equal(c(fit$shape, fit$scale), c(3, 2), tolerance = 0.5)
})

test_that("fit_invwishart maps theta to nu and Lambda = T'T at the maximum", {
  set.seed(12)
  V <- chol(solve(matrix(c(2, 0.5, 0.5, 1), 2)))
  dat <- simulate_invwishart(nu = 14, V = V,
                             effects = rep(0, 150), nreps = 5)
  s <- group_summaries(dat)
  fit <- fit_invwishart(s$cov, s$nreps)
  th <- unname(fit$theta)
  expect_length(th, 4)
  expect_true(fit$converged)
  expect_equal(fit$nu, 6 * (exp(th[1]) + 1))
  Tm <- matrix(c(exp(th[2]), 0, th[4], exp(th[3])), 2)
  expect_equal(fit$T, Tm)
  expect_equal(fit$Lambda, crossprod(Tm))
  expect_equal(fit$mean_cov, fit$Lambda / (fit$nu - 6))
  expect_equal(fit$nu, 14, tolerance = 0.3)
  expect_equal(fit$Lambda, matrix(c(2, 0.5, 0.5, 1), 2), tolerance = 0.3)
  # the studies' zero-start fit reaches the same optimum
  r <- .C("Fit_MVF", double(4), as.double(s$cov), 150L, 2L, s$nreps, 0L,
          fmin = double(1), est = double(4), 0L, 0L, 0L, rep(1L, 4), 1L,
          double(4), hessian = double(16), PACKAGE = "Quarvel")
  expect_equal(th, r$est, tolerance = 1e-3)
  expect_lte(fit$minimum, r$fmin + 1e-6)
  expect_equal(fit$minimum, iw_objective(th, s$cov, s$nreps), tolerance = 1e-12)
  g <- central_gradient(function(t) iw_objective(t, s$cov, s$nreps), th)
  expect_equal(unname(fit$gradient), g, tolerance = 1e-4)
  expect_true(all(eigen(fit$hessian, only.values = TRUE)$values > 0))
  # d = 1 takes a plain vector of variances
  v <- s$cov[1, 1, ]
  expect_identical(fit_invwishart(v, s$nreps)$theta,
                   fit_invwishart(array(v, c(1, 1, 150)), s$nreps)$theta)
})

test_that("all-null data do not give a spurious huge shape (set.seed(117))", {
  set.seed(117)
  Y <- matrix(rnorm(3000), 1000, 3)
  groups <- lapply(1:1000, function(g) Y[g, ])
  res <- analyse_groups(groups)
  ig <- res$prior_ig
  expect_true(ig$converged)
  # the limit, or a finite fit that beats it: never a huge shape
  expect_true(is.infinite(ig$shape) || ig$shape < 1e5)
  expect_equal(ig$prior_variance, 1, tolerance = 0.05)
  expect_equal(ig$limit_minimum, ig_limit(group_summaries(groups)$ss,
                                          rep(3, 1000), 1), tolerance = 1e-10)
  expect_lte(ig$minimum, ig$limit_minimum)
  expect_identical(unname(summary(res)$discoveries[, "PoUT2"]), c(0L, 0L, 0L))
  expect_identical(unname(summary(res)$discoveries[, "PoHT2"]), c(0L, 0L, 0L))
})

test_that("the fits and discoveries do not depend on the data's units", {
  set.seed(1)
  dat <- simulate_invwishart(10, diag(2), c(rep(0, 900), rep(1.5, 100)), 4)
  base <- analyse_groups(dat)
  expect_equal(base$prior_iw$nu, 10.2, tolerance = 0.01)
  expect_identical(sum(base$table$PoHT2_adj <= 0.05), 67L)
  for (c in c(20, 1e-4, 1e-50, 1e50)) {
    res <- analyse_groups(lapply(dat, `*`, c))
    expect_true(res$prior_iw$converged)
    expect_equal(res$prior_iw$nu, base$prior_iw$nu, tolerance = 1e-6,
                 info = format(c))
    expect_identical(sum(res$table$PoHT2_adj <= 0.05), 67L)
    for (k in c("PoHT2", "HT2", "PoUT2", "UT2"))
      expect_equal(res$table[[paste0(k, "_pval")]],
                   base$table[[paste0(k, "_pval")]], tolerance = 1e-8,
                   info = paste(k, format(c)))
  }
})

test_that("units: nu, a equal; Lambda, b transform exactly (d = 1 to 4)", {
  cases <- expand.grid(d = 1:4, c2 = c(1e-100, 1e-30, 1e30, 1e100),
                       ratio = c(1, 1e50))
  fits <- lapply(1:4, function(d) {
    dat <- iw_data(d, d, effects = rep(c(0, 0, 0, 1.5), 75))
    s <- group_summaries(dat)
    list(s = s, iw = fit_invwishart(s$cov, s$nreps),
         ig = fit_invgamma(s$ss, s$nreps, d), dat = dat,
         an = analyse_groups(dat))
  })
  for (i in seq_len(nrow(cases))) {
    d <- cases$d[i]; c2 <- cases$c2[i]
    info <- sprintf("d = %d, c^2 = %g, ratio %g", d, c2, cases$ratio[i])
    f <- fits[[d]]
    D <- sqrt(c2) *
      if (d == 1) 1 else cases$ratio[i]^seq(-0.5, 0.5, length.out = d)
    S <- array(apply(f$s$cov, 3, function(m) (D %o% D) * m), dim(f$s$cov))
    iw <- fit_invwishart(S, f$s$nreps)
    expect_true(iw$converged, info = info)
    expect_equal(iw$nu, f$iw$nu, tolerance = 1e-6, info = info)
    expect_equal(iw$Lambda / (D %o% D), f$iw$Lambda, tolerance = 1e-6,
                 info = info)
    # the standard errors of theta move with its units
    expect_equal(unname(iw$se[1:(d + 1)]), unname(f$iw$se[1:(d + 1)]),
                 tolerance = 1e-4, info = info)
    ig <- fit_invgamma(f$s$ss * c2, f$s$nreps, d)
    expect_equal(ig$shape, f$ig$shape, tolerance = 1e-6, info = info)
    expect_equal(ig$scale / c2, f$ig$scale, tolerance = 1e-6, info = info)
    # the statistics: all six are scale-free, the Hotelling and
    # scaled-shape ones also free of per-coordinate units
    res <- analyse_groups(lapply(f$dat, function(m) sweep(m, 2, D, `*`)))
    stats <- c("PoHT2", "HT2", "PoST2", "ST2",
               if (cases$ratio[i] == 1 || d == 1) c("PoUT2", "UT2"))
    for (k in stats) {
      expect_equal(res$table[[k]], f$an$table[[k]], tolerance = 1e-8,
                   info = paste(k, info))
      expect_equal(res$table[[paste0(k, "_pval")]],
                   f$an$table[[paste0(k, "_pval")]], tolerance = 1e-8,
                   info = paste(k, info))
    }
  }
})

test_that("infinite prior df is an answer, with the pooled covariance", {
  # equal covariances in every group: no spread beyond sampling
  set.seed(3)
  Sigma <- matrix(c(2, 0.5, 0.5, 1), 2)
  dat <- lapply(1:300, function(g) matrix(rnorm(8), 4, 2) %*% chol(Sigma))
  s <- group_summaries(dat)
  fit <- fit_invwishart(s$cov, s$nreps)
  expect_true(fit$converged)
  expect_true(fit$infinite_df)
  expect_identical(fit$nu, Inf)
  pooled <- apply(s$cov, c(1, 2), sum) / 300
  expect_equal(fit$mean_cov, unname(pooled), tolerance = 1e-12)
  expect_equal(fit$minimum, iw_limit(s$cov, s$nreps), tolerance = 1e-10)
  expect_equal(fit$limit_minimum, fit$minimum)
  # the likelihood approaches the limit from below along the pooled ray
  m <- 1e5
  Tm <- chol(m * pooled)
  far <- c(log(m / 6), log(diag(Tm)), Tm[1, 2])
  expect_gt(iw_objective(far, s$cov, s$nreps), fit$minimum)
  expect_equal(iw_objective(far, s$cov, s$nreps), fit$minimum, tolerance = 1e-6)
  expect_output(print(fit), "nu = Inf")
  expect_output(print(fit), "Infinite prior df")
  # the statistic then takes the prior mean covariance as known: chi-square
  res <- analyse_groups(dat)
  expect_identical(res$prior_iw$nu, Inf)
  y <- s$mean
  q <- unname(rowSums((y %*% solve(pooled)) * y) * 4)
  expect_equal(res$table$PoHT2, q / 2, tolerance = 1e-12)
  expect_equal(res$table$PoHT2_pval, pchisq(q, 2, lower.tail = FALSE),
               tolerance = 1e-12)
  # and the inverse-gamma limit likewise, on scaled chi-square sums
  set.seed(4)
  ss <- 3 * rchisq(400, 6)
  ig <- fit_invgamma(ss, 4, d = 2)
  if (is.infinite(ig$shape)) {
    expect_equal(ig$prior_variance, sum(ss) / (400 * 6), tolerance = 1e-12)
    expect_equal(ig$minimum, ig_limit(ss, rep(4, 400), 2), tolerance = 1e-10)
    expect_identical(coef(ig, "natural"),
                     c(shape = Inf, prior_variance = ig$prior_variance))
  } else {
    expect_lt(ig$minimum, ig_limit(ss, rep(4, 400), 2))
  }
  expect_equal(ig$limit_minimum, ig_limit(ss, rep(4, 400), 2),
               tolerance = 1e-10)
  # an infinite prior can be given and reused
  given <- invwishart_prior(Inf, mean_cov = pooled)
  again <- analyse_groups(dat, prior_iw = res$prior_iw)
  expect_identical(again$table$PoHT2, res$table$PoHT2)
  expect_equal(analyse_groups(dat, prior_iw = given)$table$PoHT2_pval,
               res$table$PoHT2_pval, tolerance = 1e-13)
  gi <- invgamma_prior(Inf, variance = 2)
  expect_identical(gi$prior_variance, 2)
  expect_error(invgamma_prior(Inf, 1), "'variance' must be")
})

test_that("PoUT2 with an infinite shape uses the prior variance", {
  set.seed(8)
  dat <- lapply(1:200, function(g) matrix(rnorm(6), 3, 2))
  res <- analyse_groups(dat, prior_ig = invgamma_prior(Inf, variance = 1.5))
  s <- group_summaries(dat)
  stat <- unname(3 * rowSums(s$mean^2) / (2 * 1.5))
  expect_equal(res$table$PoUT2, stat, tolerance = 1e-12)
  expect_equal(res$table$PoUT2_pval, pchisq(2 * stat, 2, lower.tail = FALSE),
               tolerance = 1e-12)
})

test_that("at d = 1 the two priors are one model and agree", {
  # a = (nu - 2)/2 and b = Lambda/2
  for (seed in 1:6) {
    set.seed(seed)
    nreps <- rep(c(3L, 4L, 6L), length.out = 240)
    dat <- simulate_invgamma(shape = 2 + seed, scale = seed, d = 1,
                             effects = rep(c(0, 0, 0, 2), 60), nreps = nreps)
    res <- analyse_groups(dat)
    iw <- res$prior_iw; ig <- res$prior_ig
    info <- paste("seed", seed)
    expect_identical(iw$infinite_df, ig$infinite_df, info = info)
    if (!iw$infinite_df) {
      expect_equal((iw$nu - 2) / 2, ig$shape, tolerance = 1e-4, info = info)
      expect_equal(c(iw$Lambda) / 2, ig$scale, tolerance = 1e-4, info = info)
    }
    expect_equal(iw$minimum, ig$minimum, tolerance = 1e-9, info = info)
    expect_equal(res$table$PoHT2, res$table$PoUT2, tolerance = 1e-5,
                 info = info)
    expect_equal(res$table$PoHT2_pval, res$table$PoUT2_pval, tolerance = 1e-5,
                 info = info)
  }
})

test_that("the prior methods report both scales and the notes", {
  set.seed(13)
  ss <- (1 / rgamma(80, 4, 3)) * rchisq(80, 3)
  fit <- fit_invgamma(ss, 4, d = 1)
  expect_identical(coef(fit), fit$theta)
  expect_identical(coef(fit, type = "natural"),
                   c(shape = fit$shape, scale = fit$scale))
  sm <- summary(fit)
  expect_equal(unname(sm$natural[, 2]),
               unname(c(fit$shape, fit$scale) * fit$se))
  expect_output(print(sm), "Natural scale")
  expect_output(print(fit), "shape a = ")
  expect_output(print(fit), "converged \\(verified\\)")
  # 80 groups of 4 replicates are too few for a plug-in prior
  expect_output(print(fit), paste("Too little information for the fitted",
                                  "prior: PoUT2 may be anti-conservative"))
  given <- invwishart_prior(nu = 9, Lambda = diag(2))
  expect_output(print(given), "given")
  expect_identical(coef(given, "natural"),
                   c(nu = 9, "Lambda[1,1]" = 1, "Lambda[2,1]" = 0,
                     "Lambda[1,2]" = 0, "Lambda[2,2]" = 1))
  expect_error(vcov(given), "no covariance")
})

test_that("few groups: print and summary of an analysis say so", {
  dat <- iw_data(21, 2, G = 40)
  res <- analyse_groups(dat)
  expect_output(print(res), "information for the fitted prior: PoHT2 may be")
  expect_output(print(summary(res)), "Note: Too little information")
  big <- analyse_groups(iw_data(22, 2, G = 1000))
  expect_false(any(grepl("anti-conservative", capture.output(print(big)))))
  # many groups, but two replicates each: too little information
  pairs <- analyse_groups(iw_data(23, 1, G = 500, nreps = 2))
  expect_output(print(pairs$prior_ig),
                "squared and summed, are 500; about 8000 are needed")
})

test_that("the replicate counts are 'nreps'; 'n' still works, deprecated", {
  set.seed(14)
  ss <- (1 / rgamma(120, 4, 3)) * rchisq(120, 3)
  expect_warning(old <- fit_invgamma(ss, n = 4, d = 1), "'n' is deprecated")
  expect_identical(old$theta, fit_invgamma(ss, nreps = 4, d = 1)$theta)
  s <- group_summaries(iw_data(15, 2, G = 120))
  expect_warning(oldw <- fit_invwishart(s$cov, n = s$nreps), "use 'nreps'")
  expect_identical(oldw$theta, fit_invwishart(s$cov, s$nreps)$theta)
  expect_error(fit_invgamma(ss, nreps = 4, n = 4, d = 1), "as 'nreps' only")
})

test_that("flat likelihoods: the fit reaches the maximum, its Hessian resolves the df", {
  # 1e5 groups with no spread beyond sampling: the df is barely determined
  # and the likelihood's curvature along it is some 1e-7 of the others'.
  # Reference: the Hessian by central differences of the gradient, and
  # one Newton step with it from the fit.  The inverse-gamma gradient is
  # written out with digamma(a + 3) - digamma(a) = 1/a + 1/(a + 1) +
  # 1/(a + 2) (h = 3 in every group): the digamma difference itself loses
  # the digits that the flat direction needs.
  cases <- list(
    iw = function() {
      set.seed(6)
      S <- stats::rWishart(1e5, 3, diag(2)) / 3
      nr <- rep(4L, 1e5)
      list(fit = fit_invwishart(S, nr), gr = function(t)
        .C("tGloglik", as.double(t), as.double(S), 100000L, 2L, nr,
           g = double(4), PACKAGE = "Quarvel")$g)
    },
    ig = function() {
      set.seed(5)
      ss <- rchisq(1e5, 6)
      nr <- rep(4L, 1e5)
      gr <- function(t) {
        a <- exp(t[1]); u <- ss / (2 * exp(t[2]))
        c(-a * (1e5 * (1 / a + 1 / (a + 1) + 1 / (a + 2)) - sum(log1p(u))),
          -sum((a + 3) * u / (1 + u) - 3))
      }
      list(fit = fit_invgamma(ss, nr, d = 2), gr = gr)
    })
  for (model in names(cases)) {
    case <- cases[[model]]()
    fit <- case$fit
    th <- unname(fit$theta)
    expect_true(fit$converged, label = model)
    expect_true(is.finite(th[1]), label = model)
    H <- jacobian_of(case$gr, th, h = 1e-5)
    H <- (H + t(H)) / 2
    newton_step <- solve(H, case$gr(th))
    # the old polish stopped 2% (inverse-Wishart) and 37% (inverse-gamma)
    # short in the df
    expect_lt(max(abs(newton_step)), 1e-5, label = model)
    flat <- function(m) min(eigen(m, symmetric = TRUE)$values)
    expect_equal(flat(unname(fit$hessian)), flat(H), tolerance = 0.02,
                 label = model)
  }
})
