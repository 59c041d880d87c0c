# Timing of the two prior fits, Fit_F (inverse-gamma prior on a common
# variance) and Fit_MVF (inverse-Wishart prior), with BFGS and Nelder-Mead,
# over the number of groups G and the dimension d.  Plain script, not a test:
#   R_LIBS=.Rlib Rscript bench/bench-fits.R
# Prints seconds per fit, the optimiser's counts, and seconds per objective
# plus gradient evaluation: for the multivariate model measured directly
# through tloglik + tGloglik, for both models also the fit time divided by
# the evaluations the fit made (fncount + grcount + q + 1, the last two for
# the gradient and Hessian at the estimates).
#   R_LIBS=.Rlib Rscript bench/bench-fits.R [sections]
# Sections (both by default): timing (the above), starts (the verified
# fits of fit_invgamma() and fit_invwishart() from each of their starts:
# the evaluations of the whole fit, on the data of the cells of
# bench-robust-calibration.R and at d = 4, G = 1e5, with the package's
# start against the cheapest that reaches the same minimum).
library(Quarvel)
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
sections <- if (length(args)) args else c("timing", "starts")

npar <- function(d) d * (d + 1) / 2 + 1

# Seconds per call of f, repeating until at least min_time has passed.
per_call <- function(f, min_time = 0.5) {
  reps <- 0; t0 <- proc.time()[["elapsed"]]
  repeat {
    f(); reps <- reps + 1
    el <- proc.time()[["elapsed"]] - t0
    if (el >= min_time) return(el / reps)
  }
}

sim_data <- function(G, d) {
  n <- sample((d + 2):(d + 5), G, replace = TRUE)
  nu <- 2 * d + 8; Lambda <- diag(d) + 0.25
  prec <- rWishart(G, nu - d - 1, solve(Lambda))
  S <- unlist(lapply(seq_len(G), function(g) {
    rWishart(1, n[g] - 1, solve(prec[, , g]))[, , 1] / (n[g] - 1)
  }))
  diag_rows <- seq(1, d * d, by = d + 1)
  traces <- colSums(matrix(S, d * d)[diag_rows, , drop = FALSE])
  list(n = n, S = S, ss = traces * (n - 1))
}

fit_once <- function(entry, stats, n, d, q, method) {
  .C(entry, start = double(q), as.double(stats), length(n), as.integer(d),
     as.integer(n), 0L, fmin = 0, est = double(q), fail = 0L, fncount = 0L,
     grcount = 0L, rep(1L, q), as.integer(method), double(q), double(q * q),
     PACKAGE = "Quarvel")
}

if ("timing" %in% sections) {
set.seed(1)
rows <- list()
for (G in c(1000, 10000)) for (d in c(1, 2, 3, 5)) {
  dat <- sim_data(G, d)
  q <- npar(d)
  th <- rep(0.1, q)
  eval_mv <- per_call(function() {
    .C("tloglik", th, dat$S, length(dat$n), as.integer(d), dat$n, double(1),
       PACKAGE = "Quarvel")
    .C("tGloglik", th, dat$S, length(dat$n), as.integer(d), dat$n,
       double(q), PACKAGE = "Quarvel")
  })
  for (model in c("Fit_F", "Fit_MVF")) for (method in 1:0) {
    stats <- if (model == "Fit_F") dat$ss else dat$S
    p <- if (model == "Fit_F") 2 else q
    r <- fit_once(model, stats, dat$n, d, p, method)
    sec <- per_call(function() fit_once(model, stats, dat$n, d, p, method),
                    min_time = 0.3)
    evals <- r$fncount + (if (method == 1) r$grcount else 0) + p + 1
    rows[[length(rows) + 1]] <- data.frame(
      fit = model, method = if (method == 1) "BFGS" else "Nelder-Mead",
      G = G, d = d, q = p, fail = r$fail, fncount = r$fncount,
      grcount = if (method == 1) r$grcount else NA,
      sec_per_fit = signif(sec, 3),
      sec_per_eval_fit = signif(sec / evals, 3),
      sec_per_eval_direct = if (model == "Fit_MVF") signif(eval_mv, 3) else NA)
    cat(sprintf("%-7s %-11s G=%5d d=%d  %.4g s/fit\n", model,
                rows[[length(rows)]]$method, G, d, sec))
  }
}
res <- do.call(rbind, rows)
print(res[order(res$fit, res$method, res$G, res$d), ], row.names = FALSE)
}

# ---- the verified fits from each start ------------------------------------
# run_verified_fit()'s first = 0 is the package's (the moments), 1 zeros, 2
# near the infinite-df limit, each followed by the fit's own rescues.
starts <- c(moments = 0L, zeros = 1L, near_limit = 2L)

