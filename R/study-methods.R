# What a study returns: its data sets' results, their means with Monte
# Carlo standard errors, the fits' convergence; print, plot and pooling of
# studies.

fit_info_names <- c("iw_code", "iw_attempts", "iw_rescued", "iw_verified",
                    "iw_infinite", "ig_code", "ig_attempts", "ig_rescued",
                    "ig_verified", "ig_infinite", "ig_fncount", "ig_grcount")

# The means over the rows of x, the rows added one after another in their
# order (the order in which the native studies add their data sets), and
# NA for no rows.
mean_in_order <- function(x) {
  n <- nrow(x)
  if (n == 0L) return(rep(NA_real_, ncol(x)))
  s <- 0
  for (i in seq_len(n)) s <- s + x[i, ]
  s / n
}

# Monte Carlo standard errors of the means over the rows of x.
mc_se <- function(x) {
  n <- nrow(x)
  if (n < 2L) return(rep(NA_real_, ncol(x)))
  apply(x, 2L, stats::sd) / sqrt(n)
}

study_from_sets <- function(setup, sets, streams) {
  d <- setup$d
  G <- length(setup$effects)
  M <- length(setup$levels)
  nsim <- nrow(sets$series)
  m1 <- sum(abs(setup$effects) > 0.001)
  lev <- format(setup$levels)
  tables <- level_tables(sets$series, M, stat_names, lev, m1)
  curves <- rank_curves(sets$curvesum, G, stat_names, nsim, m1)

  iw_theta <- sets$iw_theta
  dimnames(iw_theta) <- list(NULL, mv_theta_names(d))
  hyper <- lapply(seq_len(nsim), function(i) mv_hyper_native(iw_theta[i, ], d))
  ig_theta <- sets$ig_theta
  dimnames(ig_theta) <- list(NULL, c("log(shape)", "log(scale)"))
  fits <- list(iw_theta = iw_theta,
               nu = vapply(hyper, `[[`, numeric(1), "nu"),
               Lambda = array(as.double(unlist(lapply(hyper, `[[`, "Lambda"))),
                              c(d, d, nsim)),
               ig_theta = ig_theta, shape = exp(ig_theta[, 1]),
               scale = exp(ig_theta[, 2]))

  info <- sets$fitinfo
  colnames(info) <- fit_info_names
  convergence <- as.data.frame(info)
  if (setup$method != "BFGS") convergence$ig_grcount <- NA_integer_
  last <- if (nsim > 0L) info[nsim, ] else
    stats::setNames(rep(NA_integer_, 12L), fit_info_names)
  optimiser <- c(convergence = last[["ig_code"]],
                 "function" = last[["ig_fncount"]],
                 gradient = if (setup$method == "BFGS") last[["ig_grcount"]]
                            else NA_integer_)

  structure(c(list(model = setup$model),
              tables[c("power", "fdr", "power_se", "fdr_se", "per_dataset")],
              curves,
              list(fits = fits, convergence = convergence,
                   reliability = fit_reliability(convergence),
                   scaledshape = shape_study_results(sets, d, G, M, lev, m1)),
              if (!is.null(sets$robust))
                list(robust = robust_study_results(sets$robust, G, M, lev,
                                                   m1)),
              list(datasets = data.frame(origin = sets$origin,
                                         index = sets$index,
                                         stringsAsFactors = FALSE),
                   optimiser = optimiser,
                   progress_file = if (is.null(sets$progress_file))
                     NA_character_ else sets$progress_file,
                   nsim = nsim, d = d, effects = setup$effects,
                   nreps = setup$nreps, levels = setup$levels,
                   method = setup$method, streams = streams),
              setup$settings,
              if (setup$model != "invgamma")
                list(Lambda = solve(crossprod(setup$settings$V)))),
            class = "quarvel_study", setup = setup, sets = sets)
}

