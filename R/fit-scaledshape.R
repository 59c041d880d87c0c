# The scaled-shape prior: every group's covariance a random multiple of one
# shape matrix.  Its fit, the prior given by the user, its statistics and
# the comparison of the three prior families on one footing.

#' Fit the scaled-shape prior to per-group matrices of sums of squares
#'
#' Fits, by maximum marginal likelihood, the scaled-shape model of the
#' groups' covariance matrices: \eqn{\Sigma_g = \sigma_g^2 R}{Sigma_g =
#' sigma_g^2 R} with one shape matrix \eqn{R}{R} (symmetric positive
#' definite, \eqn{|R| = 1}{|R| = 1}) shared by all groups and
#' \eqn{\sigma_g^2}{sigma_g^2} inverse-gamma with shape \eqn{a}{a} and scale
#' \eqn{b}{b}.  Given \eqn{\sigma_g^2}{sigma_g^2}, the matrix of sums of
#' squares and products \eqn{W_g}{W_g} with \eqn{k_g}{k_g} residual degrees
#' of freedom is Wishart\eqn{(k_g, \sigma_g^2 R)}{(k_g, sigma_g^2 R)}.  The
#' model lies between the other two: with \eqn{R = I}{R = I} it is the
#' common-variance model of [fit_invgamma()], at d = 1 it is that model,
#' and unlike it, it follows the coordinates' units and correlations (a
#' shared baseline, for example, correlates the changes from it); unlike
#' the inverse-Wishart model of [fit_invwishart()], whose degrees of
#' freedom are bounded below by \eqn{2d + 2}{2d + 2}, it lets the scale of
#' the covariances vary as widely as the data say.
#'
#' The optimiser works on an unconstrained \eqn{\theta}{theta} of \eqn{d(d +
#' 1)/2 + 1}{d(d + 1)/2 + 1} values: \eqn{a = e^{\theta_0}}{a =
#' exp(theta_0)}, and \eqn{M = b R = T^\top T}{M = b R = T'T} with
#' \eqn{T}{T} upper triangular, its diagonal \eqn{e^{\theta_1}, \dots,
#' e^{\theta_d}}{exp(theta_1), ..., exp(theta_d)} and its upper elements the
#' remaining \eqn{\theta}{theta}'s row by row (the layout of
#' [fit_invwishart()]); the scale is absorbed into \eqn{M}{M}: \eqn{b =
#' |M|^{1/d}}{b = |M|^(1/d)}, \eqn{R = M/b}{R = M/b}.  The fit standardises
#' each coordinate by its pooled standard deviation, starts from moment
#' estimates and is verified as the other fits are (gradient small on the
#' scale of a positive definite Hessian, Newton steps to the optimum,
#' rescue from other starts and with the other optimiser).  When the
#' covariances vary no more than sampling explains, the answer is the limit
#' of infinite shape, every group's covariance \eqn{s^2 R}{s^2 R} (`shape =
#' Inf`, with \eqn{s^2}{s^2} as `prior_variance`); as for
#' [fit_invwishart()], it is the answer without an optimiser run where no
#' shape tried with the prior mean at the pooled covariance beats it and it
#' is a local maximum along that line.
#'
#' `logLik` is the maximised log-likelihood as the full marginal density of
#' the \eqn{W_g}{W_g}, every constant included: the footing of the
#' inverse-Wishart fit's likelihood, so that [compare_prior_families()] can
#' compare the three families.
#'
#' @param W The groups' matrices of sums of squares and products (residual
#'   SSP matrices, \eqn{(n_g - 1) S_g}{(n_g - 1) S_g} for a group of
#'   \eqn{n_g}{n_g} replicate vectors) as a d x d x G array, each symmetric
#'   positive definite; for d = 1 a numeric vector will do.  At least two
#'   groups.  Or the result of [group_summaries()]: its `cov` and `nreps`
#'   are then taken, for the groups with more than d replicates and a
#'   positive definite covariance matrix (a message counts the others, which
#'   the analysis also leaves out of the inverse-Wishart fit).
#' @param k Their residual degrees of freedom, whole numbers of at least d:
#'   one per group or a single one.
#' @param S,nreps Instead of `W` and `k`: sample covariance matrices
#'   (divisor \eqn{n_g - 1}{n_g - 1}) and replicate counts (greater than
#'   d), as [fit_invwishart()] takes them.
#' @inheritParams fit_invgamma
#' @return An object of class `c("quarvel_scaledshape_prior",
#'   "quarvel_prior")`, a list with `model = "scaledshape"`, `shape`,
#'   `scale` (both `Inf` for infinite shape), `R` (the shape, \eqn{|R| =
#'   1}{|R| = 1}), `prior_variance` (\eqn{b/a}{b/a}, the scale of the
#'   pooled statistic's denominator), `correlations` (those of `R`),
#'   `variance_ratios` (the diagonal of `R` over its geometric mean: all 1
#'   when the coordinates have equal variances), `theta`, `logLik`, `npar`,
#'   `minimum` (\eqn{-}{-}`logLik`), `converged`, `convergence`,
#'   `optimiser_code`, `counts`, `attempts`, `rescued`, `problems`,
#'   `first_problems`, `infinite_df`, `on_bound`, `limit_minimum`,
#'   `gradient`, `hessian`, `vcov` and `se` (of `theta`, `NA` where not
#'   finite), `method`, `ngroups`, `residual_df` (\eqn{\sum d
#'   k_g}{sum d k_g}), `d` and `fitted = TRUE`.  It has `print`, `summary`,
#'   `coef`, `vcov` and `logLik` methods.  With `robust = TRUE` the fit
#'   is the robust prior of [robust_priors]: its class has
#'   `"quarvel_robust_prior"` in front, its `shape`, `scale` and
#'   `prior_variance` are the main component's, and it carries the outlier
#'   fields described there.
#' @seealso [scaledshape_statistics()], [scaledshape_prior()],
#'   [compare_prior_families()], [fit_invwishart()], [fit_invgamma()].
#' @examples
#' set.seed(1)
#' R <- matrix(c(1, 0.5, 0.5, 1), 2)
#' s2 <- 1 / rgamma(300, shape = 3, rate = 2)
#' W <- vapply(s2, function(v) rWishart(1, 4, v * R)[, , 1], matrix(0, 2, 2))
#' fit <- fit_scaledshape(W, k = 4)
#' fit
#' fit$correlations
#' @export
fit_scaledshape <- function(W = NULL, k = NULL,
                            method = c("BFGS", "Nelder-Mead"), trace = 0,
                            S = NULL, nreps = NULL, robust = FALSE) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  trace <- check_trace(trace)
  robust <- check_flag(robust, "robust")
  x <- scaledshape_fit_input(W, k, S, nreps)
  fit <- fit_scaledshape_native(x$S, x$nreps, method, trace)
  if (!robust) return(fit)
  d <- dim(x$S)[1]
  t <- shape_sums_of_squares(list(d = d, cov = x$S, nreps = x$nreps), fit)
  robust_scaledshape_fit(fit, t, x$nreps, d, method, trace)
}

