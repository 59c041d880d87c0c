# Faults of the fits and of their reports: singular covariances judged on
# each group's own scale, flat inverse-Wishart fits that finish, the
# residual df the pooled tests need, printing at the edges, and masks that
# every run of a study's fit keeps.

qv <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Quarvel")

pd_flags <- function(mats) {
  S <- simplify2array(mats)
  Quarvel:::positive_definite_flags(S, dim(S)[1], dim(S)[3])
}

# The warnings an expression gives, and its value.
with_warnings <- function(expr) {
  seen <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

# A symmetric matrix of the given eigenvalues in a random basis, its
# coordinates then rescaled by 10^scales.
spd_matrix <- function(eigenvalues, scales) {
  d <- length(eigenvalues)
  Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
  S <- Q %*% diag(eigenvalues, d) %*% t(Q)
  S <- (S + t(S)) / 2
  D <- diag(10^scales, d)
  D %*% S %*% D
}

# ---- 1. singularity on each group's own scale --------------------------------

test_that("full rank of any scale is positive definite; rank below d is not", {
  set.seed(1)
  # the smallest eigenvalue of the correlation matrix sets the rank; the
  # units of the coordinates do not
  cases <- expand.grid(smallest = c(1e-2, 1e-8, 1e-12, 0), d = 2:4,
                       spread = c(0, 8))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    ev <- c(rep(1, cs$d - 1), cs$smallest)
    scales <- runif(cs$d, -cs$spread, cs$spread)
    S <- spd_matrix(ev, scales)
    want <- cs$smallest > 0
    expect_identical(pd_flags(list(S)), want, info = paste(cs, collapse = " "))
    expect_identical(Quarvel:::is_positive_definite(S), want)
  }
  # exact dependence, non-finite values, a zero or negative variance
  x <- matrix(rnorm(12), 4, 3)
  dep <- cov(cbind(x[, 1:2], x[, 1] - 2 * x[, 2]))
  bad <- list(dep, matrix(c(1, 1, 1, 1), 2), matrix(c(1, 0, 0, 0), 2),
              matrix(c(1, 0, 0, -1), 2), matrix(c(NaN, 0, 0, 1), 2),
              matrix(c(Inf, 0, 0, 1), 2))
  for (S in bad) {
    d <- nrow(S)
    expect_false(pd_flags(list(S)), info = paste(S, collapse = " "))
  }
})

test_that("the report's group is full rank, and given priors follow suit", {
  # normal data, d = 3, n = 4: one group in 5000 has a pivot share of 9e-11
  set.seed(12000007)
  x <- lapply(1:5000, function(g) matrix(rnorm(12), 4, 3))
  res <- with_warnings(analyse_groups(x))
  expect_false(any(grepl("singular", res$warnings)))
  expect_false(anyNA(res$value$table$HT2))
  S <- group_summaries(x[1924])$cov[, , 1]
  expect_lt(rcond(cov2cor(S)), 1e-10)
  expect_s3_class(invwishart_prior(nu = 10, Lambda = S), "quarvel_prior")
  expect_s3_class(fit_invwishart(group_summaries(x)$cov, 4), "quarvel_prior")
  expect_error(invwishart_prior(nu = 10, Lambda = matrix(1, 3, 3)),
               "symmetric positive definite")
})

test_that("PoHT2 and HT2 do not change under invertible coordinate maps", {
  set.seed(5)
  d <- 3
  dat <- simulate_invwishart(nu = 14, V = diag(d) + 0.2,
                             effects = c(rep(1, 60), rep(0, 540)), nreps = 5)
  ref <- analyse_groups(dat)
  Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
  maps <- list(rotation = Q, rescaling = diag(c(1e-3, 1, 1e4)),
               both = Q %*% diag(c(1e-3, 1, 1e4)))
  for (k in names(maps)) {
    A <- maps[[k]]
    res <- analyse_groups(lapply(dat, function(m) m %*% A))
    for (s in c("PoHT2_pval", "HT2_pval"))
      expect_equal(res$table[[s]], ref$table[[s]], tolerance = 1e-8,
                   info = paste(k, s))
    expect_equal(res$prior_iw$nu, ref$prior_iw$nu, tolerance = 1e-8)
    expect_equal(res$prior_iw$Lambda, t(A) %*% ref$prior_iw$Lambda %*% A,
                 tolerance = 1e-8, info = k)
  }
})

