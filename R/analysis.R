# Analysis of a real data set: the groups' replicate vectors in, one row of
# statistics per group out.

stat_names <- c("PoHT2", "HT2", "PoUT2", "UT2")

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
#'   \item{PoHT2}{Hotelling's \eqn{T^2}{T^2} with the group's scatter pooled
#'     with the fitted inverse-Wishart scale: \eqn{F(d, n_g + \nu - 2d -
#'     1)}{F(d, n_g + nu - 2d - 1)}.}
#'   \item{HT2}{the classical Hotelling \eqn{T^2}{T^2}:
#'     \eqn{F(d, n_g - d)}{F(d, n_g - d)}.}
#'   \item{PoUT2}{a common-variance statistic pooled with the fitted
#'     inverse-gamma prior: \eqn{F(d, d(n_g - 1) + 2a)}{F(d, d(n_g - 1) + 2a)}.
#'     For d = 1 it is the square of the moderated t statistic with prior
#'     degrees of freedom \eqn{2a}{2a} and prior variance \eqn{b/a}{b/a}.}
#'   \item{UT2}{the same common-variance statistic from the group alone:
#'     \eqn{F(d, d(n_g - 1))}{F(d, d(n_g - 1))}.}
#' }
#' The statistics are those the simulation studies compute for a data set,
#' through the same native routines; the fits are verified and reach the
#' studies' optimum to the optimiser's tolerance (they start from moment
#' estimates, the studies from zeros), or report infinite prior df.
#'
#' Real data has holes.  A replicate vector with a missing value is dropped
#' from its group.  A group with fewer than 2 replicates left is left out of
#' both fits and gets `NA` for all four statistics.  A group with
#' \eqn{n_g \le d}{n_g <= d}, or whose sample covariance matrix is singular, is
#' left out of the inverse-Wishart fit and gets `NA` for `HT2` (a warning says
#' how many); one whose sum of squares is 0 is left out of the
#' inverse-gamma fit and gets `NA` for `UT2`.  The analysis goes on with the
#' rest; `missing` in the result counts what was left out.  When fewer than
#' two groups are left for a fit, that prior is not fitted (with a warning)
#' and its pooled statistic is `NA`.
#'
#' @section Size limits:
#' Fitting the inverse-Wishart prior takes d up to 64, and the groups in
#' that fit are held to the replicate limit of [fit_invwishart()]; larger
#' data stop with an error.
#' With a given `prior_iw` any d works.
#'
#' @inheritParams group_summaries
#' @param prior_iw,prior_ig Priors to use instead of fitting them: an
#'   inverse-Wishart prior ([invwishart_prior()] or a fit from
#'   [fit_invwishart()]) and an inverse-gamma prior ([invgamma_prior()] or a
#'   fit from [fit_invgamma()]).  `NULL` (the default) fits them to the data.
#' @inheritParams fit_invgamma
#' @return An object of class `quarvel_analysis`: a list with `table`, a data
#'   frame with one row per group in the input's order, its row names the
#'   group labels (`group`; the annotation columns of a container, see
#'   [analysis_methods]; `nreps`; the mean vector's coordinates, named
#'   `mean_<condition>` made syntactic, or `mean1`, ..., `mean<d>` (`mean`
#'   for d = 1) without names; for a features x samples input `AveExpr`,
#'   each feature's average of the raw values of the samples the design
#'   uses, missing values left out; `effect` — the mean component of
#'   largest magnitude, with its sign — and for each statistic `<stat>`,
#'   `<stat>_pval` and `<stat>_adj`, the adjusted p-values being
#'   `p.adjust(p, "BH")` over the groups that have one; the replicate counts
#'   are still reached as `n`, with a deprecation warning), `prior_iw` and
#'   `prior_ig` (the priors used), `in_fit_iw` and `in_fit_ig` (which
#'   groups entered each fit), `conditions` (the coordinates' names, or
#'   `NULL`), `annotation` (the annotation columns as in the table, one row
#'   per group, or `NULL`), `label_column` (the name of its column of gene
#'   symbols, or `NULL`), `variances` (G x d, the diagonals of
#'   the sample covariance matrices) and `ss` (pooled sums of squares), the
#'   summaries the QQ plot compares with the priors, `d` and `ngroups`
#'   (integers), and `missing`, a list counting the replicate vectors
#'   dropped (`replicates`), the groups without statistics (`groups`) and
#'   the groups left out of each fit (`iw_fit`, `ig_fit`).  It has `print`,
#'   `summary`, `plot`, `as.data.frame`, `head`, `tail`, `format` and `dim`
#'   methods; [top_groups()] ranks it, [coordinate_tests()] follows each
#'   coordinate up and [write_results()] writes it to a file.
#' @seealso [group_data] for the input forms, [top_groups()] for the ranked
#'   table, [summary.quarvel_analysis()], [plot.quarvel_analysis()].
#' @examples
#' set.seed(3)
#' dat <- simulate_invwishart(nu = 12, V = diag(2),
#'                            effects = c(rep(0, 180), rep(2, 20)), nreps = 4)
#' res <- analyse_groups(dat)
#' res
#' summary(res, fdr = c(0.05, 0.1))
#' top_groups(res, n = 5)
#' head(as.data.frame(res))
#' @export
analyse_groups <- function(x, group = NULL, values = NULL, prior_iw = NULL,
                           prior_ig = NULL, method = c("BFGS", "Nelder-Mead"),
                           trace = 0, unit = NULL, condition = NULL,
                           baseline = NULL, samples = NULL, assay = NULL) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  trace <- check_trace(trace)
  gl <- group_input(x, group, values, unit, condition, baseline, samples,
                    assay)
  analyse_group_data(gl, prior_iw, prior_ig, method, trace)
}

