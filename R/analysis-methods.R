# Methods of an analysis result: the ranked table, the result as a data
# frame, printing and summaries.

#' The top-ranked groups of an analysis
#'
#' In the manner of limma's `topTable()`: the groups sorted by the chosen
#' statistic's p-value (smallest first; ties by the larger statistic, then
#' in the input's order; groups without a p-value last), the first `n` of
#' them with their annotation, replicate counts, mean vectors, average
#' expression, statistic, p-value and Benjamini-Hochberg adjusted p-value,
#' and on request the per-coordinate tests of [coordinate_tests()].
#'
#' @param x The result of [analyse_groups()] (for that of
#'   [analyse_contrasts()] see [contrast_methods]).
#' @param n Number of groups to return: a whole number, or `Inf` for all.
#' @param by The statistic to rank by: `"PoHT2"`, `"HT2"`, `"PoUT2"`,
#'   `"UT2"`, `"PoST2"` or `"ST2"`.
#' @param fdr Only groups whose adjusted p-value is at most `fdr` are
#'   returned: a level in (0, 1]; the default 1 keeps every group.
#' @param coordinates `TRUE` to add, for every coordinate, its test under
#'   the prior of `by` (see [coordinate_tests()]).
#' @param level With `coordinates = TRUE`: the confidence level of the
#'   coordinates' intervals.
#' @param ... Unused.
#' @return A data frame with columns `group`, the features' annotation
#'   where the input had one (the atomic columns of `rowData()`, `fData()`
#'   or an `EList`'s `genes`, renamed with a suffix where a name is one of
#'   the table's own), `nreps`, one column per coordinate of the mean
#'   vector (`mean_<condition>` made syntactic, such as `mean_36h`, for
#'   named conditions, the value columns of a data frame or the column
#'   names of the matrices, otherwise `mean1`, `mean2`, ..., or `mean` when
#'   d = 1), `AveExpr` for a features x samples input (each feature's
#'   average of the raw values of the samples the design uses, missing
#'   values left out), and the statistic, its p-value and adjusted p-value
#'   (`<by>`, `<by>_pval`, `<by>_adj`).  With `coordinates = TRUE` follow,
#'   for each coordinate, its standard error, t statistic, p-value and
#'   interval bounds, named as its mean column with `mean` replaced by
#'   `se`, `t`, `pval`, `lower` and `upper` (`t_36h`, `pval2`), and their
#'   degrees of freedom `df`.  Its row names are the group labels (made
#'   unique where they repeat).
#' @seealso [analyse_groups()], [as.data.frame.quarvel_analysis()] for
#'   every group in the input's order, [coordinate_tests()],
#'   [write_results()].
#' @examples
#' set.seed(5)
#' dat <- simulate_invwishart(nu = 10, V = diag(2),
#'                            effects = c(rep(0, 90), rep(2, 10)), nreps = 10)
#' res <- analyse_groups(dat)
#' top_groups(res)
#' top_groups(res, n = Inf, by = "PoUT2", fdr = 0.05)
#' top_groups(res, n = 3, coordinates = TRUE)
#' @export
top_groups <- function(x, ...) UseMethod("top_groups")

#' @rdname top_groups
#' @export
top_groups.quarvel_analysis <- function(x, n = 10, by = "PoHT2", fdr = 1,
                                        coordinates = FALSE, level = 0.95,
                                        ...) {
  check_analysis(x)
  if (!(identical(n, Inf) || is_number(n) && n >= 0 && n == round(n)))
    stop_arg("n", "a single whole number of at least 0, or Inf")
  by <- check_choice(by, "by", analysis_stat_names)
  fdr <- check_number(fdr, "fdr", 0, 1, upper_open = FALSE,
                      expected = "a single level greater than 0 and at most 1")
  coordinates <- check_flag(coordinates, "coordinates")
  if (coordinates) level <- check_ci_level(level)
  tab <- as.data.frame(x)
  cols <- paste0(by, c("", "_pval", "_adj"))
  ord <- rank_order(tab, by, n, if (fdr < 1) which(tab[[cols[3]]] <= fdr))
  top <- tab[ord, c(leading_columns(x), cols), drop = FALSE]
  if (coordinates) {
    extra <- coordinate_columns(x, by, level, ord, names(tab))
    top[names(extra)] <- extra
  }
  top
}

#' @export
top_groups.default <- function(x, ...) {
  stop_arg("x", "the result of analyse_groups() or analyse_contrasts()")
}

# The table's columns before the statistics: the label, the annotation,
# the counts, the means and the average expression where there is one.
leading_columns <- function(x) {
  c("group", names(x$annotation), "nreps",
    mean_column_names(x$conditions, x$d),
    if ("AveExpr" %in% names(x$table)) "AveExpr")
}

# The first n rows (of rows, all by default) by statistic 'by': smallest
# p-value first, then the larger statistic, then input order; groups
# without a p-value last.
rank_order <- function(tab, by, n = Inf, rows = NULL) {
  top_order(tab[[paste0(by, "_pval")]], tab[[by]], n, rows,
            larger_tie_first = TRUE)
}

