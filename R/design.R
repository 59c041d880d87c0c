# Replicate vectors from a features x samples matrix and its design: which
# replicate unit (subject, animal, plate) and which condition (time point,
# treatment) each sample is.  The matrix may sit in a Bioconductor
# container; none of their packages is needed unless such a container is
# given.

#' Replicate vectors from a features x samples matrix and its design
#'
#' Forms, for every feature (gene, protein, site) of a features x samples
#' matrix, its replicate vectors: one per replicate unit (subject, animal,
#' plate), the d coordinates being the unit's values under the conditions
#' (time points, treatments), or, with a `baseline`, each later condition
#' minus the baseline of the same unit (the paired design; then d is the
#' number of conditions less one).  A unit that misses a condition, or has a
#' missing value there, gives a vector with a missing value, which the
#' analysis drops as it drops any incomplete replicate vector.
#'
#' The result is what [analyse_groups()] and [group_summaries()] take; both
#' also accept the same inputs and arguments directly, with the features as
#' the groups and the rows of their result in the features' order.  The
#' summaries are then computed in one native pass over the matrix, without
#' forming a list of per-feature matrices; `as.list()` forms that list (the
#' list input of [analyse_groups()], giving the same results).
#'
#' `x` may be a numeric matrix, a `SummarizedExperiment` (the assay named by
#' `assay`, by default the first; sample table `colData(x)`), an
#' `ExpressionSet` (`exprs(x)`, or the `assayData` element named by
#' `assay`; sample table `pData(x)`) or a limma `EList` (`x$E`; sample table
#' `x$targets`).  The packages of these containers are needed only when one
#' is given.
#'
#' Whenever `unit` or `condition` names a column, the sample table is matched
#' to the samples by name: its rows are put in the order of `colnames(x)` by
#' its row names when they are the column names, else by the first of its
#' columns whose values are the column names, each once (a `SampleID`
#' column, say), with a message when the rows were reordered.  When `x` has
#' column names and the table has neither, it is refused: a table in
#' another order would pair the wrong samples without a sign (for a table
#' known to be in the columns' order, set `rownames(samples) <- colnames(x)`).
#' A matrix without column names takes the table's rows in order, and so
#' does an `EList` whose `targets` carry no sample names, as limma reads
#' them.  The sample tables of a `SummarizedExperiment` and an
#' `ExpressionSet` are aligned with their columns by construction.
#'
#' Two checks warn of data the tests do not model.  Values that are all
#' non-negative whole numbers reaching past 50 look like raw counts: a
#' warning suggests log-transforming them or `limma::voom()`.  Without a
#' `baseline`, [analyse_groups()] warns when over half of the features with
#' a spread (at least 2 replicates, every coordinate's variance positive)
#' lie far from zero, that is over half of their coordinates' means lie
#' beyond 10 standard errors (\eqn{|\bar x_k| / \sqrt{s_k^2 / n} >
#' 10}{|mean_k| / sqrt(var_k / n) > 10}): the mark of log-expression values
#' tested without their reference condition.
#'
#' @param x A features x samples numeric matrix (rows named by the
#'   features), or a container holding one (see Details).  For the methods,
#'   the result of `replicate_vectors()`.
#' @param unit,condition For each sample (column of `x`), its replicate unit
#'   and its condition: vectors or factors with one value per sample, or the
#'   names of columns of the sample table (naming a column where there is no
#'   sample table is an error).  A sample whose unit or condition is `NA` is
#'   not used.  The conditions are the coordinates, in the order of the
#'   factor's levels (levels without a sample are dropped, with a message),
#'   else in sorted order: as numbers when every label reads as one ("12"
#'   before "108"; a message says so when that differs from the
#'   alphabetical order), else alphabetically (a logical condition gives
#'   `"FALSE"`, `"TRUE"`).  To use some conditions only, give a factor with
#'   just those levels.  Each unit has at most one sample per condition.
#' @param baseline `NULL`, or the condition that every other condition of
#'   the same unit is taken relative to: one of the conditions' labels, or a
#'   value that reads as one (`0` for `"0"`, `FALSE` for `"FALSE"`).
#'   Without it the coordinates are the values themselves, tested against
#'   zero; [analyse_groups()] warns when most features lie far from zero
#'   (see Details).
#' @param samples A data frame with one row per sample, for `unit` and
#'   `condition` to name columns of; for a container, its own sample table
#'   by default.  Its rows are matched to the columns of `x` by row names
#'   or by a column of sample names (see Details); for a matrix without
#'   column names they are taken in the columns' order.
#' @param assay For a `SummarizedExperiment` or an `ExpressionSet`: the name
#'   (or, for a `SummarizedExperiment`, the number) of the assay to use.  By
#'   default a `SummarizedExperiment`'s first assay and an
#'   `ExpressionSet`'s `exprs`, named in a message when there are others.
#' @return An object of class `quarvel_vectors`: a list with `x` (the
#'   numeric matrix), `columns` (units x coordinates: the column of `x` of
#'   each unit's coordinate, `NA` where the unit has no sample),
#'   `baseline_columns` (each unit's baseline column, or `NULL`), `units`,
#'   `conditions` (the coordinates' names), `baseline`, `features` (the
#'   labels of the rows) and `d`.  `as.list()` gives one units x d matrix per
#'   feature.
#' @seealso [analyse_groups()], [group_data] for the other input forms.
#' @examples
#' # 3 features, 4 subjects measured before and at two times after a
#' # treatment; subject s4 misses the last time point
#' set.seed(5)
#' design <- data.frame(subject = rep(paste0("s", 1:4), each = 3),
#'                      time = rep(c("0h", "2h", "6h"), 4))
#' design <- design[-12, ]
#' x <- matrix(rnorm(3 * 11), 3, 11,
#'             dimnames = list(c("g1", "g2", "g3"), NULL))
#' v <- replicate_vectors(x, unit = "subject", condition = "time",
#'                        baseline = "0h", samples = design)
#' v
#' as.list(v)$g1
#' group_summaries(v)$nreps
#' @export
replicate_vectors <- function(x, unit, condition, baseline = NULL,
                              samples = NULL, assay = NULL) {
  data <- design_matrix(x, assay)
  if (!is.null(samples)) {
    if (!is.data.frame(samples) || nrow(samples) != ncol(data$values))
      stop_arg("samples", sprintf(
        "a data frame with one row per sample (%d)", ncol(data$values)))
    data$samples <- samples
  }
  m <- ncol(data$values)
  if (names_a_column(unit) || names_a_column(condition))
    data$samples <- matched_samples(
      data$samples, colnames(data$values),
      by_position = is.null(samples) && inherits(x, "EList"))
  unit <- design_column(unit, "unit", data$samples, m)
  condition <- design_column(condition, "condition", data$samples, m)
  use <- !is.na(unit) & !is.na(condition)
  conditions <- condition_levels(condition)
  units <- unit_levels(unit[use])
  ui <- match(as.character(unit), units)
  ci <- match(as.character(condition), conditions)
  ci[!use] <- NA_integer_
  ui[!use] <- NA_integer_
  dup <- duplicated(cbind(ui, ci)) & use
  if (any(dup)) {
    k <- which(dup)[1]
    stop_arg("unit", sprintf(paste(
      "at most one sample per unit and condition (unit '%s' has more than",
      "one sample of condition '%s')"), units[ui[k]], conditions[ci[k]]))
  }
  cols <- matrix(NA_integer_, length(units), length(conditions),
                 dimnames = list(units, conditions))
  cols[cbind(ui[use], ci[use])] <- which(use)

  base_cols <- NULL
  if (!is.null(baseline)) {
    if (!(is.character(baseline) || is.numeric(baseline) ||
          is.logical(baseline) || is.factor(baseline)) ||
        length(baseline) != 1L || is.na(baseline) ||
        !as.character(baseline) %in% conditions)
      stop_arg("baseline", sprintf("NULL or one of the conditions (%s)",
                                   paste(conditions, collapse = ", ")))
    baseline <- as.character(baseline)
    if (length(conditions) < 2L)
      stop_arg("condition",
               "of at least two conditions when there is a baseline")
    b <- match(baseline, conditions)
    base_cols <- unname(cols[, b])
    cols <- cols[, -b, drop = FALSE]
  }
  values <- data$values
  if (nrow(values) < 1L) stop_arg("x", "a matrix of at least one feature (row)")
  if (isTRUE(.Call(C_any_infinite, values, c(cols, base_cols))))
    stop_arg("x", "free of infinite values")
  features <- rownames(values)
  structure(list(x = values, columns = cols, baseline_columns = base_cols,
                 units = units, conditions = colnames(cols),
                 baseline = baseline, features = features, d = ncol(cols),
                 annotation = data$annotation,
                 average = feature_average(values, cols, base_cols)),
            class = "quarvel_vectors")
}

