# Planning the next experiment from a pilot: future data sets drawn from
# the pilot's fitted prior, with effects in data units, analysed as the
# real experiment will be, over a range of sizes.

# The pooled statistic of each prior family, the one a plan counts.
plan_statistics <- c(invwishart = "PoHT2", invgamma = "PoUT2",
                     scaledshape = "PoST2")

#' Plan an experiment from a pilot analysis
#'
#' Simulates future experiments from what a pilot has shown, at each of
#' several sizes, and reports how many of the non-null groups the step-up
#' rule of Benjamini and Hochberg finds at level `fdr`: the power curve,
#' the false-discovery proportion, and the numbers of true and false
#' discoveries to expect.  [power_search()] with a pilot in place of a
#' model searches the smallest size that reaches a target power.
#'
#' @section What is drawn:
#' Each data set has `ngroups` groups; the first \eqn{m}{m} = `round(share *
#' ngroups)` are non-null, the rest have effect zero.  Per group, in
#' three passes over the groups:
#' \enumerate{
#'   \item its covariance \eqn{\Sigma_g}{Sigma_g} from the chosen family's
#'     prior: inverse-Wishart, \eqn{\Sigma_g^{-1}}{Sigma_g^-1} Wishart with
#'     \eqn{\nu - d - 1}{nu - d - 1} degrees of freedom and scale
#'     \eqn{\Lambda^{-1}}{Lambda^-1}, so that \eqn{E\,\Sigma_g = \Lambda/(\nu
#'     - 2d - 2)}{E Sigma_g = Lambda/(nu - 2d - 2)} (the parametrisation of
#'     [fit_invwishart()]); common variance, \eqn{\Sigma_g = \sigma_g^2
#'     I}{Sigma_g = sigma_g^2 I} with \eqn{\sigma_g^2}{sigma_g^2}
#'     inverse-gamma with shape \eqn{a}{a} and scale \eqn{b}{b}; scaled
#'     shape, \eqn{\Sigma_g = \sigma_g^2 R}{Sigma_g = sigma_g^2 R}.  A prior
#'     of infinite df gives every group its mean covariance.  A robust
#'     prior with an outlier component ([robust_priors]) makes each group an
#'     outlier with probability \eqn{\pi}{pi} (its covariance multiplied by
#'     \eqn{\kappa}{kappa}), as its fit says;
#'   \item the estimate of its effect, \eqn{\hat\mu_g \sim N_d(\mu_g, v
#'     \Sigma_g)}{mu_g-hat ~ N_d(mu_g, v Sigma_g)}: with `arms = 1` the mean
#'     of \eqn{n}{n} replicate vectors (\eqn{v = 1/n}{v = 1/n}), with `arms`
#'     \eqn{\ge 2}{>= 2} the difference between the first two arms of
#'     \eqn{n}{n} units each (\eqn{v = 2/n}{v = 2/n});
#'   \item its residual matrix \eqn{W_g}{W_g}, Wishart with \eqn{k}{k}
#'     degrees of freedom and scale \eqn{\Sigma_g}{Sigma_g}: \eqn{k = n -
#'     1}{k = n - 1} for one sample, \eqn{k = \mathrm{arms}(n - 1)}{k =
#'     arms (n - 1)} for the arms, every arm adding residual df.
#' }
#' Each data set is then analysed as [analyse_contrasts()] analyses a
#' contrast (for one sample: as [analyse_groups()] does): the chosen
#' family's prior is fitted to the \eqn{W_g/k}{W_g / k} (with an outlier
#' component when `robust`), and the family's pooled statistic (PoHT2,
#' PoUT2 or PoST2) gives each group's p-value.  A data set's power is the
#' share of its \eqn{m}{m} non-null groups among the discoveries, its
#' false-discovery proportion that of null groups among them (0 without
#' discoveries); the curve reports their means over the data sets with
#' Monte Carlo standard errors (standard deviation over
#' \eqn{\sqrt{nsim}}{sqrt(nsim)}), and the mean numbers of true and of
#' false discoveries.
#'
#' Data set \eqn{i}{i} is drawn from its own random stream (L'Ecuyer-CMRG,
#' seeded by one uniform from the session's generator), the same stream at
#' every size, so that one `set.seed()` reproduces the plan whatever
#' [future::plan()] runs it and however it is chunked, and the sizes are
#' compared on common random numbers.  Before a plan expected to take
#' more than 10 seconds a message gives the estimate (from the time of one
#' data set); progress is reported through \pkg{progressr} (wrap the call in
#' `progressr::with_progress()`), one labelled step per data set.
#'
#' @param pilot What the plan draws from: the result of [analyse_groups()],
#'   of [analyse_contrasts()] (its first contrast) or of
#'   [contrast_analysis()], or a prior ([invwishart_prior()],
#'   [invgamma_prior()], [scaledshape_prior()] or a fit).
#' @param n The sizes: whole numbers, replicate vectors per group for
#'   `arms = 1`, units per arm otherwise.  The inverse-Wishart and
#'   scaled-shape fits need \eqn{k \ge d}{k >= d} residual df.
#' @param nsim Data sets per size (at least 2).
#' @param effects The non-null groups' effects in data units (the mean
#'   vector for one sample, the difference between the arms otherwise): a
#'   d-vector (one profile for all of them; `c(0, 1)` changes the second
#'   coordinate only), a matrix with d columns (one row per non-null group,
#'   recycled), or `"pilot"`: the pilot's own top groups.  These are the
#'   \eqn{m}{m} groups of smallest p-value of the family's statistic in the
#'   pilot, \eqn{m}{m} = `round(share * G)` for the pilot's G groups, in
#'   that order, each mean vector (contrast estimate) \eqn{\bar y_g}{ybar_g}
#'   multiplied by \eqn{\sqrt{\max(0, 1 - 1/F_g)}}{sqrt(max(0, 1 - 1/F_g))},
#'   \eqn{F_g}{F_g} its pooled statistic: the shrinkage under which the
#'   implied noncentrality is the moment estimate \eqn{d(F_g - 1)}{d (F_g -
#'   1)}, which tempers the top groups' selection bias.
#' @param share The share of non-null groups, in (0, 1]; `NULL` (the
#'   default) estimates it from the pilot's p-values of the family's
#'   statistic as one minus [null_proportion()] (method `"lfdr"`).
#' @param ngroups Groups per data set; `NULL`: the pilot's number.
#' @param arms 1 for one sample of replicate vectors per group; 2 or more
#'   for arms of `n` units each.  `NULL`: 2 for a contrast of a design
#'   with more than one coefficient (a difference between arms), otherwise
#'   1.
#' @param family The prior family drawn from and fitted: `"invwishart"`,
#'   `"invgamma"` or `"scaledshape"`.  `NULL`: the family the pilot's
#'   comparison supports ([compare_prior_families()], the lowest AIC), the
#'   inverse-Wishart one where the pilot has no comparison, the prior's own
#'   for a prior.
#' @param fdr The level of the step-up rule.
#' @param robust Whether each data set's fit may have an outlier component;
#'   `NULL`: whether the pilot's prior has one.
#' @param method The optimiser of the fits.
#' @param chunk_size Data sets per future; `NULL`: one chunk per worker.
#' @return An object of class `quarvel_plan`: `curve`, a data frame with
#'   one row per size (`n`, `nsim`, `power`, `power_se`, `fdp`, `fdp_se`,
#'   `true_discoveries`, `true_se`, `false_discoveries`, `false_se`,
#'   `fit_warnings`, the data sets whose fit warned: not verified, on the
#'   bound; the warning that a fit has little information is not counted,
#'   as it depends on the design alone); `per_dataset` (lists
#'   `true` and `false`, nsim x sizes matrices of the counts); `effects`
#'   (the profiles used, one row per non-null group before recycling);
#'   `family`, `statistic`, `prior`, `share`, `share_estimated`,
#'   `nonnull` (\eqn{m}{m}), `ngroups`, `arms`, `d`, `fdr`, `robust`.  It
#'   has `print` and `plot` methods.
#' @seealso [power_search()], [null_proportion()].
#' @examples
#' set.seed(4)
#' dat <- simulate_invwishart(nu = 12, V = diag(2),
#'                            effects = c(rep(0, 150), rep(2, 50)),
#'                            nreps = 4)
#' res <- suppressWarnings(analyse_groups(dat, robust = FALSE))
#' pl <- plan_study(res, n = c(4, 6), nsim = 3, effects = c(0, 1.5),
#'                  share = 0.25)
#' pl
#' plot(pl)
#' @export
plan_study <- function(pilot, n, nsim = 100, effects = "pilot",
                       share = NULL, ngroups = NULL, arms = NULL,
                       family = NULL, fdr = 0.05, robust = NULL,
                       method = c("BFGS", "Nelder-Mead"),
                       chunk_size = NULL) {
  setup <- plan_setup(pilot, effects, share, ngroups, arms, family, fdr,
                      robust, method)
  n <- check_plan_sizes(n, setup)
  nsim <- check_count(nsim, "nsim", 2L)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size,
                                                      "chunk_size", 1L)
  counts <- run_plan(setup, n, nsim, chunk_size)
  plan_result(setup, n, nsim, counts)
}

