# Batched small-matrix routines and Wishart draws for R users.

#' Batched Cholesky factors, inverses and products of small matrices
#'
#' The package's matrix kernel applied to many small matrices in one call.
#' `batch_chol()` returns the upper-triangular Cholesky factor \eqn{U}{U}
#' (\eqn{A = U^\top U}{A = U'U}) of each matrix, reading only its upper
#' triangle; `batch_inv()` the inverse of each matrix, by an LU decomposition
#' with implicit pivoting (a zero pivot is replaced by 1e-20, so a singular
#' matrix gives huge entries rather than an error); `batch_prod()` the products
#' of corresponding pairs.  The results are those of the native entries
#' `rowchol`, `rowinv` and `rowprod`; the input arrays are not changed.
#'
#' Stacked matrices are d x d x N arrays (matrix b is `A[, , b]`).
#' `batch_prod_rows()` works on the interleaved layout: a family of N
#' matrices of r rows and q columns is an N x (r q) matrix whose row b holds
#' matrix b in column-major order.
#'
#' @param A A d x d x N numeric array of finite values (a d x d matrix is
#'   taken as N = 1).  For `batch_chol()` each matrix should be symmetric
#'   positive definite: a negative pivot leaves `NaN` on the diagonal.
#' @param left,right For `batch_prod()`: r x k x N and k x q x N arrays.  For
#'   `batch_prod_rows()`: N x (r k) and N x (k q) matrices.
#' @param nrow,ninner,ncol The sizes r, k and q of the interleaved factors.
#' @return `batch_chol()`, `batch_inv()`: a d x d x N array.  `batch_prod()`:
#'   an r x q x N array.  `batch_prod_rows()`: an N x (r q) matrix.
#' @examples
#' A <- array(c(4, 2, 2, 5, 9, 3, 3, 2), c(2, 2, 2))
#' U <- batch_chol(A)
#' U[, , 1]
#' batch_inv(A)[, , 2] %*% A[, , 2]
#' P <- batch_prod(A, batch_inv(A))
#' round(P[, , 1], 12)
#' # the interleaved form: two 1 x 2 times 2 x 1 products
#' batch_prod_rows(matrix(c(1, 3, 2, 4), 2), matrix(c(5, 7, 6, 8), 2),
#'                 nrow = 1, ninner = 2, ncol = 1)
#' @name batch_matrix
NULL

check_stack <- function(A, name) {
  if (is.matrix(A)) A <- array(A, c(dim(A), 1L))
  if (!is.numeric(A) || length(dim(A)) != 3L || dim(A)[1] != dim(A)[2] ||
      dim(A)[1] < 1L)
    stop_arg(name, "a d x d x N numeric array (or a d x d matrix)")
  A <- as_double_array(A)
  if (has_nonfinite(A)) stop_arg(name, "an array of finite values")
  A
}

# x with double storage, its attributes kept; no copy when it has them.
as_double_array <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# One pass of native code over a double vector: NA, NaN or infinite?  (No
# logical vector of x's length is formed, as is.finite() would.)
has_nonfinite <- function(x) {
  .Call(C_any_nonfinite, x)
}

#' @rdname batch_matrix
#' @export
batch_chol <- function(A) {
  A <- check_stack(A, "A")
  .Call(C_batch_chol_stack, A)
}

#' @rdname batch_matrix
#' @export
batch_inv <- function(A) {
  A <- check_stack(A, "A")
  # the native side inverts a copy: A, which rowinv would overwrite with
  # its LU factors, is left as it is
  .Call(C_batch_inv_stack, A)
}

#' @rdname batch_matrix
#' @export
batch_prod <- function(left, right) {
  if (is.matrix(left)) left <- array(left, c(dim(left), 1L))
  if (is.matrix(right)) right <- array(right, c(dim(right), 1L))
  check_factor_stack <- function(x, nm) {
    if (!is.numeric(x) || length(dim(x)) != 3L || any(dim(x)[1:2] < 1L))
      stop_arg(nm, "a numeric array of matrices (rows x columns x N)")
    as_double_array(x)
  }
  left <- check_factor_stack(left, "left")
  right <- check_factor_stack(right, "right")
  dl <- dim(left)
  dr <- dim(right)
  if (dl[2] != dr[1])
    stop_arg("right", sprintf(
      "an array of matrices with %d rows (the columns of 'left')", dl[2]))
  if (dl[3] != dr[3])
    stop_arg("right", sprintf("an array of %d matrices, as many as 'left'",
                              dl[3]))
  # the native side checks each pair for finite values as it reads it, and
  # returns the number of the argument that has another value instead
  P <- .Call(C_batch_prod_stack, left, right)
  if (is.integer(P))
    stop_arg(c("left", "right")[P], "an array of finite values")
  P
}

