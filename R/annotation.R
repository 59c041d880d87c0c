# Feature annotation from the containers (gene symbols and the like) and
# the features' average expression, both carried from the design input to
# the analysis table.

# The features' annotation of a container, as a data frame with one row per
# feature and only its atomic columns (a list column, say of several
# Entrez IDs per probe, has no place in a flat table); NULL for a plain
# matrix, for a container without annotation, or when the annotation does
# not have one row per feature.
feature_annotation <- function(x, nfeatures) {
  ann <- if (inherits(x, "SummarizedExperiment")) {
    SummarizedExperiment::rowData(x)
  } else if (inherits(x, "eSet")) {
    Biobase::fData(x)
  } else if (inherits(x, "EList")) {
    x$genes
  }
  if (is.null(ann) || !length(dim(ann)) || nrow(ann) != nfeatures)
    return(NULL)
  atomic_columns(ann)
}

# The atomic, dimensionless columns of a data frame or a Bioconductor
# DataFrame, as a plain data frame; NULL when none is left.
atomic_columns <- function(ann) {
  cols <- lapply(stats::setNames(seq_len(ncol(ann)), colnames(ann)),
                 function(k) ann[[k]])
  keep <- vapply(cols, function(v) {
    (is.atomic(v) || is.factor(v)) && is.null(dim(v)) &&
      length(v) == nrow(ann)
  }, logical(1))
  if (!any(keep)) return(NULL)
  cols <- lapply(cols[keep], function(v) {
    names(v) <- NULL
    v
  })
  list2DF(cols, nrow = nrow(ann))
}

# Each feature's average of the raw values the design uses (every sample
# with a unit and a condition among the coordinates or the baseline),
# missing values left out: limma's AveExpr over the same samples.  Column
# by column, so that no copy of the matrix is made.
feature_average <- function(values, columns, baseline_columns) {
  used <- sort(unique(c(columns, baseline_columns)))
  # natively for a double matrix: the same numbers, without the copy of
  # the columns
  if (is.double(values) && !is.object(values)) {
    average <- .Call(C_row_means, values, as.integer(used), quarvel_threads())
    names(average) <- rownames(values)
    return(average)
  }
  all_used <- length(used) == ncol(values) && all(used == seq_along(used))
  v <- if (all_used) values else values[, used, drop = FALSE]
  average <- rowMeans(v, na.rm = TRUE)
  # NaN where a feature has no value at all
  if (anyNA(average)) average[rowSums(!is.na(v)) == 0L] <- NA_real_
  average
}

# The annotation columns as the table holds them: renamed, where a name is
# one of the table's own columns or repeats, so that no column hides
# another.
table_annotation <- function(ann, own) {
  if (is.null(ann)) return(NULL)
  all <- make.unique(c(own, names(ann)), sep = "_")
  names(ann) <- all[-seq_along(own)]
  ann
}

# Names of annotation columns that hold gene symbols, most likely first;
# AnnotationDbi's GENENAME is a description, not a symbol.
symbol_columns <- c("symbol", "genesymbol", "hgncsymbol", "mgisymbol",
                    "genename", "externalgenename")

# The annotation column to label features with: the first column holding
# gene symbols (character or factor), else NULL (the group labels).
label_column <- function(ann) {
  if (is.null(ann)) return(NULL)
  key <- gsub("[._ ]", "", tolower(names(ann)))
  text <- vapply(ann, function(v) {
    (is.character(v) || is.factor(v)) && !all(is.na(v))
  }, logical(1))
  ok <- text & key %in% symbol_columns & names(ann) != "GENENAME"
  if (!any(ok)) return(NULL)
  names(ann)[ok][order(match(key[ok], symbol_columns))[1]]
}

# Whether the labels ids (character) hold no NA and none twice, as
# !anyNA(ids) && !anyDuplicated(ids) says, in one threaded pass; FALSE
# also where only R's own comparison can tell.
labels_distinct <- function(ids) {
  isTRUE(.Call(C_strings_distinct, ids, quarvel_threads()))
}

# Row names for the table: the group labels, made unique where they repeat
# (a features x samples matrix may name two rows alike).  distinct: the
# labels are known to be distinct and present (row numbers, checked
# labels), and are taken as they are.
group_row_names <- function(group, distinct = FALSE) {
  ids <- as.character(group)
  if (distinct || labels_distinct(ids)) return(ids)
  if (anyNA(ids)) ids[is.na(ids)] <- "NA"
  if (anyDuplicated(ids)) ids <- make.unique(ids)
  ids
}
