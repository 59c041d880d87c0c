# Calibration of the three pooled statistics under three covariance models.
#
# Data from the inverse-Wishart model (Sigma_g inverse-Wishart, a generic
# correlated mean), the common-variance model (Sigma_g = sigma_g^2 I) and
# the scaled-shape model (Sigma_g = sigma_g^2 R, R correlated with unequal
# variances), for d = 1 to 4, n from max(3, d + 1) to 6, G = 500 and 5000,
# each without and with a baseline (the d coordinates are then d + 1
# conditions' changes from the first, which correlates them: the common
# variance becomes sigma^2 (I + J)).  10% of the groups have a mean of
# noncentrality 1.5^2 n; the rest are null.  Per data set, PoHT2 and PoUT2
# as analyse_groups() gives them and PoST2 from fit_scaledshape() and
# scaledshape_statistics(); BH at 5%.
#
# Reported per cell and statistic: the mean false-discovery proportion
# (FDP) with its Monte Carlo SE, whether it is within 0.05 + 2 SE, and the
# share of null p-values below 0.05.  Each statistic is checked under its
# own model (PoHT2: inverse-Wishart data; PoUT2: common-variance data
# without a baseline; PoST2: scaled-shape and common-variance data, with
# or without a baseline), and the closing table says which statistic holds
# under which data: the users' guide to choosing.
#
# Run from the package root after tools/install.sh:
#   R_LIBS=.Rlib Rscript bench/bench-scaledshape-calibration.R [nsim] [cores]
# nsim = 4 on 8 cores takes a few minutes; the default is 50 data sets a
# cell.

suppressPackageStartupMessages(library(Quarvel))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1) as.integer(args[1]) else 50L
cores <- if (length(args) >= 2) as.integer(args[2]) else 8L
level <- 0.05
stats <- c("PoHT2", "PoUT2", "PoST2")

cells <- do.call(rbind, lapply(c("invwishart", "invgamma", "scaledshape"),
  function(model) do.call(rbind, lapply(1:4, function(d)
    do.call(rbind, lapply(max(3L, d + 1L):6L, function(n)
      do.call(rbind, lapply(c(500L, 5000L), function(G)
        do.call(rbind, lapply(c(FALSE, TRUE), function(baseline)
          data.frame(model = model, d = d, n = n, G = G,
                     baseline = baseline, stringsAsFactors = FALSE)))))))))))

# A generic covariance of dimension D: unequal variances, correlation 0.3.
generic_cov <- function(D) {
  s <- sqrt(seq_len(D))
  C <- matrix(0.3, D, D)
  diag(C) <- 1
  C * (s %o% s)
}

# The groups' covariance matrices of the raw measurements (dimension D).
draw_covariances <- function(model, G, D) {
  V <- generic_cov(D)
  if (model == "invwishart") {
    nu <- 2 * D + 10
    Lambda_inv <- solve((nu - 2 * D - 2) * V)
    return(lapply(seq_len(G), function(g)
      solve(stats::rWishart(1, nu - D - 1, Lambda_inv)[, , 1])))
  }
  R <- if (model == "invgamma") diag(D) else V / det(V)^(1 / D)
  s2 <- 1 / stats::rgamma(G, shape = 3, rate = 2)
  lapply(s2, function(v) v * R)
}

# One data set: the groups' replicate vectors (n x d matrices) and which
# groups are null.  With a baseline the raw data have d + 1 conditions and
# the vectors are the changes from the first.
draw_dataset <- function(cell) {
  d <- cell$d
  n <- cell$n
  D <- d + cell$baseline
  Sigma <- draw_covariances(cell$model, cell$G, D)
  C <- if (cell$baseline) cbind(-1, diag(d)) else diag(d)
  null <- seq_len(cell$G) > cell$G %/% 10
  u <- rep(1, d) / sqrt(d)
  groups <- lapply(seq_len(cell$G), function(g) {
    y <- matrix(stats::rnorm(n * D), n, D) %*% chol(Sigma[[g]]) %*% t(C)
    if (!null[g]) {
      L <- chol(C %*% Sigma[[g]] %*% t(C))
      y <- sweep(y, 2, 1.5 * drop(crossprod(L, u)), `+`)
    }
    y
  })
  list(groups = groups, null = null)
}

