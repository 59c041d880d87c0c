# The forms in which the groups' replicate vectors arrive (a list of
# matrices, a matrix with a grouping, a long data frame), each turned into
# the one flat layout the native summaries read.

#' Replicate vectors of many groups: accepted forms and summaries
#'
#' @description
#' [analyse_groups()] and `group_summaries()` take the groups' replicate
#' vectors in any of these forms:
#' \describe{
#'   \item{a list of matrices}{one element per group, an \eqn{n_g \times d}{n_g
#'     x d} numeric matrix whose rows are the group's replicate vectors (for
#'     d = 1 a numeric vector will do); the element names label the groups.
#'     This is what [simulate_invwishart()] and its siblings return.}
#'   \item{a matrix with a grouping}{an \eqn{n \times d}{n x d} numeric matrix
#'     (or a vector, d = 1) of all replicate vectors, one per row, with `group`
#'     a vector or factor of length n saying which group each row belongs to.
#'     Every level of a factor is a group, unused levels included.}
#'   \item{a long data frame}{one row per replicate vector; `group` names the
#'     column holding the group labels and `values` the d numeric columns.
#'     By default `values` are the double columns other than `group`, and a
#'     message names them: integer columns, which are more often replicate
#'     or time indices than measurements, are taken only when named.  A
#'     factor, character or logical column named in `values` is an error.}
#'   \item{a features x samples matrix with a design}{a numeric matrix (or a
#'     `SummarizedExperiment`, `ExpressionSet` or `EList`) whose rows are the
#'     groups, with `unit` and `condition` saying which replicate unit and
#'     condition each sample (column) is, or the result of
#'     [replicate_vectors()]: each unit gives one replicate vector, its
#'     coordinates the conditions (see there).  The groups are the rows, in
#'     their order, labelled by the row names.}
#' }
#' The groups keep the order of the input: the list's order, a factor's
#' levels, or else the order in which the labels first appear.  Each group
#' needs a label of its own: a list with two elements of the same name is
#' an error naming the duplicates (rows of a matrix or data frame sharing a
#' label are one group).  A list's missing or empty names become the
#' elements' positions.  The coordinates take the names of the value
#' columns (or of the matrices' columns, when all agree).
#'
#' A replicate vector with a missing value (`NA` or `NaN`) is left out of
#' its group, and so is a row whose group label is missing; infinite values
#' are an error, and so are values so large or so small that the groups'
#' sums of squares overflow or underflow in double precision (rescaling
#' the data changes no statistic).
#'
#' @details
#' `group_summaries()` computes, with the routine the simulation studies use,
#' each group's mean vector, sample covariance matrix (divisor \eqn{n_g -
#' 1}{n_g - 1}) and pooled sum of squares (the trace of \eqn{(n_g - 1)
#' S_g}{(n_g - 1) S_g}), the inputs of [fit_invwishart()] and
#' [fit_invgamma()].
#'
#' @param x The replicate vectors in one of the forms above.
#' @param group For a matrix or vector `x`: the group of each row.  For a
#'   data frame: the name of the group column.  Unused for a list.
#' @param values For a data frame: the names of the value columns.
#' @param unit,condition,baseline,samples,assay For a features x samples
#'   matrix or a container (a `SummarizedExperiment`, an `ExpressionSet` or a
#'   limma `EList`): the design, as for [replicate_vectors()].
#' @return `group_summaries()` returns a list with `group` (labels), `nreps`
#'   (replicates used per group; `n` still works, with a deprecation
#'   warning), `mean` (G x d matrix), `cov` (d x d x G array; `NaN` for
#'   groups with fewer than 2 replicates), `ss` (pooled sums of squares,
#'   with the dimension as attribute `"d"`, so that
#'   `fit_invgamma(s$ss, s$nreps)` takes it), `d` and `dropped` (the number
#'   of replicate vectors left out for missing values).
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
#' identical(s1$cov, s2$cov)
#' s3$mean    # the coordinates are named after the value columns
#' @name group_data
NULL

#' @rdname group_data
#' @export
group_summaries <- function(x, group = NULL, values = NULL, unit = NULL,
                            condition = NULL, baseline = NULL, samples = NULL,
                            assay = NULL) {
  gl <- group_input(x, group, values, unit, condition, baseline, samples,
                    assay)
  s <- input_summaries(gl)
  check_summaries_range(s)
  # the sums of squares carry their d, which fit_invgamma() takes
  attr(s$ss, "d") <- s$d
  structure(s, class = "quarvel_summaries")
}

