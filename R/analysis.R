# Analysis of a real data set: the groups' replicate vectors in, one row of
# statistics per group out.

# The designed statistics, those the studies compute; the analysis adds
# the scaled-shape model's pooled and classical forms.
stat_names <- c("PoHT2", "HT2", "PoUT2", "UT2")
analysis_stat_names <- c(stat_names, "PoST2", "ST2")

#' Test, for every group, whether its mean vector is zero
#'
#' The package's main function.  Given many groups of a few replicate
#' d-vectors each, it computes every group's summaries, fits the
#' inverse-Wishart prior on the covariance matrices ([fit_invwishart()]),
#' the inverse-gamma prior on a common variance ([fit_invgamma()]) and the
#' scaled-shape prior ([fit_scaledshape()]) across the groups (or takes
#' priors given by the user), and returns for every group six statistics
#' for the hypothesis that its mean vector is zero, each on the F scale
#' with its p-value and Benjamini-Hochberg adjusted p-value:
#' \describe{
#'   \item{PoHT2}{Hotelling's \eqn{T^2}{T^2} with the group's scatter pooled
#'     with the fitted inverse-Wishart scale: \eqn{F(d, n_g + \nu - 2d -
#'     1)}{F(d, n_g + nu - 2d - 1)}.}
#'   \item{HT2}{the classical Hotelling \eqn{T^2}{T^2}:
#'     \eqn{F(d, n_g - d)}{F(d, n_g - d)}.}
#'   \item{PoUT2}{a common-variance statistic pooled with the fitted
#'     inverse-gamma prior: \eqn{F(d, d(n_g - 1) + 2a)}{F(d, d(n_g - 1) + 2a)}.
#'     For d = 1 it is the square of the moderated t statistic with prior
#'     degrees of freedom \eqn{2a}{2a} and prior variance \eqn{b/a}{b/a}.}
#'   \item{UT2}{the same common-variance statistic from the group alone:
#'     \eqn{F(d, d(n_g - 1))}{F(d, d(n_g - 1))}.}
#'   \item{PoST2}{the scaled-shape statistic pooled with the fitted
#'     scaled-shape prior (shape \eqn{a}{a}, scale \eqn{b}{b}, shape matrix
#'     \eqn{R}{R}): \eqn{(n_g \bar y_g^\top R^{-1} \bar y_g / d) / ((t_g +
#'     2b) / (d(n_g - 1) + 2a))}{(n_g ybar_g' R^-1 ybar_g / d) / ((t_g + 2b)
#'     / (d(n_g - 1) + 2a))} with \eqn{t_g = \mathrm{tr}(R^{-1} W_g)}{t_g =
#'     tr(R^-1 W_g)}, \eqn{W_g = (n_g - 1) S_g}{W_g = (n_g - 1) S_g}: exactly
#'     \eqn{F(d, d(n_g - 1) + 2a)}{F(d, d(n_g - 1) + 2a)} under the
#'     scaled-shape model.  With \eqn{R = I}{R = I} it is PoUT2, and at
#'     d = 1 it equals PoUT2.}
#'   \item{ST2}{the same scaled-shape statistic from the group's own
#'     scatter, \eqn{R}{R} taken from the prior: \eqn{F(d, d(n_g -
#'     1))}{F(d, d(n_g - 1))}.}
#' }
#' PoUT2 and UT2 assume that every group's covariance is \eqn{\sigma_g^2
#' I}{sigma_g^2 I}: equal variances and no correlation, in whatever units
#' the coordinates come.  Changes from a shared baseline correlate (with
#' equal variances, \eqn{\sigma^2 (I + J)}{sigma^2 (I + J)}, correlation
#' 0.5), and coordinates in different units have different variances:
#' there PoUT2 and UT2 are anti-conservative.  PoST2 and ST2 assume
#' \eqn{\sigma_g^2 R}{sigma_g^2 R} with one shape \eqn{R}{R} learned from
#' all groups, so they follow the coordinates' correlations and units, and
#' their p-values do not change under any invertible linear map of the
#' coordinates.  The inverse-Wishart family, in turn, bounds how widely the
#' covariances' scales may vary (\eqn{\nu > 2d + 2}{nu > 2d + 2}); a fit on
#' that bound warns and names the better-supported family.  `summary` says
#' which family the data support: the three priors' log-likelihoods on a
#' common footing (see [compare_prior_families()]) compared by AIC.
#'
#' The statistics PoHT2, HT2, PoUT2 and UT2 are those the simulation
#' studies compute for a data set, through the same native routines; the
#' fits are verified and reach the studies' optimum to the optimiser's
#' tolerance (they start from moment estimates, the studies from zeros),
#' or report infinite prior df.  At d = 1 the three models are one, and
#' one fit gives all three priors: the inverse-gamma fit, read as the
#' inverse-Wishart prior with \eqn{\nu = 2a + 2}{nu = 2a + 2} and
#' \eqn{\Lambda = 2b}{Lambda = 2b} and as the scaled-shape prior with
#' \eqn{R = 1}{R = 1} (each says so in its `same_fit`); PoHT2 and HT2 are
#' then PoUT2 and UT2 themselves.  Where that fit has \eqn{a}{a} at or near
#' 1 (the inverse-Wishart family holds \eqn{\nu > 4}{nu > 4}) or cannot be
#' verified, the inverse-Wishart prior is fitted on its own.
#'
#' Real data has holes.  A replicate vector with a missing value is dropped
#' from its group.  A group with fewer than 2 replicates left is left out of
#' every fit and gets `NA` for all six statistics.  A group with
#' \eqn{n_g \le d}{n_g <= d}, or whose sample covariance matrix is singular, is
#' left out of the inverse-Wishart and scaled-shape fits and gets `NA` for
#' `HT2` (a warning says how many; its PoST2 and ST2, which need no
#' inverse of its own covariance, are computed); one whose sum of squares
#' is 0 is left out of the inverse-gamma fit and gets `NA` for `UT2` and
#' `ST2`.  The analysis goes on with the
#' rest; `missing` in the result counts what was left out.  When fewer than
#' two groups are left for a fit, that prior is not fitted (with a warning)
#' and its pooled statistic is `NA`.
#'
#' @section Size limits:
#' Fitting the inverse-Wishart prior takes d up to 64, and the groups in
#' that fit are held to the replicate limit of [fit_invwishart()]; larger
#' data stop with an error.
#' With a given `prior_iw` any d works; beyond d = 64 the scaled-shape prior
#' is then not fitted (a warning says so; PoST2 and ST2 are `NA`) unless
#' `prior_ss` is given.
#' An analysis expected to take more than a few seconds (about a million
#' groups at d = 2 take 2 s; 15000 groups at d = 64 some 10 s before the
#' fits) names its steps through \pkg{progressr} as it reaches them, and
#' its fits report as [fit_invwishart()] describes (wrap the call in
#' `progressr::with_progress()` to see them).
#'
#' @inheritParams group_summaries
#' @param prior_iw,prior_ig Priors to use instead of fitting them: an
#'   inverse-Wishart prior ([invwishart_prior()] or a fit from
#'   [fit_invwishart()]) and an inverse-gamma prior ([invgamma_prior()] or a
#'   fit from [fit_invgamma()]).  `NULL` (the default) fits them to the data.
#' @param prior_ss A scaled-shape prior to use instead of fitting one
#'   ([scaledshape_prior()] or a fit from [fit_scaledshape()]); `NULL` (the
#'   default) fits it to the groups of the inverse-Wishart fit.
#' @param robust `TRUE` (the default) lets the fitted inverse-Wishart,
#'   inverse-gamma and scaled-shape priors have an outlier component for
#'   hypervariable
#'   groups ([robust_priors]): groups far more variable than the rest
#'   neither drag the prior down nor are shrunk onto it, and their pooled
#'   p-values follow the two-component law stated there.  The component is
#'   kept only when it beats the single prior clearly (a likelihood ratio
#'   above the 1% point of chi-square on 2 df), so on data without such
#'   groups the results are those of `robust = FALSE`.  The columns
#'   `outlier_iw`, `outlier_ig` and `outlier_ss` of the table say which
#'   groups were more likely outliers than not.  Given priors are used as
#'   they are.
#' @inheritParams fit_invgamma
#' @return An object of class `quarvel_analysis`: a list with `table`, a data
#'   frame with one row per group in the input's order, its row names the
#'   group labels (`group`; the annotation columns of a container, see
#'   [analysis_methods]; `nreps`; the mean vector's coordinates, named
#'   `mean_<condition>` made syntactic, or `mean1`, ..., `mean<d>` (`mean`
#'   for d = 1) without names; for a features x samples input `AveExpr`,
#'   each feature's average of the raw values of the samples the design
#'   uses, missing values left out; `effect` — the mean component of
#'   largest magnitude, with its sign — and for each statistic `<stat>`,
#'   `<stat>_pval` and `<stat>_adj`, the adjusted p-values being
#'   `p.adjust(p, "BH")` over the groups that have one (each column is
#'   computed when first read, by a summary, a plot, a ranked table of that
#'   statistic or any access, and is an ordinary vector once saved); the
#'   replicate counts are still reached as `n`, with a deprecation
#'   warning), `prior_iw`,
#'   `prior_ig` and `prior_ss` (the priors used), `in_fit_iw`, `in_fit_ig`
#'   and `in_fit_ss` (which groups entered each fit), `families` (the
#'   comparison of the priors on the inverse-Wishart fit's groups, a
#'   `quarvel_family_comparison` of [compare_prior_families()], best
#'   supported first, the inverse-gamma prior refitted to those groups
#'   where its own differ; `NULL` with fewer than two priors), `conditions`
#'   (the coordinates' names, or `NULL`), `annotation` (the annotation
#'   columns as in the table, one row per group, or `NULL`), `label_column`
#'   (the name of its column of gene symbols, or `NULL`), `variances` (G x
#'   d, the diagonals of the sample covariance matrices), `ss` (pooled sums
#'   of squares) and `shape_ss` (\eqn{t_g = \mathrm{tr}(R^{-1} W_g)}{t_g =
#'   tr(R^-1 W_g)}, `NULL` without a scaled-shape prior), the summaries the
#'   QQ plot compares with the priors, `d` and `ngroups` (integers), and
#'   `missing`, a list counting the replicate vectors dropped
#'   (`replicates`), the groups without statistics (`groups`) and the
#'   groups left out of each fit (`iw_fit`, `ig_fit`, `ss_fit`).  It has
#'   `print`, `summary`, `plot`, `as.data.frame`, `head`, `tail`, `format`
#'   and `dim` methods; [top_groups()] ranks it, [coordinate_tests()]
#'   follows each coordinate up and [write_results()] writes it to a file.
#' @seealso [group_data] for the input forms, [top_groups()] for the ranked
#'   table, [summary.quarvel_analysis()], [plot.quarvel_analysis()].
#' @examples
#' set.seed(3)
#' dat <- simulate_invwishart(nu = 12, V = diag(2),
#'                            effects = c(rep(0, 180), rep(2, 20)), nreps = 8)
#' res <- analyse_groups(dat)
#' res
#' summary(res, fdr = c(0.05, 0.1))
#' top_groups(res, n = 5)
#' head(as.data.frame(res))
#' @export
analyse_groups <- function(x, group = NULL, values = NULL, prior_iw = NULL,
                           prior_ig = NULL, method = c("BFGS", "Nelder-Mead"),
                           trace = 0, unit = NULL, condition = NULL,
                           baseline = NULL, samples = NULL, assay = NULL,
                           prior_ss = NULL, robust = TRUE) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  trace <- check_trace(trace)
  robust <- check_flag(robust, "robust")
  gl <- group_input(x, group, values, unit, condition, baseline, samples,
                    assay)
  # one thread count for all the analysis' native passes
  with_fixed_threads(analyse_group_data(gl, prior_iw, prior_ig, method,
                                        trace, prior_ss, robust))
}