#' @rdname batch_matrix
#' @export
batch_prod_rows <- function(left, right, nrow, ninner, ncol) {
  nrow <- check_count(nrow, "nrow", 1L)
  ninner <- check_count(ninner, "ninner", 1L)
  ncol <- check_count(ncol, "ncol", 1L)
  check_rows <- function(x, nm) {
    if (!is.numeric(x) || !is.matrix(x))
      stop_arg(nm, "a finite numeric matrix in the interleaved layout")
    as_double_array(x)
  }
  left <- check_rows(left, "left")
  right <- check_rows(right, "right")
  # sizes whose products overflow an int cannot describe any R matrix
  sizes_ok <- as.double(nrow) * ninner <= .Machine$integer.max &&
    as.double(ninner) * ncol <= .Machine$integer.max &&
    as.double(nrow) * ncol <= .Machine$integer.max
  if (!sizes_ok)
    stop(paste("'nrow', 'ninner' and 'ncol' must be small enough for their",
               "pairwise products to fit an int"), call. = FALSE)
  check_int_size(as.double(nrow(left)) * nrow * ncol, "left", paste(
    "a matrix of fewer rows: the products would have more values than an",
    "int can count"))
  if (ncol(left) != nrow * ninner)
    stop_arg("left", sprintf("a matrix of nrow * ninner = %d columns",
                             nrow * ninner))
  if (ncol(right) != ninner * ncol)
    stop_arg("right", sprintf("a matrix of ninner * ncol = %d columns",
                              ninner * ncol))
  if (nrow(right) != nrow(left))
    stop_arg("right", "a matrix with as many rows (matrices) as 'left'")
  # finite values are checked natively, as for batch_prod()
  P <- .Call(C_batch_prod_interleaved, left, right, c(nrow, ninner, ncol))
  if (is.integer(P))
    stop_arg(c("left", "right")[P],
             "a finite numeric matrix in the interleaved layout")
  P
}

#' Wishart draws
#'
#' Draws `ndraws` Wishart matrices with `df` degrees of freedom by the
#' Bartlett decomposition, from R's generator (so `set.seed()` reproduces
#' them).  The scale is given either as the scale matrix \eqn{\Sigma}{Sigma}
#' itself or as a factor \eqn{V}{V} with scale \eqn{V^\top V}{V'V}; a
#' scale matrix is factored by the package's Cholesky routine, so both give
#' the same draws for \eqn{V}{V} = its upper Cholesky factor.
#'
#' Draws of a scale near the largest double (such as `1e308 * diag(d)`)
#' overflow: they are returned with their `Inf` or `NaN` entries and a
#' warning that counts them.  A `factor` whose scale \eqn{V^\top V}{V'V}
#' itself overflows (such as `1e200 * diag(d)`) is refused before
#' anything is drawn.
#'
#' @param ndraws Number of draws (a whole number, 0 or more).
#' @param df Degrees of freedom, greater than d - 1.
#' @param scale A d x d symmetric positive definite scale matrix.
#' @param factor Instead of `scale`: a d x d finite matrix \eqn{V}{V}, the
#'   scale being \eqn{V^\top V}{V'V} (whose entries must be finite too).
#' @param layout `"array"` for a d x d x ndraws array, `"rows"` for an
#'   ndraws x d^2 matrix whose row i holds draw i in column-major order.
#' @param n Deprecated name of `ndraws` (`n` is the replicate count
#'   elsewhere in the package); it still works, with a warning.
#' @return The draws in the chosen layout.
#' @examples
#' set.seed(8)
#' W <- rwishart_array(3, df = 5, scale = diag(2))
#' W[, , 1]
#' set.seed(8)
#' rwishart_array(3, df = 5, scale = diag(2), layout = "rows")[1, ]
#' @export
rwishart_array <- function(ndraws, df, scale = NULL, factor = NULL,
                           layout = c("array", "rows"), n) {
  if (!missing(n)) {
    if (!missing(ndraws))
      stop("give 'ndraws' only ('n' is its deprecated name)", call. = FALSE)
    warning("'n' is deprecated in rwishart_array(): use 'ndraws'",
            call. = FALSE)
    ndraws <- n
  }
  layout <- check_choice(layout, "layout", c("array", "rows"))
  ndraws <- check_count(ndraws, "ndraws", 0L)
  if (is.null(scale) == is.null(factor))
    stop("give exactly one of 'scale' and 'factor'", call. = FALSE)
  if (!is.null(scale)) {
    if (is_number(scale)) scale <- matrix(scale, 1L, 1L)
    scale <- check_square_matrix(scale, "scale")
    check_spd(scale, "scale")
    d <- nrow(scale)
    V <- .C(C_chol, scale, U = double(d * d), as.integer(d))$U
  } else {
    if (is_number(factor)) factor <- matrix(factor, 1L, 1L)
    V <- check_square_matrix(factor, "factor")
    d <- nrow(V)
    check_factor_scale(V)
  }
  check_int_size(as.double(ndraws) * d * d, "ndraws", sprintf(
    "at most %.0f draws of dimension %d",
    floor(.Machine$integer.max / (as.double(d) * d)), d))
  df <- check_number(df, "df", d - 1, expected = sprintf(
    "a single number greater than d - 1 = %d", d - 1L))
  code <- if (layout == "array") 0L else 1L
  W <- .Call(C_wishart_draws, ndraws, df, matrix(as.double(V), d, d), code)
  if (has_nonfinite(W)) warn_nonfinite_draws(W, layout, d, df)
  W
}

# A factor whose scale V'V has an entry beyond the largest double gives
# draws that overflow, whatever is drawn: refused before drawing.
check_factor_scale <- function(V) {
  big <- which(!is.finite(colSums(V^2)))
  if (length(big))
    stop_arg("factor", sprintf(paste(
      "a factor whose scale V'V is finite (column %d's sum of squares",
      "exceeds the largest double): rescale it"), big[1L]))
  invisible()
}

# Draws whose entries overflowed (Inf, or NaN from Inf - Inf) are kept,
# with a warning that counts them.
warn_nonfinite_draws <- function(W, layout, d, df) {
  by_draw <- if (layout == "array") matrix(W, d * d) else t(W)
  bad <- sum(colSums(!is.finite(by_draw)) > 0)
  warning(sprintf(paste(
    "%d of %d draws have entries beyond the range of a double (Inf or NaN):",
    "the scale is too large for df = %g; rescale it"), bad, ncol(by_draw),
    df), call. = FALSE)
}
