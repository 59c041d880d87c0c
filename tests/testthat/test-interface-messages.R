# What the user is told, and when: input that used to be taken silently or
# stopped late with an unhelpful error is refused up front with a message
# that names the fix, before any data set is drawn.

set.seed(61)
ig2 <- group_summaries(simulate_invgamma(shape = 3, scale = 2, d = 2,
                                         effects = rep(0, 300), nreps = 4))
eff <- c(rep(0, 20), rep(2, 10))
nodir <- file.path(tempdir(), "no-such-directory")
adir <- tempdir()

# A binding of the package replaced for the calling test only (a directory
# that this session, root in CI, could in fact write to, taken as not
# writable).
local_package_binding <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("Quarvel")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  withr::defer({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  }, envir = env)
}

# Each call must stop with its message before drawing anything: the
# session's generator is where it was, and no file is left behind.
refused_up_front <- list(
  # the inverse-gamma fit's dimension
  list(quote(fit_invgamma(ig2$ss, ig2$nreps, d = 1)),
       "^'d' must be the dimension the sums of squares carry \\(d = 2\\)"),
  list(quote(fit_invgamma(as.vector(ig2$ss), ig2$nreps, d = 1e9)),
       "^'d' must be at most 46340 for the inverse-gamma fit \\(it is 1e\\+09\\)"),
  list(quote(fit_invgamma(ig2, nreps = 4)),
       "^'nreps' is not used when 'ss' is the result of group_summaries\\(\\)"),
  # the limit of infinite df is given by its mean
  list(quote(invwishart_prior(Inf, diag(2))),
       "^'mean_cov' must be given instead of 'Lambda' with nu = Inf: the limit of infinite prior df is fixed by its mean covariance"),
  list(quote(invgamma_prior(Inf, 2)),
       "^'variance' must be given instead of 'scale' with shape = Inf"),
  list(quote(invwishart_prior(10, diag(2), mean_cov = diag(2))),
       "^give exactly one of 'Lambda' and 'mean_cov'"),
  list(quote(invgamma_prior(2, 1, variance = 0.5)),
       "^give exactly one of 'scale' and 'variance'"),
  list(quote(invwishart_prior(10, mean_cov = diag(2) - 2)),
       "^'mean_cov' must be a symmetric positive definite matrix"),
  # the search: replicates the fit cannot take, whichever end reaches the
  # target, and effects with nothing to find
  list(quote(power_search("invwishart", nu = 12, V = diag(2), effects = eff,
                          lower = 2, upper = 30, target = 0.1)),
       "^'lower' must be at least d \\+ 1 = 3 for vary = \"nreps\" \\(every group enters the inverse-Wishart fit"),
  list(quote(power_search("invwishart", nu = 12, V = diag(2), effects = eff,
                          lower = 2, upper = 3, target = 0.99)),
       "^'lower' must be at least d \\+ 1 = 3"),
  list(quote(power_search("invgamma", shape = 3, scale = 2, d = 3,
                          effects = eff, lower = 3, upper = 6)),
       "^'lower' must be at least d \\+ 1 = 4"),
  list(quote(power_search("invwishart", nu = 12, V = diag(2),
                          effects = rep(0, 30), lower = 3, upper = 6)),
       "^'effects' must be non-null for some groups \\(\\|effect\\| > 0.001\\): with no non-null groups"),
  list(quote(power_search("invwishart", nu = 12, V = diag(2), nreps = 4,
                          effects = rep(c(0, 1e-4), 15), vary = "effect",
                          lower = 0.5, upper = 2)),
       "no non-null groups"),
  # the files a study writes
  list(quote(study_invwishart(2, 10, diag(2), eff, 4, streams = "per-dataset",
                              checkpoint = file.path(nodir, "cp.rds"))),
       "^'checkpoint' must be a file in an existing directory \\('.*no-such-directory' does not exist: create it with dir.create\\(\\)"),
  list(quote(study_invwishart(2, 10, diag(2), eff, 4, streams = "per-dataset",
                              checkpoint = adir)),
       "^'checkpoint' must be a file name \\('.*' is a directory\\)"),
  # the levels under both their names
  list(quote(study_invgamma(2, 3, 2, 2, eff, 4, fdr = 0.1, fdr_levels = 0.1)),
       "^give 'fdr' only \\('fdr_levels' is its old name\\)"),
  list(quote(power_search("invwishart", nu = 12, V = diag(2), effects = eff,
                          lower = 3, upper = 6, fdr = 0.1, fdr_level = 0.1)),
       "^give 'fdr' only \\('fdr_level' is its old name\\)")
)

expect_refused_up_front <- function(cases) {
  for (case in cases) {
    set.seed(62)
    before <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]])[1])
    expect_identical(.Random.seed, before, info = deparse(case[[1]])[1])
  }
  expect_length(list.files(pattern = "^iterno"), 0)
}

test_that("mistakes are refused up front with a message that names the fix", {
  withr::local_dir(withr::local_tempdir())
  expect_refused_up_front(refused_up_front)
  expect_false(dir.exists(nodir))
})

test_that("directories a study cannot write to are refused before it starts", {
  withr::local_dir(withr::local_tempdir())
  local_package_binding("dir_writable", function(dir) FALSE)
  expect_refused_up_front(list(
    list(quote(study_invwishart(2, 10, diag(2), eff, 4)),
         "^the study writes its progress file into the working directory, and '.*' is not writable: setwd\\(\\) to a writable directory"),
    list(quote(study_invwishart(2, 10, diag(2), eff, 4, streams = "per-dataset",
                                checkpoint = "cp.rds")),
         "^'checkpoint' must be a file in a writable directory \\('\\.' is not writable")))
  expect_false(file.exists("cp.rds"))
})

