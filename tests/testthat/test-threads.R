# The native work over groups on several threads: how many threads, and
# results that are the same whatever their number.

test_that("the thread count follows the option, then the variable, capped", {
  cores <- Quarvel:::usable_cores()
  withr::local_envvar(QUARVEL_THREADS = NA)
  withr::local_options(quarvel.threads = NULL)
  expect_identical(quarvel_threads(), cores)
  withr::local_envvar(QUARVEL_THREADS = "1")
  expect_identical(quarvel_threads(), 1L)
  # the option wins over the variable, and neither goes above the cores
  withr::local_options(quarvel.threads = 1e6)
  expect_identical(quarvel_threads(), cores)
  withr::local_options(quarvel.threads = NULL)
  withr::local_envvar(QUARVEL_THREADS = "100000")
  expect_identical(quarvel_threads(), cores)
  bad <- list(list(option = 0), list(option = 2.5), list(option = NA),
              list(option = "2"), list(option = c(2, 3)),
              list(env = "two"), list(env = "0"))
  for (b in bad) {
    withr::local_options(quarvel.threads = b$option)
    withr::local_envvar(QUARVEL_THREADS = if (is.null(b$env)) NA else b$env)
    what <- if (is.null(b$env)) "option 'quarvel.threads'" else
      "environment variable 'QUARVEL_THREADS'"
    expect_error(quarvel_threads(), paste(what, "must be a single whole"),
                 fixed = TRUE)
  }
})

test_that("chunks on threads give their results in place, and failures", {
  check <- function(n, t, failing = 0) .Call("run_chunks_check", n, t,
                                             failing, PACKAGE = "Quarvel")
  expected <- cumsum(as.double(0:999))
  for (t in c(1L, 2L, 8L, 64L)) expect_identical(check(1000, t), expected)
  expect_identical(check(0, 8L), double(0))
  # a chunk's exception is an R error once the threads have stopped; the
  # next call runs as before
  for (t in c(1L, 8L))
    expect_error(check(1000, t, failing = 500), "^chunk 499 failed$")
  expect_identical(check(1000, 8L), expected)
})

# The three input forms of one data set: G groups of unequal sizes at
# dimension d, with a missing value, an empty group and a group of one.
three_forms <- function(G, d, seed) {
  set.seed(seed)
  sizes <- sample(0:9, G, replace = TRUE)
  sizes[1:2] <- c(0L, 1L)
  N <- sum(sizes)
  y <- matrix(rnorm(N * d), N, d)
  y[3, d] <- NA
  codes <- rep(seq_len(G), sizes)
  mats <- lapply(split(seq_len(N), factor(codes, seq_len(G))),
                 function(i) y[i, , drop = FALSE])
  units <- 6L
  x <- matrix(rnorm(G * units * d), G, units * d)
  x[5, 2] <- NA
  columns <- matrix(seq_len(units * d), units, d, byrow = TRUE)
  list(
    row = function(t) .Call("threaded_row_summaries", y, codes, G, NULL,
                            NULL, t, PACKAGE = "Quarvel"),
    list = function(t) .Call("threaded_list_summaries", unname(mats), d,
                             NULL, NULL, t, PACKAGE = "Quarvel"),
    design = function(t) .Call("threaded_design_summaries", x, columns,
                               NULL, NULL, NULL, t, PACKAGE = "Quarvel"),
    serial = list(
      row = function() .Call("row_summaries", y, codes, G, NULL, NULL,
                             PACKAGE = "Quarvel"),
      list = function() .Call("list_summaries", unname(mats), d, NULL, NULL,
                              PACKAGE = "Quarvel"),
      design = function() .Call("design_summaries", x, columns, NULL, NULL,
                                NULL, PACKAGE = "Quarvel")))
}

test_that("the summaries are the same at 1, 2 and 8 threads, bit for bit", {
  # many chunks at d = 1, a few at d = 12
  for (cs in list(c(G = 40000, d = 1), c(G = 3000, d = 12))) {
    f <- three_forms(cs[["G"]], cs[["d"]], seed = 5)
    for (form in c("row", "list", "design")) {
      one <- f[[form]](1L)
      expect_identical(f[[form]](2L), one, label = form)
      expect_identical(f[[form]](8L), one, label = form)
      expect_identical(f$serial[[form]](), one, label = form)
    }
    # the row and list forms summarise the same groups
    expect_identical(f$row(8L), f$list(8L))
    expect_gt(f$design(8L)$dropped, 0)
  }
})

