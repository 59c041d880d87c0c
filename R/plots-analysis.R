# Plots of an analysis result, in base graphics.

#' Plots of an analysis
#'
#' Five pictures of an analysis, in base graphics:
#' \describe{
#'   \item{`"pvalues"`}{histograms of the statistics' p-values, with a
#'     dashed line at the height a uniform law (every group null) would
#'     give.}
#'   \item{`"volcano"`}{\eqn{-\log_{10}}{-log10} of the p-value against the
#'     group's effect: for d = 1 its signed mean, for d > 1 the signed
#'     coordinate of its mean vector of largest magnitude (the table's
#'     `effect`), or the coordinate chosen by `coordinate`.  The
#'     discoveries at level `fdr` (BH-adjusted p-value at most `fdr`) are
#'     in red above a dashed line at the largest p-value among them.
#'     Groups whose p-value is 0 (beyond double precision) are drawn as
#'     triangles at the top of the plot rather than dropped.}
#'   \item{`"qq"`}{how well the priors describe the spread of the groups'
#'     sample covariance matrices \eqn{S_g}{S_g} (see below).}
#'   \item{`"effect"`}{each statistic against the group's effect (or the
#'     coordinate chosen by `coordinate`).}
#'   \item{`"ma"`}{the effect (or the chosen coordinate) against the
#'     feature's average expression (the table's `AveExpr`, the mean of its
#'     raw values), the discoveries at level `fdr` in red: an MA plot.  Only
#'     an input with raw values (a features x samples matrix or a container
#'     analysed with `unit` and `condition`) has an average expression; for
#'     the other inputs this plot is an error.}
#' }
#'
#' The volcano, MA and effect plots can label the `label` groups of
#' smallest p-value with the table's gene symbols (the annotation column
#' the analysis took its labels from) or else with the group names, in
#' small print beside each point.  With more than 500 points, the points
#' are filled and semi-transparent, so that dense regions show as dark.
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
#' than the prior allows.  For the scaled-shape prior with shape
#' \eqn{a}{a}, scale \eqn{b}{b} and shape matrix \eqn{R}{R}, the sum of
#' squares in the metric of \eqn{R}{R}, \eqn{t_g = \mathrm{tr}(R^{-1}
#' W_g)}{t_g = tr(R^-1 W_g)}, has \eqn{(t_g / k_g) / (b / a) \sim F(k_g,
#' 2a)}{(t_g / k_g) / (b / a) ~ F(k_g, 2a)} exactly, \eqn{k_g = d(n_g -
#' 1)}{k_g = d(n_g - 1)}.  With an infinite prior degrees of freedom the
#' reference laws are their limits, \eqn{\chi^2_{k}/k}{chi-square_k / k}.
#' Under a robust prior with an outlier component ([robust_priors]) the
#' reference law is the two components' mixture, \eqn{(1 - \pi) F(f) + \pi
#' F(f / \kappa)}{(1 - pi) F(f) + pi F(f / kappa)} for each of these.
#'
#' @param x The result of [analyse_groups()].
#' @param type What to plot: `"pvalues"`, `"volcano"`, `"qq"`, `"effect"`
#'   or `"ma"`.
#' @param by The statistics to draw, one panel each, among `"PoHT2"`,
#'   `"HT2"`, `"PoUT2"`, `"UT2"`, `"PoST2"` and `"ST2"`; by default all six
#'   (a row of pooled and classical forms per prior family), except for the
#'   volcano and MA plots (`"PoHT2"`).  Unused by the QQ plot.
#' @param fdr The false-discovery level marking the discoveries in the
#'   volcano and MA plots, strictly between 0 and 1.
#' @param coordinate What the volcano and effect plots put on the x axis
#'   and the MA plot on the y axis: `"effect"` (the default; the signed
#'   mean coordinate of largest magnitude, the signed mean when d = 1), a
#'   coordinate of the mean vector by its number (1 to d), its condition or
#'   its column name in the table, or `"norm"`, the Euclidean norm of the
#'   mean vector.  The axis label says which.
#' @param label How many groups to label in the volcano, MA and effect
#'   plots, those of smallest p-value in each panel: a single whole number,
#'   0 (the default) for none.
#' @param ... Graphical arguments passed to [graphics::hist()] (p-values) or
#'   [graphics::plot.default()] (the others); they replace the method's own
#'   choices (`breaks = 10`, `xlab = "..."`, `col = "black"`).  With several
#'   panels, `main` titles the whole page.
#' @return `x`, invisibly.
#' @seealso [analyse_groups()], [top_groups()].
#' @examples
#' set.seed(4)
#' dat <- simulate_invwishart(nu = 10, V = diag(2),
#'                            effects = c(rep(0, 180), rep(3, 20)), nreps = 8)
#' res <- analyse_groups(dat)
#' plot(res)
#' plot(res, breaks = 10, main = "p-values")
#' plot(res, type = "volcano", fdr = 0.1)
#' plot(res, type = "volcano", coordinate = 2, label = 5)
#' plot(res, type = "qq")
#' plot(res, type = "effect", by = c("PoHT2", "HT2"))
#'
#' # the MA plot needs raw values: a features x samples matrix and its design
#' design <- data.frame(subject = rep(paste0("s", 1:7), each = 3),
#'                      time = rep(c("0h", "2h", "6h"), 7))
#' rownames(design) <- paste(design$subject, design$time, sep = "_")
#' x <- matrix(rnorm(300 * 21, mean = 8), 300, 21,
#'             dimnames = list(paste0("f", 1:300), rownames(design)))
#' x[1:10, design$time == "6h"] <- x[1:10, design$time == "6h"] + 2
#' ma <- analyse_groups(x, unit = "subject", condition = "time",
#'                      baseline = "0h", samples = design)
#' plot(ma, type = "ma", label = 5)
#' @export
plot.quarvel_analysis <- function(x, type = c("pvalues", "volcano", "qq",
                                              "effect", "ma"),
                                  by = NULL, fdr = 0.05, coordinate = NULL,
                                  label = 0, ...) {
  type <- check_choice(type, "type", c("pvalues", "volcano", "qq", "effect",
                                       "ma"))
  by <- check_plot_statistics(by, if (type %in% c("volcano", "ma")) "PoHT2"
                                  else analysis_stat_names)
  fdr <- check_number(fdr, "fdr", 0, 1,
                      expected = "a single level strictly between 0 and 1")
  axis <- plot_coordinate(x, coordinate)
  label <- check_label_count(label)
  if (type == "ma") check_ma_input(x)
  keys <- if (type == "qq") c("iw", "ig", "ss") else by
  draw_panels(length(keys), list(...), function(i, args) {
    switch(type,
           pvalues = pvalue_panel(x, keys[i], args),
           volcano = volcano_panel(x, keys[i], fdr, axis, label, args),
           qq = switch(keys[i], iw = qq_panel_iw(x, args),
                       ig = qq_panel_ig(x, args), ss = qq_panel_ss(x, args)),
           effect = effect_panel(x, keys[i], axis, label, args),
           ma = ma_panel(x, keys[i], fdr, axis, label, args))
  })
  invisible(x)
}