# The tables of the statistics `stats` from every data set's native sums
# (series 2s and 2s + 1 are the power and the false-discovery proportion
# of statistic s; series k at level l is column k * M + l + 1): per data
# set (data sets x levels x statistics), their means and Monte Carlo SEs
# (levels x statistics).
level_tables <- function(series, M, stats, lev, m1) {
  nsim <- nrow(series)
  nstat <- length(stats)
  cols <- function(series_of_stat) {
    as.vector(outer(seq_len(M), series_of_stat * M, `+`))
  }
  per_set <- function(k) {
    array(series[, k, drop = FALSE], c(nsim, M, nstat),
          list(NULL, lev, stats))
  }
  power_ds <- per_set(cols(2L * seq_len(nstat) - 2L))
  if (m1 == 0L) power_ds[] <- NA_real_
  fdp_ds <- per_set(cols(2L * seq_len(nstat) - 1L))
  table_of <- function(v) matrix(v, M, nstat, dimnames = list(lev, stats))
  flat <- function(a) matrix(a, nsim, nstat * M)
  list(power = table_of(mean_in_order(flat(power_ds))),
       fdr = table_of(mean_in_order(flat(fdp_ds))),
       power_se = table_of(mc_se(flat(power_ds))),
       fdr_se = table_of(mc_se(flat(fdp_ds))),
       per_dataset = list(power = power_ds, fdp = fdp_ds))
}

# The per-rank power and FDR curves (G x statistics) from the native sums
# over the data sets (column 2s + 1 the power, 2s + 2 the false-discovery
# proportion of statistic s).
rank_curves <- function(curvesum, G, stats, nsim, m1) {
  nstat <- length(stats)
  curves <- matrix(curvesum, G, 2L * nstat)
  curve <- function(k) {
    m <- curves[, k, drop = FALSE]
    m <- if (nsim > 0L) m / nsim else m * NA_real_
    dimnames(m) <- list(NULL, stats)
    m
  }
  power_curve <- curve(2L * seq_len(nstat) - 1L)
  if (m1 == 0L) power_curve[] <- NA_real_
  list(power_curve = power_curve, fdr_curve = curve(2L * seq_len(nstat)))
}

# The statistics of the scaled-shape prior that a study adds to the
# designed four: the pooled one and its classical form.
shape_stat_names <- c("PoST2", "ST2")

shape_info_names <- c("code", "attempts", "rescued", "verified", "infinite",
                      "on_bound")

# What a study reports of the scaled-shape prior, fitted to every data set
# beside the designed priors: the tables and curves of PoST2 and ST2 as
# those of the designed statistics, the fitted priors and the fits'
# convergence.
shape_study_results <- function(sets, d, G, M, lev, m1) {
  nsim <- nrow(sets$ss_series)
  theta <- sets$ss_theta
  dimnames(theta) <- list(NULL, ss_theta_names(d))
  natural <- lapply(seq_len(nsim), function(i) {
    ss_natural(theta[i, ], d, infinite = is.infinite(theta[i, 1L]))
  })
  field <- function(name) vapply(natural, `[[`, numeric(1), name)
  stack <- function(name) {
    array(as.double(unlist(lapply(natural, `[[`, name))), c(d, d, nsim))
  }
  info <- sets$ss_info
  colnames(info) <- shape_info_names
  convergence <- as.data.frame(info)
  c(level_tables(sets$ss_series, M, shape_stat_names, lev, m1),
    rank_curves(sets$ss_curvesum, G, shape_stat_names, nsim, m1),
    list(fits = list(theta = theta, shape = field("shape"),
                     scale = field("scale"),
                     prior_variance = field("prior_variance"),
                     R = stack("R"), correlations = stack("correlations")),
         convergence = convergence,
         reliability = c(rescued = sum(convergence$rescued != 0L),
                         not_verified = sum(convergence$verified == 0L),
                         infinite = sum(convergence$infinite != 0L),
                         on_bound = sum(convergence$on_bound != 0L))))
}

