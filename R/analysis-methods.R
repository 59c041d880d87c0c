# Methods of an analysis result: printing and summaries.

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