# The analysis of the replicate vectors group_input() has read, whatever
# form they came in.
analyse_group_data <- function(gl, prior_iw, prior_ig, method, trace,
                               prior_ss = NULL, robust = FALSE) {
  d <- gl$d
  prior_iw <- check_prior_arg(prior_iw, "prior_iw", "invwishart", d)
  prior_ig <- check_prior_arg(prior_ig, "prior_ig", "invgamma", d)
  prior_ss <- check_prior_ss_arg(prior_ss, d)
  given <- list(iw = !is.null(prior_iw), ig = !is.null(prior_ig),
                ss = !is.null(prior_ss))
  step <- analysis_progress(input_groups(gl), d)
  step("summarising the groups")
  # the labels stay apart from the summaries: the table takes them once
  s <- input_summaries(gl, named = FALSE)
  step("fitting the priors")
  check_summaries_range(s)
  variances <- coordinate_variances(s)
  warn_means_against_zero(gl, s)
  G <- length(s$nreps)
  nreps <- s$nreps

  counts <- replicate_count_classes(nreps, d)
  # the masks as vectors only where some group falls outside them
  every_var <- counts$few == 0L
  has_var <- if (every_var) TRUE else nreps >= 2L
  if (every_var) {
    pd <- positive_definite_flags(s$cov, d, G)
  } else {
    pd <- logical(G)
    pd[has_var] <- positive_definite_flags(stack_subset(s$cov, has_var), d,
                                           G - counts$few)
  }
  in_iw <- if (counts$over == G) pd else has_var & nreps > d & pd
  positive_ss <- is.finite(s$ss) & s$ss > 0
  in_ig <- unname(if (every_var) positive_ss else has_var & positive_ss)
  rm(positive_ss)
  if (identical(in_ig, in_iw)) in_ig <- in_iw  # held once
  # the scaled-shape fit takes the groups of the inverse-Wishart fit
  in_ss <- in_iw
  warn_left_out(counts, d, sum(in_iw))
  cov_iw <- stack_subset(s$cov, in_iw)
  nreps_iw <- kept(nreps, in_iw)
  nreps_ig <- kept(nreps, in_ig)

  if (is.null(prior_ig))
    prior_ig <- fit_or_warn(sum(in_ig), "inverse-gamma", function() {
      fit_invgamma_native(kept(s$ss, in_ig), nreps_ig, d, method, trace)
    })
  # at d = 1 the three models are one: fitted once where the groups agree
  one_fit <- d == 1L && !given$ig && identical(in_iw, in_ig) &&
    !is.null(prior_ig)
  mapped <- list(iw = FALSE, ss = FALSE)
  shape_R <- NULL
  if (is.null(prior_iw))
    prior_iw <- fit_or_warn(sum(in_iw), "inverse-Wishart", function() {
      check_mv_dim(d, "x")
      check_mv_reps(nreps_iw, d, "x", "groups of at most")
      if (one_fit && invgamma_maps_to_invwishart(prior_ig)) {
        mapped$iw <<- TRUE
        return(warn_little_information(invwishart_from_invgamma(prior_ig)))
      }
      # on its bound it warns below, naming the better-supported family
      fit_invwishart_native(cov_iw, nreps_iw, method, trace,
                            bound_warning = FALSE)
    })
  # the families are compared on the single priors; the robust fits start
  # from them
  single <- list(iw = prior_iw, ig = prior_ig)
  if (is.null(prior_ss) && one_fit && invgamma_maps_to_scaledshape(prior_ig)) {
    mapped$ss <- TRUE
    prior_ss <- scaledshape_from_invgamma(prior_ig)
  }
  if (is.null(prior_ss))
    prior_ss <- fit_scaledshape_or_warn(cov_iw, nreps_iw, d, method,
                                        trace)
  families <- analysis_families(list(iw = single$iw, ig = single$ig,
                                     ss = prior_ss), given, cov_iw, s,
                                in_iw, in_ig, method, trace)
  if (robust && !given$ig && !is.null(prior_ig))
    prior_ig <- robust_prior_fit(prior_ig, 0L, kept(s$ss, in_ig), nreps_ig,
                                 d, method, trace)
  if (robust && mapped$iw && robust_invgamma_maps(prior_ig)) {
    prior_iw <- robust_iw_from_invgamma(prior_iw, prior_ig)
  } else if (robust && !given$iw && !is.null(prior_iw)) {
    mapped$iw <- FALSE
    prior_iw <- robust_prior_fit(prior_iw, 1L, cov_iw, nreps_iw, d,
                                 method, trace)
  }
  if (robust && mapped$ss && inherits(prior_ig, "quarvel_robust_prior")) {
    prior_ss <- robust_ss_from_invgamma(prior_ss, prior_ig)
  } else if (robust && !given$ss && !is.null(prior_ss)) {
    mapped$ss <- FALSE
    shape_ss <- shape_sums_of_squares(s, prior_ss)
    shape_R <- prior_ss$R
    prior_ss <- robust_scaledshape_fit(prior_ss, kept(shape_ss, in_ss),
                                       nreps_iw, d, method, trace)
  }
  # an outlier component can lift the df off its bound; at d = 1, where
  # the families are one law and the bound only asks 2a > 2, that mends it
  warn_iw_on_bound(single$iw, families, prior_iw)
  rm(cov_iw)

  step("the groups' statistics")
  one_model <- mapped$iw && mapped$ss
  st <- if (one_model) one_model_statistics(s, prior_ig, single$ig, in_ig)
    else several_model_statistics(s, prior_iw, prior_ig, in_iw, in_ig)
  if (!one_model)
    st[c("PoST2", "PoST2_pval", "ST2", "ST2_pval")] <-
      scaledshape_columns(s, prior_ss)
  # t_g depend on the shape R alone, which the robust fit keeps
  if (is.null(shape_R) || !identical(prior_ss$R, shape_R))
    shape_ss <- shape_sums_of_squares(s, prior_ss)
  st <- if (one_model) robust_shape_as_invgamma(st, prior_ss) else
    robust_shape_group_statistics(st, s, prior_ss, shape_ss)
  s$cov <- NULL  # no longer needed: a large share of the peak memory
  annotation <- table_annotation(gl[["annotation"]],
                                 table_columns(colnames(s$mean), d))
  table <- result_table(s, st, annotation, gl[["average"]],
                        outlier_columns(st, in_iw, in_ig, in_ss, prior_iw,
                                        prior_ig, prior_ss),
                        distinct = labels_known_distinct(gl))
  # the table's row names themselves, checked once already
  if (!is.null(annotation))
    attr(annotation, "row.names") <- attr(table, "row.names")
  structure(list(table = table, prior_iw = prior_iw,
                 prior_ig = prior_ig, prior_ss = prior_ss,
                 in_fit_iw = in_iw, in_fit_ig = in_ig, in_fit_ss = in_ss,
                 families = families,
                 conditions = colnames(s$mean), annotation = annotation,
                 label_column = label_column(annotation),
                 variances = variances, ss = unname(s$ss),
                 shape_ss = shape_ss,
                 d = as.integer(d), ngroups = as.integer(G),
                 missing = list(replicates = s$dropped,
                                groups = counts$few,
                                iw_fit = G - sum(in_iw),
                                ig_fit = G - sum(in_ig),
                                ss_fit = G - sum(in_ss))),
            class = "quarvel_analysis")
}