# Per prior, the data sets whose fit needed a rescue, could not be
# verified, or reached the infinite-degrees-of-freedom limit.
fit_reliability <- function(conv) {
  count <- function(p) {
    field <- function(name) conv[[paste0(p, "_", name)]]
    c(rescued = sum(field("rescued") != 0L),
      not_verified = sum(field("verified") == 0L),
      infinite = sum(field("infinite") != 0L))
  }
  rbind(invwishart = count("iw"), invgamma = count("ig"))
}

#' Methods for a simulation study
#'
#' `print` shows the study's settings, tables of mean power and observed
#' false discovery rate per level and statistic with their Monte Carlo
#' standard errors (the four designed statistics, then the scaled-shape
#' statistics PoST2 and ST2, and for a study with `robust = TRUE` the
#' robust PoHT2 and PoUT2 with the outlier groups their fits found), the
#' average fitted priors and how many fits needed a rescue or could not be
#' verified; `plot` draws, in base graphics, power and observed FDR against
#' the nominal level for the six statistics (eight with the robust ones)
#' with error bars of 1.96 Monte Carlo standard errors (and the
#' nominal level, the diagonal y = x, as a wide grey line under the
#' observed FDR), and the per-rank power and FDR curves, with one legend
#' for the four panels below them.
#'
#' `c()` (or `rbind()`) pools studies of the same settings (model and its
#' parameters, effects, replicates, levels and method) into the study of
#' all their data sets, in the order given; a data set drawn from the same
#' stream twice (the same seed in both studies) is an error.  The means
#' and standard errors are those of the pooled data sets; the per-rank
#' curves are the pooled sums, equal to one run's up to rounding.  A study
#' saved by an earlier version of the package, without the scaled-shape
#' statistics, cannot be pooled, nor can a study with robust fits with one
#' without them.
#'
#' @param x,... For `print` and `plot`, `x` is the result of
#'   [study_invwishart()], [study_mixture()] or [study_invgamma()] and `...`
#'   is unused; for `c()` and `rbind()`, such results.
#' @param digits Significant digits to print.
#' @param deparse.level Unused.
#' @return `print` and `plot`: `x`, invisibly; `c()` and `rbind()`: the
#'   pooled study.
#' @examples
#' old <- setwd(tempdir())
#' set.seed(6)
#' st <- study_invgamma(nsim = 3, shape = 3, scale = 2, d = 2,
#'                      effects = c(rep(0, 40), rep(2.5, 20)), nreps = 4,
#'                      fdr = c(0.05, 0.1, 0.2))
#' print(st)
#' plot(st)
#' more <- study_invgamma(nsim = 2, shape = 3, scale = 2, d = 2,
#'                        effects = c(rep(0, 40), rep(2.5, 20)), nreps = 4,
#'                        fdr = c(0.05, 0.1, 0.2))
#' c(st, more)$nsim
#' unlink(c(st$progress_file, more$progress_file))
#' setwd(old)
#' @name study_methods
NULL