# The largest d of the scaled-shape fit: its Hessian has (d(d + 1)/2 + 1)^2
# elements, held by the fit, its runs and R, as the inverse-Wishart fit's.
SS_FIT_MAX_DIM <- 64L

check_ss_dim <- function(d, name) {
  if (d > SS_FIT_MAX_DIM)
    stop_arg(name, sprintf(paste(
      "of dimension at most %d for the scaled-shape fit (it is %d; the",
      "fit's working memory grows as d^4)"), SS_FIT_MAX_DIM, d))
  invisible(d)
}

# The fit's summaries from W and k, S and nreps, or group_summaries():
# S_g = W_g / k_g and nreps = k_g + 1, the inverse-Wishart fit's form.
scaledshape_fit_input <- function(W, k, S, nreps) {
  if (inherits(W, "quarvel_summaries")) {
    if (!is.null(k) || !is.null(S) || !is.null(nreps))
      stop(paste("'k', 'S' and 'nreps' are not used when 'W' is the result",
                 "of group_summaries()"), call. = FALSE)
    x <- fit_groups_of_summaries(W)
    S <- x$S
    nreps <- x$nreps
    W <- NULL
  }
  if (is.null(W) == is.null(S))
    stop("give either 'W' (with 'k') or 'S' (with 'nreps')", call. = FALSE)
  by_ssp <- !is.null(W)
  M <- check_covariance_stack(if (by_ssp) W else S, if (by_ssp) "W" else "S")
  d <- dim(M)[1]
  G <- dim(M)[3]
  check_ss_dim(d, if (by_ssp) "W" else "S")
  if (by_ssp) {
    if (is.null(k)) stop_arg("k", "given with 'W'")
    k <- check_counts(k, "k", G, d)
    M <- M / rep(k, each = d * d)
    nreps <- k + 1L
  } else {
    if (is.null(nreps)) stop_arg("nreps", "given with 'S'")
    nreps <- check_counts(nreps, "nreps", G, as.double(d) + 1)
  }
  list(S = M, nreps = nreps, d = d, G = G)
}

# The groups of group_summaries() that can enter the fit: more than d
# replicates and a positive definite covariance matrix, as the
# inverse-Wishart fit of an analysis takes them; a message counts the rest.
fit_groups_of_summaries <- function(s) {
  d <- s[["d"]]
  nreps <- s[["nreps"]]
  keep <- nreps > d
  keep[keep] <- positive_definite_flags(s[["cov"]][, , keep, drop = FALSE],
                                        d, sum(keep))
  if (!all(keep))
    message(sprintf(paste("%d group(s) with at most d = %d replicates or a",
                          "singular covariance matrix are left out of the",
                          "scaled-shape fit"), sum(!keep), d))
  list(S = s[["cov"]][, , keep, drop = FALSE], nreps = nreps[keep])
}

# The verified fit on checked summaries (S_g = W_g / k_g, nreps = k_g + 1).
fit_scaledshape_native <- function(S, nreps, method, trace) {
  d <- dim(S)[1]
  G <- dim(S)[3]
  r <- run_native_fit("scaled-shape", .Call(
    C_scaledshape_fit, as_double_array(S), as.integer(nreps),
    as.integer(d), as.integer(trace), method_code(method),
    quarvel_threads()))
  names_theta <- ss_theta_names(d)
  fit <- c(list(model = "scaledshape"),
           ss_natural(r$est, d, infinite = r$outcome[4] == 1L),
           list(theta = stats::setNames(r$est, names_theta),
                logLik = -r$fmin, npar = length(names_theta)))
  fit_result(fit, r, names_theta, method, G, d, "scaled-shape",
             c("quarvel_scaledshape_prior", "quarvel_prior"), nreps)
}