check_plot_statistics <- function(by, default) {
  if (is.null(by)) return(default)
  if (!is.character(by) || length(by) < 1L || anyNA(by) ||
      !all(by %in% analysis_stat_names))
    stop_arg("by", sprintf("statistic names among %s",
                           paste0("\"", analysis_stat_names, "\"",
                                  collapse = ", ")))
  unique(by)
}

check_label_count <- function(label) {
  if (!is.numeric(label) || length(label) != 1L || is.na(label) ||
      !is.finite(label) || label < 0 || label != round(label))
    stop_arg("label", paste("a single whole number of groups to label",
                            "(0 for none)"))
  min(label, .Machine$integer.max)
}

# Only the design road keeps the raw values' average.
check_ma_input <- function(x) {
  if (is.null(x$table[["AveExpr"]]))
    stop(paste("the MA plot needs each feature's average expression",
               "('AveExpr'), and this input has no raw values: only a",
               "features x samples matrix or a container analysed with",
               "'unit' and 'condition' has them"), call. = FALSE)
}

# What goes on the effect axis: the values, one per group, and the axis
# label that says which they are.
plot_coordinate <- function(x, coordinate) {
  d <- x$d
  cols <- mean_column_names(x$conditions, d)
  choice <- coordinate_choice(coordinate, cols, x$conditions, d)
  if (identical(choice, "effect"))
    return(list(value = x$table$effect,
                label = if (d == 1L) "mean" else
                  "effect (largest mean coordinate)"))
  if (identical(choice, "norm")) {
    means <- as.matrix(x$table[cols])
    return(list(value = unname(sqrt(rowSums(means^2))),
                label = if (d == 1L) "absolute mean" else
                  "size of the mean vector (norm)"))
  }
  list(value = x$table[[cols[choice]]],
       label = if (d == 1L) "mean" else
         sprintf("mean (%s)", coordinate_labels(x$conditions, d)[choice]))
}

