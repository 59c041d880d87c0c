# What each future backend costs a per-data-set study beyond the data
# sets' own work: one small study (G = 100 groups at d = 2, 4 replicates,
# a quarter of the groups non-null; about a millisecond per data set) on
# the sequential plan, multisession and a PSOCK cluster of two local
# workers, and batchtools_local (every job a fresh R process through a
# registry on disk, as on a scheduler).
#
# Each backend runs the study twice: with one data set per future (what a
# study pays per data set when every future is one data set: a
# scheduler's job per data set, or chunk_size = 1) and with the default
# chunks (one per worker, so the backend's cost is paid per worker, not
# per data set).  The workers are started and have the package loaded
# before the timed runs (batchtools starts a process per job whatever one
# does).  Prints seconds per data set, the overhead per data set beyond
# the data sets' own work (the sequential run in one future), and the
# ratio of seconds per data set to multisession's.  Every run must give
# the sequential result; the script stops otherwise.  About half a minute,
# most of it batchtools' process per data set.
#
# Run from the package root after tools/install.sh (the workers and the
# batchtools jobs find the package through R_LIBS):
#   R_LIBS=.Rlib Rscript bench/bench-backends.R [nsim]

library(Quarvel)

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1L) as.integer(args[[1L]]) else 24L
workers <- 2L

effects <- c(rep(0, 75), rep(1.5, 25))
V <- matrix(c(1, 0.3, 0, 0.8), 2)

run <- function(n, chunk_size = NULL) {
  set.seed(2024)
  study_invwishart(nsim = n, nu = 10, V = V, effects = effects, nreps = 4,
                   streams = "per-dataset", chunk_size = chunk_size)
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# batchtools keeps its registries under this path (by default ".future"
# in the working directory); the session's temporary directory goes at
# exit.
options(future.cache.path = file.path(tempdir(), "registries"),
        future.delete = TRUE)

cl <- parallelly::makeClusterPSOCK(workers, verbose = FALSE)
backends <- list(
  sequential = function() future::plan(future::sequential),
  multisession = function() {
    future::plan(future::multisession, workers = workers)
  },
  cluster = function() future::plan(future::cluster, workers = cl),
  batchtools_local = function() {
    future::plan(future.batchtools::batchtools_local)
  })

ref <- run(nsim)
rows <- list()
for (name in names(backends)) {
  backends[[name]]()
  invisible(run(1))  # start the workers, load the package on each
  for (chunks in c("one data set", "one per worker")) {
    size <- if (chunks == "one data set") 1L else NULL
    st <- NULL
    t <- elapsed(st <- run(nsim, size))
    if (!identical(st, ref))
      stop(sprintf("%s (%s per future) gave another result", name, chunks))
    rows[[length(rows) + 1L]] <- data.frame(
      backend = name, per_future = chunks,
      workers = future::nbrOfWorkers(), sec_per_dataset = t / nsim)
  }
}
future::plan(future::sequential)
parallel::stopCluster(cl)

out <- do.call(rbind, rows)
# the data sets' own work: the sequential run in one future
own <- out$sec_per_dataset[out$backend == "sequential" &
                             out$per_future == "one per worker"]
ms_sec <- out$sec_per_dataset[out$backend == "multisession"]
names(ms_sec) <- c("one data set", "one per worker")
out$overhead_per_dataset <- out$sec_per_dataset - own
out$vs_multisession <- out$sec_per_dataset / ms_sec[out$per_future]
cat(sprintf("per-data-set study: nsim = %d, G = %d, d = 2, %d workers\n",
            nsim, length(effects), workers))
fmt <- out
fmt$sec_per_dataset <- sprintf("%.4f", out$sec_per_dataset)
fmt$overhead_per_dataset <- sprintf("%.4f", out$overhead_per_dataset)
fmt$vs_multisession <- sprintf("%.2f", out$vs_multisession)
options(width = 120)
print(fmt, row.names = FALSE)
