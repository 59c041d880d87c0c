# Speed-up of a per-data-set study on several workers: 60 data sets of
# G = 5000 groups at d = 3 (replicates 4..6, a tenth of the groups
# non-null), run on 1, 2, 4 and 8 multisession workers.  The workers are
# started and warmed up (Quarvel loaded) before the timed run, so the times
# are those of the study itself.  Every run must give the same result; the
# script stops otherwise.  Prints workers, seconds, speed-up and efficiency
# (speed-up / workers).  About two minutes on a machine with 8 free cores.
#
# Run from the package root after tools/install.sh (the workers find the
# package through R_LIBS):
#   R_LIBS=.Rlib Rscript bench/bench-parallel.R

library(Quarvel)

G <- 5000
nsim <- 60
effects <- c(rep(0, 0.9 * G), rep(1.5, 0.1 * G))
nreps <- rep(4:6, length.out = G)
V <- chol(solve(matrix(c(1, 0.3, 0.1, 0.3, 1, 0.2, 0.1, 0.2, 1), 3)))

run <- function(n) {
  set.seed(2026)
  study_invwishart(nsim = n, nu = 14, V = V, effects = effects,
                   nreps = nreps, streams = "per-dataset")
}

workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "1,2,4,8"),
                               ",")[[1]])
times <- numeric(0)
ref <- NULL
for (w in workers) {
  future::plan(future::multisession, workers = w)
  invisible(run(w))  # start the workers and load the package on each
  t <- system.time(st <- run(nsim))[["elapsed"]]
  if (is.null(ref)) ref <- st
  if (!identical(st, ref)) stop(sprintf("%d workers gave another result", w))
  times <- c(times, t)
  cat(sprintf("%d workers: %.1f s\n", w, t))
}
future::plan(future::sequential)

speedup <- times[1] / times * workers[1]
out <- data.frame(workers = workers, seconds = round(times, 1),
                  speedup = round(speedup, 2),
                  efficiency = round(speedup / workers, 2))
print(out, row.names = FALSE)
cat(sprintf("mean PoHT2 power at FDR 0.05: %.3f (MC SE %.3f)\n",
            ref$power["0.05", "PoHT2"], ref$power_se["0.05", "PoHT2"]))