# Every group's statistics at dimension d under a prior of df nu and
# shape (Inf: the infinite-df limits), groups of 0 to 8 replicates.
statistics_calls <- function(d, G, nu, shape) {
  set.seed(d)
  n <- sample(0:8, G, replace = TRUE)
  mean <- matrix(rnorm(G * d), G, d)
  cov <- array(crossprod(matrix(rnorm(d * d), d)) / d, c(d, d, G))
  cov <- cov * rep(rgamma(G, 2), each = d * d)
  ss <- apply(cov, 3, function(m) sum(diag(m))) * pmax(n - 1, 0)
  args <- list(as.integer(n), mean, cov, ss, nu, diag(d) * 2, shape, 1.5)
  list(threaded = function(t, own_tails = TRUE) {
    do.call(.Call, c("threaded_group_statistics", args, t, own_tails,
                     PACKAGE = "Quarvel"))
  },
       serial = do.call(.Call, c("group_statistics_columns", args,
                                 PACKAGE = "Quarvel")))
}

test_that("the statistics are the same at 1, 2 and 8 threads", {
  for (cs in list(c(1, 8, 4), c(2, 11, 4), c(3, 14, 4), c(20, 65, 4),
                  c(1, Inf, Inf), c(3, Inf, Inf), c(1, 3e7, 2e6),
                  c(5, 1e7, 1e7))) {
    f <- statistics_calls(cs[1], 4000, cs[2], cs[3])
    one <- f$threaded(1L)
    label <- sprintf("d = %g, nu = %g", cs[1], cs[2])
    expect_identical(f$threaded(2L), one, label = label)
    expect_identical(f$threaded(8L), one, label = label)
    # groupstats' numbers: bit for bit with R's pf, to 1e-13 with the
    # threads' own tails
    expect_identical(f$threaded(8L, own_tails = FALSE), f$serial,
                     label = label)
    expect_identical(lapply(one, is.na), lapply(f$serial, is.na))
    # relative errors over the tolerance: 1e-13, and 3e-13 below 1e-100,
    # where pf itself is off by 1e-13 (the F tail's tests below)
    rel <- mapply(function(a, b) {
      max(abs(a / b - 1) / ifelse(abs(b) < 1e-100, 3e-13, 1e-13), 0,
          na.rm = TRUE)
    }, one, f$serial)
    expect_lt(max(rel), 1, label = label)
  }
})

test_that("the BH adjustment is p.adjust's at 1, 2 and 8 threads", {
  set.seed(7)
  # enough p-values for the parallel sort, with ties, zeros, ones and NA
  p <- c(runif(3e5)^3, rep(c(0, 1, 0.5, 1e-300), 1000), NA, NaN)
  p <- sample(p)
  one <- .Call("threaded_bh_adjust", p, 1L, PACKAGE = "Quarvel")
  expect_identical(one, p.adjust(p, "BH"))
  for (t in c(2L, 8L))
    expect_identical(.Call("threaded_bh_adjust", p, t, PACKAGE = "Quarvel"),
                     one)
  # p-values that share their upper bits: the passes the sort skips, and
  # one run of keys that differ only in their lower half
  q <- 0.25 + (1:2e5) * 2^-40
  # runs of 10 and of 60 distinct keys that share their upper half, some
  # with ties, in random order
  base <- runif(4000, 0.01, 1)
  runs <- c(rep(base[1:2000], each = 10) * (1 + (0:9) * 2^-45),
            rep(base[2001:4000], each = 60) * (1 + (0:59 %/% 2) * 2^-45))
  runs <- sample(runs)
  for (x in list(p, q, runs)) {
    ref <- p.adjust(x, "BH")
    for (t in c(1L, 8L)) {
      expect_identical(.Call("threaded_bh_adjust", x, t, PACKAGE = "Quarvel"),
                       ref)
      # the sort of pairs, which 2^32 and more p-values take
      expect_identical(.Call("pairs_bh_adjust", x, t, PACKAGE = "Quarvel"),
                       ref)
    }
  }
})

test_that("an analysis is the same at 1 and 8 threads", {
  set.seed(6)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0:1, 400),
                             nreps = 4)
  with_threads <- function(n) {
    withr::local_options(quarvel.threads = n)
    suppressWarnings(analyse_groups(dat))
  }
  expect_identical(with_threads(8), with_threads(1))
})

