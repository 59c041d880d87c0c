# Long analyses and studies stop soon after a time limit or an interrupt and
# leave no file open and no memory behind; a study that stops names the
# progress file it leaves in the working directory.

open_fds <- function() list.files("/proc/self/fd")

open_iterno_files <- function() {
  links <- suppressWarnings(Sys.readlink(list.files("/proc/self/fd",
                                                    full.names = TRUE)))
  grep("iterno", links, value = TRUE)
}

vm_size_mb <- function() {
  line <- grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Runs expr under an elapsed-time limit of `limit` seconds and returns the
# condition it stopped with (NULL if it finished) and the seconds it took.
under_time_limit <- function(expr, limit) {
  withr::defer(setTimeLimit())
  started <- proc.time()[["elapsed"]]
  cond <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    force(expr)
    NULL
  }, error = function(e) e)
  setTimeLimit()
  list(cond = cond, seconds = proc.time()[["elapsed"]] - started)
}

# Sends this R process SIGINT after `delay` seconds, from a background shell.
interrupt_after <- function(delay) {
  system(sprintf("(sleep %g; kill -INT %d) >/dev/null 2>&1 &", delay,
                 Sys.getpid()))
}

# d = 30 and 900 groups of 32: the analysis takes well over 10 s, and a
# single call of the fit's gradient on these data takes many seconds unless
# the gradient itself looks for interrupts.
long_fit_data <- function() {
  set.seed(77)
  simulate_invwishart(nu = 4 * 30, V = diag(30), effects = rep(0, 900),
                      nreps = 32)
}

# The address space after a first stopped run (R and the C library keep
# some memory for later) and after `rounds` more.  It moves by tens of MB
# with the state the other tests leave, so it catches only a gross leak on
# the way out (such as a dense work block of a d = 30 gradient, some 45 MB
# per stopped fit); the multivariate C++ tests count the bytes of stopped
# fits exactly.  The sanitizer build holds freed memory back on purpose, so
# there the runs are made but the growth is reported as 0.
vm_growth_over_rounds <- function(run, rounds) {
  run()
  gc()
  before <- vm_size_mb()
  for (k in seq_len(rounds)) run()
  gc()
  if (nzchar(Sys.getenv("QUARVEL_SANITIZER"))) 0 else vm_size_mb() - before
}

test_that("a long analysis stops within a second of a time limit, leaving nothing", {
  skip_if_not(file.exists("/proc/self/status"))
  # the same number of threads on every machine: each thread's stack is
  # address space, and where a run stops decides how many were running
  withr::local_options(quarvel.threads = 2)
  dat <- long_fit_data()
  fds <- open_fds()
  run <- function() {
    r <- under_time_limit(analyse_groups(dat), 1)
    expect_match(conditionMessage(r$cond), "elapsed time limit")
    # a time limit is no matter of the data's scale
    expect_false(grepl("rescale", conditionMessage(r$cond)))
    expect_lt(r$seconds, 2.5)
  }
  expect_lt(vm_growth_over_rounds(run, 2), 80)
  expect_setequal(open_fds(), fds)
})

test_that("a long study stops within a second of a time limit, file closed", {
  skip_if_not(file.exists("/proc/self/status"))
  withr::local_dir(withr::local_tempdir())
  fds <- open_fds()
  set.seed(78)
  run <- function() {
    r <- under_time_limit(
      # four data sets of 300 groups at d = 30: well over 10 s in all
    study_invwishart(nsim = 4, nu = 4 * 30, V = diag(30),
                       effects = rep(c(0, 1), 150), nreps = 32), 1)
    expect_s3_class(r$cond, "quarvel_study_error")
    expect_match(conditionMessage(r$cond), "time limit")
    expect_lt(r$seconds, 2.5)
    expect_true(file.exists(r$cond$progress_file))
  }
  expect_lt(vm_growth_over_rounds(run, 2), 80)
  expect_setequal(open_fds(), fds)
  expect_length(open_iterno_files(), 0)
})

