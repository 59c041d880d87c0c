# Planning from a pilot: the draws from the fitted priors, the effects in
# data units, the designed arms, the search of the smallest size, the
# null-proportion estimator, and reproducibility on data-set streams.

plan_Lambda <- matrix(c(2, 0.6, 0.6, 1), 2)

# G groups of n replicate vectors (rows) from the inverse-Wishart prior
# (nu, Lambda), drawn in R: the first m with mean `profile`.
iw_pilot_data <- function(G, n, nu, Lambda, m, profile) {
  d <- nrow(Lambda)
  lapply(seq_len(G), function(g) {
    Sigma <- solve(rWishart(1, nu - d - 1, solve(Lambda))[, , 1])
    mu <- if (g <= m) profile else rep(0, d)
    z <- matrix(rnorm(n * d), n, d)
    sweep(z %*% chol(Sigma), 2, mu, "+")
  })
}

# Power estimates agree when their difference is within 2 combined SEs.
expect_same_power <- function(a, b) {
  se <- sqrt(a$power_se^2 + b$power_se^2)
  expect_true(all(abs(a$power - b$power) <= 2 * se + 1e-12),
              info = paste(format(a$power), format(b$power), format(se)))
}

test_that("groups are drawn from each family's prior with its mean", {
  draw <- function(code, par, M, outlier, mu, k = 10L, v = 1) {
    .Call(Quarvel:::C_plan_draw_set, code, par, M, outlier, v, k, mu)
  }
  R <- plan_Lambda / sqrt(det(plan_Lambda))
  G <- 40000
  mu <- matrix(0, G, 2)
  cases <- list(
    list(code = 1L, par = c(14, 0), M = plan_Lambda, out = c(0, 1),
         mean = plan_Lambda / (14 - 2 * 2 - 2)),
    list(code = 1L, par = c(14, 0), M = plan_Lambda, out = c(0.2, 5),
         mean = (0.8 + 0.2 * 5) * plan_Lambda / 8),
    list(code = 0L, par = c(4, 6), M = diag(2), out = c(0, 1),
         mean = 6 / 3 * diag(2)),
    list(code = 0L, par = c(4, 6), M = R, out = c(0, 1), mean = 2 * R),
    list(code = 1L, par = c(Inf, 0), M = plan_Lambda, out = c(0, 1),
         mean = plan_Lambda))
  set.seed(5)
  for (cs in cases) {
    x <- draw(cs$code, cs$par, cs$M, cs$out, mu)
    S <- matrix(x$W, 4) / 10
    se <- apply(S, 1, sd) / sqrt(G)
    expect_true(all(abs(rowMeans(S) - as.vector(cs$mean)) < 4 * se + 1e-12))
    # the estimates' noise has covariance v E Sigma; ss = tr(W)
    expect_equal(cov(x$est), cs$mean, tolerance = 0.05)
    expect_equal(x$ss, S[1, ] * 10 + S[4, ] * 10)
  }
  # a given effect moves exactly its coordinates, noise apart
  mu[1:20000, ] <- rep(c(0, 1.5), each = 20000)
  x <- draw(1L, c(14, 0), plan_Lambda, c(0, 1), mu, v = 1 / 4)
  expect_equal(colMeans(x$est[1:20000, ]), c(0, 1.5), tolerance = 0.02)
  expect_equal(colMeans(x$est[-(1:20000), ]), c(0, 0), tolerance = 0.02)
})

test_that("the plan from the true prior matches the designed study", {
  nu <- 12
  V <- chol(solve(plan_Lambda))
  eff <- c(rep(0, 240), rep(1.5, 60))
  set.seed(21)
  st <- study_invwishart(nu = nu, V = V, effects = eff, nreps = 4,
                         nsim = 40, fdr = 0.05)
  # the study's mean shift: delta_r = sqrt(Lambda_rr / (nu - 2d - 2))
  profile <- 1.5 * sqrt(diag(plan_Lambda) / (nu - 6))
  set.seed(22)
  pl <- plan_study(invwishart_prior(nu, plan_Lambda), n = 4, nsim = 40,
                   effects = profile, share = 0.2, ngroups = 300,
                   robust = FALSE)
  expect_same_power(pl$curve,
                    list(power = st$power[1, "PoHT2"],
                         power_se = st$power_se[1, "PoHT2"]))
  expect_identical(pl$nonnull, 60L)
})

