# Fits of the two priors by maximum marginal likelihood, and the prior
# objects the analysis takes.

#' Fit the inverse-gamma prior to per-group sums of squares
#'
#' Fits, by maximum marginal likelihood, the inverse-gamma prior on a common
#' per-group variance: given its variance \eqn{\sigma_g^2}{sigma_g^2}, group g's
#' pooled sum of squares \eqn{SS_g}{SS_g} (summed over the d coordinates) is
#' \eqn{\sigma_g^2}{sigma_g^2} times a chi-square variate with \eqn{d(n_g -
#' 1)}{d(n_g - 1)} degrees of freedom, and \eqn{\sigma_g^2}{sigma_g^2} is
#' inverse-gamma with shape \eqn{a}{a} and scale \eqn{b}{b}.  The fit runs R's
#' optimiser on \eqn{\theta = (\log a, \log b)}{theta = (log a, log b)} from
#' \eqn{\theta = (0, 0)}{theta = (0, 0)}, exactly as the simulation studies do,
#' then evaluates the analytic gradient and a forward-difference Hessian at the
#' estimates.
#'
#' @param ss Numeric vector of the groups' pooled sums of squares, all
#'   positive and finite (at least two groups).
#' @param n Replicate counts, whole numbers of at least 2: one per group or a
#'   single count for all.
#' @param d Number of coordinates each sum of squares adds up (a whole number
#'   of at least 1).
#' @param method Optimiser: `"BFGS"` (R's `vmmin`, the default) or
#'   `"Nelder-Mead"` (`nmmin`).
#' @param trace Trace level handed to the optimiser (0 is silent).
#' @return An object of class `c("quarvel_invgamma", "quarvel_prior")`, a
#'   list with `shape` and `scale` (the natural scale), `theta` (the
#'   estimates of \eqn{\log a, \log b}{log a, log b}), `minimum` (the negative
#'   log-likelihood there), `convergence` (the optimiser's code, 0 when it
#'   converged), `counts` (function and gradient evaluations; the gradient
#'   count is `NA` for Nelder-Mead), `gradient`, `hessian`, `se` (standard
#'   errors of `theta` from the inverse Hessian), `method`, `ngroups`, `d`
#'   and `fitted = TRUE`.  It has `print`, `summary`, `coef` and `vcov`
#'   methods.
#' @seealso [fit_invwishart()], [group_summaries()], [invgamma_prior()].
#' @examples
#' set.seed(1)
#' sigma2 <- 1 / rgamma(200, shape = 3, rate = 2)
#' ss <- sigma2 * rchisq(200, df = 4)
#' fit <- fit_invgamma(ss, n = 5, d = 1)
#' fit
#' summary(fit)
#' @export
fit_invgamma <- function(ss, n, d = 1, method = c("BFGS", "Nelder-Mead"),
                         trace = 0) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  ss <- check_finite_vector(ss, "ss", 2L)
  if (any(ss <= 0)) stop_arg("ss", "positive sums of squares")
  G <- length(ss)
  n <- check_counts(n, "n", G, 2L)
  d <- check_count(d, "d", 1L)
  trace <- check_trace(trace)
  fit_invgamma_native(ss, n, d, method, trace)
}