# The four statistics of the inverse-Wishart and inverse-gamma priors
# fitted apart: HT2 and UT2 NA for the groups out of their fits.
several_model_statistics <- function(s, prior_iw, prior_ig, in_iw, in_ig) {
  st <- robust_group_statistics(s, prior_iw, prior_ig)
  st <- columns_na(st, c("HT2", "HT2_pval"), in_iw)
  columns_na(st, c("UT2", "UT2_pval"), in_ig)
}

# The columns 'cols' of st made NA at the rows not kept (keep: logical).
columns_na <- function(st, cols, keep) {
  if (all(keep)) return(st)
  out <- which(!keep)
  for (k in cols) st[[k]][out] <- NA
  st
}

# The statistics at d = 1 when one fit gave every prior: PoUT2 and UT2
# under the inverse-gamma prior, PoHT2 and HT2 the same vectors (the same
# statistics), PoST2 and ST2 those of the single inverse-gamma prior (the
# scaled-shape prior has no outlier component), NA where the sum of
# squares is 0.
one_model_statistics <- function(s, prior_ig, single_ig, in_ig) {
  st <- group_statistics(s, NULL, prior_ig, hotelling = FALSE)
  st <- columns_na(st, c("UT2", "UT2_pval"), in_ig)
  single <- if (identical(prior_ig$theta, single_ig$theta)) st else
    group_statistics(s, NULL, single_ig, hotelling = FALSE)
  st$PoST2 <- single$PoUT2
  st$PoST2_pval <- single$PoUT2_pval
  st <- columns_na(st, c("PoST2", "PoST2_pval"), in_ig)
  st$ST2 <- st$UT2
  st$ST2_pval <- st$UT2_pval
  ig <- if (has_outlier_component(prior_ig))
    robust_columns(st$PoUT2_pval, prior_ig, 0L, s$ss, s) else
    list(outlier_prob = no_outlier_prob(st$PoUT2_pval, prior_ig))
  if (!is.null(ig$stat)) {
    st$PoUT2 <- ig$stat
    st$PoUT2_pval <- ig$pval
  }
  st$PoUT2_outlier_prob <- ig$outlier_prob
  st$PoHT2 <- st$PoUT2
  st$PoHT2_pval <- st$PoUT2_pval
  st$PoHT2_outlier_prob <- st$PoUT2_outlier_prob
  st$HT2 <- st$UT2
  st$HT2_pval <- st$UT2_pval
  st
}