#' @rdname study_methods
#' @export
print.quarvel_study <- function(x, digits = 3, ...) {
  G <- length(x$effects)
  m1 <- sum(abs(x$effects) > 0.001)
  model <- switch(x$model,
    invwishart = sprintf("inverse-Wishart covariances (nu = %s)",
                         format(x$nu, digits = digits)),
    mixture = sprintf(paste("a two-component inverse-Wishart mixture",
                            "(nu = %s, w = %s, rho = %s:",
                            "nu_1 = %s, nu_2 = %s)"),
                      format(x$nu, digits = digits), format(x$w),
                      format(x$rho), format(x$nu1, digits = digits),
                      format(x$nu2, digits = digits)),
    invgamma = sprintf("inverse-gamma variances (shape = %s, scale = %s)",
                       format(x$shape), format(x$scale)))
  cat(sprintf("Simulation study under %s\n", model))
  cat(sprintf(paste("  %d data sets of %d groups (%d non-null), d = %d,",
                    "%s fits, %s\n"),
              x$nsim, G, m1, x$d, x$method, streams_text(x$streams)))
  if (x$nsim == 0L) {
    cat("  no data sets were simulated\n")
    return(invisible(x))
  }
  if (m1 == 0L) {
    cat("\nNo non-null groups: power is NA.\n")
  } else {
    cat("\nPower (share of the non-null groups rejected) by FDR level,",
        "mean (Monte Carlo SE):\n")
    print_mean_se(x$levels, x$power, x$power_se, digits)
  }
  cat("\nObserved FDR (mean share of rejections that are null) by level,",
      "mean (Monte Carlo SE):\n")
  print_mean_se(x$levels, x$fdr, x$fdr_se, digits)
  print_shape_study(x, m1, digits)
  if (!is.null(x$robust)) print_robust_study(x, m1, digits)
  cat(sprintf("\nMean fitted priors: nu = %s; shape = %s, scale = %s\n",
              format(mean(x$fits$nu), digits = digits),
              format(mean(x$fits$shape), digits = digits),
              format(mean(x$fits$scale), digits = digits)))
  ss <- x$scaledshape
  cat(sprintf("  scaled shape: shape a = %s, scale b = %s%s\n",
              format(mean(ss$fits$shape), digits = digits),
              format(mean(ss$fits$scale), digits = digits),
              mean_correlation_text(ss$fits$correlations, digits)))
  rel <- x$reliability
  cat(sprintf(paste("Fits needing a rescue: inverse-Wishart %d, inverse-gamma",
                    "%d; not verified: %d and %d (of %d data sets)\n"),
              rel["invwishart", "rescued"], rel["invgamma", "rescued"],
              rel["invwishart", "not_verified"],
              rel["invgamma", "not_verified"], x$nsim))
  cat(sprintf(paste("  scaled shape: %d needing a rescue, %d not verified,",
                    "%d of infinite shape\n"),
              ss$reliability[["rescued"]], ss$reliability[["not_verified"]],
              ss$reliability[["infinite"]]))
  cat(sprintf("Last fit: code %d, %s\n", x$optimiser[["convergence"]],
              counts_text(x$optimiser[c("function", "gradient")])))
  if (!is.na(x$progress_file))
    cat(sprintf("Progress file: %s\n", x$progress_file))
  invisible(x)
}

# The scaled-shape statistics' power and observed FDR, one table.
print_shape_study <- function(x, m1, digits) {
  cat("\nScaled-shape statistics (PoST2: pooled with the fitted scaled-shape",
      "prior;\nST2: its classical form), mean (Monte Carlo SE):\n")
  print_power_fdr(x$scaledshape, shape_stat_names, x$levels, m1, digits)
}

# The power and observed FDR of statistics 'names' from a study's block
# (power, fdr and their SEs, one column per statistic), level by level.
print_power_fdr <- function(block, names, levels, m1, digits) {
  m <- cbind(block$power, block$fdr)
  se <- cbind(block$power_se, block$fdr_se)
  colnames(m) <- c(paste(names, "power"), paste(names, "FDR"))
  print_mean_se(levels, m, se, digits)
  if (m1 == 0L) cat("(no non-null groups: power is NA)\n")
}

# The robust statistics' power and observed FDR, one table, and the
# outlier groups the robust fits found.
print_robust_study <- function(x, m1, digits) {
  rb <- x$robust
  cat("\nRobust statistics (PoHT2 and PoUT2 under the two-component",
      "priors),\nmean (Monte Carlo SE):\n")
  print_power_fdr(rb, robust_stat_names, x$levels, m1, digits)
  cat(sprintf(paste("  outlier groups per data set: inverse-Wishart %s,",
                    "inverse-gamma %s\n  an outlier component in %d and",
                    "%d of %d data sets; fits not verified: %d and %d\n"),
              format(rb$mean_outliers[["invwishart"]], digits = digits),
              format(rb$mean_outliers[["invgamma"]], digits = digits),
              rb$with_component[["invwishart"]],
              rb$with_component[["invgamma"]], x$nsim,
              rb$not_verified[["invwishart"]],
              rb$not_verified[["invgamma"]]))
}

