# The one-pass grouped summaries against base R on random data with
# holes, and the three input routes (design, rows with codes, list)
# against each other bit for bit, as they share the studies' per-group
# routine.

# Each group's mean, covariance (divisor n - 1) and pooled sum of squares
# from its complete rows, by base R.  One replicate leaves the covariance
# without a value (0/0) and a zero sum of squares; none gives NaN
# throughout.
plain_summaries <- function(vectors) {
  d <- ncol(vectors[[1]])
  kept <- lapply(vectors,
                 function(m) m[stats::complete.cases(m), , drop = FALSE])
  n <- unname(vapply(kept, nrow, integer(1)))
  G <- length(vectors)
  mean <- matrix(NaN, G, d)
  cov <- array(NaN, c(d, d, G))
  ss <- rep(NaN, G)
  for (g in which(n > 0)) {
    mean[g, ] <- colMeans(kept[[g]])
    dev <- sweep(kept[[g]], 2, mean[g, ])
    cov[, , g] <- crossprod(dev) / (n[g] - 1)
    ss[g] <- sum(dev^2)
  }
  list(n = n, mean = mean, cov = as.vector(cov), ss = ss,
       dropped = sum(vapply(vectors, nrow, integer(1))) - sum(n))
}

expect_same_summaries <- function(s, ref) {
  expect_identical(s$nreps, ref$n)
  expect_equal(unname(s$mean), ref$mean, tolerance = 1e-13)
  expect_equal(as.vector(s$cov), ref$cov, tolerance = 1e-13)
  expect_equal(as.vector(s$ss), ref$ss, tolerance = 1e-13)
  expect_equal(s$dropped, ref$dropped)
}

# The numbers of two routes' summaries, bit for bit.
expect_identical_summaries <- function(s, t) {
  for (k in c("nreps", "mean", "cov", "ss", "dropped"))
    expect_identical(unname(s[[k]]), unname(t[[k]]), label = k)
}

# A features x samples matrix of nunits units under k conditions, in
# shuffled sample order, some samples absent and some values missing.
random_design <- function(G, nunits, k, seed) {
  set.seed(seed)
  samples <- expand.grid(unit = paste0("u", seq_len(nunits)),
                         time = paste0("t", seq_len(k)),
                         stringsAsFactors = FALSE)
  samples <- samples[sample(nrow(samples)), ]
  samples <- samples[-sample(nrow(samples), 2), ]
  x <- matrix(rnorm(G * nrow(samples), sd = 3), G, nrow(samples),
              dimnames = list(sprintf("f%02d", seq_len(G)), NULL))
  x[sample(length(x), length(x) %/% 12)] <- NA
  x[sample(length(x), 3)] <- NaN
  list(x = x, samples = samples)
}

# Each feature's vectors, built directly: rows units, columns conditions.
direct_vectors <- function(x, samples, baseline = NULL) {
  units <- unique(samples$unit)
  times <- sort(unique(samples$time))
  lapply(seq_len(nrow(x)), function(g) {
    m <- matrix(NA_real_, length(units), length(times),
                dimnames = list(units, times))
    m[cbind(match(samples$unit, units), match(samples$time, times))] <- x[g, ]
    if (!is.null(baseline))
      m <- m[, times != baseline, drop = FALSE] - m[, baseline]
    m
  })
}

test_that("design summaries match base R and the list route's bit for bit", {
  cases <- expand.grid(k = 1:4, baseline = c(FALSE, TRUE))
  cases <- cases[!(cases$baseline & cases$k == 1), ]
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[i]
    base <- if (cases$baseline[i]) "t1" else NULL
    dat <- random_design(G = 30, nunits = 6, k = k, seed = 100 + i)
    s <- group_summaries(dat$x, unit = dat$samples$unit,
                         condition = dat$samples$time, baseline = base)
    vectors <- direct_vectors(dat$x, dat$samples, base)
    expect_same_summaries(s, plain_summaries(vectors))
    expect_identical_summaries(s, group_summaries(vectors))
    expect_identical(s$group, rownames(dat$x))
    expect_identical(s$d, k - !is.null(base))
  }
})

