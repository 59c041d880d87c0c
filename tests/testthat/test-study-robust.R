# Studies with robust = TRUE: the two-component priors fitted to every data
# set as the analysis fits them, beside designed outputs that stay what
# they were, and the false discoveries they keep near the level where a
# few groups are far more variable than the rest.

# A mixture whose second component (5% of the groups) has some 100 times
# the variance of the first, as hypervariable groups do; 10% of the groups
# carry an effect.
hyper_study <- function(nsim, G, d, ...) {
  effects <- c(rep(1, G / 10), rep(0, G - G / 10))
  suppressMessages(study_mixture(nsim = nsim, nu = 40, V = diag(d), w = 0.05,
                                 rho = 0.06, effects = effects, nreps = 3,
                                 fdr = c(0.05, 0.1), ...))
}

# The power and false-discovery proportion of BH at `levels` on p-values.
bh_rates <- function(p, nonnull, levels) {
  adj <- p.adjust(p, "BH")
  sapply(levels, function(a) {
    r <- !is.na(adj) & adj <= a
    c(power = sum(r & nonnull) / sum(nonnull), fdp = sum(r & !nonnull) /
        max(1, sum(r)))
  })
}

test_that("a robust study's data sets are analysed as analyse_groups() does", {
  withr::local_dir(withr::local_tempdir())
  G <- 1000
  set.seed(12)
  st <- hyper_study(2, G, 2, robust = TRUE)
  # the study's data sets: 8 draws for the progress file, then one by one
  set.seed(12)
  runif(8)
  nonnull <- seq_len(G) <= G / 10
  for (i in 1:2) {
    capture.output(dat <- simulate_mixture(nu = 40, V = diag(2), w = 0.05,
                                           rho = 0.06, effects = st$effects,
                                           nreps = 3))
    res <- suppressWarnings(analyse_groups(dat))
    tab <- as.data.frame(res)
    for (k in 1:2) {
      stat <- c("PoHT2", "PoUT2")[k]
      want <- bh_rates(tab[[paste0(stat, "_pval")]], nonnull, st$levels)
      expect_identical(st$robust$per_dataset$power[i, , k], want["power", ],
                       ignore_attr = TRUE, label = paste(stat, i))
      expect_identical(st$robust$per_dataset$fdp[i, , k], want["fdp", ],
                       ignore_attr = TRUE, label = paste(stat, i))
    }
    expect_identical(st$robust$fits$iw_outliers[i], sum(tab$outlier_iw))
    expect_identical(st$robust$fits$ig_outliers[i], sum(tab$outlier_ig))
    expect_identical(st$robust$fits$ig_fraction[i],
                     res$prior_ig$outlier_fraction)
  }
  expect_gt(min(st$robust$fits$ig_outliers), 0)
  expect_true(all(st$robust$fits$iw_verified & st$robust$fits$ig_verified))
  expect_output(print(st), "Robust statistics .*outlier groups per data set")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(st), st)
})

test_that("robust fits leave every designed output as it was", {
  withr::local_dir(withr::local_tempdir())
  run <- function(streams, robust) {
    set.seed(13)
    study_invgamma(nsim = 3, shape = 3, scale = 2, d = 2,
                   effects = c(rep(0, 40), rep(2, 20)), nreps = 3,
                   streams = streams, robust = robust)
  }
  for (streams in c("single", "per-dataset")) {
    plain <- run(streams, FALSE)
    after <- .Random.seed
    robust <- run(streams, TRUE)
    # the generator ends where the study without them leaves it
    expect_identical(.Random.seed, after, label = streams)
    expect_null(plain$robust)
    expect_identical(robust[names(plain)], plain[names(plain)],
                     label = streams)
    sets <- attr(plain, "sets")
    expect_identical(attr(robust, "sets")[names(sets)], sets, label = streams)
  }
  expect_error(run("single", NA), "'robust' must be TRUE or FALSE")
})

test_that("robust per-data-set studies resume and pool as the others do", {
  withr::local_dir(withr::local_tempdir())
  run <- function(nsim, seed = 14, ...) {
    set.seed(seed)
    study_invgamma(nsim = nsim, shape = 3, scale = 2, d = 1,
                   effects = c(rep(0, 40), rep(2, 20)), nreps = 3,
                   streams = "per-dataset", ...)
  }
  ref <- run(4, robust = TRUE)
  expect_identical(run(4, robust = TRUE, chunk_size = 1), ref)
  run(2, robust = TRUE, checkpoint = "cp.rds")
  expect_identical(run(4, robust = TRUE, checkpoint = "cp.rds"), ref)
  # a checkpoint without the robust fits is another study's
  expect_error(run(4, checkpoint = "cp.rds"), "other settings")
  more <- run(2, seed = 15, robust = TRUE)
  both <- c(ref, more)
  expect_identical(both$robust$per_dataset$fdp[5:6, , ],
                   more$robust$per_dataset$fdp)
  expect_equal(both$robust$fdr, (4 * ref$robust$fdr + 2 * more$robust$fdr) / 6,
               tolerance = 1e-14)
  expect_error(c(ref, run(2, seed = 15)), "robust fits in all or in none")
})

test_that("with hypervariable groups the robust FDR stays near the level", {
  withr::local_dir(withr::local_tempdir())
  # The single priors shrink the outlying nulls onto a small variance: at
  # d = 1 (PoHT2 and PoUT2 are one statistic) the true effects are then
  # out of reach and what is found is mostly false; at d = 2 PoHT2 finds
  # the outlying nulls among the effects.  The robust priors hold the
  # level with most of the effects found.
  single_fails <- list(
    "1" = function(st) expect_lt(max(st$power["0.05", ]), 0.05),
    "2" = function(st) expect_gt(st$fdr["0.05", "PoHT2"], 0.2))
  for (d in 1:2) {
    set.seed(22)
    st <- hyper_study(4, 2000, d, robust = TRUE, streams = "per-dataset")
    single_fails[[d]](st)
    rb <- st$robust
    expect_lt(max(rb$fdr["0.05", ]), 0.05 + 2 * max(rb$fdr_se["0.05", ], 0.01),
              label = sprintf("d = %d", d))
    expect_gt(min(rb$power["0.05", ]), 0.6, label = sprintf("d = %d", d))
    expect_identical(unname(rb$with_component), c(4L, 4L))
  }
})
