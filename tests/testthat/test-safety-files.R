# Nothing lost, nothing overwritten: a checkpoint is replaced only by a copy
# that reads back, the progress file never follows a planted name, one
# study at a time holds a checkpoint, the files' places are checked before
# any work, a stopped study stops its workers, messages say what happened,
# and sizes that overflow are caught.

eff30 <- c(rep(0, 20), rep(2, 10))

# A per-data-set study of the inverse-gamma model (fast fits).
ig_study <- function(nsim, seed, ...) {
  set.seed(seed)
  study_invgamma(nsim = nsim, shape = 3, scale = 2, d = 2, effects = eff30,
                 nreps = 3, streams = "per-dataset", ...)
}

# Replaces the function `name` of the package's namespace with `value` for
# the rest of the calling test.
local_namespace_function <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("Quarvel")
  old <- get(name, envir = ns)
  utils::assignInNamespace(name, value, ns = "Quarvel")
  withr::defer(utils::assignInNamespace(name, old, ns = "Quarvel"),
               envir = env)
}

# The lock of a checkpoint held by process `pid` of this host.
plant_lock <- function(checkpoint, pid) {
  lock <- paste0(checkpoint, ".lock")
  dir.create(lock)
  writeLines(c(sprintf("pid=%d", pid),
               sprintf("host=%s", Sys.info()[["nodename"]]),
               "token=planted", "since=2026-01-01 00:00:00"),
             file.path(lock, "owner"))
  lock
}