# Everything that fixes a plan's data sets and their analysis, checked.
plan_setup <- function(pilot, effects, share, ngroups, arms, family, fdr,
                       robust, method) {
  src <- plan_source(pilot, family)
  fdr <- check_fdr_levels(fdr, "fdr")
  if (length(fdr) != 1L) stop_arg("fdr", "a single level")
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  d <- plan_dimension(src, effects)
  share_estimated <- is.null(share)
  share <- plan_share(src, share)
  if (is.null(ngroups) && is.null(src$ngroups))
    stop_arg("ngroups", "given when the pilot is a prior")
  G <- if (is.null(ngroups)) src$ngroups else
    check_count(ngroups, "ngroups", 2L)
  m <- as.integer(round(share * G))
  if (m < 1L)
    stop_arg("share", sprintf(paste(
      "large enough for one non-null group of the %d (share * ngroups",
      "rounds to 0)"), G))
  profiles <- plan_profiles(src, effects, share, d)
  arms <- if (is.null(arms)) src$arms else check_count(arms, "arms", 1L)
  if (arms > max_plan_arms)
    stop_arg("arms", sprintf("at most %d", max_plan_arms))
  robust <- if (is.null(robust)) has_outlier_component(src$prior) else
    check_flag(robust, "robust")
  mu <- matrix(0, G, d)
  mu[seq_len(m), ] <- profiles[(seq_len(m) - 1L) %% nrow(profiles) + 1L, ,
                               drop = FALSE]
  c(plan_prior_args(src$prior, src$family, d),
    list(family = src$family, statistic = plan_statistics[[src$family]],
         prior = src$prior, d = d, G = G, m = m, mu = mu,
         profiles = profiles, share = share,
         share_estimated = share_estimated, arms = arms, fdr = fdr,
         robust = robust, method = method))
}

