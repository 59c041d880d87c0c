# How a per-data-set study splits its data sets into futures: the result
# is the same on any number of workers in chunks of any size, also when a
# study begun on one plan is finished from its checkpoint on another; the
# workers share out a round's data sets as they free; and cheap data sets
# go out in fewer, larger chunks once their cost is known.

chunk_eff <- c(rep(0, 24), rep(1.5, 8))

chunk_study <- function(nsim, ...) {
  set.seed(4242)
  study_invgamma(nsim = nsim, shape = 3, scale = 2, d = 2,
                 effects = chunk_eff, nreps = 3, streams = "per-dataset", ...)
}

test_that("1, 2 and 3 workers in chunks of any size give one study", {
  skip_on_cran()
  withr::local_dir(withr::local_tempdir())
  ref <- chunk_study(7)
  robust_ref <- chunk_study(3, robust = TRUE)
  old_plan <- future::plan()
  withr::defer(future::plan(old_plan))
  for (w in 1:3) {
    future::plan(future::multisession, workers = w)
    for (chunk in list(NULL, 1, 2, 3))
      expect_identical(chunk_study(7, chunk_size = chunk), ref,
                       label = sprintf("%d workers, chunks of %s", w,
                                       format(chunk)))
    # begun here in chunks of w, finished on the next plan in chunks of 2
    path <- sprintf("cp%d.rds", w)
    chunk_study(3, chunk_size = w, checkpoint = path)
    future::plan(future::multisession, workers = w %% 3 + 1)
    expect_identical(chunk_study(7, chunk_size = 2, checkpoint = path), ref,
                     label = sprintf("begun on %d workers", w))
    expect_identical(readRDS(path)$sets$index, 1:7)
    # rounds between checkpoints, each shared out by its futures
    expect_identical(chunk_study(7, checkpoint = sprintf("shared%d.rds", w)),
                     ref, label = sprintf("checkpoint on %d workers", w))
    # the robust fits run on the workers with their data sets
    expect_identical(chunk_study(3, robust = TRUE, chunk_size = 1),
                     robust_ref, label = sprintf("robust, %d workers",
                                                 future::nbrOfWorkers()))
    expect_identical(chunk_study(3, robust = TRUE), robust_ref,
                     label = sprintf("robust, shared on %d workers",
                                     future::nbrOfWorkers()))
  }
})

# The study's chunk runner replaced for the calling test: `runner(run)`
# gives the replacement, which travels to the workers with each future.
local_chunk_runner <- function(runner, env = parent.frame()) {
  ns <- asNamespace("Quarvel")
  run <- get("run_stream_chunk", envir = ns)
  unlockBinding("run_stream_chunk", ns)
  assign("run_stream_chunk", runner(run), envir = ns)
  withr::defer({
    assign("run_stream_chunk", run, envir = ns)
    lockBinding("run_stream_chunk", ns)
  }, envir = env)
}

queues_left <- function() list.files(tempdir(), "^quarvel-queue")

test_that("workers done with their chunk take the others' data sets", {
  skip_on_cran()
  withr::local_dir(withr::local_tempdir())
  ref <- chunk_study(8)
  old_plan <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old_plan))
  # data sets 1-4 (the first worker's chunk) are slow: the first waits
  # until the other chunk's four have started (a worker may take seconds
  # to start on a loaded machine), each then takes 0.3 s; each run leaves
  # a file "<data set>-<process id>" behind
  ran <- file.path(getwd(), "ran")
  dir.create(ran)
  local_chunk_runner(function(run) {
    f <- function(idx, setup, origin, streams, report) {
      if (idx[1] <= 4) {
        waited <- 0
        while (length(list.files(ran, "^[5-8]-")) < 4 && waited < 30) {
          Sys.sleep(0.05)
          waited <- waited + 0.05
        }
        Sys.sleep(0.3)
      }
      file.create(file.path(ran, paste(idx, Sys.getpid(), sep = "-")))
      run(idx, setup, origin, streams, report)
    }
    environment(f) <- list2env(list(run = run, ran = ran),
                               parent = baseenv())
    f
  })
  expect_identical(chunk_study(8), ref)
  runs <- do.call(rbind, strsplit(list.files(ran), "-"))
  # every data set ran once, and the second worker took some of the first
  # worker's chunk after its own
  expect_setequal(as.integer(runs[, 1]), 1:8)
  expect_identical(anyDuplicated(runs[, 1]), 0L)
  second <- unique(runs[runs[, 1] %in% 5:8, 2])
  expect_length(second, 1L)
  expect_true(any(runs[runs[, 1] %in% 1:4, 2] == second))
  expect_length(queues_left(), 0L)
})

test_that("a data set that fails on a shared queue stops the study", {
  skip_on_cran()
  withr::local_dir(withr::local_tempdir())
  ref <- chunk_study(6)
  old_plan <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old_plan))
  local({
    local_chunk_runner(function(run) {
      f <- function(idx, setup, origin, streams, report) {
        if (2L %in% idx) stop("data set 2 failed")
        run(idx, setup, origin, streams, report)
      }
      environment(f) <- list2env(list(run = run), parent = baseenv())
      f
    })
    err <- tryCatch(chunk_study(6), error = function(e) e)
    expect_s3_class(err, "quarvel_study_error")
    expect_match(conditionMessage(err), "data set 2 failed")
  })
  expect_length(queues_left(), 0L)
  # the workers are free for the next study
  expect_identical(chunk_study(6), ref)
})

