# Running a study's data sets: the single-stream run (one native call, the
# designed progress file) and the per-data-set streams, run through the
# future framework, with checkpoints and progress reports.

# Native codes of the models in SimSets.
study_model_codes <- c(invwishart = 0L, mixture = 1L, invgamma = 2L)

# Everything that fixes a study's data sets and their analysis.  Two
# studies whose specs agree (apart from trace) draw and analyse their data
# sets alike, so their data sets may be pooled.
study_setup <- function(model, a, d, nreps, modelpar, V, settings) {
  list(model = model, code = study_model_codes[[model]],
       modelpar = as.double(modelpar),
       V = if (is.null(V)) double(1) else as.double(V),
       d = as.integer(d), effects = a$effects, nreps = nreps,
       levels = a$fdr, method = a$method, trace = a$trace,
       robust = a$robust, settings = settings)
}

# The parts of a setup that two poolable studies share (a robust study
# has its robust fits besides; without them the key is what it was before
# they existed, so that such checkpoints still resume).
spec_key <- function(setup) {
  key <- setup[c("model", "modelpar", "V", "d", "effects", "nreps", "levels",
                "method")]
  if (isTRUE(setup$robust)) key$robust <- TRUE
  key
}

run_study <- function(setup, a) {
  # every data set keeps 8 sums per level in int-counted storage
  per_set <- 8 * length(a$fdr)
  check_int_size(as.double(a$nsim) * per_set, "nsim", sprintf(
    "at most %.0f for %d levels", floor(.Machine$integer.max / per_set),
    length(a$fdr)))
  sets <- if (a$streams == "single") run_single_stream(setup, a$nsim) else
    run_per_dataset(setup, a$nsim, a$chunk_size, a$checkpoint)
  study_from_sets(setup, sets, a$streams)
}

# ------------------------------------------------------------------------
# The native call

# Runs nsim data sets of the setup from the generator's current state
# (progress = TRUE: with the designed progress file and its name draws) and
# returns them as a block of data sets (see sets_block()).  The native
# study_sets gives the designed outputs of SimSets bit for bit, and the
# scaled-shape fit and statistics of every data set besides.
native_sets <- function(setup, nsim, progress, origin, index) {
  M <- length(setup$levels)
  q <- mv_npar(setup$d)
  r <- .Call(C_study_sets, setup$code, setup$modelpar, setup$V,
             as.integer(setup$trace), method_code(setup$method),
             as.integer(nsim), setup$d, setup$nreps, setup$effects,
             setup$levels, as.integer(progress))
  rows <- function(x, width) matrix(x, nsim, width, byrow = TRUE)
  sets_block(iw_theta = rows(r$mvfest, q), ig_theta = rows(r$fest, 2L),
             series = rows(r$fdrsets, 8L * M),
             fitinfo = rows(r$fitinfo, 12L), curvesum = r$curvesum,
             ss_theta = rows(r$ss_theta, q),
             ss_series = rows(r$ss_sets, 4L * M),
             ss_info = rows(r$ss_info, 6L), ss_curvesum = r$ss_curvesum,
             origin = rep_len(origin, nsim), index = as.integer(index))
}

# A block of data sets: one row per data set in each matrix, and the
# per-rank curves summed over the block's data sets in their order.  The
# designed statistics' results (iw_theta ... curvesum), then the
# scaled-shape fit's (ss_theta, ss_info) and its statistics' (ss_series:
# 4 series per level, ss_curvesum: 4 per rank).
sets_block <- function(iw_theta, ig_theta, series, fitinfo, curvesum,
                       ss_theta, ss_series, ss_info, ss_curvesum, origin,
                       index) {
  list(iw_theta = iw_theta, ig_theta = ig_theta, series = series,
       fitinfo = fitinfo, curvesum = curvesum, ss_theta = ss_theta,
       ss_series = ss_series, ss_info = ss_info, ss_curvesum = ss_curvesum,
       origin = origin, index = index)
}

# Blocks one after another, as one block; the curves are added in the
# blocks' order.  The robust part (robust_block()) is there when the
# blocks have it.  A block's curves may come packed (pack_curves()); the
# result's are their values.
bind_blocks <- function(blocks) {
  total <- function(name) sum_curves(lapply(blocks, `[[`, name))
  if (length(blocks) == 1L) {
    out <- blocks[[1L]]
    out$curvesum <- total("curvesum")
    out$ss_curvesum <- total("ss_curvesum")
    if (!is.null(out$robust)) out$robust <- bind_robust(list(out$robust))
    return(out)
  }
  rows <- function(name) do.call(rbind, lapply(blocks, `[[`, name))
  joined <- function(name) {
    unlist(lapply(blocks, `[[`, name), use.names = FALSE)
  }
  out <- sets_block(iw_theta = rows("iw_theta"), ig_theta = rows("ig_theta"),
                    series = rows("series"), fitinfo = rows("fitinfo"),
                    curvesum = total("curvesum"), ss_theta = rows("ss_theta"),
                    ss_series = rows("ss_series"), ss_info = rows("ss_info"),
                    ss_curvesum = total("ss_curvesum"),
                    origin = joined("origin"), index = joined("index"))
  if (!is.null(blocks[[1L]]$robust))
    out$robust <- bind_robust(lapply(blocks, `[[`, "robust"))
  out
}