test_that("the whitened fit's gradient and Hessian are those of the data", {
  # correlated coordinates of scales 1e-2 to 1e3: the fit works whitened
  # and takes its gradient and Hessian back by the chain rule
  set.seed(6)
  d <- 3
  dat <- simulate_invwishart(nu = 12, V = diag(d), effects = double(800),
                             nreps = 5)
  A <- matrix(c(1, 0.9, 0.8, 0, 1e-2, 0.5, 0, 0, 1e3), 3)
  s <- group_summaries(lapply(dat, function(m) m %*% A))
  fit <- fit_invwishart(s$cov, s$nreps)
  expect_true(fit$converged)
  gr <- function(th) {
    qv("tGloglik", as.double(th), as.double(s$cov), length(s$nreps), 3L,
       as.integer(s$nreps), value = double(7))$value
  }
  th <- fit$theta
  h <- 1e-5 * pmax(1, abs(th))
  H <- sapply(seq_along(th), function(i) {
    e <- replace(numeric(7), i, h[i])
    (gr(th + e) - gr(th - e)) / (2 * h[i])
  })
  H <- (H + t(H)) / 2
  e <- 1 / sqrt(abs(diag(fit$hessian)))
  expect_lt(max(abs(e * t(e * (fit$hessian - H)))), 1e-5)
  expect_lt(max(abs(e * (fit$gradient - gr(th)))), 1e-8)
  expect_identical(fit$hessian, t(fit$hessian))
})

test_that("a rotated covariance of condition 1e8 loses no group", {
  # inverse-Wishart covariances around diag(1, 1e-4, 1e-8), seen in
  # principal axes and rotated: the fixed pivot share 1e-10 took 46 of
  # these 2000 groups out in the rotated coordinates
  set.seed(2)
  G <- 2000
  d <- 3
  n <- 4
  nu <- 14
  Q <- qr.Q(qr(matrix(rnorm(d * d), d)))
  W <- rWishart(G, nu, diag(1 / c(1, 1e-4, 1e-8)))
  axes <- lapply(seq_len(G), function(g)
    matrix(rnorm(n * d), n, d) %*% chol(solve(W[, , g]) * (nu - d - 1)))
  rotated <- lapply(axes, function(z) z %*% t(Q))
  # (the scaled-shape fit has warnings of its own on data like these)
  ra <- with_warnings(analyse_groups(axes))
  rr <- with_warnings(analyse_groups(rotated))
  expect_false(any(grepl("singular", c(ra$warnings, rr$warnings))))
  a <- ra$value
  r <- rr$value
  expect_false(anyNA(r$table$HT2))
  expect_equal(r$prior_iw$nu, a$prior_iw$nu, tolerance = 1e-7)
  La <- a$prior_iw$Lambda
  scale <- sqrt(diag(La) %o% diag(La))
  expect_lt(max(abs(t(Q) %*% r$prior_iw$Lambda %*% Q - La) / scale), 1e-7)
  expect_equal(r$table$PoHT2_pval, a$table$PoHT2_pval, tolerance = 1e-7)
  # HT2 inverts each group's own covariance, whose condition in the
  # rotated coordinates (up to 1e14 here) bounds its accuracy
  s <- group_summaries(axes)
  kappa_g <- apply(s$cov, 3, function(m) kappa(m, exact = TRUE))
  ok <- kappa_g < 1e10
  expect_gt(mean(ok), 0.8)
  expect_equal(r$table$HT2_pval[ok], a$table$HT2_pval[ok], tolerance = 1e-5)
})

# ---- 2. a flat likelihood the inverse-Wishart fit finishes -------------------

test_that("flat likelihoods: the inverse-Wishart fit at d = 1 is the IG one", {
  # 2a = nu - 2 at d = 1: the same likelihood of the same sums of squares.
  # The report's data: no spread beyond sampling to speak of, and an
  # optimum at a third of the start's df, where the profile in log df is
  # concave and no Newton or BFGS step gains.
  cases <- data.frame(seed = c(200107, 3, 4, 5), a = c(10, 30, 100, 1e6),
                      n = c(3, 2, 4, 3), G = c(500, 2000, 500, 300))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set.seed(cs$seed)
    s2 <- 1 / rgamma(cs$G, cs$a, cs$a)
    Y <- sqrt(s2) * matrix(rnorm(cs$G * cs$n), cs$G)
    ss <- rowSums((Y - rowMeans(Y))^2)
    iw <- fit_invwishart(ss / (cs$n - 1), cs$n)
    ig <- fit_invgamma(ss, cs$n, d = 1)
    info <- paste("case", i)
    expect_true(iw$converged, info = info)
    expect_true(ig$converged, info = info)
    expect_identical(iw$infinite_df, ig$infinite_df, info = info)
    expect_equal(iw$minimum, ig$minimum, tolerance = 1e-10, info = info)
    expect_equal(iw$nu, 2 * ig$shape + 2, tolerance = 1e-5, info = info)
    ig_mean <- if (ig$infinite_df) ig$prior_variance else
      ig$scale / (ig$shape - 1)
    expect_equal(drop(iw$mean_cov), ig_mean, tolerance = 1e-5, info = info)
  }
  expect_equal(iw$nu, Inf)
})

