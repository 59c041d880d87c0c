# A power calculator on top of the studies: the smallest number of
# replicates, of groups or effect size at which a statistic reaches a
# target power, found by short studies and refined.

#' Replicates, groups or effect size needed for a target power
#'
#' Searches the smallest number of replicates per group (`vary =
#' "nreps"`), number of groups (`"ngroups"`) or effect size (`"effect"`) at
#' which `statistic` reaches `target` power when the Benjamini-Hochberg rule
#' is applied at level `fdr`, under one of the studies' models.  Every
#' step runs a short study (`nsim` data sets, one random stream per data
#' set, so that it runs on whatever [future::plan()] is set and one
#' `set.seed()` reproduces the whole search): first at both ends of the
#' range, then by bisection; the value found is then checked with a longer
#' study of `nsim_final` data sets (moving up while its power falls short,
#' for whole-number settings).  Power increases with each of the three
#' settings, up to Monte Carlo noise, which is why a bisection is enough.
#'
#' The value's Monte Carlo uncertainty is reported two ways: the power at
#' the value with its standard error (from the final study), and the range
#' of values tried whose power interval (estimate plus or minus 1.96
#' standard errors) contains the target: settings in that range cannot be
#' told apart from the target with the data sets run.
#'
#' With a pilot in place of `model` (an analysis or a prior, as
#' [plan_study()] takes it) the search plans the next experiment instead:
#' every size from `lower` (by default the smallest the family's fit can
#' take) to `upper` is run with `nsim` data sets drawn from the pilot's
#' fitted prior on the same data-set streams, and the result is the plan
#' (see [plan_study()]) with the smallest size whose mean power reaches
#' `target` (`value`, `NA` when none does) and its Monte Carlo interval:
#' from the first size whose upper 95% limit (power plus 1.96 standard
#' errors) reaches the target to the first whose lower limit does.
#' `vary`, `statistic`, `nsim_final` and `tol` are not used there: the
#' size is n (replicates per group, or units per arm) and the statistic
#' the family's pooled one.
#'
#' @param model `"invwishart"`, `"mixture"` or `"invgamma"`: the study
#'   function ([study_invwishart()], [study_mixture()],
#'   [study_invgamma()]) that is run; or a pilot: the result of
#'   [analyse_groups()], [analyse_contrasts()] or [contrast_analysis()],
#'   or a prior.
#' @param ... The study's model arguments (for example `nu`, `V`,
#'   `effects`, `nreps`; `method`), without `nsim`, `fdr` and `streams`
#'   (for `print`: unused).  The varied setting's own argument
#'   is not needed: with `vary = "nreps"` every group gets the tried count;
#'   with `"ngroups"` the pattern of `effects` is stretched to the tried
#'   number of groups,
#'   keeping the share of each effect; with `"effect"` `effects` is
#'   multiplied by the tried factor.  With a pilot: the named arguments
#'   `effects`, `share`, `ngroups`, `arms`, `family`, `robust` and `method`
#'   of [plan_study()].
#' @param vary Which setting is searched.
#' @param lower,upper The range searched: whole numbers for `"nreps"` (at
#'   least d + 1, since every group enters the inverse-Wishart fit) and
#'   `"ngroups"` (at least 2), positive factors for `"effect"`.  The range
#'   and the model's dimension are checked, and `effects` must have
#'   non-null groups, before any study is run.
#' @param target Target power, strictly between 0 and 1.
#' @param fdr The false-discovery level of the step-up rule.
#' @param statistic The statistic whose power is wanted: `"PoHT2"`,
#'   `"HT2"`, `"PoUT2"` or `"UT2"`.
#' @param nsim Data sets per step of the search.
#' @param nsim_final Data sets of the final study at the value found.
#' @param tol For `"effect"`: the search stops when the bracket is narrower
#'   than `tol` times its upper end.
#' @param chunk_size Data sets per future (see [studies]).
#' @param fdr_level Deprecated name of `fdr`, kept for one release with a
#'   warning.
#' @return An object of class `quarvel_power`: `value` (the setting found,
#'   `NA` when even `upper` falls short), `power` and `se` (the final
#'   study's power at `value` and its Monte Carlo standard error),
#'   `uncertain` (the range of tried values whose interval contains the
#'   target), `steps` (a data frame of every study run: `value`, `nsim`,
#'   `power`, `se`), and the settings (`model`, `vary`, `target`, `fdr`,
#'   `statistic`, `lower`, `upper`).  It has a `print` method.  With a
#'   pilot: a `quarvel_plan_search` (a `quarvel_plan` of [plan_study()]
#'   with `value` and `search`, a list of `target`, `value`, `power`,
#'   `se` and `interval`), whose `plot` shows the power curve.
#' @examples
#' set.seed(8)
#' ps <- power_search("invwishart", nu = 12, V = diag(2),
#'                    effects = c(rep(0, 40), rep(1.5, 20)),
#'                    vary = "nreps", lower = 3, upper = 8, target = 0.5,
#'                    nsim = 3, nsim_final = 4)
#' ps
#'
#' # from a pilot: units for 80% power at FDR 5%, a change in the second
#' # coordinate only
#' dat <- simulate_invwishart(nu = 12, V = diag(2),
#'                            effects = c(rep(0, 150), rep(2, 50)),
#'                            nreps = 4)
#' res <- suppressWarnings(analyse_groups(dat, robust = FALSE))
#' plan <- power_search(res, effects = c(0, 2), share = 0.25, lower = 4,
#'                      upper = 7, nsim = 3)
#' plan
#' @export
power_search <- function(model = c("invwishart", "mixture", "invgamma"),
                         ..., vary = c("nreps", "ngroups", "effect"),
                         lower, upper, target = 0.8, fdr = 0.05,
                         statistic = c("PoHT2", "HT2", "PoUT2", "UT2"),
                         nsim = 20, nsim_final = 4 * nsim, tol = 0.05,
                         chunk_size = NULL, fdr_level) {
  if (!missing(fdr_level))
    fdr <- renamed_arg(fdr_level, "fdr_level", "fdr", !missing(fdr))
  if (is_plan_pilot(model)) {
    if (missing(upper)) stop_arg("upper", "given: the largest size tried")
    return(plan_search(model, list(...), if (!missing(lower)) lower, upper,
                       target, fdr, nsim, chunk_size))
  }
  s <- check_search(model, list(...), vary, lower, upper, target, fdr,
                    statistic, nsim, nsim_final, tol)
  run <- switch(s$model, invwishart = study_invwishart,
                mixture = study_mixture, invgamma = study_invgamma)
  steps <- data.frame(value = numeric(0), nsim = integer(0),
                      power = numeric(0), se = numeric(0))
  # one short study at `value`; every one is kept in `steps`
  estimate <- function(value, n) {
    st <- suppressMessages(do.call(run, c(
      search_args(s$args, s$vary, value),
      list(nsim = n, fdr = s$fdr, streams = "per-dataset",
           chunk_size = chunk_size))))
    out <- data.frame(value = value, nsim = n,
                      power = st$power[1L, s$statistic],
                      se = st$power_se[1L, s$statistic])
    steps <<- rbind(steps, out)
    !is.na(out$power) && out$power >= s$target
  }
  value <- bisect_setting(estimate, s)
  final <- utils::tail(steps, 1L)
  inside <- abs(steps$power - s$target) <= 1.96 * steps$se
  inside[is.na(inside)] <- FALSE
  structure(c(list(value = value,
                   power = if (is.na(value)) NA_real_ else final$power,
                   se = if (is.na(value)) NA_real_ else final$se,
                   uncertain = if (any(inside)) range(steps$value[inside])
                               else c(NA_real_, NA_real_),
                   steps = steps),
              s[c("model", "vary", "target", "fdr", "statistic",
                  "lower", "upper")]),
            class = "quarvel_power")
}