# One data set's per-rank curves packed for the way back from a worker:
# each pair of them (the power and the false-discovery proportion of
# rejecting the top i of the G groups, one statistic's) is fixed by the
# ranks at which the non-null groups come, a tenth of its numbers when a
# tenth of the groups are non-null.  A data set's 8G + 4G curves are half
# a megabyte at G = 5000, which a worker serialised and the session
# received and unserialised one worker after another once the data sets
# were done.  The curves stay as they are unless the ranks give back
# exactly their values (see sum_curves()).
pack_curves <- function(curves, G) {
  npairs <- length(curves) %/% (2L * G)
  if (G < 1L || npairs < 1L || length(curves) != 2L * G * npairs)
    return(curves)
  ranks <- lapply(seq_len(npairs), function(s) {
    power <- curves[(2L * s - 2L) * G + seq_len(G)]
    which(diff(c(0, power)) > 0)
  })
  packed <- structure(ranks, G = as.integer(G))
  same <- identical(sum_curves(list(packed)), curves, num.eq = FALSE)
  if (same) packed else curves
}

# Curves of data sets (their values, or packed by pack_curves()) added in
# the order of `parts`, as the study adds them.
sum_curves <- function(parts) {
  first <- parts[[1L]]
  if (length(parts) == 1L && is.double(first)) return(first)
  whole <- if (is.double(first)) length(first) else
    2 * attr(first, "G") * length(first)
  .Call(C_sum_rank_curves, parts, whole)
}

# A data set's block (and its robust part) with its curves packed.
pack_block_curves <- function(block, G) {
  block$curvesum <- pack_curves(block$curvesum, G)
  block$ss_curvesum <- pack_curves(block$ss_curvesum, G)
  if (!is.null(block$robust))
    block$robust$curvesum <- pack_curves(block$robust$curvesum, G)
  block
}

# ------------------------------------------------------------------------
# One stream for the whole study

# The designed run: every data set from R's current generator in one call,
# with the progress file in the working directory.  The file is known by
# its designed name; when the native call could not make it, the result
# has none.
run_single_stream <- function(setup, nsim) {
  origin <- single_stream_origin()
  p <- progressr::progressor(steps = max(nsim, 1L))
  path <- designed_progress_file()
  made <- TRUE
  block <- withCallingHandlers(
    tryCatch(single_stream_sets(setup, nsim, origin),
             error = function(e) stop_study(e, progress_file_left(path)),
             interrupt = function(e) stop_study(e, progress_file_left(path))),
    warning = function(w) {
      if (!startsWith(conditionMessage(w),
                      "could not create the progress file")) return()
      made <<- FALSE
      why <- progress_file_refusal(path)
      if (is.null(why)) return()
      warning(sprintf(paste("could not create the progress file '%s': %s,",
                            "which a study neither follows nor",
                            "overwrites; the study ran without it"),
                      path, why), call. = FALSE)
      invokeRestart("muffleWarning")
    })
  p(amount = max(nsim, 1L))
  block$progress_file <- if (made) path else NA_character_
  block
}

# The native run of the single stream, and the robust fits of its data
# sets (drawn again after the progress file's 8 name draws) when asked.
single_stream_sets <- function(setup, nsim, origin) {
  from <- seed_save()
  block <- native_sets(setup, nsim, TRUE, origin, seq_len(nsim))
  if (isTRUE(setup$robust))
    block$robust <- robust_block(setup, nsim, from, skip = 8L)
  block
}

# A label of the generator state a single-stream study starts from: two
# studies with the same label drew the same data sets.
single_stream_origin <- function() {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (is.null(seed)) {
    # a session without a state gets one from the clock, as the study's
    # first draw would give it
    stats::runif(1)
    seed <- get(".Random.seed", envir = globalenv())
  }
  w <- seq_along(seed)
  sprintf("single:%d:%.0f", seed[1L],
          sum((as.double(seed) %% 1000003) * (w %% 997 + 1)))
}

# ------------------------------------------------------------------------
# One stream per data set

# The generator state of the session (NULL when there is none yet).
seed_save <- function() {
  get0(".Random.seed", envir = globalenv(), inherits = FALSE)
}

seed_restore <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