# The numeric features x samples matrix of x and its sample table (NULL for
# a plain matrix).
design_matrix <- function(x, assay) {
  if (inherits(x, "SummarizedExperiment")) {
    need_package("SummarizedExperiment", "a SummarizedExperiment")
    names <- SummarizedExperiment::assayNames(x)
    if (is.null(assay)) assay <- default_assay(names, 1L)
    ok <- (is.character(assay) && length(assay) == 1L && assay %in% names) ||
      (is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
         assay >= 1 && assay <= length(SummarizedExperiment::assays(x)))
    if (!ok)
      stop_arg("assay", sprintf("the name or number of an assay of 'x' (%s)",
                                paste(names, collapse = ", ")))
    values <- SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
    samples <- SummarizedExperiment::colData(x)
  } else if (inherits(x, "eSet")) {
    need_package("Biobase", "an ExpressionSet")
    names <- Biobase::assayDataElementNames(x)
    if (is.null(assay)) assay <- default_assay(names, "exprs")
    if (!is.character(assay) || length(assay) != 1L || !assay %in% names)
      stop_arg("assay", sprintf("the name of an assayData element of 'x' (%s)",
                                paste(names, collapse = ", ")))
    values <- Biobase::assayDataElement(x, assay)
    samples <- Biobase::pData(x)
  } else if (inherits(x, "EList")) {
    if (!is.null(assay))
      stop_arg("assay", "NULL for an EList (its values are 'E')")
    values <- x$E
    samples <- x$targets
  } else if (is.matrix(x)) {
    if (!is.null(assay))
      stop_arg("assay", "NULL for a plain matrix")
    values <- x
    samples <- NULL
  } else {
    stop_arg("x", paste("a features x samples numeric matrix, a",
                        "SummarizedExperiment, an ExpressionSet or an EList"))
  }
  if (!is.matrix(values)) values <- as.matrix(values)
  if (!is.numeric(values))
    stop_arg("x", "numeric: its values are not numbers")
  if (ncol(values) < 1L) stop_arg("x", "a matrix of at least one sample")
  if (storage.mode(values) != "double") storage.mode(values) <- "double"
  warn_if_counts(values, assay)
  if (!is.null(samples) && nrow(samples) != ncol(values)) samples <- NULL
  list(values = values, samples = samples,
       annotation = feature_annotation(x, nrow(values)))
}

