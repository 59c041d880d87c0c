# Robust priors for hypervariable groups: the fitted prior and an outlier
# component of inflated scale, their fit, the statistics whose p-values
# stay p-values under the mixture, and the methods.

#' Robust priors: groups far more variable than the rest
#'
#' Real data have a few groups whose covariances (variances) are far larger
#' than the rest, hypervariable genes for example.  A single prior fitted
#' to all groups then follows them: its degrees of freedom collapse, and
#' those outlying groups whose sample variance happens to be small are
#' shrunk onto a small prior variance, so that they fill the top of the
#' list.  With `robust = TRUE`, [fit_invgamma()] and [fit_invwishart()]
#' fit a two-component prior instead: with probability \eqn{1 - \pi}{1 -
#' pi} a group's covariance comes from the fitted prior, with probability
#' \eqn{\pi}{pi} from an outlier component, the same law with its scale
#' inflated by \eqn{\kappa > 1}{kappa > 1}:
#' \deqn{\sigma_g^2 \sim (1 - \pi)\, IG(a, b) + \pi\, IG(a, \kappa b),}{
#' sigma_g^2 ~ (1 - pi) IG(a, b) + pi IG(a, kappa b),}
#' \deqn{\Sigma_g \sim (1 - \pi)\, IW(\nu, \Lambda) + \pi\, IW(\nu, \kappa
#' \Lambda).}{Sigma_g ~ (1 - pi) IW(nu, Lambda) + pi IW(nu, kappa Lambda).}
#' The scaled-shape prior ([fit_scaledshape()]), \eqn{\Sigma_g = \sigma_g^2
#' R}{Sigma_g = sigma_g^2 R}, is made robust in its variance:
#' \eqn{\sigma_g^2 \sim (1 - \pi) IG(a, b) + \pi IG(a, \kappa b)}{sigma_g^2
#' ~ (1 - pi) IG(a, b) + pi IG(a, kappa b)} with \eqn{R}{R} held at the
#' single fit's.  Given \eqn{R}{R} the density of \eqn{W_g}{W_g} depends on
#' \eqn{(a, b)}{(a, b)} only through \eqn{t_g = \mathrm{tr}(R^{-1}
#' W_g)}{t_g = tr(R^-1 W_g)}, as the inverse-gamma model's does through
#' \eqn{SS_g}{SS_g}, so this is the robust inverse-gamma fit to the
#' \eqn{t_g}{t_g}, and PoST2 is the robust PoUT2 of the means whitened by
#' \eqn{R}{R}: its p-value has the exact law below.
#'
#' The outlier component shares the main one's degrees of freedom: the few
#' outlying groups, each with a handful of residual degrees of freedom,
#' tell little about a df of their own, and a shared df keeps the fit
#' regular, while \eqn{\kappa}{kappa} carries the excess spread.  Each
#' group's marginal law is the two-component mixture of the single prior's
#' scaled-F (matrix-F) densities, and \eqn{(\theta, \pi, \kappa)}{(theta,
#' pi, kappa)} are fitted together by maximum marginal likelihood, on
#' standardised summaries, from the single fit and a grid of \eqn{(\pi,
#' \kappa)}{(pi, kappa)}, with \eqn{\pi < 1/2}{pi < 1/2} so that the main
#' component is the larger; every run is finished by Newton steps and
#' verified as the single fits are (finite, gradient small on the scale of
#' a positive definite Hessian, off the bounds).
#'
#' The two-component prior is kept only where the data support it: when it
#' verifies and raises the log-likelihood over the single prior by a
#' likelihood-ratio statistic \eqn{2 \Delta \log L}{2 Delta log L} of more
#' than 9.21, the 1% point of chi-square on 2 df (on data without
#' outliers the statistic was measured close to that law, its 90% point
#' 4.5 against 4.6).  Otherwise, and as \eqn{\pi \to 0}{pi -> 0}, the fit
#' is the single prior, returned exactly, with `outlier_fraction = 0`: no
#' group is treated as an outlier.
#'
#' Each group's posterior probability of the outlier component given its
#' own spread (\eqn{SS_g}{SS_g} or \eqn{S_g}{S_g}) is
#' \eqn{w_g = \pi f_1 / ((1 - \pi) f_0 + \pi f_1)}{w_g = pi f1 / ((1 -
#' pi) f0 + pi f1)}, \eqn{f_k}{f_k} the components' marginal densities of
#' the spread; a group with \eqn{w_g > 1/2}{w_g > 1/2} counts as an
#' outlier (`outlier_prob` and `outliers` of the fit).
#'
#' @section The law of the p-values:
#' Given \eqn{\Sigma_g}{Sigma_g} the group's mean is independent of its
#' spread, so under the null hypothesis the mean's conditional law given the
#' spread is the mixture, with weights \eqn{1 - w_g}{1 - w_g} and
#' \eqn{w_g}{w_g}, of the components' posterior predictive laws, under each
#' of which the component's pooled statistic \eqn{T_k}{T_k} is exactly
#' \eqn{F(d, f_2)}{F(d, f2)}: \eqn{T_k = f_2/d \cdot n_g \bar y_g^\top
#' A_k^{-1} \bar y_g}{T_k = f2/d n_g ybar' A_k^-1 ybar} with \eqn{A_k = W_g
#' + s_k \Lambda}{A_k = W_g + s_k Lambda} and \eqn{f_2 = n_g + \nu - 2d -
#' 1}{f2 = n_g + nu - 2d - 1} (PoHT2), or \eqn{A_k = SS_g + 2 s_k b}{A_k =
#' SS_g + 2 s_k b} with \eqn{n_g \|\bar y_g\|^2}{n_g |ybar|^2} and
#' \eqn{f_2 = d(n_g - 1) + 2a}{f2 = d(n_g - 1) + 2a} (PoUT2), \eqn{s_0 =
#' 1}{s_0 = 1}, \eqn{s_1 = \kappa}{s_1 = kappa}.  For PoUT2 and at d = 1
#' the two statistics are proportional, and the p-value is the exact
#' conditional tail probability
#' \deqn{p_g = (1 - w_g) P(F(d, f_2) > T_0) + w_g P(F(d, f_2) > T_1),}{p_g =
#' (1 - w_g) P(F(d, f2) > T0) + w_g P(F(d, f2) > T1),}
#' uniform under the null hypothesis given the spread, whatever it is.  For
#' PoHT2 at d > 1 the two metrics differ: the statistic is that of the more
#' probable component \eqn{k^*}{k*} (the main one unless \eqn{w_g >
#' 1/2}{w_g > 1/2}), its tail under that component is the F law, and under
#' the other one it is bounded by the F law of \eqn{T_{k^*}}{T_k*} divided
#' by the largest eigenvalue of \eqn{A_{other} A_{k^*}^{-1}}{A_other
#' A_k*^-1}; the p-value, the \eqn{w_g}{w_g}-weighted sum of the two, is
#' then at least the conditional tail probability: a conservative p-value,
#' exact when \eqn{W_g}{W_g} is proportional to \eqn{\Lambda}{Lambda}.
#' The reported statistic is \eqn{T_{k^*}}{T_k*}.  The fitted prior is
#' treated as known, as for the single priors.  [coordinate_tests()] under
#' a robust prior weigh the components by the coordinate's own spread
#' (\eqn{W_{jj}}{W_jj}, or \eqn{SS_g}{SS_g} and \eqn{t_g}{t_g}): each
#' coordinate's p-value is then the exact tail of the two t laws' mixture
#' given that spread, its interval the mixture's central one.
#'
#' A single inverse-Wishart fit driven onto its df bound by hypervariable
#' groups is refitted with an outlier component from a moderate df (\eqn{\nu
#' = 4d + 4}{nu = 4d + 4}); the bound's warning stays only where the
#' robust fit does not lift it.
#'
#' @section Calibration:
#' `bench/bench-robust-calibration.R` measures the pooled false-discovery
#' proportion and the power of PoUT2 and PoHT2 at BH 0.05 over d = 1, 2, 3,
#' \eqn{n_g}{n_g} = 3, 4, 5000 groups with 10% true effects and 0, 1, 2 or
#' 5% of the groups at 20 or 100 times their variance, beside limma's
#' `squeezeVar(robust = TRUE)` at d = 1.  Measured with 40 data sets per
#' cell: the FDR (the mean of the data sets' false-discovery proportions,
#' what BH controls) of the robust fits was at most 0.053 in every cell,
#' that of limma's robust fit 0.13 and 0.50 at 5% x 20 and 5% x 100
#' with 3 replicates, that of the single fits up to 0.75.  The pooled
#' proportion (all false over all discoveries) lay within the level + 2 SE
#' in 74 of 77 cells; the cells outside are those with 5% at 20x and 3
#' replicates, where BH found 0.1 (d = 1) and 4.4 (d = 2, PoHT2) groups a
#' data set.  On clean data the power was that of the single fit; with 4
#' replicates it was at least 0.78 of that everywhere, with 3 at least 0.7
#' of it in 19 of 30 contaminated cells (below: at d = 1 the cells 2% x
#' 20, 5% x 20 and 5% x 100, at d = 2 for PoHT2 those and 1% x 20,
#' for PoUT2 5% x 20).
#' What no p-value valid given the spread can avoid: with 3 replicates a
#' group's spread tells an outlier from the rest only roughly, every group
#' keeps a probability \eqn{w_g}{w_g} of a few in a thousand of being one,
#' and that probability times the outlier component's wide tail bounds its
#' p-value from below, near the BH threshold.
#' `bench/bench-robust-oracle.R` shows it with every parameter known
#' (d = 1, 3 replicates): at 5% x 20 these p-values find nothing;
#' groups ordered by their posterior odds under a normal law of the effects
#' with the true mean square, calibrated over groups drawn from the prior
#' (a p-value over groups, no longer given the spread), keep 0.34 of the
#' clean power, and only the effects' exact law gets above 0.7 (0.75).
#'
#' @section Methods:
#' `print` shows the main component as for a single prior, then the outlier
#' component (\eqn{\pi}{pi}, \eqn{\kappa}{kappa}), how many groups are
#' outliers and the likelihood ratio over the single prior; `summary` adds
#' the estimates of all parameters with their standard errors.
#'
#' @param x,object A prior from [fit_invgamma()] or [fit_invwishart()] with
#'   `robust = TRUE`.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return The fits with `robust = TRUE` return the class of the single
#'   prior's fit with `"quarvel_robust_prior"` in front.  The fields of the
#'   single prior (`shape`, `scale`, `prior_variance`, or `nu`, `Lambda`,
#'   `mean_cov`; `theta`, `se`, `vcov` and the rest) describe the main
#'   component; besides them: `outlier_fraction` (\eqn{\pi}{pi}, 0 when the
#'   single prior is kept), `outlier_scale` (\eqn{\kappa}{kappa}, `NA`
#'   then), `outlier_prob` (each group's \eqn{w_g}{w_g}, in the order of
#'   the fit's groups), `outliers` (which have \eqn{w_g > 1/2}{w_g > 1/2}),
#'   `n_outliers`, `lrt` (the likelihood-ratio statistic over the single
#'   prior), `single_minimum` (the single prior's minimum),
#'   `robust_theta`, `robust_se` and `robust_vcov` (all parameters:
#'   \eqn{\theta}{theta}, \eqn{\mathrm{logit}(2\pi)}{logit(2 pi)},
#'   \eqn{\log(\kappa - 1)}{log(kappa - 1)}) and `robust_note` (why the
#'   single prior was kept, or `NULL`).
#' @seealso [fit_invgamma()], [fit_invwishart()], [analyse_groups()].
#' @examples
#' set.seed(1)
#' s2 <- 1 / rgamma(2000, 3, 2)
#' out <- sample(2000, 60)
#' s2[out] <- 100 * s2[out]
#' ss <- s2 * rchisq(2000, df = 2)
#' fit <- fit_invgamma(ss, nreps = 3, d = 1, robust = TRUE)
#' fit
#' mean(which(fit$outliers) %in% out)
#' @name robust_priors
NULL