# The base stream of a per-data-set study: one uniform from the session's
# generator seeds L'Ecuyer-CMRG (with inversion for the normals); the
# session's generator is left as it is after that one draw.
study_base_stream <- function() {
  u <- stats::runif(1)
  after <- seed_save()
  on.exit(seed_restore(after))
  set.seed(floor(u * .Machine$integer.max), kind = "L'Ecuyer-CMRG",
           normal.kind = "Inversion", sample.kind = "Rejection")
  get(".Random.seed", envir = globalenv())
}

# The streams of data sets 1 ... n: nextRNGStream applied i times.
dataset_streams <- function(base, n) {
  out <- vector("list", n)
  s <- base
  for (i in seq_len(n)) {
    s <- parallel::nextRNGStream(s)
    out[[i]] <- s
  }
  out
}

stream_origin <- function(base) {
  paste0("lecuyer:", paste(base, collapse = ","))
}

# Data sets `index` (their streams in `streams`), each drawn from its own
# stream; the caller's generator state is restored, so that a worker's
# stream is what it was.  `report` is called once per data set.
run_stream_datasets <- function(index, streams, setup, origin, report) {
  old <- seed_save()
  on.exit(seed_restore(old))
  blocks <- vector("list", length(index))
  for (k in seq_along(index)) {
    assign(".Random.seed", streams[[k]], envir = globalenv())
    blocks[[k]] <- native_sets(setup, 1L, FALSE, origin, index[k])
    if (isTRUE(setup$robust))
      blocks[[k]]$robust <- robust_block(setup, 1L, streams[[k]])
    blocks[[k]] <- pack_block_curves(blocks[[k]], length(setup$nreps))
    report()
  }
  blocks
}

# One future's chunk of data sets; a function of the namespace, so that
# the futures carry nothing of the caller's frame.
run_stream_chunk <- function(idx, setup, origin, streams, report) {
  run_stream_datasets(idx, streams, setup, origin, report)
}

# Data sets per future: as given, or by default one chunk per worker
# (about ten per worker with a checkpoint, so that it is saved as often).
default_chunk_size <- function(chunk_size, ntodo, checkpoint) {
  if (!is.null(chunk_size)) return(chunk_size)
  chunks <- study_workers() * (if (is.null(checkpoint)) 1L else 10L)
  max(1L, as.integer(ceiling(ntodo / chunks)))
}

study_workers <- function() max(1L, future::nbrOfWorkers())

# The least work a default chunk carries once the data sets' cost is
# measured, in seconds: a future costs about 0.05 s to launch and collect
# on multisession workers, more on batch backends.
chunk_min_seconds <- 1

# The size of the next round's chunks: the default size raised, once the
# seconds of work per data set are known, to a chunk of at least
# chunk_min_seconds, but never beyond one chunk per worker for the `left`
# data sets.  A size the user gave stays.
chunk_size_for_cost <- function(size, given, left, seconds) {
  if (given || !is.finite(seconds) || seconds <= 0) return(size)
  by_cost <- ceiling(chunk_min_seconds / seconds)
  as.integer(max(size, min(by_cost, ceiling(left / study_workers()))))
}

# The data sets of the next round from `todo`: all of them without a
# checkpoint, otherwise one chunk per worker between saves.
next_batch <- function(todo, chunk_size, checkpoint) {
  if (is.null(checkpoint)) return(todo)
  utils::head(todo, chunk_size * study_workers())
}

# Seconds of work per data set in a round of n data sets in `chunks`
# chunks that took `elapsed` seconds: every busy worker's time counted.
seconds_per_dataset <- function(elapsed, n, chunks) {
  elapsed * min(chunks, study_workers()) / n
}

run_per_dataset <- function(setup, nsim, chunk_size, checkpoint) {
  if (!is.null(checkpoint)) {
    # locked before the study's one draw, so that a refusal leaves the
    # session's generator as it was
    token <- checkpoint_lock(checkpoint)
    on.exit(checkpoint_unlock(checkpoint, token), add = TRUE)
    remove_checkpoint_temps(checkpoint)
  }
  base <- study_base_stream()
  origin <- stream_origin(base)
  done <- checkpoint_load(checkpoint, setup, origin, nsim)
  # the data sets the checkpoint on disk holds
  kept <- length(done$index)
  streams <- dataset_streams(base, nsim)
  todo <- setdiff(seq_len(nsim), done$index)
  p <- progressr::progressor(steps = length(todo))
  size <- default_chunk_size(chunk_size, length(todo), checkpoint)
  seconds <- NA_real_
  blocks <- if (kept > 0L) list(done) else list()
  # a stop anywhere in a round, while its data sets are computed, folded
  # or saved, says how many the checkpoint on disk holds
  while (length(todo) > 0L) tryCatch({
    size <- chunk_size_for_cost(size, !is.null(chunk_size), length(todo),
                                seconds)
    batch <- next_batch(todo, size, checkpoint)
    chunks <- split(batch, ceiling(seq_along(batch) / size))
    started <- proc.time()[["elapsed"]]
    done_sets <- if (is.null(chunk_size) && shared_queue_pays(chunks))
      run_shared_futures(chunks, setup, origin, streams, p) else
        unlist(run_chunk_futures(chunks, setup, origin, streams, p),
               recursive = FALSE)
    seconds <- seconds_per_dataset(proc.time()[["elapsed"]] - started,
                                   length(batch), length(chunks))
    # folded at once: the curves are added in data-set order as in one run
    blocks <- list(bind_blocks(c(blocks, done_sets)))
    todo <- todo[-seq_along(batch)]
    if (!is.null(checkpoint)) {
      checkpoint_save(checkpoint, setup, origin, blocks[[1L]], kept, nsim,
                      token)
      kept <- length(blocks[[1L]]$index)
    }
  }, error = function(e) stop_per_dataset(e, checkpoint, kept, nsim),
  interrupt = function(e) stop_per_dataset(e, checkpoint, kept, nsim))
  if (length(blocks) == 0L) {
    block <- native_sets(setup, 0L, FALSE, origin, integer(0))
    if (isTRUE(setup$robust))
      block$robust <- robust_rows(list(), rep(0, 4L * length(setup$effects)),
                                  length(setup$levels))
    return(block)
  }
  blocks[[1L]]
}

