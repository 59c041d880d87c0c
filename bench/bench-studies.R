# Seconds per simulated data set of the three simulation studies, the
# share of that time spent in the two prior fits, and what the scaled-shape
# statistics (PoST2, ST2) of the R studies add to a data set.
#
# Grid: G in {500, 5000}, d in {2, 3, 5}, both optimisers (0 Nelder-Mead,
# 1 BFGS).  Replicates per group are drawn from 4..6; for d = 5 from 6..8,
# because a group needs more than d replicates for the multivariate
# likelihood to be finite at the starting point (otherwise the optimisers
# stop the study with an error).
#
# Per configuration: the study runs with nsim = 1 (repeated with more data
# sets when one takes under 0.2 s); the fits are timed separately, through
# Fit_MVF and Fit_F from zeros, on the same data sets (redrawn by the
# matching single-data-set generator from the same seed), and their time
# over the study's estimates the fits' share.  Then the same data sets run
# through the per-data-set entries: SimSets (the designed statistics alone)
# and study_sets (the R studies' entry: the same, and the scaled-shape fit
# with PoST2 and ST2 besides); the difference per data set is the cost the
# new statistics add (shape_added_sec), and its share of study_sets' time
# is shape_share.  The whole grid takes about ten minutes, most of it
# Nelder-Mead at d = 5, G = 5000.
#
# Last, what robust = TRUE adds to a data set (the robust priors fitted as
# the analysis fits them: robust_added_sec, and robust_ratio, the study's
# time with them over its time without), on clean data (the
# inverse-Wishart study) and on data with 5% hypervariable groups (the
# mixture with w = 0.05, rho = 0.06, whose second component has some 100
# times the variance), G in {500, 5000}, d in {1, 2, 3}, BFGS.
#
# Run from the package root after tools/install.sh:
#   R_LIBS=.Rlib Rscript bench/bench-studies.R

library(Quarvel)

qv <- function(name, ...) .C(name, ..., PACKAGE = "Quarvel")

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Per-group covariance stack and pooled sums of squares of a generated data
# set, in the studies' own summation order (replicate order, every element
# from the deviations), vectorised over the groups of one size, so that the
# fits timed here run on the very matrices the study fitted.
summaries <- function(simdata, nreps, d) {
  nmax <- max(nreps)
  G <- length(nreps)
  S <- matrix(0, d * d, G)
  SS <- numeric(G)
  for (n in unique(nreps)) {
    gs <- which(nreps == n)
    Y <- matrix(simdata, nmax * d)[seq_len(n * d), gs, drop = FALSE]
    coord <- function(i, r) Y[(i - 1) * d + r, ]
    dev <- vector("list", d * n)
    for (r in 1:d) {
      t <- 0
      for (i in 1:n) t <- t + coord(i, r)
      mean <- t / n
      for (i in 1:n) dev[[(i - 1) * d + r]] <- coord(i, r) - mean
    }
    ss <- 0
    for (b in 1:d) for (a in 1:d) {
      t <- 0
      for (i in 1:n) t <- t + dev[[(i - 1) * d + a]] * dev[[(i - 1) * d + b]]
      S[a + d * (b - 1), gs] <- t / (n - 1)
      if (a == b) ss <- ss + t
    }
    SS[gs] <- ss
  }
  list(S = as.vector(S), SS = SS)
}

fit <- function(entry, stats, nreps, d, p, method) {
  qv(entry, start = double(p), stats = as.double(stats),
     ngroups = length(nreps), dim = as.integer(d), nreps = as.integer(nreps),
     trace = 0L, fmin = 0, est = double(p), fail = 0L, fncount = 0L,
     grcount = 0L, mask = rep(1L, p), method = as.integer(method),
     gradient = double(p), hessian = double(p * p))
}

# Generating parameters: identity factor, nu four above 2d + 2; mixture
# with w = 0.3, rho = 2; inverse-gamma shape 3, scale 2.
model_args <- function(model, d) {
  nu <- 2 * d + 2 + 4
  switch(model,
    IW = list(as.double(nu), as.double(diag(d))),
    mxIW = list(as.double(nu), as.double(diag(d))),
    IG = list(3, 2))
}

run_study <- function(model, d, nreps, trueeff, method, nsim) {
  G <- length(nreps)
  q <- d * (d + 1) / 2 + 1
  levels <- c(0.01, 0.05, 0.1, 0.2)
  head <- list(0L, 0L, 0L, 0L, rep(1L, q), as.integer(method),
               as.integer(nsim))
  sizes <- list(as.integer(d), as.integer(nreps), as.integer(G),
                as.double(trueeff))
  mix <- if (model == "mxIW") list(c(0.3, 2))
  tail <- list(double(nsim * q), double(nsim * 2), levels,
               length(levels), double(8 * length(levels)), double(8 * G))
  entry <- c(IW = "SimMVN_IW", mxIW = "SimMVN_mxIW", IG = "SimNorm_IG")[[model]]
  args <- c(list(entry), head, model_args(model, d), sizes, mix, tail)
  # the mixture study prints its constants; keep them off the output
  invisible(capture.output(res <- do.call(qv, args)))
}