# "effect", "norm" or a coordinate's index, from a number, a condition or a
# mean column's name.
coordinate_choice <- function(coordinate, cols, conditions, d) {
  if (is.null(coordinate)) return("effect")
  if (is.character(coordinate) && length(coordinate) == 1L &&
      !is.na(coordinate)) {
    if (coordinate %in% c("effect", "norm")) return(coordinate)
    j <- match(coordinate, cols)
    if (is.na(j) && !is.null(conditions))
      j <- match(coordinate, as.character(conditions))
    if (!is.na(j)) return(j)
  } else if (is_number(coordinate) && coordinate %in% seq_len(d)) {
    return(as.integer(coordinate))
  }
  stop_arg("coordinate", sprintf(
    "\"effect\", \"norm\", a coordinate's number from 1 to %d or its name (%s)",
    d, paste0("\"", cols, "\"", collapse = ", ")))
}

# Labels of the groups: the annotation's gene symbols where the analysis
# names a label column, the group names where it does not or a symbol is
# missing.
feature_labels_for_plot <- function(x) {
  groups <- as.character(x$table$group)
  col <- x$label_column
  if (is.null(col) || !col %in% names(x$table)) return(groups)
  lab <- as.character(x$table[[col]])
  missing <- is.na(lab) | lab == ""
  lab[missing] <- groups[missing]
  lab
}

# Points drawn filled; with many of them semi-transparent, so that thousands
# piled on each other show as a darker cloud instead of a solid blot.
MANY_POINTS <- 500L

point_colours <- function(col, n, alpha = 0.4) {
  if (n > MANY_POINTS) grDevices::adjustcolor(col, alpha.f = alpha) else col
}

# The discoveries in red, drawn a little less transparent than the rest.
discovery_colours <- function(found) {
  n <- length(found)
  ifelse(found, point_colours("firebrick", n, 0.6),
         point_colours("grey35", n))
}

