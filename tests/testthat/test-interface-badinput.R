# Bad input through every exported function: each call must stop with an
# error that names the argument, before anything reaches native code.

good <- local({
  set.seed(41)
  list(
    dat = simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 10),
                              nreps = 4),
    S = array(diag(2), c(2, 2, 5)),
    eff = c(0, 0, 1, 1)
  )
})
dat <- good$dat
S <- good$S
eff <- good$eff
notpd <- S; notpd[, , 3] <- matrix(c(1, 2, 2, 1), 2)
asym <- S; asym[1, 2, 2] <- 0.5
holes <- S; holes[1, 1, 1] <- NA
mixed_d <- list(a = matrix(1:6 + 0.5, 3), b = matrix(rnorm(9), 3))
long <- data.frame(g = rep(1:3, each = 3), y = rnorm(9), s = letters[1:9])

# one past the largest dimension of the inverse-Wishart fit
max_d <- Quarvel:::IW_FIT_MAX_DIM
big_d <- max_d + 1L

bad_inputs <- list(
  # analysis
  list(quote(analyse_groups("a")), "'x' must be a list of numeric matrices"),
  list(quote(analyse_groups(list())), "'x' must be a list of at least one group"),
  list(quote(analyse_groups(list(matrix("a", 2, 2)))), "'x' must be a list of numeric matrices \\(element 1"),
  list(quote(analyse_groups(mixed_d)), "'x' must be a list of matrices with the same number"),
  list(quote(analyse_groups(list(a = c(1, Inf, 2)))), "'x' must be free of infinite values"),
  list(quote(analyse_groups(matrix(rnorm(8), 4))), "'group' must be a vector or factor of length 4"),
  list(quote(analyse_groups(matrix(rnorm(8), 4), group = 1:3)), "'group' must be a vector or factor of length 4"),
  list(quote(analyse_groups(long)), "'group' must be the name of a column"),
  list(quote(analyse_groups(long, group = "h")), "'group' must be the name of a column"),
  list(quote(analyse_groups(long, group = "g", values = "s")), "'values' must be the names of numeric columns of 'x' \\('s' is character"),
  list(quote(analyse_groups(long, group = "g", values = "zz")), "'values' must be the names of the value columns"),
  list(quote(analyse_groups(long, group = "g", values = "g")), "'values' must be the names of the value columns"),
  list(quote(analyse_groups(dat, group = 1)), "'group' and 'values' are not used"),
  list(quote(analyse_groups(dat, method = "CG")), "'method' must be one of \"BFGS\", \"Nelder-Mead\""),
  list(quote(analyse_groups(dat, method = NA)), "'method' must be one of"),
  list(quote(analyse_groups(dat, trace = -1)), "'trace' must be a single whole number"),
  list(quote(analyse_groups(dat, prior_iw = 3)), "'prior_iw' must be NULL or an invwishart prior"),
  list(quote(analyse_groups(dat, prior_iw = invgamma_prior(2, 1))), "'prior_iw' must be an invwishart prior \\(it is a prior of model invgamma"),
  list(quote(analyse_groups(dat, prior_ig = structure(list(), class = "quarvel_prior"))), "'prior_ig' must be an invgamma prior \\(it is a prior of model NULL"),
  list(quote(analyse_groups(dat, prior_iw = invwishart_prior(12, diag(3)))), "'prior_iw' must be a prior for dimension d = 2"),
  list(quote(analyse_groups(dat, prior_iw = list(nu = 5, Lambda = diag(2)))), "'prior_iw': 'nu' must be a single number greater than 2 \\* d \\+ 2 = 6"),
  list(quote(analyse_groups(dat, prior_ig = list(shape = 1))), "'prior_ig': 'scale' must be a single finite number greater than 0"),
  list(quote(analyse_groups(dat, prior_ss = invgamma_prior(2, 1))), "'prior_ss' must be NULL or a scaled-shape prior"),
  list(quote(analyse_groups(dat, prior_ss = scaledshape_prior(2, 1, R = diag(3)))), "'prior_ss' must be a prior for dimension d = 2"),
  list(quote(analyse_groups(dat, prior_ss = replace(scaledshape_prior(2, 1, R = diag(2)), "scale", list(-1)))), "'prior_ss': 'scale' must be"),
  list(quote(analyse_groups(dat, prior_iw = scaledshape_prior(2, 1, R = diag(2)))), "'prior_iw' must be an invwishart prior \\(it is a prior of model scaledshape"),
  list(quote(summary(analyse_groups(dat), fdr = 1)), "'fdr' must be a numeric vector of levels strictly between 0 and 1"),
  list(quote(plot(analyse_groups(dat), type = "mx")), "'type' must be one of \"pvalues\", \"volcano\", \"qq\", \"effect\""),
  list(quote(group_summaries(dat, values = "y")), "'group' and 'values' are not used"),
  list(quote(analyse_groups(list(NULL, NULL))), "'x' must be a list of numeric matrices \\(element 1"),
  list(quote(analyse_groups(list(a = rnorm(3), b = NULL))), "'x' must be a list of numeric matrices \\(element 2"),
  list(quote(analyse_groups(data.frame(g = I(list(1, 2, 3, 4)), y = 1:4 + 0.5), group = "g")), "'group' must be the name of a column of 'x' holding labels"),
  list(quote(analyse_groups(matrix(rnorm(2 * (big_d + 1) * big_d), ncol = big_d), group = rep(1:2, each = big_d + 1), prior_ig = invgamma_prior(2, 1))), paste("'x' must be of dimension at most", max_d)),
  # priors
  list(quote(fit_invgamma(c(1, 2, -1), 3)), "'ss' must be positive sums of squares"),
  list(quote(fit_invgamma(c(1, NA, 2), 3)), "'ss' must be a numeric vector of at least 2 finite values"),
  list(quote(fit_invgamma(1, 3)), "'ss' must be a numeric vector of at least 2"),
  list(quote(fit_invgamma(c(1, 2, 3), 1)), "'nreps' must be whole numbers of at least 2"),
  list(quote(fit_invgamma(c(1, 2, 3), c(3, 4))), "'nreps' must be whole numbers of at least 2, one per group \\(3\\)"),
  list(quote(fit_invgamma(c(1, 2, 3), 2.5)), "'nreps' must be whole numbers"),
  list(quote(fit_invgamma(c(1, 2, 3), 3, d = 0)), "'d' must be a single whole number of at least 1"),
  list(quote(fit_invgamma(c(1, 2, 3), 3, method = "SANN")), "'method' must be one of"),
  list(quote(fit_invgamma(c(1, 2, 3), 3, method = 1)), "'method' must be one of"),
  list(quote(fit_invgamma(c(1, 2, 3), 3, trace = "yes")), "'trace' must be a single whole number"),
  list(quote(fit_invwishart(S, 2)), "'nreps' must be whole numbers of at least 3"),
  list(quote(fit_invwishart(notpd, 5)), "'S' must be an array of positive definite matrices \\(matrix 3"),
  list(quote(fit_invwishart(asym, 5)), "'S' must be an array of symmetric matrices"),
  list(quote(fit_invwishart(holes, 5)), "'S' must be an array of finite values"),
  list(quote(fit_invwishart(S[, , 1], 5)), "'S' must be a d x d x G array"),
  list(quote(fit_invwishart(array(1, c(2, 3, 4)), 5)), "'S' must be a d x d x G array"),
  list(quote(fit_invwishart(array(0, c(2, 2, 3)), 5)), "'S' must be an array of positive definite"),
  list(quote(invgamma_prior(0, 1)), "'shape' must be a single finite number greater than 0"),
  list(quote(invgamma_prior(1, c(1, 2))), "'scale' must be a single finite number"),
  list(quote(invwishart_prior(6, diag(2))), "'nu' must be a single number greater than 2 \\* d \\+ 2 = 6"),
  list(quote(invwishart_prior(10, matrix(c(1, 2, 2, 1), 2))), "'Lambda' must be a symmetric positive definite"),
  list(quote(invwishart_prior(10, matrix(1:6, 2))), "'Lambda' must be a finite numeric square matrix"),
  list(quote(coef(invwishart_prior(10, diag(2)))), "has no theta"),
  list(quote(coef(invgamma_prior(2, 1), type = NA)), "'type' must be one of \"theta\", \"natural\""),
  list(quote(fit_invwishart(array(diag(big_d), c(big_d, big_d, 2)), big_d + 1)), paste("'S' must be of dimension at most", max_d)),
  list(quote(fit_invwishart(array(diag(303), c(303, 303, 2)), 304)), paste("'S' must be of dimension at most", max_d)),
  # studies and generators
  list(quote(study_invwishart(-1, 10, diag(2), eff, 4)), "'nsim' must be a single whole number of at least 0"),
  list(quote(study_invwishart(1.5, 10, diag(2), eff, 4)), "'nsim' must be a single whole number"),
  list(quote(study_invwishart(1, 6, diag(2), eff, 4)), "'nu' must be a single number greater than 2 \\* d \\+ 2 = 6"),
  list(quote(study_invwishart(1, 10, matrix(1, 2, 2), eff, 4)), "'V' must be an invertible matrix"),
  list(quote(study_invwishart(1, 10, matrix(1:6, 2), eff, 4)), "'V' must be a finite numeric square matrix"),
  list(quote(study_invwishart(1, 10, diag(2), eff, 2)), "'nreps' must be whole numbers of at least 3"),
  list(quote(study_invwishart(1, 10, diag(2), eff, c(4, 4))), "'nreps' must be whole numbers of at least 3, one per group \\(4\\)"),
  list(quote(study_invwishart(1, 10, diag(2), eff, 1e9)), "'nreps' must be at most"),
  list(quote(study_invwishart(1, 10, diag(2), 0, 4)), "'effects' must be a numeric vector of at least 2 finite values"),
  list(quote(study_invwishart(1, 10, diag(2), c(0, NaN), 4)), "'effects' must be a numeric vector"),
  list(quote(study_invwishart(1, 10, diag(2), eff, 4, fdr = c(0.1, 0))), "'fdr' must be a numeric vector of levels strictly between 0 and 1"),
  list(quote(study_invwishart(1, 10, diag(2), eff, 4, fdr = numeric(0))), "'fdr' must be"),
  list(quote(study_invwishart(1, 10, diag(2), eff, 4, method = "bfgs")), "'method' must be one of"),
  list(quote(study_mixture(1, 10, diag(2), w = 0.3, rho = 0.3, eff, 4)), "'rho' must be different from 'w'"),
  list(quote(study_mixture(1, 10, diag(2), w = 1, rho = 2, eff, 4)), "'w' must be a single probability in \\[0, 1\\)"),
  list(quote(study_mixture(1, 10, diag(2), w = 0.5, rho = 0.2, eff, 4)), "both mixture components a nu greater than 2 \\* d \\+ 2 = 6"),
  list(quote(study_mixture(1, 10, diag(2), w = 0.5, rho = -1, eff, 4)), "'rho' must be a single finite number greater than 0"),
  list(quote(study_invgamma(1, 1, 2, 2, eff, 4)), "'shape' must be a single finite number greater than 1"),
  list(quote(study_invgamma(1, 3, 0, 2, eff, 4)), "'scale' must be a single finite number greater than 0"),
  list(quote(study_invgamma(1, 3, 2, 0, eff, 4)), "'d' must be a single whole number of at least 1"),
  list(quote(study_invgamma(1, 3, 2, 3, eff, 3)), "'nreps' must be whole numbers of at least 4"),
  list(quote(simulate_invwishart(10, diag(2), eff, 1)), "'nreps' must be whole numbers of at least 2"),
  list(quote(simulate_invwishart(10, diag(2), numeric(0), 3)), "'effects' must be a numeric vector of at least 1"),
  list(quote(simulate_invwishart(Inf, diag(2), eff, 3)), "'nu' must be a single number greater than"),
  list(quote(simulate_mixture(10, diag(2), 0.2, 0.2, eff, 3)), "'rho' must be different from 'w'"),
  list(quote(simulate_invgamma(0.5, 2, 1, eff, 3)), "'shape' must be a single finite number greater than 1"),
  # sizes whose products overflow the native routines' ints
  list(quote(study_invgamma(1, 3, 2, 2^31 - 1, eff, 4)), "'nreps' must be whole numbers of at least 2147483648"),
  list(quote(study_invgamma(1, 3, 2, 1e6, eff, 1e6 + 1)), "'nreps' must be at most 100 replicates per group"),
  list(quote(study_invgamma(1, 3, 2, big_d, eff, big_d + 1)), paste("'d' must be at most", max_d)),
  list(quote(study_invwishart(1, 4 * big_d, diag(big_d), eff, big_d + 1)), paste("'V' must be of dimension at most", max_d)),
  list(quote(study_invgamma(1e8, 3, 2, 30, eff, 31)), "'nsim' must be at most 4608334 for d = 30"),
  list(quote(study_invgamma(1, 3, 2, 60, rep(0, 6e5), 61)), "'effects' must be of length at most 596523 for d = 60"),
  list(quote(simulate_invwishart(10, diag(2), rep(0, 3e3), 1e6)), "'effects' must be of length at most 1073"),
  # kernel and draws
  list(quote(batch_chol(array(1, c(2, 3, 2)))), "'A' must be a d x d x N numeric array"),
  list(quote(batch_chol(array(NA_real_, c(2, 2, 2)))), "'A' must be an array of finite values"),
  list(quote(batch_inv("a")), "'A' must be a d x d x N numeric array"),
  list(quote(batch_inv(array(Inf, c(2, 2, 1)))), "'A' must be an array of finite values"),
  list(quote(batch_prod(array(1, c(2, 3, 2)), array(1, c(2, 2, 2)))), "'right' must be an array of matrices with 3 rows"),
  list(quote(batch_prod(array(1, c(2, 2, 2)), array(1, c(2, 2, 3)))), "'right' must be an array of 2 matrices"),
  list(quote(batch_prod(1:3, array(1, c(2, 2, 3)))), "'left' must be a numeric array of matrices"),
  list(quote(batch_prod_rows(matrix(1, 2, 4), matrix(1, 3, 2), 2, 2, 1)), "'right' must be a matrix with as many rows"),
  list(quote(batch_prod_rows(matrix(1, 2, 3), matrix(1, 2, 2), 2, 2, 1)), "'left' must be a matrix of nrow \\* ninner = 4 columns"),
  list(quote(batch_prod_rows(matrix(1, 2, 4), matrix(1, 2, 3), 2, 2, 1)), "'right' must be a matrix of ninner \\* ncol = 2 columns"),
  list(quote(batch_prod_rows(matrix(1, 2, 4), matrix(1, 2, 2), 0, 2, 1)), "'nrow' must be a single whole number of at least 1"),
  list(quote(batch_prod_rows(matrix(1, 2, 4), matrix(1, 2, 2), 1e5, 1e5, 1)), "'nrow', 'ninner' and 'ncol' must be small enough"),
  list(quote(rwishart_array(2^31 - 1, 5, scale = diag(2))), "'ndraws' must be at most 536870911 draws of dimension 2"),
  list(quote(rwishart_array(2, 5)), "give exactly one of 'scale' and 'factor'"),
  list(quote(rwishart_array(2, 5, scale = diag(2), factor = diag(2))), "give exactly one"),
  list(quote(rwishart_array(-2, 5, scale = diag(2))), "'ndraws' must be a single whole number of at least 0"),
  list(quote(rwishart_array(2, 0.5, scale = diag(2))), "'df' must be a single number greater than d - 1 = 1"),
  list(quote(rwishart_array(2, 5, scale = matrix(c(1, 2, 2, 1), 2))), "'scale' must be a symmetric positive definite matrix"),
  list(quote(rwishart_array(2, 5, factor = matrix(NA_real_, 2, 2))), "'factor' must be a finite numeric square matrix"),
  list(quote(rwishart_array(2, 5, scale = diag(2), layout = "cols")), "'layout' must be one of \"array\", \"rows\""),
  list(quote(rwishart_array(2, 5, scale = diag(2), layout = NA)), "'layout' must be one of")
)