# The fit on checked inputs, through Fit_F from the studies' zero start.
fit_invgamma_native <- function(ss, n, d, method, trace) {
  G <- length(ss)
  r <- run_native_fit("inverse-gamma", .C(C_Fit_F, start = double(2), stats = as.double(ss),
          ngroups = as.integer(G), dim = as.integer(d),
          nreps = as.integer(n), trace = as.integer(trace), fmin = double(1),
          est = double(2), fail = 0L, fncount = 0L, grcount = 0L,
          mask = rep(1L, 2L), method = method_code(method),
          gradient = double(2), hessian = double(4)))
  names_theta <- c("log(shape)", "log(scale)")
  theta <- stats::setNames(r$est, names_theta)
  fit <- list(model = "invgamma", shape = exp(r$est[1]),
              scale = exp(r$est[2]), theta = theta)
  structure(c(fit, optimiser_result(r, names_theta, method),
              list(ngroups = G, d = d, fitted = TRUE)),
            class = c("quarvel_invgamma", "quarvel_prior"))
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
#' remaining \eqn{\theta}{theta}'s row by row.  It starts from \eqn{\theta =
#' 0}{theta = 0} (\eqn{\nu = 4d + 4}{nu = 4d + 4}, \eqn{\Lambda = I}{Lambda =
#' I}), exactly as the simulation studies do.
#'
#' @param S The groups' sample covariance matrices (divisor \eqn{n_g - 1}{n_g -
#'   1}) as a d x d x G array, each symmetric positive definite; for d = 1 a
#'   numeric vector of variances will do.  At least two groups.
#' @param n Replicate counts, whole numbers greater than d (one per group or
#'   a single count).
#' @inheritParams fit_invgamma
#' @return An object of class `c("quarvel_invwishart", "quarvel_prior")`, a
#'   list with `nu` and `Lambda` (the natural scale), `T` (the triangular
#'   factor of `Lambda`), `theta`, `minimum`, `convergence`, `counts`,
#'   `gradient`, `hessian`, `se`, `method`, `ngroups`, `d` and `fitted =
#'   TRUE`, as for [fit_invgamma()].
#' @seealso [fit_invgamma()], [group_summaries()], [invwishart_prior()].
#' @examples
#' set.seed(1)
#' dat <- simulate_invwishart(nu = 12, V = diag(2), effects = rep(0, 100),
#'                            nreps = 4)
#' s <- group_summaries(dat)
#' fit <- fit_invwishart(s$cov, s$nreps)
#' fit$nu
#' fit$Lambda
#' @export
fit_invwishart <- function(S, n, method = c("BFGS", "Nelder-Mead"),
                           trace = 0) {
  method <- check_choice(method, "method", c("BFGS", "Nelder-Mead"))
  S <- check_covariance_stack(S, "S")
  d <- dim(S)[1]
  G <- dim(S)[3]
  check_mv_dim(d, "S")
  n <- check_counts(n, "n", G, as.double(d) + 1)
  trace <- check_trace(trace)
  fit_invwishart_native(S, n, method, trace)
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
  St <- aperm(S, c(2L, 1L, 3L))
  scale <- apply(abs(S), 3L, max)
  asym <- apply(abs(S - St), 3L, max)
  if (any(asym > 1e-8 * pmax(scale, 1e-300)))
    stop_arg(name, "an array of symmetric matrices")
  pd <- positive_definite_flags(S, d, G)
  if (!all(pd))
    stop_arg(name, sprintf(
      "an array of positive definite matrices (matrix %d is not)",
      which(!pd)[1]))
  S
}

# The fit on checked inputs, through Fit_MVF from the studies' zero start.
fit_invwishart_native <- function(S, n, method, trace) {
  d <- dim(S)[1]
  G <- dim(S)[3]
  q <- mv_npar(d)
  r <- run_native_fit("inverse-Wishart", .C(C_Fit_MVF, start = double(q), stats = as.double(S),
          ngroups = as.integer(G), dim = as.integer(d),
          nreps = as.integer(n), trace = as.integer(trace), fmin = double(1),
          est = double(q), fail = 0L, fncount = 0L, grcount = 0L,
          mask = rep(1L, q), method = method_code(method),
          gradient = double(q), hessian = double(q * q)))
  names_theta <- mv_theta_names(d)
  hyper <- mv_hyper_native(r$est, d)
  fit <- list(model = "invwishart", nu = hyper$nu, Lambda = hyper$Lambda,
              T = hyper$T, theta = stats::setNames(r$est, names_theta))
  structure(c(fit, optimiser_result(r, names_theta, method),
              list(ngroups = G, d = d, fitted = TRUE)),
            class = c("quarvel_invwishart", "quarvel_prior"))
}

# The optimisers stop with an error when the objective is not finite at the
# start, which valid inputs avoid unless their scale under- or overflows the
# determinants; say so in the user's terms.
run_native_fit <- function(what, call) {
  tryCatch(call, error = function(e)
    stop(sprintf(paste("the %s fit failed: %s (data on a very large or very",
                       "small scale can cause this; rescale them)"), what,
                 conditionMessage(e)), call. = FALSE))
}

mv_npar <- function(d) (d * (d + 1L)) %/% 2L + 1L

# The inverse-Wishart fit keeps a q x q Hessian, q = d(d + 1)/2 + 1, whose
# size must fit an int: d is at most 303.
check_mv_dim <- function(d, name) {
  q <- as.double(d) * (d + 1) / 2 + 1
  check_int_size(q * q, name, sprintf(paste(
    "%sat most 303 for the inverse-Wishart fit (it is %d; its",
    "Hessian would have %.0f entries)"),
    if (name == "d") "" else "of dimension ", d, q * q))
}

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
          T = double(d * d), Lambda = double(d * d))
  list(nu = r$nu, T = matrix(r$T, d, d), Lambda = matrix(r$Lambda, d, d))
}

# The optimiser's outputs of a Fit_F / Fit_MVF call, with the covariance
# and standard errors of theta from the inverse Hessian.
optimiser_result <- function(r, names_theta, method) {
  p <- length(names_theta)
  H <- matrix(r$hessian, p, p, dimnames = list(names_theta, names_theta))
  V <- tryCatch(solve(H), error = function(e) NULL)
  if (is.null(V) || any(!is.finite(V))) {
    V <- matrix(NA_real_, p, p)
  }
  dimnames(V) <- dimnames(H)
  se <- sqrt(ifelse(diag(V) >= 0, diag(V), NA_real_))
  list(minimum = r$fmin, convergence = r$fail,
       counts = c("function" = r$fncount,
                  gradient = if (method == "BFGS") r$grcount else NA_integer_),
       gradient = stats::setNames(r$gradient, names_theta), hessian = H,
       vcov = V, se = stats::setNames(se, names_theta), method = method)
}