# The progress file's designed name for the state set.seed(seed) gives:
# "iterno" and the characters of the first 8 uniforms.
designed_name <- function(seed) {
  alphabet <- strsplit(paste0("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                              "abcdefghijklmnopqrstuvwxyz0123456789"),
                       "")[[1]]
  set.seed(seed)
  paste0("iterno", paste(alphabet[floor(runif(8) * 62) + 1], collapse = ""))
}

test_that("a checkpoint is replaced only by a copy that reads back", {
  withr::local_dir(withr::local_tempdir())
  ref <- ig_study(4, 11)
  # a full disk: saveRDS() returns normally and leaves a truncated file;
  # the first two saves go through
  saves <- 0
  local_namespace_function("checkpoint_write", function(obj, path) {
    saves <<- saves + 1
    saveRDS(obj, path)
    if (saves > 2) {
      bytes <- readBin(path, "raw", file.size(path))
      writeBin(bytes[seq_len(length(bytes) %/% 2)], path)
    }
  })
  err <- tryCatch(ig_study(4, 11, chunk_size = 1, checkpoint = "cp.rds"),
                  error = function(e) e)
  expect_s3_class(err, "quarvel_study_error")
  expect_match(conditionMessage(err), paste0(
    "^the study stopped after 2 of 4 data sets; they are kept in the ",
    "checkpoint 'cp.rds'.*: could not save the checkpoint 'cp.rds': the ",
    "copy written to '.*cp.rds.tmp[0-9a-f]+' does not read back \\(is the ",
    "disk full\\?\\)$"))
  expect_identical(err$kept, 2L)
  # the good checkpoint stays, the bad copy is gone, the lock released
  expect_identical(readRDS("cp.rds")$sets$index, 1:2)
  expect_identical(sort(list.files(all.files = TRUE, no.. = TRUE)), "cp.rds")

  # a write that fails at once leaves no checkpoint and says so
  local_namespace_function("checkpoint_write", function(obj, path) {
    stop("error writing to connection")
  })
  err <- tryCatch(ig_study(4, 11, chunk_size = 1, checkpoint = "new.rds"),
                  error = function(e) e)
  expect_match(conditionMessage(err), paste(
    "^the study stopped before any of its 4 data sets was saved \\(the",
    "checkpoint 'new.rds' was not written\\)"))
  expect_false(file.exists("new.rds"))

  # with writes that work, the kept data sets give the uninterrupted result
  local_namespace_function("checkpoint_write", function(obj, path) {
    saveRDS(obj, path)
  })
  expect_identical(ig_study(4, 11, chunk_size = 1, checkpoint = "cp.rds"),
                   ref)
})

test_that("the progress file never writes through a name planted for it", {
  withr::local_dir(withr::local_tempdir())
  run <- function() {
    set.seed(21)
    study_invgamma(nsim = 2, shape = 3, scale = 2, d = 2, effects = eff30,
                   nreps = 3)
  }
  ref <- run()
  name <- designed_name(21)
  expect_identical(ref$progress_file, file.path(getwd(), name))
  unlink(name)
  writeLines("precious", "victim")
  plants <- list(
    symlink = function() file.symlink("victim", name),
    hardlink = function() file.link("victim", name),
    fifo = function() system2("mkfifo", name, stderr = FALSE) == 0L)
  for (kind in names(plants)) {
    made <- suppressWarnings(plants[[kind]]())
    if (!isTRUE(made)) next
    expect_warning(st <- run(), sprintf(paste0(
      "^could not create the progress file '.*%s': .* has its name, which ",
      "a study neither follows nor overwrites; the study ran without it$"),
      name), label = kind)
    expect_identical(readLines("victim"), "precious", label = kind)
    expect_identical(st$progress_file, NA_character_, label = kind)
    # the same 8 draws were taken: the same study
    expect_identical(st$per_dataset, ref$per_dataset, label = kind)
    expect_identical(st$fits, ref$fits, label = kind)
    unlink(name)
  }
})

test_that("a rerun with the same seed names the progress file it reuses", {
  withr::local_dir(withr::local_tempdir())
  set.seed(22)
  first <- study_invgamma(nsim = 1, shape = 3, scale = 2, d = 2,
                          effects = eff30, nreps = 3)
  withr::defer(setTimeLimit())
  set.seed(22)
  err <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    study_invgamma(nsim = 1e5, shape = 3, scale = 2, d = 2, effects = eff30,
                   nreps = 3)
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(err, "quarvel_study_error")
  expect_identical(err$progress_file, first$progress_file)
  expect_match(conditionMessage(err), paste0(
    "progress file is left in place: .*", basename(first$progress_file),
    "$"))
})

test_that("one study at a time holds a checkpoint", {
  withr::local_dir(withr::local_tempdir())
  ref <- ig_study(3, 31)
  # a lock of a live process (this one): the second study stops before
  # it draws anything
  lock <- plant_lock("cp.rds", Sys.getpid())
  set.seed(31)
  before <- .Random.seed
  expect_error(study_invgamma(nsim = 3, shape = 3, scale = 2, d = 2,
                              effects = eff30, nreps = 3,
                              streams = "per-dataset",
                              checkpoint = "cp.rds"),
               sprintf(paste0(
                 "^the checkpoint 'cp.rds' is in use by another study ",
                 "\\(process %d on .*, since 2026-01-01 00:00:00\\)"),
                 Sys.getpid()))
  expect_identical(.Random.seed, before)
  expect_true(dir.exists(lock))
  expect_false(file.exists("cp.rds"))
  unlink(lock, recursive = TRUE)

  # a lock whose process has ended is taken over, and released at the end
  gone <- as.integer(system("echo $$", intern = TRUE))
  plant_lock("cp.rds", gone)
  expect_message(st <- ig_study(3, 31, checkpoint = "cp.rds"), sprintf(paste(
    "^taking over the lock of the checkpoint 'cp.rds': process %d on .* no",
    "longer runs"), gone))
  expect_identical(st, ref)
  expect_false(dir.exists(lock))

  # a study whose lock is taken from it does not overwrite the file
  local_namespace_function("checkpoint_write", function(obj, path) {
    unlink(lock, recursive = TRUE)
    plant_lock("cp.rds", Sys.getpid())
    saveRDS(obj, path)
  })
  saved <- readRDS("cp.rds")
  err <- tryCatch(ig_study(5, 31, checkpoint = "cp.rds"),
                  error = function(e) e)
  expect_match(conditionMessage(err), paste(
    "could not save the checkpoint 'cp.rds': this study no longer holds its",
    "lock \\(process [0-9]+ on .* holds it now\\)"))
  expect_identical(readRDS("cp.rds"), saved)
  expect_true(dir.exists(lock))
})

test_that("the checkpoint's place is checked, and its own leftovers removed", {
  withr::local_dir(withr::local_tempdir())
  expect_error(ig_study(2, 41, checkpoint = "nowhere/cp.rds"),
               "'checkpoint' must be a file in an existing directory")
  dir.create("ro")
  Sys.chmod("ro", "0555")
  withr::defer(Sys.chmod("ro", "0755"))
  if (!suppressWarnings(file.create("ro/probe")))
    expect_error(ig_study(2, 41, checkpoint = "ro/cp.rds"),
                 "'checkpoint' must be a file in a writable directory")

  # temporary files of a killed run on this checkpoint, and files that
  # only look like them
  leftovers <- c("cp.rds.tmp1f2e3d", "cp.rds.tmpab")
  others <- c("cp.rds.tmpxyz", "other.rds.tmp1f2e", "checkpoint1f2e.rds",
              "cp.rds.tmp")
  file.create(c(leftovers, others))
  ig_study(1, 42, checkpoint = "cp.rds")
  expect_setequal(list.files(all.files = TRUE, no.. = TRUE),
                  c("cp.rds", "ro", others))
})

test_that("a stopped study stops its workers, and the plan works at once", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"))
  old_plan <- future::plan()
  withr::defer(future::plan(old_plan))
  future::plan(future::multisession, workers = 2)
  pid_of_workers <- function() {
    unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
  }
  workers <- pid_of_workers()
  withr::defer(setTimeLimit())
  err <- tryCatch({
    # some 15 s of work on the two workers
    setTimeLimit(elapsed = 2, transient = TRUE)
    set.seed(51)
    study_invwishart(nsim = 2000, nu = 10, V = diag(2),
                     effects = c(rep(0, 1500), rep(1.5, 500)), nreps = 4,
                     streams = "per-dataset")
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(err, "quarvel_study_error")
  expect_match(conditionMessage(err), "elapsed time limit")
  # the workers that ran the study are gone (ended, not left computing)
  for (k in 1:50) {
    if (!any(dir.exists(file.path("/proc", workers)))) break
    Sys.sleep(0.1)
  }
  expect_false(any(dir.exists(file.path("/proc", workers))))
  # the plan is the user's, with fresh workers ready
  expect_s3_class(future::plan("next"), "multisession")
  expect_equal(future::nbrOfWorkers(), 2)
  started <- proc.time()[["elapsed"]]
  fresh <- pid_of_workers()
  expect_length(intersect(fresh, workers), 0)
  expect_lt(proc.time()[["elapsed"]] - started, 15)
})

test_that("a wait's error handler passes a time limit on, and no other error", {
  spin <- function() {
    x <- 0
    repeat x <- x + 1
  }
  limit <- tryCatch({
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    spin()
  }, error = function(e) e)
  setTimeLimit()
  handler <- Quarvel:::unless_time_limit(NULL)
  expect_error(handler(limit), "elapsed time limit")
  expect_null(handler(simpleError("invalid connection")))
})

test_that("a stopped per-data-set study says what happened and what is kept", {
  withr::local_dir(withr::local_tempdir())
  # the chunks of data sets fail as a worker, a package or a fit would, or
  # the user interrupts; the first `good` chunks run
  fail_with <- function(raise, good = 0) {
    calls <- 0
    function(idx, setup, origin, streams, report) {
      calls <<- calls + 1
      if (calls > good) raise()
      Quarvel:::run_stream_datasets(idx, streams, setup, origin, report)
    }
  }
  dead <- function() stop(structure(class = c("FutureError", "error",
                                               "condition"),
    list(message = paste("Failed to retrieve the result of",
                         "MultisessionFuture from the R worker:",
                         "the worker has terminated"), call = NULL)))
  no_pkg <- function() stop("there is no package called 'Quarvel'")
  start <- function() stop("initial value in 'vmmin' is not finite")
  interrupt <- function() {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(2)
  }
  hint <- "very large or very small scale"
  cases <- list(
    list(raise = dead, checkpoint = "a.rds", class = "error",
         message = paste("^the study stopped before any of its 3 data sets",
                         "was saved \\(the checkpoint 'a.rds' was not",
                         "written\\): Failed to retrieve the result"),
         hint = FALSE),
    list(raise = no_pkg, checkpoint = NULL, class = "error",
         message = "^the study stopped: there is no package called",
         hint = FALSE),
    list(raise = start, good = 1, checkpoint = "b.rds", class = "error",
         message = paste0("^the study stopped after 1 of 3 data sets; they ",
                          "are kept in the checkpoint 'b.rds'.*: initial ",
                          "value in 'vmmin' is not finite"),
         hint = TRUE),
    list(raise = interrupt, good = 2, checkpoint = "c.rds",
         class = "interrupt",
         message = paste0("^the study was interrupted after 2 of 3 data ",
                          "sets; they are kept in the checkpoint 'c.rds', ",
                          "and the same call after the same set.seed\\(\\) ",
                          "continues from them$"),
         hint = FALSE))
  stopped_study <- function(cs) {
    good <- if (is.null(cs$good)) 0 else cs$good
    local_namespace_function("run_stream_chunk", fail_with(cs$raise, good))
    tryCatch(ig_study(3, 61, chunk_size = 1, checkpoint = cs$checkpoint),
             error = function(e) e, interrupt = function(e) e)
  }
  for (cs in cases) {
    cond <- stopped_study(cs)
    label <- cs$message
    expect_s3_class(cond, "quarvel_study_error")
    expect_s3_class(cond, cs$class)
    expect_match(conditionMessage(cond), cs$message, label = label)
    expect_identical(grepl(hint, conditionMessage(cond)), cs$hint,
                     label = label)
    expect_s3_class(cond$parent, "condition")
  }

  # checkpoints that cannot be used: never "remove it" for one that only
  # cannot be read
  writeLines("not a study", "junk.rds")
  expect_error(ig_study(2, 62, checkpoint = "junk.rds"), paste(
    "^'junk.rds' is not a study checkpoint \\(it cannot be read as one\\);",
    "remove it"))
  ig_study(2, 62, checkpoint = "mine.rds")
  Sys.chmod("mine.rds", "0000")
  withr::defer(Sys.chmod("mine.rds", "0644"))
  if (file.access("mine.rds", 4L) != 0L) {
    err <- tryCatch(ig_study(2, 62, checkpoint = "mine.rds"),
                    error = conditionMessage)
    expect_match(err, paste("^the checkpoint 'mine.rds' cannot be read \\(no",
                            "permission to read it\\)"))
    expect_false(grepl("remove", err))
  }

  # a generator fits nothing, so its failure gets no advice about fits
  err <- withr::with_preserve_seed({
    assign(".Random.seed", c(10403L, 1L), envir = globalenv())
    err <- tryCatch(simulate_invwishart(10, diag(2), c(0, 1), 4),
                    error = conditionMessage)
    set.seed(1)  # a valid state again, before the saved one is restored
    err
  })
  expect_identical(err, paste("drawing the data set failed: '.Random.seed'",
                              "has wrong length"))
})

test_that("Wishart draws that overflow are refused or counted", {
  # a factor whose scale overflows: refused before anything is drawn
  set.seed(71)
  before <- .Random.seed
  expect_error(rwishart_array(2, df = 5, factor = 1e200 * diag(2)),
               "'factor' must be a factor whose scale V'V is finite")
  expect_identical(.Random.seed, before)
  # a scale at the edge of the doubles: the draws that overflow are counted
  msg <- NULL
  keep_message <- function(w) {
    msg <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }
  set.seed(72)
  W <- withCallingHandlers(rwishart_array(40, df = 3,
                                          scale = 1e308 * diag(2)),
                           warning = keep_message)
  bad <- sum(apply(W, 3, function(w) any(!is.finite(w))))
  expect_gt(bad, 0)
  expect_match(msg, sprintf(paste(
    "^%d of 40 draws have entries beyond the range of a double \\(Inf or",
    "NaN\\): the scale is too large for df = 3; rescale it$"), bad))
  set.seed(72)
  R <- suppressWarnings(rwishart_array(40, df = 3, scale = 1e308 * diag(2),
                                       layout = "rows"))
  expect_identical(R, t(matrix(W, 4)))
  expect_silent(rwishart_array(3, df = 5, scale = 1e300 * diag(2)))
})

test_that("lmgamma is exact where p (p - 1) overflows an int", {
  inc <- system.file("include", package = "Quarvel")
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  writeLines(c("#include <Quarvel.h>",
               "void probe_lmgamma(double *x, int *p, double *value)",
               "{",
               "    *value = Quarvel_lmgamma(*x, *p);",
               "}"), "probe.c")
  R <- file.path(R.home("bin"), "R")
  cc <- suppressWarnings(system2(R, c("CMD", "config", "CC"), stdout = TRUE,
                                 stderr = FALSE))
  skip_if(length(cc) == 0L || !nzchar(Sys.which(strsplit(cc[1], " ")[[1]][1])),
          "no C compiler")
  out <- system2(R, c("CMD", "SHLIB", "-o", "probe.so", "probe.c"),
                 env = paste0("PKG_CPPFLAGS=-I", shQuote(inc)),
                 stdout = TRUE, stderr = TRUE)
  expect_true(file.exists("probe.so"), info = paste(out, collapse = "\n"))
  dll <- dyn.load(file.path(dir, "probe.so"))
  on.exit(dyn.unload(dll[["path"]]), add = TRUE)
  lmg <- function(x, p) {
    .C("probe_lmgamma", as.double(x), as.integer(p), value = double(1),
       PACKAGE = "probe")$value
  }
  # p = 50000: p (p - 1) = 2.5e9 is past the largest int
  for (p in c(3L, 50000L)) {
    x <- p / 2 + 7.25
    want <- sum(lgamma(x - (seq_len(p) - 1) / 2)) + p * (p - 1) / 4 * log(pi)
    expect_equal(lmg(x, p), want, tolerance = 1e-12, label = p)
  }
})

test_that("a fit expected to take long says when it starts and ends", {
  withr::local_options(progressr.enable = TRUE)
  messages <- character(0)
  keep <- progressr::make_progression_handler(
    "keep", reporter = list(update = function(config, state, progression,
                                              ...) {
      messages <<- c(messages, progression$message)
    }), intrusiveness = 0)
  set.seed(81)
  dat <- simulate_invwishart(nu = 12, V = diag(2), effects = rep(0, 100),
                             nreps = 4)
  s <- group_summaries(dat)
  fit <- function() {
    progressr::with_progress(fit_invwishart(s$cov, s$nreps), handlers = keep)
  }
  # a short fit says nothing
  quiet <- fit()
  expect_length(messages, 0)
  # every fit counts as long: its start and its end with the counts
  local_namespace_function("long_fit_seconds", 0)
  loud <- fit()
  expect_identical(loud, quiet)
  expect_match(messages[1], paste("^fitting the inverse-Wishart prior to",
                                  "100 groups at d = 2 \\(about 0 s\\)$"))
  expect_identical(unique(messages[-1]), sprintf(paste(
    "the inverse-Wishart fit is done: %d function and %d gradient",
    "evaluations, minimum %.10g"), loud$counts[[1]], loud$counts[[2]],
    loud$minimum))
})
