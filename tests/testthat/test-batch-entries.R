# The R entries of the batched kernel and of the Wishart draws against the
# plain forms they replace: the same numbers, bit for bit.

# One Wishart draw in the plain form: B filled row by row from the
# generator (gamma for the diagonal, then normals), C = B V and C'C with
# every term of every sum, in index order.
plain_wishart <- function(nu, V) {
  d <- nrow(V)
  B <- matrix(0, d, d)
  for (j in seq_len(d)) {
    B[j, j] <- rgamma(1, shape = (nu - (j - 1)) * 0.5, scale = 2)^0.5
    for (l in seq_len(d - j)) B[j, j + l] <- rnorm(1)
  }
  loop_product <- function(X, Y) {
    Z <- matrix(0, nrow(X), ncol(Y))
    for (i in seq_len(nrow(X))) for (j in seq_len(ncol(Y))) {
      s <- 0
      for (l in seq_len(ncol(X))) s <- s + X[i, l] * Y[l, j]
      Z[i, j] <- s
    }
    Z
  }
  C <- loop_product(B, V)
  loop_product(t(C), C)
}

test_that("batched Wishart draws are the plain draws for any shape of factor", {
  set.seed(31)
  factors <- list()
  for (d in 1:8) {
    S <- crossprod(matrix(rnorm(d * (d + 2)), d + 2)) + diag(d)
    factors[[length(factors) + 1]] <- chol(S)                     # triangular
    factors[[length(factors) + 1]] <- matrix(rnorm(d * d), d)     # full
  }
  factors[[length(factors) + 1]] <- diag(3) * 1e200      # C'C overflows
  factors[[length(factors) + 1]] <- diag(3) * 1.7e308    # so does C: NaN
  factors[[length(factors) + 1]] <- -chol(diag(2) + 0.5)   # negative zeros
  for (V in factors) {
    d <- nrow(V)
    nu <- d + 1.5
    set.seed(32)
    ref <- lapply(1:3, function(i) plain_wishart(nu, V))
    stacked <- array(unlist(ref), c(d, d, 3))
    if (V[1, 1] > 1e300) expect_true(anyNA(stacked))
    if (any(!is.finite(colSums(V^2)))) {
      # rwishart_array() refuses a factor whose scale overflows
      expect_error(rwishart_array(3, df = nu, factor = V),
                   "'factor' must be a factor whose scale V'V is finite")
    } else {
      set.seed(32)
      expect_identical(rwishart_array(3, df = nu, factor = V), stacked)
      set.seed(32)
      expect_identical(rwishart_array(3, df = nu, factor = V,
                                      layout = "rows"),
                       t(matrix(stacked, d * d, 3)))
    }
    set.seed(32)
    W <- .C("rwishartns", 3L, nu, d, V, 1L, W = double(3 * d * d),
            PACKAGE = "Quarvel")$W
    expect_identical(W, as.vector(t(matrix(stacked, d * d, 3))))
  }
})

test_that("the draws' old argument name still works, with a warning", {
  set.seed(33)
  W <- rwishart_array(ndraws = 2, df = 4, scale = diag(2))
  set.seed(33)
  expect_warning(Wn <- rwishart_array(n = 2, df = 4, scale = diag(2)),
                 "'n' is deprecated in rwishart_array\\(\\): use 'ndraws'")
  expect_identical(Wn, W)
  expect_error(rwishart_array(2, n = 2, df = 4, scale = diag(2)),
               "give 'ndraws' only")
})

test_that("batched entries give the kernel's numbers without the copies", {
  set.seed(34)
  for (d in 1:5) {
    N <- 7L
    A <- stats::rWishart(N, d + 2, diag(d))
    keep <- A
    ref_chol <- .C("rowchol", as.double(A), U = double(length(A)), N, d,
                   PACKAGE = "Quarvel")$U
    ref_inv <- .C("rowinv", as.double(A), Ainv = double(length(A)), N, d,
                  PACKAGE = "Quarvel")$Ainv
    expect_identical(batch_chol(A), array(ref_chol, dim(A)))
    expect_identical(batch_inv(A), array(ref_inv, dim(A)))
    expect_identical(A, keep)
    # products in the stacked layout: the interleaved entry, transposed
    L <- array(rnorm(2 * d * N), c(2, d, N))
    plain <- .C("rowprod", as.double(t(matrix(L, 2 * d, N))),
                as.double(t(matrix(A, d * d, N))), result = double(2 * d * N),
                N, 2L, d, d, PACKAGE = "Quarvel")$result
    expect_identical(batch_prod(L, A),
                     array(t(matrix(plain, N, 2 * d)), c(2, d, N)))
  }
  # the interleaved entry against rowprod itself, for several shapes
  for (sz in list(c(1, 1, 1), c(2, 3, 4), c(3, 1, 2), c(4, 4, 1))) {
    N <- 9L
    Lr <- matrix(rnorm(N * sz[1] * sz[2]), N)
    Rr <- matrix(rnorm(N * sz[2] * sz[3]), N)
    ref <- .C("rowprod", Lr, Rr, result = double(N * sz[1] * sz[3]), N,
              as.integer(sz[1]), as.integer(sz[2]), as.integer(sz[3]),
              PACKAGE = "Quarvel")$result
    expect_identical(batch_prod_rows(Lr, Rr, sz[1], sz[2], sz[3]),
                     matrix(ref, N))
  }
  # a value that is not finite names its argument, left before right
  L <- array(1, c(2, 2, 3))
  R <- array(1, c(2, 2, 3))
  R[2, 2, 1] <- NA
  expect_error(batch_prod(L, R), "'right' must be an array of finite values")
  L[1, 1, 3] <- Inf
  expect_error(batch_prod(L, R), "'left' must be an array of finite values")
  expect_error(batch_prod_rows(matrix(1, 2, 2), matrix(c(1, NaN), 2, 2),
                               1, 2, 1),
               "'right' must be a finite numeric matrix")
  # integer input, and empty stacks
  Ai <- array(c(4L, 2L, 2L, 5L), c(2, 2, 1))
  expect_identical(batch_chol(Ai), batch_chol(Ai + 0))
  expect_identical(dim(batch_inv(array(0, c(3, 3, 0)))), c(3L, 3L, 0L))
  expect_identical(dim(batch_prod(array(0, c(2, 3, 0)), array(0, c(3, 1, 0)))),
                   c(2L, 1L, 0L))
  expect_error(batch_chol(array(c(1, NaN, 0, 1), c(2, 2, 1))),
               "'A' must be an array of finite values")
  expect_error(batch_prod_rows(matrix(c(1, Inf), 1), matrix(1, 1, 2), 1, 2, 1),
               "'left' must be a finite numeric matrix")
})
