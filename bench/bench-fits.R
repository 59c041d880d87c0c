# Timing of the two prior fits, Fit_F (inverse-gamma prior on a common
# variance) and Fit_MVF (inverse-Wishart prior), with BFGS and Nelder-Mead,
# over the number of groups G and the dimension d.  Plain script, not a test:
#   R_LIBS=.Rlib Rscript bench/bench-fits.R
# Prints seconds per fit, the optimiser's counts, and seconds per objective
# plus gradient evaluation: for the multivariate model measured directly
# through tloglik + tGloglik, for both models also the fit time divided by
# the evaluations the fit made (fncount + grcount + q + 1, the last two for
# the gradient and Hessian at the estimates).
library(Quarvel)
options(width = 200)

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