# The pilot as a plan sees it: the family and its prior, the table of the
# pilot's statistics (NULL for a prior), its groups and default arms.
plan_source <- function(pilot, family) {
  if (!is.null(family))
    family <- check_choice(family, "family", names(plan_statistics))
  if (inherits(pilot, "quarvel_contrasts"))
    pilot <- contrast_analysis(pilot, 1L)
  if (inherits(pilot, "quarvel_prior")) {
    own <- pilot$model
    if (!is.null(family) && family != own)
      stop_arg("family", sprintf("the pilot prior's own (\"%s\")", own))
    check_plan_prior(pilot)
    return(list(family = own, prior = pilot, table = NULL, ngroups = NULL,
                d = if (own == "invgamma") NA_integer_ else
                  nrow(if (own == "scaledshape") pilot$R else
                    pilot$mean_cov),
                arms = 1L, conditions = NULL))
  }
  if (!inherits(pilot, "quarvel_analysis"))
    stop_arg("pilot", paste("the result of analyse_groups(),",
                            "analyse_contrasts() or contrast_analysis(), or",
                            "a prior"))
  priors <- list(invwishart = pilot$prior_iw, invgamma = pilot$prior_ig,
                 scaledshape = pilot$prior_ss)
  if (is.null(family)) family <- supported_family(pilot, priors)
  if (is.null(priors[[family]]))
    stop_arg("family", sprintf(paste("a family the pilot has a prior of",
                                     "(it has no %s prior)"), family))
  # a contrast of a design with more than the intercept compares arms
  arms <- if (length(pilot[["weights"]]) > 1L) 2L else 1L
  list(family = family, prior = priors[[family]], table = pilot$table,
       ngroups = pilot$ngroups, d = pilot$d, arms = arms,
       conditions = pilot$conditions)
}

# A prior given as the pilot: its values checked as its constructor
# checks them, and an outlier component's share and scale.
check_plan_prior <- function(prior) {
  model <- prior$model
  if (!is.character(model) || length(model) != 1L ||
      !model %in% names(plan_statistics))
    stop_arg("pilot", paste("a prior of the inverse-Wishart, inverse-gamma",
                            "or scaled-shape model"))
  tryCatch({
    if (model == "scaledshape") {
      infinite <- is_number(prior$shape) && prior$shape == Inf
      scaledshape_prior(prior$shape, if (!infinite) prior$scale, prior$R,
                        if (infinite) prior$prior_variance)
    } else {
      given_prior(prior, model)
    }
  }, error = function(e) {
    stop(sprintf("'pilot': %s", conditionMessage(e)), call. = FALSE)
  })
  if (inherits(prior, "quarvel_robust_prior")) {
    ok <- is_number(prior$outlier_fraction) &&
      is.finite(prior$outlier_fraction) && prior$outlier_fraction >= 0 &&
      prior$outlier_fraction < 0.5 && is_number(prior$outlier_scale) &&
      is.finite(prior$outlier_scale) && prior$outlier_scale > 1
    if (!ok)
      stop_arg("pilot", paste("a robust prior with an outlier share in",
                              "[0, 1/2) and an outlier scale above 1"))
  }
  invisible(prior)
}