# The fitted shapes' correlations averaged over the data sets: their range
# over the coordinate pairs ("" for d = 1).
mean_correlation_text <- function(cors, digits) {
  d <- dim(cors)[1L]
  if (d < 2L || dim(cors)[3L] == 0L) return("")
  mean_cor <- apply(cors, c(1L, 2L), mean)
  off <- mean_cor[upper.tri(mean_cor)]
  if (length(off) == 1L)
    return(sprintf(", correlation of R %s", format(off, digits = digits)))
  sprintf(", correlations of R from %s to %s",
          format(min(off), digits = digits), format(max(off), digits = digits))
}

streams_text <- function(streams) {
  switch(streams, single = "one stream",
         "per-dataset" = "one stream per data set",
         "streams of both kinds")
}

# A levels x statistics table of "mean (se)" cells.
print_mean_se <- function(levels, m, se, digits) {
  cell <- matrix(sprintf("%.*g (%.2g)", as.integer(digits), m, se),
                 nrow(m))
  cell[is.na(m)] <- "NA"
  out <- data.frame(level = levels, cell, check.names = FALSE)
  names(out)[-1L] <- colnames(m)
  print(out, row.names = FALSE, right = TRUE)
}

#' @rdname study_methods
#' @export
plot.quarvel_study <- function(x, ...) {
  if (x$nsim == 0L) {
    graphics::plot.new()
    graphics::title(main = "No data sets were simulated")
    return(invisible(x))
  }
  grDevices::dev.hold()
  # the bottom outer margin holds the one legend of the four panels, where
  # it hides no point of any
  op <- graphics::par(mfrow = c(2, 2), oma = c(2, 0, 0, 0))
  on.exit({
    graphics::par(op)
    grDevices::dev.flush()
  })
  # the designed statistics, the scaled-shape ones, the robust ones
  stats <- study_plot_stats(x)
  cols <- c("black", "red", "blue", "darkgreen", "purple", "darkorange",
            "brown", "deeppink")[seq_along(stats)]
  ltys <- c(1:6, 1:2)[seq_along(stats)]
  both <- function(name) {
    cbind(x[[name]], x$scaledshape[[name]], x$robust[[name]])
  }
  draw <- function(xv, m, main, xlab, ylab, se = NULL, diagonal = FALSE,
                   empty = "no values") {
    # proportions: the intervals stop at 0 and 1
    lo <- if (is.null(se)) m else pmax(m - 1.96 * se, 0)
    hi <- if (is.null(se)) m else pmin(m + 1.96 * se, 1)
    ok <- c(is.finite(lo), is.finite(hi))
    ylim <- if (any(ok)) range(c(0, lo[is.finite(lo)], hi[is.finite(hi)],
                               if (diagonal) xv)) else c(0, 1)
    graphics::matplot(xv, m, type = "n", ylim = ylim, main = main,
                      xlab = xlab, ylab = ylab)
    # the nominal level, under the curves and wide enough to show through
    if (diagonal) graphics::abline(0, 1, col = "grey70", lwd = 4)
    if (!any(is.finite(m))) {
      graphics::mtext(empty, side = 3, line = 0.3, cex = 0.7)
      return(invisible())
    }
    graphics::matlines(xv, m, type = if (is.null(se)) "l" else "b",
                       pch = 16, cex = 0.6, col = cols, lty = ltys, lwd = 2)
    if (!is.null(se)) draw_error_bars(xv, lo, hi, cols)
  }
  lev <- x$levels
  ord <- order(lev)
  rows <- function(m) m[ord, , drop = FALSE]
  no_power <- "NA: no non-null groups"
  draw(lev[ord], rows(both("power")), "Power", "nominal FDR level", "power",
       se = rows(both("power_se")), empty = no_power)
  draw(lev[ord], rows(both("fdr")), "Observed FDR", "nominal FDR level",
       "observed FDR", se = rows(both("fdr_se")), diagonal = TRUE)
  ranks <- seq_len(nrow(x$power_curve))
  draw(ranks, both("power_curve"), "Power by rank", "groups rejected",
       "power", empty = no_power)
  draw(ranks, both("fdr_curve"), "FDR by rank", "groups rejected",
       "false-discovery proportion")
  study_legend(stats, cols, ltys)
  invisible(x)
}