# The assay taken when 'assay' is not given (a SummarizedExperiment's
# first, an ExpressionSet's exprs), named in a message when the container
# holds others: with raw counts first, a silent choice analyses counts.
default_assay <- function(names, default) {
  used <- if (is.numeric(default)) names[default] else default
  if (length(used) != 1L || is.na(used) || !used %in% names) return(default)
  if (length(names) > 1L)
    message(sprintf("using assay '%s' (%s: %s); name another with 'assay'",
                    used, if (is.numeric(default)) "the first of" else "of",
                    paste(names, collapse = ", ")))
  used
}

# Raw counts (non-negative whole numbers reaching past 50) break the
# normal model of the replicate vectors: warn, and name the usual fix.
# The first values decide cheaply for the usual non-integer data.
warn_if_counts <- function(values, assay) {
  first <- values[seq_len(min(length(values), 1000L))]
  first <- first[!is.na(first)]
  if (length(first) == 0L || any(first < 0 | first != round(first)))
    return(invisible(FALSE))
  top <- suppressWarnings(max(values, na.rm = TRUE))
  if (!is.finite(top) || top <= 50 || min(values, na.rm = TRUE) < 0 ||
      !all(values == round(values), na.rm = TRUE))
    return(invisible(FALSE))
  what <- if (is.null(assay)) "'x'" else if (is.character(assay))
    sprintf("assay '%s'", assay) else sprintf("assay %d", as.integer(assay))
  warning(sprintf(paste(
    "the values of %s are non-negative whole numbers up to %g and look like",
    "raw counts, which the tests do not model: log-transform them (e.g.",
    "log2(x + 1)) or use limma::voom() first"), what, top), call. = FALSE)
  invisible(TRUE)
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE))
    stop(sprintf("'x' is %s: the %s package is needed to read it", what, pkg),
         call. = FALSE)
}