# The likelihood-ratio statistic (2 Delta log L) the two-component fit must
# reach over the single prior to be kept: the 1% point of chi-square on
# 2 df.
robust_lrt_threshold <- stats::qchisq(0.99, 2)

# The robust fit beside a single fit of the same summaries (model 0: the
# sums of squares ss with dimension d; 1: the covariance stack S).  The
# single fit comes back with the robust fields (outlier_fraction 0) when
# the two-component prior is not kept.  threads: those of the native
# passes over the groups, asked for only where they are used (asking
# quarvel_threads() takes milliseconds).
robust_prior_fit <- function(single, model, stats, nreps, d, method,
                             trace, threads = quarvel_threads()) {
  G <- length(nreps)
  single_class <- class(single)
  what <- if (model == 1L) "inverse-Wishart" else "inverse-gamma"
  if (!isTRUE(single$converged) || isTRUE(single$infinite_df))
    return(robust_single(single, G, NA_real_, sprintf(
      "the single %s fit is %s, so no outlier component is fitted", what,
      if (!isTRUE(single$converged)) "not verified" else
        "of infinite df: no spread beyond sampling")))
  # a single inverse-Wishart fit on its df bound is what hypervariable
  # groups do to it: the two-component fit then starts its main component
  # at a moderate df, nu = 4d + 4, and is always tried
  on_bound <- model == 1L && isTRUE(single$on_bound)
  start <- unname(single$theta)
  if (on_bound) start[1L] <- max(start[1L], 0)
  if (!on_bound && !shows_hypervariable_groups(single, model, stats, nreps,
                                               d, threads))
    return(robust_single(single, G, NA_real_, paste(
      "an outlier component gains next to nothing over the single prior",
      "on these groups, so none is fitted")))
  r <- run_native_fit(paste("robust", what), .Call(
    C_robust_fit, as.integer(model), as_double_array(stats),
    as.integer(nreps), as.integer(d), as.double(start),
    as.integer(trace), method_code(method), as.integer(threads)))
  if (on_bound) r$single_fmin <- single$minimum
  lrt <- 2 * (r$single_fmin - r$fmin)
  verified <- r$outcome[2] == 1L
  if (!verified || !is.finite(lrt) || lrt <= robust_lrt_threshold) {
    note <- if (verified || !is.finite(lrt) || lrt <= robust_lrt_threshold)
      sprintf(paste("the two-component prior does not beat the single one",
                    "(likelihood ratio %.2f, at most %.2f)"),
              max(lrt, 0, na.rm = TRUE), robust_lrt_threshold)
    else robust_unverified(r, lrt, what)
    return(robust_single(single, G, max(lrt, 0, na.rm = TRUE), note))
  }
  robust_result(single, r, model, d, lrt, single_class)
}

