# Analysis of a real data set: the groups' replicate vectors in, one row of
# statistics per group out.

stat_names <- c("PoHT2", "HT2", "PoUT2", "UT2")

#' Replicate vectors of many groups: accepted forms and summaries
#'
#' [analyse_groups()] and `group_summaries()` take the groups' replicate
#' vectors in any of these forms:
#' \describe{
#'   \item{a list of matrices}{one element per group, an \eqn{n_g \times d}
#'     numeric matrix whose rows are the group's replicate vectors (for
#'     d = 1 a numeric vector will do); the element names label the groups.
#'     This is what [simulate_invwishart()] and its siblings return.}
#'   \item{a matrix with a grouping}{an \eqn{n \times d} numeric matrix (or a
#'     vector, d = 1) of all replicate vectors, one per row, with `group` a
#'     vector or factor of length n saying which group each row belongs to.
#'     Every level of a factor is a group, unused levels included.}
#'   \item{a long data frame}{one row per replicate vector; `group` names the
#'     column holding the group labels and `values` the d numeric columns
#'     (by default every numeric column other than `group`).}
#'   \item{a features x samples matrix with a design}{a numeric matrix (or a
#'     `SummarizedExperiment`, `ExpressionSet` or `EList`) whose rows are the
#'     groups, with `unit` and `condition` saying which replicate unit and
#'     condition each sample (column) is, or the result of
#'     [replicate_vectors()]: each unit gives one replicate vector, its
#'     coordinates the conditions (see there).  The groups are the rows, in
#'     their order, labelled by the row names.}
#' }
#' A replicate vector with a missing value (`NA` or `NaN`) is left out of
#' its group, and so is a row whose group label is missing; infinite values
#' are an error.
#'
#' `group_summaries()` computes, with the routine the simulation studies use,
#' each group's mean vector, sample covariance matrix (divisor \eqn{n_g - 1})
#' and pooled sum of squares (the trace of \eqn{(n_g - 1) S_g}), the inputs
#' of [fit_invwishart()] and [fit_invgamma()].
#'
#' @param x The replicate vectors in one of the forms above.
#' @param group For a matrix or vector `x`: the group of each row.  For a
#'   data frame: the name of the group column.  Unused for a list.
#' @param values For a data frame: the names of the value columns.
#' @param unit,condition,baseline,samples,assay For a features x samples
#'   matrix or a container (a `SummarizedExperiment`, an `ExpressionSet` or a
#'   limma `EList`): the design, as for [replicate_vectors()].
#' @return `group_summaries()` returns a list with `group` (labels), `n`
#'   (replicates used per group), `mean` (G x d matrix), `cov` (d x d x G
#'   array; `NaN` for groups with fewer than 2 replicates), `ss` (pooled sums
#'   of squares), `d` and `dropped` (the number of replicate vectors left out
#'   for missing values).
#' @examples
#' # three forms of the same two groups of bivariate replicates
#' m1 <- matrix(c(1.2, 0.3, -0.4, 0.8, 0.1, 0.5), ncol = 2, byrow = TRUE)
#' m2 <- matrix(c(2.0, 1.1, 1.4, 0.2, 1.9, 0.9, 2.2, 1.6), ncol = 2,
#'              byrow = TRUE)
#' s1 <- group_summaries(list(a = m1, b = m2))
#' s2 <- group_summaries(rbind(m1, m2), group = rep(c("a", "b"), c(3, 4)))
#' long <- data.frame(gene = rep(c("a", "b"), c(3, 4)), rbind(m1, m2))
#' s3 <- group_summaries(long, group = "gene", values = c("X1", "X2"))
#' s1$cov[, , "b"]
#' identical(s1$cov, s3$cov)
#' @name group_data
NULL

#' @rdname group_data
#' @export
group_summaries <- function(x, group = NULL, values = NULL, unit = NULL,
                            condition = NULL, baseline = NULL, samples = NULL,
                            assay = NULL) {
  gl <- group_input(x, group, values, unit, condition, baseline, samples,
                    assay)
  input_summaries(gl)
}

