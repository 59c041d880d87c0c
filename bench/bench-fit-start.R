# The R-facing inverse-Wishart fit from its three starts, on data sets of
# large and small prior df:
#   R_LIBS=.Rlib Rscript bench/bench-fit-start.R [sections]
# Sections (all by default): starts, analysis.
#
# starts    d = 2 ... 4, uncorrelated and correlated coordinates (V = rho +
#           (1 - rho) I, rho = 0 and 0.5), no excess spread (nu = Inf),
#           nu = 12, 400 and 20000, G = 2000 and 1e5, n = d + 1 ... 8: for
#           each start (moments, zeros, near the limit) the answer (the
#           limit's minimum where the fit reports infinite df), the df, the
#           objective and gradient evaluations and the seconds; then per
#           data set whether the moment start reached the best answer of
#           the three (within 1e-10 relative) and its evaluations against
#           the cheapest start that reached the same answer.
# analysis  analyse_groups() on d = 4, G = 1e5 rows of 4 ... 8 replicates
#           without excess spread, correlated (rho = 0.3, 0.5, 0.6) and not,
#           on one thread: seconds and the inverse-Wishart fit's evaluations.
library(Quarvel)
options(width = 200, quarvel.threads = 1)
args <- commandArgs(trailingOnly = TRUE)
sections <- if (length(args)) args else c("starts", "analysis")

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Covariance summaries of G groups around V (inverse-Wishart of R's
# rWishart with mean V at a finite nu; every group V at nu = Inf).
start_data <- function(G, d, rho, nu, seed) {
  set.seed(seed)
  n <- sample((d + 1):8, G, replace = TRUE)
  V <- rho + (1 - rho) * diag(d)
  S <- array(0, c(d, d, G))
  if (is.finite(nu)) {
    prec <- rWishart(G, nu + d, solve(V * (nu - 1)))
    for (g in seq_len(G))
      S[, , g] <- rWishart(1, n[g] - 1, solve(prec[, , g]))[, , 1] /
        (n[g] - 1)
  } else {
    for (m in unique(n)) {
      at <- which(n == m)
      S[, , at] <- rWishart(length(at), m - 1, V) / (m - 1)
    }
  }
  list(S = S, n = n, d = d, G = G)
}

if ("starts" %in% sections) {
  cat("\n== the fit from each start ==\n")
  grid <- expand.grid(d = 2:4, rho = c(0, 0.5), nu = c(Inf, 12, 400, 20000),
                      G = c(2000, 1e5))
  rows <- list()
  for (i in seq_len(nrow(grid))) {
    cs <- grid[i, ]
    x <- start_data(cs$G, cs$d, cs$rho, cs$nu, seed = i)
    for (k in 0:2) {
      sec <- elapsed(r <- Quarvel:::run_verified_fit(
        1L, x$S, x$G, x$d, x$n, "BFGS", 0L, first = k))
      infinite <- r$outcome[4] == 1L
      rows[[length(rows) + 1]] <- data.frame(
        cs, start = c("moments", "zeros", "limit")[k + 1],
        answer = if (infinite) r$limit[1] else r$fmin,
        df = if (infinite) Inf else signif(exp(r$est[1]), 5),
        verified = r$outcome[3] == 1L, objective = r$evaluations[1],
        gradient = r$evaluations[2], seconds = round(sec, 3))
    }
  }
  runs <- do.call(rbind, rows)
  print(runs, row.names = FALSE, digits = 13)
  cat("\n== the moment start against the best answer and cheapest start ==\n")
  sets <- split(runs, rep(seq_len(nrow(grid)), each = 3))
  summary_rows <- lapply(sets, function(s) {
    best <- min(s$answer)
    m <- s[1, ]
    same <- abs(s$answer - m$answer) <= 1e-10 * abs(best)
    cost <- s$objective + s$gradient
    data.frame(s[1, c("d", "rho", "nu", "G")], df = m$df,
               reached_best = m$answer - best <= 1e-10 * abs(best),
               evaluations = cost[1], cheapest = min(cost[same]),
               ratio = round(cost[1] / min(cost[same]), 2))
  })
  print(do.call(rbind, summary_rows), row.names = FALSE)
}

if ("analysis" %in% sections) {
  cat("\n== analyse_groups(), d = 4, G = 1e5, no excess spread ==\n")
  rows <- list()
  for (rho in c(0, 0.3, 0.5, 0.6)) for (seed in c(3, 8)) {
    set.seed(seed)
    G <- 1e5
    d <- 4
    n <- sample(4:8, G, replace = TRUE)
    X <- matrix(rnorm(sum(n) * d), ncol = d) %*%
      chol(rho + (1 - rho) * diag(d))
    group <- rep(seq_len(G), n)
    sec <- elapsed(a <- suppressWarnings(analyse_groups(X, group = group)))
    ev <- a$prior_iw$evaluations
    rows[[length(rows) + 1]] <- data.frame(
      rho = rho, seed = seed, seconds = round(sec, 2), nu = a$prior_iw$nu,
      objective = ev[1], gradient = ev[2])
  }
  print(do.call(rbind, rows), row.names = FALSE)
}
