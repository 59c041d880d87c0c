# Calibration of the robust priors on data with hypervariable groups: the
# pooled false-discovery proportion (total false over total discoveries)
# and the power of PoUT2 and PoHT2 at BH 0.05, with the single and the
# robust fits, over d = 1, 2, 3, n = 3, 4, G = 5000 groups with 10% true
# effects, and 0, 1, 2 or 5% of the groups at 20 or 100 times their
# covariance; limma's squeezeVar(), robust and not, beside them at d = 1.
# PoUT2 is measured on data of its common-variance model, PoHT2 on data of
# the inverse-Wishart model (at d = 1 the two are one); at d = 3, n = 3 no
# covariance matrix is positive definite: PoUT2 only.
#
#   R_LIBS=.Rlib Rscript bench/bench-robust-calibration.R [nsim] [cores]
#
# nsim data sets per cell (default 8; minutes on a few cores).  The table
# gives per cell and method the pooled FDP with its Monte Carlo SE, whether
# it lies within the level + 2 SE, the FDR (the mean of the data sets'
# false-discovery proportions, 0 where nothing is found: what BH controls,
# and the better measure where next to nothing is found), the power, and
# the power over that of the single fit on clean data of the same d and n
# (the aim: at least 0.7 on contaminated and 0.95 on clean data).

suppressPackageStartupMessages(library(Quarvel))
args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1L) as.integer(args[1]) else 8L
cores <- if (length(args) >= 2L) as.integer(args[2]) else
  max(1L, parallel::detectCores() - 1L)
has_limma <- requireNamespace("limma", quietly = TRUE)
ns <- asNamespace("Quarvel")

G <- 5000L
level <- 0.05
cells <- expand.grid(frac = c(0, 0.01, 0.02, 0.05), inflate = c(20, 100),
                     n = 3:4, d = 1:3)
cells <- cells[!(cells$frac == 0 & cells$inflate == 100), ]
cells$inflate[cells$frac == 0] <- 1
rownames(cells) <- NULL

# One data set of either model, its outliers' covariances inflated, true
# effects runif(1, 3) in the first coordinate of the first 10% of the
# groups.  "ig", the common-variance model of PoUT2: Sigma_g = sigma_g^2 I,
# sigma_g^2 = 1/rgamma(G, 3, 2) (the issue's); "iw", the model of PoHT2:
# Sigma_g inverse-Wishart with nu = 2d + 6 (each variance inverse-gamma of
# shape 3) and mean covariance R, correlations 0.3.  At d = 1 both are the
# first.
draw_dataset <- function(cell, seed, model) {
  set.seed(seed)
  d <- cell$d
  n <- cell$n
  if (model == "ig" || d == 1L) {
    Sigma <- array(diag(d), c(d, d, G)) *
      rep(1 / stats::rgamma(G, 3, 2), each = d * d)
  } else {
    nu <- 2 * d + 6
    R <- matrix(0.3, d, d)
    diag(R) <- 1
    Sigma <- batch_inv(stats::rWishart(G, nu - d - 1,
                                       solve((nu - 2 * d - 2) * R)))
  }
  out <- sample(G, round(cell$frac * G))
  Sigma[, , out] <- cell$inflate * Sigma[, , out]
  effect <- c(stats::runif(G / 10, 1, 3), rep(0, G - G / 10))
  U <- batch_chol(Sigma)
  dat <- lapply(seq_len(G), function(g) {
    y <- matrix(stats::rnorm(n * d), n) %*% U[, , g]
    y[, 1] <- y[, 1] + effect[g]
    y
  })
  list(s = group_summaries(dat), null = effect == 0)
}

bh_counts <- function(p, null) {
  j <- !is.na(p) & stats::p.adjust(p, "BH") <= level
  c(V = sum(j & null), R = sum(j), S = sum(j & !null))
}

limma_p <- function(s, robust) {
  n <- s$nreps
  sv <- limma::squeezeVar(s$ss / (n - 1), n - 1, robust = robust)
  t <- drop(s$mean) / sqrt(sv$var.post / n)
  2 * stats::pt(-abs(t), n - 1 + sv$df.prior)
}

# The single and robust fits of one prior and their pooled statistic.
fit_and_count <- function(i, x, stat, robust) {
  s <- x$s
  st <- if (stat == "PoUT2") {
    prior <- suppressWarnings(fit_invgamma(s, robust = robust))
    ns$robust_group_statistics(s, NULL, prior)
  } else {
    prior <- suppressWarnings(fit_invwishart(s$cov, s$nreps,
                                             robust = robust))
    ns$robust_group_statistics(s, prior, NULL)
  }
  data.frame(cell = i, stat = stat,
             method = if (robust) "robust" else "single",
             t(bh_counts(st[[paste0(stat, "_pval")]], x$null)),
             df = if (stat == "PoUT2") 2 * prior$shape else prior$nu)
}