# Each group's outlier probability without an outlier component: 0 under
# a robust fit that kept the single prior, NA where the pooled p-value is
# NA, and NA throughout for a prior that is not robust (as
# robust_group_statistics() gives them).
no_outlier_prob <- function(pval, prior) {
  if (!inherits(prior, "quarvel_robust_prior"))
    return(rep(NA_real_, length(pval)))
  prob <- rep(0, length(pval))
  if (anyNA(pval)) prob[is.na(pval)] <- NA
  prob
}

# At d = 1 the inverse-Wishart model is the inverse-gamma model: the
# densities of Sigma_g = sigma_g^2 agree with nu = 2a + 2 and Lambda = 2b.
# Its parameter keeps nu > 2d + 2 = 4, that is a > 1; a fit of a at or
# near 1 lies on (or by) the inverse-Wishart bound, which that fit treats
# on its own, so only fits clearly inside are taken over.
same_model_margin <- 1e-3

invgamma_maps_to_invwishart <- function(prior) {
  isTRUE(prior$fitted) && isTRUE(prior$converged) &&
    !isTRUE(prior$on_bound) &&
    (isTRUE(prior$infinite_df) || (prior$shape - 1) / 2 > same_model_margin)
}

# The robust inverse-gamma fit carries over when it kept the single prior
# or when its main component lies inside the inverse-Wishart family.
robust_invgamma_maps <- function(prior) {
  inherits(prior, "quarvel_robust_prior") &&
    (!has_outlier_component(prior) || invgamma_maps_to_invwishart(prior))
}

# theta of the inverse-Wishart fit, (log(nu/4 - 1), log T) = (log((a -
# 1)/2), log(2b)/2), from the inverse-gamma theta (log a, log b), and the
# derivatives of that map (it is diagonal).
invwishart_theta_of <- function(theta) {
  a <- exp(theta[[1]])
  list(theta = stats::setNames(c(log((a - 1) / 2), (log(2) + theta[[2]]) / 2),
                               mv_theta_names(1L)),
       jacobian = c(a / (a - 1), 1 / 2))
}

# The fields of a fit in the optimiser's parameter carried through a
# diagonal reparametrisation with derivatives jac: gradient and Hessian by
# the chain rule, covariance and standard errors by the delta method.
reparametrised <- function(fit, prefix, theta, jac) {
  key <- function(k) paste0(prefix, k)
  nm <- names(theta)
  fit[[key("theta")]] <- theta
  fit[[key("gradient")]] <- stats::setNames(unname(fit[[key("gradient")]]) /
                                              jac, nm)
  for (k in c("hessian", "vcov")) {
    m <- unname(fit[[key(k)]])
    if (is.null(m)) next
    m <- if (k == "hessian") m / outer(jac, jac) else m * outer(jac, jac)
    fit[[key(k)]] <- matrix(m, length(nm), length(nm),
                            dimnames = list(nm, nm))
  }
  fit[[key("se")]] <- stats::setNames(unname(fit[[key("se")]]) * jac, nm)
  fit
}

