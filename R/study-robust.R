# The robust (two-component) priors in a study, with robust = TRUE: every
# data set is drawn a second time from the state its native run started
# from, analysed as analyse_groups(robust = TRUE) analyses it (the single
# priors fitted from their moment starts, then the robust fits from them),
# and the Benjamini-Hochberg decisions of the robust PoHT2 and PoUT2 are
# kept at the study's levels and along the ranked list, with the outlier
# groups each fit found.  Nothing of the designed outputs changes: the
# native run is the same call, and the generator ends where it left it.

robust_stat_names <- c("PoHT2", "PoUT2")

# Per data set and prior (iw: inverse-Wishart, ig: inverse-gamma): the
# groups treated as outliers, the outlier component's probability pi (0
# where the single prior was kept) and scale kappa (NA then), and whether
# the fits were verified (the single fit, and the robust one where it beat
# the single prior); NA where the prior could not be fitted.
robust_info_names <- c("iw_outliers", "iw_fraction", "iw_scale",
                       "iw_verified", "ig_outliers", "ig_fraction",
                       "ig_scale", "ig_verified")

# The robust part of a block of nsim data sets drawn one after another
# from the generator state `from` (after `skip` uniforms: the progress
# file's name draws of a single-stream run).  The generator must end where
# the native run left it, which proves that the data sets are the study's
# own; it is left there.
robust_block <- function(setup, nsim, from, skip = 0L) {
  after <- seed_save()
  on.exit(seed_restore(after))
  assign(".Random.seed", from, envir = globalenv())
  if (skip > 0L) stats::runif(skip)
  G <- length(setup$effects)
  # the curves are added as the data sets come, in their order
  curvesum <- rep(0, 4L * G)
  rows <- vector("list", nsim)
  for (i in seq_len(nsim)) {
    r <- robust_dataset(setup, draw_study_dataset(setup))
    curvesum <- curvesum + r$curve
    rows[[i]] <- r[c("series", "info")]
  }
  if (!identical(seed_save(), after))
    stop(paste("internal error: the data sets of the robust fits are not",
               "those of the study"), call. = FALSE)
  robust_rows(rows, curvesum, length(setup$levels))
}

# Per-data-set results as a block: series (nsim x 4M, as ss_series),
# curvesum (4G, summed over the data sets) and info (nsim x 8).
robust_rows <- function(rows, curvesum, M) {
  mat <- function(name, width) {
    matrix(as.double(unlist(lapply(rows, `[[`, name))), length(rows), width,
           byrow = TRUE)
  }
  list(series = mat("series", 4L * M), curvesum = curvesum,
       info = mat("info", length(robust_info_names)))
}

# Robust blocks one after another, as one (the curves added in order).
bind_robust <- function(parts) {
  list(series = do.call(rbind, lapply(parts, `[[`, "series")),
       curvesum = sum_curves(lapply(parts, `[[`, "curvesum")),
       info = do.call(rbind, lapply(parts, `[[`, "info")))
}

# One data set of the study's model, drawn from the current state exactly
# as the study's native run draws it (without the name draws), as the
# rows of the analysis's matrix form: one row per replicate, the groups'
# rows one after another in the groups' order.
draw_study_dataset <- function(setup) {
  par <- setup$modelpar
  d <- setup$d
  nreps <- setup$nreps
  G <- length(nreps)
  draw <- function(entry, args) {
    simdata <- draw_native(entry, args, d, nreps, setup$effects)
    used <- rep(seq_len(max(nreps)), G) <= rep(nreps, each = max(nreps))
    rows <- t(matrix(simdata, d)[, used, drop = FALSE])
    structure(list(rows = rows, codes = rep(seq_len(G), nreps), d = d,
                   group = paste0("g", seq_len(G))), class = "quarvel_rows")
  }
  switch(setup$model,
         invwishart = draw(C_SimOneMVN_IW, list(par[1], setup$V)),
         # the mixture's generator prints its components' nus every time:
         # the study has said them once already
         mixture = {
           out <- NULL
           utils::capture.output(
             out <- draw(C_SimOneMVN_mxIW, list(par[1], setup$V, par[2:3])))
           out
         },
         invgamma = draw(C_SimOneNorm_IG, list(par[1], par[2])))
}

# The robust statistics of one data set (its rows, draw_study_dataset()):
# the series of the robust PoHT2 and PoUT2 at the levels, their
# per-rank curves and the fits' record (robust_info_names).
robust_dataset <- function(setup, dat) {
  s <- input_summaries(dat)
  d <- s$d
  G <- length(s$nreps)
  in_iw <- s$nreps > d & positive_definite_flags(s$cov, d, G)
  in_ig <- unname(is.finite(s$ss) & s$ss > 0)
  iw <- robust_study_prior(1L, stack_subset(s$cov, in_iw), s$nreps[in_iw],
                           d, setup$method)
  ig <- robust_study_prior(0L, s$ss[in_ig], s$nreps[in_ig], d, setup$method)
  st <- robust_group_statistics(s, iw$prior, ig$prior)
  p <- cbind(st$PoHT2_pval, st$PoUT2_pval)
  nonnull <- abs(setup$effects) > 0.001
  list(series = robust_level_series(p, nonnull, setup$levels),
       curve = robust_rank_curves(p, nonnull),
       info = c(iw$info, ig$info))
}