# Whether a design argument names a column of the sample table.
names_a_column <- function(v) {
  is.character(v) && length(v) == 1L && !is.na(v)
}

# The sample table with its rows in the order of the columns of 'x': matched
# by its row names, or else by a column holding the column names; a table
# that matches neither is refused (or, for an EList's targets, which limma
# reads in the columns' order, taken in order).  A matrix without column
# names is matched by position.
matched_samples <- function(samples, sample_names, by_position = FALSE) {
  if (is.null(samples) || is.null(sample_names)) return(samples)
  if (anyNA(sample_names) || anyDuplicated(sample_names))
    stop_arg("x", paste("a matrix of distinct column names, for the rows of",
                        "the sample table to be matched to its samples"))
  by <- "its row names"
  rows <- match(sample_names, rownames(samples))
  if (anyNA(rows)) {
    column <- sample_name_column(samples, sample_names)
    if (is.null(column)) {
      if (by_position) return(samples)
      stop_arg("samples", paste(
        "matched to the columns of 'x': give it row names that are",
        "colnames(x), or a column holding them (if its rows are in the",
        "columns' order, set rownames(samples) <- colnames(x))"))
    }
    rows <- match(sample_names, as.character(samples[[column]]))
    by <- sprintf("its column '%s'", column)
  }
  if (identical(rows, seq_along(rows))) return(samples)
  message(sprintf(paste("the sample table was reordered to the columns of",
                        "'x' (matched by %s)"), by))
  samples[rows, , drop = FALSE]
}

# The first column of the sample table whose values are the sample names,
# each once; NULL when there is none.
sample_name_column <- function(samples, sample_names) {
  for (column in names(samples)) {
    v <- samples[[column]]
    if ((is.character(v) || is.factor(v)) && !anyNA(v) &&
        !anyDuplicated(v) && setequal(as.character(v), sample_names))
      return(column)
  }
  NULL
}

# One value per sample: the vector itself, or the named column of the
# sample table.
design_column <- function(v, name, samples, m) {
  if (names_a_column(v) && is.null(samples) && m != 1L)
    stop(sprintf(paste(
      "'%s' names a column ('%s') but there is no sample table: give",
      "'samples =' (a data frame with one row per sample) or a vector of",
      "one value per sample (%d)"), name, v, m), call. = FALSE)
  if (is.character(v) && length(v) == 1L && !is.null(samples) &&
      v %in% names(samples))
    v <- samples[[v]]
  if (!(is.atomic(v) || is.factor(v)) || is.null(v) || length(v) != m) {
    cols <- if (is.null(samples)) "" else sprintf(" (%s)", paste(
      names(samples), collapse = ", "))
    stop_arg(name, sprintf(paste(
      "a vector with one value per sample (%d) or the name of a column of",
      "the sample table%s"), m, cols))
  }
  if (is.factor(v)) v else as.vector(v)
}

# The conditions, as labels: a factor's levels that have a sample (unused
# ones dropped, with a message), else the sorted distinct values, in
# numeric order when all are numbers.
condition_levels <- function(condition) {
  if (is.factor(condition)) {
    lev <- levels(condition)
    unused <- setdiff(lev, as.character(condition[!is.na(condition)]))
    if (length(unused) > 0L && length(unused) < length(lev)) {
      message(sprintf("condition level(s) without a sample dropped: %s",
                      paste(unused, collapse = ", ")))
      lev <- setdiff(lev, unused)
    }
  } else {
    lev <- sorted_conditions(unique(condition[!is.na(condition)]))
  }
  if (length(lev) < 1L || all(is.na(condition)))
    stop_arg("condition", "given for at least one sample")
  lev
}

# Distinct condition values as sorted labels.  Labels that all read as
# numbers ("12", "108") sort as numbers, said in a message when that order
# is not the alphabetical one.
sorted_conditions <- function(u) {
  if (!is.character(u)) return(as.character(sort(u)))
  lexical <- sort(u)
  num <- suppressWarnings(as.numeric(lexical))
  if (length(u) < 2L || anyNA(num)) return(lexical)
  lev <- lexical[order(num)]
  if (!identical(lev, lexical))
    message(sprintf(paste("conditions ordered as numbers: %s (give a factor",
                          "for another order)"), paste(lev, collapse = ", ")))
  lev
}

