# The study functions and generators: the native drivers' sums divided by
# nsim, the fitted priors on both scales, the progress file in the working
# directory, and data sets the analysis takes as they come.

test_that("a study returns the driver's sums divided by nsim", {
  withr::local_dir(withr::local_tempdir())
  effects <- c(rep(0, 30), rep(2, 10))
  V <- matrix(c(1, 0.2, 0, 1), 2)
  set.seed(31)
  st <- study_invwishart(nsim = 3, nu = 9, V = V, effects = effects,
                         nreps = 4, fdr = c(0.05, 0.1))
  set.seed(31)
  r <- .C("SimMVN_IW", 0L, fail = 0L, fncount = 0L, grcount = 0L,
          rep(1L, 4), 1L, 3L, 9, V, 2L, rep(4L, 40), 40L, effects,
          mvfest = double(12), fest = double(6), c(0.05, 0.1), 2L,
          fdrsum = double(16), curvesum = double(320), PACKAGE = "Quarvel")
  sums <- matrix(r$fdrsum, 2, 8)
  expect_identical(unname(st$power), sums[, c(1, 3, 5, 7)] / 3)
  expect_identical(unname(st$fdr), sums[, c(2, 4, 6, 8)] / 3)
  curves <- matrix(r$curvesum, 40, 8)
  expect_identical(unname(st$power_curve), curves[, c(1, 3, 5, 7)] / 3)
  expect_identical(unname(st$fdr_curve), curves[, c(2, 4, 6, 8)] / 3)
  theta <- matrix(r$mvfest, 3, 4, byrow = TRUE)
  expect_identical(unname(st$fits$iw_theta), theta)
  expect_identical(st$fits$nu, 6 * (exp(theta[, 1]) + 1))
  expect_equal(st$fits$Lambda[, , 2],
               crossprod(matrix(c(exp(theta[2, 2]), 0, theta[2, 4],
                                  exp(theta[2, 3])), 2)))
  expect_identical(st$fits$shape, exp(r$fest[c(1, 3, 5)]))
  expect_identical(unname(st$optimiser), c(r$fail, r$fncount, r$grcount))
  # the progress file is in the working directory, named iterno + 8 chars
  # drawn first, so the same seed gave the driver's run the same file
  files <- list.files(pattern = "^iterno")
  expect_length(files, 1)
  expect_true(basename(st$progress_file) %in% files)
  expect_match(basename(st$progress_file), "^iterno[A-Za-z0-9]{8}$")
  expect_match(readLines(st$progress_file)[1], "^isim=2, nu=")
  expect_output(print(st), "Observed FDR")
})

test_that("the mixture and inverse-gamma studies run with their own models", {
  withr::local_dir(withr::local_tempdir())
  effects <- c(rep(0, 20), rep(2, 10))
  set.seed(32)
  expect_message(mx <- study_mixture(nsim = 2, nu = 10, V = diag(2), w = 0.2,
                                    rho = 0.5, effects = effects, nreps = 4),
                "nu_1=11.3333, nu_2=8, nu \\?= 10")
  expect_equal(c(mx$nu1, mx$nu2), c(34 / 3, 8))
  set.seed(33)
  ig <- study_invgamma(nsim = 2, shape = 3, scale = 2, d = 1,
                       effects = effects, nreps = 3, method = "Nelder-Mead")
  expect_identical(dim(ig$fits$iw_theta), c(2L, 2L))
  expect_identical(dim(ig$fits$Lambda), c(1L, 1L, 2L))
  expect_true(is.na(ig$optimiser[["gradient"]]))
  expect_true(all(ig$power >= 0 & ig$power <= 1))
  # nsim = 0: no data sets, NA rates, untouched optimiser outputs
  z <- study_invgamma(nsim = 0, shape = 3, scale = 2, d = 2,
                      effects = effects, nreps = 3)
  expect_true(all(is.na(z$power)) && all(is.na(z$optimiser)))
  expect_identical(dim(z$fits$iw_theta), c(0L, 4L))
  expect_output(print(z), "no data sets")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(mx), mx)
  expect_identical(plot(z), z)
})

test_that("the generators return what the native generators draw", {
  nreps <- c(2L, 4L, 3L)
  effects <- c(0, 1, -2)
  set.seed(34)
  dat <- simulate_invwishart(nu = 9, V = diag(2), effects = effects,
                             nreps = nreps)
  set.seed(34)
  raw <- .C("SimOneMVN_IW", 9, diag(2), 2L, nreps, 3L, effects,
            simdata = double(24), PACKAGE = "Quarvel")$simdata
  expect_named(dat, c("g1", "g2", "g3"))
  expect_identical(attr(dat, "effects"), effects)
  expect_identical(dat$g2, matrix(raw[9:16], 4, 2, byrow = TRUE))
  expect_identical(dat$g1, matrix(raw[1:4], 2, 2, byrow = TRUE))
  set.seed(35)
  ig <- simulate_invgamma(shape = 3, scale = 2, d = 3, effects = effects,
                          nreps = nreps)
  set.seed(35)
  raw <- .C("SimOneNorm_IG", 3, 2, 3L, nreps, 3L, effects,
            simdata = double(36), PACKAGE = "Quarvel")$simdata
  expect_identical(ig$g3, matrix(raw[25:33], 3, 3, byrow = TRUE))
  set.seed(36)
  expect_output(mx <- simulate_mixture(nu = 10, V = diag(2), w = 0.3,
                                       rho = 2, effects = effects,
                                       nreps = nreps), "nu_1=")
  set.seed(36)
  out <- capture.output(
    raw <- .C("SimOneMVN_mxIW", 10, diag(2), c(0.3, 2), 2L, nreps, 3L,
              effects, simdata = double(24), PACKAGE = "Quarvel")$simdata)
  expect_identical(mx$g3, matrix(raw[17:22], 3, 2, byrow = TRUE))
  # the same seed reproduces a data set; the analysis takes it directly
  set.seed(34)
  expect_identical(simulate_invwishart(9, diag(2), effects, nreps), dat)
  expect_s3_class(suppressWarnings(analyse_groups(dat)), "quarvel_analysis")
})