# A prior of one model (0: inverse-gamma on the sums of squares, 1:
# inverse-Wishart on the covariances) fitted as the analysis fits it, the
# robust fit from the single one; an inverse-Wishart fit on its bound
# stays single, as in the analysis.  The fits' warnings are not shown
# (a study reports whether its fits were verified in its result).
# list(prior, info): info as robust_info_names for this prior.
robust_study_prior <- function(model, stats, nreps, d, method) {
  if (length(nreps) < 2L) return(list(prior = NULL, info = rep(NA_real_, 4L)))
  prior <- withCallingHandlers({
    single <- if (model == 1L)
      fit_invwishart_native(stats, nreps, method, 0L, bound_warning = FALSE)
    else fit_invgamma_native(stats, nreps, d, method, 0L)
    if (model == 1L && isTRUE(single$on_bound)) single else
      robust_prior_fit(single, model, stats, nreps, d, method, 0L)
  }, warning = function(w) invokeRestart("muffleWarning"))
  robust <- inherits(prior, "quarvel_robust_prior")
  # a two-component prior that beat the single one but could not be
  # verified gave way to the single prior
  unverified <- robust && prior$outlier_fraction == 0 &&
    isTRUE(prior$lrt > robust_lrt_threshold)
  info <- c(if (robust) prior$n_outliers else 0,
            if (robust) prior$outlier_fraction else 0,
            if (robust) prior$outlier_scale else NA,
            isTRUE(prior$converged) && !unverified)
  list(prior = prior, info = as.double(info))
}

# Power and false-discovery proportion of each column of p under the
# step-up rule at every level (series 2s and 2s + 1 of statistic s, level
# l at column k * M + l + 1, as the native sums): a p-value that is NA is
# a test that is never rejected, and all G groups count as tests.
robust_level_series <- function(p, nonnull, levels) {
  G <- nrow(p)
  m1 <- sum(nonnull)
  out <- matrix(0, length(levels), 2L * ncol(p))
  for (s in seq_len(ncol(p))) {
    adj <- stats::p.adjust(p[, s], "BH", n = G)
    for (l in seq_along(levels)) {
      rejected <- !is.na(adj) & adj <= levels[l]
      n_rej <- sum(rejected)
      out[l, 2L * s - 1L] <- if (m1 > 0L) sum(rejected & nonnull) / m1 else 0
      out[l, 2L * s] <- if (n_rej > 0L) sum(rejected & !nonnull) / n_rej else 0
    }
  }
  as.vector(out)
}

# Power and false-discovery proportion of rejecting the i groups of
# smallest p-value, i = 1 ... G, per column of p (ties in the groups'
# order, NA last): the curves' columns power, FDP of each statistic.
robust_rank_curves <- function(p, nonnull) {
  G <- nrow(p)
  m1 <- sum(nonnull)
  i <- seq_len(G)
  as.vector(vapply(seq_len(ncol(p)), function(s) {
    hits <- cumsum(nonnull[order(p[, s], na.last = TRUE)])
    c(if (m1 > 0L) hits / m1 else rep(0, G), (i - hits) / i)
  }, numeric(2L * G)))
}

# What a robust study reports: the tables and curves of the robust PoHT2
# and PoUT2 as those of the designed statistics, and per data set the fits'
# outliers.
robust_study_results <- function(rb, G, M, lev, m1) {
  nsim <- nrow(rb$series)
  info <- rb$info
  colnames(info) <- robust_info_names
  fits <- as.data.frame(info)
  for (k in c("iw_outliers", "ig_outliers")) fits[[k]] <- as.integer(fits[[k]])
  for (k in c("iw_verified", "ig_verified")) fits[[k]] <- fits[[k]] != 0
  per_prior <- function(f) {
    c(invwishart = f(fits$iw_outliers, fits$iw_fraction, fits$iw_verified),
      invgamma = f(fits$ig_outliers, fits$ig_fraction, fits$ig_verified))
  }
  c(level_tables(rb$series, M, robust_stat_names, lev, m1),
    rank_curves(rb$curvesum, G, robust_stat_names, nsim, m1),
    list(fits = fits,
         mean_outliers = per_prior(function(n, pi, ok) mean(n)),
         with_component = per_prior(function(n, pi, ok) {
           sum(pi > 0, na.rm = TRUE)
         }),
         not_verified = per_prior(function(n, pi, ok) sum(!ok, na.rm = TRUE))))
}
