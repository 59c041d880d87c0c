# Fits of the two priors by maximum marginal likelihood, and the prior
# objects the analysis takes.

#' Fit the inverse-gamma prior to per-group sums of squares
#'
#' Fits, by maximum marginal likelihood, the inverse-gamma prior on a common
#' per-group variance: given its variance \eqn{\sigma_g^2}{sigma_g^2}, group g's
#' pooled sum of squares \eqn{SS_g}{SS_g} (summed over the d coordinates) is
#' \eqn{\sigma_g^2}{sigma_g^2} times a chi-square variate with \eqn{d(n_g -
#' 1)}{d(n_g - 1)} degrees of freedom, and \eqn{\sigma_g^2}{sigma_g^2} is
#' inverse-gamma with shape \eqn{a}{a} and scale \eqn{b}{b}.  The optimiser
#' works on \eqn{\theta = (\log a, \log b)}{theta = (log a, log b)}.
#'
#' The fit works on the sums of squares divided by their pooled variance, so
#' that it does not depend on the data's units, and starts from moment
#' estimates (the spread of the log variances beyond what sampling explains,
#' as limma's `fitFDist` estimates it).  Every fit is verified before it is
#' reported as converged: a finite minimum, a gradient small on the scale of
#' the Hessian (Newton decrement), a positive definite Hessian.  Verified
#' fits are finished by Newton steps to the optimum; where the moment
#' estimates show no spread beyond sampling, the likelihood is too flat in
#' the df for the optimiser to move, and the Newton steps start from the
#' moment estimates themselves.  A fit that fails is retried from other
#' starts and with the other optimiser; the best verified minimum wins.
#'
#' When the variances vary no more than sampling alone explains, the
#' likelihood increases all the way to \eqn{a = \infty}{a = Inf}: the answer
#' is then the limit, every group's variance equal to the pooled variance
#' \eqn{\sum SS_g / \sum d(n_g - 1)}{sum SS_g / sum d(n_g - 1)}, reported as
#' `shape = Inf` with that `prior_variance`; the pooled statistic PoUT2 then
#' has the law \eqn{F(d, \infty)}{F(d, Inf)}.  The limit's likelihood is
#' computed in closed form and compared with the best finite fit; a shape
#' beyond \eqn{10^6}{1e6} cannot be told from the limit and is never
#' reported.  Where the moments show no excess spread, a few shapes are
#' tried with the prior mean at the pooled variance; where none of them
#' beats the limit and the limit is a local maximum along that line, the
#' limit is the answer without an optimiser run.
#'
#' The fitted prior is treated as known by the pooled statistic, and its
#' estimation error shows in the far tail that the false-discovery rule
#' reads.  With all groups null, the Benjamini-Hochberg rule at 0.05 with
#' the fitted prior made false discoveries in 0.068-0.075 of the data sets
#' of 1000 groups of 2 replicates and 0.059-0.062 of those of 500 groups of
#' 3 (d = 1; 0.046-0.054 and 0.048-0.051 with the true prior), which is
#' their false-discovery rate, while only 0.050-0.051 of all the tests had
#' p < 0.05 (measured over 4000 data sets each,
#' \file{bench/bench-small-df.R}).  What a group tells of the prior's spread
#' grows about as the square of its residual df \eqn{k_g}{k_g} (here
#' \eqn{d(n_g - 1)}{d(n_g - 1)}): the rate stayed within the level from
#' \eqn{\sum k_g^2}{sum k_g^2} of about 8000 on (8000 groups with 1 residual
#' df, 2000 with 2, 500 with 4, 100 with 9) and 10 groups.  Below either,
#' the fit warns (a warning of class `quarvel_information_warning`, which
#' `options(quarvel.information_warning = FALSE)` turns off) and `print`
#' notes it.
#'
#' @param ss Numeric vector of the groups' pooled sums of squares, all
#'   positive and finite (at least two groups); or the result of
#'   [group_summaries()], whose `ss`, `nreps` and `d` are then taken.
#' @param nreps Replicate counts, whole numbers of at least 2: one per group
#'   or a single count for all (not given when `ss` is the summaries).
#' @param d Number of coordinates each sum of squares adds up, a whole number
#'   from 1 to 46340.  `NULL` (the default) takes it from `ss`: the sums of
#'   squares of [group_summaries()] carry it (as their attribute `"d"`,
#'   which arithmetic keeps and subsetting drops); for sums of squares that
#'   carry none, d = 1 is taken with a message.  A `d` that contradicts the
#'   one carried is an error.
#' @param method Optimiser: `"BFGS"` (R's `vmmin`, the default) or
#'   `"Nelder-Mead"` (`nmmin`).  The other one is tried as well when a fit
#'   cannot be verified.
#' @param trace Trace level handed to the optimiser (0 is silent).
#' @param n Deprecated old name of `nreps`; it still works, with a warning,
#'   for one release.
#' @param robust `TRUE` fits the robust prior of [robust_priors]: the
#'   fitted prior and an outlier component of the same df with its scale
#'   inflated by \eqn{\kappa}{kappa}, with probabilities \eqn{1 - \pi}{1 -
#'   pi} and \eqn{\pi}{pi}, so that hypervariable groups neither drag the
#'   prior down nor are shrunk onto it; the result then also gives each
#'   group's probability of being an outlier.  Kept only where it beats the
#'   single prior by a likelihood ratio of more than 9.21; otherwise the
#'   single prior is returned exactly.  `FALSE` (the default) fits the
#'   single prior.
#' @return An object of class `c("quarvel_invgamma", "quarvel_prior")`, a
#'   list with `shape` and `scale` (the natural scale; both `Inf` for
#'   infinite prior df), `prior_variance` (\eqn{b/a}{b/a}, or the limit's
#'   pooled variance), `theta` (the estimates of \eqn{\log a, \log b}{log a,
#'   log b}; for infinite df `c(Inf, log(prior_variance))`), `minimum` (the
#'   negative log-likelihood there), `converged` (`TRUE` when the fit was
#'   verified), `convergence` (0 when verified, otherwise the optimiser's
#'   code or 1, never 0), `optimiser_code` (the optimiser's own code of the
#'   run reported), `counts` (its function and gradient evaluations; the
#'   gradient count is `NA` for Nelder-Mead), `evaluations` (the whole
#'   fit's `objective` and `gradient` evaluations: every run, Hessian and
#'   Newton step; a Hessian in closed form, one pass over the groups, counts
#'   as one gradient), `attempts` (optimiser runs
#'   made), `rescued` (`TRUE` when the first run's result was not the
#'   answer), `problems` (what failed, when not verified) and
#'   `first_problems` (what the first run failed), `infinite_df`,
#'   `on_bound`, `limit_minimum` (the negative log-likelihood of the
#'   infinite-df limit), `gradient`, `hessian` (both in the data's units;
#'   `NA` for infinite df), `vcov`, `se` (standard errors of `theta` from the
#'   inverse Hessian), `method` (the optimiser of the run reported),
#'   `ngroups`, `residual_df` (the sum of \eqn{d(n_g - 1)}{d(n_g - 1)}),
#'   `df_squares` (the sum of the groups' squared residual df, which the
#'   pooled tests need to be about 8000 or more), `d` and `fitted = TRUE`.
#'   It has `print`, `summary`, `coef` and `vcov` methods.  A fit that
#'   cannot be verified gives a warning that names what failed.  With
#'   `robust = TRUE` see [robust_priors] for the fields added.
#' @seealso [fit_invwishart()], [group_summaries()], [invgamma_prior()],
#'   [robust_priors].
#' @examples
#' set.seed(1)
#' sigma2 <- 1 / rgamma(200, shape = 3, rate = 2)
#' ss <- sigma2 * rchisq(200, df = 9)
#' fit <- fit_invgamma(ss, nreps = 10, d = 1)
#' fit
#' summary(fit)
#' # summaries carry their dimension
#' dat <- simulate_invgamma(shape = 3, scale = 2, d = 2,
#'                          effects = rep(0, 250), nreps = 4)
#' s <- group_summaries(dat)
#' fit_invgamma(s$ss, s$nreps)$shape
#' fit_invgamma(s)$shape
#' @export
fit_invgamma <- function(ss, nreps, d = NULL,
                         method = c("BFGS", "Nelder-Mead"), trace = 0, n,
                         robust = FALSE) {
  if (!missing(n)) nreps <- deprecated_n(n, nreps)
  if (inherits(ss, "quarvel_summaries")) {
    if (!missing(nreps))
      stop("'nreps' is not used when 'ss' is the result of group_summaries()",
           call. = FALSE)
    nreps <- ss[["nreps"]]
    ss <- ss[["ss"]]
  }
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  carried <- attr(ss, "d", exact = TRUE)
  ss <- check_finite_vector(ss, "ss", 2L)
  if (any(ss <= 0)) stop_arg("ss", "positive sums of squares")
  G <- length(ss)
  nreps <- check_counts(nreps, "nreps", G, 2L)
  trace <- check_trace(trace)
  d <- invgamma_dim(d, carried)
  robust <- check_flag(robust, "robust")
  fit <- fit_invgamma_native(ss, nreps, d, method, trace)
  if (robust) robust_prior_fit(fit, 0L, ss, nreps, d, method, trace) else fit
}