# Names of theta: the log shape, the log diagonal of T (M = bR = T'T), the
# upper elements of T row by row.
ss_theta_names <- function(d) {
  c("log(shape)", mv_theta_names(d)[-1L])
}

# shape, scale, R and what follows from them, from theta; for infinite
# shape theta[-1] stands for the limit's common covariance s^2 R.
ss_natural <- function(theta, d, infinite = FALSE) {
  M <- mv_hyper_native(theta, d)$Lambda
  b <- exp(2 * sum(theta[seq_len(d) + 1L]) / d)
  shape <- if (infinite) Inf else exp(theta[1])
  ss_shape_fields(shape, if (infinite) Inf else b,
                  if (infinite) b else b / shape, M / b)
}

ss_shape_fields <- function(shape, scale, prior_variance, R) {
  v <- diag(R)
  list(shape = shape, scale = scale, R = R,
       prior_variance = prior_variance,
       correlations = stats::cov2cor(R),
       variance_ratios = v / exp(mean(log(v))))
}

#' The scaled-shape prior given by the user
#'
#' Builds the scaled-shape prior (see [fit_scaledshape()]) that
#' [scaledshape_statistics()] uses instead of a fitted one.  Only the
#' product of the scale and the shape matrix enters the model, so `R` may
#' be given on any scale: it is stored as \eqn{R/|R|^{1/d}}{R/|R|^(1/d)}
#' and the scale (or `variance`) multiplied by \eqn{|R|^{1/d}}{|R|^(1/d)}.
#'
#' @param shape Shape \eqn{a > 0}{a > 0} of the inverse-gamma law of
#'   \eqn{\sigma_g^2}{sigma_g^2}; `Inf` is the limit in which every group's
#'   covariance is `variance` times `R`.
#' @param scale Its scale \eqn{b > 0}{b > 0} (not with `shape = Inf`).
#' @param R The d x d shape matrix, symmetric positive definite; for d = 1 a
#'   single positive number.
#' @param variance Instead of `scale`: the prior variance \eqn{b/a}{b/a};
#'   with `shape = Inf` the known common variance.
#' @return An object of class `c("quarvel_scaledshape_prior",
#'   "quarvel_prior")` with `fitted = FALSE` and the natural-scale fields of
#'   [fit_scaledshape()] (`shape`, `scale`, `R`, `prior_variance`,
#'   `correlations`, `variance_ratios`, `d`).
#' @examples
#' scaledshape_prior(shape = 3, scale = 2, R = matrix(c(2, 1, 1, 2), 2))
#' scaledshape_prior(shape = Inf, variance = 1.5, R = diag(3))
#' @export
scaledshape_prior <- function(shape, scale = NULL, R, variance = NULL) {
  R <- check_prior_shape_matrix(R)
  d <- nrow(R)
  unit <- exp(determinant(R)$modulus[[1]] / d)
  R <- R / unit
  infinite <- is_number(shape) && shape == Inf
  if (!infinite) shape <- check_number(shape, "shape", 0)
  if (infinite || !is.null(variance)) {
    if (!is.null(scale))
      stop(if (infinite) "give 'variance', not 'scale', with shape = Inf"
           else "give exactly one of 'scale' and 'variance'", call. = FALSE)
    variance <- unit * check_number(variance, "variance", 0)
    scale <- if (infinite) Inf else shape * variance
  } else {
    if (is.null(scale)) stop_arg("scale", "given (or 'variance')")
    scale <- unit * check_number(scale, "scale", 0)
    variance <- scale / shape
  }
  structure(c(list(model = "scaledshape"),
              ss_shape_fields(shape, scale, variance, R),
              list(d = d, fitted = FALSE)),
            class = c("quarvel_scaledshape_prior", "quarvel_prior"))
}

check_prior_shape_matrix <- function(R) {
  if (is_number(R)) R <- matrix(R, 1L, 1L)
  R <- check_square_matrix(R, "R")
  check_spd(R, "R")
  R
}

# theta of a scaled-shape prior of finite shape: log a, and T = chol(b R).
ss_prior_theta <- function(prior) {
  if (!is.null(prior$theta) && all(is.finite(prior$theta)))
    return(unname(prior$theta))
  U <- chol(prior$scale * prior$R)
  c(log(prior$shape), chol_theta(U))
}

# The elements of theta that stand for an upper Cholesky factor U: the log
# diagonal, then the upper elements row by row.
chol_theta <- function(U) {
  d <- nrow(U)
  upper <- t(U)[lower.tri(U)]
  c(log(diag(U)), upper)
}

