# Studies as the R functions run them: the single stream that gives the
# designed results, one stream per data set that gives the same results
# however the data sets are run, checkpoints, pooling, Monte Carlo errors
# and progress.

V2 <- matrix(c(1, 0.3, 0, 0.8), 2)
eff36 <- c(rep(0, 24), rep(1.5, 12))

# The results of the designed drivers on fixed seeds, from the package
# before the per-data-set results existed (printed with %.17g).
designed <- list(
  iw = list(
    run = function() study_invwishart(nsim = 3, nu = 10, V = V2,
                                      effects = eff36, nreps = 4,
                                      fdr = c(0.01, 0.05, 0.2)),
    seed = 20261220,
    power = c(0.94444444444444431, 0.97222222222222221, 1, 0,
              0.055555555555555552, 0.63888888888888884, 0.86111111111111105,
              0.97222222222222221, 1, 0.24999999999999997,
              0.66666666666666663, 0.94444444444444431),
    fdr = c(0, 0, 0.14565826330532214, 0, 0, 0.030303030303030304, 0,
            0.025641025641025644, 0.092307692307692313, 0,
            0.033333333333333333, 0.075396825396825393),
    iw_theta = c(-0.19931571822538963, -0.55769532161528468,
                 0.041283876721095306, -0.011639279016048346,
                 -0.021022323479608737, 0.22837733942832539,
                 0.26036271678896361, 0.046710531094686578,
                 0.33985420206772599, -0.50406730468670635,
                 -0.43721036897969973, -0.69570597228900877),
    ig_theta = c(1.1357830846921286, 1.2578046812398109, 1.2258795038626209,
                 -0.43950972981479736, -0.21566758747923537,
                 -0.22383392368090343),
    curves = c(30.5, 29.75, 30.472222222222221, 30.194444444444443,
               11.143817776992469, 12.07163671731141, 11.171595554770247,
               11.489071597246289),
    optimiser = c(0L, 24L, 11L)),
  mx = list(
    run = function() study_mixture(nsim = 2, nu = 12, V = diag(2), w = 0.3,
                                   rho = 2, effects = eff36,
                                   nreps = rep(c(4L, 5L, 6L), 12),
                                   fdr = c(0.05, 0.1),
                                   method = "Nelder-Mead"),
    seed = 20261221,
    power = c(0.83333333333333337, 0.91666666666666674, 0.20833333333333334,
              0.54166666666666674, 0.83333333333333337, 0.91666666666666674,
              0.75, 0.79166666666666674),
    fdr = c(0, 0, 0, 0, 0, 0.071428571428571425, 0, 0),
    iw_theta = c(-0.25170172570675181, -0.38731597254032152,
                 -0.20020823429995876, -0.15982625545199192,
                 -0.14811179656061291, -0.29545068563381138,
                 -0.076301152112246418, 0.097129885883658812),
    ig_theta = c(1.2078132025355441, 1.1014483570626039, -1.0159138424598519,
                 -1.1333454258455937),
    curves = c(30.458333333333332, 29.333333333333332, 30.375,
               29.541666666666668, 11.185484443659135, 12.248531965452788,
               11.265612648787341, 12.021574252543063),
    optimiser = c(0L, 69L, NA)),
  ig = list(
    run = function() study_invgamma(nsim = 2, shape = 3, scale = 2, d = 3,
                                    effects = eff36, nreps = 5,
                                    fdr = 0.1),
    seed = 20261222,
    power = c(1, 0, 1, 0.95833333333333326),
    fdr = c(0.076923076923076927, 0, 0.038461538461538464,
            0.076923076923076927),
    iw_theta = c(0.59667484303413731, 0.2478159156518647, 1.3331629292303755,
                 1.2128188149144314, 1.2725424111777972, 1.0920815702302951,
                 1.285096317841341, 1.1641585511396593, 0.18592751318011763,
                 -0.23071925806231328, 0.2693667223395616, 0.35869794495545393,
                 -0.3836469094501827, -0.11467864732467938),
    ig_theta = c(1.1053856853878281, 1.2465036072384461, 0.69325858987506039,
                 0.93258004559481722),
    curves = c(30.5, 28.916666666666668, 30.5, 30.416666666666668,
               11.143817776992469, 12.705919920634861, 11.143817776992469,
               11.223945982120675),
    optimiser = c(0L, 12L, 6L)))