# Whether an outlier component can pay: the two-component likelihood with
# the main component held at the single fit, on the grid of (pi, kappa)
# the robust fit starts from, gains a likelihood ratio of at least a third
# of what the robust fit must reach.  These dozen evaluations cost little
# (one native pass: each group's main component once, its outlier
# component once per kappa); the two-component fit itself costs many times
# the single one, and on data without hypervariable groups it gains next
# to nothing.  Beyond 20000 groups every k-th group is evaluated, and the
# gain asked of those alone: scaled up by k it would be mostly the grid's
# own noise, which grows with k, while outliers too rare to show in 20000
# groups can hardly move the prior.
shows_hypervariable_groups <- function(single, model, stats, nreps, d,
                                       threads = quarvel_threads()) {
  G <- length(nreps)
  step <- max(1L, ceiling(G / 20000))
  pick <- seq(1L, G, by = step)
  if (step > 1L) {
    nreps <- nreps[pick]
    stats <- if (model == 0L) stats[pick] else stats[, , pick, drop = FALSE]
  }
  # a few thousand groups take a millisecond or two on one thread: less
  # than asking for the number of threads
  nll <- screen_loglik(model, stats, nreps, d, unname(single$theta),
                       robust_screen_grid,
                       if (length(nreps) > 5000L) threads else 1L)
  base <- nll[1L]
  best <- min(nll[-1L], na.rm = TRUE)
  is.finite(base) && is.finite(best) &&
    2 * (base - best) > robust_lrt_threshold / 3
}