# A scatter plot of the method's arguments with the user's in their place,
# the points in the order `ord` (the discoveries last, over the others);
# the user's vectors of one value per point follow their points.
plot_in_order <- function(own, args, ord) {
  n <- length(own$x)
  per_point <- c("x", "y", "col", "pch", "cex", "bg")
  own[intersect(per_point, names(own))] <- lapply(
    own[intersect(per_point, names(own))],
    function(v) if (length(v) == n) v[ord] else v)
  for (a in intersect(per_point, names(args)))
    if (length(args[[a]]) == n) args[[a]] <- args[[a]][ord]
  do.call(graphics::plot, graphics_args(own, args))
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

empty_panel <- function(title, args, note = NULL) {
  graphics::plot.new()
  graphics::title(main = if (is.null(args$main)) title else args$main)
  if (!is.null(note)) graphics::mtext(note, side = 3, line = 0.3, cex = 0.7)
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

# The volcano plot's points: the effect axis's value of each group, -log10
# of its p-value, and p-values of 0 (-log10 p = Inf) placed just above the
# rest; `index` says which rows of the table they are.
volcano_points <- function(x, k, value) {
  p <- x$table[[paste0(k, "_pval")]]
  ok <- !is.na(p) & is.finite(value)
  y <- -log10(p[ok])
  zero <- p[ok] == 0
  finite_top <- if (any(!zero)) max(y[!zero]) else 1
  top <- max(finite_top * 1.08, finite_top + 0.5)
  y[zero] <- top
  list(x = value[ok], y = y, zero = zero, top = top, p = p[ok],
       adj = x$table[[paste0(k, "_adj")]][ok], index = which(ok))
}

volcano_panel <- function(x, k, fdr, axis, label, args) {
  pts <- volcano_points(x, k, axis$value)
  n <- length(pts$y)
  if (n == 0L) return(empty_panel(sprintf("%s: no p-values", k), args))
  found <- !is.na(pts$adj) & pts$adj <= fdr
  # headroom above the points for the legend and the top labels
  plot_in_order(list(x = pts$x, y = pts$y, col = discovery_colours(found),
                     pch = ifelse(pts$zero, 17, 16), cex = 0.6,
                     ylim = c(0, pts$top * 1.15),
                     main = sprintf("%s volcano plot", k), xlab = axis$label,
                     ylab = sprintf("-log10 %s p-value", k)),
                args, order(found))
  if (any(found))
    graphics::abline(h = -log10(max(pts$p[found])), lty = 2,
                     col = "firebrick")
  boxes <- label_points(pts$x, pts$y, feature_labels_for_plot(x)[pts$index],
                        pts$p, label)
  legend <- sprintf("FDR %s: %d discoveries", format(fdr), sum(found))
  lpch <- 16
  lcol <- "firebrick"
  if (any(pts$zero)) {
    legend <- c(legend, sprintf("p-value 0, at the top (%d)", sum(pts$zero)))
    lpch <- c(lpch, 17)
    lcol <- c(lcol, "grey35")
  }
  panel_legend(pts$x, pts$y, boxes, legend = legend, pch = lpch, col = lcol)
}

# The MA plot: the effect axis against the average expression, the
# discoveries at `fdr` in red, a line at no change.
ma_panel <- function(x, k, fdr, axis, label, args) {
  avg <- x$table[["AveExpr"]]
  value <- axis$value
  p <- x$table[[paste0(k, "_pval")]]
  ok <- is.finite(avg) & is.finite(value)
  if (!any(ok)) return(empty_panel(sprintf("%s: no values", k), args))
  adj <- x$table[[paste0(k, "_adj")]][ok]
  found <- !is.na(adj) & adj <= fdr
  xs <- avg[ok]
  ys <- value[ok]
  span <- range(ys)
  room <- 0.12 * max(diff(span), 1e-8)
  plot_in_order(list(x = xs, y = ys, pch = 16, cex = 0.6,
                     col = discovery_colours(found),
                     ylim = c(span[1] - room, span[2] + room),
                     main = sprintf("%s MA plot", k),
                     xlab = "average expression (AveExpr)",
                     ylab = axis$label),
                args, order(found))
  graphics::abline(h = 0, col = "grey50")
  boxes <- label_points(xs, ys, feature_labels_for_plot(x)[ok], p[ok], label)
  panel_legend(xs, ys, boxes,
               legend = sprintf("FDR %s: %d discoveries", format(fdr),
                                sum(found)),
               pch = 16, col = "firebrick")
}

effect_panel <- function(x, k, axis, label, args) {
  stat <- x$table[[k]]
  if (all(is.na(stat))) return(empty_panel(sprintf("%s: no values", k), args))
  ok <- is.finite(stat) & is.finite(axis$value)
  do.call(graphics::plot, graphics_args(
    list(x = axis$value[ok], y = stat[ok], pch = 16, cex = 0.6,
         col = point_colours("grey20", sum(ok)), main = k,
         xlab = axis$label, ylab = sprintf("%s (F scale)", k)), args))
  label_points(axis$value[ok], stat[ok], feature_labels_for_plot(x)[ok],
               x$table[[paste0(k, "_pval")]][ok], label)
}

# Labels of the `n` points of smallest p-value, in small print beside their
# point: above it where the place is free, else to its right, left, below
# or at a corner, else the same farther out with a thin line to the point;
# the first place that overlaps no label and no labelled point, or failing
# that the one overlapping fewest.  Returns the labels' boxes (left, right,
# bottom, top in user coordinates), for the legend to keep clear of.
label_points <- function(xs, ys, labels, p, n) {
  none <- matrix(numeric(0), 0L, 4L)
  if (n == 0L) return(none)
  chosen <- smallest_first(p, n)
  chosen <- chosen[is.finite(xs[chosen]) & is.finite(ys[chosen])]
  if (length(chosen) == 0L) return(none)
  # small print, the same size whether the page holds one panel or four
  cex <- 0.6 / graphics::par("cex")
  # a character's width, in inches
  char <- graphics::par("cin")[1] * 0.6
  unit <- c(graphics::xinch(char), graphics::yinch(char))
  # the labelled points are obstacles too
  marks <- cbind(xs[chosen] - unit[1] / 2, xs[chosen] + unit[1] / 2,
                 ys[chosen] - unit[2] / 2, ys[chosen] + unit[2] / 2)
  # a little space kept between neighbouring labels
  pad <- c(-0.3, 0.3, -0.1, 0.1) * unit[c(1, 1, 2, 2)]
  boxes <- none
  for (i in chosen) {
    size <- c(graphics::strwidth(labels[i], cex = cex),
              graphics::strheight(labels[i], cex = cex))
    others <- rbind(boxes, marks[chosen != i, , drop = FALSE])
    places <- label_places(xs[i], ys[i], size, unit)
    crowd <- vapply(seq_len(nrow(places)), function(k) {
      sum(boxes_overlap(others, places[k, 1:4] + pad))
    }, numeric(1))
    k <- which.min(crowd)
    b <- places[k, 1:4]
    if (places[k, "far"] > 0) leader_line(xs[i], ys[i], b, unit)
    # a pale ground, so that the label reads over a dense cloud
    graphics::rect(b[1], b[3], b[2], b[4], border = NA, xpd = TRUE,
                   col = grDevices::adjustcolor("white", alpha.f = 0.6))
    graphics::text(mean(b[1:2]), mean(b[3:4]), labels[i], cex = cex,
                   xpd = TRUE)
    boxes <- rbind(boxes, b)
  }
  boxes
}

# The boxes (left, right, bottom, top) a label of width and height `size`
# may take about the point (x, y), nearest first: above, right, left,
# below, then the corners, at gaps of 0.3, 1.5 and 2.7 character widths
# (`unit`, on each axis); `far` marks those away from the point.
label_places <- function(x, y, size, unit) {
  sides <- rbind(c(0, 1), c(1, 0), c(-1, 0), c(0, -1),
                 c(1, 1), c(-1, 1), c(1, -1), c(-1, -1))
  gaps <- c(0.3, 1.5, 2.7)
  do.call(rbind, lapply(gaps, function(gap) {
    cx <- x + sides[, 1] * (gap * unit[1] + size[1] / 2)
    cy <- y + sides[, 2] * (gap * unit[2] + size[2] / 2)
    cbind(cx - size[1] / 2, cx + size[1] / 2, cy - size[2] / 2,
          cy + size[2] / 2, far = gap > 0.3)
  }))
}

# A thin line from just outside the point to the nearest edge of its
# label's box b; `unit` is a character's width on each axis.
leader_line <- function(x, y, b, unit) {
  to_x <- min(max(x, b[1]), b[2])
  to_y <- min(max(y, b[3]), b[4])
  # the length in character widths, the same on both axes
  len <- sqrt(((to_x - x) / unit[1])^2 + ((to_y - y) / unit[2])^2)
  if (len <= 0.6) return(invisible())
  from <- 0.6 / len
  graphics::segments(x + from * (to_x - x), y + from * (to_y - y), to_x,
                     to_y, col = "grey40", lwd = 0.5, xpd = TRUE)
}

boxes_overlap <- function(boxes, b) {
  boxes[, 1] < b[2] & boxes[, 2] > b[1] & boxes[, 3] < b[4] &
    boxes[, 4] > b[3]
}

# A legend in the panel's corner (or edge) that covers the fewest points
# and labels; the corners come first, the edges' middles after.
panel_legend <- function(xs, ys, boxes = NULL, ...) {
  where <- legend_spot(xs, ys, boxes, bty = "n", cex = 0.75, ...)
  graphics::legend(where, bty = "n", cex = 0.75, ...)
}

legend_spot <- function(xs, ys, boxes, ...) {
  spots <- c("topleft", "topright", "bottomright", "bottomleft", "top",
             "bottom", "left", "right")
  ok <- is.finite(xs) & is.finite(ys)
  xs <- xs[ok]
  ys <- ys[ok]
  covered <- vapply(spots, function(s) {
    r <- graphics::legend(s, ..., plot = FALSE)$rect
    box <- c(r$left, r$left + r$w, r$top - r$h, r$top)
    inside <- xs >= box[1] & xs <= box[2] & ys >= box[3] & ys <= box[4]
    sum(inside) + if (is.null(boxes) || nrow(boxes) == 0L) 0 else
      sum(boxes_overlap(boxes, box))
  }, numeric(1))
  spots[which.min(covered)]
}

# Normal scores of values under F laws of their own: the F distribution
# function, then the normal quantile function, on the log scale of the
# nearer tail so that extreme groups keep their digits.
f_normal_scores <- function(f, df1, df2, outlier = NULL) {
  lower <- mixture_log_pf(f, df1, df2, outlier, TRUE)
  upper <- mixture_log_pf(f, df1, df2, outlier, FALSE)
  ifelse(lower < upper, stats::qnorm(lower, log.p = TRUE),
         stats::qnorm(upper, lower.tail = FALSE, log.p = TRUE))
}

# log P(F <= f) (or > f) under F(df1, df2), or under the two-component law
# of a robust prior with an outlier component, (1 - pi) F(f) + pi F(f /
# kappa): the outlier component's spread is kappa times the main one's.
mixture_log_pf <- function(f, df1, df2, outlier, lower) {
  l0 <- stats::pf(f, df1, df2, lower.tail = lower, log.p = TRUE)
  if (is.null(outlier)) return(l0)
  l1 <- stats::pf(f / outlier$kappa, df1, df2, lower.tail = lower,
                  log.p = TRUE)
  a <- log1p(-outlier$pi) + l0
  b <- log(outlier$pi) + l1
  m <- pmax(a, b)
  ifelse(is.finite(m), m + log(exp(a - m) + exp(b - m)), m)
}

# A robust prior's outlier component as the QQ plot takes it, or NULL.
outlier_law <- function(prior) {
  if (!has_outlier_component(prior)) return(NULL)
  list(pi = prior$outlier_fraction, kappa = prior$outlier_scale)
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
    f_normal_scores(vars[, j] / ref$scale[j], nreps - 1, ref$df,
                    outlier_law(prior))
  }, numeric(length(nreps)))
  matrix(scores, length(nreps), d, dimnames = list(NULL, colnames(vars)))
}