test_that("the single stream gives the designed results bit for bit", {
  withr::local_dir(withr::local_tempdir())
  for (case in names(designed)) {
    want <- designed[[case]]
    set.seed(want$seed)
    st <- suppressMessages(want$run())
    expect_identical(as.vector(st$power), want$power, label = case)
    expect_identical(as.vector(st$fdr), want$fdr, label = case)
    # The fits' objectives are evaluated in a rearranged form that keeps
    # its precision at any nu and a; the estimates move at the optimiser's
    # tolerance, the decisions not at all.
    expect_equal(as.vector(st$fits$iw_theta), want$iw_theta, tolerance = 1e-6,
                 label = case)
    expect_equal(as.vector(st$fits$ig_theta), want$ig_theta, tolerance = 1e-6,
                 label = case)
    expect_identical(c(colSums(st$power_curve), colSums(st$fdr_curve)),
                     stats::setNames(want$curves, rep(Quarvel:::stat_names, 2)),
                     label = case)
    expect_identical(unname(st$optimiser), want$optimiser, label = case)
    expect_identical(st$streams, "single")
  }
  unlink(list.files(pattern = "^iterno"))
  # the designed progress file, and the generator left where it was
  set.seed(20261220)
  st <- designed$iw$run()
  expect_identical(basename(st$progress_file), "iternoUfsC1mvG")
  expect_identical(readLines(st$progress_file, 1), paste(
    "isim=2, nu=12.2529, L=1.57894, -0.874196, -0.874196, 2.45731,",
    "s=3.40716, r=0.799448"))
  expect_identical(sprintf("%.17g", runif(1)), "0.67941894335672259")
})

test_that("per-data-set means and errors come from every data set's values", {
  withr::local_dir(withr::local_tempdir())
  set.seed(41)
  st <- study_invwishart(nsim = 4, nu = 10, V = V2, effects = eff36,
                         nreps = 4, fdr = c(0.05, 0.2))
  pw <- st$per_dataset$power
  expect_identical(dim(pw), c(4L, 2L, 4L))
  expect_equal(st$power, apply(pw, c(2, 3), mean), tolerance = 1e-14)
  expect_equal(st$fdr, apply(st$per_dataset$fdp, c(2, 3), mean),
               tolerance = 1e-14)
  expect_equal(st$power_se, apply(pw, c(2, 3), sd) / 2, tolerance = 1e-14)
  expect_equal(st$fdr_se, apply(st$per_dataset$fdp, c(2, 3), sd) / 2,
               tolerance = 1e-14)
  expect_true(all(pw >= 0 & pw <= 1))
  expect_identical(nrow(st$convergence), 4L)
  expect_identical(st$convergence$ig_code[4], st$optimiser[["convergence"]])
  expect_identical(unname(st$reliability), matrix(0L, 2, 3))
  expect_output(print(st), "0\\.[0-9]+ \\(0\\.[0-9]+\\)")
  expect_output(print(st), "Fits needing a rescue: inverse-Wishart 0")

  # no non-null group: power is NA, not 0, in both modes
  for (streams in c("single", "per-dataset")) {
    z <- study_invgamma(nsim = 2, shape = 3, scale = 2, d = 2,
                        effects = rep(0, 30), nreps = 3, streams = streams)
    expect_true(all(is.na(z$power)) && all(is.na(z$per_dataset$power)))
    expect_true(all(is.na(z$power_curve)))
    expect_true(all(z$fdr >= 0 & z$fdr <= 1))
    expect_output(print(z), "power is NA")
  }
})

test_that("each data set's stream follows the documented rule", {
  eff <- c(rep(0, 20), rep(2, 10))
  suppressWarnings(RNGkind("Mersenne-Twister", "Box-Muller", "Rounding"))
  withr::defer(RNGkind("default", "default", "default"))
  set.seed(52)
  st <- suppressWarnings(study_invwishart(nsim = 3, nu = 9, V = diag(2),
                                          effects = eff, nreps = 4,
                                          streams = "per-dataset"))
  after <- .Random.seed
  # the user's kinds stay, and the study took one uniform from the stream
  expect_identical(RNGkind(), c("Mersenne-Twister", "Box-Muller", "Rounding"))
  set.seed(52)
  u <- runif(1)
  expect_identical(.Random.seed, after)
  set.seed(floor(u * .Machine$integer.max), kind = "L'Ecuyer-CMRG",
           normal.kind = "Inversion", sample.kind = "Rejection")
  s <- .Random.seed
  for (i in 1:3) s <- parallel::nextRNGStream(s)
  assign(".Random.seed", s, envir = globalenv())
  r <- .C("SimSets", 0L, 9, diag(2), 0L, rep(1L, 4), 1L, 1L, 2L,
          rep(4L, 30), 30L, eff, c(0.01, 0.05, 0.1), 3L, 0L,
          mvfest = double(4), fest = double(2), fdrsets = double(24),
          curvesum = double(240), fitinfo = integer(12), PACKAGE = "Quarvel")
  expect_identical(unname(st$fits$iw_theta[3, ]), r$mvfest)
  expect_identical(unname(st$fits$ig_theta[3, ]), r$fest)
  expect_identical(as.vector(st$per_dataset$fdp[3, , ]),
                   r$fdrsets[c(4:6, 10:12, 16:18, 22:24)])
})