# The screen's points: first next to no outlier component, then the grid
# of (pi, kappa) the robust fit starts from.
robust_screen_grid <- rbind(
  data.frame(pi = 1e-12, kappa = 2),
  expand.grid(pi = c(0.005, 0.02, 0.08), kappa = c(4, 20, 100, 1000)))

# The two-component negative log-likelihood with the main component at
# theta, at each (pi, kappa) of points: the values of C_robust_loglik.
screen_loglik <- function(model, stats, nreps, d, theta, points,
                          threads = quarvel_threads()) {
  .Call(C_robust_screen, as.integer(model), as_double_array(stats),
        as.integer(nreps), as.integer(d), as.double(theta),
        stats::qlogis(2 * points$pi), log(points$kappa - 1),
        as.integer(threads))
}

# A two-component fit that beats the single prior but cannot be verified
# falls back on the single prior, with a warning.
robust_unverified <- function(r, lrt, what) {
  problems <- fit_problems(bitwAnd(r$outcome[3], 63L))
  if (bitwAnd(r$outcome[3], 64L) != 0L)
    problems <- c(problems, "the outlier component vanishes")
  note <- sprintf(paste("the robust %s fit (likelihood ratio %.2f) could not",
                        "be verified: %s; the single prior is used"), what,
                  lrt, paste(problems, collapse = "; "))
  warning(note, call. = FALSE)
  note
}