test_that("a study in a deleted working directory says so, naming it", {
  gone <- withr::local_tempdir()
  withr::local_dir(gone)
  unlink(gone, recursive = TRUE)
  # the name as the system still gives it, where it does
  name <- if (nzchar(Sys.readlink("/proc/self/cwd"))) basename(gone) else
    "the working directory"
  for (streams in c("single", "per-dataset")) {
    set.seed(63)
    before <- .Random.seed
    expect_error(study_invgamma(2, 3, 2, 2, eff, 4, streams = streams),
                 paste0("^the study needs an existing working directory, ",
                        "and .*", name, ".* no longer exists: setwd\\(\\) ",
                        "to one"), info = streams)
    expect_identical(.Random.seed, before)
  }
})

test_that("summaries carry their d into the inverse-gamma fit", {
  # the sums of squares of 2 coordinates: d = 1 would double the shape
  plain <- as.vector(ig2$ss)
  ref <- fit_invgamma(plain, ig2$nreps, d = 2)
  expect_equal(ref$shape, 3, tolerance = 0.2)
  expect_identical(attr(ig2$ss, "d"), 2L)
  expect_identical(fit_invgamma(ig2$ss, ig2$nreps)$theta, ref$theta)
  expect_identical(fit_invgamma(ig2)$theta, ref$theta)
  expect_identical(fit_invgamma(ig2$ss, ig2$nreps, d = 2)$theta, ref$theta)
  # arithmetic keeps the dimension
  expect_identical(fit_invgamma(ig2$ss * 4, ig2$nreps)$shape,
                   fit_invgamma(plain * 4, ig2$nreps, d = 2)$shape)
  # nothing carried: d = 1, said
  expect_message(one <- fit_invgamma(plain, ig2$nreps),
                 "^taking d = 1: 'd' is not given and 'ss' does not carry it")
  expect_identical(one$theta, fit_invgamma(plain, ig2$nreps, d = 1)$theta)
  expect_gt(one$shape, 1.8 * ref$shape)
  # a given d is not second-guessed
  expect_silent(fit_invgamma(plain, ig2$nreps, d = 2))
})

test_that("priors are given by their scale or their mean", {
  M <- matrix(c(2, 0.5, 0.5, 1), 2)
  by_mean <- invwishart_prior(10, mean_cov = M)
  expect_equal(by_mean$Lambda, 4 * M)
  expect_identical(by_mean$mean_cov, M)
  expect_equal(by_mean[c("nu", "Lambda", "d")],
               invwishart_prior(10, 4 * M)[c("nu", "Lambda", "d")])
  expect_identical(invgamma_prior(2, variance = 0.5)$scale, 1)
  expect_identical(invgamma_prior(2, variance = 0.5),
                   invgamma_prior(2, 1))
  # an analysis rebuilds a given prior, also one of infinite df, from the
  # elements of its list
  set.seed(64)
  dat <- simulate_invwishart(10, diag(2), rep(0, 40), 4)
  lim <- invwishart_prior(Inf, mean_cov = M)
  a <- analyse_groups(dat, prior_iw = unclass(lim),
                      prior_ig = list(shape = 2, prior_variance = 0.5))
  b <- analyse_groups(dat, prior_iw = lim, prior_ig = invgamma_prior(2, 1))
  expect_identical(a$table$PoHT2, b$table$PoHT2)
  expect_identical(a$table$PoUT2, b$table$PoUT2)
})

test_that("single-stream studies say that they ignore 'chunk_size'", {
  withr::local_dir(withr::local_tempdir())
  set.seed(65)
  expect_warning(st <- study_invgamma(1, 3, 2, 2, eff, 4, chunk_size = 2),
                 paste("^'chunk_size' needs streams = \"per-dataset\": a",
                       "single-stream study runs in one native call, so it",
                       "is ignored"))
  set.seed(65)
  expect_identical(st$power, study_invgamma(1, 3, 2, 2, eff, 4)$power)
  unlink(list.files(pattern = "^iterno"))
})

test_that("a fit that runs out of memory is not blamed on the data's scale", {
  fail <- function(msg) {
    tryCatch(Quarvel:::run_native_fit("inverse-gamma", stop(msg)),
             error = conditionMessage)
  }
  expect_identical(fail("cannot allocate vector of size 149.0 Gb"),
                   paste("the inverse-gamma fit failed: cannot allocate",
                         "vector of size 149.0 Gb"))
  expect_match(fail("non-finite value"), "rescale them\\)$")
})

test_that("the inverse-gamma fit's memory does not grow with d", {
  # d only scales the degrees of freedom: a fit at d = 46340 runs in the
  # memory of one at d = 1 (it reserved 16 d^2 bytes, 34 GB here, before)
  fit <- suppressWarnings(fit_invgamma(as.vector(ig2$ss), ig2$nreps,
                                       d = 46340))
  expect_s3_class(fit, "quarvel_prior")
  expect_identical(fit$d, 46340L)
  expect_true(fit$converged)
  # the designed d = 2 fit is the one it was
  expect_identical(fit_invgamma(ig2), fit_invgamma(ig2$ss, ig2$nreps))
})