test_that("design summaries agree with base R's mean and cov", {
  dat <- random_design(G = 12, nunits = 7, k = 3, seed = 7)
  s <- group_summaries(dat$x, unit = "unit", condition = "time",
                       samples = dat$samples, baseline = "t2")
  vec <- direct_vectors(dat$x, dat$samples, "t2")
  for (g in seq_along(vec)) {
    m <- vec[[g]][stats::complete.cases(vec[[g]]), , drop = FALSE]
    expect_identical(s$nreps[g], nrow(m))
    if (nrow(m) >= 2) {
      expect_equal(unname(s$mean[g, ]), unname(colMeans(m)), tolerance = 1e-12)
      expect_equal(unname(s$cov[, , g]), unname(stats::cov(m)),
                   tolerance = 1e-12)
      expect_equal(unname(s$ss[g]), sum(diag(stats::cov(m))) * (nrow(m) - 1),
                   tolerance = 1e-12)
    }
  }
})

test_that("a feature without a complete vector gets NaN summaries", {
  x <- rbind(a = c(1, 2, NA, 4), b = c(NA, 1, NA, 3), c = c(1, 5, 2, 2))
  s <- group_summaries(x, unit = c(1, 1, 2, 2), condition = c(0, 1, 0, 1),
                       baseline = 0)
  expect_identical(s$nreps, c(1L, 0L, 2L))
  expect_true(all(is.nan(s$cov[, , 1:2])))
  expect_true(is.nan(s$mean[2, 1]) && is.nan(s$ss[[2]]))
  expect_identical(unname(s$mean[c(1, 3), 1]), c(1, 2))
  expect_identical(s$dropped, 3L)
})

test_that("row summaries match base R and the list route's, in code order", {
  for (d in 1:3) {
    set.seed(d)
    N <- 200
    y <- matrix(rnorm(N * d, sd = 10), N, d)
    y[sample(length(y), 15)] <- NA
    codes <- sample(c(1:40, NA), N, replace = TRUE)
    codes[codes == 7] <- 8L  # group 7 is empty
    s <- .Call("row_summaries", y, as.integer(codes), 40L, NULL, NULL,
               PACKAGE = "Quarvel")
    vectors <- lapply(1:40, function(g) y[which(codes == g), , drop = FALSE])
    ref <- plain_summaries(vectors)
    expect_identical(s$n, ref$n)
    expect_identical(s$n[7], 0L)
    keep <- ref$n > 0
    expect_equal(s$mean[keep, , drop = FALSE],
                 ref$mean[keep, , drop = FALSE], tolerance = 1e-13)
    expect_equal(s$cov, array(ref$cov, c(d, d, 40)), tolerance = 1e-13)
    expect_equal(s$ss, ref$ss, tolerance = 1e-13)
    expect_identical(s$dropped, as.double(N - sum(ref$n)))
    listed <- group_summaries(vectors)
    expect_identical(s$mean[keep, , drop = FALSE],
                     unname(listed$mean[keep, , drop = FALSE]))
    expect_identical(s$cov, unname(listed$cov))
    expect_identical(s$ss, as.vector(listed$ss))
  }
})

test_that("positive-definiteness flags of a stack match the plain R test", {
  plain_flags <- function(S) {
    d <- dim(S)[1]
    vapply(seq_len(dim(S)[3]), function(g) {
      A <- matrix(S[, , g], d, d)
      if (!all(is.finite(A)) || any(diag(A) <= 0)) return(FALSE)
      U <- matrix(.C("chol", as.double(A), U = double(d * d), as.integer(d),
                     PACKAGE = "Quarvel")$U, d)
      piv <- diag(U)
      all(is.finite(piv)) && all(piv^2 > 1e-10 * diag(A))
    }, logical(1))
  }
  set.seed(11)
  for (d in 1:4) {
    S <- stats::rWishart(20, d + 1, diag(d))
    S[, , 2] <- 0                                  # singular
    S[1, 1, 3] <- -1                               # negative diagonal
    S[d, d, 4] <- NaN
    if (d > 1) S[, , 5] <- tcrossprod(seq_len(d))  # rank one
    S[, , 6] <- S[, , 6] * 1e-300
    flags <- .Call("positive_definite_stack", S, d, 1L, PACKAGE = "Quarvel")
    expect_identical(flags, plain_flags(S))
  }
  expect_identical(.Call("positive_definite_stack", double(0), 2L, 1L,
                         PACKAGE = "Quarvel"), logical(0))
})

