# The R-facing fits sum over groups in chunks of a fixed size on
# quarvel_threads() threads: the same numbers at any thread count, and
# those of the plain serial sums to rounding.

# Ragged counts and several chunks of every model's passes (the chunks are
# some 26000 groups of sums of squares, some 6000 d = 2 matrices).
ragged_ss <- function(G, seed) {
  set.seed(seed)
  nreps <- sample(3:6, G, replace = TRUE)
  list(ss = rchisq(G, nreps - 1) / rgamma(G, 4, rate = 3), nreps = nreps)
}

ragged_stack <- function(G, d, seed) {
  set.seed(seed)
  nreps <- sample((d + 2):(d + 5), G, replace = TRUE)
  P <- stats::rWishart(G, 2 * d + 8, diag(d) / (2 * d + 8))
  S <- vapply(seq_len(G), function(g) {
    stats::rWishart(1, nreps[g] - 1, solve(P[, , g]))[, , 1] / (nreps[g] - 1)
  }, matrix(0, d, d))
  list(S = S, nreps = nreps, d = d)
}

with_threads <- function(k, expr) {
  withr::with_options(list(quarvel.threads = k), expr)
}

context_eval <- function(model, stats, nreps, d, par, threads) {
  .Call(Quarvel:::C_fit_context_check, as.double(stats), as.integer(nreps),
        as.integer(d), as.integer(model), as.double(par), as.integer(threads))
}

rel_diff <- function(x, y) max(abs(x - y)) / max(abs(y))

test_that("the fits of all three families are identical at 1, 2 and 8 threads", {
  u <- ragged_ss(1e5, 1)
  m <- ragged_stack(2.5e4, 2, 2)
  fits <- list(
    invgamma = function() fit_invgamma(u$ss, u$nreps, d = 1),
    invwishart = function() fit_invwishart(m$S, m$nreps),
    scaledshape = function() fit_scaledshape(S = m$S, nreps = m$nreps))
  for (family in names(fits)) {
    one <- with_threads(1, fits[[family]]())
    expect_true(one$converged, label = family)
    for (k in c(2, 8))
      expect_identical(with_threads(k, fits[[family]]()), one,
                       label = sprintf("%s at %d threads", family, k))
  }
})

test_that("chunked objectives and gradients agree with the plain ones", {
  u <- ragged_ss(1e5, 3)
  m <- ragged_stack(2.5e4, 3, 4)
  q <- 3 * 4 / 2 + 1
  cases <- list(
    list(model = 0L, stats = u$ss, nreps = u$nreps, d = 1L,
         par = c(0.7, -0.4)),
    list(model = 1L, stats = m$S, nreps = m$nreps, d = 3L,
         par = c(0.3, 0.1, -0.2, 0.05, 0.2, -0.1, 0.1)),
    list(model = 2L, stats = m$S, nreps = m$nreps, d = 3L,
         par = c(1.1, 0.1, -0.2, 0.05, 0.2, -0.1, 0.1)))
  for (cs in cases) {
    expect_length(cs$par, if (cs$model == 0L) 2L else q)
    at <- function(threads, stats = cs$stats, nreps = cs$nreps) {
      context_eval(cs$model, stats, nreps, cs$d, cs$par, threads)
    }
    plain <- at(-1)
    label <- sprintf("model %d", cs$model)
    # the context without threads is the plain sum bit for bit
    serial <- at(0)
    expect_identical(serial$value, plain$value, label = label)
    expect_identical(serial$gradient, plain$gradient, label = label)
    one <- at(1)
    for (k in c(2, 8)) expect_identical(at(k), one, label = label)
    expect_lt(abs(one$value - plain$value) / abs(plain$value), 1e-12)
    expect_lt(rel_diff(one$gradient, plain$gradient), 1e-12)
    # groups that fit in one chunk: the plain sums themselves
    few <- seq_len(500)
    small <- if (cs$model == 0L) cs$stats[few] else cs$stats[, , few]
    plain_small <- at(-1, small, cs$nreps[few])
    threaded_small <- at(8, small, cs$nreps[few])
    expect_identical(threaded_small$value, plain_small$value, label = label)
    expect_identical(threaded_small$gradient, plain_small$gradient,
                     label = label)
  }
})