# The analysis of the replicate vectors group_input() has read, whatever
# form they came in.
analyse_group_data <- function(gl, prior_iw, prior_ig, method, trace) {
  d <- gl$d
  prior_iw <- check_prior_arg(prior_iw, "prior_iw", "invwishart", d)
  prior_ig <- check_prior_arg(prior_ig, "prior_ig", "invgamma", d)
  s <- input_summaries(gl)
  check_summaries_range(s)
  warn_means_against_zero(gl, s)
  G <- length(s$nreps)
  nreps <- s$nreps

  has_var <- nreps >= 2L
  pd <- logical(G)
  pd[has_var] <- positive_definite_flags(stack_subset(s$cov, has_var),
                                         d, sum(has_var))
  in_iw <- has_var & nreps > d & pd
  in_ig <- unname(has_var & is.finite(s$ss) & s$ss > 0)
  warn_left_out(nreps, d, in_iw)

  if (is.null(prior_iw))
    prior_iw <- fit_or_warn(sum(in_iw), "inverse-Wishart", function() {
      check_mv_dim(d, "x")
      check_mv_reps(nreps[in_iw], d, "x", "groups of at most")
      fit_invwishart_native(stack_subset(s$cov, in_iw), nreps[in_iw],
                            method, trace)
    })
  if (is.null(prior_ig))
    prior_ig <- fit_or_warn(sum(in_ig), "inverse-gamma", function() {
      fit_invgamma_native(s$ss[in_ig], nreps[in_ig], d, method, trace)
    })

  st <- group_statistics(s, prior_iw, prior_ig)
  st$HT2[!in_iw] <- NA
  st$HT2_pval[!in_iw] <- NA
  st$UT2[!in_ig] <- NA
  st$UT2_pval[!in_ig] <- NA
  variances <- coordinate_variances(s)
  s$cov <- NULL  # no longer needed: a large share of the peak memory
  annotation <- table_annotation(gl[["annotation"]],
                                 table_columns(colnames(s$mean), d))
  table <- result_table(s, st, annotation, gl[["average"]])
  if (!is.null(annotation)) row.names(annotation) <- row.names(table)
  structure(list(table = table, prior_iw = prior_iw,
                 prior_ig = prior_ig, in_fit_iw = in_iw, in_fit_ig = in_ig,
                 conditions = colnames(s$mean), annotation = annotation,
                 label_column = label_column(annotation),
                 variances = variances, ss = unname(s$ss),
                 d = as.integer(d), ngroups = as.integer(G),
                 missing = list(replicates = s$dropped,
                                groups = sum(!has_var),
                                iw_fit = sum(!in_iw), ig_fit = sum(!in_ig))),
            class = "quarvel_analysis")
}

