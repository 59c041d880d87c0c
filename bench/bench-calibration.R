# Null calibration of the pooled statistics with fitted priors.
#
# Over many all-null data sets per cell (d = 1, 2, 3; n from d + 1 to 6;
# G = 500 and 5000; inverse-Wishart and inverse-gamma data), the mean
# false-discovery proportion of each pooled statistic under its own model
# (PoHT2 on inverse-Wishart data, PoUT2 on inverse-gamma data) must stay
# within 2 standard errors of the Benjamini-Hochberg bound (all groups are
# null, so the bound is the level itself), and no data set may show more
# than a handful of false discoveries.  Every data set is analysed as a
# user would, with analyse_groups(); the fits' outcomes (infinite df,
# attempts, verification) are tallied too.
#
# Run from the package root after tools/install.sh:
#   R_LIBS=.Rlib Rscript bench/bench-calibration.R [nsim] [cores]
# The defaults (200 data sets per cell, 8 cores) take some minutes.

suppressPackageStartupMessages(library(Quarvel))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1) as.integer(args[1]) else 200L
cores <- if (length(args) >= 2) as.integer(args[2]) else 8L
levels <- c(0.01, 0.05, 0.1)

cells <- do.call(rbind, lapply(c("invwishart", "invgamma"), function(model)
  do.call(rbind, lapply(1:3, function(d)
    do.call(rbind, lapply((d + 1):6, function(n)
      do.call(rbind, lapply(c(500L, 5000L), function(G)
        data.frame(model = model, d = d, n = n, G = G,
                   stringsAsFactors = FALSE)))))))))

# One all-null data set of a cell: the false discoveries of the pooled
# statistic of the data's own model at each level, and the fits' outcomes.
one_dataset <- function(cell, seed) {
  set.seed(seed)
  d <- cell$d
  effects <- rep(0, cell$G)
  dat <- if (cell$model == "invwishart")
    simulate_invwishart(nu = 2 * d + 10, V = diag(d), effects = effects,
                        nreps = cell$n)
  else simulate_invgamma(shape = 3, scale = 2, d = d, effects = effects,
                         nreps = cell$n)
  res <- suppressWarnings(analyse_groups(dat))
  stat <- if (cell$model == "invwishart") "PoHT2" else "PoUT2"
  prior <- if (cell$model == "invwishart") res$prior_iw else res$prior_ig
  adj <- res$table[[paste0(stat, "_adj")]]
  c(stats::setNames(vapply(levels, function(a) sum(adj <= a, na.rm = TRUE),
                           numeric(1)), paste0("fd", levels)),
    infinite = isTRUE(prior$infinite_df), rescued = prior$attempts > 1,
    unverified = !isTRUE(prior$converged))
}

run_cell <- function(i) {
  cell <- cells[i, ]
  out <- t(vapply(seq_len(nsim), function(k) one_dataset(cell, 1e5 * i + k),
                  numeric(length(levels) + 3)))
  row <- cell
  for (a in levels) {
    fdp <- out[, paste0("fd", a)] > 0   # all null: FDP is 1 or 0
    m <- mean(fdp)
    se <- sqrt(a * (1 - a) / nsim)   # at the bound
    row[[sprintf("FDR@%g", a)]] <- m
    row[[sprintf("SE@%g", a)]] <- se
    row[[sprintf("ok@%g", a)]] <- m <= a + 2 * se
  }
  row$max_fd <- max(out[, paste0("fd", max(levels))])
  row$infinite <- mean(out[, "infinite"])
  row$rescued <- mean(out[, "rescued"])
  row$unverified <- sum(out[, "unverified"])
  row
}

started <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(seq_len(nrow(cells)), run_cell, mc.cores = cores)
table <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf(paste("Null calibration: %d all-null data sets per cell; mean",
                  "FDP (= share of data sets with any discovery) of the",
                  "pooled statistic of the data's own model.\nBounds (2 SE at",
                  "the level): %s\n"), nsim,
            paste(sprintf("%g + %.4f", levels,
                          2 * sqrt(levels * (1 - levels) / nsim)),
                  collapse = ", ")))
show <- table[c("model", "d", "n", "G")]
for (a in levels) {
  column <- sprintf("FDR@%g", a)
  show[[column]] <- round(table[[column]], 4)
}
show$within <- apply(table[grep("^ok@", names(table))], 1, all)
show$max_fd <- table$max_fd
show$infinite <- round(table$infinite, 3)
show$rescued <- round(table$rescued, 3)
show$unverified <- table$unverified
print(show, row.names = FALSE)
if (nzchar(Sys.getenv("QV_CALIBRATION_RDS")))
  saveRDS(table, Sys.getenv("QV_CALIBRATION_RDS"))
ok <- unlist(table[grep("^ok@", names(table))])
cat(sprintf(paste("\n%d of %d cell-levels within 2 SE of the bound; largest",
                  "number of false discoveries in one data set (at 0.1): %d;",
                  "unverified fits: %d; %.0f s\n"),
            sum(ok), length(ok), max(table$max_fd), sum(table$unverified),
            elapsed))
