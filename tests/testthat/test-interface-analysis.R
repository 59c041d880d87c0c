# analyse_groups() against the studies' own per-group code path, rebuilt
# here step by step from the kernel entries and R's F distribution, and
# against a study run on the same data set.

# Summaries of one group as the studies form them: sums in replicate order,
# every covariance element from the deviations, SS from the diagonal sums
# before division.
reference_summary <- function(m) {
  n <- nrow(m); d <- ncol(m)
  mean <- numeric(d)
  for (r in seq_len(d)) {
    t <- 0
    for (i in seq_len(n)) t <- t + m[i, r]
    mean[r] <- t / n
  }
  dev <- sweep(m, 2, mean)
  S <- matrix(0, d, d); SS <- 0
  for (b in seq_len(d)) for (a in seq_len(d)) {
    t <- 0
    for (i in seq_len(n)) t <- t + dev[i, a] * dev[i, b]
    S[a, b] <- t / (n - 1)
    if (a == b) SS <- SS + t
  }
  list(mean = mean, S = S, SS = SS, n = n)
}

inverse_quadratic <- function(A, y) {
  d <- length(y)
  Ainv <- matrix(.C("matinv", as.double(A), Ainv = double(d * d),
                    as.integer(d), PACKAGE = "Quarvel")$Ainv, d, d)
  Q <- 0
  for (c in seq_len(d)) {
    t <- 0
    for (r in seq_len(d)) t <- t + Ainv[r, c] * y[r]
    Q <- Q + y[c] * t
  }
  Q
}

reference_record <- function(s, nu, Lambda, a, b) {
  n <- s$n; d <- length(s$mean); y <- s$mean
  f2 <- n + nu - 2 * d - 1
  PoHT2 <- inverse_quadratic((n - 1) * s$S + Lambda, y) * n * f2 / d
  HT2 <- inverse_quadratic((n - 1) * s$S, y) * n * (n - d) / d
  norm2 <- 0
  for (r in seq_len(d)) norm2 <- norm2 + y[r] * y[r]
  f2u <- d * (n - 1) + 2 * a
  PoUT2 <- (f2u / d) * (n * norm2 / (s$SS + 2 * b))
  f2c <- d * (n - 1)
  UT2 <- (n * norm2 / s$SS) * (f2c / d)
  effect <- y[which.max(abs(y))]
  c(effect = effect,
    PoHT2 = PoHT2, PoHT2_pval = pf(PoHT2, d, f2, lower.tail = FALSE),
    HT2 = HT2, HT2_pval = pf(HT2, d, n - d, lower.tail = FALSE),
    PoUT2 = PoUT2, PoUT2_pval = pf(PoUT2, d, f2u, lower.tail = FALSE),
    UT2 = UT2, UT2_pval = pf(UT2, d, f2c, lower.tail = FALSE))
}

# Both fits as the studies run them: all-zero start, every parameter free.
# (The analysis fits from moment estimates and verifies, so it reaches the
# same optimum to the optimiser's tolerance.)
reference_fits <- function(summ, d, method = 1L) {
  G <- length(summ); q <- d * (d + 1) / 2 + 1
  n <- vapply(summ, `[[`, numeric(1), "n")
  S <- unlist(lapply(summ, `[[`, "S"))
  SS <- vapply(summ, `[[`, numeric(1), "SS")
  mv <- .C("Fit_MVF", double(q), S, G, as.integer(d), as.integer(n), 0L,
           double(1), est = double(q), 0L, 0L, 0L, rep(1L, q), method,
           double(q), double(q * q), PACKAGE = "Quarvel")$est
  uv <- .C("Fit_F", double(2), SS, G, as.integer(d), as.integer(n), 0L,
           double(1), est = double(2), 0L, 0L, 0L, c(1L, 1L), method,
           double(2), double(4), PACKAGE = "Quarvel")$est
  Tm <- diag(exp(mv[2:(d + 1)]), d)
  k <- d + 2
  for (i in seq_len(d - 1)) for (j in (i + 1):d) {
    Tm[i, j] <- mv[k]; k <- k + 1
  }
  Lambda <- matrix(0, d, d)
  for (j in seq_len(d)) for (i in seq_len(d)) {
    s <- 0
    for (l in seq_len(d)) s <- s + Tm[l, i] * Tm[l, j]
    Lambda[i, j] <- s
  }
  list(theta_iw = mv, theta_ig = uv, nu = (2 * d + 2) * (exp(mv[1]) + 1),
       Lambda = Lambda, shape = exp(uv[1]), scale = exp(uv[2]))
}