# An inverse-gamma fit's fields beyond its parameters: the optimiser's
# outcome, the verification, the groups (and a robust fit's own fields).
fit_outcome_fields <- function(ig) {
  ig[setdiff(names(ig), c("model", "shape", "scale", "prior_variance",
                          "theta"))]
}

# The inverse-Wishart prior of the inverse-gamma fit at d = 1 (single or
# robust): nu, Lambda, T and mean_cov by the native rule from the mapped
# theta, the optimiser's outcome that of the one fit (the two objectives
# are the same function), and same_fit saying so.
invwishart_from_invgamma <- function(ig) {
  map <- invwishart_theta_of(ig$theta)
  if (isTRUE(ig$infinite_df)) {
    hyper <- list(nu = Inf, Lambda = NULL, T = NULL,
                  mean_cov = matrix(ig$prior_variance, 1L, 1L))
  } else {
    hyper <- mv_hyper_native(map$theta, 1L)
    hyper$mean_cov <- hyper$Lambda / (hyper$nu - 4)
  }
  rest <- fit_outcome_fields(ig)
  fit <- c(list(model = "invwishart", nu = hyper$nu, Lambda = hyper$Lambda,
                T = hyper$T, mean_cov = hyper$mean_cov), list(theta = NULL),
           rest)
  fit <- reparametrised(fit, "", map$theta, map$jacobian)
  if (!is.null(ig$robust_theta)) {
    rt <- ig$robust_theta
    full <- c(map$theta, rt[3:4])
    fit <- reparametrised(fit, "robust_", full, c(map$jacobian, 1, 1))
  }
  fit$same_fit <- paste("the inverse-gamma fit: at d = 1 the two models",
                        "are one (nu = 2a + 2, Lambda = 2b)")
  class(fit) <- sub("quarvel_invgamma", "quarvel_invwishart", class(ig),
                    fixed = TRUE)
  fit
}

# The robust inverse-Wishart prior at d = 1 from the robust inverse-gamma
# fit: its two-component prior mapped, or, where it kept the single prior,
# the mapped single prior with its note.
robust_iw_from_invgamma <- function(single_iw, robust_ig) {
  if (has_outlier_component(robust_ig))
    return(invwishart_from_invgamma(robust_ig))
  single_of_robust_invgamma(single_iw, robust_ig, "inverse-Wishart")
}

# A mapped single prior where the robust inverse-gamma fit kept the single
# prior: its note, in the family's words, and the groups' (zero) outlier
# probabilities, the inverse-gamma fit's vectors themselves.
single_of_robust_invgamma <- function(single, robust_ig, family) {
  note <- gsub("inverse-gamma", family, robust_ig$robust_note, fixed = TRUE)
  fit <- robust_single(single, 0L, robust_ig$lrt, note)
  fit$outlier_prob <- robust_ig$outlier_prob
  fit$outliers <- robust_ig$outliers
  fit
}

# The scaled-shape model at d = 1 (R = 1) is the inverse-gamma model
# itself, its theta (log a, log T) with T^2 = b, or for infinite df the
# limit's variance.
invgamma_maps_to_scaledshape <- function(prior) {
  isTRUE(prior$fitted) && isTRUE(prior$converged) && !isTRUE(prior$on_bound)
}

scaledshape_from_invgamma <- function(ig) {
  infinite <- isTRUE(ig$infinite_df)
  log_b <- if (infinite) log(ig$prior_variance) else ig$theta[[2]]
  theta <- stats::setNames(c(ig$theta[[1]], log_b / 2), ss_theta_names(1L))
  rest <- fit_outcome_fields(ig)
  fit <- c(list(model = "scaledshape"),
           ss_natural(unname(theta), 1L, infinite),
           list(theta = NULL, logLik = -ig$minimum, npar = 2L), rest)
  fit <- reparametrised(fit, "", theta, c(1, 1 / 2))
  fit$same_fit <- paste("the inverse-gamma fit: at d = 1 the two models",
                        "are one (R = 1)")
  class(fit) <- c("quarvel_scaledshape_prior", "quarvel_prior")
  fit
}

# The robust scaled-shape prior at d = 1 (R = 1) from the robust
# inverse-gamma fit: t_g is SS_g there, so the two robust fits are one.
robust_ss_from_invgamma <- function(single_ss, robust_ig) {
  if (has_outlier_component(robust_ig)) {
    fit <- scaledshape_from_invgamma(robust_ig)
    class(fit) <- c("quarvel_robust_prior", class(fit))
    return(fit)
  }
  single_of_robust_invgamma(single_ss, robust_ig, "scaled-shape")
}

# PoST2 at d = 1 under the robust scaled-shape prior mapped from the
# inverse-gamma fit: PoUT2 itself, with its outlier probabilities.
robust_shape_as_invgamma <- function(st, prior_ss) {
  if (!inherits(prior_ss, "quarvel_robust_prior")) return(st)
  if (!has_outlier_component(prior_ss)) {
    st$PoST2_outlier_prob <- no_outlier_prob(st$PoST2_pval, prior_ss)
    return(st)
  }
  st$PoST2 <- st$PoUT2
  st$PoST2_pval <- st$PoUT2_pval
  st$PoST2_outlier_prob <- st$PoUT2_outlier_prob
  st
}

# Whether the group labels are known to be distinct and present, so that
# the table's row names need no check: a design input's row numbers, or
# labels checked so on input (inputs.R).
labels_known_distinct <- function(gl) {
  if (inherits(gl, "quarvel_vectors")) return(is.null(gl$features))
  isTRUE(gl$distinct_labels)
}

# The number of groups of group_input()'s result, before any summary.
input_groups <- function(gl) {
  if (inherits(gl, "quarvel_vectors")) nrow(gl$x) else length(gl$group)
}