# The groups' replicate vectors as one flat vector, replicate by replicate
# and group by group (the layout of tgroupsummary), with labels, counts and
# the number of replicate vectors dropped for missing values.
as_group_data <- function(x, group, values) {
  if (is.data.frame(x)) {
    rows <- data_frame_rows(x, group, values)
  } else if (is.list(x)) {
    if (!is.null(group) || !is.null(values))
      stop("'group' and 'values' are not used when 'x' is a list of matrices",
           call. = FALSE)
    return(list_group_data(x))
  } else if (is.numeric(x) && (is.matrix(x) || is.null(dim(x)))) {
    rows <- matrix_rows(x, group)
  } else {
    stop_arg("x", paste("a list of numeric matrices, a numeric matrix with",
                        "'group', or a data frame with 'group' and 'values'",
                        "columns"))
  }
  rows_group_data(rows$y, rows$group)
}

data_frame_rows <- function(x, group, values) {
  if (!is.character(group) || length(group) != 1L || !group %in% names(x))
    stop_arg("group", "the name of a column of 'x'")
  if (is.null(values)) {
    values <- setdiff(names(x)[vapply(x, is.numeric, logical(1))], group)
    if (length(values) == 0L)
      stop_arg("values", "given: 'x' has no numeric column besides 'group'")
  }
  if (!is.character(values) || length(values) < 1L ||
      !all(values %in% names(x)) || group %in% values)
    stop_arg("values", "the names of the value columns of 'x'")
  if (!all(vapply(x[values], is.numeric, logical(1))))
    stop_arg("values", "the names of numeric columns of 'x'")
  if (!is.atomic(x[[group]]))
    stop_arg("group", "the name of a column of 'x' holding labels (not a list column)")
  y <- as.matrix(x[values])
  storage.mode(y) <- "double"
  list(y = y, group = x[[group]])
}

matrix_rows <- function(x, group) {
  y <- if (is.matrix(x)) x else matrix(x, ncol = 1L)
  if (ncol(y) < 1L) stop_arg("x", "a matrix with at least one column")
  if (is.null(group) || length(group) != nrow(y) ||
      !(is.atomic(group) || is.factor(group)))
    stop_arg("group", sprintf("a vector or factor of length %d (one per row of 'x')",
                              nrow(y)))
  storage.mode(y) <- "double"
  list(y = y, group = group)
}

rows_group_data <- function(y, group) {
  if (any(is.infinite(y))) stop_arg("x", "free of infinite values")
  f <- if (is.factor(group)) group else factor(group)
  keep <- stats::complete.cases(y) & !is.na(f)
  dropped <- sum(!keep)
  y <- y[keep, , drop = FALSE]
  f <- f[keep]
  if (nlevels(f) < 1L) stop_arg("x", "data of at least one group")
  ord <- order(as.integer(f))
  n <- tabulate(as.integer(f), nbins = nlevels(f))
  list(y = as.vector(t(y[ord, , drop = FALSE])), n = n, d = ncol(y),
       group = levels(f), dropped = dropped)
}

list_group_data <- function(x) {
  G <- length(x)
  if (G < 1L) stop_arg("x", "a list of at least one group")
  ok <- vapply(x, function(m) is.numeric(m) && (is.matrix(m) || is.null(dim(m))),
               logical(1))
  if (!all(ok))
    stop_arg("x", sprintf("a list of numeric matrices (element %d is not)",
                          which(!ok)[1]))
  mats <- lapply(x, function(m) if (is.null(dim(m))) matrix(m, ncol = 1L) else m)
  dims <- vapply(mats, ncol, integer(1))
  if (dims[1] < 1L || any(dims != dims[1]))
    stop_arg("x", "a list of matrices with the same number (d >= 1) of columns")
  d <- dims[1]
  labels <- names(x)
  if (is.null(labels)) labels <- as.character(seq_len(G))
  labels[is.na(labels) | labels == ""] <- as.character(seq_len(G))[
    is.na(labels) | labels == ""]
  dropped <- 0L
  n <- integer(G)
  ys <- vector("list", G)
  for (g in seq_len(G)) {
    m <- mats[[g]]
    storage.mode(m) <- "double"
    if (any(is.infinite(m))) stop_arg("x", "free of infinite values")
    keep <- stats::complete.cases(m)
    dropped <- dropped + sum(!keep)
    n[g] <- sum(keep)
    ys[[g]] <- as.vector(t(m[keep, , drop = FALSE]))
  }
  list(y = unlist(ys, use.names = FALSE), n = n, d = d, group = labels,
       dropped = dropped)
}