# The number of coordinates each sum of squares adds up: as given, or as
# the sums of squares carry it (group_summaries() marks them).  A wrong d
# changes the fit without any other sign, so d = 1 by default is said.
invgamma_dim <- function(d, carried) {
  if (!is.null(carried) && !(is_number(carried) && carried >= 1 &&
                             carried == round(carried)))
    stop_arg("ss", "sums of squares whose attribute \"d\" is a whole number")
  if (is.null(d)) {
    if (!is.null(carried)) return(check_ig_dim(carried))
    message(paste("taking d = 1: 'd' is not given and 'ss' does not carry",
                  "it; give 'd' when each sum of squares adds up several",
                  "coordinates"))
    return(1L)
  }
  d <- check_ig_dim(d)
  if (!is.null(carried) && d != carried)
    stop_arg("d", sprintf(paste("the dimension the sums of squares carry",
                                "(d = %.0f), or left out; it is %d"),
                          carried, d))
  d
}

# The replicate counts were once the argument 'n'; it keeps working for one
# release.
deprecated_n <- function(n, nreps) {
  if (!missing(nreps))
    stop("give the replicate counts as 'nreps' only ('n' is its old name)",
         call. = FALSE)
  warning("argument 'n' is deprecated; use 'nreps'", call. = FALSE)
  n
}

# The verified fit on checked inputs (Fit_verified).
fit_invgamma_native <- function(ss, nreps, d, method, trace) {
  G <- length(ss)
  r <- run_verified_fit(0L, ss, G, d, nreps, method, trace)
  names_theta <- c("log(shape)", "log(scale)")
  theta <- stats::setNames(r$est, names_theta)
  fit <- if (r$outcome[4] == 1L) {
    list(model = "invgamma", shape = Inf, scale = Inf,
         prior_variance = r$limit[2], theta = theta)
  } else {
    list(model = "invgamma", shape = exp(r$est[1]), scale = exp(r$est[2]),
         prior_variance = exp(r$est[2]) / exp(r$est[1]), theta = theta)
  }
  warn_little_information(fit_result(fit, r, names_theta, method, G, d,
                                     "inverse-gamma",
                                     c("quarvel_invgamma", "quarvel_prior"),
                                     nreps))
}

