# Simulation studies of power and false discovery, and the single-data-set
# generators of the same three models.

#' Simulation studies of power and false discovery
#'
#' Each study draws `nsim` data sets of G = `length(effects)` groups under
#' one model, analyses every data set as [analyse_groups()] would (both
#' priors fitted from the all-zero start, the four statistics per group),
#' applies the Benjamini-Hochberg step-up rule at every level in `fdr`, and
#' averages, over the data sets, the power (share of non-null groups
#' rejected) and the false-discovery proportion (share of rejections that
#' are null groups, 0 when there are none) of each statistic, at each level
#' and along the list of groups ranked by p-value.
#'
#' The models: `study_invwishart()` draws every group's covariance matrix
#' from the inverse-Wishart law with parameter `nu` and scale matrix
#' \eqn{\Lambda = (V^\top V)^{-1}}{Lambda = (V'V)^-1} (so
#' \eqn{\Sigma_g^{-1}}{Sigma_g^-1} is Wishart with \eqn{\nu - d - 1}{nu - d - 1}
#' degrees of freedom and scale \eqn{V^\top V}{V'V}); `study_mixture()` draws
#' it, group by group, from one of two such laws: the second component, with
#' probability `w`, has \eqn{\nu_2 = Q(1 + \rho\kappa)}{nu_2 = Q(1 + rho
#' kappa)}, the first \eqn{\nu_1 = Q(1 + \kappa(1 - w)/(1 - w/\rho))}{nu_1 = Q(1
#' + kappa(1 - w)/(1 - w/rho))}, where \eqn{Q = 2d + 2}{Q = 2d + 2} and
#' \eqn{\kappa = \nu/Q - 1}{kappa = nu/Q - 1}, so that the mixture has the mean
#' covariance of the single law with `nu` (the routine prints \eqn{\nu_1}{nu_1},
#' \eqn{\nu_2}{nu_2} and the check value); `study_invgamma()` gives every group
#' one variance, inverse-gamma with `shape` and `scale`, shared by its d
#' independent coordinates.  Group g's replicates are normal with mean
#' `effects[g]` times \eqn{\delta}{delta}, where \eqn{\delta_r}{delta_r} is the
#' square root of the mean of the r-th diagonal element of the covariance matrix
#' (inverse-Wishart models) or of the variance (inverse-gamma model).  A group
#' is non-null when `abs(effects[g]) > 0.001`.
#'
#' While it runs, a study keeps a progress file in the working directory
#' (`getwd()`), named `"iterno"` followed by 8 random letters or digits: its
#' first line shows the latest data set's index and fitted priors.  The file
#' is left in place; its name is returned as `progress_file`.  Its 8 random
#' characters are the first draws of the run, so one `set.seed()`
#' reproduces a study exactly.
#'
#' @param nsim Number of simulated data sets (a whole number, 0 or more).
#' @param nu The inverse-Wishart parameter \eqn{\nu}{nu}, greater than
#'   \eqn{2d + 2}{2d + 2} (for the mixture, the reference \eqn{\nu}{nu}).
#' @param V The d x d invertible factor whose \eqn{V^\top V}{V'V} is the Wishart
#'   scale of \eqn{\Sigma_g^{-1}}{Sigma_g^-1}; it fixes d.
#' @param w Probability that a group's covariance comes from the second
#'   mixture component, in \[0, 1).
#' @param rho \eqn{(\nu_2 - Q)/(\nu - Q)}{(nu_2 - Q)/(nu - Q)}, positive and
#'   different from `w`; both component \eqn{\nu}{nu}'s must exceed \eqn{2d +
#'   2}{2d + 2}.
#' @param shape,scale Shape (greater than 1) and scale (positive) of the
#'   inverse-gamma law of the group variances.
#' @param d Dimension of the replicate vectors (inverse-gamma model).
#' @param effects True effect of each group, in units of \eqn{\delta}{delta};
#'   its length is the number of groups G (at least 2).
#' @param nreps Replicates per group: one count for all groups or one per
#'   group; each at least 2 and greater than d.
#' @param fdr False-discovery levels, strictly between 0 and 1.
#' @inheritParams fit_invgamma
#' @return An object of class `quarvel_study`: a list with `power` and
#'   `fdr` (levels by statistics: the sums over data sets divided by
#'   `nsim`), `power_curve` and `fdr_curve` (G by statistics: the same along
#'   the ranked list, row i standing for rejecting the i groups with the
#'   smallest p-values), `fits` (per data set: `iw_theta`, `nu`, `Lambda`
#'   (d x d x nsim), `ig_theta`, `shape`, `scale`), `optimiser` (the last
#'   fit's code and counts; `NA` when `nsim` is 0), `progress_file`, and the
#'   settings (`model`, `nsim`, `d`, `effects`, `nreps`, `levels`, `method`
#'   and the model's parameters).  It has `print` and `plot` methods.
#' @seealso [simulate_invwishart()] for one data set of the same models,
#'   [plot.quarvel_study()].
#' @examples
#' old <- setwd(tempdir())
#' set.seed(5)
#' st <- study_invwishart(nsim = 3, nu = 12, V = diag(2),
#'                        effects = c(rep(0, 45), rep(2, 15)), nreps = 4)
#' st
#' mx <- study_mixture(nsim = 2, nu = 12, V = diag(2), w = 0.3, rho = 2,
#'                     effects = c(rep(0, 45), rep(2, 15)), nreps = 4)
#' ig <- study_invgamma(nsim = 2, shape = 3, scale = 2, d = 2,
#'                      effects = c(rep(0, 45), rep(2, 15)), nreps = 4)
#' unlink(c(st$progress_file, mx$progress_file, ig$progress_file))
#' setwd(old)
#' @name studies
NULL