# The chunks as futures on the current plan, their results in chunk order.
# At most one future per worker runs at a time, and the next chunk goes to
# the first worker that is free; the futures' values are taken in chunk
# order, so that what they relay comes in that order.  A chunk that fails
# stops the launches (and `on_failure` is called); its error is raised
# once the futures already running are done.  The futures are the
# study's own: when it stops (an interrupt, a time limit, a worker lost),
# the ones still running are stopped too (see stop_running_futures()), so
# that the plan's workers are free at once.  `calls` gives a chunk's call
# (see chunk_call()).
run_chunk_futures <- function(chunks, setup, origin, streams, report,
                              calls = stream_chunk_call,
                              on_failure = function() NULL) {
  n <- length(chunks)
  futures <- vector("list", n)
  finished <- FALSE
  on.exit(if (!finished) stop_running_futures(futures))
  res <- vector("list", n)
  done <- logical(n)
  slots <- study_workers()
  launched <- 0L
  taken <- 0L
  failure <- NULL
  wait <- future_wait()
  while (taken < n) {
    while (is.null(failure) && launched < n &&
           launched - sum(done) < slots) {
      launched <- launched + 1L
      futures[[launched]] <- launch_call(calls(chunks[[launched]], setup,
                                               origin, streams, report))
    }
    running <- which(!done[seq_len(launched)])
    for (k in running) done[k] <- future_done(futures[[k]])
    while (taken < launched && done[taken + 1L] && is.null(failure)) {
      taken <- taken + 1L
      res[taken] <- list(tryCatch(future::value(futures[[taken]]),
                                  error = function(e) {
                                    failure <<- e
                                    on_failure()
                                    NULL
                                  }))
      futures[taken] <- list(NULL)
    }
    if (!is.null(failure) && all(done[seq_len(launched)])) stop(failure)
    if (any(done[running])) {
      wait <- future_wait()
    } else {
      wait(futures[which(!done[seq_len(launched)])])
    }
  }
  finished <- TRUE
  res
}

# The call of a chunk of data sets `idx`: the study's runner on them.
stream_chunk_call <- function(idx, setup, origin, streams, report) {
  chunk_call(run_stream_chunk, idx, setup, origin, streams[idx], report)
}

# A future of a call with its values in it, and no globals.
launch_call <- function(call) {
  future::future(call, substitute = FALSE, globals = FALSE,
                 packages = "Quarvel", seed = NULL)
}

# Whether a future has finished, without waiting for it; its result is
# collected then, which frees its worker for the next chunk.
future_done <- function(f) {
  if (!future::resolved(f, timeout = 0)) return(FALSE)
  future::result(f)
  TRUE
}

# A waiter for the running futures: with local cluster workers it waits on
# their connections until one of them sends something (a result, or a
# progress report), at most 0.05 s; on other backends it sleeps, a little
# longer each time nothing has finished (from a millisecond to 0.05 s).
future_wait <- function() {
  pause <- 0.001
  function(futures) {
    cons <- lapply(futures, future_connection)
    waited <- length(cons) > 0L &&
      !any(vapply(cons, is.null, logical(1))) &&
      # a connection that broke is left to resolved() to report; a time
      # limit that fires in the wait stops the study
      !is.null(tryCatch(socketSelect(cons, timeout = 0.05),
                        error = unless_time_limit(NULL)))
    if (!waited) {
      Sys.sleep(pause)
      pause <<- min(0.05, pause * 1.25)
    }
    invisible()
  }
}