#' Fit the inverse-Wishart prior to per-group covariance matrices
#'
#' Fits, by maximum marginal likelihood, the inverse-Wishart prior on the
#' groups' covariance matrices: given \eqn{\Sigma_g}{Sigma_g}, \eqn{(n_g - 1)
#' S_g}{(n_g - 1) S_g} is Wishart with \eqn{n_g - 1}{n_g - 1} degrees of
#' freedom, and \eqn{\Sigma_g}{Sigma_g} has the density proportional to
#' \eqn{|\Sigma_g|^{-\nu/2} \exp(-\mathrm{tr}(\Lambda
#' \Sigma_g^{-1})/2)}{|Sigma_g|^(-nu/2) exp(-tr(Lambda Sigma_g^-1)/2)}, whose
#' mean is \eqn{\Lambda/(\nu - 2d - 2)}{Lambda/(nu - 2d - 2)}.  The optimiser
#' works on an unconstrained \eqn{\theta}{theta} of \eqn{d(d + 1)/2 + 1}{d(d +
#' 1)/2 + 1} values: \eqn{\nu = (2d + 2)(e^{\theta_0} + 1)}{nu = (2d +
#' 2)(exp(theta_0) + 1)} and \eqn{\Lambda = T^\top T}{Lambda = T'T} with
#' \eqn{T}{T} upper triangular, its diagonal \eqn{e^{\theta_1}, \dots,
#' e^{\theta_d}}{exp(theta_1), ..., exp(theta_d)} and its upper elements the
#' remaining \eqn{\theta}{theta}'s row by row.
#'
#' The fit works on the covariance matrices whitened by the Cholesky factor
#' of their pooled covariance, so that it solves the same problem in any
#' linear coordinates of the data (the fitted \eqn{\Lambda}{Lambda}
#' transforms with them, and PoHT2 and HT2 do not change); the estimates,
#' their gradient, Hessian and standard errors are reported in the data's
#' units.  It starts from moment estimates (\eqn{\nu}{nu} from the spread of
#' the log variances beyond sampling, \eqn{\Lambda}{Lambda} from the pooled
#' covariance), and every fit is verified as described for
#' [fit_invgamma()]; a fit on the lower bound \eqn{\nu = 2d + 2}{nu = 2d +
#' 2} counts only where the likelihood really is maximal there
#' (`on_bound = TRUE`), and warns: the family then cannot follow how widely
#' the covariances' scales vary (the scaled-shape model of
#' [fit_scaledshape()] may, see [compare_prior_families()]), and its
#' standard errors are not meaningful.  The simulation studies fit from
#' \eqn{\theta = 0}{theta = 0} (\eqn{\nu = 4d + 4}{nu = 4d + 4},
#' \eqn{\Lambda = I}{Lambda = I}) and keep that fit whenever it verifies.
#'
#' When the covariances vary no more than sampling alone explains, the answer
#' is the limit \eqn{\nu = \infty}{nu = Inf}: every group's covariance equal
#' to the pooled covariance \eqn{\sum (n_g - 1) S_g / \sum (n_g - 1)}{sum
#' (n_g - 1) S_g / sum (n_g - 1)}, and PoHT2 takes it as known with the law
#' \eqn{F(d, \infty)}{F(d, Inf)}.  The start is the best of a few prior
#' df with the prior mean at that pooled covariance; where none of them
#' beats the limit and the limit is a local maximum along that line, the
#' limit is the answer without an optimiser run, else it competes with the
#' best verified finite fit.  For the pooled tests to hold their level
#' the fit needs as much information as [fit_invgamma()]'s, with
#' \eqn{k_g = n_g - 1}{k_g = n_g - 1}: it warns when the sum of
#' \eqn{k_g^2}{k_g^2} is below about 8000 (2000 groups of 3 replicates, 500
#' of 5, 100 of 10) or there are fewer than 10 groups.
#'
#' @section Size limits:
#' The fit takes d up to 64: its working memory grows as \eqn{d^4}{d^4} (a few
#' hundred MB at d = 64) and its time faster still, and in proportion to the
#' number of groups: one fit of 150 groups took 4 s at d = 32, 22 s at d = 48
#' and 134 s at d = 64 (measured on one core; a fit that needs rescues takes
#' several times as long).  A fit expected to take more than a few seconds
#' reports through \pkg{progressr} when it starts, with that estimate,
#' about once a second while it runs, with its evaluations so far and the
#' best value of its objective, and when it ends, with its evaluations and
#' minimum (wrap the call in `progressr::with_progress()` to see them).
#' It also refuses replicate counts for which its likelihood, whose
#' determinants grow with
#' \eqn{(n_g - 1)^d}{(n_g - 1)^d}, overflows a double even on data of unit
#' scale; the error gives the largest count that works.  Both stop the fit
#' before it starts.  The scale of the data does not matter: the fit
#' standardises it itself.
#'
#' @param S The groups' sample covariance matrices (divisor \eqn{n_g - 1}{n_g -
#'   1}) as a d x d x G array, each symmetric positive definite; for d = 1 a
#'   numeric vector of variances will do.  At least two groups.
#' @param nreps Replicate counts, whole numbers greater than d (one per group
#'   or a single count).
#' @inheritParams fit_invgamma
#' @return An object of class `c("quarvel_invwishart", "quarvel_prior")`, a
#'   list with `nu` and `Lambda` (the natural scale), `T` (the triangular
#'   factor of `Lambda`), `mean_cov` (the prior mean covariance
#'   \eqn{\Lambda/(\nu - 2d - 2)}{Lambda/(nu - 2d - 2)}), `theta`, and the
#'   verification's and optimiser's fields as for [fit_invgamma()]
#'   (`minimum`, `converged`, `convergence`, `optimiser_code`, `counts`,
#'   `attempts`, `rescued`, `problems`, `first_problems`, `infinite_df`,
#'   `on_bound`, `limit_minimum`, `gradient`, `hessian`, `vcov`, `se`,
#'   `method`, `ngroups`, `residual_df`, `df_squares`, `d` and
#'   `fitted = TRUE`).  For infinite prior df `nu` is `Inf`, `Lambda` and `T`
#'   are `NULL`, `mean_cov` is the pooled covariance and `theta` is `Inf`
#'   followed by the parameters of `mean_cov`'s triangular factor.
#' @seealso [fit_invgamma()], [group_summaries()], [invwishart_prior()],
#'   [robust_priors].
#' @examples
#' set.seed(1)
#' dat <- simulate_invwishart(nu = 12, V = diag(2), effects = rep(0, 100),
#'                            nreps = 10)
#' s <- group_summaries(dat)
#' fit <- fit_invwishart(s$cov, s$nreps)
#' fit$nu
#' fit$Lambda
#' @export
fit_invwishart <- function(S, nreps, method = c("BFGS", "Nelder-Mead"),
                           trace = 0, n, robust = FALSE) {
  if (!missing(n)) nreps <- deprecated_n(n, nreps)
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  S <- check_covariance_stack(S, "S")
  d <- dim(S)[1]
  G <- dim(S)[3]
  check_mv_dim(d, "S")
  nreps <- check_counts(nreps, "nreps", G, as.double(d) + 1)
  check_mv_reps(nreps, d, "nreps")
  trace <- check_trace(trace)
  robust <- check_flag(robust, "robust")
  fit <- fit_invwishart_native(S, nreps, method, trace)
  if (robust) robust_prior_fit(fit, 1L, S, nreps, d, method, trace) else fit
}

# d x d x G array of symmetric positive definite matrices, G >= 2.
check_covariance_stack <- function(S, name) {
  if (is.numeric(S) && is.null(dim(S)))
    S <- array(S, c(1L, 1L, length(S)))
  if (!is.numeric(S) || length(dim(S)) != 3L || dim(S)[1] != dim(S)[2] ||
      dim(S)[1] < 1L || dim(S)[3] < 2L)
    stop_arg(name, "a d x d x G array of covariance matrices with G >= 2")
  if (anyNA(S) || !all(is.finite(S)))
    stop_arg(name, "an array of finite values")
  storage.mode(S) <- "double"
  d <- dim(S)[1]
  G <- dim(S)[3]
  if (d > 1L && !all(symmetric_flags(S, d, G)))
    stop_arg(name, "an array of symmetric matrices")
  pd <- positive_definite_flags(S, d, G)
  if (!all(pd))
    stop_arg(name, sprintf(
      "an array of positive definite matrices (matrix %d is not)",
      which(!pd)[1]))
  S
}

