# Argument checks shared by the exported functions.  Each one stops with a
# message that quotes the argument and says what was expected; all of them
# run before any native call, so that a native routine only ever sees
# arrays of the lengths it will read and write.

stop_arg <- function(name, expected) {
  stop(sprintf("'%s' must be %s", name, expected), call. = FALSE)
}

is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x)
}

# A single finite number in an open or closed interval.
check_number <- function(x, name, lower = -Inf, upper = Inf,
                         lower_open = TRUE, upper_open = TRUE,
                         expected = NULL) {
  ok <- is_number(x) && is.finite(x) &&
    (if (lower_open) x > lower else x >= lower) &&
    (if (upper_open) x < upper else x <= upper)
  if (!ok) {
    if (is.null(expected)) {
      expected <- "a single finite number"
      if (is.finite(lower))
        expected <- sprintf("%s %s %s", expected,
                            if (lower_open) "greater than" else "at least",
                            format(lower))
      if (is.finite(upper))
        expected <- sprintf("%s %s %s",
                            paste0(expected,
                                   if (is.finite(lower)) " and" else ""),
                            if (upper_open) "less than" else "at most",
                            format(upper))
    }
    stop_arg(name, expected)
  }
  as.double(x)
}

# A single whole number >= lower.
check_count <- function(x, name, lower = 0) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) x <- as.integer(x)
  ok <- is_number(x) && is.finite(x) && x == round(x) && x >= lower &&
    x <= .Machine$integer.max
  if (!ok)
    stop_arg(name, sprintf("a single whole number of at least %d", lower))
  as.integer(x)
}

# Whole numbers >= lower, of length 1 (recycled to `len`) or `len`.
check_counts <- function(x, name, len, lower) {
  # integers are whole and finite: their smallest value says the rest
  # (two passes, no vector of G logicals per condition)
  if (is.integer(x) && length(x) %in% c(1L, len) && !anyNA(x) &&
      (length(x) == 0L || min(x) >= lower))
    return(rep_len(as.integer(x), len))
  ok <- is.numeric(x) && length(x) %in% c(1L, len) && !anyNA(x) &&
    all(is.finite(x)) && all(x == round(x)) && all(x >= lower) &&
    all(x <= .Machine$integer.max)
  if (!ok)
    stop_arg(name, sprintf(
      "whole numbers of at least %.0f, one per group (%d) or a single one",
      as.double(lower), len))
  rep_len(as.integer(x), len)
}

check_finite_vector <- function(x, name, min_length = 1L) {
  if (!is.numeric(x) || is.matrix(x) || length(x) < min_length ||
      anyNA(x) || !all(is.finite(x)))
    stop_arg(name, sprintf("a numeric vector of at least %d finite values",
                           min_length))
  as.double(x)
}

check_fdr_levels <- function(x, name = "fdr") {
  if (!is.numeric(x) || length(x) < 1L || anyNA(x) || any(x <= 0) ||
      any(x >= 1))
    stop_arg(name, "a numeric vector of levels strictly between 0 and 1")
  as.double(x)
}

# An argument under its old name: it keeps working for one release, with a
# warning; given together with its new name it is an error.
renamed_arg <- function(value, old, new, new_given) {
  if (new_given)
    stop(sprintf("give '%s' only ('%s' is its old name)", new, old),
         call. = FALSE)
  warning(sprintf("argument '%s' is deprecated; use '%s'", old, new),
          call. = FALSE)
  value
}

check_trace <- function(trace) {
  check_count(trace, "trace", 0L)
}

# One of a few named choices, partially matched as match.arg() does; the
# default vector of choices (or NULL) stands for the first one.
check_choice <- function(x, name, choices) {
  if (is.null(x) || identical(x, choices)) return(choices[1])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x))
    pmatch(x, choices) else NA_integer_
  if (is.na(i))
    stop_arg(name, sprintf("one of %s",
                           paste0("\"", choices, "\"", collapse = ", ")))
  choices[i]
}

# .C passes no vector longer than an int can count, and the native routines
# take their sizes as ints: a size beyond that must stop here.
check_int_size <- function(size, name, expected) {
  if (!is.finite(size) || size > .Machine$integer.max)
    stop_arg(name, expected)
  invisible(size)
}

# The largest dimension d of the inverse-Wishart fit, the one place for
# this limit.  The fit's working memory grows as d^4, with its q x q
# Hessian (q = d(d + 1)/2 + 1), which the fit, its runs and R's copy of the
# .C arguments each hold: a few hundred MB at d = 64, more than 40 GB at
# d = 303 (where the Hessian no longer fits an int).  Its time grows
# faster still: at d = 48 a fit to 144 groups takes some 40 s, at d = 64
# minutes.  The replicate counts are held to what its likelihood can
# represent (see check_mv_reps).  Every fit, analysis and study that fits
# this prior is held to it.
IW_FIT_MAX_DIM <- 64L

