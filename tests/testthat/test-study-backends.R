# A per-data-set study on the backends users leave one machine by: a PSOCK
# cluster they made themselves and a batchtools scheduler (its local form,
# which runs every future in a fresh R process through a registry in the
# working directory, as a scheduler's job does).  Each must give the
# sequential study bit for bit, also when a study stopped on one backend
# is resumed from its checkpoint on the other.

skip_on_cran()
skip_if_not_installed("parallelly")
skip_if_not_installed("future.batchtools")

backend_eff <- c(rep(0, 75), rep(1.5, 25))
backend_V <- matrix(c(1, 0.3, 0, 0.8), 2)

backend_study <- function(nsim, ...) {
  set.seed(2424)
  study_invwishart(nsim = nsim, nu = 10, V = backend_V, effects = backend_eff,
                   nreps = 4, streams = "per-dataset", ...)
}

# The plan for the calling test only.
local_study_plan <- function(strategy, ..., env = parent.frame()) {
  old <- future::plan(strategy, ...)
  withr::defer(future::plan(old), envir = env)
}

# A PSOCK cluster of two local workers, stopped when the calling test ends
# (after its plan is restored).  Made before the test moves to its
# temporary directory: a worker's last act, removing its own temporary
# files, needs a working directory that still exists.
local_psock_cluster <- function(env = parent.frame()) {
  cl <- parallelly::makeClusterPSOCK(2L, verbose = FALSE)
  withr::defer(parallel::stopCluster(cl), envir = env)
  cl
}

# batchtools_local keeps its registries in the working directory: a fresh
# one for the calling test, removed afterwards.  The registry of a failed
# job is removed too (by default it is kept for inspection, with a
# warning).
local_registry_dir <- function(env = parent.frame()) {
  withr::local_options(future.delete = TRUE, .local_envir = env)
  withr::local_dir(withr::local_tempdir(.local_envir = env), .local_envir = env)
}

# A package binding replaced for the calling test only.
local_package_binding <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("Quarvel")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  withr::defer({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  }, envir = env)
}

# The study's chunk runner, failing on the worker once a chunk reaches
# data set `from`, as a job that dies does.  The runner travels to the
# workers with each future, so the failure happens there; its environment
# holds nothing but what it needs.
failing_chunk_runner <- function(from) {
  run <- get("run_stream_chunk", envir = asNamespace("Quarvel"))
  f <- function(idx, setup, origin, streams, report) {
    if (max(idx) >= from) stop("the worker's job failed")
    run(idx, setup, origin, streams, report)
  }
  environment(f) <- list2env(list(from = from, run = run),
                             parent = baseenv())
  f
}

# The study whose jobs fail from data set 5 on, and the error it stops with.
failed_study <- function(nsim, ...) {
  local_package_binding("run_stream_chunk", failing_chunk_runner(5))
  tryCatch(backend_study(nsim, ...), error = function(e) e)
}

checkpoint_sets <- function(path) readRDS(path)$sets$index

test_that("a study on a PSOCK cluster of two workers is the sequential study", {
  cl <- local_psock_cluster()
  local_registry_dir()
  ref <- backend_study(8)
  local_study_plan(future::cluster, workers = cl)
  # one chunk per worker, and one data set per future over both workers
  expect_identical(backend_study(8), ref)
  expect_identical(backend_study(8, chunk_size = 1), ref)
})

test_that("a study on batchtools_local is the sequential study", {
  local_registry_dir()
  ref <- backend_study(8)
  local_study_plan(future.batchtools::batchtools_local)
  # one job for the whole study, then one job per three data sets
  expect_identical(backend_study(8), ref)
  expect_identical(backend_study(8, chunk_size = 3), ref)
  # the jobs went through registries in the working directory
  expect_true(dir.exists(".future"))
})