#' Pooled and classical statistics of the scaled-shape model
#'
#' For every group, two statistics for the hypothesis that its mean vector
#' is zero, with \eqn{t_g = \mathrm{tr}(R^{-1} W_g)}{t_g = tr(R^-1 W_g)} and
#' \eqn{Q_g = n_g \bar y_g^\top R^{-1} \bar y_g / d}{Q_g = n_g ybar_g' R^-1
#' ybar_g / d}:
#' \describe{
#'   \item{PoST2}{the pooled scaled-shape statistic \eqn{Q_g / ((t_g +
#'     2b)/(d k_g + 2a))}{Q_g / ((t_g + 2b)/(d k_g + 2a))}, exactly
#'     \eqn{F(d, d k_g + 2a)}{F(d, d k_g + 2a)} under the model with the
#'     prior known (\eqn{F(d, \infty)}{F(d, Inf)} with \eqn{Q_g}{Q_g} over
#'     the prior variance for infinite shape).  With \eqn{R = I}{R = I} it
#'     is PoUT2, at d = 1 the squared moderated t statistic.}
#'   \item{ST2}{the classical form, the group's own scatter alone:
#'     \eqn{Q_g / (t_g/(d k_g))}{Q_g / (t_g/(d k_g))} on \eqn{F(d, d
#'     k_g)}{F(d, d k_g)}, with \eqn{R}{R} from the prior treated as known.
#'     With \eqn{R = I}{R = I} it is UT2.}
#' }
#' PoUT2 and UT2 take every group's covariance to be
#' \eqn{\sigma_g^2 I}{sigma_g^2 I}: equal variances and no correlation in
#' the coordinates' own units.  PoST2 and ST2 take it to be \eqn{\sigma_g^2
#' R}{sigma_g^2 R} with \eqn{R}{R} learned from all groups, so they follow
#' the coordinates' units and correlations, and their p-values do not
#' change under any invertible linear map of the coordinates (with the
#' prior refitted).  The p-values are upper-tail F probabilities
#' (`pf(lower.tail = FALSE)`).
#'
#' @param means The groups' mean vectors as a G x d matrix (a vector for
#'   d = 1), or the result of [group_summaries()] (then `S` and `nreps` come
#'   from it).
#' @param S The groups' sample covariance matrices (divisor \eqn{n_g -
#'   1}{n_g - 1}) as a d x d x G array; then \eqn{W_g = (n_g - 1) S_g}{W_g =
#'   (n_g - 1) S_g} and \eqn{k_g = n_g - 1}{k_g = n_g - 1}.
#' @param nreps The replicate counts \eqn{n_g}{n_g} behind each mean (one
#'   per group or a single one).
#' @param prior A scaled-shape prior: a fit from [fit_scaledshape()] or
#'   [scaledshape_prior()].
#' @param W,k Instead of `S`: the matrices of sums of squares and products
#'   (d x d x G) and their residual degrees of freedom (by default
#'   \eqn{n_g - 1}{n_g - 1}), for groups whose residuals are not the
#'   deviations from one mean.  The symmetric part of each matrix is used.
#' @return A data frame with one row per group: `PoST2`, `PoST2_pval`,
#'   `ST2`, `ST2_pval`; `NA` for a group with \eqn{k_g < 1}{k_g < 1}, no
#'   positive \eqn{t_g}{t_g} or missing summaries.
#' @seealso [fit_scaledshape()], [analyse_groups()] for PoUT2 and PoHT2.
#' @examples
#' set.seed(4)
#' R <- matrix(c(1, 0.5, 0.5, 1), 2)
#' dat <- lapply(1:200, function(g)
#'   matrix(rnorm(8), 4, 2) %*% chol(R) / sqrt(rgamma(1, 3, 2)))
#' s <- group_summaries(dat)
#' fit <- fit_scaledshape(s)
#' head(scaledshape_statistics(s, prior = fit))
#' @export
scaledshape_statistics <- function(means, S = NULL, nreps = NULL, prior,
                                   W = NULL, k = NULL) {
  if (inherits(means, "quarvel_summaries")) {
    if (!is.null(S) || !is.null(nreps) || !is.null(W))
      stop(paste("'S', 'nreps' and 'W' are not used when 'means' is the",
                 "result of group_summaries()"), call. = FALSE)
    S <- means[["cov"]]
    nreps <- means[["nreps"]]
    means <- means[["mean"]]
  }
  x <- statistics_input(means, S, nreps, W, k)
  prior <- check_scaledshape_prior(prior, x$d)
  scaledshape_statistics_native(x$means, x$M, x$nreps, x$k, prior,
                                cov_form = x$cov_form)
}

# The checked inputs of the statistics: means G x d, the stack M d x d x G
# (the W_g, or the S_g of W_g = k_g S_g when cov_form), the multipliers
# and the degrees of freedom.
statistics_input <- function(means, S, nreps, W, k) {
  if (is.numeric(means) && is.null(dim(means)))
    means <- matrix(means, ncol = 1L)
  if (!is.numeric(means) || !is.matrix(means) || nrow(means) < 1L)
    stop_arg("means", "a G x d numeric matrix of group means")
  G <- nrow(means)
  d <- ncol(means)
  if (is.null(W) == is.null(S))
    stop("give either 'S' or 'W' (with 'nreps')", call. = FALSE)
  if (is.null(nreps)) stop_arg("nreps", "given")
  nreps <- check_counts(nreps, "nreps", G, 0L)
  name <- if (is.null(W)) "S" else "W"
  M <- if (is.null(W)) S else W
  if (d == 1L && is.numeric(M) && is.null(dim(M)))
    M <- array(M, c(1L, 1L, length(M)))
  if (!is.numeric(M) || !identical(as.integer(dim(M)), c(d, d, G)))
    stop_arg(name, sprintf("a %d x %d x %d array (d x d x G)", d, d, G))
  if (is.null(W) && !is.null(k))
    stop_arg("k", "given with 'W' only (with 'S', k = nreps - 1)")
  kdf <- if (!is.null(k)) check_counts(k, "k", G, 0L) else nreps - 1L
  list(means = means, M = M, cov_form = is.null(W), nreps = nreps, k = kdf,
       d = d, G = G)
}