# The single fit with the robust fields of no outlier component.
robust_single <- function(single, G, lrt, note) {
  single$outlier_fraction <- 0
  single$outlier_scale <- NA_real_
  single$outlier_prob <- rep(0, G)
  single$outliers <- rep(FALSE, G)
  single$n_outliers <- 0L
  single$lrt <- lrt
  single$single_minimum <- single$minimum
  single$robust_note <- note
  class(single) <- c("quarvel_robust_prior", class(single))
  single
}

robust_theta_names <- function(model, d) {
  c(if (model == 1L) mv_theta_names(d) else c("log(shape)", "log(scale)"),
    "logit(2 pi)", "log(kappa - 1)")
}

# The two-component fit: the main component in the single prior's fields,
# the outlier component and the groups' posterior probabilities beside.
robust_result <- function(single, r, model, d, lrt, single_class) {
  names_all <- robust_theta_names(model, d)
  p <- length(names_all)
  main <- seq_len(p - 2L)
  opt <- optimiser_result(list(fmin = r$fmin, optim = r$outcome[4:6],
                               gradient = r$gradient, hessian = r$hessian),
                          names_all, single$method)
  fit <- single
  theta <- stats::setNames(r$est[main], names_all[main])
  if (model == 1L) {
    hyper <- mv_hyper_native(theta, d)
    fit$nu <- hyper$nu
    fit$Lambda <- hyper$Lambda
    fit$T <- hyper$T
    fit$mean_cov <- hyper$Lambda / (hyper$nu - 2 * d - 2)
  } else {
    fit$shape <- exp(theta[[1]])
    fit$scale <- exp(theta[[2]])
    fit$prior_variance <- fit$scale / fit$shape
  }
  fit$theta <- theta
  fit$minimum <- r$fmin
  fit$convergence <- 0L
  fit$optimiser_code <- r$outcome[4]
  fit$counts <- opt$counts
  fit$gradient <- opt$gradient[main]
  fit$hessian <- opt$hessian[main, main, drop = FALSE]
  fit$vcov <- opt$vcov[main, main, drop = FALSE]
  fit$se <- opt$se[main]
  fit$attempts <- r$outcome[1]
  fit$problems <- character(0)
  # verified: off the bound, finite df (whatever the single fit was)
  fit$on_bound <- FALSE
  fit$infinite_df <- FALSE
  eta <- r$est[p - 1L]
  fit$outlier_fraction <- stats::plogis(eta) / 2
  fit$outlier_scale <- 1 + exp(r$est[p])
  fit$outlier_prob <- r$outlier_prob
  fit$outliers <- r$outlier_prob > 0.5
  fit$n_outliers <- sum(fit$outliers)
  fit$lrt <- lrt
  fit$single_minimum <- r$single_fmin
  fit$robust_theta <- stats::setNames(r$est, names_all)
  fit$robust_se <- opt$se
  fit$robust_vcov <- opt$vcov
  fit$robust_gradient <- opt$gradient
  fit$robust_note <- NULL
  class(fit) <- c("quarvel_robust_prior", single_class)
  fit
}

