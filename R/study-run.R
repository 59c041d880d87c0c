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
       settings = settings)
}

# The parts of a setup that two poolable studies share.
spec_key <- function(setup) {
  setup[c("model", "modelpar", "V", "d", "effects", "nreps", "levels",
         "method")]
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
# returns them as a block of data sets (see sets_block()).
native_sets <- function(setup, nsim, progress, origin, index) {
  G <- length(setup$effects)
  M <- length(setup$levels)
  q <- mv_npar(setup$d)
  r <- .C(C_SimSets, setup$code, setup$modelpar, setup$V,
          trace = setup$trace, mask = rep(1L, q),
          method = method_code(setup$method), nsim = as.integer(nsim),
          dim = setup$d, nreps = setup$nreps, ngroups = as.integer(G),
          trueeff = setup$effects, fdrlevels = setup$levels,
          nlevels = as.integer(M), progress = as.integer(progress),
          mvfest = double(nsim * q), fest = double(2 * nsim),
          fdrsets = double(8 * M * nsim), curvesum = double(8 * G),
          fitinfo = integer(12 * nsim), NAOK = TRUE)
  sets_block(iw_theta = matrix(r$mvfest, nsim, q, byrow = TRUE),
             ig_theta = matrix(r$fest, nsim, 2L, byrow = TRUE),
             series = matrix(r$fdrsets, nsim, 8L * M, byrow = TRUE),
             fitinfo = matrix(r$fitinfo, nsim, 12L, byrow = TRUE),
             curvesum = r$curvesum,
             origin = rep_len(origin, nsim), index = as.integer(index))
}

# A block of data sets: one row per data set in each matrix, and the
# per-rank curves summed over the block's data sets in their order.
sets_block <- function(iw_theta, ig_theta, series, fitinfo, curvesum,
                       origin, index) {
  list(iw_theta = iw_theta, ig_theta = ig_theta, series = series,
       fitinfo = fitinfo, curvesum = curvesum, origin = origin,
       index = index)
}

# Blocks one after another, as one block; the curves are added in the
# blocks' order.
bind_blocks <- function(blocks) {
  if (length(blocks) == 1L) return(blocks[[1L]])
  rows <- function(name) do.call(rbind, lapply(blocks, `[[`, name))
  sets_block(iw_theta = rows("iw_theta"), ig_theta = rows("ig_theta"),
             series = rows("series"), fitinfo = rows("fitinfo"),
             curvesum = Reduce(`+`, lapply(blocks, `[[`, "curvesum")),
             origin = unlist(lapply(blocks, `[[`, "origin"), use.names = FALSE),
             index = unlist(lapply(blocks, `[[`, "index"), use.names = FALSE))
}

# ------------------------------------------------------------------------
# One stream for the whole study

# The designed run: every data set from R's current generator in one call,
# with the progress file in the working directory.
run_single_stream <- function(setup, nsim) {
  origin <- single_stream_origin()
  p <- progressr::progressor(steps = max(nsim, 1L))
  before <- list.files(pattern = "^iterno")
  block <- tryCatch(native_sets(setup, nsim, TRUE, origin, seq_len(nsim)),
                    error = function(e) {
                      stop_study(e, new_progress_file(before))
                    },
                    interrupt = function(e) {
                      stop_study(e, new_progress_file(before))
                    })
  p(amount = max(nsim, 1L))
  block$progress_file <- new_progress_file(before)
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
    report()
  }
  blocks
}

# One future's chunk of data sets; a function of the namespace, so that
# the futures carry nothing of the caller's frame.
run_stream_chunk <- function(idx, setup, origin, streams, report) {
  run_stream_datasets(idx, streams[idx], setup, origin, report)
}

# Data sets per future: as given, or by default one chunk per worker
# (about ten per worker with a checkpoint, so that it is saved as often).
default_chunk_size <- function(chunk_size, ntodo, checkpoint) {
  if (!is.null(chunk_size)) return(chunk_size)
  chunks <- max(1L, future::nbrOfWorkers()) *
    (if (is.null(checkpoint)) 1L else 10L)
  max(1L, as.integer(ceiling(ntodo / chunks)))
}

