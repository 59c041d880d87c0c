# The inverse-Wishart covariance model: tloglik and tGloglik, and the fit
# Fit_MVF checked against R's optim driving the same optimisers.

npar <- function(d) d * (d + 1) / 2 + 1

tl <- function(par, S, n, d) {
  .C("tloglik", as.double(par), as.double(S), length(n), as.integer(d),
     as.integer(n), value = double(1), PACKAGE = "Quarvel")$value
}

tg <- function(par, S, n, d) {
  .C("tGloglik", as.double(par), as.double(S), length(n), as.integer(d),
     as.integer(n), gradient = double(length(par)),
     PACKAGE = "Quarvel")$gradient
}

fit_mvf <- function(S, n, d, method = 1L, start = rep(0, npar(d)),
                    mask = rep(1L, npar(d)), grcount = 0L) {
  q <- npar(d)
  .C("Fit_MVF", start = as.double(start), as.double(S), length(n),
     as.integer(d), as.integer(n), 0L, fmin = 0, est = double(q),
     fail = -1L, fncount = 0L, grcount = as.integer(grcount),
     mask = as.integer(mask), as.integer(method), gradient = double(q),
     hessian = double(q * q), PACKAGE = "Quarvel")
}

optim_control <- list(maxit = 10000, abstol = -1e200, reltol = 1e-8,
                      REPORT = 10, alpha = 1, beta = .5, gamma = 2)

# theta for nu and Lambda: the inverse of the parameter rule.
theta_of <- function(nu, Lambda) {
  d <- nrow(Lambda); U <- chol(Lambda)
  c(log(nu / (2 * d + 2) - 1), log(diag(U)),
    unlist(lapply(seq_len(d - 1), function(k) U[k, -(1:k)])))
}

# Stacked sample covariance matrices from the model: Sigma_g^-1 Wishart with
# nu - d - 1 degrees of freedom and scale Lambda^-1, then W_g Wishart with
# n_g - 1 degrees of freedom and scale Sigma_g, S_g = W_g / (n_g - 1).
sim_S <- function(nu, Lambda, n) {
  d <- nrow(Lambda)
  prec <- rWishart(length(n), nu - d - 1, solve(Lambda))
  unlist(lapply(seq_along(n), function(g) {
    rWishart(1, n[g] - 1, solve(prec[, , g]))[, , 1] / (n[g] - 1)
  }))
}

test_that("worked values and gradients", {
  expect_equal(tl(c(0, 0), 2, 5L, 1L), 4 * log(9) - log(12) - log(8 / 9),
               tolerance = 1e-14)
  expect_equal(tg(c(0, 0), 2, 5L, 1L),
               c(-2 * (-log(9) + 7 / 12), -44 / 9), tolerance = 1e-14)
  S <- c(2, .5, .5, 1)
  expect_equal(tl(rep(0, 4), S, 6L, 2L), 17.713423, tolerance = 1e-7)
  expect_equal(tg(rep(0, 4), S, 6L, 2L),
               c(9.2083864, -7.5941423, -6.4225941, -0.58577406),
               tolerance = 1e-7)
})

test_that("d = 1 gradient in Lambda has its closed form", {
  S <- c(0.7, 2.5, 1.2); n <- c(3L, 5L, 4L); th <- c(0.4, -0.3)
  nu <- 4 * (exp(th[1]) + 1); L <- exp(2 * th[2]); A <- L + (n - 1) * S
  expect_equal(tg(th, S, n, 1L)[2], -sum((nu - 2) - (nu + n - 3) * L / A),
               tolerance = 1e-13)
})

test_that("the entries write exactly one value and q gradient elements", {
  S <- c(2, .5, .5, 1)
  v <- .C("tloglik", rep(0, 4), S, 1L, 2L, 6L, value = c(0, NA, NA),
          NAOK = TRUE, PACKAGE = "Quarvel")$value
  expect_identical(v[2:3], c(NA_real_, NA_real_))
  g <- .C("tGloglik", rep(0, 4), S, 1L, 2L, 6L, g = rep(NA_real_, 6),
          NAOK = TRUE, PACKAGE = "Quarvel")$g
  expect_false(anyNA(g[1:4]))
  expect_identical(g[5:6], c(NA_real_, NA_real_))
})

