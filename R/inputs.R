# The forms in which the groups' replicate vectors arrive (a list of
# matrices, a matrix with a grouping, a long data frame), each turned into
# the one flat layout the native summaries read.

#' Replicate vectors of many groups: accepted forms and summaries
#'
#' [analyse_groups()] and `group_summaries()` take the groups' replicate
#' vectors in any of three forms:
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
#'     column holding the group labels and `values` the d numeric columns
#'     (by default every numeric column other than `group`).}
#' }
#' A replicate vector with a missing value (`NA` or `NaN`) is left out of
#' its group, and so is a row whose group label is missing; infinite values
#' are an error.
#'
#' `group_summaries()` computes, with the routine the simulation studies use,
#' each group's mean vector, sample covariance matrix (divisor \eqn{n_g - 1}{n_g
#' - 1}) and pooled sum of squares (the trace of \eqn{(n_g - 1) S_g}{(n_g - 1)
#' S_g}), the inputs of [fit_invwishart()] and [fit_invgamma()].
#'
#' @param x The replicate vectors in one of the forms above.
#' @param group For a matrix or vector `x`: the group of each row.  For a
#'   data frame: the name of the group column.  Unused for a list.
#' @param values For a data frame: the names of the value columns.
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
group_summaries <- function(x, group = NULL, values = NULL) {
  gl <- as_group_data(x, group, values)
  summaries_native(gl)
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