# Each group's sample variances (the diagonals of S_g), G x d.
coordinate_variances <- function(s) {
  d <- s$d
  G <- length(s$nreps)
  v <- matrix(s$cov, d * d, G)[seq(1L, d * d, by = d + 1L), , drop = FALSE]
  matrix(t(v), G, d, dimnames = list(NULL, colnames(s$mean)))
}

# One row per group, in the input's order, named by the group labels: the
# label, the annotation (design inputs from a container), the replicates
# used, the mean vector's coordinates, the average of the raw values
# (design inputs), the effect and the four statistics with their p-values
# and BH-adjusted p-values.
result_table <- function(s, st, annotation = NULL, average = NULL) {
  G <- length(s$nreps)
  mean_cols <- mean_column_names(colnames(s$mean), s$d)
  table <- data.frame(group = s$group, stringsAsFactors = FALSE)
  for (k in names(annotation)) table[[k]] <- annotation[[k]]
  table$nreps <- s$nreps
  # column j of the means, unnamed, without a copy of the whole matrix
  for (j in seq_along(mean_cols))
    table[[mean_cols[j]]] <- s$mean[(j - 1) * G + seq_len(G)]
  if (!is.null(average)) table$AveExpr <- average
  table$effect <- st$effect
  for (k in stat_names) {
    p <- st[[paste0(k, "_pval")]]
    table[[k]] <- st[[k]]
    table[[paste0(k, "_pval")]] <- p
    table[[paste0(k, "_adj")]] <- bh_adjusted(p)
  }
  attr(table, "row.names") <- group_row_names(s$group)
  class(table) <- c("quarvel_table", "data.frame")
  table
}

# Every name the table's own columns may take, which annotation columns
# must not hide ("n" is the replicate counts' old name).
table_columns <- function(conditions, d) {
  c("group", "nreps", "n", mean_column_names(conditions, d), "AveExpr",
    "effect", as.vector(rbind(stat_names, paste0(stat_names, "_pval"),
                              paste0(stat_names, "_adj"))))
}

# The coordinates' columns: mean_<condition> made syntactic and unique
# (mean_36h, mean_a.b for a condition "a b"), or mean1, ..., meand (mean
# when d = 1) for coordinates without a name.  The prefix keeps them apart
# from the table's other columns whatever the conditions are called.
mean_column_names <- function(conditions, d) {
  default <- if (d == 1L) "mean" else paste0("mean", seq_len(d))
  if (is.null(conditions)) return(default)
  unnamed <- is.na(conditions) | conditions == ""
  named <- make.names(paste0("mean_", conditions))
  make.unique(ifelse(unnamed, default, named))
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
    return(fit())   # an unverified fit warns by itself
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
    given_prior(prior, model),
    error = function(e) {
      stop(sprintf("'%s': %s", name, conditionMessage(e)), call. = FALSE)
    })
  if (model == "invwishart" && nrow(given$mean_cov) != d)
    stop_arg(name, sprintf("a prior for dimension d = %d (the data's)", d))
  if (inherits(prior, "quarvel_prior")) prior else given
}

# The four statistics of every group by the studies' routine (groupstats,
# as tgroupstats runs it), in one native pass: a list of the columns
# effect, PoHT2, PoHT2_pval, ..., UT2_pval, NaN made NA, which the table
# takes over without copies.
group_statistics <- function(s, prior_iw, prior_ig) {
  d <- s$d
  nu <- if (is.null(prior_iw)) NaN else prior_iw$nu
  Lambda <- if (is.null(prior_iw)) rep(NaN, d * d) else iw_stat_scale(prior_iw)
  shape <- if (is.null(prior_ig)) NaN else prior_ig$shape
  scale <- if (is.null(prior_ig)) NaN else ig_stat_scale(prior_ig)
  .Call(C_group_statistics_columns, as.integer(s$nreps),
        as_double_array(s$mean), as_double_array(s$cov),
        as_double_array(s$ss), as.double(nu), as.double(Lambda),
        as.double(shape), as.double(scale))
}