# Whether a condition is the error of a time limit (setTimeLimit()), in
# English or in the session's language.
is_time_limit <- function(cond) {
  limits <- c("reached elapsed time limit", "reached CPU time limit",
              "reached session elapsed time limit",
              "reached session CPU time limit")
  conditionMessage(cond) %in%
    c(limits, vapply(limits, gettext, character(1), domain = "R"))
}

# An error handler that gives value, except for a time limit, which it
# signals on: the limit fires at whatever R code runs when it falls due,
# and a study that waits must stop on it.
unless_time_limit <- function(value) {
  function(e) if (is_time_limit(e)) stop(e) else value
}

# The connection to the worker of a cluster future (NULL when it has none
# that can be waited on).
future_connection <- function(f) {
  if (!inherits(f, "ClusterFuture")) return(NULL)
  con <- tryCatch(f$workers[[f$node]]$con, error = unless_time_limit(NULL))
  if (inherits(con, "sockconn")) con else NULL
}

# ------------------------------------------------------------------------
# Data sets shared out as the workers free

# A launch costs a worker some 0.05 s before it starts (the plan's sockets
# on the caller's side send without TCP_NODELAY, and the end of the
# launch message waits for the worker's delayed acknowledgement), and the
# data sets' cost varies (a fit that needs its rescue costs twice as
# much): one fixed chunk per worker leaves the first done waiting for the
# last, and many small chunks pay many launches.  By default a round
# therefore sends one future per chunk, and the futures work through a
# queue they share: each claims its own chunk's data sets one by one,
# and then those of the other chunks still unclaimed, from the end of the
# chunk with the most left.  A claim is a directory made in the queue
# (dir.create() is atomic), which workers on this machine (or on a file
# system they share with it) see; a worker that does not see the queue
# runs its own chunk whole.  Every data set is drawn from its own stream,
# so the result does not depend on who ran it.

# Whether a round's chunks are worth sharing: on more than one worker (and
# on a finite number of them: a batch scheduler gives every future its own
# job and queue position).
shared_queue_pays <- function(chunks) {
  w <- study_workers()
  length(chunks) > 1L && w > 1L && is.finite(w)
}

# The data sets of the chunks run by futures sharing one queue, as blocks
# in data-set order (each data set once).
run_shared_futures <- function(chunks, setup, origin, streams, report) {
  batch <- unlist(chunks, use.names = FALSE)
  queue <- tempfile("quarvel-queue")
  if (!dir.create(queue, showWarnings = FALSE))
    return(unlist(run_chunk_futures(chunks, setup, origin, streams, report),
                  recursive = FALSE))
  # removing the queue stops the claims: after a failure or a stop, the
  # futures still running end at their current data set
  stop_claims <- function() unlink(queue, recursive = TRUE)
  on.exit(stop_claims())
  calls <- function(idx, setup, origin, streams, report) {
    chunk_call(run_shared_chunk, idx, setup, origin, streams[batch], report,
               queue, chunks, run_stream_chunk)
  }
  res <- run_chunk_futures(chunks, setup, origin, streams, report, calls,
                           on_failure = stop_claims)
  blocks <- unlist(res, recursive = FALSE)
  index <- vapply(blocks, `[[`, integer(1), "index")
  if (!setequal(index, batch))
    stop(sprintf(paste("internal error: the workers ran %d of the %d data",
                       "sets of the round"), length(unique(index)),
                 length(batch)), call. = FALSE)
  blocks[match(batch, index)]
}

# A future's share of the queue: the data sets of its own chunk `idx`
# first, then those the others of `chunks` have not claimed, each run by
# `runner` as a chunk of one (`streams`: those of the data sets of
# `chunks`, in their order); the blocks of those it ran.
run_shared_chunk <- function(idx, setup, origin, streams, report, queue,
                             chunks, runner) {
  batch <- unlist(chunks, use.names = FALSE)
  shared <- dir.exists(queue)
  claim <- function(i) {
    !shared || dir.create(file.path(queue, i), showWarnings = FALSE)
  }
  blocks <- list()
  run_one <- function(i) {
    out <- runner(i, setup, origin, streams[match(i, batch)], report)
    blocks <<- c(blocks, out)
  }
  for (i in idx) if (claim(i)) run_one(i)
  while (shared && dir.exists(queue)) {
    i <- next_unclaimed(chunks, queue)
    if (is.na(i)) break
    if (claim(i)) run_one(i)
  }
  blocks
}

# The data set to take from the others' chunks: the last unclaimed one of
# the chunk with the most unclaimed (its owner works from its start); NA
# when every data set is claimed.
next_unclaimed <- function(chunks, queue) {
  claimed <- list.files(queue, all.files = TRUE, no.. = TRUE)
  free <- lapply(chunks, function(ch) ch[!(as.character(ch) %in% claimed)])
  left <- lengths(free)
  if (all(left == 0L)) return(NA_integer_)
  victim <- free[[which.max(left)]]
  victim[length(victim)]
}