test_that("every bad input stops with an error that names what was expected", {
  withr::local_dir(withr::local_tempdir())
  for (case in bad_inputs)
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]],
                 info = deparse(case[[1]]))
  # nothing native ran for a study that was refused: no progress file
  expect_length(list.files(pattern = "^iterno"), 0)
})

test_that("a study on data of a huge scale rescues its fits", {
  withr::local_dir(withr::local_tempdir())
  # the zero start is not finite here; the fits start elsewhere
  set.seed(42)
  big <- study_invwishart(1, 10, diag(2) * 1e100, rep(0, 200), 4)
  set.seed(42)
  unit <- study_invwishart(1, 10, diag(2), rep(0, 200), 4)
  expect_equal(big$fits$nu, unit$fits$nu, tolerance = 1e-3)
  expect_identical(big$fdr, unit$fdr)
  expect_true(all(file.remove(list.files(pattern = "^iterno"))))
})

test_that("R is unharmed after the bad inputs and edge sizes work", {
  expect_s3_class(analyse_groups(dat), "quarvel_analysis")
  # empty stacks are empty results, as for the other batched routines
  expect_identical(dim(batch_prod(array(0, c(2, 3, 0)), array(0, c(3, 4, 0)))),
                   c(2L, 4L, 0L))
  expect_identical(dim(batch_chol(array(0, c(2, 2, 0)))), c(2L, 2L, 0L))
  # a single group, or only tiny groups, leave the priors unfitted
  one <- suppressWarnings(analyse_groups(dat[1]))
  expect_null(one$prior_iw)
  expect_true(is.na(one$table$PoHT2))
  expect_false(is.na(one$table$HT2))
  tiny <- suppressWarnings(analyse_groups(list(a = c(1, 2), b = 3)))
  expect_identical(tiny$table$nreps, c(2L, 1L))
  expect_true(all(is.na(tiny$table$PoHT2)))
  w <- capture_warnings(analyse_groups(list(a = matrix(1:4 + 0.5, 2))))
  expect_match(w, "no more than d = 2", all = FALSE)
  expect_match(w, "inverse-gamma prior; it is not fitted", all = FALSE)
})