#' Priors given by the user
#'
#' Build the inverse-gamma or inverse-Wishart prior that [analyse_groups()]
#' uses instead of fitting one, for example a prior fitted once on a larger
#' data set.  The parametrisation is that of [fit_invgamma()] and
#' [fit_invwishart()].
#'
#' @param shape,scale Shape \eqn{a > 0}{a > 0} and scale \eqn{b > 0}{b > 0} of
#'   the inverse-gamma law of the common variance (prior degrees of freedom
#'   \eqn{2a}{2a}, prior variance \eqn{b/a}{b/a}).
#' @param nu The inverse-Wishart parameter \eqn{\nu}{nu}, greater than
#'   \eqn{2d + 2}{2d + 2}.
#' @param Lambda Its d x d symmetric positive definite scale matrix; for
#'   d = 1 a single positive number.
#' @return An object of class `quarvel_invgamma` or `quarvel_invwishart`
#'   (and `quarvel_prior`) with `fitted = FALSE`.
#' @examples
#' invgamma_prior(shape = 2, scale = 1.5)
#' invwishart_prior(nu = 10, Lambda = diag(2))
#' @name user_priors
NULL

#' @rdname user_priors
#' @export
invgamma_prior <- function(shape, scale) {
  shape <- check_number(shape, "shape", 0)
  scale <- check_number(scale, "scale", 0)
  structure(list(model = "invgamma", shape = shape, scale = scale,
                 theta = c("log(shape)" = log(shape),
                           "log(scale)" = log(scale)),
                 fitted = FALSE),
            class = c("quarvel_invgamma", "quarvel_prior"))
}

#' @rdname user_priors
#' @export
invwishart_prior <- function(nu, Lambda) {
  if (is_number(Lambda)) Lambda <- matrix(Lambda, 1L, 1L)
  Lambda <- check_square_matrix(Lambda, "Lambda")
  d <- nrow(Lambda)
  check_spd(Lambda, "Lambda")
  nu <- check_number(nu, "nu", 2 * d + 2, expected = sprintf(
    "a single number greater than 2 * d + 2 = %d", 2L * d + 2L))
  structure(list(model = "invwishart", nu = nu, Lambda = Lambda, d = d,
                 fitted = FALSE),
            class = c("quarvel_invwishart", "quarvel_prior"))
}

#' Methods for fitted and given priors
#'
#' `print` shows the estimates on the natural scale and the optimiser's
#' outcome; `summary` adds a table of the unconstrained estimates with
#' their standard errors (and, for the shape, scale and \eqn{\nu}{nu}, standard
#' errors on the natural scale by the delta method); `coef` returns the
#' estimates \eqn{\theta}{theta} (or the natural-scale values with `type =
#' "natural"`) and `vcov` the inverse of the Hessian, the asymptotic
#' covariance matrix of \eqn{\theta}{theta}.
#'
#' @param x,object A prior from [fit_invgamma()], [fit_invwishart()],
#'   [invgamma_prior()] or [invwishart_prior()].
#' @param type `"theta"` (the unconstrained scale the optimiser works on) or
#'   `"natural"` (shape and scale; \eqn{\nu}{nu} and the elements of
#'   \eqn{\Lambda}{Lambda}).
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.quarvel_prior`; `coef` a named vector; `vcov` a matrix.
#' @examples
#' set.seed(2)
#' ss <- (1 / rgamma(100, 4, 3)) * rchisq(100, 3)
#' fit <- fit_invgamma(ss, n = 4)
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
    cat(sprintf("  prior df 2a = %s, prior variance b/a = %s\n",
                format(2 * x$shape, digits = digits),
                format(x$scale / x$shape, digits = digits)))
  } else {
    cat(sprintf("Inverse-Wishart prior (%s): nu = %s, d = %d, Lambda =\n",
                what, format(x$nu, digits = digits), nrow(x$Lambda)))
    print(x$Lambda, digits = digits)
  }
  if (isTRUE(x$fitted)) print_optimiser(x, digits)
  invisible(x)
}

print_optimiser <- function(x, digits) {
  status <- if (x$convergence == 0) "converged" else
    sprintf("did not converge (code %d)", x$convergence)
  cat(sprintf("  %s fit to %d groups %s; minimum %s after %s\n", x$method,
              x$ngroups, status, format(x$minimum, digits = digits + 3),
              counts_text(x$counts)))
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
  structure(list(prior = object, table = table, natural = natural),
            class = "summary.quarvel_prior")
}

# Natural-scale estimates with delta-method standard errors where the map
# is one-to-one in a single theta.
natural_table <- function(fit) {
  if (fit$model == "invgamma") {
    est <- c(shape = fit$shape, scale = fit$scale)
    se <- est * fit$se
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
  if (object$model == "invgamma")
    return(c(shape = object$shape, scale = object$scale))
  d <- nrow(object$Lambda)
  idx <- expand.grid(i = seq_len(d), j = seq_len(d))
  c(nu = object$nu,
    stats::setNames(as.vector(object$Lambda),
                    sprintf("Lambda[%d,%d]", idx$i, idx$j)))
}

#' @rdname prior_methods
#' @export
vcov.quarvel_prior <- function(object, ...) {
  if (!isTRUE(object$fitted))
    stop("a given prior has no covariance matrix", call. = FALSE)
  object$vcov
}