# A chunk's work as one call with its values in it: the runner (a function
# of the namespace, so that the call carries nothing of the caller's frame)
# applied to the chunk's data sets, the setup, the origin, their streams and
# the progress report.  A future of this call has no globals, and a
# cluster worker receives it in the one message that launches it: futures
# with globals send each global in a round trip of its own before the
# launch, and on a socket without TCP_NODELAY (the default of the plan's
# connections on the caller's side) a round trip of some kilobytes waits
# about 40 ms for the worker's delayed acknowledgement; the setup's
# effects and replicates made that about 0.1 s per future, spent one
# future after the other.
chunk_call <- function(runner, idx, setup, origin, streams, report, ...) {
  as.call(list(runner, idx, setup, origin, streams, report, ...))
}

# Stops the futures of a stopped study that are still running.  Their
# workers are processes the plan started: on a multisession plan they are
# ended and the plan's workers started afresh (future offers no way to
# cancel a running future); on a multicore plan the forked processes are
# ended and collected.  Other plans (a cluster the user made, remote or
# batch backends) are left alone: their futures finish in the background.
stop_running_futures <- function(futures) {
  futures <- Filter(function(f) inherits(f, "Future"), futures)
  running <- vapply(futures, function(f) {
    !isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
  }, logical(1))
  if (!any(running)) return(invisible())
  strategy <- future::plan("next")
  if (inherits(strategy, "multisession")) {
    for (f in futures[running]) end_process(future_worker_pid(f))
    stack <- future::plan("list")
    future::plan(stack, substitute = FALSE)
  } else if (inherits(strategy, "multicore")) {
    for (f in futures[running]) end_process(f$job$pid)
    # collects the ended processes; each warns that it gave no result
    suppressWarnings(future::resetWorkers(strategy))
  }
  invisible()
}

# The process id of the local worker that runs a cluster future (NULL
# when it is not known).
future_worker_pid <- function(f) {
  node <- tryCatch(f$workers[[f$node]], error = function(e) NULL)
  pid <- node$session_info$process$pid
  local <- isTRUE(attr(node$host, "localhost")) ||
    identical(as.vector(node$host), "localhost")
  if (local && is.numeric(pid) && length(pid) == 1L) pid else NULL
}

end_process <- function(pid) {
  if (is.numeric(pid) && length(pid) == 1L && pid != Sys.getpid())
    tools::pskill(pid, tools::SIGTERM)
  invisible()
}

# ------------------------------------------------------------------------
# The files a study writes

# The progress file (single stream) goes into the working directory, a
# checkpoint next to its path: both are checked before anything is drawn,
# as writing them would otherwise fail only after the computation.  A
# working directory that no longer exists also breaks the start-up of the
# packages a study loads, so it is refused in either mode.
check_study_files <- function(streams, checkpoint) {
  wd <- getwd()
  progress <- if (streams == "single")
    " (a single-stream study writes its progress file there)" else ""
  if (is.null(wd))
    stop(sprintf(paste("the study needs an existing working directory,",
                       "and %s no longer exists: setwd() to one%s"),
                 lost_working_directory(), progress), call. = FALSE)
  if (streams == "single" && !dir_writable(wd))
    stop(sprintf(paste("the study writes its progress file into the working",
                       "directory, and '%s' is not writable: setwd() to a",
                       "writable directory (for example tempdir())"), wd),
         call. = FALSE)
  if (is.null(checkpoint)) return(invisible())
  dir <- dirname(checkpoint)
  if (!dir.exists(dir))
    stop_arg("checkpoint", sprintf(paste(
      "a file in an existing directory ('%s' does not exist: create it",
      "with dir.create() or choose another path)"), dir))
  if (dir.exists(checkpoint))
    stop_arg("checkpoint", sprintf("a file name ('%s' is a directory)",
                                   checkpoint))
  if (!dir_writable(dir))
    stop_arg("checkpoint", sprintf(paste(
      "a file in a writable directory ('%s' is not writable: choose",
      "another path)"), dir))
  invisible()
}

# The name of a working directory that was removed, where the system still
# tells it (Linux), for the error that says so.
lost_working_directory <- function() {
  link <- suppressWarnings(Sys.readlink("/proc/self/cwd"))
  if (length(link) == 1L && !is.na(link) && nzchar(link))
    sprintf("'%s'", sub(" \\(deleted\\)$", "", link))
  else "the working directory"
}

# ------------------------------------------------------------------------
# Checkpoints

# 2: the blocks hold the scaled-shape statistics too; a checkpoint of
# format 1 (without them) is refused, as its data sets lack them.
checkpoint_format <- "quarvel study checkpoint 2"