test_that("replicate counts whose likelihood overflows stop with the largest that works", {
  # a stand-in for the likelihood's own test: counts up to 1000 evaluate
  finite <- function(n, d) n <= 1000
  expect_error(Quarvel:::check_mv_reps(c(5, 5000), 2, "nreps",
                                       finite = finite),
               "^'nreps' must be at most 1000 replicates for d = 2 in the")
  expect_error(Quarvel:::check_mv_reps(1001, 2, "x", "groups of at most",
                                       finite = finite),
               "^'x' must be groups of at most 1000 replicates")
  expect_silent(Quarvel:::check_mv_reps(c(5, 1000), 2, "nreps",
                                        finite = finite))
  # every dimension the fit takes has counts that work
  max_d <- Quarvel:::IW_FIT_MAX_DIM
  expect_true(Quarvel:::iw_start_finite(max_d + 1, max_d))
  # where the likelihood overflows, the fit and the study refuse such
  # counts before any native work, naming the exact largest count
  d <- 60L
  if (!Quarvel:::iw_start_finite(2e5, d)) {
    err <- expect_error(fit_invwishart(array(diag(d), c(d, d, 2)),
                                       c(d + 1, 2e5)),
                        "'(n|nreps)' must be at most [0-9]+ replicates for d = 60")
    most <- as.numeric(sub(".* at most ([0-9]+) .*", "\\1",
                           conditionMessage(err)))
    expect_true(Quarvel:::iw_start_finite(most, d))
    expect_false(Quarvel:::iw_start_finite(most + 1, d))
    expect_error(study_invgamma(1, 3, 2, d, eff, 2e5),
                 sprintf("'nreps' must be at most %.0f replicates", most))
  }
})
