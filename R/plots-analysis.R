# Plots of an analysis result, in base graphics.

#' Plots of an analysis
#'
#' Four pictures of an analysis, in base graphics:
#' \describe{
#'   \item{`"pvalues"`}{histograms of the statistics' p-values, with a
#'     dashed line at the height a uniform law (every group null) would
#'     give.}
#'   \item{`"volcano"`}{\eqn{-\log_{10}}{-log10} of the p-value against the
#'     size of the group's mean vector (its Euclidean norm; for d = 1 the
#'     signed mean), the discoveries at level `fdr` (BH-adjusted p-value at
#'     most `fdr`) in red above a dashed line at the largest p-value among
#'     them.  Groups whose p-value is 0 (beyond double precision) are drawn
#'     as triangles at the top of the plot rather than dropped.}
#'   \item{`"qq"`}{how well the priors describe the spread of the groups'
#'     sample covariance matrices \eqn{S_g}{S_g} (see below).}
#'   \item{`"effect"`}{each statistic against the group's effect (its mean
#'     component of largest magnitude).}
#' }
#'
#' The QQ plots compare each group's spread with the law the prior implies
#' for it, over the groups that entered the prior's fit (all groups with a
#' usable spread when the prior was given).  For the inverse-gamma prior
#' with shape \eqn{a}{a} and scale \eqn{b}{b}, the pooled sum of squares of
#' a group with \eqn{k_g = d(n_g - 1)}{k_g = d(n_g - 1)} degrees of freedom
#' has \eqn{(SS_g / k_g) / (b / a) \sim F(k_g, 2a)}{(SS_g / k_g) / (b / a) ~
#' F(k_g, 2a)} exactly.  For the inverse-Wishart prior the same holds for
#' every coordinate j: \eqn{(S_g)_{jj} (\nu - 2d) / \Lambda_{jj} \sim F(n_g -
#' 1, \nu - 2d)}{(S_g)_jj (nu - 2d) / Lambda_jj ~ F(n_g - 1, nu - 2d)}
#' exactly (given \eqn{\Sigma_g}{Sigma_g}, \eqn{(n_g - 1)(S_g)_{jj} /
#' (\Sigma_g)_{jj}}{(n_g - 1)(S_g)_jj / (Sigma_g)_jj} is chi-square with
#' \eqn{n_g - 1}{n_g - 1} degrees of freedom whatever \eqn{\Sigma_g}{Sigma_g},
#' and \eqn{\Lambda_{jj} / (\Sigma_g)_{jj}}{Lambda_jj / (Sigma_g)_jj} is
#' chi-square with \eqn{\nu - 2d}{nu - 2d}), so there is one set of points
#' per coordinate.  Since the groups' degrees of freedom differ, every value
#' goes through its own F distribution function and then the standard normal
#' quantile function; the resulting normal scores are plotted against
#' standard normal quantiles, and points on the line \eqn{y = x}{y = x} mean
#' the prior describes the spread of the variances well.  Points above the
#' line at the right (below at the left) are groups more (less) variable
#' than the prior allows.  With an infinite prior degrees of freedom the
#' reference laws are their limits, \eqn{\chi^2_{k}/k}{chi-square_k / k}.
#'
#' @param x The result of [analyse_groups()].
#' @param type What to plot: `"pvalues"`, `"volcano"`, `"qq"` or
#'   `"effect"`.
#' @param by The statistics to draw, one panel each, among `"PoHT2"`,
#'   `"HT2"`, `"PoUT2"` and `"UT2"`; by default all four, except for the
#'   volcano plot (`"PoHT2"`).  Unused by the QQ plot.
#' @param fdr The false-discovery level marking the discoveries in the
#'   volcano plot, strictly between 0 and 1.
#' @param ... Graphical arguments passed to [graphics::hist()] (p-values) or
#'   [graphics::plot.default()] (the others); they replace the method's own
#'   choices (`breaks = 10`, `xlab = "..."`, `col = "black"`).  With several
#'   panels, `main` titles the whole page.
#' @return `x`, invisibly.
#' @seealso [analyse_groups()], [top_groups()].
#' @examples
#' set.seed(4)
#' dat <- simulate_invwishart(nu = 10, V = diag(2),
#'                            effects = c(rep(0, 180), rep(3, 20)), nreps = 4)
#' res <- analyse_groups(dat)
#' plot(res)
#' plot(res, breaks = 10, main = "p-values")
#' plot(res, type = "volcano", fdr = 0.1)
#' plot(res, type = "qq")
#' plot(res, type = "effect", by = c("PoHT2", "HT2"))
#' @export
plot.quarvel_analysis <- function(x, type = c("pvalues", "volcano", "qq",
                                              "effect"),
                                  by = NULL, fdr = 0.05, ...) {
  type <- check_choice(type, "type", c("pvalues", "volcano", "qq", "effect"))
  by <- check_plot_statistics(by, if (type == "volcano") "PoHT2" else
    stat_names)
  fdr <- check_number(fdr, "fdr", 0, 1,
                      expected = "a single level strictly between 0 and 1")
  keys <- if (type == "qq") c("iw", "ig") else by
  draw_panels(length(keys), list(...), function(i, args) {
    switch(type,
           pvalues = pvalue_panel(x, keys[i], args),
           volcano = volcano_panel(x, keys[i], fdr, args),
           qq = if (keys[i] == "iw") qq_panel_iw(x, args)
                else qq_panel_ig(x, args),
           effect = effect_panel(x, keys[i], args))
  })
  invisible(x)
}