# The data sets a checkpoint holds for this setup and base stream, or an
# empty block when there is no file yet; never more than nsim.
checkpoint_load <- function(checkpoint, setup, origin, nsim) {
  if (is.null(checkpoint) || !file.exists(checkpoint))
    return(list(index = integer(0)))
  if (file.access(checkpoint, 4L) != 0L)
    stop(sprintf(paste("the checkpoint '%s' cannot be read (no permission",
                       "to read it): make it readable, or choose another",
                       "'checkpoint'"), checkpoint), call. = FALSE)
  cp <- tryCatch(readRDS(checkpoint), error = function(e) NULL,
                 warning = function(w) NULL)
  if (!is.list(cp) || !identical(cp$format, checkpoint_format))
    stop(sprintf(paste("'%s' is not a study checkpoint (it cannot be read",
                       "as one); remove it or choose another 'checkpoint'"),
                 checkpoint), call. = FALSE)
  if (!identical(cp$key, spec_key(setup)) || !identical(cp$origin, origin))
    stop(sprintf(paste("the checkpoint '%s' holds a study with other",
                       "settings or another seed; call set.seed() as for",
                       "that study, or remove the file"), checkpoint),
         call. = FALSE)
  if (length(cp$sets$index) > nsim)
    stop(sprintf(paste("the checkpoint '%s' holds %d data sets, more than",
                       "'nsim' = %d"), checkpoint, length(cp$sets$index),
                 nsim), call. = FALSE)
  cp$sets
}

# Writes a checkpoint's object to a file; a function of its own, so that
# the tests can make it fail as a full disk does.
checkpoint_write <- function(obj, path) {
  saveRDS(obj, path)
}

# Whether the file at path holds obj: read back and compared whole.  A
# write that failed half-way (a full disk: saveRDS() returns normally
# there) leaves a file that does not read back.
checkpoint_verified <- function(obj, path) {
  back <- tryCatch(readRDS(path), error = function(e) {
    pass_time_limit(e)
    NULL
  }, warning = function(w) NULL)
  identical(back, obj)
}