# Per-group summaries by the studies' routine (tgroupsummary).
summaries_native <- function(gl) {
  G <- length(gl$n)
  d <- gl$d
  check_int_size(as.double(G) * d * d, "x", sprintf(paste(
    "data of fewer groups or columns: %d groups of dimension %d have %.0f",
    "covariance entries, more than %d"), G, d, as.double(G) * d * d,
    .Machine$integer.max))
  r <- .C(C_tgroupsummary, as.double(gl$y), as.integer(gl$n), as.integer(G),
          as.integer(d), means = double(G * d), covs = double(G * d * d),
          ss = double(G))
  list(group = gl$group, n = gl$n,
       mean = matrix(r$means, G, d, byrow = TRUE,
                     dimnames = list(gl$group, NULL)),
       cov = array(r$covs, c(d, d, G), dimnames = list(NULL, NULL, gl$group)),
       ss = stats::setNames(r$ss, gl$group), d = d, dropped = gl$dropped)
}

#' Test, for every group, whether its mean vector is zero
#'
#' The package's main function.  Given many groups of a few replicate
#' d-vectors each, it computes every group's summaries, fits the
#' inverse-Wishart prior on the covariance matrices ([fit_invwishart()]) and
#' the inverse-gamma prior on a common variance ([fit_invgamma()]) across
#' the groups (or takes priors given by the user), and returns for every
#' group four statistics for the hypothesis that its mean vector is zero,
#' each on the F scale with its p-value and Benjamini-Hochberg adjusted
#' p-value:
#' \describe{
#'   \item{PoHT2}{Hotelling's \eqn{T^2} with the group's scatter pooled with
#'     the fitted inverse-Wishart scale: \eqn{F(d, n_g + \nu - 2d - 1)}.}
#'   \item{HT2}{the classical Hotelling \eqn{T^2}: \eqn{F(d, n_g - d)}.}
#'   \item{PoUT2}{a common-variance statistic pooled with the fitted
#'     inverse-gamma prior: \eqn{F(d, d(n_g - 1) + 2a)}.  For d = 1 it is the
#'     square of the moderated t statistic with prior degrees of freedom
#'     \eqn{2a} and prior variance \eqn{b/a}.}
#'   \item{UT2}{the same common-variance statistic from the group alone:
#'     \eqn{F(d, d(n_g - 1))}.}
#' }
#' The statistics, the fits (from the all-zero start, every parameter free)
#' and their numbers are exactly those the simulation studies compute for a
#' data set, as both go through the same native routines.
#'
#' Real data has holes.  A replicate vector with a missing value is dropped
#' from its group.  A group with fewer than 2 replicates left is left out of
#' both fits and gets `NA` for all four statistics.  A group with
#' \eqn{n_g \le d}, or whose sample covariance matrix is singular, is left
#' out of the inverse-Wishart fit and gets `NA` for `HT2` (a warning says
#' how many); one whose sum of squares is 0 is left out of the
#' inverse-gamma fit and gets `NA` for `UT2`.  The analysis goes on with the
#' rest; `missing` in the result counts what was left out.  When fewer than
#' two groups are left for a fit, that prior is not fitted (with a warning)
#' and its pooled statistic is `NA`.
#'
#' @inheritParams group_summaries
#' @param prior_iw,prior_ig Priors to use instead of fitting them: an
#'   inverse-Wishart prior ([invwishart_prior()] or a fit from
#'   [fit_invwishart()]) and an inverse-gamma prior ([invgamma_prior()] or a
#'   fit from [fit_invgamma()]).  `NULL` (the default) fits them to the data.
#' @inheritParams fit_invgamma
#' @return An object of class `quarvel_analysis`: a list with `table`, a data
#'   frame with one row per group (`group`, `n`, `effect` — the mean
#'   component of largest magnitude, with its sign — and for each statistic
#'   `<stat>`, `<stat>_pval` and `<stat>_adj`, the adjusted p-values being
#'   `p.adjust(p, "BH")` over the groups that have one), `prior_iw` and
#'   `prior_ig` (the priors used), `in_fit_iw` and `in_fit_ig` (which groups
#'   entered each fit), `d`, `ngroups`, and `missing`, a list counting the
#'   replicate vectors dropped (`replicates`), the groups without statistics
#'   (`groups`) and the groups left out of each fit (`iw_fit`, `ig_fit`).
#'   It has `print`, `summary` and `plot` methods.
#' @seealso [group_data] for the input forms, [summary.quarvel_analysis()],
#'   [plot.quarvel_analysis()].
#' @examples
#' set.seed(3)
#' dat <- simulate_invwishart(nu = 12, V = diag(2),
#'                            effects = c(rep(0, 180), rep(2, 20)), nreps = 4)
#' res <- analyse_groups(dat)
#' res
#' summary(res, fdr = c(0.05, 0.1))
#' head(res$table[order(res$table$PoHT2_pval), ])
#' @export
analyse_groups <- function(x, group = NULL, values = NULL, prior_iw = NULL,
                           prior_ig = NULL, method = c("BFGS", "Nelder-Mead"),
                           trace = 0, unit = NULL, condition = NULL,
                           baseline = NULL, samples = NULL, assay = NULL) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  trace <- check_trace(trace)
  gl <- group_input(x, group, values, unit, condition, baseline, samples,
                    assay)
  d <- gl$d
  prior_iw <- check_prior_arg(prior_iw, "prior_iw", "invwishart", d)
  prior_ig <- check_prior_arg(prior_ig, "prior_ig", "invgamma", d)
  s <- input_summaries(gl)
  G <- length(s$n)

  has_var <- s$n >= 2L
  pd <- logical(G)
  pd[has_var] <- positive_definite_flags(s$cov[, , has_var, drop = FALSE],
                                         d, sum(has_var))
  in_iw <- has_var & s$n > d & pd
  in_ig <- unname(has_var & is.finite(s$ss) & s$ss > 0)
  warn_left_out(s$n, d, in_iw)

  if (is.null(prior_iw))
    prior_iw <- fit_or_warn(sum(in_iw), "inverse-Wishart", function() {
      check_mv_dim(d, "x")
      fit_invwishart_native(s$cov[, , in_iw, drop = FALSE], s$n[in_iw],
                            method, trace)
    })
  if (is.null(prior_ig))
    prior_ig <- fit_or_warn(sum(in_ig), "inverse-gamma", function()
      fit_invgamma_native(s$ss[in_ig], s$n[in_ig], d, method, trace))

  st <- group_statistics(s, prior_iw, prior_ig)
  st$values[!in_iw, c("HT2", "HT2_pval")] <- NA
  st$values[!in_ig, c("UT2", "UT2_pval")] <- NA
  table <- data.frame(group = s$group, n = s$n, effect = st$effect,
                      stringsAsFactors = FALSE)
  for (k in stat_names) {
    p <- st$values[, paste0(k, "_pval")]
    table[[k]] <- st$values[, k]
    table[[paste0(k, "_pval")]] <- p
    table[[paste0(k, "_adj")]] <- stats::p.adjust(p, "BH")
  }
  structure(list(table = table, prior_iw = prior_iw, prior_ig = prior_ig,
                 in_fit_iw = in_iw, in_fit_ig = in_ig, d = d, ngroups = G,
                 missing = list(replicates = s$dropped,
                                groups = sum(!has_var),
                                iw_fit = sum(!in_iw), ig_fit = sum(!in_ig))),
            class = "quarvel_analysis")
}