check_plot_statistics <- function(by, default) {
  if (is.null(by)) return(default)
  if (!is.character(by) || length(by) < 1L || anyNA(by) ||
      !all(by %in% stat_names))
    stop_arg("by", sprintf("statistic names among %s",
                           paste0("\"", stat_names, "\"", collapse = ", ")))
  unique(by)
}

# Panels side by side, two per row from three on.  A user's `main` titles
# a single panel, or the page above several.
draw_panels <- function(np, dots, panel) {
  main <- dots$main
  if (np > 1L) dots$main <- NULL
  layout <- if (np == 1L) c(1L, 1L) else if (np == 2L) c(1L, 2L) else
    c(ceiling(np / 2), 2L)
  grDevices::dev.hold()
  op <- graphics::par(mfrow = layout,
                      oma = if (np > 1L && !is.null(main)) c(0, 0, 2, 0)
                            else graphics::par("oma"))
  on.exit({
    graphics::par(op)
    grDevices::dev.flush()
  })
  for (i in seq_len(np)) panel(i, dots)
  if (np > 1L && !is.null(main))
    graphics::mtext(main, side = 3, outer = TRUE, cex = 1.2, font = 2)
}

# The method's own arguments, with the user's in their place where given.
graphics_args <- function(own, user) {
  own[intersect(names(own), names(user))] <- NULL
  c(own, user)
}

empty_panel <- function(title, args) {
  graphics::plot.new()
  graphics::title(main = if (is.null(args$main)) title else args$main)
}

pvalue_panel <- function(x, k, args) {
  p <- x$table[[paste0(k, "_pval")]]
  p <- p[!is.na(p)]
  if (length(p) == 0L) return(empty_panel(sprintf("%s: no p-values", k), args))
  h <- do.call(graphics::hist, graphics_args(
    list(x = p, breaks = seq(0, 1, by = 0.05), main = k, xlab = "p-value",
         col = "grey85", border = "grey40"), args))
  widths <- diff(h$breaks)
  equal <- all(abs(widths - widths[1]) < 1e-7 * widths[1])
  freq <- if (!is.null(args$freq)) isTRUE(args$freq) else
    if (!is.null(args$probability)) !isTRUE(args$probability) else equal
  null_level <- if (!freq) 1 else if (equal) length(p) * widths[1] else NA
  if (!is.na(null_level))
    graphics::abline(h = null_level, lty = 2, col = "grey20")
}

# The size of each group's mean vector: its Euclidean norm, or for d = 1
# the signed mean, as on a usual volcano plot.
mean_size <- function(x) {
  means <- as.matrix(x$table[mean_column_names(x$conditions, x$d)])
  if (ncol(means) == 1L) means[, 1] else sqrt(rowSums(means^2))
}

