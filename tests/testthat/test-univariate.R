# Fit of the inverse-gamma prior to per-group sums of squares (Fit_F),
# checked against R's optim driving the same optimisers on the same model
# written in R.

nll_ev <- function(th, ss, n, d) {
  a <- exp(th[1]); b <- exp(th[2])
  h <- d * (n - 1) / 2; u <- ss / (2 * b)
  -sum(lgamma(a + h) - lgamma(h) - lgamma(a) - log(2 * b) +
         (h - 1) * log(u) - (a + h) * log(1 + u))
}

grad_ev <- function(th, ss, n, d) {
  a <- exp(th[1]); b <- exp(th[2])
  h <- d * (n - 1) / 2; u <- ss / (2 * b)
  c(-a * sum(digamma(a + h) - digamma(a) - log(1 + u)),
    -b * sum((a + h) * ss / (2 * b * b + ss * b) - h / b))
}

fit_f <- function(ss, n, d = 1L, method = 1L, start = c(0, 0),
                  mask = c(1L, 1L), grcount = 0L) {
  .C("Fit_F", start = as.double(start), as.double(ss), length(ss),
     as.integer(d), as.integer(n), 0L, fmin = 0, est = double(2),
     fail = -1L, fncount = 0L, grcount = as.integer(grcount),
     mask = as.integer(mask), as.integer(method), gradient = double(2),
     hessian = double(4), PACKAGE = "Quarvel")
}

optim_control <- list(maxit = 10000, abstol = -1e200, reltol = 1e-8,
                      REPORT = 10, alpha = 1, beta = .5, gamma = 2)

# Sums of squares from the model: precision gamma(a, rate b), then SS over
# the variance chi-square with d(n - 1) degrees of freedom.
sim_ss <- function(G, a, b, d, n) {
  rchisq(G, d * (n - 1)) / rgamma(G, a, rate = b)
}

test_that("Fit_F agrees with optim on the same objective, both methods", {
  set.seed(11)
  d <- 2L; n <- sample(2:6, 300, replace = TRUE)
  ss <- sim_ss(300, 3, 2, d, n)
  for (m in c("BFGS", "Nelder-Mead")) {
    fit <- fit_f(ss, n, d, method = as.integer(m == "BFGS"))
    ref <- optim(c(0, 0), nll_ev, grad_ev, ss = ss, n = n, d = d,
                 method = m, control = optim_control)
    expect_equal(fit$est, ref$par, tolerance = 1e-6)
    expect_equal(fit$fmin, ref$value, tolerance = 1e-10)
    expect_identical(fit$fail, ref$convergence)
    expect_equal(fit$gradient, grad_ev(fit$est, ss, n, d), tolerance = 1e-8)
    expect_equal(fit$hessian,
                 c(optimHess(fit$est, nll_ev, grad_ev, ss = ss, n = n, d = d)),
                 tolerance = 1e-4)
    expect_identical(fit$hessian[2], fit$hessian[3])
  }
})

test_that("BFGS leaves the estimates in start and honours the mask", {
  set.seed(12)
  n <- rep(4L, 100); ss <- sim_ss(100, 2, 1, 1, n)
  fit <- fit_f(ss, n)
  expect_identical(fit$start, fit$est)
  expect_gt(fit$grcount, 0L)
  held <- fit_f(ss, n, start = c(0, 0.25), mask = c(1L, 0L))
  expect_identical(held$est[2], 0.25)
})

test_that("Nelder-Mead leaves grcount alone and ignores the mask", {
  set.seed(13)
  n <- rep(3L, 80); ss <- sim_ss(80, 2, 1, 1, n)
  a <- fit_f(ss, n, method = 0L, grcount = -77L)
  b <- fit_f(ss, n, method = 0L, mask = c(0L, 0L), grcount = -77L)
  expect_identical(a$grcount, -77L)
  expect_identical(a[c("est", "fmin", "fncount", "gradient", "hessian")],
                   b[c("est", "fmin", "fncount", "gradient", "hessian")])
})

test_that("a non-finite start is an R error, repeatedly, and R carries on", {
  ss <- c(1, 2, 3); n <- c(3L, 1L, 4L)   # one replicate: value +Inf
  for (i in 1:50) {
    expect_error(fit_f(ss, n, method = 1L), "not finite")
    expect_error(fit_f(ss, n, method = 0L), "cannot be evaluated")
  }
  expect_identical(fit_f(ss, c(3L, 2L, 4L))$fail, 0L)
})

test_that("the fit recovers the generating shape and scale", {
  set.seed(14)
  G <- 4000; a <- 4; b <- 3; d <- 1L
  n <- sample(3:6, G, replace = TRUE)
  ss <- sim_ss(G, a, b, d, n)
  for (m in 1:0) {
    fit <- fit_f(ss, n, d, method = m)
    expect_identical(fit$fail, 0L)
    se <- sqrt(diag(solve(matrix(fit$hessian, 2))))
    expect_true(all(abs(fit$est - log(c(a, b))) < 4 * se))
  }
})

test_that("null data give no spurious minimum at a huge shape", {
  # Groups that vary no more than sampling explains: the likelihood is
  # nearly flat towards a = Inf at the data's variance.  An objective that
  # loses its digits at large a shows a spurious minimum there (it once
  # stopped at a = 4.7e15, b/a = 0.28, 58000 units below the truth).
  set.seed(117)
  Y <- matrix(rnorm(3000), 1000, 3)
  ss <- rowSums((Y - rowMeans(Y))^2); n <- rep(3L, 1000)
  fit <- fit_f(ss, n)
  expect_equal(exp(fit$est[2] - fit$est[1]), 1, tolerance = 0.05)
  s2 <- mean(ss) / 2
  limit <- -sum(dchisq(ss / s2, 2, log = TRUE) - log(s2))  # a = Inf
  expect_lt(abs(fit$fmin - limit), 0.01)
  expect_equal(fit$fmin, nll_ev(fit$est, ss, n, 1), tolerance = 1e-12)
})