test_that("every group's statistics are those of the studies' path", {
  set.seed(101)
  for (d in 1:3) {
    nreps <- rep(c(d + 1, d + 3, 7), length.out = 60)
    dat <- simulate_invwishart(nu = 4 * d + 2, V = diag(d) + 0.2,
                               effects = rep(c(0, 0, 1.5), 20),
                               nreps = nreps)
    res <- analyse_groups(dat)
    summ <- lapply(dat, reference_summary)
    # the analysis fits from moment estimates: the studies' optimum, to
    # the optimiser's tolerance
    fits <- reference_fits(summ, d)
    expect_equal(unname(res$prior_iw$theta), fits$theta_iw, tolerance = 1e-3)
    expect_equal(unname(res$prior_ig$theta), fits$theta_ig, tolerance = 1e-3)
    ref <- t(vapply(summ, reference_record, numeric(9),
                    nu = res$prior_iw$nu, Lambda = res$prior_iw$Lambda,
                    a = res$prior_ig$shape, b = res$prior_ig$scale))
    tab <- res$table
    expect_identical(tab$nreps, as.integer(nreps))
    # at d = 1 the inverse-Wishart prior is the inverse-gamma fit: PoHT2
    # and HT2 are PoUT2 and UT2 themselves, and the studies' record from
    # nu and Lambda agrees to rounding
    joint <- c("PoHT2", "PoHT2_pval", "HT2", "HT2_pval")
    for (k in colnames(ref)) {
      if (d == 1L && k %in% joint) {
        expect_identical(tab[[k]], tab[[sub("H", "U", k)]], info = k)
        expect_equal(tab[[k]], unname(ref[, k]), tolerance = 1e-12, info = k)
      } else if (endsWith(k, "_pval")) {
        # the threads' own F tail: pf's p-values to 1e-13 relative
        rel <- abs(tab[[k]] / unname(ref[, k]) - 1)
        expect_lt(max(rel, 0, na.rm = TRUE), 1e-13, label = k)
      } else {
        expect_identical(tab[[k]], unname(ref[, k]), info = k)
      }
    }
    for (k in c("PoHT2", "HT2", "PoUT2", "UT2"))
      expect_identical(tab[[paste0(k, "_adj")]],
                       p.adjust(tab[[paste0(k, "_pval")]], "BH"))
  }
})

test_that("adjusted p-values are made when first read, once, as BH gives", {
  set.seed(7)
  dat <- simulate_invwishart(nu = 12, V = diag(2), nreps = 5,
                             effects = c(rep(0, 300), rep(2, 30)))
  res <- analyse_groups(dat)
  state <- function(x) .Call("deferred_state", x, PACKAGE = "Quarvel")
  adj <- paste0(Quarvel:::analysis_stat_names, "_adj")
  expect_true(all(!vapply(res$table[adj], state, NA)))
  top <- top_groups(res, n = 5, by = "HT2")
  # a ranked table reads its own statistic's column alone
  expect_identical(vapply(res$table[adj], state, NA),
                   stats::setNames(adj == "HT2_adj", adj))
  rows <- match(rownames(top), rownames(res$table))
  expect_identical(top$HT2_adj, p.adjust(res$table$HT2_pval, "BH")[rows])
  # every way in: an element, a region, the whole vector, a copy changed
  # apart, a saved table
  p <- res$table$PoUT2_pval
  want <- p.adjust(p, "BH")
  expect_identical(res$table$PoST2_adj[3], p.adjust(res$table$PoST2_pval,
                                                    "BH")[3])
  expect_identical(sum(res$table$UT2_adj), sum(p.adjust(res$table$UT2_pval,
                                                        "BH")))
  kept <- res$table$PoUT2_adj
  changed <- kept
  changed[1] <- 2
  expect_identical(kept, want)
  expect_identical(changed[-1], want[-1])
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(res, file)
  back <- readRDS(file)
  expect_identical(back$table, res$table)
  expect_true(all(is.na(vapply(back$table[adj], state, NA))))
})