# Whether a prior is a robust fit with an outlier component.
has_outlier_component <- function(prior) {
  inherits(prior, "quarvel_robust_prior") && prior$outlier_fraction > 0
}

# The full parameter vector of a robust prior with an outlier component.
robust_par <- function(prior) {
  unname(prior$robust_theta)
}

# The columns of group_statistics(), with PoHT2 and PoUT2 (values and
# p-values) under the robust priors, and each group's posterior
# probability of the outlier component, PoHT2_outlier_prob and
# PoUT2_outlier_prob: NA without a robust prior, 0 where the robust fit
# kept the single prior, NA where the pooled p-value is NA.  s: the
# summaries of input_summaries().
robust_group_statistics <- function(s, prior_iw, prior_ig) {
  st <- group_statistics(s, prior_iw, prior_ig)
  # asked only where a native call needs it
  threads <- if (has_outlier_component(prior_iw) ||
                 has_outlier_component(prior_ig)) quarvel_threads()
  iw <- robust_columns(st$PoHT2_pval, prior_iw, 1L, s$cov, s, threads)
  ig <- robust_columns(st$PoUT2_pval, prior_ig, 0L, s$ss, s, threads)
  if (!is.null(iw$stat)) {
    st$PoHT2 <- iw$stat
    st$PoHT2_pval <- iw$pval
  }
  if (!is.null(ig$stat)) {
    st$PoUT2 <- ig$stat
    st$PoUT2_pval <- ig$pval
  }
  st$PoHT2_outlier_prob <- iw$outlier_prob
  st$PoUT2_outlier_prob <- ig$outlier_prob
  st
}

# One pooled statistic under a prior: list(stat, pval, outlier_prob), stat
# and pval NULL where they stay those of the single prior.
robust_columns <- function(pval, prior, model, stats, s,
                           threads = quarvel_threads()) {
  G <- length(s$nreps)
  if (!inherits(prior, "quarvel_robust_prior"))
    return(list(outlier_prob = rep(NA_real_, G)))
  if (!has_outlier_component(prior))
    return(list(outlier_prob = ifelse(is.na(pval), NA_real_, 0)))
  .Call(C_robust_statistics_columns, as.integer(model),
        as.integer(s$nreps), as_double_array(s$mean),
        as_double_array(stats), as.double(robust_par(prior)),
        as.integer(threads))
}

#' @rdname robust_priors
#' @export
print.quarvel_robust_prior <- function(x, digits = 4, ...) {
  NextMethod()
  if (x$outlier_fraction > 0) {
    cat(sprintf(paste("  outlier component: probability pi = %s, scale",
                      "inflated by kappa = %s (same df)\n"),
                format(x$outlier_fraction, digits = digits),
                format(x$outlier_scale, digits = digits)))
    cat(sprintf(paste("  %d of %d groups (%s%%) are more likely outliers",
                      "than not; likelihood ratio over the single prior",
                      "%s\n"), x$n_outliers, length(x$outlier_prob),
                format(100 * x$n_outliers / length(x$outlier_prob),
                       digits = 3),
                format(x$lrt, digits = digits)))
  } else {
    cat(sprintf("  robust fit: no outlier component (%s)\n", x$robust_note))
  }
  invisible(x)
}

#' @rdname robust_priors
#' @export
summary.quarvel_robust_prior <- function(object, ...) {
  out <- NextMethod()
  if (object$outlier_fraction > 0)
    out$robust <- cbind(Estimate = object$robust_theta,
                        "Std. Error" = object$robust_se)
  class(out) <- c("summary.quarvel_robust_prior", class(out))
  out
}

#' @rdname robust_priors
#' @export
print.summary.quarvel_robust_prior <- function(x, digits = 4, ...) {
  NextMethod()
  if (!is.null(x$robust)) {
    cat("\nAll parameters of the two-component prior:\n")
    print(x$robust, digits = digits)
  }
  invisible(x)
}