# Seconds an analysis of G groups at dimension d takes, roughly, on one
# core (measured: 1e6 groups at d = 2 about 2 s; 15000 at d = 64 some 10 s
# in the summaries and statistics alone, before the fits).
expected_analysis_seconds <- function(G, d) {
  G * (2e-6 + 1e-9 * as.double(d)^3)
}

# An analysis expected to take more than a few seconds names its steps
# through progressr as it reaches them (the fits report on their own);
# the function returned takes the step's label.  The caller's frame owns
# the progressor.
analysis_progress <- function(G, d) {
  if (expected_analysis_seconds(G, d) < long_fit_seconds)
    return(function(label) invisible())
  p <- progressr::progressor(steps = 2L, envir = parent.frame())
  first <- TRUE
  function(label) {
    p(sprintf("analysis of %d groups at d = %d: %s", G, d, label),
      amount = if (first) 0 else 1)
    first <<- FALSE
  }
}

# A user-given scaled-shape prior, from fit_scaledshape() or
# scaledshape_prior(), of the data's dimension; its values are checked as
# scaledshape_prior() checks them.
check_prior_ss_arg <- function(prior, d) {
  if (is.null(prior)) return(NULL)
  if (!inherits(prior, "quarvel_scaledshape_prior"))
    stop_arg("prior_ss", paste("NULL or a scaled-shape prior (from",
                               "fit_scaledshape() or scaledshape_prior())"))
  infinite <- is_number(prior$shape) && prior$shape == Inf
  tryCatch(
    scaledshape_prior(prior$shape, if (!infinite) prior$scale, prior$R,
                      if (infinite) prior$prior_variance),
    error = function(e) {
      stop(sprintf("'prior_ss': %s", conditionMessage(e)), call. = FALSE)
    })
  if (nrow(prior$R) != d)
    stop_arg("prior_ss", sprintf("a prior for dimension d = %d (the data's)",
                                 d))
  prior
}

# The scaled-shape fit on the inverse-Wishart fit's groups.  Beyond its
# size limit an analysis whose inverse-Wishart prior is given goes on
# without it (PoST2 and ST2 NA), as it goes on without a prior it cannot
# fit for want of groups.
fit_scaledshape_or_warn <- function(S, nreps, d, method, trace) {
  if (d > SS_FIT_MAX_DIM) {
    warning(sprintf(paste("the scaled-shape prior is not fitted at d = %d",
                          "(its fit takes d up to %d); PoST2 and ST2 are NA",
                          "(give 'prior_ss' to have them)"),
                    d, SS_FIT_MAX_DIM), call. = FALSE)
    return(NULL)
  }
  fit_or_warn(length(nreps), "scaled-shape", function() {
    fit_scaledshape_native(S, nreps, method, trace)
  })
}

# The prior families compared on a common footing, the densities of the
# W_g of the inverse-Wishart fit's groups: a quarvel_family_comparison, or
# NULL with fewer than two priors or two groups.  A fitted inverse-gamma
# prior whose groups differ (groups of at most d replicates, or a singular
# covariance matrix, enter it) is refitted to these groups for the
# comparison alone; a given inverse-Wishart prior whose groups' counts the
# likelihood cannot take is left out of it.
analysis_families <- function(priors, given, S, s, in_iw, in_ig, method,
                              trace) {
  d <- s$d
  if (sum(in_iw) < 2L) return(NULL)
  nreps <- kept(s$nreps, in_iw)
  if (!is.null(priors$ig) && !given$ig && !identical(in_ig, in_iw))
    priors$ig <- fit_invgamma_native(kept(s$ss, in_iw), nreps, d, method,
                                     trace)
  if (!is.null(priors$iw) && given$iw && is.finite(priors$iw$nu) &&
      !iw_start_finite(max(nreps), d))
    priors$iw <- NULL
  priors <- Filter(Negate(is.null), priors)
  if (length(priors) < 2L) return(NULL)
  if (one_fit_priors(priors)) return(one_model_families(priors, S, nreps))
  known <- lapply(names(priors), function(k) {
    if (isTRUE(given[[k]])) return(NULL)
    if (k != "ig") return(fitted_loglik(priors[[k]], d))
    fitted_loglik(priors[[k]], d, function() {
      .Call(C_trace_footing_shift, as_double_array(S), as.integer(nreps),
            as.double(kept(s$ss, in_iw)), as.integer(d), quarvel_threads())
    })
  })
  family_table(unname(priors), S, nreps, known)
}

# The log-likelihood on the common footing of a prior fitted to the
# groups compared, from its fit's minimum: for the inverse-Wishart and
# scaled-shape priors that density itself; the inverse-gamma fit's is the
# density of the tr(W_g), which shift() takes to the W_g by terms free of
# the prior.  NULL for a prior taken from the inverse-gamma fit at d = 1,
# or a fit without a finite minimum: evaluated then.
fitted_loglik <- function(prior, d, shift = function() 0) {
  if (!isTRUE(prior$fitted) || !is.null(prior$same_fit) ||
      !is.numeric(prior$minimum) || !is.finite(prior$minimum))
    return(NULL)
  structure(-prior$minimum + shift(), df = family_npar(prior$model, d),
            nobs = prior$ngroups, class = "logLik")
}

# Whether the three priors are the one inverse-gamma fit at d = 1.
one_fit_priors <- function(priors) {
  identical(names(priors), c("iw", "ig", "ss")) &&
    !is.null(priors$iw$same_fit) && !is.null(priors$ss$same_fit)
}

# The comparison of three priors that are one model with one likelihood
# (and as many parameters, 2 at d = 1): that likelihood evaluated once,
# a row for each family, tied by AIC and so in the order given.
one_model_families <- function(priors, S, nreps) {
  tab <- family_table(unname(priors["ig"]), S, nreps)
  models <- vapply(priors, function(p) p$model, character(1))
  out <- tab[rep(1L, length(priors)), , drop = FALSE]
  out$family <- unname(family_labels[models])
  out$statistic <- unname(family_statistics[models])
  out$infinite_df <- vapply(priors, infinite_prior_df, logical(1),
                            USE.NAMES = FALSE)
  out$on_bound <- vapply(priors, function(p) isTRUE(p$on_bound), logical(1),
                         USE.NAMES = FALSE)
  rownames(out) <- NULL
  out
}

