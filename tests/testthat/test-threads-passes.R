# The analysis' native passes over the groups on threads: the scaled-shape
# statistics, the families' log-likelihoods on one footing and the
# positive-definiteness flags, each identical at any thread count and
# equal to the plain single-pass values.  The stacks are large enough to
# cut into several chunks.

passes_call <- function(name, ...) {
  .Call(name, ..., PACKAGE = "Quarvel")
}

# G groups of sample covariances around Sigma with ragged replicate
# counts (d + 2 .. d + 6) and means.
ragged_groups <- function(G, d) {
  Sigma <- diag(d) + 0.4
  list(S = stats::rWishart(G, d + 4, Sigma) / (d + 4),
       nreps = sample(d + 2:6, G, replace = TRUE),
       mean = matrix(rnorm(G * d, sd = 0.5), G, d), Sigma = Sigma)
}

rel_diff <- function(x, y) max(abs(x - y)) / max(abs(y))

at_thread_counts <- function(f) lapply(c(1L, 2L, 8L), f)

expect_all_identical <- function(results) {
  for (r in results[-1]) expect_identical(r, results[[1]])
}

test_that("scaled-shape statistics: identical on threads, agree with pf", {
  set.seed(61)
  for (d in 2:3) {
    g <- ragged_groups(3e4, d)
    k <- g$nreps - 1
    R <- g$Sigma / det(g$Sigma)^(1 / d)
    cols <- at_thread_counts(function(nt) {
      passes_call("scaledshape_statistics_columns", as.double(g$nreps),
                  as.double(k), g$mean, g$S, TRUE, 3.5, 1.2, R, nt)
    })
    expect_all_identical(cols)
    st <- cols[[1]]
    Ri <- solve(R)
    t <- k * colSums(matrix(g$S, d * d) * as.vector(Ri))
    quad <- g$nreps * rowSums((g$mean %*% Ri) * g$mean) / d
    expect_lt(rel_diff(st$ST2, quad / (t / (d * k))), 1e-12)
    expect_lt(rel_diff(st$PoST2, quad / ((t + 2.4) / (d * k + 7))), 1e-12)
    expect_lt(rel_diff(st$ST2_pval,
                       pf(st$ST2, d, d * k, lower.tail = FALSE)), 1e-12)
    expect_lt(rel_diff(st$PoST2_pval,
                       pf(st$PoST2, d, d * k + 7, lower.tail = FALSE)), 1e-12)
    # the limit's F(d, Inf), and a shape matrix that is not positive
    # definite leaving every column NA
    lim <- passes_call("scaledshape_statistics_columns", as.double(g$nreps),
                       as.double(k), g$mean, g$S, TRUE, Inf, 0.8, R, 8L)
    expect_lt(rel_diff(lim$PoST2_pval,
                       pchisq(d * quad / 0.8, d, lower.tail = FALSE)), 1e-12)
    bad <- passes_call("scaledshape_statistics_columns", as.double(g$nreps),
                       as.double(k), g$mean, g$S, TRUE, 3.5, 1.2,
                       R - 2 * diag(d), 8L)
    expect_true(all(vapply(bad, function(x) all(is.na(x)), logical(1))))
  }
})

# The log-likelihood of the Wishart limit with covariance C, plainly.
wishart_limit_plain <- function(S, nreps, C) {
  d <- dim(S)[1]
  lmg <- function(x) d * (d - 1) / 4 * log(pi) +
    rowSums(lgamma(outer(x, (0:(d - 1)) / 2, "-")))
  k <- nreps - 1
  ldet_S <- vapply(seq_len(dim(S)[3]), function(g)
    as.numeric(determinant(S[, , g])$modulus), numeric(1))
  tr <- colSums(matrix(S, d * d) * as.vector(solve(C)))
  sum((k - d - 1) / 2 * (d * log(k) + ldet_S) - k * d / 2 * log(2) -
        lmg(k / 2) - k / 2 * as.numeric(determinant(C)$modulus) - k * tr / 2)
}