test_that("per-data-set streams give the same study whatever runs them", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 30), rep(2, 10))
  run <- function(chunk_size) {
    set.seed(61)
    study_invwishart(nsim = 9, nu = 9, V = V2, effects = eff, nreps = 4,
                     streams = "per-dataset", chunk_size = chunk_size)
  }
  ref <- run(1)
  expect_identical(run(7), ref)
  old_plan <- future::plan()
  withr::defer(future::plan(old_plan))
  # no more workers than cores: more would only be slow (and warned about)
  workers <- c(2, 4)[c(2, 4) <= max(2, future::availableCores())]
  for (w in workers) {
    future::plan(future::multisession, workers = w)
    for (chunk in c(1, 7))
      expect_identical(run(chunk), ref,
                       label = sprintf("%d workers, chunks of %d", w, chunk))
  }
  future::plan(future::sequential)
  # the mixture's line is a message, also when the workers run the sets
  expect_message(study_mixture(nsim = 1, nu = 10, V = diag(2), w = 0.2,
                               rho = 0.5, effects = eff, nreps = 4,
                               streams = "per-dataset"),
                 "nu_1=11.3333, nu_2=8, nu \\?= 10")
  expect_silent(suppressMessages(
    study_mixture(nsim = 1, nu = 10, V = diag(2), w = 0.2, rho = 0.5,
                  effects = eff, nreps = 4, streams = "per-dataset")))
})

test_that("every finished data set is reported to progressr", {
  withr::local_options(progressr.enable = TRUE)
  n <- 0
  count <- progressr::make_progression_handler(
    "count", reporter = list(update = function(...) n <<- n + 1),
    intrusiveness = 0)
  set.seed(62)
  progressr::with_progress(
    study_invgamma(nsim = 5, shape = 3, scale = 2, d = 2,
                   effects = c(rep(0, 20), rep(2, 10)), nreps = 3,
                   streams = "per-dataset", chunk_size = 2),
    handlers = count)
  expect_identical(n, 5)
})

test_that("an interrupted study resumes from its checkpoint to the same result", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 1500), rep(1.5, 500))
  run <- function(checkpoint = NULL) {
    set.seed(71)
    study_invwishart(nsim = 20, nu = 10, V = V2, effects = eff, nreps = 4,
                     streams = "per-dataset", checkpoint = checkpoint)
  }
  ref <- run()
  withr::defer(setTimeLimit())
  started <- proc.time()[["elapsed"]]
  err <- tryCatch({
    # the whole study takes some 0.3 s with fast fits
    setTimeLimit(elapsed = 0.1, transient = TRUE)
    run("study.rds")
  }, error = function(e) e)
  setTimeLimit()
  if (inherits(err, "quarvel_study"))
    skip("the study finished before its time limit on this machine")
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "elapsed time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 20)
  kept <- if (file.exists("study.rds"))
    length(readRDS("study.rds")$sets$index) else 0L
  expect_lt(kept, 20L)
  if (kept > 0L)
    expect_match(conditionMessage(err), sprintf(
      "after %d of 20 data sets; they are kept in the checkpoint 'study.rds'",
      kept))
  resumed <- run("study.rds")
  expect_identical(resumed, ref)
  # a finished checkpoint is extended by a larger nsim
  set.seed(71)
  more <- study_invwishart(nsim = 21, nu = 10, V = V2, effects = eff,
                           nreps = 4, streams = "per-dataset",
                           checkpoint = "study.rds")
  expect_identical(more$per_dataset$power[1:20, , ], ref$per_dataset$power)
  expect_identical(more$nsim, 21L)
})