test_that("a data set gives the fits and discoveries its study computes", {
  withr::local_dir(withr::local_tempdir())
  effects <- c(rep(0, 60), rep(1.5, 20))
  levels <- c(0.05, 0.1, 0.2)
  set.seed(202)
  st <- study_invwishart(nsim = 1, nu = 10, V = diag(2), effects = effects,
                         nreps = 4, fdr = levels)
  set.seed(202)
  invisible(runif(8))  # the study's progress-file name comes first
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = effects,
                             nreps = 4)
  res <- analyse_groups(dat)
  expect_equal(unname(res$prior_iw$theta), unname(st$fits$iw_theta[1, ]),
               tolerance = 1e-3)
  expect_equal(unname(res$prior_ig$theta), unname(st$fits$ig_theta[1, ]),
               tolerance = 1e-3)
  nonnull <- abs(effects) > 0.001
  for (k in c("PoHT2", "HT2", "PoUT2", "UT2")) {
    adj <- res$table[[paste0(k, "_adj")]]
    power <- vapply(levels, function(a) mean(adj[nonnull] <= a), 0)
    fdp <- vapply(levels, function(a) {
      rej <- adj <= a
      if (any(rej)) mean(!nonnull[rej]) else 0
    }, 0)
    expect_equal(unname(st$power[, k]), power, tolerance = 1e-15, info = k)
    expect_equal(unname(st$fdr[, k]), fdp, tolerance = 1e-15, info = k)
  }
})

test_that("the three input forms give the same analysis, rows in input order", {
  set.seed(303)
  dat <- simulate_invgamma(shape = 4, scale = 3, d = 2,
                           effects = rep(c(0, 2), 15), nreps = rep(3:5, 10))
  dat <- lapply(dat, function(m) `colnames<-`(m, c("y1", "y2")))
  by_list <- analyse_groups(dat)
  y <- do.call(rbind, dat)
  g <- rep(names(dat), vapply(dat, nrow, 1L))
  by_matrix <- analyse_groups(y, group = factor(g, levels = names(dat)))
  long <- data.frame(probe = factor(g, levels = names(dat)), y1 = y[, 1],
                     y2 = y[, 2], note = "x")
  by_frame <- suppressMessages(analyse_groups(long, group = "probe"))
  expect_identical(by_matrix$table, by_list$table)
  expect_identical(by_frame$table, by_list$table)
  # plain labels keep the order they first appear in (g1, g2, ..., g30;
  # sorting them would put g10 after g1)
  expect_identical(analyse_groups(y, group = g)$table, by_list$table)
  long$probe <- g
  expect_identical(analyse_groups(long, group = "probe",
                                  values = c("y1", "y2"))$table,
                   by_list$table)
  # rows of different groups interleaved, each group's own order kept
  within <- sequence(vapply(dat, nrow, 1L))
  mix <- order(within, seq_along(g))
  by_mixed <- analyse_groups(y[mix, ], group = g[mix])
  expect_identical(by_mixed$table, by_list$table)
  # numeric labels too: first appearance, not numeric order
  num <- (match(g, names(dat)) * 7) %% 31
  by_num <- analyse_groups(y, group = num)
  expect_identical(by_num$table$group, as.character(unique(num)))
  expect_identical(by_num$table$PoHT2, by_list$table$PoHT2)
})