check_mv_dim <- function(d, name) {
  if (d > IW_FIT_MAX_DIM)
    stop_arg(name, sprintf(paste(
      "%sat most %d for the inverse-Wishart fit (it is %d; the fit's",
      "working memory grows as d^4)"),
      if (name == "d") "" else "of dimension ", IW_FIT_MAX_DIM, d))
  invisible(d)
}

# The largest d of the inverse-gamma fit.  Its model takes d only as a
# factor of the degrees of freedom and its working memory does not grow
# with d; the limit keeps d x d, which the shared fit code forms for the
# covariance models, within an int.
IG_FIT_MAX_DIM <- 46340L

check_ig_dim <- function(d) {
  if (is_number(d) && is.finite(d) && d == round(d) && d > IG_FIT_MAX_DIM)
    stop_arg("d", sprintf("at most %d for the inverse-gamma fit (it is %s)",
                          IG_FIT_MAX_DIM, format(d)))
  check_count(d, "d", 1L)
}

# TRUE for a directory this session may write files into.
dir_writable <- function(dir) {
  unname(file.access(dir, 2L) == 0L)
}

# The inverse-Wishart likelihood of one group of n replicates with unit
# covariance, at the fits' start (theta = 0): finite when the likelihood's
# determinants, which grow with (n - 1)^d, can be represented at that size.
iw_start_finite <- function(n, d) {
  v <- .C(C_tloglik, double(mv_npar(d)), as.double(diag(d)), 1L,
          as.integer(d), as.integer(n), value = double(1), NAOK = TRUE)$value
  is.finite(v)
}

# Replicate counts for which the inverse-Wishart likelihood cannot be
# evaluated even on data of unit scale stop here, with the largest count
# that can (found by bisection); `finite` is the test of one count.
check_mv_reps <- function(nreps, d, name, what = "at most",
                          finite = iw_start_finite) {
  if (length(nreps) == 0L || finite(max(nreps), d))
    return(invisible(nreps))
  lo <- d + 1
  hi <- max(nreps)
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if (finite(mid, d)) lo <- mid else hi <- mid
  }
  stop_arg(name, sprintf(paste(
    "%s %.0f replicates for d = %d in the inverse-Wishart fit (beyond",
    "that its determinants overflow a double)"), what, lo, d))
}

# The optimiser code the fits take: 1 BFGS (vmmin), 0 Nelder-Mead (nmmin).
method_code <- function(method) {
  if (identical(method, "BFGS")) 1L else 0L
}

# A finite numeric square matrix; returns it as a double matrix.
check_square_matrix <- function(x, name, d = NULL) {
  if (!is.numeric(x) || !is.matrix(x) || nrow(x) != ncol(x) ||
      nrow(x) < 1L || anyNA(x) || !all(is.finite(x)))
    stop_arg(name, "a finite numeric square matrix")
  if (!is.null(d) && nrow(x) != d)
    stop_arg(name, sprintf("a %d x %d matrix", d, d))
  storage.mode(x) <- "double"
  x
}

check_invertible <- function(x, name) {
  if (rcond(x) < 1e-12)
    stop_arg(name, "an invertible matrix (it is singular or nearly so)")
  invisible(x)
}

# The factor V of a Wishart scale V'V: square and invertible.
check_wishart_factor <- function(V) {
  V <- check_square_matrix(V, "V")
  check_invertible(V, "V")
  V
}

# The inverse-Wishart nu of dimension d, which needs nu > 2d + 2.
check_iw_nu <- function(nu, d) {
  check_number(nu, "nu", 2 * d + 2,
               expected = sprintf("a single number greater than 2 * d + 2 = %d",
                                  2L * d + 2L))
}

# TRUE for a symmetric matrix, to a relative tolerance.
is_symmetric_matrix <- function(x, tol = 1e-8) {
  scale <- max(abs(x), 1e-300)
  all(abs(x - t(x)) <= tol * scale)
}

check_spd <- function(x, name) {
  if (!is_symmetric_matrix(x) || !is_positive_definite(x))
    stop_arg(name, "a symmetric positive definite matrix")
  invisible(x)
}

# Positive definite to working precision, by the one test that decides
# which groups' covariances are singular (positive_definite_flags).
is_positive_definite <- function(x) {
  d <- nrow(x)
  positive_definite_flags(array(x, c(d, d, 1L)), d, 1L)
}

# Positive definite to working precision, one flag per matrix of a stack of
# G matrices (d x d x G), in one native pass: every squared Cholesky pivot
# is more than d times the machine epsilon of its diagonal element (the
# share of a coordinate's variance not explained by the earlier ones, which
# rounding leaves at about that size when there is none).  Relative to each
# matrix's own scale: rescaling the coordinates changes no flag, and a
# covariance of full rank is kept unless its condition comes near the
# reciprocal of the machine epsilon, where its factorisation fails.
positive_definite_flags <- function(S, d, G) {
  if (G == 0L) return(logical(0))
  .Call(C_positive_definite_stack, as_double_array(S), as.integer(d),
        quarvel_threads())
}