# The smallest setting in [lower, upper] whose short study reaches the
# target (reaches(value, nsim) runs one), by bisection, then checked by a
# study of nsim_final data sets, moving up one at a time for whole-number
# settings while it falls short.  NA when the upper end falls short.
bisect_setting <- function(reaches, s) {
  whole <- s$vary != "effect"
  lo <- s$lower
  hi <- s$upper
  if (!reaches(hi, s$nsim)) return(NA)
  if (reaches(lo, s$nsim)) {
    hi <- lo
  } else {
    narrow <- function() if (whole) hi - lo > 1 else hi - lo > s$tol * hi
    while (narrow()) {
      mid <- if (whole) (lo + hi) %/% 2L else (lo + hi) / 2
      if (reaches(mid, s$nsim)) hi <- mid else lo <- mid
    }
  }
  ok <- reaches(hi, s$nsim_final)
  while (whole && !ok && hi < s$upper) {
    hi <- hi + 1L
    ok <- reaches(hi, s$nsim_final)
  }
  hi
}

# The search's arguments, checked; args: the study's own arguments.  What
# would stop a study part-way through the search is checked here, before
# the first one runs.
check_search <- function(model, args, vary, lower, upper, target, fdr,
                         statistic, nsim, nsim_final, tol) {
  vary <- check_choice(vary, "vary", c("nreps", "ngroups", "effect"))
  fdr <- check_fdr_levels(fdr, "fdr")
  if (length(fdr) != 1L) stop_arg("fdr", "a single level")
  whole <- vary != "effect"
  bound <- function(x, name) {
    if (whole) check_count(x, name, 2L) else check_number(x, name, 0)
  }
  s <- list(model = check_choice(model, "model", c("invwishart", "mixture",
                                                   "invgamma")),
            args = args, vary = vary,
            lower = bound(lower, "lower"), upper = bound(upper, "upper"),
            target = check_number(target, "target", 0, 1),
            fdr = fdr,
            statistic = check_choice(statistic, "statistic", stat_names),
            nsim = check_count(nsim, "nsim", 2L),
            nsim_final = check_count(nsim_final, "nsim_final", 2L),
            tol = check_number(tol, "tol", 0, 1))
  if (s$upper <= s$lower) stop_arg("upper", "greater than 'lower'")
  drop <- c("nsim", "fdr_levels", "streams", "checkpoint",
            if (vary == "nreps") "nreps")
  if (any(names(args) %in% drop))
    stop(sprintf("'...' must not set %s: the search sets them",
                 paste0("'", intersect(names(args), drop), "'",
                        collapse = ", ")), call. = FALSE)
  if (vary != "nreps" && is.null(args$nreps))
    stop_arg("nreps", "given in '...' unless vary = \"nreps\"")
  if (is.null(args$effects)) stop_arg("effects", "given in '...'")
  check_search_reps(s)
  check_search_effects(s)
  s
}