test_that("missing values drop replicates and small groups, the rest goes on", {
  set.seed(404)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(c(0, 2), 20),
                             nreps = 5)
  holed <- dat
  holed$g1[2, 1] <- NA                         # one replicate dropped
  holed$g2[1:3, 2] <- NaN                      # left with 2 <= d replicates
  holed$g3[2:5, ] <- NA                        # left with 1 replicate
  holed$g4[, 1] <- NA                          # no replicate left
  expect_warning(expect_warning(res <- analyse_groups(holed),
                                "fewer than 2 replicates"), "no more than d")
  tab <- res$table
  expect_identical(tab$nreps[1:5], c(4L, 2L, 1L, 0L, 5L))
  expect_identical(res$missing,
                   list(replicates = 1L + 3L + 4L + 5L, groups = 2L,
                        iw_fit = 3L, ig_fit = 2L, ss_fit = 3L))
  expect_identical(res$in_fit_iw, c(TRUE, FALSE, FALSE, FALSE, rep(TRUE, 36)))
  expect_identical(res$in_fit_ss, res$in_fit_iw)
  expect_true(all(is.na(tab[3:4, c("PoHT2", "HT2", "PoUT2", "UT2", "PoST2",
                                   "ST2")])))
  expect_true(is.na(tab$HT2[2]) && is.na(tab$HT2_pval[2]))
  # the scaled-shape statistics need no inverse of the group's own scatter
  expect_false(anyNA(tab[2, c("PoHT2", "PoHT2_pval", "PoUT2", "UT2",
                              "PoST2", "ST2")]))
  expect_identical(tab$effect[4], NA_real_)
  # the fits are those of the groups left in, and group 1 is its 4 rows
  kept <- holed[-(2:4)]
  kept$g1 <- kept$g1[-2, ]
  ref <- analyse_groups(kept)
  expect_identical(res$prior_iw$theta, ref$prior_iw$theta)
  expect_identical(tab[-(2:4), "PoHT2"], ref$table$PoHT2)
  # the adjustment runs over the groups that have a p-value
  expect_identical(tab$HT2_adj, p.adjust(tab$HT2_pval, "BH"))
  expect_identical(sum(!is.na(tab$HT2_adj)), 37L)
})

test_that("groups with n <= d or a singular covariance lose only HT2", {
  set.seed(505)
  dat <- simulate_invwishart(nu = 12, V = diag(3), effects = rep(0, 30),
                             nreps = 5)
  dat$g1 <- dat$g1[1:3, ]                       # n = d
  dat$g2[, 3] <- dat$g2[, 1] + dat$g2[, 2]      # collinear coordinates
  dat$g3[] <- 1                                 # no spread at all
  expect_warning(expect_warning(res <- analyse_groups(dat), "no more than d"),
                 "singular")
  tab <- res$table
  expect_true(all(is.na(tab$HT2[1:3])))
  expect_false(anyNA(tab$PoHT2[1:2]))
  expect_true(is.na(tab$UT2[3]))
  expect_identical(res$in_fit_iw[1:4], c(FALSE, FALSE, FALSE, TRUE))
  expect_identical(res$in_fit_ig[1:4], c(TRUE, TRUE, FALSE, TRUE))
  expect_identical(res$prior_ig$ngroups, 29L)
})

test_that("user-given priors are used as given, fitted ones carried over", {
  set.seed(606)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 40),
                             nreps = 4)
  big <- analyse_groups(dat)
  res <- analyse_groups(dat[1:10], prior_iw = big$prior_iw,
                        prior_ig = big$prior_ig)
  expect_identical(res$prior_iw, big$prior_iw)
  expect_identical(res$table$PoHT2, big$table$PoHT2[1:10])
  expect_identical(res$table$PoUT2_pval, big$table$PoUT2_pval[1:10])
  plain <- analyse_groups(dat, prior_iw = list(nu = big$prior_iw$nu,
                                               Lambda = big$prior_iw$Lambda),
                          prior_ig = invgamma_prior(big$prior_ig$shape,
                                                    big$prior_ig$scale))
  # given priors are used as they are: no robust fit, no outlier columns
  expect_identical(plain$table, big$table[names(plain$table)])
  expect_false(plain$prior_iw$fitted)
})

test_that("for d = 1, PoUT2 is limma's squared moderated t", {
  skip_if_not_installed("limma")
  set.seed(707)
  G <- 400
  dat <- simulate_invgamma(shape = 3, scale = 2, d = 1,
                           effects = c(rep(0, 340), rep(2, 60)), nreps = 4)
  Y <- t(vapply(dat, as.vector, numeric(4)))
  fit <- limma::eBayes(limma::lmFit(Y, matrix(1, 4, 1)))
  expect_true(is.finite(fit$df.prior))
  a <- fit$df.prior / 2
  prior <- invgamma_prior(shape = a, scale = a * fit$s2.prior)
  res <- analyse_groups(dat, prior_ig = prior)
  expect_equal(res$table$PoUT2, as.vector(fit$t)^2, tolerance = 1e-12)
  expect_equal(res$table$PoUT2_pval, as.vector(fit$p.value),
               tolerance = 1e-12)
  # with the package's own maximum-likelihood prior the answers are close
  own <- analyse_groups(dat)
  expect_equal(2 * own$prior_ig$shape, fit$df.prior, tolerance = 0.25)
  expect_equal(own$prior_ig$scale / own$prior_ig$shape, fit$s2.prior,
               tolerance = 0.1)
  expect_lt(max(abs(log10(own$table$PoUT2_pval) - log10(fit$p.value))), 0.5)
})