# The family of the pilot's comparison with the lowest AIC, where the
# pilot has that prior; otherwise the first it has of inverse-Wishart,
# scaled shape and common variance.
supported_family <- function(pilot, priors) {
  fam <- pilot[["families"]]
  if (!is.null(fam) && nrow(fam) > 0L) {
    best <- names(family_labels)[match(fam$family[1], family_labels)]
    if (!is.na(best) && !is.null(priors[[best]])) return(best)
  }
  have <- !vapply(priors, is.null, logical(1))
  if (!any(have)) stop_arg("pilot", "an analysis with a fitted prior")
  c("invwishart", "scaledshape", "invgamma")[
    have[c("invwishart", "scaledshape", "invgamma")]][1]
}

# The dimension: the pilot's, which given effects must match; an
# inverse-gamma prior alone fixes none, and the effects give it.
plan_dimension <- function(src, effects) {
  d <- src$d
  given <- !identical(effects, "pilot")
  if (given) {
    if (!is.numeric(effects) || length(effects) < 1L ||
        any(!is.finite(effects)))
      stop_arg("effects", paste("\"pilot\", a finite numeric d-vector or a",
                                "matrix with d columns"))
    de <- if (is.matrix(effects)) ncol(effects) else length(effects)
    if (is.na(d)) d <- de
    if (de != d)
      stop_arg("effects", sprintf(
        "of the pilot's dimension d = %d (a %d-vector or %d columns)", d, d,
        d))
    if (all(effects == 0))
      stop_arg("effects", paste("non-zero somewhere: with no effect there",
                                "is no power to plan for"))
  } else if (is.null(src$table)) {
    stop_arg("effects", paste("given (a vector or a matrix) when the pilot",
                              "is a prior"))
  }
  as.integer(d)
}

# The share of non-null groups, given or estimated from the pilot.
plan_share <- function(src, share) {
  if (!is.null(share)) return(check_number(share, "share", 0, 1,
                                           upper_open = FALSE))
  if (is.null(src$table))
    stop_arg("share", "given when the pilot is a prior")
  p <- src$table[[paste0(plan_statistics[[src$family]], "_pval")]]
  p <- p[!is.na(p)]
  if (length(p) < 2L)
    stop_arg("share", "given: the pilot has too few p-values to estimate it")
  1 - null_proportion(p)
}

# The non-null groups' profiles, one row each: the given vector or matrix,
# or the pilot's top groups' shrunken mean vectors.
plan_profiles <- function(src, effects, share, d) {
  if (!identical(effects, "pilot"))
    return(matrix(as.double(effects), ncol = d))
  tab <- src$table
  stat <- plan_statistics[[src$family]]
  p <- tab[[paste0(stat, "_pval")]]
  f <- tab[[stat]]
  usable <- which(!is.na(p) & is.finite(f))
  m <- min(max(1L, as.integer(round(share * nrow(tab)))), length(usable))
  if (m < 1L) stop_arg("effects", "given: the pilot has no usable groups")
  top <- usable[order(p[usable])][seq_len(m)]
  cols <- mean_column_names(src$conditions, d)
  means <- as.matrix(as.data.frame(tab)[top, cols, drop = FALSE])
  out <- means * sqrt(pmax(0, 1 - 1 / f[top]))
  dimnames(out) <- list(row.names(tab)[top], cols)
  out
}

# The native draw's description of the prior: family code, parameters,
# matrix and outlier component (see plan_draw_set in plansim.cpp).
plan_prior_args <- function(prior, family, d) {
  outlier <- if (has_outlier_component(prior))
    c(prior$outlier_fraction, prior$outlier_scale) else c(0, 1)
  if (family == "invwishart") {
    infinite <- is.infinite(prior$nu)
    return(list(code = 1L, par = c(as.double(prior$nu), 0),
                M = if (infinite) prior$mean_cov else prior$Lambda,
                outlier = as.double(outlier)))
  }
  infinite <- is.infinite(prior$shape)
  par <- c(as.double(prior$shape),
           as.double(if (infinite) prior$prior_variance else prior$scale))
  M <- if (family == "scaledshape") prior$R else diag(d)
  list(code = 0L, par = par, M = matrix(as.double(M), d, d),
       outlier = as.double(outlier))
}