#' @rdname studies
#' @export
study_invwishart <- function(nsim, nu, V, effects, nreps,
                             fdr = c(0.01, 0.05, 0.1),
                             method = c("BFGS", "Nelder-Mead"), trace = 0) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  a <- check_study_common(nsim, effects, fdr, trace)
  V <- check_wishart_factor(V)
  d <- nrow(V)
  nu <- check_iw_nu(nu, d)
  nreps <- check_study_nreps(nreps, length(a$effects), d)
  check_study_size(a$nsim, length(a$effects), d, "V")
  run_study("invwishart", C_SimMVN_IW, a, d, nreps, method,
            list(as.double(nu), as.double(V)),
            list(nu = nu, V = V, Lambda = solve(crossprod(V))))
}

#' @rdname studies
#' @export
study_mixture <- function(nsim, nu, V, w, rho, effects, nreps,
                          fdr = c(0.01, 0.05, 0.1),
                          method = c("BFGS", "Nelder-Mead"), trace = 0) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  a <- check_study_common(nsim, effects, fdr, trace)
  V <- check_wishart_factor(V)
  d <- nrow(V)
  mix <- check_mixture(nu, w, rho, d)
  nreps <- check_study_nreps(nreps, length(a$effects), d)
  check_study_size(a$nsim, length(a$effects), d, "V")
  run_study("mixture", C_SimMVN_mxIW, a, d, nreps, method,
            list(as.double(mix$nu), as.double(V)),
            list(nu = mix$nu, V = V, Lambda = solve(crossprod(V)),
                 w = mix$w, rho = mix$rho, nu1 = mix$nu1, nu2 = mix$nu2),
            mixpar = c(mix$w, mix$rho))
}

#' @rdname studies
#' @export
study_invgamma <- function(nsim, shape, scale, d, effects, nreps,
                           fdr = c(0.01, 0.05, 0.1),
                           method = c("BFGS", "Nelder-Mead"), trace = 0) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  a <- check_study_common(nsim, effects, fdr, trace)
  shape <- check_number(shape, "shape", 1)
  scale <- check_number(scale, "scale", 0)
  d <- check_count(d, "d", 1L)
  nreps <- check_study_nreps(nreps, length(a$effects), d)
  check_study_size(a$nsim, length(a$effects), d, "d")
  run_study("invgamma", C_SimNorm_IG, a, d, nreps, method,
            list(shape, scale), list(shape = shape, scale = scale))
}

check_study_common <- function(nsim, effects, fdr, trace) {
  list(nsim = check_count(nsim, "nsim", 0L),
       effects = check_finite_vector(effects, "effects", 2L),
       fdr = check_fdr_levels(fdr), trace = check_trace(trace))
}

# Every group enters the inverse-Wishart fit of every data set, so every
# group needs more than d replicates (and at least 2).
check_study_nreps <- function(nreps, G, d) {
  nreps <- check_counts(nreps, "nreps", G, max(2, as.double(d) + 1))
  check_data_size(nreps, d)
}

# The native routines index one group's n_g * d values with ints.
check_data_size <- function(nreps, d) {
  if (max(as.double(nreps)) * d > 1e8)
    stop_arg("nreps", sprintf("at most %.0f replicates per group for d = %d",
                              floor(1e8 / d), d))
  nreps
}