test_that("print and summary describe the analysis", {
  set.seed(808)
  dat <- simulate_invwishart(nu = 10, V = diag(2),
                             effects = c(rep(0, 40), rep(3, 10)), nreps = 4)
  res <- analyse_groups(dat)
  expect_output(print(res), "50 groups of 2-dimensional")
  s <- summary(res, fdr = c(0.05, 0.2))
  expect_identical(dim(s$discoveries), c(2L, 6L))
  expect_identical(colnames(s$discoveries),
                   c("PoHT2", "HT2", "PoUT2", "UT2", "PoST2", "ST2"))
  expect_identical(s$discoveries[2, "HT2"], sum(res$table$HT2_adj <= 0.2))
  expect_output(print(s), "Discoveries")
  expect_output(print(res, top = 3), "g4[1-9].*\n.*g4[1-9].*\n.*g4[1-9]")
})

# The separate fits of the three models at d = 1, as the analysis made them
# before it fitted the one model once: PoHT2 and PoST2 under their own
# numerical fits (given priors are used as they are).
separate_fits_d1 <- function(dat, res, robust = FALSE) {
  s <- group_summaries(dat)
  S <- s$cov[, , res$in_fit_iw, drop = FALSE]
  n <- s$nreps[res$in_fit_iw]
  iw <- fit_invwishart(S, n, robust = robust)
  ss <- fit_scaledshape(S = S, nreps = n)
  list(iw = iw, ss = ss,
       res = analyse_groups(dat, prior_iw = iw, prior_ig = res$prior_ig,
                            prior_ss = ss))
}

test_that("at d = 1 one fit gives all three priors and PoHT2 is PoUT2", {
  set.seed(1101)
  dat <- simulate_invgamma(shape = 3, scale = 2, d = 1,
                           effects = c(rep(0, 1800), rep(2, 200)),
                           nreps = rep(3:5, length.out = 2000))
  dat[[1]] <- dat[[1]][1, , drop = FALSE]  # no statistics
  dat[[2]][] <- 1                          # no spread: out of every fit
  dat[[3]][1, 1] <- NA                     # a replicate dropped
  res <- suppressWarnings(analyse_groups(dat))
  tab <- res$table
  for (k in c("", "_pval", "_adj")) {
    expect_identical(tab[[paste0("PoHT2", k)]], tab[[paste0("PoUT2", k)]])
    expect_identical(tab[[paste0("HT2", k)]], tab[[paste0("UT2", k)]])
    expect_identical(tab[[paste0("ST2", k)]], tab[[paste0("UT2", k)]])
  }
  expect_identical(tab$PoUT2_adj, p.adjust(tab$PoUT2_pval, "BH"))
  expect_true(all(vapply(tab, function(v) is.null(names(v)), TRUE)))
  # against the models fitted apart, numerically: the same optimum
  old <- suppressWarnings(separate_fits_d1(dat, res))
  for (k in c("PoHT2", "PoHT2_pval", "PoST2", "PoST2_pval"))
    expect_equal(tab[[k]], old$res$table[[k]], tolerance = 1e-8, info = k)
  iw <- res$prior_iw
  expect_equal(iw$nu, 2 * res$prior_ig$shape + 2, tolerance = 1e-14)
  expect_equal(drop(iw$Lambda), 2 * res$prior_ig$scale, tolerance = 1e-14)
  expect_equal(iw$nu, old$iw$nu, tolerance = 1e-7)
  expect_equal(iw$mean_cov, old$iw$mean_cov, tolerance = 1e-7)
  # standard errors, Hessian and gradient carried over by the chain rule
  expect_equal(iw$se, old$iw$se, tolerance = 1e-4)
  expect_equal(iw$vcov, old$iw$vcov, tolerance = 1e-4)
  expect_lt(max(abs(iw$gradient)), 1e-4)
  expect_equal(iw$minimum, old$iw$minimum, tolerance = 1e-12)
  expect_equal(res$prior_ss$theta, old$ss$theta, tolerance = 1e-7)
  expect_equal(res$prior_ss$se, old$ss$se, tolerance = 1e-4)
  expect_equal(res$prior_ss$logLik, old$ss$logLik, tolerance = 1e-12)
  # the families compared: one model, one likelihood, three rows
  expect_equal(res$families$logLik, rep(old$ss$logLik, 3), tolerance = 1e-10)
  expect_setequal(res$families$statistic, c("PoHT2", "PoUT2", "PoST2"))
  expect_match(iw$same_fit, "inverse-gamma fit")
  expect_output(print(res), "inverse-Wishart prior is the inverse-gamma fit")
  expect_match(summary(res)$notes, "scaled-shape prior is the inverse-gamma",
               all = FALSE)
  # the per-coordinate tests of PoHT2 are those of PoUT2
  expect_equal(coordinate_tests(res, "PoHT2")[-1],
               coordinate_tests(res, "PoUT2")[-1], tolerance = 1e-12)
})