# The positions of the n smallest p-values (ties in input order), NAs left
# out: utils::head(order(p, na.last = NA), n).
smallest_first <- function(p, n) {
  ord <- top_order(p, NULL, n)
  ord[!is.na(p[ord])]
}

# The first n of 'rows' (all when NULL) ordered by key, then by tie
# (NULL: none; with larger_tie_first, larger first), then by position;
# rows whose key is NA last, in the order of tie and position.  As
# order(key, tie, seq_along(key)) over the rows, truncated to n, but only
# the rows that can be among the first n are sorted: a partial sort finds
# the n-th smallest key, and every row with a key up to it (ties included)
# is ordered.  Of all rows without NA keys nothing is copied but the keys
# the partial sort takes.
top_order <- function(key, tie, n = Inf, rows = NULL,
                      larger_tie_first = FALSE) {
  every_row <- is.null(rows)
  if (every_row) rows <- seq_along(key)
  n <- min(n, length(rows))
  if (n == 0) return(integer(0))
  k <- if (every_row) key else key[rows]
  has <- if (anyNA(k)) !is.na(k) else NULL
  found <- if (is.null(has)) rows else rows[has]
  if (n < length(found)) {
    cut <- sort(if (is.null(has)) k else k[has], partial = n)[n]
    found <- if (every_row && is.null(has)) which(key <= cut) else
      found[key[found] <= cut]
  }
  by_key <- function(r, keys) {
    ties <- if (is.null(tie)) NULL else
      if (larger_tie_first) list(-tie[r]) else list(tie[r])
    r[do.call(order, c(keys, ties, list(r)))]
  }
  ord <- by_key(found, list(key[found]))
  if (length(ord) < n && !is.null(has))
    ord <- c(ord, by_key(rows[!has], list()))
  ord[seq_len(n)]
}

#' Methods for an analysis
#'
#' `print` shows the data's size, the priors, what was left out and the
#' groups with the smallest PoHT2 p-values; `summary` counts the
#' discoveries of each statistic (groups whose BH-adjusted p-value is at
#' most the level) at chosen false-discovery levels.  `as.data.frame` gives
#' the table of all groups, one row per group in the input's order, its row
#' names the group labels (the feature IDs); `head`, `tail`, `format` and
#' `dim` treat the analysis as that table.  The plots are described in
#' [plot.quarvel_analysis()], the ranked table in [top_groups()], the
#' export to a file in [write_results()].
#'
#' The annotation of a container (the atomic columns of `rowData()`,
#' `fData()` or an `EList`'s `genes`; list columns, such as several IDs per
#' feature, are left out) rides along in the table after `group`; the
#' analysis keeps it as `annotation`, and `label_column` names its column of
#' gene symbols (`symbol`, `SYMBOL`, `gene_name`, `GeneName` and the like),
#' which the plots label features with.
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
#'   columns `group`, the annotation, `nreps`, the mean vector's coordinates
#'   (named as in [top_groups()]), `AveExpr` (features x samples inputs),
#'   `effect` and, for each statistic, `<stat>`, `<stat>_pval` and
#'   `<stat>_adj`; `head`, `tail` and `format` return what they return for
#'   that data frame, `dim` its dimensions.
#' @examples
#' set.seed(4)
#' dat <- simulate_invgamma(shape = 3, scale = 2, d = 2,
#'                          effects = c(rep(0, 90), rep(3, 10)), nreps = 10)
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

