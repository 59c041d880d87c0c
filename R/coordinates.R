# Per-coordinate follow-up of the joint tests: for every group and
# coordinate, the mean with its standard error, t statistic, p-value and
# confidence interval under the prior of the chosen statistic.

#' Per-coordinate tests and confidence intervals of an analysis
#'
#' Which coordinate (time point, treatment) drives a joint hit?  For every
#' group and every coordinate \eqn{j}{j} of its mean vector, the
#' one-dimensional follow-up of the joint statistic `by`: the mean
#' \eqn{\bar y_j}{ybar_j} with its standard error
#' \eqn{\sqrt{s^2_j / n_g}}{sqrt(s2_j / n_g)}, the t statistic
#' \eqn{t_j = \bar y_j / \sqrt{s^2_j / n_g}}{t_j = ybar_j / sqrt(s2_j / n_g)},
#' its two-sided p-value and a confidence interval
#' \eqn{\bar y_j \pm t_{df, (1 + level)/2} \sqrt{s^2_j / n_g}}{ybar_j +/-
#' qt((1 + level)/2, df) sqrt(s2_j / n_g)}.  The variance and the degrees of
#' freedom are those of the same prior as `by`, and the t law is exact
#' under that model:
#' \describe{
#'   \item{PoHT2}{\eqn{s^2_j = (\Lambda_{jj} + (n_g - 1) S_{jj}) / (n_g - 1 +
#'     \nu - 2d)}{s2_j = (Lambda_jj + (n_g - 1) S_jj) / (n_g - 1 + nu - 2d)},
#'     \eqn{t_j \sim t(n_g - 1 + \nu - 2d)}{t_j ~ t(n_g - 1 + nu - 2d)}:
#'     under the inverse-Wishart prior the coordinate's variance has
#'     \eqn{\Lambda_{jj} / \Sigma_{jj} \sim \chi^2(\nu - 2d)}{Lambda_jj /
#'     Sigma_jj ~ chi2(nu - 2d)}, an inverse-gamma law with \eqn{\nu - 2d}{nu
#'     - 2d} prior degrees of freedom.}
#'   \item{HT2}{\eqn{s^2_j = S_{jj}}{s2_j = S_jj}, \eqn{t(n_g - 1)}{t(n_g -
#'     1)}: the classical one-sample t test.}
#'   \item{PoUT2}{\eqn{s^2 = (SS_g + 2b) / (d(n_g - 1) + 2a)}{s2 = (SS_g + 2b) /
#'     (d(n_g - 1) + 2a)}, the same for every coordinate,
#'     \eqn{t(d(n_g - 1) + 2a)}{t(d(n_g - 1) + 2a)}.  For d = 1 it is limma's
#'     moderated t with prior df \eqn{2a}{2a} and prior variance
#'     \eqn{b/a}{b/a}.}
#'   \item{UT2}{\eqn{s^2 = SS_g / (d(n_g - 1))}{s2 = SS_g / (d(n_g - 1))},
#'     \eqn{t(d(n_g - 1))}{t(d(n_g - 1))}.}
#'   \item{PoST2}{\eqn{s^2_j = R_{jj} (t_g + 2b) / (d(n_g - 1) + 2a)}{s2_j =
#'     R_jj (t_g + 2b) / (d(n_g - 1) + 2a)}, \eqn{t(d(n_g - 1) + 2a)}{t(d(n_g
#'     - 1) + 2a)}, with the scaled-shape prior's \eqn{a}{a}, \eqn{b}{b} and
#'     shape \eqn{R}{R}, and \eqn{t_g = \mathrm{tr}(R^{-1} W_g)}{t_g =
#'     tr(R^-1 W_g)} (the analysis' `shape_ss`).}
#'   \item{ST2}{\eqn{s^2_j = R_{jj} t_g / (d(n_g - 1))}{s2_j = R_jj t_g /
#'     (d(n_g - 1))}, \eqn{t(d(n_g - 1))}{t(d(n_g - 1))}.}
#' }
#' Here \eqn{S_{jj}}{S_jj} is the group's sample variance of coordinate
#' \eqn{j}{j} (the analysis' `variances`) and \eqn{SS_g}{SS_g} its pooled sum
#' of squares (`ss`).  With infinite prior df the variance is the prior's
#' mean (the diagonal of `mean_cov`, `prior_variance`, or `prior_variance`
#' times the diagonal of \eqn{R}{R}) and the law is
#' the normal one (df `Inf`).  For d = 1, \eqn{t^2}{t^2} is the joint
#' statistic itself and the p-values are the same.
#'
#' The p-values are per test, not adjusted for the d coordinates or the
#' groups; a group without a p-value for `by` (left out of its fit, or with
#' fewer than 2 replicates) has `NA` for all but the estimate.
#'
#' @param x The result of [analyse_groups()].
#' @param by The joint statistic whose prior the tests take: `"PoHT2"`,
#'   `"HT2"`, `"PoUT2"`, `"UT2"`, `"PoST2"` or `"ST2"`.
#' @param level Confidence level of the intervals, in (0, 1).
#' @return A data frame with one row per group and coordinate (groups in
#'   the input's order, coordinates within each group): `group`,
#'   `coordinate` (a factor of the conditions, or of the coordinates'
#'   numbers where they have no names, in the coordinates' order),
#'   `estimate`, `se`, `t`, `df`, `pval`, `lower` and `upper`.
#' @seealso [top_groups()] with `coordinates = TRUE` for the same columns
#'   beside the ranked table, [analyse_groups()].
#' @examples
#' set.seed(6)
#' dat <- simulate_invwishart(nu = 10, V = diag(2),
#'                            effects = c(rep(0, 90), rep(2, 10)), nreps = 10)
#' res <- analyse_groups(dat)
#' ct <- coordinate_tests(res)
#' head(ct)
#' ct[ct$group == top_groups(res, n = 1)$group, ]
#' @export
coordinate_tests <- function(x, by = "PoHT2", level = 0.95) {
  check_analysis(x)
  by <- check_choice(by, "by", analysis_stat_names)
  level <- check_ci_level(level)
  ct <- coordinate_statistics(x, by, level)
  G <- x$ngroups
  d <- x$d
  labels <- coordinate_labels_of(x$conditions, d)
  long <- function(m) as.vector(t(m))
  data.frame(group = rep(x$table$group, each = d),
             coordinate = factor(rep(labels, G), levels = labels),
             estimate = long(ct$estimate), se = long(ct$se), t = long(ct$t),
             df = rep(ct$df, each = d), pval = long(ct$pval),
             lower = long(ct$lower), upper = long(ct$upper),
             stringsAsFactors = FALSE)
}