warn_left_out <- function(n, d, in_iw) {
  few <- sum(n < 2L)
  if (few > 0L)
    warning(sprintf(paste("%d group(s) with fewer than 2 replicates are left",
                          "out of both fits; their statistics are NA"), few),
            call. = FALSE)
  small <- sum(n >= 2L & n <= d)
  if (small > 0L)
    warning(sprintf(paste("%d group(s) with no more than d = %d replicates:",
                          "HT2 is NA for them and they are left out of the",
                          "inverse-Wishart fit"), small, d), call. = FALSE)
  singular <- sum(n > d & !in_iw)
  if (singular > 0L)
    warning(sprintf(paste("%d group(s) with a singular sample covariance",
                          "matrix: HT2 is NA for them and they are left out",
                          "of the inverse-Wishart fit"), singular),
            call. = FALSE)
}

fit_or_warn <- function(ngroups, what, fit) {
  if (ngroups >= 2L) {
    prior <- fit()
    if (prior$convergence != 0L)
      warning(sprintf("the %s fit did not converge (optimiser code %d)",
                      what, prior$convergence), call. = FALSE)
    return(prior)
  }
  warning(sprintf(paste("fewer than 2 groups are fit for the %s prior; it is",
                        "not fitted and its pooled statistic is NA"), what),
          call. = FALSE)
  NULL
}

