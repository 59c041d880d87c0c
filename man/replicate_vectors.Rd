% Please edit documentation in R/design.R
\name{replicate_vectors}
\alias{replicate_vectors}
\alias{as.list.quarvel_vectors}
\alias{print.quarvel_vectors}
\title{Replicate vectors from a features x samples matrix and its design}
\usage{
replicate_vectors(
  x,
  unit,
  condition,
  baseline = NULL,
  samples = NULL,
  assay = NULL
)

\method{as.list}{quarvel_vectors}(x, ...)

\method{print}{quarvel_vectors}(x, ...)
}
\arguments{
\item{x}{A features x samples numeric matrix (rows named by the
features), or a container holding one (see Details).  For the methods, the
result of \code{replicate_vectors()}.}

\item{unit, condition}{For each sample (column of \code{x}), its replicate unit
and its condition: vectors or factors with one value per sample, or the
names of columns of the sample table (naming a column where there is no
sample table is an error).  A sample whose unit or condition is \code{NA} is
not used.  The conditions are the coordinates, in the order of the
factor's levels (levels without a sample are dropped, with a message),
else in sorted order: as numbers when every label reads as one ("12"
before "108"; a message says so when that differs from the
alphabetical order), else alphabetically (a logical condition gives
\code{"FALSE"}, \code{"TRUE"}).  To use some conditions only, give a factor with
just those levels.  Each unit has at most one sample per condition.}

\item{baseline}{\code{NULL}, or the condition that every other condition of
the same unit is taken relative to: one of the conditions' labels, or a
value that reads as one (\code{0} for \code{"0"}, \code{FALSE} for \code{"FALSE"}).
Without it the coordinates are the values themselves, tested against
zero; \code{\link[=analyse_groups]{analyse_groups()}} warns when most features lie far from zero
(see Details).}

\item{samples}{A data frame with one row per sample, for \code{unit} and
\code{condition} to name columns of; for a container, its own sample table
by default.  Its rows are matched to the columns of \code{x} by row names
or by a column of sample names (see Details); for a matrix without
column names they are taken in the columns' order.}

\item{assay}{For a \code{SummarizedExperiment} or an \code{ExpressionSet}: the name
(or, for a \code{SummarizedExperiment}, the number) of the assay to use.  By
default a \code{SummarizedExperiment}'s first assay and an
\code{ExpressionSet}'s \code{exprs}, named in a message when there are others.}

\item{...}{Unused.}
}
\value{
An object of class \code{quarvel_vectors}: a list with \code{x} (the
numeric matrix), \code{columns} (units x coordinates: the column of \code{x} of
each unit's coordinate, \code{NA} where the unit has no sample),
\code{baseline_columns} (each unit's baseline column, or \code{NULL}), \code{units},
\code{conditions} (the coordinates' names), \code{baseline}, \code{features} (the
labels of the rows) and \code{d}.  \code{as.list()} gives one units x d matrix per
feature.
}
\description{
Forms, for every feature (gene, protein, site) of a features x samples
matrix, its replicate vectors: one per replicate unit (subject, animal,
plate), the d coordinates being the unit's values under the conditions
(time points, treatments), or, with a \code{baseline}, each later condition
minus the baseline of the same unit (the paired design; then d is the
number of conditions less one).  A unit that misses a condition, or has a
missing value there, gives a vector with a missing value, which the
analysis drops as it drops any incomplete replicate vector.
}
\details{
The result is what \code{\link[=analyse_groups]{analyse_groups()}} and
\code{\link[=group_summaries]{group_summaries()}} take; both also accept the
same inputs and arguments directly, with the features as the groups and
the rows of their result in the features' order.  The summaries are then
computed in one native pass over the matrix, without forming a list of
per-feature matrices; \code{as.list()} forms that list (the list input of
\code{\link[=analyse_groups]{analyse_groups()}}, giving the same results).

\code{x} may be a numeric matrix, a \code{SummarizedExperiment} (the assay named by
\code{assay}, by default the first; sample table \code{colData(x)}), an
\code{ExpressionSet} (\code{exprs(x)}, or the \code{assayData} element named by
\code{assay}; sample table \code{pData(x)}) or a limma \code{EList} (\code{x$E}; sample table
\code{x$targets}).  The packages of these containers are needed only when one
is given.

Whenever \code{unit} or \code{condition} names a column, the sample table is matched
to the samples by name: its rows are put in the order of \code{colnames(x)} by
its row names when they are the column names, else by the first of its
columns whose values are the column names, each once (a \code{SampleID}
column, say), with a message when the rows were reordered.  When \code{x} has
column names and the table has neither, it is refused: a table in
another order would pair the wrong samples without a sign (for a table
known to be in the columns' order, set \code{rownames(samples) <- colnames(x)}).
A matrix without column names takes the table's rows in order, and so
does an \code{EList} whose \code{targets} carry no sample names, as limma reads
them.  The sample tables of a \code{SummarizedExperiment} and an
\code{ExpressionSet} are aligned with their columns by construction.

Two checks warn of data the tests do not model.  Values that are all
non-negative whole numbers reaching past 50 look like raw counts: a
warning suggests log-transforming them or \code{limma::voom()}.  Without a
\code{baseline}, \code{\link[=analyse_groups]{analyse_groups()}} warns when over half of the features with
a spread (at least 2 replicates, every coordinate's variance positive)
lie far from zero, that is over half of their coordinates' means lie
beyond 10 standard errors (\eqn{|\bar x_k| / \sqrt{s_k^2 / n} >
10}{|mean_k| / sqrt(var_k / n) > 10}): the mark of log-expression values
tested without their reference condition.
}
\examples{
# 3 features, 4 subjects measured before and at two times after a
# treatment; subject s4 misses the last time point
set.seed(5)
design <- data.frame(subject = rep(paste0("s", 1:4), each = 3),
                     time = rep(c("0h", "2h", "6h"), 4))
design <- design[-12, ]
x <- matrix(rnorm(3 * 11), 3, 11,
            dimnames = list(c("g1", "g2", "g3"), NULL))
v <- replicate_vectors(x, unit = "subject", condition = "time",
                       baseline = "0h", samples = design)
v
as.list(v)$g1
group_summaries(v)$n
}
\seealso{
\code{\link[=analyse_groups]{analyse_groups()}}, \link{group_data} for the other input forms.
}