# A study keeps every group's d x d covariance matrix, the fits' q x q
# Hessian and nsim fitted thetas in int-counted storage.
check_study_size <- function(nsim, G, d, dname) {
  check_mv_dim(d, dname)
  per_group <- max(as.double(d) * d, 8)
  check_int_size(G * per_group, "effects", sprintf(
    "of length at most %.0f for d = %d (one group per effect)",
    floor(.Machine$integer.max / per_group), d))
  q <- as.double(d) * (d + 1) / 2 + 1
  check_int_size(nsim * q, "nsim", sprintf("at most %.0f for d = %d",
                                           floor(.Machine$integer.max / q), d))
}

# The mixture's component parameters, as the native routines derive them.
check_mixture <- function(nu, w, rho, d) {
  Q <- 2 * d + 2
  nu <- check_number(nu, "nu", Q,
                     expected = sprintf("a single number greater than 2 * d + 2 = %d",
                                        as.integer(Q)))
  w <- check_number(w, "w", 0, 1, lower_open = FALSE,
                    expected = "a single probability in [0, 1)")
  rho <- check_number(rho, "rho", 0)
  if (rho == w) stop_arg("rho", "different from 'w'")
  kappa <- nu / Q - 1
  nu1 <- Q * (1 + kappa * (1 - w) / (1 - w / rho))
  nu2 <- Q * (1 + rho * kappa)
  if (!is.finite(nu1) || !is.finite(nu2) || nu1 <= Q || nu2 <= Q)
    stop(sprintf(paste("'w' and 'rho' must give both mixture components a nu",
                       "greater than 2 * d + 2 = %d (they give nu_1 = %g,",
                       "nu_2 = %g); 'rho' must exceed 'w'"), as.integer(Q),
                 nu1, nu2), call. = FALSE)
  list(nu = nu, w = w, rho = rho, nu1 = nu1, nu2 = nu2)
}

# Runs one study through its native driver.  model_args: the two
# model-specific arguments at positions 8 and 9; mixpar: the mixture's
# (w, rho), inserted after the true effects.
run_study <- function(model, entry, a, d, nreps, method, model_args,
                      settings, mixpar = NULL) {
  G <- length(a$effects)
  M <- length(a$fdr)
  q <- mv_npar(d)
  nsim <- a$nsim
  args <- c(list(entry, trace = a$trace, fail = NA_integer_,
                 fncount = NA_integer_, grcount = NA_integer_,
                 mask = rep(1L, q), method = method_code(method),
                 nsim = nsim),
            stats::setNames(model_args, c("p1", "p2")),
            list(dim = as.integer(d), nreps = nreps, ngroups = as.integer(G),
                 trueeff = a$effects))
  if (!is.null(mixpar)) args$mixpar <- as.double(mixpar)
  args <- c(args, list(mvfest = double(nsim * q), fest = double(2 * nsim),
                       fdrlevels = a$fdr, nlevels = as.integer(M),
                       fdrsum = double(8 * M), curvesum = double(8 * G),
                       NAOK = TRUE))
  before <- list.files(pattern = "^iterno")
  r <- tryCatch(do.call(.C, args), error = function(e)
    stop(sprintf(paste("the study stopped: %s (a fit fails like this on data",
                       "of a very large or very small scale; see 'V', 'nu',",
                       "'scale' and 'effects')"), conditionMessage(e)),
         call. = FALSE))
  if (!is.null(mixpar)) cat("\n")
  progress <- setdiff(list.files(pattern = "^iterno"), before)
  study_result(model, r, a, d, nreps, method, settings, G, M, q,
               if (length(progress) == 1L)
                 file.path(getwd(), progress) else NA_character_)
}

study_result <- function(model, r, a, d, nreps, method, settings, G, M, q,
                         progress) {
  nsim <- a$nsim
  per <- function(sums, rows, cols) {
    m <- matrix(sums, rows, 8L)[, cols, drop = FALSE]
    m <- if (nsim > 0L) m / nsim else m * NA_real_
    dimnames(m) <- list(NULL, stat_names)
    m
  }
  power <- per(r$fdrsum, M, c(1L, 3L, 5L, 7L))
  fdr <- per(r$fdrsum, M, c(2L, 4L, 6L, 8L))
  rownames(power) <- rownames(fdr) <- format(a$fdr)
  iw_theta <- matrix(r$mvfest, nsim, q, byrow = TRUE,
                     dimnames = list(NULL, mv_theta_names(d)))
  hyper <- lapply(seq_len(nsim), function(i) mv_hyper_native(iw_theta[i, ], d))
  ig_theta <- matrix(r$fest, nsim, 2L, byrow = TRUE,
                     dimnames = list(NULL, c("log(shape)", "log(scale)")))
  fits <- list(iw_theta = iw_theta,
               nu = vapply(hyper, `[[`, numeric(1), "nu"),
               Lambda = array(as.double(unlist(lapply(hyper, `[[`, "Lambda"))),
                              c(d, d, nsim)),
               ig_theta = ig_theta, shape = exp(ig_theta[, 1]),
               scale = exp(ig_theta[, 2]))
  optimiser <- c(convergence = r$fail, "function" = r$fncount,
                 gradient = if (method == "BFGS") r$grcount else NA_integer_)
  structure(c(list(model = model, power = power, fdr = fdr,
                   power_curve = per(r$curvesum, G, c(1L, 3L, 5L, 7L)),
                   fdr_curve = per(r$curvesum, G, c(2L, 4L, 6L, 8L)),
                   fits = fits, optimiser = optimiser,
                   progress_file = progress, nsim = nsim, d = d,
                   effects = a$effects, nreps = nreps, levels = a$fdr,
                   method = method),
              settings),
            class = "quarvel_study")
}