# The replicate units, as labels: the levels that occur, in level order for
# a factor and in order of appearance otherwise.
unit_levels <- function(unit) {
  lev <- if (is.factor(unit)) levels(droplevels(unit)) else
    as.character(unique(unit))
  if (length(lev) < 1L)
    stop_arg("unit", "given for at least one sample with a condition")
  lev
}

#' @rdname replicate_vectors
#' @param ... Unused.
#' @export
as.list.quarvel_vectors <- function(x, ...) {
  vals <- design_values(x)
  G <- nrow(x$x)
  nu <- length(x$units)
  d <- x$d
  labels <- feature_labels(x)
  out <- lapply(seq_len(G), function(g) {
    matrix(vals[g, , ], nu, d, dimnames = list(x$units, x$conditions))
  })
  names(out) <- labels
  out
}

# G x units x d array of every feature's replicate vectors.
design_values <- function(x) {
  G <- nrow(x$x)
  pick <- function(cols) {
    v <- matrix(NA_real_, G, length(cols))
    have <- !is.na(cols)
    v[, have] <- x$x[, cols[have]]
    v
  }
  vals <- pick(as.vector(x$columns))
  if (!is.null(x$baseline_columns))
    vals <- vals - pick(rep(x$baseline_columns, x$d))
  array(vals, c(G, length(x$units), x$d))
}

feature_labels <- function(x) {
  if (is.null(x$features)) as.character(seq_len(nrow(x$x))) else x$features
}

#' @rdname replicate_vectors
#' @export
print.quarvel_vectors <- function(x, ...) {
  cat(sprintf(paste("Replicate vectors of %d features: %d replicate units",
                    "with %d coordinate(s) (%s)%s\n"),
              nrow(x$x), length(x$units), x$d,
              paste(x$conditions, collapse = ", "),
              if (is.null(x$baseline)) "" else
                sprintf(", each minus condition '%s' of the same unit",
                        x$baseline)))
  nmiss <- sum(is.na(x$columns)) + sum(is.na(x$baseline_columns))
  if (nmiss > 0L)
    cat(sprintf("  %d unit x condition sample(s) missing\n", nmiss))
  invisible(x)
}

# The replicate vectors of a design input (a quarvel_vectors object, a
# container, or a matrix with 'unit' and 'condition'), else those of the
# other input forms.
group_input <- function(x, group, values, unit = NULL, condition = NULL,
                        baseline = NULL, samples = NULL, assay = NULL) {
  design_args <- !is.null(unit) || !is.null(condition) ||
    !is.null(baseline) || !is.null(samples) || !is.null(assay)
  if (inherits(x, "quarvel_vectors")) {
    if (design_args || !is.null(group) || !is.null(values))
      stop(paste("'x' holds replicate vectors already: give no 'group',",
                 "'values', 'unit', 'condition', 'baseline', 'samples' or",
                 "'assay'"), call. = FALSE)
    return(x)
  }
  container <- inherits(x, c("SummarizedExperiment", "eSet", "EList"))
  if (container || design_args) {
    if (!is.null(group) || !is.null(values))
      stop(paste("'group' and 'values' are not used with 'unit' and",
                 "'condition' (a features x samples matrix or a container)"),
           call. = FALSE)
    if (is.null(unit) || is.null(condition))
      stop(paste("a features x samples matrix or a container needs 'unit'",
                 "and 'condition' (the replicate unit and the condition of",
                 "each sample)"), call. = FALSE)
    return(replicate_vectors(x, unit, condition, baseline, samples, assay))
  }
  as_group_data(x, group, values)
}

# Without a baseline the tests ask whether each feature's mean of the raw
# values is zero, which log-expression values are everywhere.  A feature is
# far from zero when over half its coordinates' means lie beyond 10
# standard errors (|mean| / sqrt(var / n)); among the features with a
# spread (n >= 2, every variance positive), over half far from zero means
# the paired changes were the likely intent: warn and point to 'baseline'.
warn_means_against_zero <- function(gl, s) {
  if (!inherits(gl, "quarvel_vectors") || !is.null(gl$baseline))
    return(invisible(FALSE))
  counts <- means_far_counts(s)
  if (counts[["spread"]] == 0L ||
      counts[["far"]] <= counts[["spread"]] / 2)
    return(invisible(FALSE))
  warning(sprintf(paste(
    "%d of %d features have mean vectors more than 10 standard errors",
    "from zero: without a 'baseline' each feature's mean of the values",
    "themselves is tested against zero; to test each unit's changes from a",
    "reference condition, give 'baseline'"), counts[["far"]],
    counts[["spread"]]),
    call. = FALSE)
  invisible(TRUE)
}