# Arms and units per arm a plan takes: their residual df stay far from
# the integer range.
max_plan_arms <- 100L
max_plan_size <- 1e6

# The residual df and the estimate's unscaled variance at size n.
plan_df <- function(n, arms) {
  as.integer(if (arms == 1L) n - 1L else arms * (n - 1L))
}

plan_unscaled <- function(n, arms) if (arms == 1L) 1 / n else 2 / n

# The sizes, whole and increasing, each giving the family's fit enough
# residual df.
check_plan_sizes <- function(n, setup) {
  if (!is.numeric(n) || length(n) < 1L || anyNA(n) || any(n != round(n)) ||
      any(n < 2) || any(n > max_plan_size))
    stop_arg("n", sprintf("a vector of whole numbers from 2 to %.0f",
                          max_plan_size))
  n <- sort(unique(as.integer(n)))
  need <- if (setup$family == "invgamma") 1L else setup$d
  k <- plan_df(n, setup$arms)
  if (any(k < need)) {
    smallest <- n[k >= need][1]
    stop_arg("n", sprintf(paste(
      "large enough for %d residual df (the %s fit at d = %d); the",
      "smallest is %s"), need, setup$family, setup$d,
      if (is.na(smallest)) "larger than those given" else smallest))
  }
  n
}

#' The proportion of true null hypotheses among p-values
#'
#' Estimates \eqn{\pi_0}{pi0}, the share of the hypotheses that are null,
#' from their p-values, by the methods limma's `propTrueNull()` offers
#' (the same numbers):
#' \describe{
#'   \item{lfdr}{with the p-values sorted decreasingly, \eqn{p_{(i)}}{p(i)}
#'     the i-th of \eqn{m}{m} from the largest, \eqn{q_i = \min(1, m p_{(i)}
#'     / (m - i + 1))}{q_i = min(1, m p(i) / (m - i + 1))}; then
#'     \eqn{\hat\pi_0 = 2 \sum_i (m - i + 1) q_i / (m (m + 1))}{pi0 = 2
#'     sum_i (m - i + 1) q_i / (m (m + 1))}, the average of the local
#'     false-discovery rates the ranks imply.}
#'   \item{mean}{twice the mean of \eqn{\min(p_{(i)}, (i - 1/2)/m)}{min(p(i),
#'     (i - 1/2)/m)}, \eqn{p_{(i)}}{p(i)} the i-th smallest: null p-values
#'     average 1/2, and the cap keeps a few large ones from counting more
#'     than uniform ones would.}
#'   \item{hist}{the histogram of `nbins` equal bins: the mean count of
#'     the bins from the first whose count does not exceed the mean of the
#'     bins at and above it, over the mean count of all bins.}
#' }
#'
#' @param p P-values, in \[0, 1\], without missing values.
#' @param method `"lfdr"`, `"mean"` or `"hist"`.
#' @param nbins Bins of the histogram method.
#' @return The estimate, a number in \[0, 1\].
#' @examples
#' set.seed(1)
#' p <- c(runif(900), rbeta(100, 1, 50))
#' null_proportion(p)
#' null_proportion(p, "hist")
#' @export
null_proportion <- function(p, method = c("lfdr", "mean", "hist"),
                            nbins = 20) {
  method <- check_choice(method, "method", c("lfdr", "mean", "hist"))
  if (!is.numeric(p) || length(p) < 1L || anyNA(p) || any(p < 0) ||
      any(p > 1))
    stop_arg("p", "a vector of p-values in [0, 1] without missing values")
  nbins <- check_count(nbins, "nbins", 2L)
  switch(method,
         lfdr = null_proportion_lfdr(p),
         mean = null_proportion_mean(p),
         hist = null_proportion_hist(p, nbins))
}

null_proportion_lfdr <- function(p) {
  m <- length(p)
  i <- m:1
  q <- pmin(m / i * sort(p, decreasing = TRUE), 1)
  2 * sum(i * q) / m / (m + 1)
}

null_proportion_mean <- function(p) {
  2 * mean(pmin(sort(p), (seq_along(p) - 0.5) / length(p)))
}

null_proportion_hist <- function(p, nbins) {
  counts <- tabulate(pmax(1L, as.integer(ceiling(p * nbins))), nbins)
  tail_means <- rev(cumsum(rev(counts)) / seq_len(nbins))
  first <- which(tail_means >= counts)[1]
  tail_means[first] / tail_means[1]
}