one_dataset <- function(cell, seed) {
  set.seed(seed)
  ds <- draw_dataset(cell)
  res <- suppressWarnings(analyse_groups(ds$groups))
  s <- group_summaries(ds$groups)
  fit <- suppressMessages(suppressWarnings(fit_scaledshape(s)))
  p <- list(PoHT2 = res$table$PoHT2_pval, PoUT2 = res$table$PoUT2_pval,
            PoST2 = scaledshape_statistics(s, prior = fit)$PoST2_pval)
  unlist(lapply(stats, function(k) {
    adj <- stats::p.adjust(p[[k]], "BH")
    found <- which(adj <= level)
    c(fdp = sum(ds$null[found]) / max(1, length(found)),
      share = mean(p[[k]][ds$null] < level))
  }))
}

run_cell <- function(i) {
  cell <- cells[i, ]
  out <- t(vapply(seq_len(nsim), function(k) one_dataset(cell, 1e5 * i + k),
                  numeric(2 * length(stats))))
  row <- cell
  for (j in seq_along(stats)) {
    fdp <- out[, 2 * j - 1]
    se <- if (nsim > 1) stats::sd(fdp) / sqrt(nsim) else NA_real_
    # a Monte Carlo SE of zero (every data set alike) takes the binomial
    # one at the level
    se <- max(se, sqrt(level * (1 - level) / (nsim * cell$G)), na.rm = TRUE)
    row[[paste0(stats[j], "_FDP")]] <- mean(fdp)
    row[[paste0(stats[j], "_SE")]] <- se
    row[[paste0(stats[j], "_ok")]] <- mean(fdp) <= level + 2 * se
    row[[paste0(stats[j], "_null05")]] <- mean(out[, 2 * j])
  }
  row
}

# Which data each statistic is built for.
own_model <- function(stat, model, baseline) {
  switch(stat,
         PoHT2 = model == "invwishart",
         PoUT2 = model == "invgamma" & !baseline,
         PoST2 = model %in% c("scaledshape", "invgamma"))
}

started <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(seq_len(nrow(cells)), run_cell, mc.cores = cores)
table <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf(paste("Calibration of the pooled statistics: %d data sets per",
                  "cell, 10%% non-null groups, BH at %g.\nMean FDP (SE) and",
                  "the share of null p-values below %g.\n\n"),
            nsim, level, level))
show <- table[c("model", "baseline", "d", "n", "G")]
for (k in stats) {
  show[[paste(k, "FDP")]] <- sprintf("%.3f (%.3f)%s",
                                     table[[paste0(k, "_FDP")]],
                                     table[[paste0(k, "_SE")]],
                                     ifelse(table[[paste0(k, "_ok")]], "",
                                            " !"))
  show[[paste(k, "p<.05")]] <- round(table[[paste0(k, "_null05")]], 4)
}
print(show, row.names = FALSE)

cat("\nEach statistic under its own model (FDP within 0.05 + 2 SE):\n")
for (k in stats) {
  own <- own_model(k, table$model, table$baseline)
  ok <- table[[paste0(k, "_ok")]][own]
  cat(sprintf("  %s: %d of %d cells; mean FDP %.4f, mean null share %.4f\n",
              k, sum(ok), length(ok), mean(table[[paste0(k, "_FDP")]][own]),
              mean(table[[paste0(k, "_null05")]][own])))
}

cat(paste("\nWhich statistic holds under which data (cells within 0.05 +",
          "2 SE, of all; mean FDP; mean null share below 0.05):\n"))
guide <- unique(table[c("model", "baseline")])
for (k in stats) {
  guide[[k]] <- vapply(seq_len(nrow(guide)), function(r) {
    sel <- table$model == guide$model[r] & table$baseline == guide$baseline[r]
    sprintf("%d/%d  %.3f  %.3f", sum(table[[paste0(k, "_ok")]][sel]),
            sum(sel), mean(table[[paste0(k, "_FDP")]][sel]),
            mean(table[[paste0(k, "_null05")]][sel]))
  }, character(1))
}
print(guide, row.names = FALSE)
if (nzchar(Sys.getenv("QV_CALIBRATION_RDS")))
  saveRDS(table, Sys.getenv("QV_CALIBRATION_RDS"))
cat(sprintf("\n%.0f s\n", elapsed))