# The volcano plot's points: the size of each mean vector, -log10 of its
# p-value, and p-values of 0 (-log10 p = Inf) placed just above the rest.
volcano_points <- function(x, k) {
  p <- x$table[[paste0(k, "_pval")]]
  size <- mean_size(x)
  ok <- !is.na(p) & !is.na(size)
  y <- -log10(p[ok])
  zero <- p[ok] == 0
  finite_top <- if (any(!zero)) max(y[!zero]) else 1
  top <- max(finite_top * 1.08, finite_top + 0.5)
  y[zero] <- top
  list(x = size[ok], y = y, zero = zero, top = top, p = p[ok],
       adj = x$table[[paste0(k, "_adj")]][ok])
}

volcano_panel <- function(x, k, fdr, args) {
  pts <- volcano_points(x, k)
  if (length(pts$y) == 0L)
    return(empty_panel(sprintf("%s: no p-values", k), args))
  found <- pts$adj <= fdr
  col <- ifelse(found, "firebrick", "grey35")
  pch <- ifelse(pts$zero, 17, 16)
  d1 <- identical(x$d, 1L)
  do.call(graphics::plot, graphics_args(
    list(x = pts$x, y = pts$y, col = col, pch = pch, cex = 0.6,
         ylim = c(0, pts$top), main = sprintf("%s volcano plot", k),
         xlab = if (d1) "mean" else "size of the mean vector (Euclidean norm)",
         ylab = sprintf("-log10 %s p-value", k)), args))
  if (any(found))
    graphics::abline(h = -log10(max(pts$p[found])), lty = 2,
                     col = "firebrick")
  legend <- sprintf("discoveries at FDR %s (%d)", format(fdr), sum(found))
  lpch <- 16
  lcol <- "firebrick"
  if (any(pts$zero)) {
    legend <- c(legend, sprintf("p-value 0, drawn at the top (%d)",
                                sum(pts$zero)))
    lpch <- c(lpch, 17)
    lcol <- c(lcol, "grey35")
  }
  graphics::legend(if (d1) "top" else "topleft", legend = legend, pch = lpch,
                   col = lcol, bty = "n", cex = 0.8)
}

effect_panel <- function(x, k, args) {
  stat <- x$table[[k]]
  if (all(is.na(stat))) return(empty_panel(sprintf("%s: no values", k), args))
  do.call(graphics::plot, graphics_args(
    list(x = x$table$effect, y = stat, main = k, xlab = "effect",
         ylab = sprintf("%s (F scale)", k)), args))
}

# Normal scores of values under F laws of their own: the F distribution
# function, then the normal quantile function, on the log scale of the
# nearer tail so that extreme groups keep their digits.
f_normal_scores <- function(f, df1, df2) {
  lower <- stats::pf(f, df1, df2, log.p = TRUE)
  upper <- stats::pf(f, df1, df2, lower.tail = FALSE, log.p = TRUE)
  ifelse(lower < upper, stats::qnorm(lower, log.p = TRUE),
         stats::qnorm(upper, lower.tail = FALSE, log.p = TRUE))
}

# The groups' variance summaries as normal scores under the priors' laws
# (see ?plot.quarvel_analysis): a matrix with one column per coordinate for
# the inverse-Wishart prior, a vector for the inverse-gamma prior; NULL
# where there is no prior or no group.
prior_scores <- function(x) {
  d <- x$d
  tab <- x$table
  list(iw = iw_scores(x$prior_iw, x$variances[x$in_fit_iw, , drop = FALSE],
                      tab$nreps[x$in_fit_iw], d),
       ig = ig_scores(x$prior_ig, x$ss[x$in_fit_ig], tab$nreps[x$in_fit_ig],
                      d))
}

iw_scores <- function(prior, vars, nreps, d) {
  if (is.null(prior) || length(nreps) == 0L) return(NULL)
  ref <- iw_reference(prior, d)
  if (is.null(ref)) return(NULL)
  scores <- vapply(seq_len(d), function(j) {
    f_normal_scores(vars[, j] / ref$scale[j], nreps - 1, ref$df)
  }, numeric(length(nreps)))
  matrix(scores, length(nreps), d, dimnames = list(NULL, colnames(vars)))
}

ig_scores <- function(prior, ss, nreps, d) {
  if (is.null(prior) || length(nreps) == 0L) return(NULL)
  ref <- ig_reference(prior)
  if (is.null(ref)) return(NULL)
  k <- d * (nreps - 1)
  f_normal_scores(ss / k / ref$scale, k, ref$df)
}

