# Plots of an analysis result, in base graphics.

#' @rdname analysis_methods
#' @export
plot.quarvel_analysis <- function(x, type = c("pvalues", "effect"), ...) {
  type <- check_choice(type, "type", c("pvalues", "effect"))
  grDevices::dev.hold()
  op <- graphics::par(mfrow = c(2, 2))
  on.exit({
    graphics::par(op)
    grDevices::dev.flush()
  })
  tab <- x$table
  for (k in stat_names) {
    if (type == "pvalues") {
      p <- tab[[paste0(k, "_pval")]]
      if (all(is.na(p))) {
        graphics::plot.new()
        graphics::title(main = sprintf("%s: no p-values", k))
      } else {
        graphics::hist(p, breaks = seq(0, 1, by = 0.05), main = k,
                       xlab = "p-value", ...)
      }
    } else {
      stat <- tab[[k]]
      if (all(is.na(stat))) {
        graphics::plot.new()
        graphics::title(main = sprintf("%s: no values", k))
      } else {
        graphics::plot(tab$effect, stat, main = k, xlab = "effect",
                       ylab = sprintf("%s (F scale)", k), ...)
      }
    }
  }
  invisible(x)
}