test_that("gradient matches central differences of loglik, d = 1 to 5", {
  set.seed(21)
  for (d in 1:5) {
    q <- npar(d)
    n <- sample((d + 1):(d + 6), 6, replace = TRUE)
    th <- c(runif(1, -0.5, 1), runif(d, -0.4, 0.4), runif(q - 1 - d, -.5, .5))
    S <- sim_S(3 * d + 6, diag(d) + 0.3, n)
    gr <- tg(th, S, n, d)
    h <- 1e-5
    num <- vapply(seq_len(q), function(k) {
      e <- replace(numeric(q), k, h)
      (tl(th + e, S, n, d) - tl(th - e, S, n, d)) / (2 * h)
    }, 0)
    expect_true(all(abs(num - gr) <= 1e-6 * pmax(1, abs(gr))), label = d)
  }
})

test_that("Fit_MVF takes the same path as optim on tloglik and tGloglik", {
  set.seed(22)
  for (d in 1:3) {
    n <- sample((d + 1):(d + 5), 150, replace = TRUE)
    S <- sim_S(2 * d + 6, diag(d) * 2, n)
    for (m in c("BFGS", "Nelder-Mead")) {
      fit <- fit_mvf(S, n, d, method = as.integer(m == "BFGS"))
      ref <- optim(rep(0, npar(d)), tl, tg, S = S, n = n, d = d, method = m,
                   control = optim_control)
      expect_identical(fit$est, ref$par)
      expect_identical(fit$fmin, ref$value)
      expect_identical(fit$fail, ref$convergence)
      expect_identical(fit$fncount, unname(ref$counts[1]))
      if (m == "BFGS") expect_identical(fit$grcount, unname(ref$counts[2]))
      expect_identical(fit$gradient, tg(fit$est, S, n, d))
    }
  }
})

test_that("outputs have q elements and the Hessian is exactly symmetric", {
  set.seed(23)
  n <- rep(4L, 60)
  one <- fit_mvf(sim_S(8, matrix(1), n), n, 1L)
  expect_length(one$est, 2); expect_length(one$hessian, 4)
  S <- sim_S(10, diag(2), n)
  fit <- fit_mvf(S, n, 2L)
  H <- matrix(fit$hessian, 4)
  expect_identical(H, t(H))
  expect_identical(fit$start, fit$est)
  ref <- optimHess(fit$est, tl, tg, S = S, n = n, d = 2L)
  expect_equal(H, unname(ref), tolerance = 1e-4)
})

test_that("Nelder-Mead leaves grcount alone and ignores the mask", {
  set.seed(24)
  n <- rep(5L, 40); S <- sim_S(10, diag(2), n)
  a <- fit_mvf(S, n, 2L, method = 0L, grcount = -5L)
  b <- fit_mvf(S, n, 2L, method = 0L, mask = rep(0L, 4), grcount = -5L)
  expect_identical(a$grcount, -5L)
  expect_identical(a[c("est", "fmin", "fncount", "hessian")],
                   b[c("est", "fmin", "fncount", "hessian")])
  held <- fit_mvf(S, n, 2L, start = c(0, 0, 0, 0.5), mask = c(1L, 1L, 1L, 0L))
  expect_identical(held$est[4], 0.5)
})

test_that("a non-finite start is an R error, repeatedly, and R carries on", {
  S <- c(1, 2, 3); n <- c(3L, 1L, 4L)   # one replicate: value not finite
  expect_false(is.finite(tl(c(0, 0), S, n, 1L)))
  for (i in 1:50) {
    expect_error(fit_mvf(S, n, 1L, method = 1L), "not finite")
    expect_error(fit_mvf(S, n, 1L, method = 0L), "cannot be evaluated")
  }
  expect_identical(fit_mvf(S, c(3L, 2L, 4L), 1L)$fail, 0L)
})