# Per matrix of the stack (d x d x G): symmetric to 1e-8 of its largest
# element.  Row-wise maxima over the d^2 elements, one vector operation per
# element, so that the check costs little against the fit.
symmetric_flags <- function(S, d, G) {
  M <- matrix(S, d * d, G)
  transposed <- as.vector(t(matrix(seq_len(d * d), d, d)))
  scale <- abs(M[1L, ])
  asym <- numeric(G)
  for (k in seq_len(d * d)) {
    scale <- pmax(scale, abs(M[k, ]))
    asym <- pmax(asym, abs(M[k, ] - M[transposed[k], ]))
  }
  asym <= 1e-8 * pmax(scale, 1e-300)
}

# The verified fit on checked inputs (Fit_verified).  On the bound nu =
# 2d + 2 it warns, unless the caller warns itself (the analysis, which
# can name the better-supported family).
fit_invwishart_native <- function(S, nreps, method, trace,
                                  bound_warning = TRUE) {
  d <- dim(S)[1]
  G <- dim(S)[3]
  r <- run_verified_fit(1L, S, G, d, nreps, method, trace)
  names_theta <- mv_theta_names(d)
  mean_cov <- matrix(r$limit[-1], d, d)
  fit <- if (r$outcome[4] == 1L) {
    list(model = "invwishart", nu = Inf, Lambda = NULL, T = NULL,
         mean_cov = mean_cov, theta = stats::setNames(r$est, names_theta))
  } else {
    hyper <- mv_hyper_native(r$est, d)
    list(model = "invwishart", nu = hyper$nu, Lambda = hyper$Lambda,
         T = hyper$T, mean_cov = hyper$Lambda / (hyper$nu - 2 * d - 2),
         theta = stats::setNames(r$est, names_theta))
  }
  fit <- fit_result(fit, r, names_theta, method, G, d, "inverse-Wishart",
                    c("quarvel_invwishart", "quarvel_prior"), nreps)
  warn_little_information(fit)
  if (bound_warning && isTRUE(fit$on_bound))
    warning(sprintf(paste(
      "the inverse-Wishart fit lies on its bound nu = 2d + 2 = %d: the",
      "family cannot follow the spread of the covariances, its standard",
      "errors are not meaningful, and the scaled-shape model may be better",
      "supported (see fit_scaledshape() and compare_prior_families())"),
      2L * d + 2L), call. = FALSE)
  fit
}

# Runs Fit_bounded: the fit on standardised summaries from moment
# estimates, verified, retried from other starts and with the other
# optimiser where it fails, and compared with the limit of infinite df;
# a run whose line search stalls ends there.  first: run 0's start (0 the
# moments, 1 zeros, 2 near the limit), for the benchmark's comparison.  Its
# passes over the groups run on quarvel_threads() threads, with the same
# numbers at any count.
run_verified_fit <- function(model, stats, G, d, nreps, method, trace,
                             first = 0L) {
  what <- if (model == 1L) "inverse-Wishart" else "inverse-gamma"
  finished <- fit_progress(what, expected_fit_seconds(model, G, d), G, d)
  on.exit(.Call(C_set_fit_progress, NULL, 1), add = TRUE)
  # the summaries as they are where they are double: no copy of them
  if (!is.double(stats)) stats <- as.double(stats)
  stopifnot(length(stats) == G * (if (model == 1L) d * d else 1),
            length(nreps) == G)
  r <- run_native_fit(what,
    .Call(C_bounded_fit, as.integer(model), stats, as.integer(nreps),
          as.integer(d), as.integer(trace), method_code(method),
          as.integer(first), quarvel_threads()))
  finished(r)
  r
}

# Seconds a verified fit of G groups at dimension d takes, roughly, on one
# core when no rescue is needed (measured: the inverse-Wishart fit of 150
# groups took 4 s at d = 32, 22 s at d = 48 and 134 s at d = 64; the
# inverse-gamma fit 0.75 s for a million groups).
expected_fit_seconds <- function(model, G, d) {
  if (model == 1L) 1e-9 * G * as.double(d)^5 else 1e-6 * G
}

# Fits expected to take longer than this report through progressr.
long_fit_seconds <- 3

# A fit expected to take long says through progressr that it starts (and
# roughly how long it takes); the function returned reports its end with
# the optimiser's evaluations and the minimum.  A short fit reports
# nothing.  (The one native call gives no report in between.)
fit_progress <- function(what, seconds, G, d) {
  if (seconds < long_fit_seconds) return(function(r) invisible())
  # the caller's frame owns the progressor: it is done when the fit is
  p <- progressr::progressor(steps = 1L, envir = parent.frame())
  p(sprintf("fitting the %s prior to %d groups at d = %d (about %.0f s)",
            what, G, d, seconds), amount = 0)
  # and about once a second from inside the optimiser's runs (the caller
  # clears the hook on exit, however the fit ends)
  .Call(C_set_fit_progress, function(evaluations, best) {
    p(sprintf("the %s fit: %d evaluations, best %.10g (standardised)",
              what, evaluations, best), amount = 0)
  }, 1)
  function(r) {
    # gradients are counted by BFGS (the optimiser of the run reported)
    counts <- if (r$outcome[8] == 1L) c(r$optim[2], r$optim[3]) else
      c(r$optim[2], NA_integer_)
    p(sprintf("the %s fit is done: %s, minimum %.10g", what,
              counts_text(counts), r$fmin))
  }
}