# Every group of every study enters the inverse-Wishart fit, which needs
# more replicates than d: a lower end below that would stop the search
# only when the bisection reaches it.
check_search_reps <- function(s) {
  if (s$vary != "nreps") return(invisible())
  d <- study_dim(s$model, s$args)
  if (!is.na(d) && s$lower <= d)
    stop_arg("lower", sprintf(paste(
      "at least d + 1 = %d for vary = \"nreps\" (every group enters the",
      "inverse-Wishart fit, which needs more replicates than d = %d)"),
      d + 1L, d))
  invisible()
}

# The dimension a study's arguments fix (V's order, or d), NA where they
# do not fix one yet (the study then says what is wrong with them).
study_dim <- function(model, args) {
  if (model == "invgamma") {
    d <- args$d
    if (is_number(d) && is.finite(d) && d >= 1) as.integer(d) else NA
  } else {
    V <- args$V
    if (is.matrix(V) && nrow(V) >= 1L) nrow(V) else NA
  }
}

# Power counts the non-null groups found: with none even at the upper end
# of the range there is nothing to search for.
check_search_effects <- function(s) {
  effects <- search_args(s$args, s$vary, s$upper)$effects
  if (is.numeric(effects) && !anyNA(effects) &&
      !any(abs(effects) > 0.001))
    stop_arg("effects", paste(
      "non-null for some groups (|effect| > 0.001): with no non-null",
      "groups there is no power to search for"))
  invisible()
}

# The study's arguments with the varied setting at `value`.
search_args <- function(args, vary, value) {
  stretch <- function(x, G) x[ceiling(seq_len(G) * length(x) / G)]
  if (vary == "nreps") {
    args$nreps <- as.integer(value)
  } else if (vary == "ngroups") {
    G <- as.integer(value)
    args$effects <- stretch(args$effects, G)
    if (length(args$nreps) > 1L) args$nreps <- stretch(args$nreps, G)
  } else {
    args$effects <- args$effects * value
  }
  args
}

#' @rdname power_search
#' @param x A `quarvel_power` result.
#' @param digits Significant digits to print.
#' @export
print.quarvel_power <- function(x, digits = 3, ...) {
  what <- switch(x$vary, nreps = "replicates per group",
                 ngroups = "groups", effect = "effect factor")
  cat(sprintf("Search of the %s for %s power %s at FDR %s (%s model)\n",
              what, x$statistic, format(x$target), format(x$fdr),
              x$model))
  if (is.na(x$value)) {
    cat(sprintf("  not reached within [%s, %s]\n", format(x$lower),
                format(x$upper)))
  } else {
    cat(sprintf("  %s: %s, power %s (Monte Carlo SE %s)\n", what,
                format(x$value, digits = digits),
                format(x$power, digits = digits),
                format(x$se, digits = 2)))
  }
  if (all(is.finite(x$uncertain)))
    cat(sprintf(paste("  values tried whose power cannot be told from the",
                      "target: %s to %s\n"),
                format(x$uncertain[1L], digits = digits),
                format(x$uncertain[2L], digits = digits)))
  cat("\nStudies run:\n")
  print(x$steps, digits = digits, row.names = FALSE)
  invisible(x)
}

# Whether power_search()'s first argument is a pilot to plan from.
is_plan_pilot <- function(x) {
  inherits(x, c("quarvel_analysis", "quarvel_contrasts", "quarvel_prior"))
}