test_that("a study stopped on one backend resumes on the other, as one run", {
  cl <- local_psock_cluster()
  local_registry_dir()
  ref <- backend_study(8)
  on_cluster <- function() future::plan(future::cluster, workers = cl)
  on_batchtools <- function() future::plan(future.batchtools::batchtools_local)
  local_study_plan(future::sequential)

  # begun on the cluster (three of the data sets), finished in one job
  on_cluster()
  backend_study(3, checkpoint = "short.rds")
  expect_identical(checkpoint_sets("short.rds"), 1:3)
  on_batchtools()
  expect_identical(backend_study(8, checkpoint = "short.rds",
                                 chunk_size = 5), ref)
  expect_identical(checkpoint_sets("short.rds"), 1:8)

  # a job fails on each backend in the third round of two data sets: the
  # first two rounds are in the checkpoint, the other backend runs the rest
  stopped <- list(batchtools = list(on = on_batchtools, chunk_size = 2),
                  cluster = list(on = on_cluster, chunk_size = 1))
  for (where in names(stopped)) {
    path <- paste0(where, ".rds")
    stopped[[where]]$on()
    err <- failed_study(8, checkpoint = path,
                        chunk_size = stopped[[where]]$chunk_size)
    expect_s3_class(err, "quarvel_study_error")
    expect_match(conditionMessage(err), "the worker's job failed",
                 label = where)
    expect_match(conditionMessage(err), "after 4 of 8 data sets",
                 label = where)
    expect_identical(checkpoint_sets(path), 1:4, label = where)
    if (where == "batchtools") on_cluster() else on_batchtools()
    expect_identical(backend_study(8, checkpoint = path, chunk_size = 4), ref,
                     label = paste("stopped on", where))
  }
  # the cluster whose job failed still gives the study
  on_cluster()
  expect_identical(backend_study(8), ref)
})

# A stand-in for Slurm's sbatch and squeue on PATH: sbatch keeps a copy of
# the job script in `jobs`, runs it at once with its output where the
# script's --output line says, and answers as sbatch does; squeue lists no
# job (a job that is not listed and has its result is done).
local_fake_slurm <- function(jobs, env = parent.frame()) {
  bin <- withr::local_tempdir(.local_envir = env)
  writeLines(c("#!/bin/sh",
               "log=$(sed -n 's/^#SBATCH --output=//p' \"$1\")",
               sprintf("cp \"$1\" '%s/job$$.sh'", jobs),
               "bash \"$1\" >\"$log\" 2>&1",
               "echo \"Submitted batch job $$\""),
             file.path(bin, "sbatch"))
  writeLines(c("#!/bin/sh", "exit 0"), file.path(bin, "squeue"))
  Sys.chmod(file.path(bin, c("sbatch", "squeue")), "0755")
  withr::local_path(bin, action = "prefix", .local_envir = env)
}

test_that("the package's Slurm template runs a study's jobs", {
  skip_if(!nzchar(Sys.which("bash")) || !nzchar(Sys.which("sed")),
          "no bash or sed for the stand-in sbatch")
  local_registry_dir()
  ref <- backend_study(4)
  jobs <- withr::local_tempdir()
  local_fake_slurm(jobs)
  template <- system.file("templates", "slurm.tmpl", package = "Quarvel")
  local_study_plan(future.batchtools::batchtools_slurm, template = template,
                   resources = list(walltime = 3600, memory = 2048,
                                    partition = "short"))
  expect_identical(backend_study(4, chunk_size = 4), ref)
  script <- readLines(list.files(jobs, full.names = TRUE))
  expect_identical(grep("^#SBATCH --(time|mem-per-cpu|partition|ntasks)",
                        script, value = TRUE),
                   c("#SBATCH --ntasks=1", "#SBATCH --time=60",
                     "#SBATCH --mem-per-cpu=2048",
                     "#SBATCH --partition=short"))
  expect_match(script[length(script)],
               "^Rscript -e 'batchtools::doJobCollection\\(\".+\\.rds\"\\)'$")
})
