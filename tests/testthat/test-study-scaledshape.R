# The scaled-shape statistics in the studies: PoST2 and ST2 beside the
# designed four, computed on the study's own data sets exactly as
# fit_scaledshape() and scaledshape_statistics() compute them, without
# changing any designed output.

shape_models <- list(
  invwishart = list(fun = study_invwishart,
                    args = list(nu = 9, V = matrix(c(1, 0.6, 0, 1.5), 2)),
                    simulate = function(a, eff, n) {
                      simulate_invwishart(a$nu, a$V, eff, n)
                    }),
  mixture = list(fun = study_mixture,
                 args = list(nu = 12, V = diag(3), w = 0.3, rho = 2),
                 simulate = function(a, eff, n) {
                   simulate_mixture(a$nu, a$V, a$w, a$rho, eff, n)
                 }),
  invgamma = list(fun = study_invgamma,
                  args = list(shape = 3, scale = 2, d = 1),
                  simulate = function(a, eff, n) {
                    simulate_invgamma(a$shape, a$scale, a$d, eff, n)
                  }))

run_shape_study <- function(model, nsim, seed, eff, nreps = 4, ...) {
  m <- shape_models[[model]]
  set.seed(seed)
  suppressMessages(do.call(m$fun, c(list(nsim = nsim), m$args,
                                    list(effects = eff, nreps = nreps,
                                         fdr = c(0.05, 0.1)), list(...))))
}

# The stream of data set i of a per-data-set study started after
# set.seed(seed), by the documented rule.
dataset_stream <- function(seed, i) {
  set.seed(seed)
  u <- runif(1)
  set.seed(floor(u * .Machine$integer.max), kind = "L'Ecuyer-CMRG",
           normal.kind = "Inversion", sample.kind = "Rejection")
  s <- .Random.seed
  for (k in seq_len(i)) s <- parallel::nextRNGStream(s)
  s
}

# Power and false-discovery proportion of the BH rule at each level, 0
# where nothing is rejected (a data set then adds nothing to the FDR).
bh_power_fdp <- function(p, nonnull, levels) {
  rej <- lapply(levels, function(a) p.adjust(p, "BH") <= a)
  rbind(power = vapply(rej, function(r) sum(r & nonnull) / sum(nonnull), 1),
        fdp = vapply(rej, function(r) {
          if (any(r)) sum(r & !nonnull) / sum(r) else 0
        }, 1))
}

test_that("PoST2 and ST2 of a study are those of the fit on its data set", {
  withr::local_preserve_seed()
  eff <- c(rep(0, 150), rep(2, 50))
  nonnull <- eff != 0
  levels <- c(0.05, 0.1)
  for (model in names(shape_models)) {
    st <- run_shape_study(model, 1, 41, eff, streams = "per-dataset")
    ss <- st$scaledshape
    assign(".Random.seed", dataset_stream(41, 1), envir = globalenv())
    capture.output(dat <- shape_models[[model]]$simulate(
      shape_models[[model]]$args, eff, 4))
    s <- group_summaries(dat)
    fit <- fit_scaledshape(s)
    expect_equal(unname(ss$fits$theta[1, ]), unname(fit$theta),
                 tolerance = 1e-8, label = model)
    expect_equal(ss$fits$shape, fit$shape, tolerance = 1e-8, label = model)
    expect_equal(as.vector(ss$fits$R), as.vector(fit$R), tolerance = 1e-8,
                 label = model)
    expect_identical(ss$convergence$verified, 1L, label = model)
    stats <- scaledshape_statistics(s, prior = fit)
    for (k in c("PoST2", "ST2")) {
      p <- stats[[paste0(k, "_pval")]]
      want <- bh_power_fdp(p, nonnull, levels)
      expect_equal(ss$per_dataset$power[1, , k], want["power", ],
                   ignore_attr = TRUE, label = paste(model, k))
      expect_equal(ss$per_dataset$fdp[1, , k], want["fdp", ],
                   ignore_attr = TRUE, label = paste(model, k))
      # the ranked list: rejecting the i groups of smallest p-value
      top <- cumsum(nonnull[order(p)])
      expect_equal(ss$power_curve[, k], top / sum(nonnull),
                   label = paste(model, k))
      expect_equal(ss$fdr_curve[, k], (seq_along(p) - top) / seq_along(p),
                   label = paste(model, k))
    }
  }
})