test_that("the fit recovers the generating nu and Lambda", {
  set.seed(25)
  d <- 3L; G <- 3000
  nu <- 14; Lambda <- matrix(c(2, .6, .3, .6, 1.5, -.4, .3, -.4, 1), 3)
  n <- sample(4:7, G, replace = TRUE)
  S <- sim_S(nu, Lambda, n)
  truth <- theta_of(nu, Lambda)
  fit <- fit_mvf(S, n, d)
  expect_identical(fit$fail, 0L)
  se <- sqrt(diag(solve(matrix(fit$hessian, npar(d)))))
  expect_true(all(abs(fit$est - truth) < 4 * se))
})

test_that("a long fit stops soon after a time limit, and R carries on", {
  set.seed(9)
  d <- 15L; n <- rep(20L, 10000)
  # a fit of over 5 s on one thread (threads are timed in test-fit-threads.R)
  S <- array(sim_S(40, diag(d), n), c(d, d, length(n)))
  withr::local_options(quarvel.threads = 1L)
  withr::defer(setTimeLimit())
  for (method in c("BFGS", "Nelder-Mead")) {
    started <- proc.time()[["elapsed"]]
    err <- tryCatch({
      setTimeLimit(elapsed = 2, transient = TRUE)
      fit_invwishart(S, n, method = method)
    }, error = function(e) e)
    setTimeLimit()
    expect_match(conditionMessage(err), "elapsed time limit")
    # Checked before every objective and gradient evaluation, within the
    # groups of one, and before every gradient of the Hessian: a second at
    # most on an ordinary machine, with room for a slow one.
    expect_lt(proc.time()[["elapsed"]] - started, 2 + 4)
  }
  expect_identical(fit_mvf(c(1, 2, 3), c(3L, 2L, 4L), 1L)$fail, 0L)
})

# ---- precision along rays of growing nu ---------------------------------

# loglik as designed (determinants and lgamma sums), evaluated with Rmpfr at
# a working precision that leaves about 200 bits after the cancellation of
# terms of size nu log nu.  Vectorised over the groups: each matrix is a
# list of its upper elements, each an mpfr vector over the groups; d <= 3.
mpfr_loglik <- function(th, S, n, d, prec) {
  mp <- function(x) Rmpfr::mpfr(x, prec)
  th <- mp(th)
  el <- function(A, i, j) A[[min(i, j)]][[max(i, j)]]
  mdet <- function(A) {
    if (d == 1) return(el(A, 1, 1))
    if (d == 2) return(el(A, 1, 1) * el(A, 2, 2) - el(A, 1, 2)^2)
    el(A, 1, 1) * (el(A, 2, 2) * el(A, 3, 3) - el(A, 2, 3)^2) -
      el(A, 1, 2) * (el(A, 1, 2) * el(A, 3, 3) - el(A, 2, 3) * el(A, 1, 3)) +
      el(A, 1, 3) * (el(A, 1, 2) * el(A, 2, 3) - el(A, 2, 2) * el(A, 1, 3))
  }
  lmg <- function(x) {
    s <- d * (d - 1) / 4 * log(Rmpfr::Const("pi", prec))
    for (l in 0:(d - 1)) s <- s + lgamma(x - l / 2)
    s
  }
  nu <- (2 * d + 2) * (exp(th[1]) + 1)
  T <- lapply(1:d, function(i) lapply(1:d, function(j) mp(0)))
  for (k in 1:d) T[[k]][[k]] <- exp(th[k + 1])
  m <- d + 2
  for (k in seq_len(d - 1)) for (j in (k + 1):d) {
    T[[k]][[j]] <- th[m]; m <- m + 1
  }
  k <- mp(n - 1)
  L <- W <- A <- list()
  for (i in 1:d) {
    L[[i]] <- W[[i]] <- A[[i]] <- list()
    for (j in i:d) {
      L[[i]][[j]] <- Reduce(`+`, lapply(1:d, function(l) T[[l]][[i]] * T[[l]][[j]]))
      W[[i]][[j]] <- k * mp(S[seq(i + d * (j - 1), by = d * d, length.out = length(n))])
      A[[i]][[j]] <- L[[i]][[j]] + W[[i]][[j]]
    }
  }
  a3 <- (nu - d - 1) / 2
  -sum(lmg(a3 + k / 2) - lmg(k / 2) - lmg(a3) + (n - d - 2) / 2 * log(mdet(W)) +
         a3 * log(mdet(L)) - (a3 + k / 2) * log(mdet(A)))
}