# A user-given prior: a prior object of the right model (fitted or built
# with invgamma_prior()/invwishart_prior()) or a list with its elements.
check_prior_arg <- function(prior, name, model, d) {
  if (is.null(prior)) return(NULL)
  if (!is.list(prior))
    stop_arg(name, sprintf("NULL or an %s prior", model))
  if (inherits(prior, "quarvel_prior") && !identical(prior$model, model))
    stop_arg(name, sprintf("an %s prior (it is a prior of model %s)", model,
                           paste(format(prior$model), collapse = " ")))
  given <- tryCatch(
    if (model == "invgamma") invgamma_prior(prior$shape, prior$scale)
    else invwishart_prior(prior$nu, prior$Lambda),
    error = function(e) stop(sprintf("'%s': %s", name, conditionMessage(e)),
                             call. = FALSE))
  if (model == "invwishart" && nrow(given$Lambda) != d)
    stop_arg(name, sprintf("a prior for dimension d = %d (the data's)", d))
  if (inherits(prior, "quarvel_prior")) prior else given
}

# The four statistics of every group by the studies' routine (tgroupstats).
group_statistics <- function(s, prior_iw, prior_ig) {
  G <- length(s$n)
  d <- s$d
  nu <- if (is.null(prior_iw)) NaN else prior_iw$nu
  Lambda <- if (is.null(prior_iw)) rep(NaN, d * d) else prior_iw$Lambda
  shape <- if (is.null(prior_ig)) NaN else prior_ig$shape
  scale <- if (is.null(prior_ig)) NaN else prior_ig$scale
  r <- .C(C_tgroupstats, as.integer(s$n), as.integer(G), as.integer(d),
          as.double(t(s$mean)), as.double(s$cov), as.double(s$ss),
          as.double(nu), as.double(Lambda), as.double(shape),
          as.double(scale), effect = double(G), stats = double(8 * G),
          NAOK = TRUE)
  values <- matrix(r$stats, G, 8L)
  values[is.nan(values)] <- NA
  colnames(values) <- as.vector(rbind(stat_names, paste0(stat_names, "_pval")))
  effect <- r$effect
  effect[is.nan(effect)] <- NA
  list(effect = effect, values = values)
}

#' Methods for an analysis
#'
#' `print` shows the data's size, the priors, what was left out and the
#' groups with the smallest PoHT2 p-values; `summary` counts the
#' discoveries of each statistic (groups whose BH-adjusted p-value is at
#' most the level) at chosen false-discovery levels; `plot` draws, in base
#' graphics, the histograms of the four statistics' p-values (`type =
#' "pvalues"`) or each statistic against the group's effect (`type =
#' "effect"`).
#'
#' @param x,object The result of [analyse_groups()].
#' @param fdr False-discovery levels, strictly between 0 and 1.
#' @param top Number of groups to list.
#' @param type What to plot: `"pvalues"` or `"effect"`.
#' @param digits Significant digits to print.
#' @param ... Passed to [graphics::hist()] or [graphics::plot()] by `plot`;
#'   unused otherwise.
#' @return `print` and `plot` return `x` invisibly; `summary` an object of
#'   class `summary.quarvel_analysis` holding `discoveries`, a matrix of
#'   counts (levels by statistics).
#' @examples
#' set.seed(4)
#' dat <- simulate_invgamma(shape = 3, scale = 2, d = 2,
#'                          effects = c(rep(0, 90), rep(3, 10)), nreps = 4)
#' res <- analyse_groups(dat)
#' summary(res)
#' plot(res)
#' plot(res, type = "effect")
#' @name analysis_methods
NULL