#' Methods for a simulation study
#'
#' `print` shows the study's settings, a table of power and observed false
#' discovery rate per level and statistic, and the average fitted priors;
#' `plot` draws, in base graphics, power and observed FDR against the
#' nominal level for the four statistics (with the diagonal as reference
#' for the FDR), and the per-rank power and FDR curves.
#'
#' @param x The result of [study_invwishart()], [study_mixture()] or
#'   [study_invgamma()].
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' old <- setwd(tempdir())
#' set.seed(6)
#' st <- study_invgamma(nsim = 3, shape = 3, scale = 2, d = 2,
#'                      effects = c(rep(0, 40), rep(2.5, 20)), nreps = 4,
#'                      fdr = c(0.05, 0.1, 0.2))
#' print(st)
#' plot(st)
#' unlink(st$progress_file)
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
                            "(nu = %s, w = %s, rho = %s: nu_1 = %s, nu_2 = %s)"),
                      format(x$nu, digits = digits), format(x$w),
                      format(x$rho), format(x$nu1, digits = digits),
                      format(x$nu2, digits = digits)),
    invgamma = sprintf("inverse-gamma variances (shape = %s, scale = %s)",
                       format(x$shape), format(x$scale)))
  cat(sprintf("Simulation study under %s\n", model))
  cat(sprintf("  %d data sets of %d groups (%d non-null), d = %d, %s fits\n",
              x$nsim, G, m1, x$d, x$method))
  if (x$nsim == 0L) {
    cat("  no data sets were simulated\n")
    return(invisible(x))
  }
  cat("\nPower (share of the non-null groups rejected) by FDR level:\n")
  print(data.frame(level = x$levels, x$power, check.names = FALSE),
        digits = digits, row.names = FALSE)
  cat("\nObserved FDR (mean share of rejections that are null) by level:\n")
  print(data.frame(level = x$levels, x$fdr, check.names = FALSE),
        digits = digits, row.names = FALSE)
  cat(sprintf("\nMean fitted priors: nu = %s; shape = %s, scale = %s\n",
              format(mean(x$fits$nu), digits = digits),
              format(mean(x$fits$shape), digits = digits),
              format(mean(x$fits$scale), digits = digits)))
  cat(sprintf("Last fit: code %d, %s\n", x$optimiser[["convergence"]],
              counts_text(x$optimiser[c("function", "gradient")])))
  if (!is.na(x$progress_file))
    cat(sprintf("Progress file: %s\n", x$progress_file))
  invisible(x)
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
  op <- graphics::par(mfrow = c(2, 2))
  on.exit({
    graphics::par(op)
    grDevices::dev.flush()
  })
  cols <- c("black", "red", "blue", "darkgreen")
  ltys <- 1:4
  draw <- function(xv, m, main, xlab, ylab, where, diagonal = FALSE) {
    ok <- is.finite(m)
    ylim <- if (where == "bottomright") c(0, 1) else
      if (any(ok)) range(c(0, m[ok], if (diagonal) xv)) else c(0, 1)
    graphics::matplot(xv, m, type = "l", col = cols, lty = ltys, lwd = 2,
                      ylim = ylim, main = main, xlab = xlab, ylab = ylab)
    if (diagonal) graphics::abline(0, 1, col = "grey", lty = 3)
    graphics::legend(where, legend = stat_names, col = cols, lty = ltys,
                     lwd = 2, bty = "n", cex = 0.8)
  }
  lev <- x$levels
  ord <- order(lev)
  draw(lev[ord], x$power[ord, , drop = FALSE], "Power", "nominal FDR level",
       "power", "bottomright")
  draw(lev[ord], x$fdr[ord, , drop = FALSE], "Observed FDR",
       "nominal FDR level", "observed FDR", "topleft", diagonal = TRUE)
  ranks <- seq_len(nrow(x$power_curve))
  draw(ranks, x$power_curve, "Power by rank", "groups rejected", "power",
       "bottomright")
  draw(ranks, x$fdr_curve, "FDR by rank", "groups rejected",
       "false-discovery proportion", "topleft")
  invisible(x)
}