# theta on the ray nu -> infinity with the prior mean Lambda/(nu - 2d - 2)
# held at Sigma0: theta[0] = t0, T = sqrt(c) chol(Sigma0).
theta_on_ray <- function(t0, Sigma0) {
  d <- nrow(Sigma0); U <- sqrt((2 * d + 2) * exp(t0)) * chol(Sigma0)
  c(t0, log(diag(U)), unlist(lapply(seq_len(d - 1), function(k) U[k, -(1:k)])))
}

# -log-likelihood of W_g ~ Wishart(n_g - 1, Sigma0), the limit nu = Inf.
wishart_limit <- function(S, n, Sigma0) {
  d <- nrow(Sigma0)
  -sum(vapply(seq_along(n), function(g) {
    k <- n[g] - 1; W <- k * matrix(S[(g - 1) * d * d + seq_len(d * d)], d)
    (k - d - 1) / 2 * determinant(W)$modulus - sum(diag(solve(Sigma0, W))) / 2 -
      k * d / 2 * log(2) - k / 2 * determinant(Sigma0)$modulus -
      sum(lgamma(k / 2 - (0:(d - 1)) / 2)) - d * (d - 1) / 4 * log(pi)
  }, 0))
}

ray_cases <- list(
  list(Sigma0 = matrix(1.7), n = c(3L, 5L, 4L)),
  list(Sigma0 = matrix(c(1.5, .3, .3, .8), 2), n = c(3L, 4L, 6L)),
  list(Sigma0 = matrix(c(2, .6, .3, .6, 1.5, -.4, .3, -.4, 1), 3),
       n = c(4L, 5L, 7L)))

test_that("loglik and Gloglik match a high-precision evaluation up to nu = 1e300", {
  skip_if_not_installed("Rmpfr")
  set.seed(31)
  for (case in ray_cases) {
    d <- nrow(case$Sigma0); n <- case$n
    S <- unlist(lapply(n, function(k)
      rWishart(1, k - 1, case$Sigma0)[, , 1] / (k - 1)))
    for (t0 in c(-300, -30, 0, 30, 300, 690)) {
      th <- theta_on_ray(t0, case$Sigma0)
      prec <- 300 + ceiling(max(t0, 0) / log(2))
      ref <- as.numeric(mpfr_loglik(th, S, n, d, prec))
      expect_lt(abs(tl(th, S, n, d) - ref) / abs(ref), 1e-13)
      if (t0 %in% c(-30, 690)) {
        # Central differences at a step far below double resolution.
        step <- 1e-40; prec <- prec + 200
        num <- vapply(seq_along(th), function(k) {
          up <- down <- Rmpfr::mpfr(th, prec)
          up[k] <- up[k] + step; down[k] <- down[k] - step
          as.numeric((mpfr_loglik(up, S, n, d, prec) -
                        mpfr_loglik(down, S, n, d, prec)) / (2 * step))
        }, 0)
        gr <- tg(th, S, n, d)
        expect_lt(max(abs(gr - num)) / max(abs(num)), 1e-13,
                  label = sprintf("d = %d, t0 = %g", d, t0))
      }
    }
    # The limit: every group's covariance equal to the prior mean.
    limit <- wishart_limit(S, n, case$Sigma0)
    expect_equal(tl(theta_on_ray(690, case$Sigma0), S, n, d), limit,
                 tolerance = 1e-13)
    expect_equal(tl(theta_on_ray(30, case$Sigma0), S, n, d), limit,
                 tolerance = 1e-10)
  }
})