check_analysis <- function(x) {
  if (!inherits(x, "quarvel_analysis"))
    stop_arg("x", "the result of analyse_groups()")
  invisible(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_arg(name, "TRUE or FALSE")
  x
}

check_ci_level <- function(level) {
  check_number(level, "level", 0, 1,
               expected = "a single confidence level strictly between 0 and 1")
}

# The conditions, or the coordinates' numbers where they have none.
coordinate_labels_of <- function(conditions, d) {
  if (is.null(conditions)) conditions <- rep(NA_character_, d)
  unnamed <- is.na(conditions) | conditions == ""
  conditions[unnamed] <- as.character(seq_len(d))[unnamed]
  make.unique(conditions)
}

# G x d matrices estimate, se, t, pval, lower, upper and the G-vector df of
# the per-coordinate tests under the prior of statistic 'by'.
coordinate_statistics <- function(x, by, level) {
  G <- x$ngroups
  d <- x$d
  # a contrast of a linear model: k_g residual df in place of n_g - 1, and
  # the contrast's unscaled variance v_g in place of 1 / n_g
  contrast <- !is.null(x$residual_df) && !is.null(x$unscaled)
  n <- if (contrast) as.double(x$residual_df) + 1 else
    as.double(x$table$nreps)
  est <- as.matrix(x$table[mean_column_names(x$conditions, d)])
  dimnames(est) <- NULL
  law <- coordinate_variance(x, by, n)
  se <- sqrt(law$s2 * if (contrast) x$unscaled else 1 / n)
  df <- law$df
  none <- is.na(x$table[[paste0(by, "_pval")]])
  se[none, ] <- NA_real_
  df[none] <- NA_real_
  t <- est / se
  if (!is.null(law$outlier))
    return(outlier_coordinate_statistics(est, se, df, law$outlier, level,
                                         if (contrast) x$unscaled else 1 / n))
  q <- stats::qt((1 + level) / 2, df)
  list(estimate = est, se = se, t = t,
       pval = 2 * stats::pt(-abs(t), df), df = df,
       lower = est - q * se, upper = est + q * se)
}

# Under a two-component prior coordinate j's mean, given the spread its
# weights come from, has the mixture of the components' t laws (common df,
# scales se0 and se1) with weights 1 - w, w: the p-value is the mixture's
# two-sided tail, the interval its central one; se and t are those of the
# more probable component.
outlier_coordinate_statistics <- function(est, se0, df, outlier, level,
                                          unscaled) {
  w <- outlier$w
  se1 <- sqrt(outlier$s2 * unscaled)
  tail2 <- function(c) {
    2 * ((1 - w) * stats::pt(-c / se0, df) + w * stats::pt(-c / se1, df))
  }
  half <- mixture_half_width(tail2, se0, se1, df, 1 - level)
  se <- ifelse(w > 0.5, se1, se0)
  list(estimate = est, se = se, t = est / se, pval = tail2(abs(est)),
       df = df, lower = est - half, upper = est + half)
}

# The c > 0 with tail2(c) = alpha, elementwise, by bisection between the
# components' own half-widths (the mixture's lies between them).
mixture_half_width <- function(tail2, se0, se1, df, alpha) {
  q <- stats::qt(1 - alpha / 2, df)
  lo <- pmin(se0, se1) * q
  hi <- pmax(se0, se1) * q
  for (i in seq_len(60L)) {
    mid <- (lo + hi) / 2
    above <- tail2(mid) > alpha
    above[is.na(above)] <- FALSE
    lo <- ifelse(above, mid, lo)
    hi <- ifelse(above, hi, mid)
  }
  ifelse(is.na(se0) | is.na(se1), NA_real_, (lo + hi) / 2)
}

# The per-coordinate variances s2 (G x d) and their degrees of freedom
# (G-vector) of statistic 'by'; NA throughout for a prior not fitted.
coordinate_variance <- function(x, by, n) {
  G <- x$ngroups
  d <- x$d
  by_row <- function(v) matrix(v, G, d, byrow = TRUE)
  S <- unname(x$variances)
  missing_prior <- list(s2 = matrix(NA_real_, G, d), df = rep(NA_real_, G))
  switch(by,
    PoHT2 = {
      p <- x$prior_iw
      if (is.null(p)) return(missing_prior)
      if (is.infinite(p$nu))
        return(list(s2 = by_row(diag(as.matrix(p$mean_cov))),
                    df = rep(Inf, G)))
      df <- n - 1 + p$nu - 2 * d
      L <- by_row(diag(as.matrix(p$Lambda)))
      list(s2 = (L + (n - 1) * S) / df, df = df,
           outlier = outlier_coordinate_law(p, L, (n - 1) * S,
                                            (p$nu - 2 * d) / 2, df))
    },
    HT2 = list(s2 = S, df = n - 1),
    PoUT2 = {
      p <- x$prior_ig
      if (is.null(p)) return(missing_prior)
      if (is.infinite(p$shape))
        return(list(s2 = matrix(p$prior_variance, G, d), df = rep(Inf, G)))
      df <- d * (n - 1) + 2 * p$shape
      list(s2 = matrix((x$ss + 2 * p$scale) / df, G, d), df = df,
           outlier = outlier_coordinate_law(p, matrix(2 * p$scale, G, d),
                                            matrix(x$ss, G, d), p$shape, df))
    },
    UT2 = {
      df <- d * (n - 1)
      list(s2 = matrix(x$ss / df, G, d), df = df)
    },
    PoST2 = , ST2 = shape_coordinate_variance(x, by, n))
}

# The outlier component's side of a coordinate's law under a prior with
# one (NULL otherwise): with prior scale L (the main component's, G x d),
# spread X (G x d: (n_g - 1) S_jj, or SS_g in every column) and prior
# shape a, the variance is inverse-gamma(a, s L / 2) in component s = 1 or
# kappa, the spread's marginal density proportional to (s L)^a (s L +
# X)^-(a + f/2) (f = df - 2a); w is the posterior probability of the
# outlier component given X, s2 the outlier component's variance.
outlier_coordinate_law <- function(p, L, X, a, df) {
  if (!has_outlier_component(p) || is.infinite(a)) return(NULL)
  pi1 <- p$outlier_fraction
  kappa <- p$outlier_scale
  half_total <- df / 2
  log_f <- function(s) a * log(s * L) - half_total * log(s * L + X)
  log_odds <- log(pi1) - log1p(-pi1) + log_f(kappa) - log_f(1)
  w <- stats::plogis(log_odds)
  list(w = w, s2 = (kappa * L + X) / df)
}

# Under the scaled-shape prior coordinate j's variance is sigma_g^2 R_jj,
# and sigma_g^2 given W_g is inverse-gamma(a + d k_g / 2, b + t_g / 2).
shape_coordinate_variance <- function(x, by, n) {
  G <- x$ngroups
  d <- x$d
  p <- x$prior_ss
  if (is.null(p))
    return(list(s2 = matrix(NA_real_, G, d), df = rep(NA_real_, G)))
  Rjj <- matrix(diag(p$R), G, d, byrow = TRUE)
  k <- d * (n - 1)
  if (by == "ST2") return(list(s2 = Rjj * (x$shape_ss / k), df = k))
  if (is.infinite(p$shape))
    return(list(s2 = Rjj * p$prior_variance, df = rep(Inf, G)))
  df <- k + 2 * p$shape
  list(s2 = Rjj * ((x$shape_ss + 2 * p$scale) / df), df = df,
       outlier = outlier_coordinate_law(p, Rjj * (2 * p$scale),
                                        Rjj * x$shape_ss, p$shape, df))
}

# The per-coordinate columns beside a table's rows 'rows': for every
# coordinate se_, t_, pval_, lower_ and upper_ (the mean column's name with
# its prefix "mean" replaced), and their df; names made unique against
# 'taken'.
coordinate_columns <- function(x, by, level, rows, taken) {
  ct <- coordinate_statistics(x, by, level)
  means <- mean_column_names(x$conditions, x$d)
  out <- list()
  for (j in seq_len(x$d)) {
    for (k in c("se", "t", "pval", "lower", "upper")) {
      out[[sub("^mean", k, means[j])]] <- ct[[k]][rows, j]
    }
  }
  out$df <- ct$df[rows]
  names(out) <- make.unique(c(taken, names(out)), sep = "_")[
    -seq_along(taken)]
  out
}