test_that("a study that stops names the progress file it leaves", {
  skip_if_not(dir.exists("/proc/self/fd"))
  withr::local_dir(withr::local_tempdir())
  eff <- rep(c(0, 1), 20)
  cases <- list(
    # a time limit between data sets: no hint about the data's scale
    list(run = function() under_time_limit(
      study_invgamma(1e5, 3, 2, 2, eff, 4), 0.5)$cond,
      class = "error", message = "^the study stopped: reached elapsed time limit; its"),
    # an interrupt, late enough for the study to have made its progress
    # file: a full garbage collection alone takes half a second in a
    # session that has loaded the Bioconductor containers
    list(run = function() {
      interrupt_after(2)
      tryCatch({
        study_invwishart(1e5, 10, diag(2), eff, 4)
        NULL
      }, interrupt = function(e) e)
    }, class = "interrupt", message = "^the study was interrupted; its")
  )
  for (cs in cases) {
    before <- list.files(pattern = "^iterno")
    cond <- tryCatch(cs$run(), error = function(e) e)
    expect_s3_class(cond, "quarvel_study_error")
    expect_s3_class(cond, cs$class)
    made <- setdiff(list.files(pattern = "^iterno"), before)
    expect_length(made, 1)
    expect_identical(cond$progress_file, file.path(getwd(), made))
    expect_match(conditionMessage(cond), cs$message)
    expect_match(conditionMessage(cond),
                 paste0("progress file is left in place: .*", made, "$"))
    expect_s3_class(cond$parent, "condition")
    expect_length(open_iterno_files(), 0)
  }
})

test_that("a study that stops before its progress file exists says so", {
  withr::local_dir(withr::local_tempdir())
  # a malformed generator state stops the study as it loads it, before the
  # file's name is drawn
  cond <- withr::with_preserve_seed({
    assign(".Random.seed", c(10403L, 1L), envir = globalenv())
    cond <- tryCatch(study_invwishart(1, 10, diag(2), rep(c(0, 1), 10), 4),
                     error = function(e) e)
    set.seed(1)  # a valid state again, before the saved one is restored
    cond
  })
  expect_s3_class(cond, "quarvel_study_error")
  expect_identical(cond$progress_file, NA_character_)
  expect_match(conditionMessage(cond),
               "^the study stopped: '.Random.seed' has wrong length$")
  expect_length(list.files(pattern = "^iterno"), 0)
})

# The native summaries and statistics of one real data set, each on inputs
# that keep it busy for seconds, with inputs and results of some 40-80 MB
# (made one routine at a time): 56 groups of 600 replicate vectors at
# d = 300 for the summaries (a group alone is some 50 ms of work), 150
# groups at d = 200 for the statistics under given priors.  Each maker
# returns the call to time.
long_native_calls <- function() {
  d <- 300L
  G <- 56L
  N <- 600L * G
  rows <- function() {
    set.seed(79)
    matrix(rnorm(N * d), N, d)
  }
  codes <- rep(seq_len(G), length.out = N)
  groups <- function() {
    y <- rows()
    unname(lapply(split(seq_len(N), codes), function(i) y[i, , drop = FALSE]))
  }
  list(
    row_summaries = function() {
      y <- rows()
      function() .Call("row_summaries", y, codes, G, NULL, NULL,
                       PACKAGE = "Quarvel")
    },
    # the same on two threads: the main thread waits, checking
    threaded_row_summaries = function() {
      y <- rows()
      function() .Call("threaded_row_summaries", y, codes, G, NULL, NULL, 2L,
                       PACKAGE = "Quarvel")
    },
    list_summaries = function() {
      mats <- groups()
      function() .Call("list_summaries", mats, d, NULL, NULL,
                       PACKAGE = "Quarvel")
    },
    design_summaries = function() {
      # one feature per group, each unit's d coordinates in d columns
      units <- N %/% G
      x <- t(vapply(groups(), function(m) as.vector(t(m)), double(units * d)))
      columns <- matrix(seq_len(units * d), units, d, byrow = TRUE)
      function() .Call("design_summaries", x, columns, NULL, NULL, NULL,
                       PACKAGE = "Quarvel")
    },
    group_statistics_columns = function() {
      ds <- 200L
      Gs <- 150L
      n <- 210L
      mean <- matrix(rnorm(Gs * ds), Gs, ds)
      cov <- array(diag(ds), c(ds, ds, Gs))
      function() .Call("group_statistics_columns", rep(n, Gs), mean, cov,
                       rep(ds * (n - 1), Gs), 3 * ds, diag(ds) * ds, 3, 2,
                       PACKAGE = "Quarvel")
    })
}