test_that("a plan from an analysed pilot reproduces the true priors' power", {
  profile <- c(0.55, 0.55)
  set.seed(31)
  pilot <- iw_pilot_data(600, 4, 14, plan_Lambda, 90, profile)
  res <- suppressWarnings(analyse_groups(pilot, robust = FALSE))
  set.seed(32)
  from_pilot <- plan_study(res, n = 5, nsim = 30, effects = profile,
                           share = 0.15, family = "invwishart")
  set.seed(33)
  from_truth <- plan_study(invwishart_prior(14, plan_Lambda), n = 5,
                           nsim = 30, effects = profile, share = 0.15,
                           ngroups = 600, robust = FALSE)
  expect_same_power(from_pilot$curve, from_truth$curve)
  expect_gt(from_truth$curve$power, 0.1)

  # the pilot's own effects: its top groups' shrunken means, about the
  # profile (shrinking does not remove the top groups' selection bias)
  own <- plan_study(res, n = 5, nsim = 2, share = 0.15)
  expect_identical(dim(own$effects), c(90L, 2L))
  expect_true(all(abs(colMeans(own$effects) - profile) < 0.6))
  top <- order(res$table$PoHT2_pval)[1:90]
  expect_identical(rownames(own$effects), rownames(res$table)[top])
  expect_true(all(abs(own$effects) <= abs(as.matrix(
    res$table[top, c("mean1", "mean2")]))))
})

test_that("a change in one coordinate only is planned as such", {
  # the second coordinate is the less noisy one (Lambda_22 < Lambda_11):
  # its change alone is found more often than the first's, and moving
  # both is not the same as moving either
  prior <- invwishart_prior(14, plan_Lambda)
  plan <- function(effects) {
    set.seed(41)
    plan_study(prior, n = 6, nsim = 12, effects = effects, share = 0.2,
               ngroups = 300, robust = FALSE)$curve
  }
  differ <- function(a, b) {
    abs(a$power - b$power) > 2 * sqrt(a$power_se^2 + b$power_se^2)
  }
  first <- plan(c(0.5, 0))
  second <- plan(c(0, 0.5))
  both <- plan(c(0.5, 0.5))
  expect_gt(second$power, first$power)
  expect_true(differ(first, second) && differ(first, both))
  # a matrix of profiles is recycled over the non-null groups
  mixed <- plan(rbind(c(0.5, 0), c(0, 0.5)))
  expect_true(mixed$power > first$power && mixed$power < second$power)
})

test_that("arms are planned as the contrasts road analyses them", {
  # oracle: two-arm data drawn in R, analysed by analyse_contrasts()
  nu <- 14
  n <- 4
  arm <- rep(c("a", "b"), each = n)
  profile <- c(0.8, 0)
  set.seed(51)
  oracle_power <- vapply(1:25, function(i) {
    x <- iw_pilot_data(300, 2 * n, nu, plan_Lambda, 0, c(0, 0))
    for (g in 1:60) x[[g]][arm == "b", ] <- sweep(x[[g]][arm == "b", ], 2,
                                                  profile, "+")
    r <- suppressWarnings(analyse_contrasts(
      x, ~ arm, "armb", samples = data.frame(arm = arm), robust = FALSE))
    mean(r$tables[[1]]$PoHT2_adj[1:60] <= 0.05)
  }, numeric(1))
  set.seed(52)
  pl <- plan_study(invwishart_prior(nu, plan_Lambda), n = n, nsim = 25,
                   effects = profile, share = 0.2, ngroups = 300, arms = 2,
                   robust = FALSE)
  expect_same_power(pl$curve, list(power = mean(oracle_power),
                                   power_se = sd(oracle_power) / 5))
  # more arms add residual df: more power at the same units per arm
  set.seed(52)
  three <- plan_study(invwishart_prior(nu, plan_Lambda), n = n, nsim = 25,
                      effects = profile, share = 0.2, ngroups = 300,
                      arms = 3, robust = FALSE)
  expect_gte(three$curve$power, pl$curve$power)

  # a pilot analysed by contrasts plans arms by default
  set.seed(53)
  x <- iw_pilot_data(200, 2 * n, nu, plan_Lambda, 0, c(0, 0))
  res <- suppressWarnings(analyse_contrasts(
    x, ~ arm, "armb", samples = data.frame(arm = arm), robust = FALSE))
  expect_identical(plan_study(res, n = 3, nsim = 2, effects = profile,
                              share = 0.2)$arms, 2L)
})