test_that("the analytic Hessians match differences of the gradient", {
  u <- ragged_ss(1e5, 5)
  m2 <- ragged_stack(2e4, 2, 9)
  m3 <- ragged_stack(1.2e4, 3, 10)
  # model, data, parameters: moderate, large and small df; d = 2 and 3
  cases <- list(
    list(0L, u$ss, u$nreps, 1L, c(0.9, -0.3)),
    list(1L, m2$S, m2$nreps, 2L, c(0.3, 0.1, -0.2, 0.15)),
    list(1L, m2$S, m2$nreps, 2L, c(6, 0.1, -0.2, 0.15)),
    list(1L, m2$S, m2$nreps, 2L, c(-3, 0.5, 0.2, -0.3)),
    list(1L, m3$S, m3$nreps, 3L, c(0.3, 0.1, -0.2, 0.05, 0.2, -0.1, 0.1)),
    list(2L, m2$S, m2$nreps, 2L, c(1.1, 0.1, -0.2, 0.15)),
    list(2L, m2$S, m2$nreps, 2L, c(7, 0.1, -0.2, 0.15)),
    list(2L, m3$S, m3$nreps, 3L, c(1.1, 0.1, -0.2, 0.05, 0.2, -0.1, 0.1)))
  for (cs in cases) {
    model <- cs[[1]]
    par <- cs[[5]]
    q <- length(par)
    label <- sprintf("model %d, d = %d, theta_0 = %g", model, cs[[4]], par[1])
    at <- function(x, threads) context_eval(model, cs[[2]], cs[[3]], cs[[4]], x,
                                            threads)
    one <- at(par, 1L)
    expect_identical(at(par, 8L)$hessian, one$hessian, label = label)
    h <- 1e-5
    numeric <- vapply(seq_len(q), function(i) {
      e <- replace(double(q), i, h)
      (at(par + e, -1L)$gradient - at(par - e, -1L)$gradient) / (2 * h)
    }, double(q))
    expect_lt(rel_diff(one$hessian, as.vector(numeric)), 1e-6, label = label)
  }
})

test_that("the threaded bounded fit gives the serial fit's optimum", {
  u <- ragged_ss(1e5, 6)
  m <- ragged_stack(2.5e4, 2, 7)
  bounded <- function(model, stats, nreps, d, p, threads) {
    G <- length(nreps)
    .C(Quarvel:::C_Fit_bounded, as.integer(model), as.double(stats),
       as.integer(G), as.integer(d), as.integer(nreps), 0L, 1L, 0L,
       est = double(p), fmin = double(1), gradient = double(p),
       hessian = double(p * p), optim = integer(3), outcome = integer(8),
       limit = double(1 + if (model == 1L) d * d else 1L),
       evaluations = integer(2), threads = as.integer(threads))
  }
  cases <- list(list(0L, u$ss, u$nreps, 1L, 2L),
                list(1L, m$S, m$nreps, 2L, 4L))
  for (cs in cases) {
    serial <- do.call(bounded, c(cs, 0L))
    threaded <- do.call(bounded, c(cs, 4L))
    expect_identical(threaded$outcome[3], 1L)
    expect_lt(abs(threaded$fmin - serial$fmin) / abs(serial$fmin), 1e-12)
    # the optimum moves by rounding only, well inside a standard error
    se <- sqrt(diag(solve(matrix(serial$hessian, cs[[5]]))))
    expect_lt(max(abs(threaded$est - serial$est) / se), 1e-4)
  }
})

test_that("a long threaded fit stops within a second of a time limit", {
  # d = 30, 900 groups whose covariances spread (nu = 120): many chunks
  # of a dozen groups, seconds of search
  set.seed(8)
  s <- group_summaries(simulate_invwishart(nu = 4 * 30, V = diag(30),
                                           effects = rep(0, 900),
                                           nreps = 32))
  started <- proc.time()[["elapsed"]]
  cond <- tryCatch(with_threads(4, {
    setTimeLimit(elapsed = 1, transient = TRUE)
    on.exit(setTimeLimit(), add = TRUE)
    fit_invwishart(s$cov, s$nreps)
  }), error = function(e) e)
  setTimeLimit()
  expect_match(conditionMessage(cond), "elapsed time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 2.5)
})
