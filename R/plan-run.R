# Running a plan: one task per data set and size, each data set from its
# own stream, the tasks in chunks on futures, the counts of discoveries
# gathered in task order.

# A plan expected to take longer than this many seconds says so first.
plan_message_seconds <- 10

# The true and false discoveries of every task (data set i at size n[j]),
# and whether its fit warned: a list of nsim x length(n) matrices.  Task
# (1, last size), the slowest, runs first in this process and times the
# rest.
run_plan <- function(setup, n, nsim, chunk_size) {
  base <- study_base_stream()
  streams <- dataset_streams(base, nsim)
  tasks <- data.frame(i = rep(seq_len(nsim), each = length(n)),
                      j = rep(seq_along(n), times = nsim))
  first <- which(tasks$i == 1L & tasks$j == length(n))
  p <- progressr::progressor(steps = nrow(tasks))
  report <- function(task) {
    p(sprintf("planning: n = %d, data set %d of %d", n[task$j], task$i,
              nsim))
  }
  seconds <- system.time(
    probe <- plan_tasks(tasks[first, ], setup, n, streams[1L], report)
  )[["elapsed"]]
  plan_time_message(seconds, nrow(tasks))
  rest <- tasks[-first, , drop = FALSE]
  out <- matrix(NA_real_, nrow(tasks), 3L)
  out[first, ] <- probe
  if (nrow(rest) > 0L)
    out[-first, ] <- run_plan_futures(rest, setup, n, streams, report,
                                      chunk_size)
  shape <- function(col) matrix(out[, col], nsim, length(n), byrow = TRUE)
  list(true = shape(1L), false = shape(2L), warned = shape(3L) > 0)
}

# The estimate of a plan's running time, as a message when it is long.
plan_time_message <- function(seconds, ntasks) {
  workers <- max(1L, future::nbrOfWorkers())
  total <- seconds * ntasks / min(workers, ntasks)
  if (total > plan_message_seconds)
    message(sprintf(paste("planning %d data sets: about %s on %d worker(s)",
                          "(one data set took %.2f s)"), ntasks,
                    format_seconds(total), workers, seconds))
  invisible(total)
}

format_seconds <- function(s) {
  if (s < 120) sprintf("%.0f s", s) else if (s < 7200)
    sprintf("%.1f min", s / 60) else sprintf("%.1f h", s / 3600)
}

# The tasks in chunks on the current future plan, their rows in task
# order; the futures still running are stopped when the plan stops.
run_plan_futures <- function(tasks, setup, n, streams, report, chunk_size) {
  workers <- max(1L, future::nbrOfWorkers())
  size <- if (is.null(chunk_size)) {
    max(1L, as.integer(ceiling(nrow(tasks) / workers)))
  } else {
    chunk_size * length(n)
  }
  chunks <- split(seq_len(nrow(tasks)), ceiling(seq_len(nrow(tasks)) / size))
  futures <- vector("list", length(chunks))
  finished <- FALSE
  on.exit(if (!finished) stop_running_futures(futures))
  for (k in seq_along(chunks)) {
    chunk <- tasks[chunks[[k]], , drop = FALSE]
    chunk_streams <- streams[unique(chunk$i)]
    names(chunk_streams) <- unique(chunk$i)
    futures[[k]] <- future::future(
      plan_tasks(chunk, setup, n, chunk_streams, report),
      globals = list(plan_tasks = plan_tasks, chunk = chunk, setup = setup,
                     n = n, chunk_streams = chunk_streams, report = report),
      packages = "Quarvel", seed = NULL)
  }
  res <- future::value(futures)
  finished <- TRUE
  do.call(rbind, res)
}

# The tasks' counts, one row each (true, false, warned): each data set
# drawn from its stream (streams named by data set, or in the tasks'
# order of data sets); the caller's generator is restored.
plan_tasks <- function(tasks, setup, n, streams, report) {
  old <- seed_save()
  on.exit(seed_restore(old))
  if (is.null(names(streams))) names(streams) <- unique(tasks$i)
  out <- matrix(NA_real_, nrow(tasks), 3L)
  for (t in seq_len(nrow(tasks))) {
    task <- tasks[t, ]
    assign(".Random.seed", streams[[as.character(task$i)]],
           envir = globalenv())
    out[t, ] <- plan_dataset(setup, n[task$j])
    report(task)
  }
  out
}

