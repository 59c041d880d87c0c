# The prior fits: the same numbers as the native entries, the natural
# scale by the documented rule, and standard errors from the Hessian.

test_that("fit_invgamma returns Fit_F's results on both scales", {
  set.seed(11)
  ss <- (1 / rgamma(150, 3, 2)) * rchisq(150, 6)
  n <- rep(c(3L, 4L, 5L), 50)
  for (method in c("BFGS", "Nelder-Mead")) {
    fit <- fit_invgamma(ss, n, d = 2, method = method)
    r <- .C("Fit_F", double(2), ss, 150L, 2L, n, 0L, fmin = double(1),
            est = double(2), fail = 0L, fncount = 0L, grcount = 0L,
            c(1L, 1L), as.integer(method == "BFGS"), gradient = double(2),
            hessian = double(4), PACKAGE = "Quarvel")
    expect_identical(unname(fit$theta), r$est)
    expect_identical(c(fit$shape, fit$scale), exp(r$est))
    expect_identical(fit$minimum, r$fmin)
    expect_identical(unname(fit$hessian), matrix(r$hessian, 2))
    expect_identical(fit$convergence, 0L)
    expect_identical(unname(fit$counts[1]), r$fncount)
    expect_identical(is.na(fit$counts[["gradient"]]), method == "Nelder-Mead")
    expect_equal(unname(vcov(fit)), solve(matrix(r$hessian, 2)))
    expect_equal(unname(fit$se), sqrt(diag(solve(matrix(r$hessian, 2)))))
  }
  # the truth is near: shape 3, scale 2
  expect_equal(c(fit$shape, fit$scale), c(3, 2), tolerance = 0.5)
})

test_that("fit_invwishart maps theta to nu and Lambda = T'T", {
  set.seed(12)
  dat <- simulate_invwishart(nu = 14, V = chol(solve(matrix(c(2, 0.5, 0.5, 1), 2))),
                             effects = rep(0, 150), nreps = 5)
  s <- group_summaries(dat)
  fit <- fit_invwishart(s$cov, s$nreps)
  th <- unname(fit$theta)
  expect_length(th, 4)
  expect_equal(fit$nu, 6 * (exp(th[1]) + 1))
  Tm <- matrix(c(exp(th[2]), 0, th[4], exp(th[3])), 2)
  expect_equal(fit$T, Tm)
  expect_equal(fit$Lambda, crossprod(Tm))
  expect_equal(fit$nu, 14, tolerance = 0.3)
  expect_equal(fit$Lambda, matrix(c(2, 0.5, 0.5, 1), 2), tolerance = 0.3)
  r <- .C("Fit_MVF", double(4), as.double(s$cov), 150L, 2L, s$nreps, 0L,
          fmin = double(1), est = double(4), 0L, 0L, 0L, rep(1L, 4), 1L,
          double(4), hessian = double(16), PACKAGE = "Quarvel")
  expect_identical(th, r$est)
  expect_identical(fit$minimum, r$fmin)
  # d = 1 takes a plain vector of variances
  v <- s$cov[1, 1, ]
  expect_identical(fit_invwishart(v, s$nreps)$theta,
                   fit_invwishart(array(v, c(1, 1, 150)), s$nreps)$theta)
})

test_that("the prior methods report both scales", {
  set.seed(13)
  ss <- (1 / rgamma(80, 4, 3)) * rchisq(80, 3)
  fit <- fit_invgamma(ss, 4)
  expect_identical(coef(fit), fit$theta)
  expect_identical(coef(fit, type = "natural"),
                   c(shape = fit$shape, scale = fit$scale))
  sm <- summary(fit)
  expect_equal(unname(sm$natural[, 2]), unname(c(fit$shape, fit$scale) * fit$se))
  expect_output(print(sm), "Natural scale")
  expect_output(print(fit), "shape a = ")
  given <- invwishart_prior(nu = 9, Lambda = diag(2))
  expect_output(print(given), "given")
  expect_identical(coef(given, "natural"),
                   c(nu = 9, "Lambda[1,1]" = 1, "Lambda[2,1]" = 0,
                     "Lambda[1,2]" = 0, "Lambda[2,2]" = 1))
  expect_error(vcov(given), "no covariance")
})