#' Write an analysis to a CSV file
#'
#' Writes the table of every group, one row per group in the input's order,
#' with its annotation and every statistic (the columns of
#' [as.data.frame.quarvel_analysis()]), as a comma-separated file by
#' [utils::write.csv()] without row names: the group labels are the column
#' `group`.  `read.csv(file)` reads it back.
#'
#' @param x The result of [analyse_groups()].
#' @param file The path of the file to write.
#' @param coordinates `TRUE` to add the per-coordinate tests under the prior
#'   of `by`, named as in [top_groups()].
#' @param by,level With `coordinates = TRUE`: the statistic whose prior the
#'   coordinates' tests take and the confidence level of their intervals
#'   (see [coordinate_tests()]).
#' @param ... Passed on to [utils::write.csv()] (such as `na`).
#' @return `file`, invisibly.
#' @seealso [top_groups()], [coordinate_tests()].
#' @examples
#' set.seed(7)
#' dat <- simulate_invwishart(nu = 10, V = diag(2),
#'                            effects = c(rep(0, 90), rep(2, 10)), nreps = 10)
#' res <- analyse_groups(dat)
#' path <- write_results(res, tempfile(fileext = ".csv"))
#' head(read.csv(path))
#' @export
write_results <- function(x, file, coordinates = FALSE, by = "PoHT2",
                          level = 0.95, ...) {
  check_analysis(x)
  if (!is.character(file) || length(file) != 1L || is.na(file) ||
      !nzchar(file))
    stop_arg("file", "the path of the file to write (a single string)")
  if (!dir.exists(dirname(file)))
    stop_arg("file", sprintf("a path in an existing directory ('%s' is not)",
                             dirname(file)))
  coordinates <- check_flag(coordinates, "coordinates")
  tab <- as.data.frame(x)
  if (coordinates) {
    by <- check_choice(by, "by", analysis_stat_names)
    level <- check_ci_level(level)
    extra <- coordinate_columns(x, by, level, seq_len(nrow(tab)), names(tab))
    tab[names(extra)] <- extra
  }
  utils::write.csv(tab, file, row.names = FALSE, ...)
  invisible(file)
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
  print_prior_line(x$prior_ss, "scaled-shape", digits)
  print_same_fit(x)
  if (x$d > 1L)
    cat(paste0("  PoUT2 and UT2 assume every group's covariance is ",
               "sigma_g^2 I; the shape R above\n  shows how far the data ",
               "are from it\n"))
  print_family_choice(family_choice(x$families))
  if (top > 0L) {
    tab <- as.data.frame(x)
    show <- tab[smallest_first(tab$PoHT2_pval, top),
                c("group", x$label_column, "nreps", "effect", "PoHT2",
                  "PoHT2_pval", "PoHT2_adj", "PoUT2_pval", "PoUT2_adj",
                  "PoST2_pval", "PoST2_adj")]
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
    cat(sprintf(paste("  %d group(s) left out of the inverse-Wishart and",
                      "scaled-shape fits\n"), m$iw_fit))
  if (m$ig_fit > 0L)
    cat(sprintf("  %d group(s) left out of the inverse-gamma fit\n",
                m$ig_fit))
}

# At d = 1 one fit may give all three priors (analysis.R).
same_fit_notes <- function(x) {
  notes <- c(`inverse-Wishart` = x$prior_iw$same_fit,
             `scaled-shape` = x$prior_ss$same_fit)
  if (!length(notes)) return(character(0))
  sprintf("The %s prior is %s", names(notes), notes)
}

print_same_fit <- function(x) {
  notes <- same_fit_notes(x)
  if (length(notes)) cat(paste0("  ", notes, "\n"), sep = "")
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
  stats <- analysis_stat_names
  disc <- vapply(stats, function(k) {
    adj <- object$table[[paste0(k, "_adj")]]
    vapply(fdr, function(a) sum(adj <= a, na.rm = TRUE), integer(1))
  }, integer(length(fdr)))
  disc <- matrix(disc, length(fdr), length(stats),
                 dimnames = list(FDR = format(fdr), statistic = stats))
  tested <- vapply(stats, function(k) {
    sum(!is.na(object$table[[paste0(k, "_pval")]]))
  }, integer(1))
  notes <- unique(c(analysis_notes(object), same_fit_notes(object),
                    if (!is.null(object$prior_ss))
                      scaledshape_notes(object$prior_ss)))
  structure(list(discoveries = disc, tested = tested,
                 ngroups = object$ngroups, d = object$d,
                 families = object$families,
                 family_groups = sum(object$in_fit_iw),
                 family_choice = family_choice(object$families),
                 prior_ss = object$prior_ss, notes = notes),
            class = "summary.quarvel_analysis")
}

# Which prior family the data support, by AIC, and its pooled statistic;
# NULL without a comparison.
family_choice <- function(families) {
  if (is.null(families)) return(NULL)
  list(family = families$family[1], statistic = families$statistic[1],
       delta_AIC = if (nrow(families) > 1L) families$delta_AIC[2] else NA)
}

# PoUT2's assumption, and how far the fitted shape is from it.
print_shape_assumption <- function(prior_ss, d, digits) {
  if (d < 2L) return(invisible())
  cat(paste0("PoUT2 and UT2 assume every group's covariance is sigma_g^2 I ",
             "(equal variances, no\ncorrelation, in the coordinates' units); ",
             "PoST2 and ST2 assume sigma_g^2 R, R fitted:\n"))
  if (!is.null(prior_ss)) print_shape_departure(prior_ss, digits)
}

print_family_choice <- function(choice) {
  if (is.null(choice)) return(invisible())
  margin <- if (is.na(choice$delta_AIC)) "" else
    sprintf(" (AIC lower by %.1f than the next)", choice$delta_AIC)
  cat(sprintf(paste("The data support the %s prior%s: its pooled",
                    "statistic is %s\n"), choice$family, margin,
              choice$statistic))
}

#' @rdname analysis_methods
#' @export
print.summary.quarvel_analysis <- function(x, digits = 4, ...) {
  cat(sprintf("Discoveries (BH-adjusted p-value <= level) among %d groups:\n",
              x$ngroups))
  print(x$discoveries)
  if (any(x$tested < x$ngroups)) {
    cat("Groups with a p-value:\n")
    print(x$tested)
  }
  if (!is.null(x$families)) {
    cat(sprintf("\nOver the %d groups of the inverse-Wishart fit:\n",
                x$family_groups))
    print(x$families)
  }
  print_shape_assumption(x$prior_ss, x$d, digits)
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