fit_from <- function(model, stats, nreps, d, first) {
  ns <- asNamespace("Quarvel")
  G <- length(nreps)
  sec <- system.time(r <- ns$run_verified_fit(model, stats, G, d, nreps,
                                              "BFGS", 0L, first))[[3]]
  data.frame(start = names(starts)[starts == first], seconds = sec,
             fmin = r$fmin, objective = r$evaluations[1],
             gradient = r$evaluations[2], attempts = r$outcome[1],
             verified = r$outcome[3] == 1L)
}

# One row per fit: the package's start against the cheapest start that
# reaches the same minimum (to 1e-8 relative), by all evaluations.
compare_starts <- function(what, model, stats, nreps, d) {
  runs <- do.call(rbind, lapply(starts, function(first)
    fit_from(model, stats, nreps, d, first)))
  total <- runs$objective + runs$gradient
  same <- abs(runs$fmin - runs$fmin[1]) <= 1e-8 * max(1, abs(runs$fmin[1]))
  data.frame(fit = what, d = d, G = length(nreps),
             package_evals = total[1],
             cheapest_evals = min(total[same]),
             cheapest = runs$start[same][which.min(total[same])],
             ratio = signif(total[1] / min(total[same]), 3),
             package_s = signif(runs$seconds[1], 3),
             slowest_s = signif(max(runs$seconds), 3),
             verified = runs$verified[1])
}

# Summaries of the cells of bench-robust-calibration.R: G groups, n
# replicates, a fraction frac of the groups at inflate times their
# covariance; "ig" sums of squares of Sigma_g = sigma_g^2 I with
# 1/sigma_g^2 ~ Gamma(3, 2), "iw" covariances of inverse-Wishart Sigma_g
# with nu = 2d + 6 and correlations 0.3.
cell_summaries <- function(cell, model, seed, G = 5000L) {
  set.seed(seed)
  d <- cell$d; n <- cell$n
  out <- sample(G, round(cell$frac * G))
  scale <- rep(1, G)
  scale[out] <- cell$inflate
  if (model == "ig")
    return(list(ss = scale / rgamma(G, 3, 2) * rchisq(G, d * (n - 1)),
                nreps = rep(n, G), d = d))
  nu <- 2 * d + 6; R <- matrix(0.3, d, d); diag(R) <- 1
  Sigma <- batch_inv(rWishart(G, nu - d - 1, solve((nu - 2 * d - 2) * R)))
  S <- vapply(seq_len(G), function(g)
    rWishart(1, n - 1, scale[g] * matrix(Sigma[, , g], d, d))[, , 1] /
      (n - 1), numeric(d * d))
  list(S = array(S, c(d, d, G)), nreps = rep(n, G), d = d)
}

if ("starts" %in% sections) {
  cells <- expand.grid(frac = c(0, 0.01, 0.02, 0.05), inflate = c(20, 100),
                       n = 3:4, d = 1:3)
  cells <- cells[!(cells$frac == 0 & cells$inflate == 100), ]
  cells$inflate[cells$frac == 0] <- 1
  rows <- list()
  for (i in seq_len(nrow(cells))) {
    cell <- cells[i, ]
    for (model in c("ig", "iw")) {
      if (model == "iw" && cell$n - 1 < cell$d) next
      s <- cell_summaries(cell, model, 1e5 * i)
      row <- if (model == "ig")
        compare_starts("invgamma", 0L, s$ss, s$nreps, s$d) else
        compare_starts("invwishart", 1L, s$S, s$nreps, s$d)
      rows[[length(rows) + 1]] <- cbind(cell[c("frac", "inflate", "n")], row)
    }
  }
  res <- do.call(rbind, rows)
  cat("\n== verified fits on the robust calibration cells, by start ==\n")
  print(res, row.names = FALSE)
  cat(sprintf("largest package / cheapest evaluations: %.3g\n",
              max(res$ratio)))

  # d = 4, G = 1e5: no spread beyond sampling (independent and correlated
  # coordinates) and inverse-Wishart covariances (nu = 16)
  cat("\n== d = 4, G = 1e5, five replicates ==\n")
  G <- 1e5; d <- 4L; nr <- 5L
  rows <- list()
  for (case in c("flat", "flat_correlated", "invwishart")) {
    set.seed(match(case, c("flat", "flat_correlated", "invwishart")))
    V <- if (case == "flat") diag(d) else diag(d) * 0.5 + 0.5
    S <- if (case != "invwishart") rWishart(G, nr - 1, V) / (nr - 1) else {
      nu <- 2 * d + 8
      prec <- rWishart(G, nu - d - 1, solve(V * (nu - 2 * d - 2)))
      array(vapply(seq_len(G), function(g)
        rWishart(1, nr - 1, solve(prec[, , g]))[, , 1] / (nr - 1),
        numeric(d * d)), c(d, d, G))
    }
    rows[[case]] <- cbind(data = case,
                          compare_starts("invwishart", 1L, S, rep(nr, G), d))
  }
  print(do.call(rbind, rows), row.names = FALSE)
}