# The groups' replicate vectors as one flat vector, replicate by replicate
# and group by group (groupsummary's layout), with labels in the
# input's order, counts, the names of the d coordinates and the number of
# replicate vectors dropped for missing values.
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
  gl <- rows_group_data(rows$y, rows$group)
  gl$conditions <- colnames(rows$y)
  gl
}

data_frame_rows <- function(x, group, values) {
  if (!is.character(group) || length(group) != 1L || !group %in% names(x))
    stop_arg("group", "the name of a column of 'x'")
  if (!is.atomic(x[[group]]))
    stop_arg("group", paste("the name of a column of 'x' holding labels",
                            "(not a list column)"))
  if (is.null(values)) values <- default_value_columns(x, group)
  if (!is.character(values) || length(values) < 1L || anyNA(values) ||
      !all(values %in% names(x)) || group %in% values)
    stop_arg("values", "the names of the value columns of 'x'")
  check_value_columns(x, values)
  y <- as.matrix(x[values])
  storage.mode(y) <- "double"
  list(y = y, group = x[[group]])
}

# By default the values are the double columns besides the group: integer
# columns are far more often replicate or time indices than measurements,
# so they are taken only when named.  A message says what was taken.
default_value_columns <- function(x, group) {
  others <- setdiff(names(x), group)
  is_double <- vapply(x[others], function(v) is.numeric(v) && is.double(v),
                      logical(1))
  is_int <- vapply(x[others], function(v) is.numeric(v) && is.integer(v),
                   logical(1))
  values <- others[is_double]
  left <- if (any(is_int))
    sprintf(paste("; integer column(s) %s left out, name them in 'values'",
                  "to use them"), quote_names(others[is_int])) else ""
  if (length(values) == 0L)
    stop(sprintf(paste("'values' must be given: 'x' has no double column",
                       "besides %s%s"), quote_names(group), left),
         call. = FALSE)
  message(sprintf("taking value column(s) %s%s", quote_names(values), left))
  values
}

# Columns named as values must hold numbers: a factor's codes or a
# character column are not measurements, and are never dropped silently.
check_value_columns <- function(x, values) {
  bad <- !vapply(x[values], is.numeric, logical(1))
  if (any(bad)) {
    kinds <- vapply(x[values][bad], function(v) class(v)[1], character(1))
    stop_arg("values", sprintf("the names of numeric columns of 'x' (%s)",
                               paste0("'", values[bad], "' is ", kinds,
                                      collapse = ", ")))
  }
  invisible(values)
}

matrix_rows <- function(x, group) {
  y <- if (is.matrix(x)) x else matrix(x, ncol = 1L)
  if (ncol(y) < 1L) stop_arg("x", "a matrix with at least one column")
  if (is.null(group) || length(group) != nrow(y) ||
      !(is.atomic(group) || is.factor(group)))
    stop_arg("group", sprintf(
      "a vector or factor of length %d (one per row of 'x')", nrow(y)))
  storage.mode(y) <- "double"
  list(y = y, group = group)
}

# Rows with their group codes.  The groups come in the order of the input:
# a factor's levels (unused ones included), otherwise the order in which
# the labels first appear.  The summaries sort the rows into groups
# natively (input_summaries), leaving out incomplete rows and rows without
# a group there.
rows_group_data <- function(y, group) {
  if (.Call(C_any_infinite, y, NULL)) stop_arg("x", "free of infinite values")
  f <- group_factor(group)
  if (nlevels(f) < 1L) stop_arg("x", "data of at least one group")
  # labels first seen in the data are checked distinct there; a factor's
  # levels may hold NA
  structure(list(rows = y, codes = as.integer(f), d = ncol(y),
                 group = levels(f), distinct_labels = !is.factor(group)),
            class = "quarvel_rows")
}

group_factor <- function(group) {
  if (is.factor(group)) return(group)
  firsts <- unique(group[!is.na(group)])
  labels <- as.character(firsts)
  # distinct integers print as distinct labels; other values may not
  # (doubles that differ beyond the 15 digits printed)
  if (!is.integer(group)) check_distinct_labels(labels)
  # the factor built directly: factor() would turn the codes into strings
  structure(match(group, firsts), levels = labels, class = "factor")
}

