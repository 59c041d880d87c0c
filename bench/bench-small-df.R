# False discoveries of the pooled statistic when the prior is fitted to
# little information.
#
# Under the complete null (no group has an effect) every discovery is
# false, so the false-discovery rate of the Benjamini-Hochberg rule is the
# share of data sets with any discovery; with the true prior it is the
# level itself.  A fitted prior is treated as known by PoUT2 (PoHT2), and
# its estimation error, which the statistic's law leaves out, shows first
# in the far tail that the step-up rule reads (p-values near level / G).
# Each cell draws nsim data sets of G groups of n replicates (d = 1,
# variances inverse-gamma with 2a = 6, as in the calibration benchmark;
# d = 2, covariances inverse-Wishart with nu = 14), fits the prior as the
# analysis does and reports, with the fitted and with the true prior:
#   FDR    share of data sets with any discovery at BH 0.05, and its SE;
#   share  per-test share of p-values below 0.05 (the test's size), which
#          stays near 0.05 where the FDR is already well above it.
# What a group tells of the prior's spread grows about as the square of
# its residual df k (d (n - 1) in the inverse-gamma fit, n - 1 in the
# inverse-Wishart fit), and the FDR leaves 0.05 + 2 SE where the sum of
# k^2 (df_squares) falls below about 8000, or below 10 groups: there the
# fits warn (column warned).  Cells near 8000 scatter about the bound by
# their SE (three runs averaged 0.054 there, 0.049 at 16000, with 0.050
# for the true prior); below 4000 the rate is out in every run.
#
# Run from the package root after tools/install.sh:
#   R_LIBS=.Rlib Rscript bench/bench-small-df.R [nsim] [cores]
# The defaults (4000 data sets per cell, SE 0.0035 at the level; 8 cores)
# take about ten minutes.

suppressPackageStartupMessages(library(Quarvel))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1) as.integer(args[1]) else 4000L
cores <- if (length(args) >= 2) as.integer(args[2]) else 8L
level <- 0.05
shape <- 3
scale <- 2
iw_nu <- 14

cells <- rbind(
  data.frame(d = 1L, n = 2L, G = c(1000L, 2000L, 4000L, 8000L, 16000L)),
  data.frame(d = 1L, n = 3L, G = c(250L, 500L, 1000L, 2000L)),
  data.frame(d = 1L, n = 4L, G = c(500L, 1000L)),
  data.frame(d = 1L, n = 5L, G = c(100L, 250L, 500L, 1000L)),
  data.frame(d = 1L, n = 10L, G = c(50L, 100L, 200L)),
  data.frame(d = 1L, n = 21L, G = c(5L, 10L, 25L)),
  data.frame(d = 2L, n = 3L, G = c(125L, 500L, 1000L, 2000L)),
  data.frame(d = 2L, n = 5L, G = c(100L, 250L, 500L)),
  data.frame(d = 2L, n = 21L, G = c(5L, 10L)))
cells$residual_df <- cells$d * (cells$n - 1L) * cells$G
# each group's residual df in its fit: d (n - 1) for the inverse-gamma
# (d = 1 here), n - 1 for the inverse-Wishart; the package warns below a
# sum of squares of 8000 or 10 groups
cells$df_squares <- cells$G * (cells$n - 1L)^2
cells$warned <- cells$df_squares < 8000 | cells$G < 10

# p-values of PoUT2 (d = 1) under an inverse-gamma prior of shape a and
# prior variance v = b / a; a = Inf is the limit, the variance known.
pout2_pvalues <- function(ybar, ss, n, a, v) {
  if (is.infinite(a))
    return(stats::pchisq(n * ybar^2 / v, 1, lower.tail = FALSE))
  f2 <- (n - 1) + 2 * a
  stats::pf(f2 * n * ybar^2 / (ss + 2 * a * v), 1, f2, lower.tail = FALSE)
}

bh_any <- function(p) any(stats::p.adjust(p, "BH") <= level)

one_univariate <- function(cell) {
  G <- cell$G
  n <- cell$n
  s2 <- 1 / stats::rgamma(G, shape, rate = scale)
  Y <- matrix(stats::rnorm(G * n), G) * sqrt(s2)
  ybar <- rowMeans(Y)
  ss <- rowSums((Y - ybar)^2)
  fit <- suppressWarnings(fit_invgamma(ss, n, d = 1))
  fitted <- pout2_pvalues(ybar, ss, n, fit$shape, fit$prior_variance)
  true <- pout2_pvalues(ybar, ss, n, shape, scale / shape)
  c(bh_any(fitted), mean(fitted < level), bh_any(true), mean(true < level),
    !isTRUE(fit$converged))
}

# d = 2: the analysis itself, with the fitted and with the true prior.
one_bivariate <- function(cell) {
  dat <- simulate_invwishart(nu = iw_nu, V = diag(2),
                             effects = rep(0, cell$G), nreps = cell$n)
  fitted <- suppressWarnings(analyse_groups(dat))
  # the data's own prior: Lambda = (V'V)^-1
  true <- suppressWarnings(analyse_groups(dat, prior_iw = invwishart_prior(
    nu = iw_nu, Lambda = diag(2))))
  pf <- fitted$table$PoHT2_pval
  pt <- true$table$PoHT2_pval
  c(bh_any(pf), mean(pf < level), bh_any(pt), mean(pt < level),
    !isTRUE(fitted$prior_iw$converged))
}

run_cell <- function(i) {
  cell <- cells[i, ]
  one <- if (cell$d == 1L) one_univariate else one_bivariate
  out <- t(vapply(seq_len(nsim), function(k) {
    set.seed(1e6 * i + k)
    one(cell)
  }, numeric(5)))
  se <- function(x) sqrt(stats::var(x) / length(x))
  row <- cell
  row$FDR <- mean(out[, 1])
  row$SE <- se(out[, 1])
  row$share <- mean(out[, 2])
  row$FDR_true <- mean(out[, 3])
  row$SE_true <- se(out[, 3])
  row$share_true <- mean(out[, 4])
  row$within <- row$FDR <= level + 2 * sqrt(level * (1 - level) / nsim)
  row$unverified <- sum(out[, 5])
  row
}

# The statistic computed here is the analysis's own.
local({
  set.seed(1)
  G <- 300
  n <- 3
  Y <- matrix(stats::rnorm(G * n), G) / sqrt(stats::rgamma(G, shape, scale))
  rownames(Y) <- paste0("g", seq_len(G))
  res <- suppressWarnings(analyse_groups(Y, unit = seq_len(n),
                                         condition = rep("c", n)))
  ybar <- rowMeans(Y)
  mine <- pout2_pvalues(ybar, rowSums((Y - ybar)^2), n, res$prior_ig$shape,
                        res$prior_ig$prior_variance)
  stopifnot(isTRUE(all.equal(unname(mine), res$table$PoUT2_pval,
                             tolerance = 1e-10)))
})

started <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(seq_len(nrow(cells)), run_cell, mc.cores = cores)
table <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf(paste(
  "Complete null, BH at %g, %d data sets per cell (bound %g + 2 SE =",
  "%.4f).\nd = 1: PoUT2, variances inverse-gamma (a = %g, b = %g);",
  "d = 2: PoHT2, inverse-Wishart (nu = %g, V = I).\n"),
  level, nsim, level, level + 2 * sqrt(level * (1 - level) / nsim), shape,
  scale, iw_nu))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\n%.0f s\n", elapsed))