# Reference law of a coordinate's variance, (S_g)_jj / scale_j ~ F(n_g - 1,
# df): df = nu - 2d and scale = Lambda_jj / (nu - 2d); with infinite nu the
# limit, df = Inf and scale the prior covariance's diagonal.
iw_reference <- function(prior, d) {
  nu <- prior$nu
  if (is.finite(nu))
    return(list(df = nu - 2 * d, scale = diag(prior$Lambda) / (nu - 2 * d)))
  Sigma <- prior_covariance(prior)
  if (is.null(Sigma)) return(NULL)
  list(df = Inf, scale = diag(as.matrix(Sigma)))
}

# Reference law of SS_g / k_g: F(k_g, 2a) times b / a.
ig_reference <- function(prior) {
  a <- prior$shape
  if (is.finite(a)) return(list(df = 2 * a, scale = prior$scale / a))
  s2 <- prior_variance(prior)
  if (is.null(s2)) return(NULL)
  list(df = Inf, scale = s2)
}

# The covariance and variance an infinite-df prior puts all its mass on:
# its mean covariance and its prior variance.
prior_covariance <- function(prior) {
  if (is.numeric(prior$mean_cov)) prior$mean_cov else NULL
}

prior_variance <- function(prior) {
  if (is_number(prior$prior_variance)) prior$prior_variance else NULL
}

qq_points <- function(scores, args, title, col, pch) {
  m <- as.matrix(scores)
  sorted <- lapply(seq_len(ncol(m)), function(j) sort(m[, j]))
  theory <- lapply(sorted, function(v) stats::qnorm(stats::ppoints(length(v))))
  lim <- range(unlist(theory), unlist(sorted), finite = TRUE)
  do.call(graphics::plot, graphics_args(
    list(x = lim, y = lim, type = "n", main = title,
         xlab = "standard normal quantiles",
         ylab = "normal scores of the groups' spread"), args))
  graphics::abline(0, 1, col = "grey50", lty = 2)
  pt_col <- if (!is.null(args$col)) args$col else col
  pt_pch <- if (!is.null(args$pch)) args$pch else pch
  for (j in seq_len(ncol(m)))
    graphics::points(theory[[j]], sorted[[j]],
                     col = rep_len(pt_col, ncol(m))[j],
                     pch = rep_len(pt_pch, ncol(m))[j], cex = 0.6)
}

qq_panel_iw <- function(x, args) {
  scores <- prior_scores(x)$iw
  if (is.null(scores))
    return(empty_panel("inverse-Wishart prior: nothing to compare", args))
  d <- ncol(scores)
  cols <- grDevices::hcl.colors(max(d, 2L), "Dark 3")[seq_len(d)]
  qq_points(scores, args, "inverse-Wishart prior: coordinate variances",
            cols, 15 + (seq_len(d) - 1L) %% 4L)
  qq_reference_note("nu", x$prior_iw$nu, "n_g - 1", x$prior_iw$nu - 2 * d)
  if (d > 1L)
    graphics::legend("topleft", legend = coordinate_labels(x$conditions, d),
                     col = cols,
                     pch = 15 + (seq_len(d) - 1L) %% 4L, bty = "n",
                     cex = 0.8)
}

qq_panel_ig <- function(x, args) {
  scores <- prior_scores(x)$ig
  if (is.null(scores))
    return(empty_panel("inverse-gamma prior: nothing to compare", args))
  qq_points(scores, args, "inverse-gamma prior: pooled variances",
            "grey20", 16)
  qq_reference_note("a", x$prior_ig$shape, "d(n_g - 1)",
                    2 * x$prior_ig$shape)
}

# Which law the scores were taken under, below the title.
qq_reference_note <- function(name, value, df1, df2) {
  note <- if (is.finite(value))
    sprintf("%s = %s: F(%s, %s)", name, format(signif(value, 4)), df1,
            format(signif(df2, 4)))
  else sprintf("%s = Inf: the chi-square limit, F(%s, Inf)", name, df1)
  graphics::mtext(note, side = 3, line = 0.3, cex = 0.75)
}

coordinate_labels <- function(conditions, d) {
  if (is.null(conditions)) return(paste("coordinate", seq_len(d)))
  unnamed <- is.na(conditions) | conditions == ""
  conditions[unnamed] <- paste("coordinate", seq_len(d))[unnamed]
  conditions
}