ig_scores <- function(prior, ss, nreps, d) {
  if (is.null(prior) || length(nreps) == 0L) return(NULL)
  ref <- ig_reference(prior)
  if (is.null(ref)) return(NULL)
  k <- d * (nreps - 1)
  f_normal_scores(ss / k / ref$scale, k, ref$df, outlier_law(prior))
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

# The sorted scores of each column against normal quantiles, about the
# line y = x; returns the points drawn, for the legend to keep clear of.
qq_points <- function(scores, args, title, ylab, col, pch) {
  m <- as.matrix(scores)
  sorted <- lapply(seq_len(ncol(m)), function(j) sort(m[, j]))
  theory <- lapply(sorted, function(v) stats::qnorm(stats::ppoints(length(v))))
  lim <- range(unlist(theory), unlist(sorted), finite = TRUE)
  do.call(graphics::plot, graphics_args(
    list(x = lim, y = lim, type = "n", main = title,
         xlab = "standard normal quantiles", ylab = ylab), args))
  graphics::abline(0, 1, col = "grey50", lty = 2)
  pt_col <- if (!is.null(args$col)) args$col else
    point_colours(col, nrow(m))
  pt_pch <- if (!is.null(args$pch)) args$pch else pch
  for (j in seq_len(ncol(m)))
    graphics::points(theory[[j]], sorted[[j]],
                     col = rep_len(pt_col, ncol(m))[j],
                     pch = rep_len(pt_pch, ncol(m))[j], cex = 0.6)
  list(x = unlist(theory), y = unlist(sorted))
}

# Titles short enough for two panels side by side on a default device; the
# reference law goes on the line below.
qq_panel_iw <- function(x, args) {
  title <- "inverse-Wishart prior"
  scores <- prior_scores(x)$iw
  if (is.null(scores)) return(empty_panel(title, args, "nothing to compare"))
  d <- ncol(scores)
  cols <- grDevices::hcl.colors(max(d, 2L), "Dark 3")[seq_len(d)]
  pchs <- 15 + (seq_len(d) - 1L) %% 4L
  pts <- qq_points(scores, args, title,
                   "normal scores of the coordinate variances", cols, pchs)
  qq_reference_note("nu", x$prior_iw$nu, "n_g - 1", x$prior_iw$nu - 2 * d)
  if (d > 1L)
    panel_legend(pts$x, pts$y, legend = coordinate_labels(x$conditions, d),
                 col = cols, pch = pchs)
}

qq_panel_ig <- function(x, args) {
  title <- "inverse-gamma prior"
  scores <- prior_scores(x)$ig
  if (is.null(scores)) return(empty_panel(title, args, "nothing to compare"))
  qq_points(scores, args, title, "normal scores of the pooled variances",
            "grey20", 16)
  qq_reference_note("a", x$prior_ig$shape, "d(n_g - 1)",
                    2 * x$prior_ig$shape)
}

qq_panel_ss <- function(x, args) {
  title <- "scaled-shape prior"
  scores <- ss_scores(x)
  if (is.null(scores)) return(empty_panel(title, args, "nothing to compare"))
  qq_points(scores, args, title,
            "normal scores of the variances in R's metric", "grey20", 16)
  qq_reference_note("a", x$prior_ss$shape, "d(n_g - 1)",
                    2 * x$prior_ss$shape)
}

# (t_g / k_g) / (b / a) ~ F(k_g, 2a), k_g = d(n_g - 1), over the groups of
# the fit; with infinite shape the limit, scale the prior variance.
ss_scores <- function(x) {
  prior <- x$prior_ss
  keep <- x$in_fit_ss
  if (is.null(prior) || is.null(x$shape_ss) || !any(keep)) return(NULL)
  k <- x$d * (x$table$nreps[keep] - 1)
  ref <- ig_reference(prior)
  if (is.null(ref)) return(NULL)
  f_normal_scores(x$shape_ss[keep] / k / ref$scale, k, ref$df,
                  outlier_law(prior))
}

# Which law the scores were taken under, below the title.
qq_reference_note <- function(name, value, df1, df2) {
  note <- if (is.finite(value))
    sprintf("%s = %s: F(%s, %s)", name, format(signif(value, 4)), df1,
            format(signif(df2, 4)))
  else sprintf("%s = Inf: limit F(%s, Inf)", name, df1)
  graphics::mtext(note, side = 3, line = 0.3, cex = 0.7)
}

coordinate_labels <- function(conditions, d) {
  if (is.null(conditions)) return(paste("coordinate", seq_len(d)))
  unnamed <- is.na(conditions) | conditions == ""
  conditions[unnamed] <- paste("coordinate", seq_len(d))[unnamed]
  conditions
}