# The number of features with a spread and of those far from zero (see
# warn_means_against_zero()), c(spread, far), in one pass over the
# summaries on the package's threads.
means_far_counts <- function(s) {
  counts <- .Call(C_means_far_from_zero, s$nreps, s$mean, s$cov,
                  quarvel_threads())
  c(spread = counts[1L], far = counts[2L])
}

# The same counts in plain R, the native pass's oracle in the tests; v:
# the variances, G x d (coordinate_variances()).  Over all rows,
# without copies of the spread ones: elsewhere z may be NA, and such a row
# is not counted as far.  At d = 1 a row's count of far coordinates is
# the one comparison itself.
far_from_zero_counts <- function(s, v) {
  d <- s$d
  spread <- if (d == 1L) s$nreps >= 2L & is.finite(v) & v > 0 else
    s$nreps >= 2L & rowSums(!(is.finite(v) & v > 0)) == 0L
  nspread <- sum(spread)
  if (nspread == 0L) return(c(spread = 0L, far = 0L))
  z <- abs(s$mean) / sqrt(v / s$nreps)
  far <- if (d == 1L) spread & z > 10 else spread & rowSums(z > 10) > d / 2
  c(spread = nspread, far = sum(far, na.rm = TRUE))
}

# Per-group summaries of group_input()'s result, in one native pass over
# the data as they came: replicate vectors from a design, rows with group
# codes, or a list of per-group matrices.  The result holds the labels
# (group), the counts nreps, means G x d, covariances d x d x G, named by
# groups and coordinates (with named = FALSE by the coordinates only: the
# labels of a million groups are costly names, and the row numbers of a
# matrix without row names are then made only where they are read).
input_summaries <- function(gl, named = TRUE) {
  if (inherits(gl, "quarvel_vectors")) {
    labels <- feature_labels(gl)
    coords <- gl$conditions
    r <- .Call(C_threaded_design_summaries, gl$x, gl$columns,
               gl$baseline_columns, if (named) labels, coords,
               quarvel_threads())
  } else if (inherits(gl, "quarvel_rows")) {
    labels <- gl$group
    coords <- gl$conditions
    r <- .Call(C_threaded_row_summaries, gl$rows, gl$codes, length(labels),
               if (named) labels, coords, quarvel_threads())
  } else if (inherits(gl, "quarvel_list")) {
    labels <- gl$group
    coords <- gl$conditions
    r <- .Call(C_threaded_list_summaries, gl$mats, gl$d,
               if (named) labels, coords, quarvel_threads())
  } else {
    stop("internal error: unknown input form of class ",
         paste(class(gl), collapse = "/"), call. = FALSE)
  }
  list(group = labels, nreps = r$n, mean = r$mean, cov = r$cov, ss = r$ss,
       d = gl$d, dropped = count_value(r$dropped))
}

# A count as an integer when it fits one.
count_value <- function(x) {
  if (x <= .Machine$integer.max) as.integer(x) else x
}

# The matrices keep[g] of a d x d x G stack; the stack itself, uncopied,
# when every one is kept.
stack_subset <- function(S, keep) {
  if (all(keep)) S else S[, , keep, drop = FALSE]
}

# x[keep]; x itself, uncopied, when every element is kept.
kept <- function(x, keep) {
  if (all(keep)) x else x[keep]
}

# p.adjust(p, "BH"), the same numbers, natively and without its working
# vectors.
bh_adjusted <- function(p) {
  .Call(C_threaded_bh_adjust, as.double(p), quarvel_threads())
}

# The same numbers computed when first read: a result table's adjusted
# p-values cost nothing until a summary, a plot or the user looks at them.
deferred_bh_adjusted <- function(p) {
  .Call(C_deferred_bh_adjust, as.double(p), quarvel_threads())
}