list_group_data <- function(x) {
  G <- length(x)
  if (G < 1L) stop_arg("x", "a list of at least one group")
  shape <- .Call(C_list_matrix_shapes, x)
  if (is.null(shape)) shape <- list_matrix_shapes(x)
  if (shape[1] > 0L)
    stop_arg("x", sprintf("a list of numeric matrices (element %d is not)",
                          shape[1]))
  if (shape[2] < 1L)
    stop_arg("x", "a list of matrices with the same number (d >= 1) of columns")
  d <- shape[2]
  labels <- names(x)
  if (is.null(labels)) labels <- as.character(seq_len(G))
  labels[is.na(labels) | labels == ""] <- as.character(seq_len(G))[
    is.na(labels) | labels == ""]
  check_distinct_labels(labels)
  # the groups' matrices (or vectors, one column each) as they are,
  # doubles; the summaries take their complete rows natively
  # (input_summaries)
  mats <- unname(x)
  if (shape[3] == 0L) {
    doubles <- vapply(mats, is.double, logical(1))
    mats[!doubles] <- lapply(mats[!doubles], function(m) {
      as_double_array(unclass(m))
    })
  }
  if (.Call(C_any_infinite, mats, NULL))
    stop_arg("x", "free of infinite values")
  structure(list(mats = mats, d = d, group = labels,
                 conditions = if (shape[4] == 1L) colnames(mats[[1]]),
                 distinct_labels = TRUE),
            class = "quarvel_list")
}

# list_matrix_shapes in R, for lists with classed elements, whose is.numeric
# and dim methods decide.
list_matrix_shapes <- function(x) {
  ok <- vapply(x, is_numeric_matrix, logical(1))
  if (!all(ok)) return(c(which(!ok)[1], 0L, 0L, 0L))
  dims <- vapply(x, function(m) if (is.null(dim(m))) 1L else ncol(m),
                 integer(1))
  cn <- colnames(x[[1]])
  same <- all(vapply(x, function(m) identical(colnames(m), cn), logical(1)))
  c(0L, if (all(dims == dims[1])) unname(dims[1]) else 0L,
    as.integer(all(vapply(x, is.double, logical(1)))), as.integer(same))
}

is_numeric_matrix <- function(m) {
  is.numeric(m) && (is.matrix(m) || is.null(dim(m)))
}

# One label, one group, in every input form.  In a list, two elements of
# the same name would be two groups nobody can tell apart in the results;
# in a matrix or data frame, rows sharing a label are one group, so only
# labels that differ but print the same (1 and 1 + 1e-15) can collide.
check_distinct_labels <- function(labels) {
  dup <- unique(labels[duplicated(labels)])
  if (length(dup) > 0L)
    stop_arg("x", sprintf("data with distinct group labels (duplicated: %s)",
                          quote_names(dup)))
  invisible(labels)
}

quote_names <- function(x, max = 5L) {
  shown <- paste0("'", utils::head(x, max), "'", collapse = ", ")
  if (length(x) > max) paste0(shown, sprintf(", ... (%d in all)", length(x)))
  else shown
}

# Summaries computed in double precision must still mean something: sums
# of squares that overflow become Inf, and those of tiny values fall into
# the subnormal range or to 0, where every later ratio loses its digits.
# Either way the data need rescaling, which changes no statistic.  Only
# the summaries are looked at, whatever form the data came in.
check_summaries_range <- function(s) {
  # one native pass over the summaries (summaries_range): 1 overflow,
  # 2 underflow
  code <- .Call(C_summaries_range, as.integer(s$nreps),
                as_double_array(s$mean), as_double_array(s$cov),
                as_double_array(s$ss))
  if (code == 1L)
    stop(paste("'x' holds values too large for the groups' sums of squares,",
               "which overflow in double precision: divide the data by a",
               "constant"), call. = FALSE)
  if (code == 2L)
    stop(paste("'x' holds values too small for the groups' sums of squares,",
               "which underflow in double precision: multiply the data by a",
               "constant"), call. = FALSE)
  invisible(s)
}
