# The search of the smallest size from a pilot, and the methods of plans:
# print and the power curve with its error bars.

# power_search() with a pilot: every size from lower to upper planned on
# the same data-set streams; the smallest whose power reaches the target.
plan_search <- function(pilot, args, lower, upper, target, fdr, nsim,
                        chunk_size) {
  bad <- intersect(names(args), c("n", "nsim", "fdr", "chunk_size"))
  if (length(bad))
    stop(sprintf("'...' must not set %s: the search sets them",
                 paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  target <- check_number(target, "target", 0, 1)
  upper <- check_count(upper, "upper", 2L)
  lower <- if (is.null(lower)) NULL else check_count(lower, "lower", 2L)
  if (!is.null(lower) && upper <= lower)
    stop_arg("upper", "greater than 'lower'")
  setup <- do.call(plan_setup, c(list(pilot = pilot, fdr = fdr),
                                 plan_setup_args(args)))
  if (is.null(lower)) lower <- smallest_plan_size(setup, upper)
  plan <- do.call(plan_study, c(list(pilot = pilot, n = lower:upper,
                                     nsim = nsim, fdr = fdr,
                                     chunk_size = chunk_size), args))
  plan_search_result(plan, target)
}

# The arguments of plan_study() that plan_setup() takes, with defaults.
plan_setup_args <- function(args) {
  known <- c("effects", "share", "ngroups", "arms", "family", "robust",
             "method")
  unknown <- setdiff(names(args), known)
  if (length(unknown) || any(!nzchar(names(args))) ||
      (length(args) && is.null(names(args))))
    stop(sprintf(paste("'...' takes plan_study()'s named arguments %s",
                       "with a pilot (not %s)"),
                 paste0("'", known, "'", collapse = ", "),
                 paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
  defaults <- list(effects = "pilot", share = NULL, ngroups = NULL,
                   arms = NULL, family = NULL, robust = NULL,
                   method = "BFGS")
  utils::modifyList(defaults, args, keep.null = TRUE)
}

# The smallest size whose residual df the family's fit can take.
smallest_plan_size <- function(setup, upper) {
  need <- if (setup$family == "invgamma") 1L else setup$d
  n <- 2L
  while (plan_df(n, setup$arms) < need) n <- n + 1L
  if (n >= upper)
    stop_arg("upper", sprintf(paste("greater than %d, the smallest size the",
                                    "%s fit can take at d = %d"), n,
                              setup$family, setup$d))
  n
}

# The smallest size reaching the target, and its Monte Carlo interval: the
# sizes from the first whose upper 95% limit reaches the target to the
# first whose lower limit does.
plan_search_result <- function(plan, target) {
  cv <- plan$curve
  first <- function(ok) {
    i <- which(ok)
    if (length(i)) cv$n[i[1L]] else NA_integer_
  }
  value <- first(cv$power >= target)
  at <- match(value, cv$n)
  plan$search <- list(
    target = target, value = value,
    power = if (is.na(value)) NA_real_ else cv$power[at],
    se = if (is.na(value)) NA_real_ else cv$power_se[at],
    interval = c(first(cv$power + 1.96 * cv$power_se >= target),
                 first(cv$power - 1.96 * cv$power_se >= target)))
  plan$value <- value
  class(plan) <- c("quarvel_plan_search", class(plan))
  plan
}

plan_size_label <- function(arms) {
  if (arms == 1L) "replicates per group" else
    sprintf("units per arm (%d arms)", arms)
}

#' @rdname plan_study
#' @param x A `quarvel_plan` (from [plan_study()] or [power_search()]
#'   with a pilot).
#' @param digits Significant digits to print.
#' @param ... Unused (`print`); graphical parameters (`plot`).
#' @export
print.quarvel_plan <- function(x, digits = 3, ...) {
  cat(sprintf(paste("Plan from the %s prior: %s at FDR %s, %d groups,",
                    "%d non-null (share %s%s)\n"),
              family_labels[[x$family]], x$statistic, format(x$fdr),
              x$ngroups, x$nonnull, format(x$share, digits = digits),
              if (x$share_estimated) ", estimated from the pilot" else ""))
  cat(sprintf("  n: %s; %d profile(s) of effects%s\n",
              plan_size_label(x$arms), nrow(x$effects),
              if (x$robust) "; robust fits" else ""))
  s <- x$search
  if (!is.null(s)) {
    if (is.na(s$value)) {
      cat(sprintf("  power %s not reached up to n = %d\n",
                  format(s$target), max(x$curve$n)))
    } else {
      cat(sprintf("  smallest n with power >= %s: %d (power %s, SE %s)\n",
                  format(s$target), s$value,
                  format(s$power, digits = digits),
                  format(s$se, digits = 2)))
    }
    if (any(!is.na(s$interval)))
      cat(sprintf("  Monte Carlo interval for n: %s to %s\n",
                  format(s$interval[1L]),
                  if (is.na(s$interval[2L])) "beyond the range" else
                    format(s$interval[2L])))
  }
  cat("\n")
  print(x$curve, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname plan_study
#' @param type `"power"`: the power curve over n with 95% Monte Carlo
#'   error bars (the target and the size found, for a search);
#'   `"discoveries"`: the expected numbers of true and false discoveries.
#' @export
plot.quarvel_plan <- function(x, type = c("power", "discoveries"), ...) {
  type <- check_choice(type, "type", c("power", "discoveries"))
  cv <- x$curve
  xlab <- sprintf("n (%s)", plan_size_label(x$arms))
  if (type == "power") {
    lo <- pmax(0, cv$power - 1.96 * cv$power_se)
    hi <- pmin(1, cv$power + 1.96 * cv$power_se)
    graphics::plot(cv$n, cv$power, type = "b", pch = 19, ylim = c(0, 1),
                   xlab = xlab, ylab = sprintf("power (%s, FDR %s)",
                                               x$statistic, format(x$fdr)),
                   ...)
    plan_error_bars(cv$n, lo, hi)
    s <- x$search
    if (!is.null(s)) {
      graphics::abline(h = s$target, lty = 2, col = "grey40")
      if (!is.na(s$value))
        graphics::abline(v = s$value, lty = 3, col = "grey40")
    }
  } else {
    top <- max(cv$true_discoveries + 1.96 * cv$true_se,
               cv$false_discoveries + 1.96 * cv$false_se, 1)
    graphics::plot(cv$n, cv$true_discoveries, type = "b", pch = 19,
                   ylim = c(0, top), xlab = xlab,
                   ylab = "expected discoveries", ...)
    plan_error_bars(cv$n, cv$true_discoveries - 1.96 * cv$true_se,
                    cv$true_discoveries + 1.96 * cv$true_se)
    graphics::lines(cv$n, cv$false_discoveries, type = "b", pch = 1,
                    col = "firebrick")
    plan_error_bars(cv$n, cv$false_discoveries - 1.96 * cv$false_se,
                    cv$false_discoveries + 1.96 * cv$false_se,
                    col = "firebrick")
    graphics::legend("topleft", c("true", "false"), pch = c(19, 1),
                     col = c("black", "firebrick"), bty = "n")
  }
  invisible(x)
}

plan_error_bars <- function(x, lo, hi, col = "black") {
  wide <- hi > lo
  if (any(wide))
    graphics::arrows(x[wide], lo[wide], x[wide], hi[wide], angle = 90,
                     code = 3, length = 0.03, col = col)
}