test_that("footing log-likelihoods: identical on threads, equal plain sums", {
  set.seed(62)
  for (d in 2:3) {
    g <- ragged_groups(5e4, d)
    q <- d * (d + 1) / 2 + 1
    theta <- c(0.4, rep(-0.2, d), rep(0.1, q - d - 1))
    footing <- function(model, par) at_thread_counts(function(nt) {
      passes_call("common_footing_loglik", g$S, as.integer(g$nreps),
                  as.integer(d), model, par, nt, TRUE)
    })
    iw <- footing(1L, theta)
    ss <- footing(2L, theta)
    lim <- footing(0L, g$Sigma)
    expect_all_identical(iw)
    expect_all_identical(ss)
    expect_all_identical(lim)
    plain_iw <- .C("tloglik", theta, g$S, length(g$nreps), as.integer(d),
                   as.integer(g$nreps), value = double(1),
                   PACKAGE = "Quarvel")$value
    expect_lt(rel_diff(iw[[1]], -plain_iw), 1e-12)
    plain_ss <- .Call(Quarvel:::C_fit_context_check, g$S,
                      as.integer(g$nreps), as.integer(d), 2L, theta, -1L)
    expect_lt(rel_diff(as.numeric(ss[[1]]), -plain_ss$value), 1e-12)
    expect_lt(rel_diff(attr(ss[[1]], "gradient"), -plain_ss$gradient), 1e-10)
    expect_lt(rel_diff(lim[[1]], wishart_limit_plain(g$S, g$nreps, g$Sigma)),
              1e-12)
    # a covariance that is not positive definite has no likelihood
    expect_true(is.nan(footing(0L, g$Sigma - 2 * diag(d))[[1]]))
    # the shift from the sums of squares' density to the W_g's: the
    # footing's value of sigma^2 I less that of the tr(W_g)
    ss <- (g$nreps - 1) * colSums(matrix(g$S, d * d)[seq(1, d * d, d + 1), ])
    shift <- at_thread_counts(function(nt) {
      passes_call("trace_footing_shift", g$S, as.integer(g$nreps), ss,
                  as.integer(d), nt)
    })
    expect_all_identical(shift)
    v <- 1.3
    at_v <- footing(2L, c(log(1e8), rep(log(v * 1e8) / 2, d),
                          rep(0, q - d - 1)))[[1]]
    trace_density <- sum(dchisq(ss / v, d * (g$nreps - 1), log = TRUE) -
                           log(v))
    expect_lt(rel_diff(shift[[1]], at_v - trace_density), 1e-6)
  }
})

test_that("prior_loglik and the statistics are the same at any thread count", {
  set.seed(63)
  g <- ragged_groups(3e4, 2)
  prior <- scaledshape_prior(3, 1.5, g$Sigma)
  with_count <- function(nt, expr) {
    withr::with_options(list(quarvel.threads = nt), expr)
  }
  expect_identical(with_count(8, prior_loglik(prior, g$S, g$nreps)),
                   with_count(1, prior_loglik(prior, g$S, g$nreps)))
  st <- function() scaledshape_statistics(g$mean, g$S, g$nreps, prior = prior)
  expect_identical(with_count(8, st()), with_count(1, st()))
})

test_that("the positive-definiteness flags are identical on threads", {
  set.seed(64)
  for (d in 2:3) {
    G <- 1.2e5
    S <- stats::rWishart(G, d + 2, diag(d))
    bad <- sample(G, 40)
    S[, , bad[1:10]] <- 0
    S[1, 1, bad[11:20]] <- -1
    S[d, d, bad[21:30]] <- NaN
    for (b in bad[31:40]) S[, , b] <- tcrossprod(seq_len(d))
    flags <- at_thread_counts(function(nt) {
      passes_call("positive_definite_stack", S, d, nt)
    })
    expect_all_identical(flags)
    expect_identical(flags[[1]], !seq_len(G) %in% bad)
  }
})

test_that("shape sums of squares, diagonals: identical on threads, plain", {
  set.seed(63)
  for (d in 2:3) {
    g <- ragged_groups(3e4, d)
    k <- as.double(g$nreps - 1)
    k[1:5] <- 0
    A <- solve(g$Sigma)
    t <- at_thread_counts(function(nt) {
      passes_call("stack_traces", g$S, as.double(A), k, nt)
    })
    expect_all_identical(t)
    plain <- k * colSums(matrix(g$S, d * d) * as.vector(A))
    expect_lt(rel_diff(t[[1]], plain), 1e-13)
    expect_identical(t[[1]][1:5], rep(0, 5))
    # and the coordinates' variances, the stack's diagonals
    v <- at_thread_counts(function(nt) {
      passes_call("stack_diagonals", g$S, as.integer(d), nt)
    })
    expect_all_identical(v)
    expect_identical(v[[1]], t(apply(g$S, 3, diag)))
  }
  expect_error(passes_call("stack_traces", g$S, as.double(A), k[-1], 1L),
               "a stack of")
})

test_that("row means: rowMeans' numbers, identical on threads", {
  set.seed(64)
  x <- matrix(rnorm(3e4 * 7, mean = 8), 3e4, 7,
              dimnames = list(sprintf("r%d", 1:3e4), NULL))
  x[sample(length(x), 5000)] <- NA
  x[5, ] <- NA
  used <- c(1L, 3L, 4L, 7L)
  m <- at_thread_counts(function(nt) passes_call("row_means", x, used, nt))
  expect_all_identical(m)
  want <- unname(rowMeans(x[, used], na.rm = TRUE))
  want[is.nan(want)] <- NA
  expect_identical(m[[1]], want)
  # the analysis' averages keep the row names; an integer matrix goes
  # through rowMeans itself
  avg <- Quarvel:::feature_average(x, used[-1], used[1])
  expect_identical(avg, stats::setNames(want, rownames(x)))
  xi <- round(x)
  storage.mode(xi) <- "integer"
  want_i <- rowMeans(xi[, used], na.rm = TRUE)
  want_i[is.nan(want_i)] <- NA
  expect_identical(Quarvel:::feature_average(xi, used, NULL), want_i)
  expect_error(passes_call("row_means", x, 8L, 1L), "not one of")
})