# The data sets to run next, in batches: all at once without a
# checkpoint, otherwise one chunk per worker between saves.
dataset_batches <- function(todo, chunk_size, checkpoint) {
  if (length(todo) == 0L) return(list())
  size <- if (is.null(checkpoint)) length(todo) else
    chunk_size * max(1L, future::nbrOfWorkers())
  split(todo, ceiling(seq_along(todo) / size))
}

run_per_dataset <- function(setup, nsim, chunk_size, checkpoint) {
  base <- study_base_stream()
  origin <- stream_origin(base)
  done <- checkpoint_load(checkpoint, setup, origin, nsim)
  ndone <- length(done$index)
  streams <- dataset_streams(base, nsim)
  todo <- setdiff(seq_len(nsim), done$index)
  p <- progressr::progressor(steps = length(todo))
  chunk_size <- default_chunk_size(chunk_size, length(todo), checkpoint)
  blocks <- if (ndone > 0L) list(done) else list()
  for (batch in dataset_batches(todo, chunk_size, checkpoint)) {
    chunks <- split(batch, ceiling(seq_along(batch) / chunk_size))
    res <- tryCatch(
      future.apply::future_lapply(
        chunks, run_stream_chunk, setup = setup, origin = origin,
        streams = streams, report = p, future.seed = NULL,
        future.chunk.size = 1L, future.packages = "Quarvel"),
      error = function(e) per_dataset_error(e, checkpoint, ndone, nsim),
      interrupt = function(e) {
        per_dataset_error(simpleCondition("interrupted by the user"),
                          checkpoint, ndone, nsim)
      })
    # folded at once: the curves are added in data-set order as in one run
    blocks <- list(bind_blocks(c(blocks, unlist(res, recursive = FALSE))))
    ndone <- ndone + length(batch)
    if (!is.null(checkpoint))
      checkpoint_save(checkpoint, setup, origin, blocks[[1L]])
  }
  if (length(blocks) == 0L)
    return(native_sets(setup, 0L, FALSE, origin, integer(0)))
  blocks[[1L]]
}

per_dataset_error <- function(e, checkpoint, ndone, nsim) {
  kept <- if (is.null(checkpoint)) "" else
    sprintf(paste0(" after %d of %d data sets; they are kept in the",
                   " checkpoint '%s', and the same call after the same",
                   " set.seed() continues from them"), ndone, nsim,
            checkpoint)
  msg <- conditionMessage(e)
  hint <- if (grepl("time limit|interrupted", msg)) "" else
    paste(" (a fit fails like this on data of a very large or very small",
          "scale; see 'V', 'nu', 'scale' and 'effects')")
  stop(sprintf("the study stopped%s: %s%s", kept, msg, hint), call. = FALSE)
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

checkpoint_format <- "quarvel study checkpoint 1"

# The data sets a checkpoint holds for this setup and base stream, or an
# empty block when there is no file yet; never more than nsim.
checkpoint_load <- function(checkpoint, setup, origin, nsim) {
  if (is.null(checkpoint) || !file.exists(checkpoint))
    return(list(index = integer(0)))
  cp <- tryCatch(readRDS(checkpoint), error = function(e) NULL)
  if (!is.list(cp) || !identical(cp$format, checkpoint_format))
    stop(sprintf(paste("'%s' is not a study checkpoint; remove it or",
                       "choose another 'checkpoint'"), checkpoint),
         call. = FALSE)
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

# Writes the checkpoint through a temporary file in the same directory, so
# that an interruption never leaves half a file.
checkpoint_save <- function(checkpoint, setup, origin, sets) {
  tmp <- tempfile("checkpoint", tmpdir = dirname(checkpoint), fileext = ".rds")
  on.exit(unlink(tmp))
  saveRDS(list(format = checkpoint_format, key = spec_key(setup),
               origin = origin, sets = sets), tmp)
  if (!file.rename(tmp, checkpoint))
    stop(sprintf("could not write the checkpoint '%s'", checkpoint),
         call. = FALSE)
}