# The statistics a study's plot draws, in the order of its columns.
study_plot_stats <- function(x) {
  c(stat_names, shape_stat_names,
    if (!is.null(x$robust)) paste(robust_stat_names, "robust"))
}

# One legend for the page, in its bottom outer margin: the statistics'
# lines and the nominal level's diagonal.
study_legend <- function(stats, cols, ltys) {
  op <- graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0),
                      mar = c(0, 0, 0, 0), new = TRUE)
  on.exit(graphics::par(op))
  graphics::plot.new()
  graphics::legend("bottom", legend = c(stats, "nominal"),
                   col = c(cols, "grey70"), lty = c(ltys, 1),
                   lwd = c(rep(2, length(stats)), 4), horiz = TRUE,
                   bty = "n", cex = 0.8, seg.len = 2, xpd = NA)
}

# Vertical bars from lo to hi at xv, one series per column, each series
# nudged sideways a little (about the middle one) so that the bars of the
# statistics stay apart.
draw_error_bars <- function(xv, lo, hi, cols) {
  span <- diff(range(xv))
  nudge <- if (span > 0) span * 0.008 else 0.002
  for (k in seq_len(ncol(lo))) {
    ok <- is.finite(lo[, k]) & is.finite(hi[, k]) & hi[, k] > lo[, k]
    if (!any(ok)) next
    xs <- xv[ok] + (k - (ncol(lo) + 1) / 2) * nudge
    graphics::arrows(xs, lo[ok, k], xs, hi[ok, k], angle = 90, code = 3,
                     length = 0.03, col = cols[k])
  }
}

#' @rdname study_methods
#' @export
c.quarvel_study <- function(...) {
  studies <- list(...)
  if (!all(vapply(studies, inherits, logical(1), "quarvel_study")))
    stop("only simulation studies can be pooled with a study", call. = FALSE)
  if (length(studies) == 1L) return(studies[[1L]])
  specs <- lapply(studies, attr, "setup")
  key <- spec_key(specs[[1L]])
  if (!all(vapply(specs, function(s) identical(spec_key(s), key),
                  logical(1))))
    stop(paste("studies can be pooled only with the same model, model",
               "parameters, effects, replicates, levels and method, with",
               "robust fits in all or in none"),
         call. = FALSE)
  blocks <- lapply(studies, attr, "sets")
  if (!all(vapply(blocks, function(b) !is.null(b$ss_series), logical(1))))
    stop(paste("a study made by an earlier version of Quarvel (without the",
               "scaled-shape statistics) cannot be pooled with others: run",
               "it again"), call. = FALSE)
  sets <- bind_blocks(blocks)
  id <- paste(sets$origin, sets$index)
  if (anyDuplicated(id))
    stop(paste("the studies share data sets (they were drawn from the same",
               "seed): pooling them would count those data sets twice"),
         call. = FALSE)
  streams <- unique(vapply(studies, `[[`, character(1), "streams"))
  study_from_sets(specs[[1L]], sets,
                  if (length(streams) == 1L) streams else "mixed")
}

#' @rdname study_methods
#' @export
rbind.quarvel_study <- function(..., deparse.level = 1) {
  c.quarvel_study(...)
}