# An inverse-Wishart fit on its bound nu = 2d + 2 cannot follow how widely
# the covariances' scales vary: PoHT2 is then anti-conservative.  Names
# the family the comparison supports, when it is another.
warn_iw_on_bound <- function(prior, families, robust = prior) {
  if (is.null(prior) || !isTRUE(prior$fitted) || !isTRUE(prior$on_bound))
    return(invisible())
  lifted <- has_outlier_component(robust)
  if (lifted && prior$d == 1L) return(invisible())
  iw <- if (is.null(families)) integer(0) else
    which(families$family == family_labels[["invwishart"]])
  better <- if (length(iw) && iw > 1L) sprintf(paste(
    "; the data support the %s prior (AIC lower by %.1f): use its",
    "statistic %s"), families$family[1], families$AIC[iw] - families$AIC[1],
    families$statistic[1]) else
    "; see compare_prior_families() and fit_scaledshape()"
  if (lifted) {
    warning(sprintf(paste0(
      "the single inverse-Wishart fit lies on its bound nu = 2d + 2 = %d; ",
      "its robust fit reaches nu = %s with %s%% of the groups in an ",
      "outlier component, but the family may not follow the spread of the ",
      "groups' covariances and PoHT2 may be anti-conservative%s"),
      2L * prior$d + 2L, format(signif(robust$nu, 4)),
      format(signif(100 * robust$outlier_fraction, 3)), better),
      call. = FALSE)
    return(invisible())
  }
  warning(sprintf(paste0(
    "the inverse-Wishart fit lies on its bound nu = 2d + 2 = %d: the family ",
    "cannot follow the spread of the groups' covariances, PoHT2 may be ",
    "anti-conservative and its standard errors are not meaningful%s"),
    2L * prior$d + 2L, better), call. = FALSE)
}

# PoST2, its p-value, ST2 and its p-value of every group (NA throughout
# without a scaled-shape prior).
scaledshape_columns <- function(s, prior) {
  G <- length(s$nreps)
  if (is.null(prior)) return(rep(list(rep(NA_real_, G)), 4L))
  k <- pmax(s$nreps - 1L, 0L)
  st <- scaledshape_statistics_native(s$mean, s$cov, s$nreps, k, prior,
                                      cov_form = TRUE)
  as.list(st[c("PoST2", "PoST2_pval", "ST2", "ST2_pval")])
}

# t_g = tr(R^-1 W_g), each group's sum of squares in the metric of the
# shape R, which the QQ plot and the per-coordinate tests take; NULL
# without a scaled-shape prior.
shape_sums_of_squares <- function(s, prior) {
  if (is.null(prior)) return(NULL)
  d <- s$d
  G <- length(s$nreps)
  # through R's correlations: its own entries may span many orders of
  # magnitude, as the coordinates' units do
  e <- 1 / sqrt(diag(prior$R))
  Rinv <- e * t(e * solve(stats::cov2cor(prior$R)))
  k <- s$nreps - 1L
  k <- as.double(if (min(k) < 0L) pmax(k, 0L) else k)
  # at d = 1 the product is one multiplication per group, its result
  # stripped of the stack's dimensions in place (a single group's t_g
  # keeps the name R may give it)
  if (d == 1L && G > 1L) {
    t <- s$cov * drop(Rinv)
    attributes(t) <- NULL
    return(t * k)
  }
  if (d == 1L) return(as.vector(s$cov) * drop(Rinv) * k)
  .Call(C_stack_traces, as_double_array(s$cov), as.double(Rinv), k,
        quarvel_threads())
}

# Each group's sample variances (the diagonals of S_g), G x d: one copy of
# each diagonal, none of the stack.
coordinate_variances <- function(s) {
  d <- s$d
  G <- length(s$nreps)
  v <- if (d == 1L) as.vector(s$cov) else
    .Call(C_stack_diagonals, s$cov, d, quarvel_threads())
  dim(v) <- c(G, d)
  dimnames(v) <- list(NULL, colnames(s$mean))
  v
}

# One row per group, in the input's order, named by the group labels: the
# label, the annotation (design inputs from a container), the replicates
# used, the mean vector's coordinates, the average of the raw values
# (design inputs), the effect and the six statistics with their p-values
# and BH-adjusted p-values.
result_table <- function(s, st, annotation = NULL, average = NULL,
                         outliers = NULL, distinct = FALSE) {
  G <- length(s$nreps)
  mean_cols <- mean_column_names(colnames(s$mean), s$d)
  # a list made a data frame at the end: each column is the vector given,
  # not a copy
  table <- list(group = unnamed(s$group))
  for (k in names(annotation)) table[[k]] <- unnamed(annotation[[k]])
  table$nreps <- unnamed(s$nreps)
  # column j of the means by its positions: one copy of the column, no
  # names made from the row names only to be dropped
  for (j in seq_along(mean_cols))
    table[[mean_cols[j]]] <- s$mean[(j - 1L) * G + seq_len(G)]
  if (!is.null(average)) table$AveExpr <- unnamed(average)
  table$effect <- st$effect
  table <- statistic_columns(table, st, analysis_stat_names)
  for (k in names(outliers)) table[[k]] <- outliers[[k]]
  attr(table, "row.names") <- group_row_names(s$group, distinct)
  class(table) <- c("quarvel_table", "data.frame")
  table
}

# The columns <stat>, <stat>_pval and <stat>_adj of each statistic in
# 'stats' added to table (a list or data frame) from st.  A statistic
# whose p-values equal an earlier one's (at d = 1 PoHT2 is PoUT2 and HT2
# is UT2) shares that one's vectors, held once.  The adjusted p-values are
# made when first read, once for the statistics that share them.
statistic_columns <- function(table, st, stats) {
  seen <- list()
  for (k in stats) {
    p <- st[[paste0(k, "_pval")]]
    same <- Position(function(e) identical(e$pval, p), seen)
    if (is.na(same)) {
      seen[[k]] <- list(stat = st[[k]], pval = p,
                        adj = deferred_bh_adjusted(p))
      same <- length(seen)
    }
    cols <- seen[[same]]
    if (!identical(cols$stat, st[[k]])) cols$stat <- st[[k]]
    table[[k]] <- cols$stat
    table[[paste0(k, "_pval")]] <- cols$pval
    table[[paste0(k, "_adj")]] <- cols$adj
  }
  table
}