# Group g's effect (its largest mean component, sign kept, the first of
# equal ones) and the four statistics with their upper-tail F p-values, by
# solve() and pf(); NA where the group has fewer than 2 replicates, or a
# matrix solve() finds singular.
plain_group_statistics <- function(n, mean, S, ss, nu, Lambda, a, b) {
  d <- ncol(mean)
  quad <- function(A, m) {
    inv <- tryCatch(solve(A), error = function(e) NULL)
    if (is.null(inv) || !all(is.finite(A))) NA else sum(m * (inv %*% m))
  }
  one <- function(g) {
    m <- mean[g, ]
    k <- n[g]
    effect <- if (k <= 0) NA else m[which.max(abs(m))]
    if (k < 2) return(c(effect, rep(NA, 8)))
    W <- (k - 1) * S[, , g]
    f_po <- k + nu - 2 * d - 1
    po_ht2 <- quad(W + Lambda, m) * k * f_po / d
    ht2 <- quad(W, m) * k * (k - d) / d
    f_pu <- d * (k - 1) + 2 * a
    po_ut2 <- f_pu / d * k * sum(m^2) / (ss[g] + 2 * b)
    ut2 <- k * (k - 1) * sum(m^2) / ss[g]
    tail <- function(x, df2) stats::pf(x, d, df2, lower.tail = FALSE)
    c(effect, po_ht2, tail(po_ht2, f_po), ht2, tail(ht2, k - d),
      po_ut2, tail(po_ut2, f_pu), ut2, tail(ut2, d * (k - 1)))
  }
  values <- suppressWarnings(t(vapply(seq_along(n), one, double(9))))
  values[is.nan(values)] <- NA
  values
}

test_that("the statistics columns are those of solve() and pf()", {
  set.seed(12)
  for (d in 1:3) {
    G <- 40
    n <- sample(c(0L, 1L, 2L, d + 1L, 6L), G, replace = TRUE)
    n[1:3] <- 6L
    S <- stats::rWishart(G, d + 3, diag(d)) / (d + 3)
    S[, , 3] <- 0                                   # singular
    mean <- matrix(rnorm(G * d), G, d)
    mean[5, ] <- 0
    mean[n == 0, ] <- NaN
    ss <- apply(S, 3, function(m) sum(diag(m))) * pmax(n - 1, 0)
    for (prior in list(list(nu = 2 * d + 5, Lambda = diag(d), a = 2, b = 1),
                       list(nu = NaN, Lambda = rep(NaN, d * d), a = NaN,
                            b = NaN))) {
      st <- .Call("group_statistics_columns", n, mean, S, ss, prior$nu,
                  as.double(prior$Lambda), prior$a, prior$b,
                  PACKAGE = "Quarvel")
      expect_identical(names(st), c("effect", as.vector(rbind(
        c("PoHT2", "HT2", "PoUT2", "UT2"),
        paste0(c("PoHT2", "HT2", "PoUT2", "UT2"), "_pval")))))
      ref <- plain_group_statistics(n, mean, S, ss, prior$nu,
                                    matrix(prior$Lambda, d, d), prior$a,
                                    prior$b)
      got <- do.call(cbind, st)
      # HT2 of the singular group and of groups with n <= d is whatever the
      # inversion and pf() make of it; every other value is checked
      settled <- !is.na(ref)
      settled[3, 4:5] <- FALSE
      expect_equal(got[settled], ref[settled], tolerance = 1e-10)
      expect_true(all(is.na(got[n < 2, -1])))
      expect_true(all(is.na(got[n == 0, 1])))
      expect_true(all(is.na(got[n >= 2 & n <= d, 5])))
      if (is.nan(prior$nu)) expect_true(all(is.na(got[, c(2:3, 6:7)])))
    }
  }
})

test_that("without the Hotelling half the other columns are the same", {
  set.seed(23)
  G <- 600
  s2 <- 1 / rgamma(G, 4, 3)
  s2[1:30] <- 60 * s2[1:30]                   # an outlier component
  dat <- lapply(seq_len(G), function(g)
    matrix(rnorm(sample(2:5, 1), 1 + (g %% 7 == 0), sqrt(s2[g]))))
  dat[[1]] <- dat[[1]][1, , drop = FALSE]     # one replicate
  dat[[2]][] <- 3                             # no spread
  dat[[3]][] <- NA                            # no replicate at all
  dat[[4]][1] <- NA                           # one replicate dropped
  s <- suppressWarnings(group_summaries(dat))
  fitted <- group_summaries(dat[-(1:4)])
  robust <- fit_invgamma(fitted, robust = TRUE)
  expect_gt(robust$outlier_fraction, 0)
  priors <- list(finite = fit_invgamma(fitted), robust = robust,
                 infinite_df = list(shape = Inf, prior_variance = 1.5),
                 none = NULL)
  hotelling <- c("PoHT2", "PoHT2_pval", "HT2", "HT2_pval")
  old <- options(quarvel.threads = 1L)
  on.exit(options(old))
  for (name in names(priors)) {
    full <- Quarvel:::group_statistics(s, NULL, priors[[name]])
    for (threads in c(1L, 8L)) {
      options(quarvel.threads = threads)
      part <- Quarvel:::group_statistics(s, NULL, priors[[name]],
                                         hotelling = FALSE)
      info <- sprintf("%s, %d threads", name, threads)
      expect_identical(names(part), names(full), info = info)
      expect_true(all(vapply(part[hotelling], is.null, TRUE)), info = info)
      kept <- setdiff(names(full), hotelling)
      expect_identical(part[kept], full[kept], info = info)
    }
    options(quarvel.threads = 1L)
    # the groups with fewer than 2 replicates NA, a p-value elsewhere
    expect_true(all(is.na(full$UT2_pval[c(1, 3)])), info = name)
    expect_false(anyNA(full$UT2_pval[-c(1, 3)]), info = name)
  }
})