check_scaledshape_prior <- function(prior, d) {
  if (!inherits(prior, "quarvel_scaledshape_prior"))
    stop_arg("prior", paste("a scaled-shape prior (from fit_scaledshape() or",
                            "scaledshape_prior())"))
  if (nrow(prior$R) != d)
    stop_arg("prior", sprintf("a prior for dimension d = %d (the data's)", d))
  prior
}

# The statistics by the native pass, on checked inputs: a data frame.
# M: the W_g, or with cov_form = TRUE the sample covariance matrices S_g
# (W_g = k_g S_g, no copy of the stack made).
scaledshape_statistics_native <- function(means, M, nreps, k, prior,
                                          cov_form = FALSE) {
  scale <- if (is.infinite(prior$shape)) prior$prior_variance else
    prior$scale
  cols <- .Call(C_scaledshape_statistics_columns, as.double(nreps),
                as.double(k), as_double_array(means), as_double_array(M),
                isTRUE(cov_form), as.double(prior$shape), as.double(scale),
                as_double_array(prior$R), quarvel_threads())
  as.data.frame(cols)
}

#' Compare the prior families on a common footing
#'
#' Which prior family do the data support?  `prior_loglik()` gives the
#' log-likelihood of one prior as the full marginal density of the groups'
#' matrices of sums of squares and products \eqn{W_g}{W_g} (every constant
#' included), the same footing for all three families: the inverse-Wishart
#' prior of [fit_invwishart()], the common-variance (inverse-gamma) prior of
#' [fit_invgamma()] read as \eqn{\Sigma_g = \sigma_g^2 I}{Sigma_g = sigma_g^2
#' I}, and the scaled-shape prior of [fit_scaledshape()].  (The
#' inverse-gamma fit's own `minimum` is the density of the sums of squares
#' \eqn{\mathrm{tr}(W_g)}{tr(W_g)} alone, which differs by terms free of
#' the prior when d > 1.)  At d = 1 the three are one model and agree.
#' `compare_prior_families()` fits the families not given and compares them
#' by AIC: the inverse-Wishart and scaled-shape priors have \eqn{d(d + 1)/2 +
#' 1}{d(d + 1)/2 + 1} parameters, the common-variance prior 2.  The limit of
#' infinite prior df of every family is the same model (one covariance for
#' all groups).
#'
#' For the comparison to be fair every prior must be fitted to these same
#' groups.
#'
#' @param prior A prior: from [fit_invwishart()], [fit_invgamma()],
#'   [fit_scaledshape()] or the constructors [invwishart_prior()],
#'   [invgamma_prior()], [scaledshape_prior()].
#' @param S,nreps The groups' sample covariance matrices (d x d x G, each
#'   positive definite) and replicate counts (greater than d).
#' @param W,k Instead of `S` and `nreps`: matrices of sums of squares and
#'   products and their residual degrees of freedom (at least d).
#' @param prior_iw,prior_ig,prior_ss Priors of the three families to compare;
#'   `NULL` fits that family to the data.
#' @inheritParams fit_invgamma
#' @param x A comparison from `compare_prior_families()`.
#' @param ... Unused.
#' @return `prior_loglik()`: an object of class `logLik` (with `df`, the
#'   number of parameters, and `nobs`, the number of groups).
#'   `compare_prior_families()`: a data frame of class
#'   `quarvel_family_comparison` with one row per family (`family`, its
#'   pooled statistic `statistic`, `npar`, `logLik`, `AIC`, `delta_AIC`
#'   against the best, `infinite_df`, `on_bound`), best first; its `print`
#'   names the best-supported family.
#' @seealso [fit_scaledshape()], [scaledshape_statistics()].
#' @examples
#' set.seed(6)
#' s2 <- 1 / rgamma(300, 2, 2)
#' dat <- lapply(s2, function(v) matrix(rnorm(20, sd = sqrt(v)), 10, 2))
#' s <- group_summaries(dat)
#' compare_prior_families(s$cov, s$nreps)
#' @name prior_families
NULL

#' @rdname prior_families
#' @export
prior_loglik <- function(prior, S = NULL, nreps = NULL, W = NULL, k = NULL) {
  x <- scaledshape_fit_input(W, k, S, nreps)
  if (!inherits(prior, "quarvel_prior"))
    stop_arg("prior", "a prior (of class quarvel_prior)")
  prior_loglik_native(prior, x$S, x$nreps)
}

# The common-footing log-likelihood on checked summaries (S_g = W_g / k_g,
# nreps = k_g + 1), as a logLik.
prior_loglik_native <- function(prior, S, nreps) {
  d <- dim(S)[1]
  at <- family_point(prior, d)
  if (at$model == 1L) check_mv_reps(nreps, d, "nreps")
  value <- as.double(.Call(C_common_footing_loglik, as_double_array(S),
                           as.integer(nreps), as.integer(d), at$model,
                           as.double(at$par), quarvel_threads(), FALSE))
  structure(value, df = family_npar(prior$model, d), nobs = dim(S)[3],
            class = "logLik")
}

# Parameters of each family.
family_npar <- function(model, d) {
  if (model == "invgamma") 2L else mv_npar(d)
}