# ---- 3. the information the pooled tests need ------------------------------

test_that("fits with too little information for the pooled tests warn", {
  withr::local_options(quarvel.information_warning = TRUE)
  # the measured limits: a sum of squared residual df of about 8000, and
  # 10 groups (bench/bench-small-df.R)
  cases <- data.frame(
    model = c("ig", "ig", "ig", "ig", "ig", "ig", "iw", "iw", "iw"),
    d = c(1, 1, 1, 1, 1, 2, 2, 2, 3),
    G = c(1000, 8000, 500, 2000, 5, 2000, 400, 500, 12),
    n = c(2, 2, 3, 3, 41, 2, 5, 5, 31),
    warns = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set.seed(100 + i)
    info <- paste(cs, collapse = " ")
    fit <- function() {
      if (cs$model == "ig") {
        ss <- rchisq(cs$G, cs$d * (cs$n - 1)) / rgamma(cs$G, 3, 2)
        fit_invgamma(ss, cs$n, d = cs$d)
      } else {
        s <- group_summaries(simulate_invwishart(
          nu = 2 * cs$d + 8, V = diag(cs$d), effects = double(cs$G),
          nreps = cs$n))
        fit_invwishart(s$cov, s$nreps)
      }
    }
    if (cs$warns) {
      expect_warning(f <- fit(), class = "quarvel_information_warning")
      expect_output(print(f), "anti-conservative", info = info)
    } else {
      expect_no_warning(f <- fit())
      expect_false(any(grepl("anti-conservative", capture.output(print(f)))),
                   info = info)
    }
    k <- if (cs$model == "ig") cs$d * (cs$n - 1) else cs$n - 1
    expect_equal(f$df_squares, cs$G * k^2, info = info)
  }
  # uneven groups: the squares add up
  ss <- rchisq(300, 3)
  n <- rep(c(2, 5, 7), 100)
  expect_warning(f <- fit_invgamma(ss, n, d = 1), "summed, are 5300;")
  expect_equal(f$df_squares, sum((n - 1)^2))
  # two groups do not pass silently, in an analysis either; the option
  # leaves it to the note
  set.seed(3)
  two <- lapply(1:2, function(g) matrix(rnorm(8), 4, 2))
  w <- with_warnings(analyse_groups(two))$warnings
  expect_length(grep("only 2 groups", w), 2L)
  withr::local_options(quarvel.information_warning = FALSE)
  expect_no_warning(f <- fit_invgamma(c(1, 2, 3), 3, d = 1))
  expect_output(print(f), "Only 3 groups: PoUT2 may be anti-conservative")
})

# ---- 4. printing at the edges ----------------------------------------------

test_that("an infinite-df inverse-gamma prior prints its variance", {
  given <- invgamma_prior(Inf, variance = 2)
  out <- capture.output(print(given))
  expect_match(out[2], "prior variance \\(the limit of b/a\\) = 2$")
  expect_false(any(grepl("NaN", out)))
  set.seed(4)
  fit <- fit_invgamma(rchisq(3000, 4) * 1.3, 5, d = 1)
  expect_true(fit$infinite_df)
  expect_output(print(fit), sprintf("\\(the limit of b/a\\) = %s",
                                    format(fit$prior_variance, digits = 4)))
  expect_output(print(summary(fit)), "none: the limit of infinite prior df")
  finite <- invgamma_prior(2, scale = 3)
  expect_output(print(finite), "prior variance b/a = 1.5$")
})