test_that("at d = 1 the robust fit is used once, where the family allows", {
  set.seed(1102)
  G <- 3000
  s2 <- 1 / rgamma(G, 4, 3)
  s2[1:90] <- 50 * s2[1:90]               # hypervariable groups
  dat <- lapply(s2, function(v) matrix(rnorm(4, sd = sqrt(v)), 4, 1))
  res <- analyse_groups(dat)
  iw <- res$prior_iw
  expect_gt(iw$outlier_fraction, 0)
  expect_identical(res$table$PoHT2_pval, res$table$PoUT2_pval)
  expect_identical(res$table$outlier_iw, res$table$outlier_ig)
  old <- suppressWarnings(separate_fits_d1(dat, res, robust = TRUE))
  expect_equal(iw$outlier_fraction, old$iw$outlier_fraction, tolerance = 1e-6)
  expect_equal(iw$outlier_scale, old$iw$outlier_scale, tolerance = 1e-6)
  expect_equal(iw$nu, old$iw$nu, tolerance = 1e-6)
  expect_equal(iw$robust_se, old$iw$robust_se, tolerance = 1e-3)
  expect_equal(res$table$PoHT2_pval, old$res$table$PoHT2_pval,
               tolerance = 1e-8)
  # the scaled-shape prior is the robust inverse-gamma fit too (R = 1)
  expect_identical(res$table$PoST2_pval, res$table$PoUT2_pval)
  expect_identical(res$table$outlier_ss, res$table$outlier_ig)
  # a shape below 1 lies outside the inverse-Wishart family (nu > 4): that
  # fit is run on its own, on its bound, and warns as before
  s2 <- 1 / rgamma(G, 0.6, 1)
  low <- lapply(s2, function(v) matrix(rnorm(4, sd = sqrt(v)), 4, 1))
  expect_warning(res <- analyse_groups(low, robust = FALSE), "on its bound")
  expect_lt(res$prior_ig$shape, 1)
  expect_null(res$prior_iw$same_fit)
  expect_true(res$prior_iw$on_bound)
  expect_match(res$prior_ss$same_fit, "inverse-gamma fit")
})

test_that("an analysis looks its thread count up once, where first asked", {
  fixed <- Quarvel:::with_fixed_threads
  old <- options(quarvel.threads = 1)
  on.exit(options(old))
  inside <- fixed({
    first <- quarvel_threads()
    options(quarvel.threads = 2)
    c(first, quarvel_threads(), fixed(quarvel_threads()))
  })
  # a nested call looks it up afresh; outside, the settings decide again
  expect_identical(inside, c(1L, 1L, min(2L, Quarvel:::usable_cores())))
  expect_identical(quarvel_threads(), min(2L, Quarvel:::usable_cores()))
  # a bad setting fails at the first ask, and no count is kept from it
  options(quarvel.threads = 0)
  expect_error(fixed(quarvel_threads()),
               "option 'quarvel.threads' must be a single whole number")
  expect_error(fixed(c(1, quarvel_threads())), "must be a single whole")
  options(quarvel.threads = 1)
  expect_identical(fixed(quarvel_threads()), 1L)
  expect_identical(Quarvel:::thread_state$fixed, NULL)
})