# The native model code and its parameters: 0 the Wishart limit with its
# covariance, 1 the inverse-Wishart theta, 2 the scaled-shape theta (the
# inverse-gamma prior is its R = I case).
family_point <- function(prior, d) {
  prior_d <- switch(prior$model, invgamma = d,
                    invwishart = nrow(prior$mean_cov), nrow(prior$R))
  if (!identical(as.integer(prior_d), as.integer(d)))
    stop_arg("prior", sprintf("a prior for dimension d = %d (the data's)", d))
  switch(prior$model,
    invgamma = if (is.infinite(prior$shape))
      list(model = 0L, par = prior$prior_variance * diag(d))
    else list(model = 2L, par = c(log(prior$shape),
                                  rep(log(prior$scale) / 2, d),
                                  rep(0, d * (d - 1) / 2))),
    invwishart = if (is.infinite(prior$nu))
      list(model = 0L, par = prior$mean_cov)
    else list(model = 1L, par = iw_prior_theta(prior, d)),
    scaledshape = if (is.infinite(prior$shape))
      list(model = 0L, par = prior$prior_variance * prior$R)
    else list(model = 2L, par = ss_prior_theta(prior)),
    stop_arg("prior", "a prior of model invgamma, invwishart or scaledshape"))
}

iw_prior_theta <- function(prior, d) {
  if (!is.null(prior$theta) && all(is.finite(prior$theta)))
    return(unname(prior$theta))
  c(log(prior$nu / (2 * d + 2) - 1), chol_theta(chol(prior$Lambda)))
}

#' @rdname prior_families
#' @export
compare_prior_families <- function(S = NULL, nreps = NULL, prior_iw = NULL,
                                   prior_ig = NULL, prior_ss = NULL,
                                   W = NULL, k = NULL,
                                   method = c("BFGS", "Nelder-Mead"),
                                   trace = 0) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  trace <- check_trace(trace)
  x <- scaledshape_fit_input(W, k, S, nreps)
  check_family_arg(prior_iw, "prior_iw", "invwishart")
  check_family_arg(prior_ig, "prior_ig", "invgamma")
  check_family_arg(prior_ss, "prior_ss", "scaledshape")
  if (is.null(prior_iw)) {
    check_mv_dim(x$d, "S")
    check_mv_reps(x$nreps, x$d, "nreps")
    prior_iw <- fit_invwishart_native(x$S, x$nreps, method, trace)
  }
  if (is.null(prior_ig)) {
    ss <- apply(x$S, 3L, function(m) sum(diag(m))) * (x$nreps - 1)
    prior_ig <- fit_invgamma_native(ss, x$nreps, x$d, method, trace)
  }
  if (is.null(prior_ss))
    prior_ss <- fit_scaledshape_native(x$S, x$nreps, method, trace)
  family_table(list(prior_iw, prior_ig, prior_ss), x$S, x$nreps)
}

check_family_arg <- function(prior, name, model) {
  if (!is.null(prior) && !(inherits(prior, "quarvel_prior") &&
                           identical(prior$model, model)))
    stop_arg(name, sprintf("NULL or a prior of model %s", model))
  invisible(prior)
}

# One row per prior, by AIC, best first; 'known' may give some priors'
# log-likelihoods on these data (NULL for the others).
family_table <- function(priors, S, nreps, known = NULL) {
  ll <- lapply(seq_along(priors), function(i) {
    if (i <= length(known) && !is.null(known[[i]])) known[[i]]
    else prior_loglik_native(priors[[i]], S, nreps)
  })
  models <- vapply(priors, function(p) p$model, character(1))
  value <- vapply(ll, as.double, numeric(1))
  npar <- vapply(ll, function(l) attr(l, "df"), integer(1))
  aic <- -2 * value + 2 * npar
  tab <- data.frame(
    family = unname(family_labels[models]),
    statistic = unname(family_statistics[models]), npar = npar,
    logLik = value, AIC = aic, delta_AIC = aic - min(aic),
    infinite_df = vapply(priors, infinite_prior_df, logical(1)),
    on_bound = vapply(priors, function(p) isTRUE(p$on_bound), logical(1)),
    stringsAsFactors = FALSE)
  tab <- tab[order(tab$AIC), , drop = FALSE]
  rownames(tab) <- NULL
  structure(tab, class = c("quarvel_family_comparison", "data.frame"))
}

infinite_prior_df <- function(prior) {
  is.infinite(if (prior$model == "invwishart") prior$nu else prior$shape)
}

family_labels <- c(invwishart = "inverse-Wishart",
                   invgamma = "common variance (inverse-gamma)",
                   scaledshape = "scaled shape")
family_statistics <- c(invwishart = "PoHT2", invgamma = "PoUT2",
                       scaledshape = "PoST2")

#' @rdname prior_families
#' @export
print.quarvel_family_comparison <- function(x, ...) {
  cat("Prior families on a common footing (densities of the W_g), by AIC:\n")
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  for (col in c("logLik", "AIC", "delta_AIC"))
    shown[[col]] <- format(round(shown[[col]], 2), nsmall = 2)
  print(shown, row.names = FALSE)
  cat(sprintf("Best supported: %s (its pooled statistic: %s)\n",
              x$family[1], x$statistic[1]))
  invisible(x)
}

