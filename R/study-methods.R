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

  # series k of the native sums at level l is column k * M + l + 1
  cols <- function(series_of_stat) {
    as.vector(outer(seq_len(M), series_of_stat * M, `+`))
  }
  power_cols <- cols(c(0L, 2L, 4L, 6L))
  fdp_cols <- cols(c(1L, 3L, 5L, 7L))
  per_set <- function(k) {
    array(sets$series[, k, drop = FALSE], c(nsim, M, 4L),
          list(NULL, lev, stat_names))
  }
  power_ds <- per_set(power_cols)
  if (m1 == 0L) power_ds[] <- NA_real_
  fdp_ds <- per_set(fdp_cols)
  table_of <- function(v) matrix(v, M, 4L, dimnames = list(lev, stat_names))
  flat <- function(a) matrix(a, nsim, 4L * M)

  curves <- matrix(sets$curvesum, G, 8L)
  curve <- function(k) {
    m <- curves[, k, drop = FALSE]
    m <- if (nsim > 0L) m / nsim else m * NA_real_
    dimnames(m) <- list(NULL, stat_names)
    m
  }
  power_curve <- curve(c(1L, 3L, 5L, 7L))
  if (m1 == 0L) power_curve[] <- NA_real_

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

  structure(c(list(model = setup$model,
                   power = table_of(mean_in_order(flat(power_ds))),
                   fdr = table_of(mean_in_order(flat(fdp_ds))),
                   power_se = table_of(mc_se(flat(power_ds))),
                   fdr_se = table_of(mc_se(flat(fdp_ds))),
                   per_dataset = list(power = power_ds, fdp = fdp_ds),
                   power_curve = power_curve,
                   fdr_curve = curve(c(2L, 4L, 6L, 8L)),
                   fits = fits, convergence = convergence,
                   reliability = fit_reliability(convergence),
                   datasets = data.frame(origin = sets$origin,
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
#' standard errors, the average fitted priors and how many fits needed a
#' rescue or could not be verified; `plot` draws, in base graphics, power
#' and observed FDR against the nominal level for the four statistics with
#' error bars of 1.96 Monte Carlo standard errors (and the nominal level,
#' the diagonal y = x, as a wide grey line under the observed FDR), and the
#' per-rank power and FDR curves, with one legend for the four panels below
#' them.
#'
#' `c()` (or `rbind()`) pools studies of the same settings (model and its
#' parameters, effects, replicates, levels and method) into the study of
#' all their data sets, in the order given; a data set drawn from the same
#' stream twice (the same seed in both studies) is an error.  The means
#' and standard errors are those of the pooled data sets; the per-rank
#' curves are the pooled sums, equal to one run's up to rounding.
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
  cat(sprintf("\nMean fitted priors: nu = %s; shape = %s, scale = %s\n",
              format(mean(x$fits$nu), digits = digits),
              format(mean(x$fits$shape), digits = digits),
              format(mean(x$fits$scale), digits = digits)))
  rel <- x$reliability
  cat(sprintf(paste("Fits needing a rescue: inverse-Wishart %d, inverse-gamma",
                    "%d; not verified: %d and %d (of %d data sets)\n"),
              rel["invwishart", "rescued"], rel["invgamma", "rescued"],
              rel["invwishart", "not_verified"],
              rel["invgamma", "not_verified"], x$nsim))
  cat(sprintf("Last fit: code %d, %s\n", x$optimiser[["convergence"]],
              counts_text(x$optimiser[c("function", "gradient")])))
  if (!is.na(x$progress_file))
    cat(sprintf("Progress file: %s\n", x$progress_file))
  invisible(x)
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
  cols <- c("black", "red", "blue", "darkgreen")
  ltys <- 1:4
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
  draw(lev[ord], rows(x$power), "Power", "nominal FDR level", "power",
       se = rows(x$power_se), empty = no_power)
  draw(lev[ord], rows(x$fdr), "Observed FDR", "nominal FDR level",
       "observed FDR", se = rows(x$fdr_se), diagonal = TRUE)
  ranks <- seq_len(nrow(x$power_curve))
  draw(ranks, x$power_curve, "Power by rank", "groups rejected", "power",
       empty = no_power)
  draw(ranks, x$fdr_curve, "FDR by rank", "groups rejected",
       "false-discovery proportion")
  study_legend(cols, ltys)
  invisible(x)
}

# One legend for the page, in its bottom outer margin: the statistics'
# lines and the nominal level's diagonal.
study_legend <- function(cols, ltys) {
  op <- graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0),
                      mar = c(0, 0, 0, 0), new = TRUE)
  on.exit(graphics::par(op))
  graphics::plot.new()
  graphics::legend("bottom", legend = c(stat_names, "nominal"),
                   col = c(cols, "grey70"), lty = c(ltys, 1),
                   lwd = c(2, 2, 2, 2, 4), horiz = TRUE, bty = "n",
                   cex = 0.9, seg.len = 2.5, xpd = NA)
}

# Vertical bars from lo to hi at xv, one series per column, each series
# nudged sideways a little so that the bars of the statistics stay apart.
draw_error_bars <- function(xv, lo, hi, cols) {
  span <- diff(range(xv))
  nudge <- if (span > 0) span * 0.008 else 0.002
  for (k in seq_len(ncol(lo))) {
    ok <- is.finite(lo[, k]) & is.finite(hi[, k]) & hi[, k] > lo[, k]
    if (!any(ok)) next
    xs <- xv[ok] + (k - 2.5) * nudge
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
               "parameters, effects, replicates, levels and method"),
         call. = FALSE)
  sets <- bind_blocks(lapply(studies, attr, "sets"))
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
