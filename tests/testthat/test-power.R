# The power calculator: a bisection over short per-data-set studies, its
# final check, and the settings it varies.

eff60 <- c(rep(0, 40), rep(1.5, 20))

test_that("the search returns the smallest setting whose studies reach the target", {
  search <- function(lower = 3, upper = 9, target = 0.7) {
    set.seed(12)
    power_search("invwishart", nu = 12, V = diag(2), effects = eff60,
                 vary = "nreps", lower = lower, upper = upper,
                 target = target, nsim = 3, nsim_final = 5)
  }
  ps <- search(target = 0.9)
  expect_s3_class(ps, "quarvel_power")
  st <- ps$steps
  expect_identical(st$value[1], 9L)
  # the bisection's bracket: every short study below its end falls short;
  # the final studies move up from that end while they fall short
  short <- st[st$nsim == 3, ]
  end <- min(short$value[short$power >= 0.9])
  expect_true(all(short$power[short$value < end] < 0.9))
  final <- st[st$nsim == 5, ]
  expect_identical(final$value, seq(end, ps$value))
  expect_true(all(final$power[final$value < ps$value] < 0.9))
  expect_identical(tail(st$nsim, 1), 5L)
  expect_identical(ps$power, tail(st$power, 1))
  expect_gte(ps$power, 0.9)
  # one seed reproduces the search, whatever the plan
  expect_identical(search(target = 0.9), ps)
  expect_output(print(ps), "replicates per group: [0-9]+, power")

  # the lower end already reaches it; the upper end does not
  low <- search(target = 0.3)
  expect_identical(low$value, 3L)
  none <- search(lower = 3, upper = 4, target = 0.999)
  expect_true(is.na(none$value) && is.na(none$power))
  expect_identical(nrow(none$steps), 1L)
  expect_output(print(none), "not reached within \\[3, 4\\]")
})

test_that("groups and effect sizes are varied as documented", {
  stretch <- Quarvel:::search_args(list(effects = c(0, 0, 0, 1),
                                        nreps = c(3, 4, 5, 6)),
                                   "ngroups", 8)
  expect_identical(stretch$effects, c(0, 0, 0, 0, 0, 0, 1, 1))
  expect_identical(stretch$nreps, c(3, 3, 4, 4, 5, 5, 6, 6))
  expect_identical(Quarvel:::search_args(list(effects = c(0, 2)), "effect",
                                         1.5)$effects, c(0, 3))
  set.seed(13)
  ps <- power_search("invgamma", shape = 3, scale = 2, d = 2, nreps = 3,
                     effects = eff60, vary = "effect", lower = 0.5,
                     upper = 4, target = 0.8, statistic = "PoUT2", nsim = 3,
                     nsim_final = 4, tol = 0.2)
  bracket <- ps$steps$value[ps$steps$nsim == 3]
  expect_true(ps$value > 0.5 && ps$value <= 4)
  expect_lt(min(abs(diff(sort(bracket)))), 0.2 * ps$value)
})

test_that("the search checks its own arguments", {
  ok <- list("invwishart", nu = 12, V = diag(2), effects = eff60,
             lower = 3, upper = 6)
  bad <- list(
    list(list(nsim_final = 1), "'nsim_final' must be a single whole number of at least 2"),
    list(list(upper = 3), "'upper' must be greater than 'lower'"),
    list(list(target = 1), "'target' must be a single finite number greater than 0 and less than 1"),
    list(list(fdr = c(0.05, 0.1)), "'fdr' must be a single level"),
    list(list(statistic = "T2"), "'statistic' must be one of"),
    list(list(nreps = 4), "'...' must not set 'nreps'"),
    list(list(vary = "ngroups"), "'nreps' must be given in '...'")
  )
  for (b in bad) {
    args <- utils::modifyList(ok, b[[1]])
    expect_error(do.call(power_search, args), b[[2]])
  }
})