# A time limit that runs out while a checkpoint is written or read back is
# the study's stop, not a fault of the file: it goes on as it came.
pass_time_limit <- function(e) {
  if (grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
}

# Writes the checkpoint through a temporary file in the same directory,
# read back before it replaces the checkpoint, so that neither an
# interruption nor a full disk leaves half a file in its place; `kept`
# data sets are in the checkpoint on disk now, which stays as it is when
# the new one cannot be written.  The lock (token) must still be this
# study's.
checkpoint_save <- function(checkpoint, setup, origin, sets, kept, nsim,
                            token) {
  obj <- list(format = checkpoint_format, key = spec_key(setup),
              origin = origin, sets = sets)
  tmp <- checkpoint_temp(checkpoint)
  on.exit(unlink(tmp))
  failed <- tryCatch({
    checkpoint_write(obj, tmp)
    NULL
  }, error = function(e) {
    pass_time_limit(e)
    conditionMessage(e)
  }, warning = conditionMessage)
  if (!is.null(failed))
    checkpoint_save_failed(checkpoint, sprintf("writing '%s' failed (%s)",
                                               tmp, failed), kept, nsim)
  if (!checkpoint_verified(obj, tmp))
    checkpoint_save_failed(checkpoint, sprintf(paste(
      "the copy written to '%s' does not read back (is the disk full?)"),
      tmp), kept, nsim)
  check_lock_held(checkpoint, token, kept, nsim)
  if (!file.rename(tmp, checkpoint))
    checkpoint_save_failed(checkpoint, "it could not be replaced", kept,
                           nsim)
}

checkpoint_save_failed <- function(checkpoint, why, kept, nsim) {
  cond <- simpleError(sprintf("could not save the checkpoint '%s': %s",
                              checkpoint, why))
  stop_per_dataset(cond, checkpoint, kept, nsim)
}

# A new temporary file beside the checkpoint, named after it
# ("<name>.tmp<hex>"), so that a study knows its own leftovers.
checkpoint_temp <- function(checkpoint) {
  tempfile(paste0(basename(checkpoint), ".tmp"), tmpdir = dirname(checkpoint))
}

# Removes the temporary files a killed run on this checkpoint left (the
# caller holds the checkpoint's lock, so none of them is being written):
# "<name>.tmp" and hexadecimal digits, nothing else.
remove_checkpoint_temps <- function(checkpoint) {
  prefix <- paste0(basename(checkpoint), ".tmp")
  names <- list.files(dirname(checkpoint), all.files = TRUE)
  rest <- substring(names, nchar(prefix) + 1L)
  ours <- startsWith(names, prefix) & grepl("^[0-9a-f]+$", rest)
  unlink(file.path(dirname(checkpoint), names[ours]))
}

# ------------------------------------------------------------------------
# The checkpoint's lock: a directory "<checkpoint>.lock" (made atomically
# by dir.create()) holding a file "owner" with the process id, the host
# and a token of the study that holds it.  A second study on the same
# checkpoint stops; a lock whose process no longer runs on this host is
# taken over.

lock_dir <- function(checkpoint) paste0(checkpoint, ".lock")

# A lock directory without its owner file is being made, unless it is
# older than this many seconds.
lock_setup_seconds <- 10

# Takes the lock of the checkpoint; returns its token.
checkpoint_lock <- function(checkpoint) {
  lock <- lock_dir(checkpoint)
  token <- basename(tempfile("lock"))
  for (attempt in 1:50) {
    if (dir.create(lock, showWarnings = FALSE)) {
      write_lock_owner(lock, token)
      if (identical(lock_owner(lock)$token, token)) return(token)
      next
    }
    if (file.exists(lock) && !dir.exists(lock))
      stop(sprintf(paste("'%s' stands where the lock of the checkpoint",
                         "'%s' goes; remove it or choose another",
                         "'checkpoint'"), lock, checkpoint), call. = FALSE)
    if (!dir.exists(lock))
      stop(sprintf(paste("the checkpoint's lock '%s' cannot be created: is",
                         "'%s' writable? choose another 'checkpoint'"),
                   lock, dirname(checkpoint)), call. = FALSE)
    owner <- lock_owner(lock)
    if (is.null(owner)) {
      age <- difftime(Sys.time(), file.mtime(lock), units = "secs")
      if (isTRUE(age < lock_setup_seconds)) {
        Sys.sleep(0.2)
        next
      }
    } else if (lock_owner_alive(owner)) {
      stop(sprintf(paste("the checkpoint '%s' is in use by another study",
                         "(process %s on %s, since %s); wait for it to end,",
                         "or choose another 'checkpoint' (if no study runs",
                         "there, remove '%s')"), checkpoint, owner$pid,
                   owner$host, owner$since, lock), call. = FALSE)
    }
    message(sprintf(paste("taking over the lock of the checkpoint '%s':",
                          "%s no longer runs"), checkpoint,
                    if (is.null(owner)) "the study that made it" else
                      sprintf("process %s on %s", owner$pid, owner$host)))
    unlink(lock, recursive = TRUE)
  }
  stop(sprintf("could not take the lock '%s' of the checkpoint", lock),
       call. = FALSE)
}

write_lock_owner <- function(lock, token) {
  since <- format(Sys.time(), "%Y-%m-%d %H:%M:%S")
  writeLines(c(sprintf("pid=%d", Sys.getpid()),
               sprintf("host=%s", this_host()), sprintf("token=%s", token),
               sprintf("since=%s", since)), file.path(lock, "owner"))
}

# Releases the lock when it is still this study's.
checkpoint_unlock <- function(checkpoint, token) {
  lock <- lock_dir(checkpoint)
  if (identical(lock_owner(lock)$token, token)) unlink(lock, recursive = TRUE)
  invisible()
}

# Stops the study when its lock was taken away (removed by hand, or taken
# over by another study) before it replaces the checkpoint.
check_lock_held <- function(checkpoint, token, kept, nsim) {
  owner <- lock_owner(lock_dir(checkpoint))
  if (identical(owner$token, token)) return(invisible())
  who <- if (is.null(owner)) "it was removed" else
    sprintf("process %s on %s holds it now", owner$pid, owner$host)
  checkpoint_save_failed(checkpoint, sprintf(paste(
    "this study no longer holds its lock (%s), so it does not overwrite",
    "the file"), who), kept, nsim)
}

# The owner of a lock: list(pid, host, token, since), NULL when it cannot
# be read.
lock_owner <- function(lock) {
  lines <- tryCatch(readLines(file.path(lock, "owner"), warn = FALSE),
                    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(lines)) return(NULL)
  field <- function(name) {
    hit <- grep(paste0("^", name, "="), lines, value = TRUE)
    if (length(hit) == 1L) sub("^[a-z]+=", "", hit) else NA_character_
  }
  owner <- list(pid = field("pid"), host = field("host"),
                token = field("token"), since = field("since"))
  if (anyNA(unlist(owner[c("pid", "host", "token")]))) NULL else owner
}

this_host <- function() Sys.info()[["nodename"]]

# Whether the lock's process may still run: certainly not only when it is
# on this host and no process of that id exists.
lock_owner_alive <- function(owner) {
  pid <- suppressWarnings(as.integer(owner$pid))
  if (!identical(owner$host, this_host()) || is.na(pid)) return(TRUE)
  process_alive(pid)
}

process_alive <- function(pid) {
  if (pid == Sys.getpid()) return(TRUE)
  if (dir.exists("/proc/self")) return(dir.exists(file.path("/proc", pid)))
  # signal 0 tests for the process without touching it; on Windows,
  # where pskill() would end it, the answer is "may run"
  if (.Platform$OS.type == "windows") return(TRUE)
  isTRUE(tools::pskill(pid, 0L))
}
