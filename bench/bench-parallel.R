# Speed-up of a per-data-set study on several workers: 64 data sets of
# G = 5000 groups at d = 3 (replicates 4..6, a tenth of the groups
# non-null), run sequentially and on 4 and 8 multisession workers, in one
# run.  The plans take turns, BENCH_REPS rounds of each (3), so that a
# change in the machine's load falls on all of them; before each timed run
# the plan's workers are started and warmed up (Quarvel loaded, a data set
# run on each), so the times are those of the study itself.  Every run
# must give the sequential result; the script stops otherwise.  Prints
# workers, seconds (the median over the rounds), speed-up and efficiency
# (speed-up / workers) against the sequential run.  The targets: 0.9 on
# 4 workers, 0.85 on 8.  Efficiency is bounded by what the machine gives
# 8 processes at once: the script also times 8 independent R processes
# running 8 data sets each against one alone (`independent`), the best a
# study on 8 workers can reach there; run it on a machine with 9 free
# cores (the load average is printed first).  About two minutes.
#
# BENCH_TRACE=1 adds the schedule of one study on the largest plan: when
# the workers start their first data set, their summed work over the
# workers (the time with no launch or tail), when the last data set ends
# and when the result is back, each in seconds from the call.
#
# Run from the package root after tools/install.sh (the workers find the
# package through R_LIBS):
#   R_LIBS=.Rlib Rscript bench/bench-parallel.R
# BENCH_WORKERS="2,4,8" chooses the multisession sizes; BENCH_NODELAY=1
# makes the plans' sockets on this side send at once (TCP_NODELAY, by
# options(socketOptions = "no-delay") before each plan), which R leaves
# off: without it the end of every future's launch message may wait some
# 0.04 s for the worker's delayed acknowledgement.

library(Quarvel)

G <- 5000
nsim <- 64
effects <- c(rep(0, 0.9 * G), rep(1.5, 0.1 * G))
nreps <- rep(4:6, length.out = G)
V <- chol(solve(matrix(c(1, 0.3, 0.1, 0.3, 1, 0.2, 0.1, 0.2, 1), 3)))
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "4,8"),
                               ",")[[1]])

# The machine's load average over the last minute ("" where unknown).
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return("")
  strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
}
if (nzchar(load_average()))
  cat(sprintf("load average: %s on %d cores\n", load_average(),
              parallel::detectCores()))
if (nzchar(Sys.getenv("BENCH_NODELAY"))) options(socketOptions = "no-delay")

run <- function(n) {
  set.seed(2026)
  study_invwishart(nsim = n, nu = 14, V = V, effects = effects,
                   nreps = nreps, streams = "per-dataset")
}

# One timed run of the study on a plan (0 workers: sequential), after a
# warm-up data set per worker.
timed_run <- function(w) {
  if (w == 0L) future::plan(future::sequential) else
    future::plan(future::multisession, workers = w)
  invisible(run(max(1L, w)))
  t <- system.time(st <- run(nsim))[["elapsed"]]
  list(seconds = t, result = st)
}

plans <- c(0L, workers)
seconds <- matrix(NA_real_, reps, length(plans))
ref <- NULL
for (r in seq_len(reps)) {
  for (k in seq_along(plans)) {
    out <- timed_run(plans[k])
    if (is.null(ref)) ref <- out$result
    if (!identical(out$result, ref))
      stop(sprintf("%d workers gave another result", plans[k]))
    seconds[r, k] <- out$seconds
  }
  cat(sprintf("round %d: %s s (load %s)\n", r,
              paste(format(seconds[r, ], digits = 3), collapse = ", "),
              load_average()))
}
future::plan(future::sequential)

# 8 data sets in each of n independent R processes at once: the mean
# seconds of one, against one alone.
independent_seconds <- function(n) {
  script <- tempfile(fileext = ".R")
  writeLines(c("library(Quarvel)",
               deparse(bquote(effects <- .(effects))),
               deparse(bquote(nreps <- .(nreps))),
               deparse(bquote(V <- .(V))),
               "set.seed(2026)",
               paste("f <- function(n) study_invwishart(nsim = n, nu = 14,",
                     "V = V, effects = effects, nreps = nreps,",
                     "streams = 'per-dataset')"),
               "invisible(f(1))",
               "cat(system.time(f(8))[['elapsed']])"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  outs <- replicate(n, tempfile())
  for (o in outs) system2(rscript, script, stdout = o, wait = FALSE)
  while (!all(file.exists(outs) & file.size(outs) > 0)) Sys.sleep(0.2)
  Sys.sleep(0.2)
  mean(vapply(outs, function(o) as.numeric(readLines(o, warn = FALSE)),
              numeric(1)))
}
alone <- independent_seconds(1L)
together <- independent_seconds(max(workers))

times <- apply(seconds, 2L, stats::median)
n_workers <- c(1L, workers)
speedup <- times[1] / times
out <- data.frame(plan = c("sequential", paste("multisession", workers)),
                  workers = n_workers, seconds = round(times, 2),
                  speedup = round(speedup, 2),
                  efficiency = round(speedup / n_workers, 2))
print(out, row.names = FALSE)
cat(sprintf(paste("independent: 8 data sets in one R process %.2f s, in",
                  "each of %d at once %.2f s (ratio %.2f)\n"),
            alone, max(workers), together, alone / together))
cat(sprintf("mean PoHT2 power at FDR 0.05: %.3f (MC SE %.3f)\n",
            ref$power["0.05", "PoHT2"], ref$power_se["0.05", "PoHT2"]))

# The schedule of one study on w workers: each data set's start and end
# on its worker, written by the study's own runner wrapped here (a future
# carries the runner in its call, so the workers run this one).
schedule <- function(w) {
  ns <- asNamespace("Quarvel")
  runner <- get("run_stream_chunk", envir = ns)
  log <- tempfile()
  traced <- function(idx, setup, origin, streams, report) {
    t0 <- as.numeric(Sys.time())
    out <- runner(idx, setup, origin, streams, report)
    cat(sprintf("%d %.4f %.4f\n", Sys.getpid(), t0, as.numeric(Sys.time())),
        file = log, append = TRUE)
    out
  }
  # its own frame (runner, log) inside the namespace, and sent with it
  frame <- new.env(parent = ns)
  frame$runner <- runner
  frame$log <- log
  environment(traced) <- frame
  unlockBinding("run_stream_chunk", ns)
  assign("run_stream_chunk", traced, envir = ns)
  on.exit({
    assign("run_stream_chunk", runner, envir = ns)
    lockBinding("run_stream_chunk", ns)
  })
  future::plan(future::multisession, workers = w)
  invisible(run(w))
  unlink(log)
  t0 <- as.numeric(Sys.time())
  invisible(run(nsim))
  t1 <- as.numeric(Sys.time())
  future::plan(future::sequential)
  d <- utils::read.table(log, col.names = c("pid", "start", "end"))
  first <- tapply(d$start, d$pid, min) - t0
  cat(sprintf(paste("schedule on %d workers: first data sets start at",
                    "%.3f to %.3f s; work / workers %.3f s; last data set",
                    "ends %.3f s; result %.3f s\n"),
              w, min(first), max(first), sum(d$end - d$start) / w,
              max(d$end) - t0, t1 - t0))
}
if (nzchar(Sys.getenv("BENCH_TRACE"))) schedule(max(workers))