test_that("every study model keeps the designed outputs and adds the new ones", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 60), rep(2, 20))
  G <- length(eff)
  levels <- c(0.05, 0.1)
  codes <- c(invwishart = 0L, mixture = 1L, invgamma = 2L)
  for (model in names(shape_models)) {
    a <- shape_models[[model]]$args
    d <- if (model == "invgamma") a$d else nrow(a$V)
    q <- d * (d + 1) / 2 + 1
    st <- run_shape_study(model, 3, 42, eff)
    after <- .Random.seed
    unlink(st$progress_file)
    # the designed per-data-set entry from the same seed: the same draws,
    # and every designed number the same bit for bit
    par <- switch(model, invwishart = a$nu, mixture = c(a$nu, a$w, a$rho),
                  invgamma = c(a$shape, a$scale))
    V <- if (model == "invgamma") 0 else a$V
    set.seed(42)
    r <- .C("SimSets", codes[[model]], as.double(par), as.double(V), 0L,
            rep(1L, q), 1L, 3L, as.integer(d), rep(4L, G), as.integer(G),
            eff, levels, 2L, 1L, mvfest = double(3 * q), fest = double(6),
            fdrsets = double(48), curvesum = double(8 * G),
            fitinfo = integer(36), PACKAGE = "Quarvel")
    expect_identical(.Random.seed, after, label = model)
    sets <- attr(st, "sets")
    expect_identical(sets$series, matrix(r$fdrsets, 3, byrow = TRUE),
                     label = model)
    expect_identical(sets$curvesum, r$curvesum, label = model)
    expect_identical(sets$fitinfo, matrix(r$fitinfo, 3, byrow = TRUE),
                     label = model)
    expect_identical(sets$iw_theta, matrix(r$mvfest, 3, byrow = TRUE),
                     label = model)
    expect_identical(sets$ig_theta, matrix(r$fest, 3, byrow = TRUE),
                     label = model)
    expect_identical(colnames(st$power), c("PoHT2", "HT2", "PoUT2", "UT2"))
    # the new statistics' columns, shaped as the designed ones
    ss <- st$scaledshape
    for (k in c("power", "fdr", "power_se", "fdr_se"))
      expect_identical(dimnames(ss[[k]]), list(format(levels),
                                               c("PoST2", "ST2")),
                       label = paste(model, k))
    expect_identical(dim(ss$per_dataset$fdp), c(3L, 2L, 2L))
    expect_identical(dim(ss$power_curve), c(G, 2L))
    expect_identical(dim(ss$fits$theta), c(3L, as.integer(q)))
    expect_identical(dim(ss$fits$correlations), as.integer(c(d, d, 3)))
    expect_equal(ss$power, apply(ss$per_dataset$power, c(2, 3), mean))
    expect_identical(nrow(ss$convergence), 3L)
    expect_identical(ss$reliability[["not_verified"]], 0L)
    expect_output(print(st), "PoST2 power +ST2 power +PoST2 FDR +ST2 FDR")
  }
  # no data sets: the same shapes, no values
  set.seed(43)
  z <- study_invgamma(0, 3, 2, 2, eff, 4, fdr = levels)
  expect_true(all(is.na(z$scaledshape$power)))
  expect_identical(dim(z$scaledshape$fits$theta), c(0L, 4L))
  expect_identical(dim(z$scaledshape$fits$R), c(2L, 2L, 0L))
})

test_that("on common-variance data PoST2 holds as PoUT2 does", {
  # Sigma_g = sigma_g^2 I is the scaled-shape model with R = I: PoST2
  # pays only for estimating R, data set by data set
  eff <- c(rep(0, 450), rep(2, 150))
  set.seed(44)
  st <- study_invgamma(nsim = 6, shape = 3, scale = 2, d = 2, effects = eff,
                       nreps = 4, fdr = c(0.05, 0.1),
                       streams = "per-dataset")
  ss <- st$scaledshape
  for (k in c("power", "fdp")) {
    diff <- ss$per_dataset[[k]][, , "PoST2"] -
      st$per_dataset[[k]][, , "PoUT2"]
    expect_true(all(abs(colMeans(diff)) < 0.02), label = k)
  }
  expect_true(all(ss$fdr[, "PoST2"] < c(0.05, 0.1) + 3 * ss$fdr_se[, "PoST2"]))
  expect_true(all(abs(ss$fits$correlations[1, 2, ]) < 0.1))
  # with no spread of the variances the fit is often the limit of infinite
  # shape, whose statistic takes the common covariance as known
  set.seed(45)
  flat <- study_invgamma(nsim = 2, shape = 1e7, scale = 1e7, d = 2,
                         effects = eff, nreps = 4, streams = "per-dataset")
  fl <- flat$scaledshape
  infinite <- is.infinite(fl$fits$shape)
  expect_true(any(infinite))
  expect_identical(fl$convergence$infinite, as.integer(infinite))
  expect_identical(fl$reliability[["infinite"]], sum(infinite))
  expect_equal(fl$fits$prior_variance, c(1, 1), tolerance = 0.05)
  expect_true(all(fl$per_dataset$power[infinite, , "PoST2"] > 0.9))
})

test_that("per-data-set studies give the new statistics whatever the chunks", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 60), rep(2, 20))
  run <- function(nsim, seed, chunk_size = NULL, checkpoint = NULL) {
    run_shape_study("invwishart", nsim, seed, eff, streams = "per-dataset",
                    chunk_size = chunk_size, checkpoint = checkpoint)
  }
  ref <- run(4, 46)
  two <- run(4, 46, chunk_size = 2)
  expect_identical(two$scaledshape, ref$scaledshape)
  expect_identical(two, ref)
  # pooled studies pool the new statistics too
  more <- run(2, 47)
  both <- c(ref, more)
  expect_identical(both$scaledshape$per_dataset$power[5:6, , ],
                   more$scaledshape$per_dataset$power)
  expect_identical(both$scaledshape$fits$theta,
                   rbind(ref$scaledshape$fits$theta,
                         more$scaledshape$fits$theta))
  expect_equal(both$scaledshape$power_curve,
               (4 * ref$scaledshape$power_curve +
                  2 * more$scaledshape$power_curve) / 6, tolerance = 1e-14)
  # results kept from before the new statistics are refused, not pooled
  old <- more
  attr(old, "sets")[c("ss_theta", "ss_series", "ss_info",
                      "ss_curvesum")] <- NULL
  expect_error(c(ref, old), "earlier version of Quarvel")
  run(2, 48, checkpoint = "old.rds")
  cp <- readRDS("old.rds")
  cp$format <- "quarvel study checkpoint 1"
  cp$sets[c("ss_theta", "ss_series", "ss_info", "ss_curvesum")] <- NULL
  saveRDS(cp, "old.rds")
  expect_error(run(3, 48, checkpoint = "old.rds"), "'old.rds'")
})