# P(F(d1, d2) > x) against R's pf on tails from 1 down to 1e-300, where
# pf is itself accurate (against a 300-bit incomplete beta, pf is off by
# up to 1e-10 at d1 = 17, d2 = 1000 in tails of 1e-300, where the native
# tail is within 1e-13).  Below 1e-200 an exponent near -690 rounds by
# 1e-13 relative in either computation.
test_that("the thread-safe F tail gives pf's numbers", {
  ft <- function(x, d1, d2) .Call("f_upper_tail_values", as.double(x),
                                  as.double(d1), as.double(d2),
                                  PACKAGE = "Quarvel")
  cases <- expand.grid(d1 = c(1, 2, 3, 4, 8, 64), d2 = c(1, 3, 7.3, 30,
                                                          101.7, Inf))
  log_tails <- -c(0, 1e-8, 0.1, 1, 5, 20, 50, 100, 200, 400, 600, 690)
  for (k in seq_len(nrow(cases))) {
    d1 <- cases$d1[k]
    d2 <- cases$d2[k]
    x <- suppressWarnings(qf(log_tails, d1, d2, lower.tail = FALSE,
                             log.p = TRUE))
    x <- x[is.finite(x)]
    ref <- pf(x, d1, d2, lower.tail = FALSE)
    rel <- abs(ft(x, d1, d2) / ref - 1)
    deep <- ref < 1e-200
    expect_lt(max(rel[!deep]), 1e-13, label = sprintf("F(%g, %g)", d1, d2))
    expect_lt(max(c(0, rel[deep])), 3e-13, label = sprintf("F(%g, %g)", d1, d2))
  }
  # d2 in the millions and beyond, where a continued fraction would lose
  # digits near the mean; below 1e-100 pf is off by up to 2e-13 against a
  # 2400-bit reference (the native tail 1.6e-13), and fails below 1e-200
  # at odd d1 >= 13 (the next test)
  big <- expand.grid(d1 = c(1, 3, 4, 8, 9, 64), d2 = c(50, 1e4, 1e6, 1e7,
                                                        1e8))
  for (k in seq_len(nrow(big))) {
    d1 <- big$d1[k]
    d2 <- big$d2[k]
    x <- suppressWarnings(qf(log_tails[-1], d1, d2, lower.tail = FALSE,
                             log.p = TRUE))
    x <- x[is.finite(x)]
    ref <- pf(x, d1, d2, lower.tail = FALSE)
    rel <- abs(ft(x, d1, d2) / ref - 1)
    deep <- ref < 1e-100
    expect_lt(max(rel[!deep]), 1e-13, label = sprintf("F(%g, %g)", d1, d2))
    expect_lt(max(rel[deep]), 5e-13, label = sprintf("F(%g, %g)", d1, d2))
  }
  # the edges: pf's values, and NaN where pf gives NaN
  edge <- data.frame(x = c(0, -1, Inf, NaN, 1, 1, 1, 2, 0.5),
                     d1 = c(3, 3, 3, 3, 0, 3, Inf, Inf, 3),
                     d2 = c(5, 5, 5, 5, 5, -1, Inf, 7, Inf))
  ref <- suppressWarnings(pf(edge$x, edge$d1, edge$d2, lower.tail = FALSE))
  got <- ft(edge$x, edge$d1, edge$d2)
  expect_identical(is.nan(got), is.nan(ref))
  expect_equal(got, ref, tolerance = 1e-14)
})

# 1 - I_y(d1 / 2, d2 / 2) by its power series in 1200-bit arithmetic: the
# F tail exact to far below 1e-13 down to 1e-300.
mpfr_f_tail <- function(x, d1, d2, bits = 1200) {
  x <- Rmpfr::mpfr(x, bits)
  a <- Rmpfr::mpfr(d1, bits) / 2
  b <- Rmpfr::mpfr(d2, bits) / 2
  t <- d1 * x / d2
  y <- t / (1 + t)
  terms <- ceiling(3 * as.numeric(d1 + d2) / 2 * as.numeric(y) + 400)
  n <- Rmpfr::mpfr(seq_len(terms) - 1, bits)
  sum <- sum(cumprod(c(Rmpfr::mpfr(1, bits), (a + b + n) / (a + 1 + n) * y)))
  lower <- exp(a * log(y) - b * log1p(t) - lgamma(a) - lgamma(b) +
                 lgamma(a + b)) * sum / a
  as.numeric(1 - lower)
}

# (pf is off by 7e-11 in 1e-300 at F(15, 1e7), by 0.2 at F(25, 1e8))
test_that("the F tail is exact where pf fails: odd d1, large d2", {
  skip_if_not_installed("Rmpfr")
  ft <- function(x, d1, d2) .Call("f_upper_tail_values", as.double(x),
                                  as.double(d1), as.double(d2),
                                  PACKAGE = "Quarvel")
  cases <- data.frame(d1 = c(1, 15, 25, 47), d2 = c(1e4, 1e7, 1e8, 1e6))
  for (k in seq_len(nrow(cases))) {
    d1 <- cases$d1[k]
    d2 <- cases$d2[k]
    x <- qf(-c(5, 200, 690), d1, d2, lower.tail = FALSE, log.p = TRUE)
    ref <- vapply(x, mpfr_f_tail, 0, d1 = d1, d2 = d2)
    rel <- abs(ft(x, d1, d2) / ref - 1)
    expect_lt(max(rel[1:2]), 1e-13, label = sprintf("F(%g, %g)", d1, d2))
    expect_lt(rel[3], 3e-13, label = sprintf("F(%g, %g)", d1, d2))
  }
})