# The analysis with every statistics pass made whole (PoHT2 and HT2
# computed, as before d = 1 skipped them).
analysis_with_whole_pass <- function(...) {
  ns <- asNamespace("Quarvel")
  suppressMessages(trace("group_statistics", quote(hotelling <- TRUE),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("group_statistics", where = ns)))
  s <- group_summaries(list(matrix(1:3 + 0.5), matrix(c(2, 5, 4))))
  expect_false(is.null(Quarvel:::group_statistics(s, NULL, NULL,
                                                  hotelling = FALSE)$HT2))
  analyse_groups(...)
}

test_that("at d = 1 the analysis is the same without the Hotelling pass", {
  set.seed(2201)
  G <- 1500
  s2 <- 1 / rgamma(G, 4, 3)
  s2[1:45] <- 50 * s2[1:45]                   # an outlier component
  hyper <- lapply(s2, function(v) matrix(rnorm(4, sd = sqrt(v)), 4, 1))
  ragged <- simulate_invgamma(shape = 3, scale = 2, d = 1,
                              effects = c(rep(0, 900), rep(2, 100)),
                              nreps = rep(2:5, length.out = 1000))
  ragged[[1]] <- ragged[[1]][1, , drop = FALSE]   # one replicate
  ragged[[2]][] <- 1                               # no spread
  ragged[[3]][1, 1] <- NA                          # a replicate dropped
  ragged[[4]][] <- NA                              # no replicate at all
  # no excess spread: an infinite-df prior
  set.seed(1)
  flat <- lapply(1:1000, function(g) matrix(rnorm(3)))
  for (cs in list(list("hyper", hyper, TRUE), list("hyper", hyper, FALSE),
                  list("ragged", ragged, TRUE), list("flat", flat, FALSE))) {
    info <- sprintf("%s, robust = %s", cs[[1]], cs[[3]])
    res <- suppressWarnings(analyse_groups(cs[[2]], robust = cs[[3]]))
    ref <- suppressWarnings(analysis_with_whole_pass(cs[[2]],
                                                     robust = cs[[3]]))
    expect_identical(res, ref, info = info)
    if (cs[[1]] == "flat")
      expect_identical(res$prior_ig$shape, Inf, info = info)
    if (cs[[1]] == "hyper" && cs[[3]])
      expect_gt(res$prior_ig$outlier_fraction, 0)
  }
})

test_that("a list's summaries are base R's of its complete rows", {
  set.seed(13)
  for (d in 1:3) {
    mats <- lapply(1:25, function(g) {
      m <- matrix(rnorm(sample(0:6, 1) * d, sd = 5), ncol = d)
      m[sample(length(m), min(length(m), 2))] <- NA
      m
    })
    mats[[4]] <- matrix(seq_len(3 * d), ncol = d)    # integers
    if (d == 1) mats[[5]] <- c(2, NA, 7, 1)        # a vector for d = 1
    names(mats) <- sprintf("g%02d", seq_along(mats))
    s <- group_summaries(mats)
    ref <- plain_summaries(lapply(mats, function(m) matrix(as.double(m),
                                                           ncol = d)))
    expect_same_summaries(s, ref)
    expect_identical(s$group, names(mats))
  }
  expect_error(group_summaries(list(a = diag(2), b = diag(2) * Inf)),
               "free of infinite values")
})

