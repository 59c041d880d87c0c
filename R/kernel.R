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
  if (anyNA(A) || !all(is.finite(A)))
    stop_arg(name, "an array of finite values")
  storage.mode(A) <- "double"
  A
}

#' @rdname batch_matrix
#' @export
batch_chol <- function(A) {
  A <- check_stack(A, "A")
  d <- dim(A)[1]
  N <- dim(A)[3]
  r <- .C(C_rowchol, A, U = double(length(A)), as.integer(N), as.integer(d))
  array(r$U, dim(A))
}

#' @rdname batch_matrix
#' @export
batch_inv <- function(A) {
  A <- check_stack(A, "A")
  d <- dim(A)[1]
  N <- dim(A)[3]
  # .C hands the routine a copy of A, which it overwrites with LU factors.
  r <- .C(C_rowinv, A, Ainv = double(length(A)), as.integer(N), as.integer(d))
  array(r$Ainv, dim(A))
}

#' @rdname batch_matrix
#' @export
batch_prod <- function(left, right) {
  if (is.matrix(left)) left <- array(left, c(dim(left), 1L))
  if (is.matrix(right)) right <- array(right, c(dim(right), 1L))
  for (nm in c("left", "right")) {
    x <- get(nm)
    if (!is.numeric(x) || length(dim(x)) != 3L || any(dim(x)[1:2] < 1L))
      stop_arg(nm, "a numeric array of matrices (rows x columns x N)")
    if (anyNA(x) || !all(is.finite(x)))
      stop_arg(nm, "an array of finite values")
  }
  dl <- dim(left)
  dr <- dim(right)
  if (dl[2] != dr[1])
    stop_arg("right", sprintf("an array of matrices with %d rows (the columns of 'left')",
                              dl[2]))
  if (dl[3] != dr[3])
    stop_arg("right", sprintf("an array of %d matrices, as many as 'left'",
                              dl[3]))
  N <- dl[3]
  L <- t(matrix(as.double(left), dl[1] * dl[2], N))
  R <- t(matrix(as.double(right), dr[1] * dr[2], N))
  P <- prod_rows_native(L, R, N, dl[1], dl[2], dr[2])
  array(t(P), c(dl[1], dr[2], N))
}

#' @rdname batch_matrix
#' @export
batch_prod_rows <- function(left, right, nrow, ninner, ncol) {
  nrow <- check_count(nrow, "nrow", 1L)
  ninner <- check_count(ninner, "ninner", 1L)
  ncol <- check_count(ncol, "ncol", 1L)
  for (nm in c("left", "right")) {
    x <- get(nm)
    if (!is.numeric(x) || !is.matrix(x) || anyNA(x) || !all(is.finite(x)))
      stop_arg(nm, "a finite numeric matrix in the interleaved layout")
  }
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
  prod_rows_native(left, right, nrow(left), nrow, ninner, ncol)
}

prod_rows_native <- function(L, R, N, r, k, q) {
  res <- .C(C_rowprod, as.double(L), as.double(R), result = double(N * r * q),
            as.integer(N), as.integer(r), as.integer(k), as.integer(q))
  matrix(res$result, N, r * q)
}

#' Wishart draws
#'
#' Draws n Wishart matrices with `df` degrees of freedom by the Bartlett
#' decomposition, from R's generator (so `set.seed()` reproduces them).  The
#' scale is given either as the scale matrix \eqn{\Sigma}{Sigma} itself or as a
#' factor \eqn{V}{V} with scale \eqn{V^\top V}{V'V}; a scale matrix is factored
#' by the package's Cholesky routine, so both give the same draws for
#' \eqn{V}{V} = its upper Cholesky factor.
#'
#' @param n Number of draws (a whole number, 0 or more).
#' @param df Degrees of freedom, greater than d - 1.
#' @param scale A d x d symmetric positive definite scale matrix.
#' @param factor Instead of `scale`: a d x d finite matrix \eqn{V}{V}, the scale
#'   being \eqn{V^\top V}{V'V}.
#' @param layout `"array"` for a d x d x n array, `"rows"` for an n x d^2
#'   matrix whose row i holds draw i in column-major order.
#' @return The draws in the chosen layout.
#' @examples
#' set.seed(8)
#' W <- rwishart_array(3, df = 5, scale = diag(2))
#' W[, , 1]
#' set.seed(8)
#' rwishart_array(3, df = 5, scale = diag(2), layout = "rows")[1, ]
#' @export
rwishart_array <- function(n, df, scale = NULL, factor = NULL,
                           layout = c("array", "rows")) {
  layout <- check_choice(layout, "layout", c("array", "rows"))
  n <- check_count(n, "n", 0L)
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
  }
  check_int_size(as.double(n) * d * d, "n", sprintf(
    "at most %.0f draws of dimension %d", floor(.Machine$integer.max / (as.double(d) * d)), d))
  df <- check_number(df, "df", d - 1,
                     expected = sprintf("a single number greater than d - 1 = %d",
                                        d - 1L))
  code <- if (layout == "array") 0L else 1L
  r <- .C(C_rwishartns, n, df, as.integer(d), as.double(V), code,
          W = double(n * d * d))
  if (layout == "array") array(r$W, c(d, d, n)) else matrix(r$W, n, d * d)
}