#' Methods for scaled-shape priors
#'
#' `print` shows the shape \eqn{a}{a}, the scale \eqn{b}{b}, how far the
#' fitted shape \eqn{R}{R} is from the common-variance model's
#' \eqn{I}{I} (its correlations, and its variance ratios: the diagonal of
#' \eqn{R}{R} over its geometric mean), the optimiser's outcome and plain
#' notes; `summary` adds the unconstrained estimates with their standard
#' errors and the shape and scale with delta-method standard errors;
#' `coef` returns \eqn{\theta}{theta} or the natural-scale values, `vcov`
#' the inverse Hessian (the asymptotic covariance of \eqn{\theta}{theta}),
#' `logLik` the maximised log-likelihood on the common footing of
#' [compare_prior_families()].
#'
#' @param x,object A prior from [fit_scaledshape()] or [scaledshape_prior()].
#' @param type `"theta"` or `"natural"` (shape, scale and the elements of
#'   \eqn{R}{R}; for infinite shape the prior variance in place of the
#'   scale).
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.quarvel_shape_prior`; `coef` a named vector; `vcov` a
#'   matrix; `logLik` an object of class `logLik`.
#' @examples
#' set.seed(2)
#' W <- vapply(1 / rgamma(200, 4, 3), function(v)
#'   rWishart(1, 3, v * diag(c(1, 4)))[, , 1], matrix(0, 2, 2))
#' fit <- fit_scaledshape(W, k = 3)
#' summary(fit)
#' coef(fit, type = "natural")
#' logLik(fit)
#' @name scaledshape_methods
NULL

#' @rdname scaledshape_methods
#' @export
print.quarvel_scaledshape_prior <- function(x, digits = 4, ...) {
  what <- if (isTRUE(x$fitted)) "fitted" else "given"
  d <- nrow(x$R)
  fmt <- function(v) format(v, digits = digits)
  if (is.infinite(x$shape)) {
    cat(sprintf(paste("Scaled-shape prior (%s): shape a = Inf, d = %d: every",
                      "group's covariance is s^2 R, s^2 = %s\n"),
                what, d, fmt(x$prior_variance)))
  } else {
    cat(sprintf("Scaled-shape prior (%s): shape a = %s, scale b = %s, d = %d\n",
                what, fmt(x$shape), fmt(x$scale), d))
    cat(sprintf("  prior df 2a = %s, prior variance b/a = %s\n",
                fmt(2 * x$shape), fmt(x$prior_variance)))
  }
  if (d > 1L) print_shape_departure(x, digits)
  if (isTRUE(x$fitted)) {
    print_optimiser(x, digits)
    cat(sprintf("  log-likelihood %s (densities of the W_g), %d parameters\n",
                format(x$logLik, digits = digits + 3), x$npar))
  }
  notes <- scaledshape_notes(x)
  if (length(notes)) cat(paste0("  ", notes, "\n"), sep = "")
  invisible(x)
}

# How far R is from the identity of the common-variance model.
print_shape_departure <- function(x, digits) {
  cor <- x$correlations
  off <- cor[upper.tri(cor)]
  span <- if (length(off) == 1L) sprintf("correlation %s",
                                         format(off, digits = 3))
  else sprintf("correlations from %s to %s", format(min(off), digits = 3),
               format(max(off), digits = 3))
  cat(sprintf(paste("  shape R (|R| = 1): %s; variance ratios (to their",
                    "geometric mean) %s\n"), span,
              paste(format(x$variance_ratios, digits = digits),
                    collapse = ", ")))
  if (nrow(cor) <= 6L) {
    cat("  correlations of R:\n")
    print(round(cor, digits))
  }
}

scaledshape_notes <- function(x) {
  notes <- character(0)
  if (is.infinite(x$shape))
    notes <- c(notes, paste(
      "Infinite shape: the groups' scales vary no more than sampling alone",
      "explains, so PoST2 takes s^2 R as known (law F(d, Inf))"))
  if (isTRUE(x$fitted)) {
    if (!isTRUE(x$converged))
      notes <- c(notes, sprintf("The fit could not be verified: %s",
                                paste(x$problems, collapse = "; ")))
    if (x$ngroups < few_groups)
      notes <- c(notes, sprintf(paste(
        "Only %d groups: PoST2 may be anti-conservative (the fitted prior",
        "is treated as known; about %d or more groups are needed)"),
        x$ngroups, few_groups))
    else if (x$residual_df < few_residual_df)
      notes <- c(notes, sprintf(paste(
        "Only %.0f residual degrees of freedom in all: PoST2 may be",
        "anti-conservative (the fitted prior is treated as known)"),
        x$residual_df))
  }
  notes
}

#' @rdname scaledshape_methods
#' @export
summary.quarvel_scaledshape_prior <- function(object, ...) {
  if (!isTRUE(object$fitted))
    return(structure(list(prior = object, table = NULL, natural = NULL),
                     class = "summary.quarvel_shape_prior"))
  table <- cbind(Estimate = object$theta, "Std. Error" = object$se)
  structure(list(prior = object, table = table,
                 natural = ss_natural_table(object)),
            class = "summary.quarvel_shape_prior")
}

# Shape and scale with delta-method standard errors: a = exp(theta_0),
# log b = (2/d) sum of the log diagonal of T.
ss_natural_table <- function(fit) {
  d <- fit$d
  est <- c(shape = fit$shape, scale = fit$scale)
  se <- c(NA_real_, NA_real_)
  if (is.finite(fit$shape)) {
    J <- c(0, rep(2 / d, d), rep(0, length(fit$theta) - d - 1L))
    v <- drop(J %*% fit$vcov %*% J)
    se <- c(fit$shape * fit$se[[1]],
            fit$scale * if (is.finite(v) && v >= 0) sqrt(v) else NA_real_)
  }
  cbind(Estimate = est, "Std. Error" = se)
}

#' @rdname scaledshape_methods
#' @export
print.summary.quarvel_shape_prior <- function(x, digits = 4, ...) {
  print(x$prior, digits = digits)
  if (!is.null(x$table)) {
    cat("\nUnconstrained estimates:\n")
    print(x$table, digits = digits)
    cat("\nNatural scale (delta-method standard errors):\n")
    print(x$natural, digits = digits)
    cat(sprintf("\nGradient at the estimates: %s\n",
                paste(format(x$prior$gradient, digits = 3), collapse = ", ")))
  }
  invisible(x)
}

#' @rdname scaledshape_methods
#' @export
coef.quarvel_scaledshape_prior <- function(object,
                                           type = c("theta", "natural"),
                                           ...) {
  type <- check_choice(type, "type", c("theta", "natural"))
  if (type == "theta") {
    if (is.null(object$theta))
      stop("a given scaled-shape prior has no theta; use type = \"natural\"",
           call. = FALSE)
    return(object$theta)
  }
  d <- nrow(object$R)
  idx <- expand.grid(i = seq_len(d), j = seq_len(d))
  head <- if (is.infinite(object$shape))
    c(shape = Inf, prior_variance = object$prior_variance)
  else c(shape = object$shape, scale = object$scale)
  c(head, stats::setNames(as.vector(object$R),
                          sprintf("R[%d,%d]", idx$i, idx$j)))
}

#' @rdname scaledshape_methods
#' @export
vcov.quarvel_scaledshape_prior <- function(object, ...) {
  if (!isTRUE(object$fitted))
    stop("a given prior has no covariance matrix", call. = FALSE)
  object$vcov
}

#' @rdname scaledshape_methods
#' @export
logLik.quarvel_scaledshape_prior <- function(object, ...) {
  if (!isTRUE(object$fitted))
    stop(paste("a given prior has no log-likelihood of its own; use",
               "prior_loglik() with data"), call. = FALSE)
  structure(object$logLik, df = object$npar, nobs = object$ngroups,
            class = "logLik")
}

# The robust scaled-shape prior.  Given R the marginal density of W_g
# depends on (a, b) only through t_g = tr(R^-1 W_g), as an inverse-gamma
# model's does through SS_g with d k_g degrees of freedom; so with R held
# at the single fit's, the two-component law of sigma_g^2 (an outlier
# component of scale kappa b, the same shape) is the robust inverse-gamma
# fit to the t_g, verified and kept as that one is.  shape_ss: the t_g of
# the fit's groups under the single prior's R.
robust_scaledshape_fit <- function(single, shape_ss, nreps, d, method,
                                   trace) {
  if (!isTRUE(single$fitted) || !is.finite(single$shape))
    return(robust_single(single, length(nreps), NA_real_, paste(
      "the single scaled-shape fit is of infinite df or not verified, so",
      "no outlier component is fitted")))
  on_t <- fit_invgamma_native(shape_ss, nreps, d, method, trace)
  r <- robust_prior_fit(on_t, 0L, shape_ss, nreps, d, method, trace)
  if (!has_outlier_component(r))
    return(robust_single(single, length(nreps), r$lrt, r$robust_note))
  fit <- single
  fit[c("shape", "scale", "prior_variance")] <-
    list(r$shape, r$scale, r$scale / r$shape)
  keep <- c("outlier_fraction", "outlier_scale", "outlier_prob", "outliers",
            "n_outliers", "lrt", "robust_theta", "robust_se", "robust_vcov",
            "robust_note")
  fit[keep] <- r[keep]
  fit$single_minimum <- single$minimum
  class(fit) <- c("quarvel_robust_prior", class(single))
  fit
}

# PoST2 and its p-value under a robust scaled-shape prior with an outlier
# component, and each group's posterior probability of that component:
# PoST2 is PoUT2 of the means whitened by R (n_g ybar' R^-1 ybar) with
# t_g in place of SS_g, so the two-component columns of the inverse-gamma
# model give it.  NULL without an outlier component.
robust_shape_columns <- function(s, prior, shape_ss) {
  if (!has_outlier_component(prior)) return(NULL)
  d <- s$d
  U <- chol(prior$R)
  means <- t(backsolve(U, t(matrix(s$mean, ncol = d)), transpose = TRUE))
  .Call(C_robust_statistics_columns, 0L, as.integer(s$nreps),
        as_double_array(means), as_double_array(shape_ss),
        as.double(robust_par(prior)), quarvel_threads())
}

# The statistics st with PoST2 and its p-value under a robust scaled-shape
# prior, and each group's posterior probability of its outlier component
# (PoST2_outlier_prob: 0 where the fit kept the single prior, NA where
# PoST2 is).
robust_shape_group_statistics <- function(st, s, prior, shape_ss) {
  if (!inherits(prior, "quarvel_robust_prior")) return(st)
  none <- is.na(st$PoST2_pval)
  rs <- robust_shape_columns(s, prior, shape_ss)
  if (is.null(rs)) {
    st$PoST2_outlier_prob <- ifelse(none, NA_real_, 0)
    return(st)
  }
  st$PoST2 <- ifelse(none, NA_real_, rs$stat)
  st$PoST2_pval <- ifelse(none, NA_real_, rs$pval)
  st$PoST2_outlier_prob <- ifelse(none, NA_real_, rs$outlier_prob)
  st
}