test_that("the native shape check of a list reads it as R does", {
  shapes <- function(x) .Call(Quarvel:::C_list_matrix_shapes, x)
  named <- function(m, cn) `colnames<-`(m, cn)
  m <- matrix(1, 3, 2)
  cases <- list(
    plain = list(m, m * 2),
    integer = list(m, matrix(1:6, 3)),
    vectors = list(1:3, c(2, 5)),
    vector_and_matrix = list(c(1, 2), matrix(1, 2, 1)),
    mixed_d = list(m, matrix(1, 3, 3)),
    no_columns = list(matrix(1, 3, 0), matrix(1, 3, 0)),
    same_names = list(named(m, c("a", "b")), named(m, c("a", "b"))),
    other_names = list(named(m, c("a", "b")), named(m, c("a", "c"))),
    some_names = list(m, named(m, c("a", "b"))),
    null = list(m, NULL),
    logical = list(m, matrix(TRUE, 2, 2)),
    character = list("a"),
    array3 = list(array(1, c(2, 2, 2))))
  for (k in names(cases)) {
    expect_identical(shapes(cases[[k]]),
                     Quarvel:::list_matrix_shapes(cases[[k]]), label = k)
  }
  # an element with a class goes to R, whose methods decide
  expect_null(shapes(list(m, factor(1:3))))
  expect_identical(Quarvel:::list_matrix_shapes(list(m, factor(1:3))),
                   c(2L, 0L, 0L, 0L))
  x <- list(a = named(m, c("u", "v")), b = named(matrix(1:4, 2), c("u", "v")))
  expect_identical(group_summaries(x)$mean,
                   group_summaries(lapply(x, function(e) e + 0))$mean)
  expect_identical(colnames(group_summaries(x)$mean), c("u", "v"))
})

test_that("BH adjustment is p.adjust's, ties, NA and NaN included", {
  set.seed(14)
  cases <- list(numeric(0), 0.3, c(NA, 0.2), c(0.01, 0.04), c(NaN, NA))
  for (k in 1:20) {
    p <- stats::runif(200)^sample(1:4, 1)
    p[sample(200, 40)] <- NA
    p[sample(200, 3)] <- NaN
    p[sample(200, 50)] <- p[1]
    p[1:3] <- c(0, 1, 1e-300)
    cases[[length(cases) + 1]] <- p
  }
  # past the merge sort's size: the radix sort, ties and zeros
  big <- round(stats::runif(20000), 3)^2
  big[sample(20000, 500)] <- NA
  big[sample(20000, 50)] <- 0
  big[sample(20000, 50)] <- -0
  cases <- c(cases, list(big, c(0, -0, 0.5, -0, 0)))
  for (p in cases) {
    adj <- .Call("bh_adjust", as.double(p), PACKAGE = "Quarvel")
    ref <- stats::p.adjust(p, "BH")
    expect_identical(adj, ref)
  }
})

test_that("the range check of the summaries classifies as the plain R test", {
  plain_code <- function(s) {
    has_var <- s$nreps >= 2L
    if (!any(has_var)) return(0L)
    d <- s$d
    vars <- matrix(s$cov, d * d, length(s$nreps))[
      seq(1L, d * d, by = d + 1L), has_var, drop = FALSE]
    if (!all(is.finite(vars)) || !all(is.finite(s$ss[has_var])) ||
        !all(is.finite(s$mean[s$nreps >= 1L, ])))
      return(1L)
    tiny <- .Machine$double.xmin / .Machine$double.eps
    big <- max(abs(s$mean[has_var, ]))
    if (any(vars > 0 & vars < tiny) ||
        (big > 0 && big^2 < tiny && any(vars == 0)))
      return(2L)
    0L
  }
  set.seed(15)
  base <- lapply(1:6, function(g) matrix(rnorm(8), 4))
  base[[6]] <- base[[6]][1, , drop = FALSE]          # one replicate
  scaled <- function(k) lapply(base, function(m) m * k)
  flat <- base
  flat[[2]][, 1] <- 3                                # a zero variance
  cases <- list(base, scaled(1e200), scaled(1e-170), scaled(1e-100),
                lapply(flat, function(m) m * 1e-170), flat,
                lapply(base, function(m) m[1, , drop = FALSE]))
  for (x in cases) {
    s <- suppressWarnings(tryCatch(
      Quarvel:::input_summaries(Quarvel:::group_input(x, NULL, NULL)),
      error = function(e) NULL))
    code <- .Call("summaries_range", s$nreps, s$mean, s$cov, s$ss,
                  PACKAGE = "Quarvel")
    expect_identical(code, plain_code(s))
  }
  expect_error(group_summaries(scaled(1e200)), "too large")
  expect_error(group_summaries(scaled(1e-170)), "too small")
})