#' Draw one data set of a simulation study's model
#'
#' Draws the groups' replicate vectors exactly the way the corresponding
#' study draws each of its data sets (see [studies] for the models), and
#' returns them in a form [analyse_groups()] takes directly: a list of
#' \eqn{n_g \times d}{n_g x d} matrices named `"g1"`, `"g2"`, ..., with the true
#' effects and the model as attributes.  A study draws 8 uniform numbers
#' for its progress file first, so with the same seed its first data set is
#' the one drawn here after `runif(8)`.
#'
#' @inheritParams studies
#' @param nreps Replicates per group (at least 2): one count or one per
#'   group.
#' @return A named list of numeric matrices, with attributes `effects` and
#'   `model`.
#' @examples
#' set.seed(7)
#' dat <- simulate_invwishart(nu = 10, V = diag(2), effects = c(0, 0, 2),
#'                            nreps = 3)
#' dat$g3
#' mx <- simulate_mixture(nu = 10, V = diag(2), w = 0.2, rho = 0.5,
#'                        effects = c(0, 1), nreps = c(3, 5))
#' ig <- simulate_invgamma(shape = 3, scale = 2, d = 1, effects = c(0, 1),
#'                         nreps = 4)
#' @name simulate_data
NULL

#' @rdname simulate_data
#' @export
simulate_invwishart <- function(nu, V, effects, nreps) {
  V <- check_wishart_factor(V)
  d <- nrow(V)
  nu <- check_iw_nu(nu, d)
  effects <- check_finite_vector(effects, "effects", 1L)
  nreps <- check_data_size(check_counts(nreps, "nreps", length(effects), 2L),
                           d)
  simulate_native("invwishart", C_SimOneMVN_IW,
                  list(as.double(nu), as.double(V)), d, nreps, effects)
}

#' @rdname simulate_data
#' @export
simulate_mixture <- function(nu, V, w, rho, effects, nreps) {
  V <- check_wishart_factor(V)
  d <- nrow(V)
  mix <- check_mixture(nu, w, rho, d)
  effects <- check_finite_vector(effects, "effects", 1L)
  nreps <- check_data_size(check_counts(nreps, "nreps", length(effects), 2L),
                           d)
  out <- simulate_native("mixture", C_SimOneMVN_mxIW,
                         list(as.double(mix$nu), as.double(V),
                              c(mix$w, mix$rho)), d, nreps, effects)
  cat("\n")
  out
}

#' @rdname simulate_data
#' @export
simulate_invgamma <- function(shape, scale, d, effects, nreps) {
  shape <- check_number(shape, "shape", 1)
  scale <- check_number(scale, "scale", 0)
  d <- check_count(d, "d", 1L)
  effects <- check_finite_vector(effects, "effects", 1L)
  nreps <- check_data_size(check_counts(nreps, "nreps", length(effects), 2L),
                           d)
  simulate_native("invgamma", C_SimOneNorm_IG, list(shape, scale), d, nreps,
                  effects)
}

simulate_native <- function(model, entry, model_args, d, nreps, effects) {
  G <- length(effects)
  nmax <- max(nreps)
  check_int_size(as.double(G) * nmax * d, "effects", sprintf(paste(
    "of length at most %.0f for %d replicates of dimension %d (the data set",
    "would have more values than an int can count)"),
    floor(.Machine$integer.max / (as.double(nmax) * d)), nmax, d))
  args <- c(list(entry), model_args,
            list(as.integer(d), nreps, as.integer(G), effects,
                 simdata = double(G * nmax * d)))
  r <- tryCatch(do.call(.C, args), error = function(e)
    stop(sprintf(paste("the study stopped: %s (a fit fails like this on data",
                       "of a very large or very small scale; see 'V', 'nu',",
                       "'scale' and 'effects')"), conditionMessage(e)),
         call. = FALSE))
  block <- nmax * d
  out <- lapply(seq_len(G), function(g) {
    vals <- r$simdata[(g - 1L) * block + seq_len(nreps[g] * d)]
    matrix(vals, nreps[g], d, byrow = TRUE)
  })
  names(out) <- paste0("g", seq_len(G))
  attr(out, "effects") <- effects
  attr(out, "model") <- model
  out
}