run_one <- function(i, k) {
  cell <- cells[i, ]
  seed <- 1e5 * i + k
  x_ig <- draw_dataset(cell, seed, "ig")
  # with n <= d no covariance matrix is positive definite: PoUT2 alone
  x_iw <- if (cell$n > cell$d)
    if (cell$d == 1L) x_ig else draw_dataset(cell, seed, "iw")
  res <- list()
  for (robust in c(FALSE, TRUE)) {
    res[[length(res) + 1L]] <- fit_and_count(i, x_ig, "PoUT2", robust)
    if (!is.null(x_iw))
      res[[length(res) + 1L]] <- fit_and_count(i, x_iw, "PoHT2", robust)
  }
  if (cell$d == 1L && has_limma)
    for (rb in c(FALSE, TRUE))
      res[[length(res) + 1L]] <- data.frame(
        cell = i, stat = "t", method = if (rb) "limma_robust" else "limma",
        t(bh_counts(limma_p(x_ig$s, rb), x_ig$null)), df = NA_real_)
  do.call(rbind, res)
}

jobs <- expand.grid(k = seq_len(nsim), i = seq_len(nrow(cells)))
started <- Sys.time()
rows <- parallel::mclapply(seq_len(nrow(jobs)), function(j)
  run_one(jobs$i[j], jobs$k[j]), mc.cores = cores)
bad <- vapply(rows, inherits, logical(1), "try-error")
if (any(bad)) stop("failed runs: ", paste(which(bad), collapse = ", "), "\n",
                   rows[[which(bad)[1]]])
all_rows <- do.call(rbind, rows)
ntrue <- G / 10

pooled <- do.call(rbind, lapply(
  split(all_rows, list(all_rows$cell, all_rows$stat, all_rows$method),
        drop = TRUE), function(r) {
    fdp <- sum(r$V) / max(1, sum(r$R))
    # the ratio estimator's Monte Carlo SE
    se <- if (sum(r$R) > 0 && nrow(r) > 1L)
      sqrt(sum((r$V - fdp * r$R)^2) / (nrow(r) * (nrow(r) - 1))) /
        mean(r$R) else NA_real_
    data.frame(cell = r$cell[1], stat = r$stat[1], method = r$method[1],
               FDP = fdp, SE = se, FDR = mean(r$V / pmax(r$R, 1)),
               power = mean(r$S) / ntrue,
               discoveries = mean(r$R), df = mean(r$df))
  }))
pooled <- cbind(cells[pooled$cell, ], pooled)
pooled$within <- pooled$FDP <= level + 2 * ifelse(is.na(pooled$SE), 0,
                                                   pooled$SE)
clean <- pooled[pooled$frac == 0 & pooled$method %in% c("single", "limma"),
                c("d", "n", "stat", "power")]
names(clean)[4] <- "clean_power"
clean$stat[clean$stat == "t"] <- "t"
pooled <- merge(pooled, clean, by = c("d", "n", "stat"), all.x = TRUE)
pooled$power_ratio <- pooled$power / pooled$clean_power
pooled <- pooled[order(pooled$d, pooled$n, pooled$stat, pooled$frac,
                       pooled$inflate, pooled$method),
                 c("d", "n", "frac", "inflate", "stat", "method", "FDP", "SE",
                   "within", "FDR", "power", "power_ratio", "discoveries",
                   "df")]
rownames(pooled) <- NULL
options(width = 120)
cat(sprintf("%d data sets per cell, G = %d, BH level %.2f, %.1f min\n",
            nsim, G, level,
            as.double(difftime(Sys.time(), started, units = "mins"))))
print(pooled, digits = 3)
robust <- pooled[pooled$method == "robust", ]
cat(sprintf(paste("\nrobust fits: FDP within level + 2 SE in %d of %d",
                  "cells; power ratio >= 0.7 on contaminated data in %d of",
                  "%d, >= 0.95 on clean data in %d of %d\n"),
            sum(robust$within), nrow(robust),
            sum(robust$power_ratio[robust$frac > 0] >= 0.7),
            sum(robust$frac > 0),
            sum(robust$power_ratio[robust$frac == 0] >= 0.95),
            sum(robust$frac == 0)))
