# Methods of an analysis result: the ranked table, the result as a data
# frame, printing and summaries.

#' The top-ranked groups of an analysis
#'
#' In the manner of limma's `topTable()`: the groups sorted by the chosen
#' statistic's p-value (smallest first; ties by the larger statistic, then
#' in the input's order; groups without a p-value last), the first `n` of
#' them with their mean vectors, replicate counts, statistic, p-value and
#' Benjamini-Hochberg adjusted p-value.
#'
#' @param x The result of [analyse_groups()].
#' @param n Number of groups to return: a whole number, or `Inf` for all.
#' @param by The statistic to rank by: `"PoHT2"`, `"HT2"`, `"PoUT2"` or
#'   `"UT2"`.
#' @param fdr Only groups whose adjusted p-value is at most `fdr` are
#'   returned: a level in (0, 1]; the default 1 keeps every group.
#' @return A data frame with columns `group`, `nreps`, one column per
#'   coordinate of the mean vector, named after the conditions (the value
#'   columns of a data frame, the column names of the matrices, otherwise
#'   `mean1`, `mean2`, ...), and the statistic, its p-value and adjusted
#'   p-value (`<by>`, `<by>_pval`, `<by>_adj`).  Its row names are the
#'   groups' positions in the input.
#' @seealso [analyse_groups()], [as.data.frame.quarvel_analysis()] for
#'   every group in the input's order.
#' @examples
#' set.seed(5)
#' dat <- simulate_invwishart(nu = 10, V = diag(2),
#'                            effects = c(rep(0, 90), rep(2, 10)), nreps = 4)
#' res <- analyse_groups(dat)
#' top_groups(res)
#' top_groups(res, n = Inf, by = "PoUT2", fdr = 0.05)
#' @export
top_groups <- function(x, n = 10, by = "PoHT2", fdr = 1) {
  if (!inherits(x, "quarvel_analysis"))
    stop_arg("x", "the result of analyse_groups()")
  if (!(identical(n, Inf) || is_number(n) && n >= 0 && n == round(n)))
    stop_arg("n", "a single whole number of at least 0, or Inf")
  by <- check_choice(by, "by", stat_names)
  fdr <- check_number(fdr, "fdr", 0, 1, upper_open = FALSE,
                      expected = "a single level greater than 0 and at most 1")
  tab <- as.data.frame(x)
  cols <- paste0(by, c("", "_pval", "_adj"))
  ord <- rank_order(tab, by)
  if (fdr < 1) ord <- ord[which(tab[[cols[3]]][ord] <= fdr)]
  ord <- utils::head(ord, min(n, length(ord)))
  tab[ord, c("group", "nreps", mean_column_names(x$conditions, x$d), cols),
      drop = FALSE]
}

# Smallest p-value first, then the larger statistic, then input order;
# groups without a p-value last.
rank_order <- function(tab, by) {
  p <- tab[[paste0(by, "_pval")]]
  order(p, -tab[[by]], seq_along(p), na.last = TRUE)
}

#' Methods for an analysis
#'
#' `print` shows the data's size, the priors, what was left out and the
#' groups with the smallest PoHT2 p-values; `summary` counts the
#' discoveries of each statistic (groups whose BH-adjusted p-value is at
#' most the level) at chosen false-discovery levels.  `as.data.frame` gives
#' the table of all groups, one row per group in the input's order; `head`,
#' `tail`, `format` and `dim` treat the analysis as that table.  The plots
#' are described in [plot.quarvel_analysis()], the ranked table in
#' [top_groups()].
#'
#' @param x,object The result of [analyse_groups()].
#' @param fdr False-discovery levels, strictly between 0 and 1.
#' @param top Number of groups to list.
#' @param digits Significant digits to print.
#' @param n For `head` and `tail`: the number of rows (negative: all but
#'   that many), as for a data frame.
#' @param row.names,optional Unused; for compatibility with the generic.
#' @param ... Passed on to the data frame's method by `head`, `tail` and
#'   `format`; unused otherwise.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.quarvel_analysis` holding `discoveries`, a matrix of counts
#'   (levels by statistics).  `as.data.frame` returns a data frame with
#'   columns `group`, `nreps`, the mean vector's coordinates (named as in
#'   [top_groups()]), `effect` and, for each statistic, `<stat>`,
#'   `<stat>_pval` and `<stat>_adj`; `head`, `tail` and `format` return
#'   what they return for that data frame, `dim` its dimensions.
#' @examples
#' set.seed(4)
#' dat <- simulate_invgamma(shape = 3, scale = 2, d = 2,
#'                          effects = c(rep(0, 90), rep(3, 10)), nreps = 4)
#' res <- analyse_groups(dat)
#' summary(res)
#' head(res, 3)
#' tab <- as.data.frame(res)
#' dim(res)
#' @name analysis_methods
NULL

#' @rdname analysis_methods
#' @export
as.data.frame.quarvel_analysis <- function(x, row.names = NULL,
                                           optional = FALSE, ...) {
  tab <- x$table
  class(tab) <- "data.frame"
  tab
}

#' @rdname analysis_methods
#' @export
head.quarvel_analysis <- function(x, n = 6L, ...) {
  utils::head(as.data.frame(x), n, ...)
}

#' @rdname analysis_methods
#' @export
tail.quarvel_analysis <- function(x, n = 6L, ...) {
  utils::tail(as.data.frame(x), n, ...)
}

#' @rdname analysis_methods
#' @export
format.quarvel_analysis <- function(x, ...) {
  format(as.data.frame(x), ...)
}

#' @rdname analysis_methods
#' @export
dim.quarvel_analysis <- function(x) {
  dim(x$table)
}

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
    tab <- as.data.frame(x)
    ord <- order(tab$PoHT2_pval, na.last = NA)
    show <- tab[utils::head(ord, top),
                c("group", "nreps", "effect", "PoHT2", "PoHT2_pval",
                  "PoHT2_adj", "PoUT2_pval", "PoUT2_adj")]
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
  tested <- vapply(stat_names, function(k) {
    sum(!is.na(object$table[[paste0(k, "_pval")]]))
  }, integer(1))
  structure(list(discoveries = disc, tested = tested,
                 ngroups = object$ngroups, d = object$d,
                 notes = analysis_notes(object)),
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
  if (length(x$notes)) cat(paste0("Note: ", x$notes, "\n"), sep = "")
  invisible(x)
}

# Replicate counts were called n before they were nreps everywhere; the old
# name keeps working, with a warning, for one release.
renamed_element <- function(x, name) {
  if (identical(name, "n") && !"n" %in% names(x)) {
    warning("'n' is deprecated: the replicate counts are now 'nreps'",
            call. = FALSE)
    return("nreps")
  }
  name
}

#' @export
`$.quarvel_table` <- function(x, name) {
  name <- renamed_element(x, name)
  NextMethod()
}

#' @export
`[[.quarvel_table` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) i <- renamed_element(x, i)
  NextMethod()
}

#' @export
print.quarvel_summaries <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}

#' @export
`$.quarvel_summaries` <- function(x, name) {
  name <- renamed_element(x, name)
  NextMethod()
}

#' @export
`[[.quarvel_summaries` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) i <- renamed_element(x, i)
  NextMethod()
}