# The seconds expr takes beyond what R's garbage collector spent in it.  A
# collection may run when a call allocates its result; it cannot be
# interrupted, and in a session that has loaded the Bioconductor containers
# a full one takes most of a second (more on a busy machine): that is R's
# time, not the loop's.
seconds_outside_gc <- function(expr) {
  gc_before <- gc.time()[[3]]
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started - (gc.time()[[3]] - gc_before)
}

test_that("the native summaries and statistics stop at a time limit", {
  skip_if_not(dir.exists("/proc/self/fd"))
  # the calls take seconds uninterrupted and check for interrupts every few
  # milliseconds of work; the sanitizers slow every step several times over
  bound <- if (nzchar(Sys.getenv("QUARVEL_SANITIZER"))) 10 else 1.5
  makers <- long_native_calls()
  fds <- open_fds()
  for (name in names(makers)) {
    call <- makers[[name]]()
    r <- NULL
    seconds <- seconds_outside_gc(r <- under_time_limit(call(), 0.5))
    if (is.null(r$cond) && r$seconds < 0.5)
      skip(sprintf("%s finished within 0.5 s here", name))
    expect_s3_class(r$cond, "error")
    expect_match(conditionMessage(r$cond), "elapsed time limit", label = name)
    # stopped inside the call, not after it (which takes seconds)
    expect_lt(seconds, bound, label = name)
  }
  # an interrupt inside the statistics, or while threads summarise, is an
  # interrupt condition, at once
  for (name in c("group_statistics_columns", "threaded_row_summaries")) {
    call <- makers[[name]]()
    cond <- NULL
    seconds <- seconds_outside_gc({
      interrupt_after(0.5)
      cond <- tryCatch({
        call()
        Sys.sleep(3)
        NULL
      }, interrupt = function(e) e)
    })
    expect_s3_class(cond, "interrupt")
    expect_lt(seconds, bound, label = name)
  }
  expect_setequal(open_fds(), fds)
})

test_that("a fit reports from inside its optimiser, and a report's error ends it cleanly", {
  set.seed(11)
  s <- group_summaries(simulate_invwishart(nu = 10, V = diag(3),
                                           effects = rep(0, 300), nreps = 5))
  hook <- function(f, every) .Call(Quarvel:::C_set_fit_progress, f, every)
  withr::defer(hook(NULL, 1))
  plain <- fit_invwishart(s$cov, s$nreps)
  seen <- NULL
  hook(function(n, best) seen <<- rbind(seen, c(n, best)), 0)
  reported <- fit_invwishart(s$cov, s$nreps)
  # every evaluation reported: counts grow, the best value never rises
  expect_identical(nrow(seen), sum(reported$evaluations))
  expect_true(all(diff(seen[, 1]) == 1))
  expect_true(all(diff(seen[, 2]) <= 0))
  expect_identical(reported, plain)
  # the fit cleared the hook on its way out
  n_seen <- nrow(seen)
  fit_invwishart(s$cov, s$nreps)
  expect_identical(nrow(seen), n_seen)
  # an error raised by the report ends the fit with it; the next fit runs
  hook(function(n, best) if (n > 5) stop("stopped by the report"), 0)
  expect_error(fit_invwishart(s$cov, s$nreps), "stopped by the report")
  expect_identical(fit_invwishart(s$cov, s$nreps), plain)
})

test_that("a long analysis names its steps and its fits report theirs", {
  set.seed(12)
  dat <- simulate_invwishart(nu = 10, V = diag(2), effects = rep(0, 200),
                             nreps = 4)
  withr::local_options(progressr.enable = TRUE)
  # every analysis counts as long here
  limit <- Quarvel:::long_fit_seconds
  assignInNamespace("long_fit_seconds", 0, "Quarvel")
  withr::defer(assignInNamespace("long_fit_seconds", limit, "Quarvel"))
  said <- character()
  res <- withCallingHandlers(suppressWarnings(analyse_groups(dat)),
    progression = function(p) said <<- c(said, conditionMessage(p)))
  steps <- grep("^analysis of 200 groups at d = 2: ", said, value = TRUE)
  expect_identical(sub(".*: ", "", steps),
                   c("summarising the groups", "fitting the priors",
                     "the groups' statistics"))
  expect_true(any(grepl("^the inverse-Wishart fit is done: ", said)))
  expect_true(any(grepl("^the inverse-gamma fit is done: ", said)))
})