test_that("the search finds the smallest size and is reproducible", {
  prior <- invwishart_prior(14, plan_Lambda)
  search <- function(...) {
    set.seed(61)
    power_search(prior, effects = c(0.7, 0.7), share = 0.2, ngroups = 200,
                 robust = FALSE, upper = 9, target = 0.6, nsim = 6, ...)
  }
  ps <- search()
  expect_s3_class(ps, "quarvel_plan_search")
  cv <- ps$curve
  expect_identical(cv$n, 3:9)       # from the smallest size with k >= d
  expect_identical(ps$value, cv$n[which(cv$power >= 0.6)[1]])
  lo <- cv$n[which(cv$power + 1.96 * cv$power_se >= 0.6)[1]]
  expect_identical(ps$search$interval[1], lo)
  expect_lte(ps$search$interval[1], ps$value)
  # expected discoveries add up to the power times the non-null groups
  expect_equal(cv$true_discoveries, cv$power * ps$nonnull)
  expect_output(print(ps), "smallest n with power >= 0.6")
  # the same seed gives the same plan, however the data sets are chunked;
  # every data set at every size is one labelled progress step
  withr::local_options(progressr.enable = TRUE)
  said <- character(0)
  chunked <- withCallingHandlers(
    search(chunk_size = 1),
    progression = function(p) said <<- c(said, conditionMessage(p)))
  expect_identical(chunked$curve, cv)
  steps <- grep("^planning: n = ", said, value = TRUE)
  expect_setequal(steps, sprintf("planning: n = %d, data set %d of 6",
                                 rep(3:9, 6), rep(1:6, each = 7)))
  expect_length(steps, 42L)
  skip_on_cran()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  expect_identical(search()$curve, cv)
})

test_that("the plot shows the curve with error bars", {
  set.seed(71)
  ps <- power_search(invgamma_prior(3, 2), effects = c(1, 1), share = 0.3,
                     ngroups = 100, lower = 2, upper = 4, nsim = 3)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  expect_identical(plot(ps), ps)
  expect_identical(plot(ps, type = "discoveries"), ps)
})

test_that("the null proportion is limma's propTrueNull", {
  set.seed(81)
  ps <- list(runif(500), c(runif(900), rbeta(100, 1, 40)),
             c(runif(50), rep(1e-8, 50)), rbeta(300, 0.5, 1))
  expect_equal(null_proportion(runif(4000)), 1, tolerance = 0.05)
  skip_if_not_installed("limma")
  for (p in ps) for (m in c("lfdr", "mean", "hist"))
    expect_equal(null_proportion(p, m), limma::propTrueNull(p, m),
                 info = m)
})

test_that("plans check their arguments before drawing anything", {
  prior <- invwishart_prior(14, plan_Lambda)
  ok <- list(pilot = prior, n = 4, nsim = 2, effects = c(0, 1),
             share = 0.2, ngroups = 50)
  bad <- list(
    list(list(pilot = "flu"), "'pilot' must be the result of"),
    list(list(effects = c(1, 2, 3)), "of the pilot's dimension d = 2"),
    list(list(effects = c(0, 0)), "'effects' must be non-zero"),
    list(list(effects = "pilot"), "'effects' must be given"),
    list(list(share = NULL), "'share' must be given"),
    list(list(share = 0.001), "one non-null group of the 50"),
    list(list(ngroups = NULL), "'ngroups' must be given"),
    list(list(n = 2), "large enough for 2 residual df"),
    list(list(nsim = 1), "'nsim' must be a single whole number"),
    list(list(family = "invgamma"), "the pilot prior's own"),
    list(list(fdr = c(0.05, 0.1)), "'fdr' must be a single level"),
    list(list(arms = 0), "'arms' must be a single whole number"),
    list(list(arms = 1e6), "'arms' must be at most 100"),
    list(list(n = c(4, Inf)), "'n' must be a vector of whole numbers"),
    list(list(pilot = replace(prior, "nu", list(NaN))), "'pilot': 'nu'"))
  for (b in bad) {
    expect_error(do.call(plan_study, utils::modifyList(ok, b[[1]])),
                 b[[2]], fixed = TRUE)
  }
  expect_error(power_search(prior, effects = c(0, 1), share = 0.2,
                            ngroups = 50, nsim = 2),
               "'upper' must be given")
  expect_error(power_search(prior, effects = c(0, 1), share = 0.2,
                            ngroups = 50, upper = 5, nreps = 3),
               "'...' takes plan_study()'s named arguments", fixed = TRUE)
  expect_error(null_proportion(c(0.5, NA)), "'p' must be a vector")
})