# A column as a data frame holds it: atomic vectors without names.
unnamed <- function(v) {
  if (is.atomic(v) && !is.null(names(v))) names(v) <- NULL
  v
}

# Every name the table's own columns may take, which annotation columns
# must not hide ("n" is the replicate counts' old name).
table_columns <- function(conditions, d) {
  c("group", "nreps", "n", mean_column_names(conditions, d), "AveExpr",
    "effect", as.vector(rbind(analysis_stat_names,
                              paste0(analysis_stat_names, "_pval"),
                              paste0(analysis_stat_names, "_adj"))),
    outlier_column_names)
}

outlier_column_names <- c("outlier_iw", "outlier_ig", "outlier_ss")

# Which groups a robust fit treated as outliers (posterior probability of
# the outlier component above 1/2), one logical column per robust prior:
# NA for groups out of that fit; none for a prior that is not robust.
outlier_columns <- function(st, in_iw, in_ig, in_ss, prior_iw, prior_ig,
                            prior_ss = NULL) {
  col <- function(prior, prob, used) {
    if (!inherits(prior, "quarvel_robust_prior")) return(NULL)
    out <- prob > 0.5
    if (!all(used)) out[!used] <- NA
    out
  }
  Filter(Negate(is.null),
         list(outlier_iw = col(prior_iw, st$PoHT2_outlier_prob, in_iw),
              outlier_ig = col(prior_ig, st$PoUT2_outlier_prob, in_ig),
              outlier_ss = col(prior_ss, st$PoST2_outlier_prob, in_ss)))
}

# The coordinates' columns: mean_<condition> made syntactic and unique
# (mean_36h, mean_a.b for a condition "a b"), or mean1, ..., meand (mean
# when d = 1) for coordinates without a name.  The prefix keeps them apart
# from the table's other columns whatever the conditions are called.
mean_column_names <- function(conditions, d) {
  default <- if (d == 1L) "mean" else paste0("mean", seq_len(d))
  if (is.null(conditions)) return(default)
  unnamed <- is.na(conditions) | conditions == ""
  named <- make.names(paste0("mean_", conditions))
  make.unique(ifelse(unnamed, default, named))
}

# How many groups have fewer than 2 replicates (few), 2 to d (small) and
# more than d (over): one comparison and one tabulation of the counts up
# to d.
replicate_count_classes <- function(nreps, d) {
  few <- sum(nreps < 2L)
  small <- sum(tabulate(nreps, nbins = d)[-1L])
  list(few = few, small = small, over = length(nreps) - few - small)
}

# Warns of the groups left out: counts from replicate_count_classes(), and
# the number of groups in the inverse-Wishart fit (all of them with more
# than d replicates).
warn_left_out <- function(counts, d, n_iw) {
  few <- counts$few
  if (few > 0L)
    warning(sprintf(paste("%d group(s) with fewer than 2 replicates are left",
                          "out of both fits; their statistics are NA"), few),
            call. = FALSE)
  small <- counts$small
  if (small > 0L)
    warning(sprintf(paste("%d group(s) with no more than d = %d replicates:",
                          "HT2 is NA for them and they are left out of the",
                          "inverse-Wishart fit"), small, d), call. = FALSE)
  singular <- counts$over - n_iw
  if (singular > 0L)
    warning(sprintf(paste("%d group(s) with a singular sample covariance",
                          "matrix: HT2 is NA for them and they are left out",
                          "of the inverse-Wishart fit"), singular),
            call. = FALSE)
}

fit_or_warn <- function(ngroups, what, fit) {
  if (ngroups >= 2L) {
    return(fit())   # an unverified fit warns by itself
  }
  warning(sprintf(paste("fewer than 2 groups are fit for the %s prior; it is",
                        "not fitted and its pooled statistic is NA"), what),
          call. = FALSE)
  NULL
}

# A user-given prior: a prior object of the right model (fitted or built
# with invgamma_prior()/invwishart_prior()) or a list with its elements.
check_prior_arg <- function(prior, name, model, d) {
  if (is.null(prior)) return(NULL)
  if (!is.list(prior))
    stop_arg(name, sprintf("NULL or an %s prior", model))
  if (inherits(prior, "quarvel_prior") && !identical(prior$model, model))
    stop_arg(name, sprintf("an %s prior (it is a prior of model %s)", model,
                           paste(format(prior$model), collapse = " ")))
  given <- tryCatch(
    given_prior(prior, model),
    error = function(e) {
      stop(sprintf("'%s': %s", name, conditionMessage(e)), call. = FALSE)
    })
  if (model == "invwishart" && nrow(given$mean_cov) != d)
    stop_arg(name, sprintf("a prior for dimension d = %d (the data's)", d))
  if (inherits(prior, "quarvel_prior")) prior else given
}

# The four statistics of every group by the studies' routine
# (groupstats), in one native pass: a list of the columns
# effect, PoHT2, PoHT2_pval, ..., UT2_pval, NaN made NA, which the table
# takes over without copies.  hotelling FALSE: PoHT2, HT2 and their
# p-values not computed (NULL, in their places), for d = 1 where the
# inverse-gamma columns stand for them.
group_statistics <- function(s, prior_iw, prior_ig, hotelling = TRUE) {
  d <- s$d
  nu <- if (is.null(prior_iw)) NaN else prior_iw$nu
  Lambda <- if (!hotelling) double(0) else
    if (is.null(prior_iw)) rep(NaN, d * d) else iw_stat_scale(prior_iw)
  shape <- if (is.null(prior_ig)) NaN else prior_ig$shape
  scale <- if (is.null(prior_ig)) NaN else ig_stat_scale(prior_ig)
  .Call(C_threaded_group_statistics, as.integer(s$nreps),
        as_double_array(s$mean), as_double_array(s$cov),
        as_double_array(s$ss), as.double(nu), as.double(Lambda),
        as.double(shape), as.double(scale), quarvel_threads(),
        thread_safe_tails)
}