test_that("standard errors that mean nothing are not shown as if they did", {
  set.seed(5)
  ss <- rchisq(2000, 3) / rgamma(2000, 3, 2)
  fit <- fit_invgamma(ss, 4, d = 1)
  expect_null(summary(fit)$se_caveat)
  out <- capture.output(print(summary(fit)))
  expect_false(any(grepl("Standard errors:", out)))
  # the report's fit: on its bound, theta0 = -64 with a standard error of
  # 5e11; at df that cannot be told from infinite; not verified
  edges <- list(
    list(theta0 = -64, se0 = 5e11, on_bound = TRUE, converged = TRUE,
         text = "not meaningful: on the bound shape a = 0", na = TRUE),
    list(theta0 = -64, se0 = 5e11, on_bound = FALSE, converged = FALSE,
         text = "not meaningful: on the bound shape a = 0", na = TRUE),
    list(theta0 = 16, se0 = 3e8, on_bound = FALSE, converged = TRUE,
         text = "cannot be told from", na = TRUE),
    list(theta0 = 1, se0 = 0.2, on_bound = FALSE, converged = FALSE,
         text = "not reliable: the fit could not be verified", na = FALSE))
  for (e in edges) {
    f <- fit
    f$theta[1] <- e$theta0
    f$se[1] <- e$se0
    f$on_bound <- e$on_bound
    f$converged <- e$converged
    sm <- summary(f)
    expect_output(print(sm), e$text)
    expect_identical(all(is.na(sm$table[, "Std. Error"])), e$na)
    expect_identical(all(is.na(sm$natural[, "Std. Error"])), e$na)
  }
  # the inverse-Wishart bound says its own
  s <- group_summaries(simulate_invwishart(nu = 8, V = diag(2),
                                           effects = double(300), nreps = 4))
  iw <- fit_invwishart(s$cov, s$nreps)
  iw$on_bound <- TRUE
  expect_output(print(summary(iw)), "on the bound nu = 2d \\+ 2 = 6")
})

# ---- 5. masks: every run keeps the fixed parameters -------------------------

# A study's data sets with the analysis of each (SimSets, keeping no
# progress file, so that the first data set is simulate_invgamma()'s):
# model 2 draws inverse-gamma variances (shape, scale), d coordinates.
study_sets <- function(mask, shape, scale, d = 2L, G = 200L, nsim = 3L,
                       n = 4L, method = 1L) {
  q <- d * (d + 1) / 2 + 1
  r <- qv("SimSets", 2L, c(shape, scale), double(0), 0L, as.integer(mask),
          as.integer(method), as.integer(nsim), as.integer(d),
          rep(as.integer(n), G), as.integer(G), double(G), 0.05, 1L, 0L,
          mvfest = double(nsim * q), fest = double(nsim * 2),
          fdrsets = double(8 * nsim), curvesum = double(8 * G),
          fitinfo = integer(12 * nsim))
  list(theta = matrix(r$mvfest, q), ig = matrix(r$fest, 2),
       info = matrix(r$fitinfo, 12))
}

test_that("a study's mask holds its parameters in the rescues too", {
  # SimNorm_IG, BFGS, d = 2, the off-diagonal T[1,2] fixed at its start 0:
  # the first run from zeros verifies on the free parameters at unit
  # scale; the data's scale 1e8 sends every fit to the rescues
  for (scale in c(2, 1e8)) {
    set.seed(17)
    got <- study_sets(c(1L, 1L, 1L, 0L), shape = 3, scale = scale)
    expect_identical(got$theta[4, ], c(0, 0, 0), info = scale)
    expect_identical(got$info[4, ], c(1L, 1L, 1L), info = scale)
    expect_identical(got$info[3, ] == 1L, rep(scale > 2, 3), info = scale)
    expect_identical(got$info[5, ], c(0L, 0L, 0L))
  }
  # the rescued fit is the constrained optimum of the first data set
  set.seed(17)
  dat <- simulate_invgamma(shape = 3, scale = 1e8, d = 2, effects = double(200),
                           nreps = 4)
  S <- group_summaries(dat)$cov
  f <- function(th3) qv("tloglik", c(th3, 0), as.double(S), 200L, 2L,
                        rep(4L, 200), value = double(1))$value
  ref <- optim(got$theta[1:3, 1] + 0.05, f, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 1000))
  expect_lte(f(got$theta[1:3, 1]), ref$value + 1e-9 * abs(ref$value))
  expect_equal(got$theta[1:3, 1], ref$par, tolerance = 1e-4)
  # a fixed df, and the inverse-gamma fit's own mask (its first two)
  set.seed(18)
  held <- study_sets(c(0L, 1L, 1L, 1L), shape = 3, scale = 1e8)
  expect_identical(held$theta[1, ], c(0, 0, 0))
  expect_identical(held$ig[1, ], c(0, 0, 0))
  expect_identical(held$info[c(4, 9), ], matrix(1L, 2, 3))
  # Nelder-Mead takes no mask: nothing is held
  set.seed(17)
  nm <- study_sets(c(1L, 1L, 1L, 0L), shape = 3, scale = 2, method = 0L)
  expect_true(all(nm$theta[4, ] != 0))
})