# One data set at size n: drawn, analysed, its discoveries counted.
plan_dataset <- function(setup, n) {
  k <- plan_df(n, setup$arms)
  v <- plan_unscaled(n, setup$arms)
  x <- .Call(C_plan_draw_set, setup$code, setup$par, setup$M,
             setup$outlier, as.double(v), k, setup$mu)
  # the warning that G and k give the prior little information is one of
  # the design, not of a data set's fit: fit_warnings counts the others
  old <- options(quarvel.information_warning = FALSE)
  on.exit(options(old))
  warned <- FALSE
  p <- withCallingHandlers(
    plan_pvalues(x, k, v, setup),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  found <- bh_adjusted(p) <= setup$fdr
  found[is.na(found)] <- FALSE
  m <- setup$m
  true <- sum(found[seq_len(m)])
  c(true, sum(found) - true, warned)
}

# A drawn data set analysed through the contrasts road: the family's
# prior fitted to W_g / k (with an outlier component when robust), the
# pooled statistic's p-values.
plan_pvalues <- function(x, k, v, setup) {
  d <- setup$d
  G <- setup$G
  pass <- list(n = rep(k + 1L, G), df = rep(k, G), status = integer(G),
               W = x$W, ss = x$ss, est = as.vector(x$est), v = rep(v, G))
  prior <- plan_fit(x, k, setup)
  fits <- list(prior_iw = if (setup$family == "invwishart") prior,
               prior_ig = if (setup$family == "invgamma") prior,
               prior_ss = if (setup$family == "scaledshape") prior,
               in_iw = rep(TRUE, G), in_ig = rep(TRUE, G),
               in_ss = rep(TRUE, G))
  pr <- stat_priors(fits$prior_iw, fits$prior_ig, d)
  cs <- contrast_statistics(pass, 1L, d, pr, fits)
  cs$st[[paste0(setup$statistic, "_pval")]]
}

plan_fit <- function(x, k, setup) {
  d <- setup$d
  G <- setup$G
  nreps <- rep(k + 1L, G)
  if (setup$family == "invgamma") {
    prior <- fit_invgamma_native(x$ss, nreps, d, setup$method, 0)
    if (setup$robust)
      prior <- robust_prior_fit(prior, 0L, x$ss, nreps, d, setup$method, 0)
    return(prior)
  }
  S <- x$W / k
  if (setup$family == "scaledshape")
    return(fit_scaledshape_native(S, nreps, setup$method, 0))
  prior <- fit_invwishart_native(S, nreps, setup$method, 0)
  if (setup$robust && !isTRUE(prior$on_bound))
    prior <- robust_prior_fit(prior, 1L, S, nreps, d, setup$method, 0)
  prior
}

# The plan's result from the counts of run_plan().
plan_result <- function(setup, n, nsim, counts) {
  power <- counts$true / setup$m
  found <- counts$true + counts$false
  fdp <- counts$false / pmax(found, 1)
  mean_se <- function(x) {
    list(mean = colMeans(x), se = apply(x, 2L, stats::sd) / sqrt(nrow(x)))
  }
  pw <- mean_se(power)
  fd <- mean_se(fdp)
  tr <- mean_se(counts$true)
  fa <- mean_se(counts$false)
  curve <- data.frame(n = n, nsim = nsim, power = pw$mean,
                      power_se = pw$se, fdp = fd$mean, fdp_se = fd$se,
                      true_discoveries = tr$mean, true_se = tr$se,
                      false_discoveries = fa$mean, false_se = fa$se,
                      fit_warnings = colSums(counts$warned))
  structure(c(list(curve = curve,
                   per_dataset = counts[c("true", "false")],
                   effects = setup$profiles, nonnull = setup$m,
                   ngroups = setup$G),
              setup[c("family", "statistic", "prior", "share",
                      "share_estimated", "arms", "d", "fdr", "robust")]),
            class = "quarvel_plan")
}
