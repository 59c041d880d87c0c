# What the best p-values could do with 3 replicates and hypervariable
# groups, d = 1: the power at BH 0.05 when every parameter is known.
#
#   Rscript bench/bench-robust-oracle.R [nsim]
#
# Data as in bench-robust-calibration.R (G = 5000, n = 3, sigma_g^2 =
# 1/rgamma(3, 2), a share pi of the groups kappa times as variable, 10%
# true effects runif(1, 3)).  Three ways of testing, each with the true
# (a, b, pi, kappa):
#   conditional  the two-component p-value of the robust fits, uniform
#                given each group's spread: its floor w_g P_1 decides;
#   normal lfdr  groups ordered by the null over the alternative density
#                of their mean given the spread, effects N(0, tau^2) with
#                the true E mu^2 (the B statistic's form), calibrated on
#                1e6 null groups drawn from the model: a p-value only over
#                groups drawn from the prior, not given the spread;
#   known lfdr   the same with the effects' true law runif(1, 3): the
#                ceiling no method without that knowledge reaches.
# With pi = 0.05 and kappa = 20 the conditional p-values find nothing and
# even the normal lfdr keeps less than 0.7 of the clean power.

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1L) as.integer(args[1]) else 10L
G <- 5000L
n <- 3L
a <- 3
b <- 2
f <- n - 1
f2 <- f + 2 * a

draw <- function(G, pi1, kappa, eff) {
  s2 <- 1 / stats::rgamma(G, a, b)
  out <- sample(G, round(pi1 * G))
  s2[out] <- kappa * s2[out]
  Y <- matrix(stats::rnorm(G * n), G) * sqrt(s2) + eff
  m <- rowMeans(Y)
  list(m = m, ss = rowSums((Y - m)^2))
}

outlier_weight <- function(ss, pi1, kappa) {
  if (pi1 == 0) return(0 * ss)
  lf <- function(bk) a * log(bk) - (a + f / 2) * log(bk + ss / 2)
  stats::plogis(log(pi1) - log1p(-pi1) + lf(kappa * b) - lf(b))
}

conditional_p <- function(x, pi1, kappa) {
  w <- outlier_weight(x$ss, pi1, kappa)
  tail <- function(bk) stats::pf(n * x$m^2 / ((x$ss + 2 * bk) / f2), 1, f2,
                                 lower.tail = FALSE)
  (1 - w) * tail(b) + w * tail(kappa * b)
}

# log f0(m | ss) - log f1(m | ss), effects of law (mu, wmu)
lfdr_stat <- function(x, pi1, kappa, mu, wmu) {
  w <- outlier_weight(x$ss, pi1, kappa)
  pd <- function(y, bk) {
    sc <- sqrt((bk + x$ss / 2) / ((a + f / 2) * n))
    stats::dt(y / sc, f2) / sc
  }
  f0 <- (1 - w) * pd(x$m, b) + w * pd(x$m, kappa * b)
  f1 <- 0
  for (i in seq_along(mu))
    f1 <- f1 + wmu[i] * ((1 - w) * pd(x$m - mu[i], b) +
                           w * pd(x$m - mu[i], kappa * b))
  log(f0) - log(f1)
}

laws <- list(normal = list(mu = seq(-8, 8, length.out = 161)),
             known = list(mu = seq(1, 3, length.out = 41)))
laws$normal$w <- stats::dnorm(laws$normal$mu, 0, sqrt(13 / 3))
laws$normal$w <- laws$normal$w / sum(laws$normal$w)
laws$known$w <- rep(1 / 41, 41)

set.seed(3)
cells <- list(c(0, 1), c(0.02, 20), c(0.05, 20), c(0.02, 100), c(0.05, 100))
rows <- lapply(cells, function(cell) {
  pi1 <- cell[1]
  kappa <- cell[2]
  null_draw <- draw(1e6, pi1, kappa, 0)
  null_stats <- lapply(laws, function(l)
    sort(lfdr_stat(null_draw, pi1, kappa, l$mu, l$w)))
  counts <- matrix(0, 3, 3, dimnames = list(
    c("conditional", "normal lfdr", "known lfdr"), c("V", "R", "S")))
  for (k in seq_len(nsim)) {
    nn <- seq_len(G) <= G / 10
    x <- draw(G, pi1, kappa, ifelse(nn, stats::runif(G, 1, 3), 0))
    p <- list(conditional_p(x, pi1, kappa))
    for (l in names(laws)) {
      q <- lfdr_stat(x, pi1, kappa, laws[[l]]$mu, laws[[l]]$w)
      p[[length(p) + 1L]] <- (findInterval(q, null_stats[[l]]) + 1) / (1e6 + 1)
    }
    for (i in 1:3) {
      j <- stats::p.adjust(p[[i]], "BH") <= 0.05
      counts[i, ] <- counts[i, ] + c(sum(j & !nn), sum(j), sum(j & nn))
    }
  }
  data.frame(pi = pi1, kappa = kappa, method = rownames(counts),
             FDP = counts[, "V"] / pmax(counts[, "R"], 1),
             power = counts[, "S"] / (nsim * G / 10))
})
out <- do.call(rbind, rows)
clean <- out$power[out$pi == 0]
out$power_ratio <- out$power / clean[match(out$method, out$method[out$pi == 0])]
rownames(out) <- NULL
cat(sprintf("%d data sets per cell, G = %d, n = %d, true parameters\n", nsim,
            G, n))
print(out, digits = 3)