test_that("a checkpoint of other settings or another seed is refused", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 20), rep(2, 10))
  run <- function(seed, nu = 9, nsim = 2) {
    set.seed(seed)
    study_invwishart(nsim = nsim, nu = nu, V = diag(2), effects = eff,
                     nreps = 4, streams = "per-dataset",
                     checkpoint = "cp.rds")
  }
  run(81)
  expect_error(run(82), "other settings or another seed")
  expect_error(run(81, nu = 10), "other settings or another seed")
  expect_error(run(81, nsim = 1), "holds 2 data sets, more than 'nsim' = 1")
  writeLines("not a study", "other.rds")
  expect_error(study_invwishart(2, 9, diag(2), eff, 4,
                                streams = "per-dataset",
                                checkpoint = "other.rds"),
               "'other.rds' is not a study checkpoint")
  expect_error(study_invwishart(2, 9, diag(2), eff, 4, checkpoint = "a.rds"),
               "'checkpoint' needs streams = \"per-dataset\"")
  expect_error(study_invwishart(2, 9, diag(2), eff, 4, checkpoint = NA),
               "'checkpoint' must be NULL or a single file name")
  expect_error(study_invwishart(2, 9, diag(2), eff, 4, chunk_size = 0),
               "'chunk_size' must be a single whole number of at least 1")
  expect_error(study_invwishart(2, 9, diag(2), eff, 4, streams = "many"),
               "'streams' must be one of")
})

test_that("studies of the same settings pool into the study of all data sets", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 20), rep(2, 10))
  run <- function(nsim, seed, ...) {
    set.seed(seed)
    study_invgamma(nsim = nsim, shape = 3, scale = 2, d = 2, effects = eff,
                   nreps = 3, ...)
  }
  a <- run(3, 91, streams = "per-dataset")
  b <- run(2, 92, streams = "per-dataset")
  ab <- c(a, b)
  expect_identical(ab$nsim, 5L)
  expect_identical(ab$per_dataset$power[4:5, , ], b$per_dataset$power)
  expect_identical(ab$fits$nu, c(a$fits$nu, b$fits$nu))
  expect_equal(ab$power, (3 * a$power + 2 * b$power) / 5, tolerance = 1e-14)
  expect_equal(ab$power_curve, (3 * a$power_curve + 2 * b$power_curve) / 5,
               tolerance = 1e-14)
  expect_identical(rbind(a, b), ab)
  # with the single stream as well, and across the two kinds of stream
  s <- run(2, 93)
  expect_identical(c(a, s)$streams, "mixed")
  expect_identical(nrow(c(a, s)$convergence), 5L)
  expect_error(c(a, run(3, 91, streams = "per-dataset")), "share data sets")
  expect_error(c(s, run(2, 93)), "share data sets")
  other <- run(2, 94, fdr = 0.2, streams = "per-dataset")
  expect_error(c(a, other), "only with the same model")
  expect_error(c(a, 1), "only simulation studies")
})

test_that("the old names of the levels still work, with a warning", {
  withr::local_dir(withr::local_tempdir())
  eff <- c(rep(0, 20), rep(2, 10))
  set.seed(95)
  expect_warning(old <- study_invwishart(1, 9, diag(2), eff, 4,
                                         fdr_levels = 0.2),
                 "'fdr_levels' is deprecated; use 'fdr'")
  set.seed(95)
  new <- study_invwishart(1, 9, diag(2), eff, 4, fdr = 0.2)
  expect_identical(old$power, new$power)
  expect_identical(new$levels, 0.2)
  # an error quotes the name that was typed
  expect_error(suppressWarnings(study_invwishart(1, 9, diag(2), eff, 4,
                                                 fdr_levels = 2)),
               "'fdr_levels' must be a numeric vector of levels")
  expect_error(study_invwishart(1, 9, diag(2), eff, 4, fdr = 0.1,
                                fdr_levels = 0.2),
               "give 'fdr' only \\('fdr_levels' is its old name\\)")
  # the search's level likewise
  search <- function(...) {
    set.seed(97)
    power_search("invwishart", nu = 12, V = diag(2), effects = eff,
                 lower = 3, upper = 4, target = 0.5, nsim = 2,
                 nsim_final = 2, ...)
  }
  expect_warning(olds <- search(fdr_level = 0.2),
                 "'fdr_level' is deprecated; use 'fdr'")
  expect_identical(olds, search(fdr = 0.2))
  expect_identical(olds$fdr, 0.2)
})

test_that("plot draws error bars for the levels", {
  withr::local_dir(withr::local_tempdir())
  set.seed(96)
  st <- study_invgamma(nsim = 3, shape = 3, scale = 2, d = 2,
                       effects = c(rep(0, 20), rep(2, 10)), nreps = 3,
                       streams = "per-dataset")
  png <- file.path(getwd(), "study.png")
  grDevices::png(png)
  expect_identical(plot(st), st)
  grDevices::dev.off()
  expect_gt(file.size(png), 1000)
})