# The optimisers stop with an error when the objective is not finite at the
# start, which the verified fit avoids by skipping such starts; an error
# left is reported in the user's terms.  A time limit reached during the
# fit is no fault of the data and passes on as it is.
run_native_fit <- function(what, call) {
  tryCatch(call, error = function(e) {
    if (grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
    # memory is no matter of scale ("cannot allocate vector", and
    # "'R_Calloc' could not allocate memory" of the native scratch)
    hint <- if (grepl("(cannot|could not) allocate", conditionMessage(e)))
      "" else paste(" (data on a very large or very small scale can cause",
                    "this; rescale them)")
    stop(sprintf("the %s fit failed: %s%s", what, conditionMessage(e), hint),
         call. = FALSE)
  })
}

# What each bit of a fit's problem flags means, for the user.
fit_problem_text <- c(
  "the minimum, estimates, gradient or Hessian are not finite",
  "the gradient is not small on the scale of the Hessian",
  "the Hessian is not positive definite",
  paste("the fit sits on the lower bound of the prior df, where the",
        "likelihood still increases away from it"),
  "the prior df grow without bound",
  "the objective is not finite at the start")

fit_problems <- function(flags) {
  fit_problem_text[bitwAnd(flags, 2L^(0:5)) != 0L]
}

# The common part of a fit's result; warns when the fit is not verified.
fit_result <- function(fit, r, names_theta, method, G, d, what, class,
                       nreps) {
  # the answer may come from the other optimiser of a rescue
  method <- if (r$outcome[8] == 1L) "BFGS" else "Nelder-Mead"
  opt <- optimiser_result(r, names_theta, method)
  verified <- r$outcome[3] == 1L
  problems <- fit_problems(r$outcome[7])
  if (!verified) {
    warning(sprintf("the %s fit could not be verified after %d attempt(s): %s",
                    what, r$outcome[1],
                    if (length(problems)) paste(problems, collapse = "; ")
                    else "no attempt could be run"), call. = FALSE)
  }
  opt$convergence <- if (verified) 0L else if (opt$optimiser_code != 0L)
    opt$optimiser_code else 1L
  k <- fit_df_sums(what, d, nreps)
  structure(c(fit, opt, list(
    converged = verified, infinite_df = r$outcome[4] == 1L,
    on_bound = r$outcome[5] == 1L, attempts = r$outcome[1],
    rescued = r$outcome[2] == 1L, problems = problems,
    first_problems = fit_problems(r$outcome[6]),
    limit_minimum = r$limit[1], ngroups = G,
    residual_df = if (what == "inverse-Wishart") d * k[["sum"]]
                  else k[["sum"]],
    df_squares = k[["squares"]], d = d,
    fitted = TRUE)),
    class = class)
}

mv_npar <- function(d) (d * (d + 1L)) %/% 2L + 1L

# Names of theta: the transformed nu, the log diagonal of T, then the upper
# elements of T row by row.
mv_theta_names <- function(d) {
  upper <- character(0)
  for (k in seq_len(d - 1L))
    for (j in (k + 1L):d)
      upper <- c(upper, sprintf("T[%d,%d]", k, j))
  c(sprintf("log(nu/%d - 1)", 2L * d + 2L),
    sprintf("log(T[%d,%d])", seq_len(d), seq_len(d)), upper)
}

# nu, T and Lambda from theta, by the native rule every fit and study uses.
mv_hyper_native <- function(theta, d) {
  r <- .C(C_tmvhyper, as.double(theta), as.integer(d), nu = double(1),
          T = double(d * d), Lambda = double(d * d), NAOK = TRUE)
  list(nu = r$nu, T = matrix(r$T, d, d), Lambda = matrix(r$Lambda, d, d))
}

# The outputs of a verified fit (Fit_verified), with the covariance
# and standard errors of theta from the inverse Hessian.
optimiser_result <- function(r, names_theta, method) {
  p <- length(names_theta)
  H <- matrix(r$hessian, p, p, dimnames = list(names_theta, names_theta))
  # equilibrated first: in the data's own units the entries of H may span
  # a hundred orders of magnitude
  V <- tryCatch({
    e <- 1 / sqrt(abs(diag(H)))
    e * t(e * solve(e * t(e * H)))
  }, error = function(e) NULL)
  if (is.null(V) || any(!is.finite(V))) {
    V <- matrix(NA_real_, p, p)
  }
  dimnames(V) <- dimnames(H)
  se <- sqrt(ifelse(diag(V) >= 0, diag(V), NA_real_))
  opt <- list(minimum = r$fmin, convergence = r$optim[1],
              optimiser_code = r$optim[1],
              counts = c("function" = r$optim[2],
                         gradient = if (method == "BFGS") r$optim[3]
                                    else NA_integer_),
              gradient = stats::setNames(r$gradient, names_theta),
              hessian = H, vcov = V, se = stats::setNames(se, names_theta),
              method = method)
  # the whole fit's evaluations, where the native fit counts them
  if (!is.null(r$evaluations))
    opt$evaluations <- c(objective = r$evaluations[1],
                         gradient = r$evaluations[2])
  opt
}

#' Priors given by the user
#'
#' Build the inverse-gamma or inverse-Wishart prior that [analyse_groups()]
#' uses instead of fitting one, for example a prior fitted once on a larger
#' data set.  The parametrisation is that of [fit_invgamma()] and
#' [fit_invwishart()].  A prior of finite df is given by its scale or by its
#' mean; the limit of infinite df (`shape = Inf`, `nu = Inf`) only by its
#' mean, since the scale grows without bound there.
#'
#' @param shape,scale Shape \eqn{a > 0}{a > 0} and scale \eqn{b > 0}{b > 0}
#'   of the inverse-gamma law of the common variance (prior degrees of
#'   freedom \eqn{2a}{2a}, prior variance \eqn{b/a}{b/a}).  `shape = Inf`
#'   gives the limit of infinite prior df, which needs `variance` instead of
#'   `scale`.
#' @param variance The prior variance \eqn{b/a}{b/a}, instead of `scale`
#'   (then \eqn{b = a \cdot}{b = a *} `variance`); with `shape = Inf` the
#'   known common variance.
#' @param nu The inverse-Wishart parameter \eqn{\nu}{nu}, greater than
#'   \eqn{2d + 2}{2d + 2}; `Inf` gives the limit of infinite prior df,
#'   which needs `mean_cov` instead of `Lambda`.
#' @param Lambda Its d x d symmetric positive definite scale matrix; for
#'   d = 1 a single positive number.
#' @param mean_cov The prior mean covariance \eqn{\Lambda/(\nu - 2d -
#'   2)}{Lambda/(nu - 2d - 2)}, instead of `Lambda` (d x d, symmetric
#'   positive definite); with `nu = Inf` the known covariance matrix.
#' @return An object of class `quarvel_invgamma` or `quarvel_invwishart`
#'   (and `quarvel_prior`) with `fitted = FALSE`, holding also the prior
#'   mean covariance `mean_cov` or the prior variance `prior_variance`.
#' @examples
#' invgamma_prior(shape = 2, scale = 1.5)
#' invwishart_prior(nu = 10, Lambda = diag(2))
#' invwishart_prior(nu = 10, mean_cov = diag(2))
#' invwishart_prior(nu = Inf, mean_cov = diag(2))
#' @name user_priors
NULL

#' @rdname user_priors
#' @export
invgamma_prior <- function(shape, scale = NULL, variance = NULL) {
  if (is_number(shape) && shape == Inf) {
    if (!is.null(scale))
      infinite_df_scale("variance", "shape", "scale", "variance")
    variance <- check_number(variance, "variance", 0, expected = paste(
      "a single finite number greater than 0 (the prior variance, which",
      "an infinite shape needs)"))
    return(structure(list(model = "invgamma", shape = Inf, scale = Inf,
                          prior_variance = variance,
                          theta = c("log(shape)" = Inf,
                                    "log(scale)" = log(variance)),
                          fitted = FALSE),
                     class = c("quarvel_invgamma", "quarvel_prior")))
  }
  shape <- check_number(shape, "shape", 0)
  if (!is.null(variance)) {
    if (!is.null(scale)) stop("give exactly one of 'scale' and 'variance'",
                              call. = FALSE)
    scale <- shape * check_number(variance, "variance", 0)
  }
  scale <- check_number(scale, "scale", 0)
  structure(list(model = "invgamma", shape = shape, scale = scale,
                 prior_variance = scale / shape,
                 theta = c("log(shape)" = log(shape),
                           "log(scale)" = log(scale)),
                 fitted = FALSE),
            class = c("quarvel_invgamma", "quarvel_prior"))
}

#' @rdname user_priors
#' @export
invwishart_prior <- function(nu, Lambda = NULL, mean_cov = NULL) {
  if (is_number(nu) && nu == Inf) {
    if (!is.null(Lambda))
      infinite_df_scale("mean_cov", "nu", "Lambda", "mean covariance")
    mean_cov <- check_prior_matrix(mean_cov, "mean_cov")
    return(structure(list(model = "invwishart", nu = Inf, Lambda = NULL,
                          mean_cov = mean_cov, d = nrow(mean_cov),
                          fitted = FALSE),
                     class = c("quarvel_invwishart", "quarvel_prior")))
  }
  if (!is.null(mean_cov) && !is.null(Lambda))
    stop("give exactly one of 'Lambda' and 'mean_cov'", call. = FALSE)
  by_mean <- !is.null(mean_cov)
  M <- if (by_mean) check_prior_matrix(mean_cov, "mean_cov") else
    check_prior_matrix(Lambda, "Lambda")
  d <- nrow(M)
  nu <- check_number(nu, "nu", 2 * d + 2, expected = sprintf(
    "a single number greater than 2 * d + 2 = %d", 2L * d + 2L))
  Lambda <- if (by_mean) M * (nu - 2 * d - 2) else M
  structure(list(model = "invwishart", nu = nu, Lambda = Lambda,
                 mean_cov = if (by_mean) M else Lambda / (nu - 2 * d - 2),
                 d = d, fitted = FALSE),
            class = c("quarvel_invwishart", "quarvel_prior"))
}

# A symmetric positive definite matrix of a given prior; a single number
# for d = 1.
check_prior_matrix <- function(x, name) {
  if (is_number(x)) x <- matrix(x, 1L, 1L)
  x <- check_square_matrix(x, name)
  check_spd(x, name)
  x
}

# The limit of infinite df is fixed by its mean: its scale grows without
# bound, so a finite scale given with it means nothing.
infinite_df_scale <- function(mean_name, df_name, scale_name, mean_what) {
  stop_arg(mean_name, sprintf(paste(
    "given instead of '%s' with %s = Inf: the limit of infinite prior df is",
    "fixed by its %s, as its scale grows without bound (a finite '%s' goes",
    "with '%s')"), scale_name, df_name, mean_what, df_name, scale_name))
}

# The notes about both priors of an analysis, for its summary.
analysis_notes <- function(x) {
  unique(c(prior_notes(x$prior_iw), prior_notes(x$prior_ig)))
}

# A prior as the native statistics take it: with infinite df, the prior
# mean covariance (variance) stands in place of Lambda (the scale).
iw_stat_scale <- function(prior) {
  if (is.infinite(prior$nu)) prior$mean_cov else prior$Lambda
}

ig_stat_scale <- function(prior) {
  if (is.infinite(prior$shape)) prior$prior_variance else prior$scale
}

# A given prior rebuilt from a list of its elements (check_prior_arg).
# With infinite df the prior is rebuilt from its mean (the scale is Inf or
# NULL there), otherwise from its scale, or its mean when that alone is
# given.
given_prior <- function(prior, model) {
  if (model == "invgamma") {
    by_mean <- is.null(prior$scale) ||
      (is_number(prior$shape) && prior$shape == Inf)
    invgamma_prior(prior$shape, if (!by_mean) prior$scale,
                   if (by_mean) prior$prior_variance)
  } else {
    by_mean <- is.null(prior$Lambda) ||
      (is_number(prior$nu) && prior$nu == Inf)
    invwishart_prior(prior$nu, if (!by_mean) prior$Lambda,
                     if (by_mean) prior$mean_cov)
  }
}

#' Methods for fitted and given priors
#'
#' `print` shows the estimates on the natural scale, whether the fit was
#' verified, the optimiser's outcome and plain notes: infinite prior df (the
#' pooled statistic then takes the prior mean as known), a fit on the lower
#' bound or one that could not be verified, and a fit
#' with too little information for the pooled tests to hold their level
#' (fewer than 10 groups, or a sum of the groups' squared residual df below
#' about 8000; see [fit_invgamma()]); `summary` adds a table of the
#' unconstrained estimates with their standard errors (and, for the shape,
#' scale and \eqn{\nu}{nu}, standard errors on the natural scale by the
#' delta method; `NA`, flagged as not meaningful, for a fit on the lower
#' bound of the prior df or at df that cannot be told from infinite, where
#' the likelihood has no optimum for the Hessian to describe, and flagged
#' as unreliable for a fit that could not be verified); `coef` returns the
#' estimates \eqn{\theta}{theta} (or the natural-scale values with `type =
#' "natural"`) and `vcov` the inverse of the Hessian, the asymptotic
#' covariance matrix of \eqn{\theta}{theta}.
#'
#' @param x,object A prior from [fit_invgamma()], [fit_invwishart()],
#'   [invgamma_prior()] or [invwishart_prior()].
#' @param type `"theta"` (the unconstrained scale the optimiser works on) or
#'   `"natural"` (shape and scale; \eqn{\nu}{nu} and the elements of
#'   \eqn{\Lambda}{Lambda}; for infinite prior df the shape with the prior
#'   variance, or \eqn{\nu}{nu} with the elements of the prior mean
#'   covariance `mean_cov`).
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.quarvel_prior`; `coef` a named vector; `vcov` a matrix.
#' @examples
#' set.seed(2)
#' ss <- (1 / rgamma(100, 4, 3)) * rchisq(100, 9)
#' fit <- fit_invgamma(ss, nreps = 10, d = 1)
#' coef(fit)
#' coef(fit, type = "natural")
#' vcov(fit)
#' @name prior_methods
NULL

#' @rdname prior_methods
#' @export
print.quarvel_prior <- function(x, digits = 4, ...) {
  what <- if (isTRUE(x$fitted)) "fitted" else "given"
  if (x$model == "invgamma") {
    cat(sprintf("Inverse-gamma prior (%s): shape a = %s, scale b = %s\n",
                what, format(x$shape, digits = digits),
                format(x$scale, digits = digits)))
    # with infinite df, b/a is Inf/Inf: the variance is the limit's own
    cat(sprintf("  prior df 2a = %s, prior variance %s = %s\n",
                format(2 * x$shape, digits = digits),
                if (is.infinite(x$shape)) "(the limit of b/a)" else "b/a",
                format(x$prior_variance, digits = digits)))
  } else if (is.infinite(x$nu)) {
    cat(sprintf(paste("Inverse-Wishart prior (%s): nu = Inf, d = %d; prior",
                      "mean covariance =\n"), what, nrow(x$mean_cov)))
    print(x$mean_cov, digits = digits)
  } else {
    cat(sprintf("Inverse-Wishart prior (%s): nu = %s, d = %d, Lambda =\n",
                what, format(x$nu, digits = digits), nrow(x$Lambda)))
    print(x$Lambda, digits = digits)
  }
  if (isTRUE(x$fitted)) print_optimiser(x, digits)
  notes <- prior_notes(x)
  if (length(notes)) cat(paste0("  ", notes, "\n"), sep = "")
  invisible(x)
}

# The pooled tests treat the fitted prior as known; its estimation error,
# which their law leaves out, shows first in the far tail that the step-up
# rule reads (p-values near level / G).  Measured (bench/bench-small-df.R,
# three runs of 4000 all-null data sets a cell, SE 0.0035): the BH 0.05
# false-discovery rate of PoUT2 with the fitted prior was 0.068-0.075 with
# 1000 groups of 2 replicates and 0.059-0.062 with 500 of 3 (d = 1),
# against 0.046-0.054 and 0.048-0.051 with the true prior, while the share
# of all tests with p < 0.05 stayed 0.050-0.051.  What a group tells of
# the prior's spread grows about as the square of its own residual df k_g
# (d (n_g - 1) in the inverse-gamma fit, n_g - 1 in the inverse-Wishart
# fit), and the rate left 0.05 + 2 SE (0.057) below a sum of k_g^2 of
# about 8000 (8000 pairs, 2000 groups of 3 replicates, 500 of 5, 100 of
# 10; inverse-Wishart at d = 2 alike): 0.054 on average at 8000, 0.049 at
# 16000, 0.055-0.090 from 500 to 4000.  Groups of many replicates need 10
# (5 of 21 replicates were out, 10 within).  Below either the fit warns
# and print notes it.
min_fit_groups <- 10L
min_fit_df_squares <- 8000

# The scaled-shape fit's notes (fit-scaledshape.R) keep their own limits.
few_groups <- 100L
few_residual_df <- 1000

# Groups' residual df as the fit of a family uses them: d (n_g - 1) for
# the inverse-gamma (and scaled-shape) fit, n_g - 1 for the
# inverse-Wishart fit.
fit_group_df <- function(what, d, nreps) {
  k <- as.double(nreps) - 1
  if (what == "inverse-Wishart") k else d * k
}

# The sum and the sum of squares of fit_group_df(): from the table of the
# replicate counts where they span few values and every term is a whole
# number below 2^53 (the same numbers, without vectors of G doubles),
# else from the vector itself.
fit_df_sums <- function(what, d, nreps) {
  top <- max(nreps)
  per <- if (what == "inverse-Wishart") 1 else d
  if (top <= 4 * length(nreps) + 64 &&
      (per * as.double(top))^2 * length(nreps) < 2^53) {
    tab <- tabulate(nreps, top)
    k <- per * (seq_len(top) - 1)
    return(c(sum = sum(k * tab), squares = sum(k^2 * tab)))
  }
  k <- fit_group_df(what, d, nreps)
  c(sum = sum(k), squares = sum(k^2))
}

# The note (and warning) of a fitted prior with too little information
# for the pooled tests to hold their level; NULL when there is enough.
little_information <- function(prior) {
  if (!isTRUE(prior$fitted) || is.null(prior$df_squares)) return(NULL)
  stat <- if (prior$model == "invwishart") "PoHT2" else "PoUT2"
  if (prior$ngroups < min_fit_groups)
    return(sprintf(paste(
      "Only %d groups: %s may be anti-conservative (the fitted prior is",
      "treated as known; at least %d groups are needed)"),
      prior$ngroups, stat, min_fit_groups))
  if (prior$df_squares < min_fit_df_squares)
    return(sprintf(paste(
      "Too little information for the fitted prior: %s may be",
      "anti-conservative (it treats the prior as known).  The groups'",
      "residual df in the fit (%s), squared and summed, are %.0f; about",
      "%.0f are needed, e.g. %.0f groups with 1 residual df, 2000 with 2,",
      "500 with 4, 100 with 9"), stat,
      if (prior$model == "invwishart") "n_g - 1" else "d (n_g - 1)",
      prior$df_squares, min_fit_df_squares, min_fit_df_squares))
  NULL
}

# Warns of a fit with too little information for the pooled tests (a
# warning of class quarvel_information_warning), unless the option
# quarvel.information_warning is FALSE (print still notes it).
warn_little_information <- function(prior) {
  note <- little_information(prior)
  if (!is.null(note) &&
      !isFALSE(getOption("quarvel.information_warning")))
    warning(structure(class = c("quarvel_information_warning", "warning",
                                "condition"),
                      list(message = sprintf(
                        "the %s fit: %s%s", if (prior$model == "invwishart")
                          "inverse-Wishart" else "inverse-gamma",
                        tolower(substr(note, 1, 1)), substring(note, 2)),
                        call = NULL)))
  invisible(prior)
}

# Plain-language notes about a prior: infinite df, a fit on the bound, a
# fit that could not be verified, a fit to few groups.
prior_notes <- function(prior) {
  if (is.null(prior)) return(character(0))
  iw <- prior$model == "invwishart"
  stat <- if (iw) "PoHT2" else "PoUT2"
  notes <- character(0)
  infinite <- if (iw) is.infinite(prior$nu) else is.infinite(prior$shape)
  if (infinite)
    notes <- c(notes, sprintf(paste(
      "Infinite prior df: the groups' %s vary no more than sampling alone",
      "explains, so %s takes the prior mean as known (law F(d, Inf))"),
      if (iw) "covariances" else "variances", stat))
  if (isTRUE(prior$fitted)) {
    if (isTRUE(prior$on_bound))
      notes <- c(notes, if (iw) sprintf(paste(
        "The fit lies on the lower bound of the prior df (nu = 2d + 2 =",
        "%d): the family cannot follow the spread of the covariances;",
        "its standard errors are not meaningful"), 2L * prior$d + 2L)
        else paste("The fit lies on the lower bound of the prior df",
                   "(shape a = 0): the family cannot follow the spread of",
                   "the variances; its standard errors are not",
                   "meaningful"))
    if (!isTRUE(prior$converged))
      notes <- c(notes, sprintf("The fit could not be verified: %s",
                                paste(prior$problems, collapse = "; ")))
    notes <- c(notes, little_information(prior))
  }
  notes
}

print_optimiser <- function(x, digits) {
  status <- if (isTRUE(x$converged)) "converged (verified)" else
    sprintf("did not converge (code %d)", x$convergence)
  attempts <- if (!is.null(x$attempts) && x$attempts > 1L)
    sprintf(" in %d attempts", x$attempts) else ""
  cat(sprintf("  %s fit to %d groups %s%s; minimum %s after %s\n", x$method,
              x$ngroups, status, attempts,
              format(x$minimum, digits = digits + 3), counts_text(x$counts)))
}

counts_text <- function(counts) {
  if (is.na(counts[2]))
    sprintf("%d function evaluations", counts[1])
  else sprintf("%d function and %d gradient evaluations", counts[1],
               counts[2])
}

#' @rdname prior_methods
#' @export
summary.quarvel_prior <- function(object, ...) {
  if (!isTRUE(object$fitted))
    return(structure(list(prior = object, table = NULL, natural = NULL),
                     class = "summary.quarvel_prior"))
  table <- cbind(Estimate = object$theta, "Std. Error" = object$se)
  natural <- natural_table(object)
  caveat <- se_caveat(object)
  # where the Hessian describes no optimum there are no standard errors
  if (!is.null(caveat) && attr(caveat, "meaningless")) {
    table[, "Std. Error"] <- NA_real_
    natural[, "Std. Error"] <- NA_real_
  }
  structure(list(prior = object, table = table, natural = natural,
                 se_caveat = caveat),
            class = "summary.quarvel_prior")
}

# The df parameter exp(theta[1]) below which a fit lies on the lower bound
# of the prior df, and beyond which it cannot be told from infinite df: the
# limits of the verified fit (FIT_BOUND_DF, FIT_LARGE_DF in fitcheck.h).
fit_bound_df <- 1e-6
fit_large_df <- 1e6

# Why the standard errors of a fit mean little or nothing, NULL when they
# are sound; attribute "meaningless": TRUE where the Hessian describes no
# optimum at all (the fit on the lower bound of the prior df, or at df
# that cannot be told from infinite, where the likelihood is flat and the
# errors run to 1e11 and more), FALSE where they are merely unreliable.
se_caveat <- function(fit) {
  caveat <- function(text, meaningless) {
    structure(paste("Standard errors:", text), meaningless = meaningless)
  }
  if (isTRUE(fit$infinite_df))
    return(caveat("none: the limit of infinite prior df has no Hessian",
                  TRUE))
  df <- exp(unname(fit$theta[1]))
  bound <- if (fit$model == "invgamma") "shape a = 0" else
    sprintf("nu = 2d + 2 = %d", 2L * fit$d + 2L)
  if (isTRUE(fit$on_bound) || isTRUE(df < fit_bound_df))
    return(caveat(sprintf("not meaningful: on the bound %s", bound), TRUE))
  if (isTRUE(df > fit_large_df))
    return(caveat(paste("not meaningful: the prior df cannot be told from",
                        "infinite"), TRUE))
  if (!isTRUE(fit$converged))
    return(caveat("not reliable: the fit could not be verified", FALSE))
  if (!all(is.finite(fit$se)))
    return(caveat(paste("some could not be computed (the Hessian is not",
                        "positive definite)"), FALSE))
  NULL
}

# Natural-scale estimates with delta-method standard errors where the map
# is one-to-one in a single theta.
natural_table <- function(fit) {
  if (fit$model == "invgamma") {
    est <- c(shape = fit$shape, scale = fit$scale)
    se <- if (is.infinite(fit$shape)) c(NA_real_, NA_real_) else est * fit$se
  } else {
    d <- fit$d
    est <- c(nu = fit$nu)
    se <- (2 * d + 2) * exp(fit$theta[1]) * fit$se[1]
  }
  cbind(Estimate = est, "Std. Error" = unname(se))
}

#' @rdname prior_methods
#' @export
print.summary.quarvel_prior <- function(x, digits = 4, ...) {
  print(x$prior, digits = digits)
  if (!is.null(x$table)) {
    cat("\nUnconstrained estimates:\n")
    print(x$table, digits = digits)
    cat("\nNatural scale (delta-method standard errors):\n")
    print(x$natural, digits = digits)
    if (!is.null(x$se_caveat)) cat(x$se_caveat, "\n", sep = "")
    cat(sprintf("\nGradient at the estimates: %s\n",
                paste(format(x$prior$gradient, digits = 3), collapse = ", ")))
  }
  invisible(x)
}

#' @rdname prior_methods
#' @export
coef.quarvel_prior <- function(object, type = c("theta", "natural"), ...) {
  type <- check_choice(type, "type", c("theta", "natural"))
  if (type == "theta") {
    if (object$model == "invwishart" && is.null(object$theta))
      stop("a given inverse-Wishart prior has no theta; use type = \"natural\"",
           call. = FALSE)
    return(object$theta)
  }
  if (object$model == "invgamma") {
    if (is.infinite(object$shape))
      return(c(shape = Inf, prior_variance = object$prior_variance))
    return(c(shape = object$shape, scale = object$scale))
  }
  # with infinite df the prior mean covariance takes Lambda's place
  what <- if (is.infinite(object$nu)) "mean_cov" else "Lambda"
  d <- nrow(object[[what]])
  idx <- expand.grid(i = seq_len(d), j = seq_len(d))
  c(nu = object$nu,
    stats::setNames(as.vector(object[[what]]),
                    sprintf("%s[%d,%d]", what, idx$i, idx$j)))
}

#' @rdname prior_methods
#' @export
vcov.quarvel_prior <- function(object, ...) {
  if (!isTRUE(object$fitted))
    stop("a given prior has no covariance matrix", call. = FALSE)
  object$vcov
}