# The per-data-set entries, without the progress file: "SimSets" (the
# designed statistics) or "study_sets" (and the scaled-shape statistics).
run_sets <- function(entry, model, d, nreps, trueeff, method, nsim) {
  G <- length(nreps)
  q <- d * (d + 1) / 2 + 1
  levels <- c(0.01, 0.05, 0.1, 0.2)
  M <- length(levels)
  code <- c(IW = 0L, mxIW = 1L, IG = 2L)[[model]]
  nu <- model_args("IW", d)[[1]]
  par <- switch(model, IW = nu, mxIW = c(nu, 0.3, 2), IG = c(3, 2))
  V <- if (model == "IG") 0 else as.double(diag(d))
  if (entry == "SimSets")
    qv("SimSets", code, par, V, 0L, rep(1L, q), as.integer(method),
       as.integer(nsim), as.integer(d), as.integer(nreps), as.integer(G),
       as.double(trueeff), levels, as.integer(M), 0L, double(nsim * q),
       double(2 * nsim), double(8 * M * nsim), double(8 * G),
       integer(12 * nsim))
  else
    .Call("study_sets", code, par, V, 0L, as.integer(method),
          as.integer(nsim), as.integer(d), as.integer(nreps),
          as.double(trueeff), levels, 0L, PACKAGE = "Quarvel")
}

one_dataset <- function(model, d, nreps, trueeff) {
  G <- length(nreps)
  sizes <- list(as.integer(d), as.integer(nreps), as.integer(G),
                as.double(trueeff), simdata = double(G * max(nreps) * d))
  mix <- if (model == "mxIW") list(c(0.3, 2))
  entry <- c(IW = "SimOneMVN_IW", mxIW = "SimOneMVN_mxIW",
             IG = "SimOneNorm_IG")[[model]]
  args <- c(list(entry), model_args(model, d), mix, sizes)
  capture.output(res <- do.call(qv, args))
  res$simdata
}

# The study is timed on nsim data sets; then the same data sets are drawn
# again by the generator (after the study's 8 name draws, with the same seed)
# and the two fits timed on each of them.
bench_one <- function(model, G, d, method) {
  reps <- if (d < 4) 4:6 else (d + 1):(d + 3)
  nreps <- sample(reps, G, replace = TRUE)
  trueeff <- ifelse(seq_len(G) <= G %/% 10, 1.5, 0)
  seed <- sample.int(1e6, 1)
  timed_study <- function(nsim) {
    set.seed(seed)
    elapsed(run_study(model, d, nreps, trueeff, method, nsim))
  }
  nsim <- 1
  t <- timed_study(nsim)
  if (t < 0.2) {
    nsim <- min(50, ceiling(1 / max(t, 0.01)))
    t <- timed_study(nsim)
  }
  q <- d * (d + 1) / 2 + 1
  set.seed(seed)
  runif(8)
  t_mvf <- t_f <- 0
  for (k in seq_len(nsim)) {
    sm <- summaries(one_dataset(model, d, nreps, trueeff), nreps, d)
    t_mvf <- t_mvf + elapsed(fit("Fit_MVF", sm$S, nreps, d, q, method))
    t_f <- t_f + elapsed(fit("Fit_F", sm$SS, nreps, d, 2, method))
  }
  # the better of two runs: the difference of the two entries is small
  # against either, so timing noise counts
  timed_sets <- function(entry) {
    min(replicate(2, {
      set.seed(seed)
      elapsed(run_sets(entry, model, d, nreps, trueeff, method, nsim))
    }))
  }
  t_designed <- timed_sets("SimSets")
  t_shape <- timed_sets("study_sets")
  data.frame(study = model, G = G, d = d,
             reps = paste(range(reps), collapse = "-"),
             method = c("NM", "BFGS")[method + 1], nsim = nsim,
             sec_per_dataset = signif(t / nsim, 3),
             Fit_MVF_sec = signif(t_mvf / nsim, 3),
             Fit_F_sec = signif(t_f / nsim, 3),
             fit_share = round((t_mvf + t_f) / t, 3),
             shape_added_sec = signif((t_shape - t_designed) / nsim, 3),
             shape_share = round((t_shape - t_designed) / t_shape, 3))
}

setwd(tempdir())   # the studies leave their progress files here
set.seed(20240601)
grid <- expand.grid(method = c(1, 0), d = c(2, 3, 5), G = c(500, 5000),
                    study = c("IW", "mxIW", "IG"), stringsAsFactors = FALSE)
total <- elapsed({
  rows <- lapply(seq_len(nrow(grid)), function(i) {
    r <- bench_one(grid$study[i], grid$G[i], grid$d[i], grid$method[i])
    print(r, row.names = FALSE)
    flush.console()
    r
  })
})
cat("\nAll configurations:\n")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("\nTotal bench time: %.0f s\n", total))

# Seconds per data set of a per-data-set study with and without the
# robust fits, on the same data sets.
bench_robust <- function(data, G, d) {
  effects <- ifelse(seq_len(G) <= G %/% 10, 1.5, 0)
  nu <- if (data == "clean") 2 * d + 6 else 40
  timed <- function(robust) {
    nsim <- if (G <= 500) 8 else 3
    set.seed(20240602)
    t <- elapsed(suppressMessages(
      if (data == "clean")
        study_invwishart(nsim, nu, diag(d), effects, 4,
                         streams = "per-dataset", robust = robust)
      else study_mixture(nsim, nu, diag(d), 0.05, 0.06, effects, 4,
                         streams = "per-dataset", robust = robust)))
    t / nsim
  }
  plain <- timed(FALSE)
  robust <- timed(TRUE)
  data.frame(data = data, G = G, d = d, sec_per_dataset = signif(plain, 3),
             robust_added_sec = signif(robust - plain, 3),
             robust_ratio = round(robust / plain, 2))
}

cat("\nWhat the robust fits add (robust = TRUE):\n")
rgrid <- expand.grid(d = 1:3, G = c(500, 5000),
                     data = c("clean", "hypervariable"),
                     stringsAsFactors = FALSE)
print(do.call(rbind, lapply(seq_len(nrow(rgrid)), function(i) {
  bench_robust(rgrid$data[i], rgrid$G[i], rgrid$d[i])
})), row.names = FALSE)
unlink(list.files(tempdir(), pattern = "^iterno", full.names = TRUE))