#' @rdname analysis_methods
#' @export
print.quarvel_analysis <- function(x, top = 6, digits = 4, ...) {
  top <- check_count(top, "top", 0L)
  cat(sprintf("Quarvel analysis: %d groups of %d-dimensional replicates\n",
              x$ngroups, x$d))
  print_left_out(x$missing)
  cat("\n")
  print_prior_line(x$prior_iw, "inverse-Wishart", digits)
  print_prior_line(x$prior_ig, "inverse-gamma", digits)
  if (top > 0L) {
    tab <- x$table
    ord <- order(tab$PoHT2_pval, na.last = NA)
    show <- tab[utils::head(ord, top),
                c("group", "n", "effect", "PoHT2", "PoHT2_pval", "PoHT2_adj",
                  "PoUT2_pval", "PoUT2_adj")]
    if (nrow(show) > 0L) {
      cat(sprintf("\nGroups with the smallest PoHT2 p-values:\n"))
      print(show, digits = digits, row.names = FALSE)
    }
  }
  invisible(x)
}

print_left_out <- function(m) {
  if (m$replicates > 0L)
    cat(sprintf("  %d replicate vector(s) with missing values dropped\n",
                m$replicates))
  if (m$groups > 0L)
    cat(sprintf("  %d group(s) with fewer than 2 replicates (no statistics)\n",
                m$groups))
  if (m$iw_fit > 0L)
    cat(sprintf("  %d group(s) left out of the inverse-Wishart fit\n",
                m$iw_fit))
  if (m$ig_fit > 0L)
    cat(sprintf("  %d group(s) left out of the inverse-gamma fit\n",
                m$ig_fit))
}

print_prior_line <- function(prior, what, digits) {
  if (is.null(prior)) {
    cat(sprintf("No %s prior (too few groups to fit it)\n", what))
    return(invisible())
  }
  print(prior, digits = digits)
}

#' @rdname analysis_methods
#' @export
summary.quarvel_analysis <- function(object, fdr = c(0.01, 0.05, 0.1), ...) {
  fdr <- check_fdr_levels(fdr)
  disc <- vapply(stat_names, function(k) {
    adj <- object$table[[paste0(k, "_adj")]]
    vapply(fdr, function(a) sum(adj <= a, na.rm = TRUE), integer(1))
  }, integer(length(fdr)))
  disc <- matrix(disc, length(fdr), 4L,
                 dimnames = list(FDR = format(fdr), statistic = stat_names))
  tested <- vapply(stat_names, function(k)
    sum(!is.na(object$table[[paste0(k, "_pval")]])), integer(1))
  structure(list(discoveries = disc, tested = tested,
                 ngroups = object$ngroups, d = object$d),
            class = "summary.quarvel_analysis")
}

#' @rdname analysis_methods
#' @export
print.summary.quarvel_analysis <- function(x, ...) {
  cat(sprintf("Discoveries (BH-adjusted p-value <= level) among %d groups:\n",
              x$ngroups))
  print(x$discoveries)
  if (any(x$tested < x$ngroups)) {
    cat("Groups with a p-value:\n")
    print(x$tested)
  }
  invisible(x)
}

#' @rdname analysis_methods
#' @export
plot.quarvel_analysis <- function(x, type = c("pvalues", "effect"), ...) {
  type <- check_choice(type, "type", c("pvalues", "effect"))
  grDevices::dev.hold()
  op <- graphics::par(mfrow = c(2, 2))
  on.exit({
    graphics::par(op)
    grDevices::dev.flush()
  })
  tab <- x$table
  for (k in stat_names) {
    if (type == "pvalues") {
      p <- tab[[paste0(k, "_pval")]]
      if (all(is.na(p))) {
        graphics::plot.new()
        graphics::title(main = sprintf("%s: no p-values", k))
      } else {
        graphics::hist(p, breaks = seq(0, 1, by = 0.05), main = k,
                       xlab = "p-value", ...)
      }
    } else {
      stat <- tab[[k]]
      if (all(is.na(stat))) {
        graphics::plot.new()
        graphics::title(main = sprintf("%s: no values", k))
      } else {
        graphics::plot(tab$effect, stat, main = k, xlab = "effect",
                       ylab = sprintf("%s (F scale)", k), ...)
      }
    }
  }
  invisible(x)
}