test_that("a worker takes from the chunk with the most data sets left", {
  queue <- withr::local_tempdir()
  pick <- Quarvel:::next_unclaimed
  chunks <- list(1:4, 5:8, 9:10)
  # claimed data sets -> the next to take (from the end of the chunk)
  cases <- list(list(c(1:2, 5, 9), 8L), list(c(1:2, 5:8, 9), 4L),
                list(c(1:8, 10), 9L), list(1:10, NA_integer_))
  for (cs in cases) {
    unlink(list.files(queue, full.names = TRUE), recursive = TRUE)
    for (i in cs[[1]]) dir.create(file.path(queue, i))
    expect_identical(pick(chunks, queue), cs[[2]],
                     label = paste(cs[[1]], collapse = " "))
  }
})

test_that("cheap data sets go out in fewer chunks, with the same result", {
  withr::local_dir(withr::local_tempdir())
  ref <- chunk_study(40)
  ns <- asNamespace("Quarvel")
  run <- get("run_stream_chunk", envir = ns)
  sizes <- integer(0)
  counting <- function(idx, setup, origin, streams, report) {
    sizes <<- c(sizes, length(idx))
    run(idx, setup, origin, streams, report)
  }
  unlockBinding("run_stream_chunk", ns)
  assign("run_stream_chunk", counting, envir = ns)
  withr::defer({
    assign("run_stream_chunk", run, envir = ns)
    lockBinding("run_stream_chunk", ns)
  })
  # a checkpoint starts with ten chunks per worker (of 4 here); data sets
  # of a few milliseconds then fill a chunk of at least a second
  expect_identical(chunk_study(40, checkpoint = "cp.rds"), ref)
  expect_identical(sizes[1], 4L)
  expect_lt(length(sizes), 10L)
  expect_identical(sum(sizes), 40L)
  # a size the user gives is kept
  sizes <- integer(0)
  unlink("cp.rds")
  expect_identical(chunk_study(40, checkpoint = "cp.rds", chunk_size = 8),
                   ref)
  expect_identical(sizes, rep(8L, 5))
})

test_that("the size by cost never goes beyond one chunk per worker", {
  size_for <- Quarvel:::chunk_size_for_cost
  # size, given, data sets left, seconds per data set -> chunk size (one
  # worker: the sequential plan)
  cases <- list(
    list(4L, FALSE, 36L, NA_real_, 4L),     # cost not measured yet
    list(4L, TRUE, 36L, 0.001, 4L),         # the user's size
    list(4L, FALSE, 36L, 0.1, 10L),         # a second of work
    list(4L, FALSE, 36L, 0.001, 36L),       # at most all that is left
    list(4L, FALSE, 36L, 5, 4L))            # dear data sets: as they were
  old_plan <- future::plan(future::sequential)
  withr::defer(future::plan(old_plan))
  for (cs in cases)
    expect_identical(size_for(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]],
                     label = paste(format(cs[1:4]), collapse = ", "))
})

test_that("a data set's curves travel as ranks and add up to their values", {
  pack <- Quarvel:::pack_curves
  add <- Quarvel:::sum_curves
  # one data set's pairs of curves as the study makes them: the power and
  # the false-discovery proportion of the top i groups
  curve_pairs <- function(nonnull_in_rank_order) {
    unlist(lapply(nonnull_in_rank_order, function(flag) {
      t <- cumsum(flag)
      m1 <- sum(flag)
      c(if (m1 > 0) 0 + t / m1 else numeric(length(flag)),
        0 + (seq_along(flag) - t) / seq_along(flag))
    }))
  }
  set.seed(31)
  G <- 97L
  sets <- lapply(1:5, function(k) {
    curve_pairs(list(sample(rep(c(TRUE, FALSE), c(9, G - 9))),
                     rep(FALSE, G),                 # no non-null group
                     sample(rep(c(TRUE, FALSE), c(G - 1, 1))),
                     c(rep(TRUE, 4), rep(FALSE, G - 4))))
  })
  packed <- lapply(sets, pack, G)
  expect_true(all(vapply(packed, is.list, logical(1))))
  expect_lt(length(serialize(packed[[1]], NULL)),
            length(serialize(sets[[1]], NULL)) / 5)
  # a sum over data sets, packed or not, in their order, bit for bit
  expect_identical(add(packed), Reduce(`+`, sets))
  mixed <- list(Reduce(`+`, sets[1:2]), packed[[3]], sets[[4]], packed[[5]])
  expect_identical(add(mixed), Reduce(`+`, sets))
  expect_identical(add(packed[1]), sets[[1]])
  # curves that are not one data set's (a sum of two) stay as they are
  two <- sets[[1]] + sets[[2]]
  expect_identical(pack(two, G), two)
  expect_identical(pack(sets[[1]][-1], G), sets[[1]][-1])
  # an element that is neither values nor ranks is refused
  bad <- list(packed[[1]], structure(list(c(5L, 3L), 1L, 1L, 1L), G = G))
  expect_error(add(bad), "element 2 of the curves")
  expect_error(add(list(packed[[1]], sets[[1]][-1])),
               "element 2 of the curves")
})
