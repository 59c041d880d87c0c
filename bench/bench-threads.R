# The analysis on several threads: analyse_groups() at d = 1 and d = 2 on
# G = 1e6 groups of 4 replicate vectors (rows with a grouping), at 1, 2
# and 8 threads, in one run, with the native steps that run on threads
# (the summaries, the statistics with R's F tails and with the package's
# own, the BH adjustment) timed alone beside it.  Plain script, not a test:
#   R_LIBS=.Rlib Rscript bench/bench-threads.R [quick]
# Prints, per row: seconds at each thread count (best of 3; the analysis
# once), the ratio of
# 1 thread's time to each, and whether the results are identical.
library(Quarvel)
options(width = 120)
quick <- "quick" %in% commandArgs(TRUE)
G <- if (quick) 1e5 else 1e6
n <- 4L
thread_counts <- c(1L, 2L, 8L)

# G groups of n replicate vectors at dimension d, variances that differ
# between groups, a tenth of the groups with an effect.
bench_data <- function(d) {
  set.seed(d)
  sd <- sqrt(1 / rgamma(G, 4, 4))
  codes <- rep(seq_len(G), each = n)
  y <- matrix(rnorm(G * n * d), G * n, d) * sd[codes]
  y[codes <= G / 10, 1] <- y[codes <= G / 10, 1] + 1
  list(y = y, codes = codes)
}

# The seconds of f at each thread count (best of reps), and whether its
# results are identical at every count.
at_threads <- function(label, f, reps = 3) {
  results <- list()
  seconds <- vapply(thread_counts, function(t) {
    withr::with_options(list(quarvel.threads = t), {
      best <- Inf
      for (i in seq_len(reps)) {
        gc(FALSE)
        best <- min(best, system.time(r <- f())[["elapsed"]])
      }
      results[[length(results) + 1L]] <<- r
      best
    })
  }, numeric(1))
  same <- all(vapply(results[-1], identical, logical(1), results[[1]]))
  data.frame(step = label, t(setNames(seconds, paste0("s_", thread_counts))),
             t(setNames(seconds[1] / seconds, paste0("x_", thread_counts))),
             identical = same, check.names = FALSE)
}

ns <- asNamespace("Quarvel")
rows <- list()
for (d in 1:2) {
  dat <- bench_data(d)
  f <- factor(dat$codes)
  codes <- as.integer(f)
  analysis <- suppressWarnings(analyse_groups(dat$y, group = dat$codes))
  s <- .Call(ns$C_row_summaries, dat$y, codes, nlevels(f), NULL, NULL)
  s$d <- d
  s$nreps <- s$n
  p <- analysis$table$PoHT2_pval
  if (is.null(p)) p <- runif(G)
  stats_call <- function(own_tails = FALSE) {
    .Call(ns$C_threaded_group_statistics, s$n, s$mean, s$cov, s$ss,
          3 * d + 5, diag(d), 4, 1, quarvel_threads(), own_tails)
  }
  rows[[length(rows) + 1L]] <- rbind(
    at_threads(sprintf("d = %d analyse_groups", d), function()
      suppressWarnings(analyse_groups(dat$y, group = dat$codes)), reps = 1),
    at_threads(sprintf("d = %d row summaries", d), function()
      .Call(ns$C_threaded_row_summaries, dat$y, codes, nlevels(f), NULL,
            NULL, quarvel_threads())),
    at_threads(sprintf("d = %d statistics", d), stats_call),
    at_threads(sprintf("d = %d statistics, own F tails", d),
               function() stats_call(TRUE)),
    at_threads(sprintf("d = %d BH adjustment", d), function()
      .Call(ns$C_threaded_bh_adjust, p, quarvel_threads())))
}
cat(sprintf("G = %g groups of %d replicate vectors; %d cores usable\n", G, n,
            Quarvel:::usable_cores()))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
