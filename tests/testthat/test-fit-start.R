# The start of the R-facing inverse-Wishart fit where the prior df is large
# (little or no spread of the covariances beyond sampling): the fit from
# the moments reaches the same maximum as the fits from zeros and from
# near the limit, whatever the correlation of the coordinates, without
# paying more than a few times what the cheapest of them pays.

# Covariance summaries of G groups of n = d + 1 ... 8 replicates whose
# covariances are V = rho + (1 - rho) I or, at a finite prior df, drawn
# around it (inverse-Wishart of R's rWishart with mean V).
start_fixture <- function(G, d, rho, nu = Inf, seed = 1) {
  set.seed(seed)
  n <- sample((d + 1):8, G, replace = TRUE)
  V <- rho + (1 - rho) * diag(d)
  S <- array(0, c(d, d, G))
  if (is.finite(nu)) {
    prec <- stats::rWishart(G, nu, solve(V * (nu - d - 1)))
    for (g in seq_len(G))
      S[, , g] <- stats::rWishart(1, n[g] - 1, solve(prec[, , g]))[, , 1] /
        (n[g] - 1)
  } else {
    for (m in unique(n)) {
      at <- which(n == m)
      S[, , at] <- stats::rWishart(length(at), m - 1, V) / (m - 1)
    }
  }
  list(S = S, n = n, d = d, G = G)
}

# The bounded fit from start k (0 the moments, 1 zeros, 2 near the limit):
# its answer (the limit's minimum where it reports infinite df), whether
# it is verified, infinite or rescued, and its evaluations in all.
fit_from <- function(x, k) {
  r <- Quarvel:::run_verified_fit(1L, x$S, x$G, x$d, x$n, "BFGS", 0L,
                                  first = k)
  infinite <- r$outcome[4] == 1L
  list(answer = if (infinite) r$limit[1] else r$fmin,
       verified = r$outcome[3] == 1L, infinite = infinite,
       rescued = r$outcome[2] == 1L, df = exp(r$est[1]),
       evaluations = sum(r$evaluations))
}

test_that("the moment start reaches the best maximum cheaply at large df", {
  # large prior df (no spread, or nu of 400 and 20000) at d = 2 ... 4, in
  # uncorrelated and correlated coordinates: answers at the limit, at df
  # of 50 to 100, and, with more groups, near and beyond the moment
  # start's cap of 1000, where the moments cannot tell the df
  cases <- data.frame(
    G   = c(rep(2000, 7), 2e4, 2e4, 5e4),
    d   = c(4, 4, 3, 2, 4, 4, 3, 2, 2, 3),
    rho = c(0.5, 0, 0.3, 0.5, 0.5, 0.6, 0, 0.5, 0.5, 0.5),
    nu  = c(20000, Inf, Inf, Inf, 400, Inf, 20000, Inf, Inf, Inf),
    seed = c(1, 2, 3, 4, 5, 6, 7, 1, 5, 4))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- start_fixture(cs$G, cs$d, cs$rho, cs$nu, cs$seed)
    fits <- lapply(0:2, function(k) fit_from(x, k))
    answers <- vapply(fits, `[[`, 0, "answer")
    best <- min(answers)
    info <- paste(names(cs), cs, collapse = " ")
    moments <- fits[[1]]
    expect_true(moments$verified, info = info)
    expect_lte(moments$answer - best, 1e-10 * abs(best), label = info)
    # a finite answer comes from the moment start's own run
    if (!moments$infinite) expect_false(moments$rescued, info = info)
    same <- abs(answers - moments$answer) <= 1e-10 * abs(best)
    cheapest <- min(vapply(fits[same], `[[`, 0, "evaluations"))
    expect_lte(moments$evaluations, 3 * cheapest, label = info)
  }
})
