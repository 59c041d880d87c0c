# The batched matrix routines and Wishart draws for R users: the results of
# the native entries, in the layouts documented.

random_spd_stack <- function(d, N) {
  A <- array(0, c(d, d, N))
  for (b in seq_len(N)) {
    X <- matrix(rnorm(d * (d + 2)), d + 2)
    A[, , b] <- crossprod(X) + diag(d)
  }
  A
}

test_that("batched Cholesky factors and inverses agree with base R", {
  set.seed(21)
  for (d in 1:4) {
    A <- random_spd_stack(d, 5)
    U <- batch_chol(A)
    Ainv <- batch_inv(A)
    for (b in 1:5) {
      Ab <- matrix(A[, , b], d)
      expect_equal(matrix(U[, , b], d), chol(Ab), tolerance = 1e-12)
      expect_equal(matrix(Ainv[, , b], d), solve(Ab), tolerance = 1e-10)
    }
    expect_identical(U, array(.C("rowchol", as.double(A), U = double(length(A)),
                                 5L, as.integer(d), PACKAGE = "Quarvel")$U,
                              dim(A)))
  }
  A <- random_spd_stack(3, 2)
  keep <- A
  batch_inv(A)
  expect_identical(A, keep)    # the input is not overwritten
  expect_identical(dim(batch_chol(A[, , 1])), c(3L, 3L, 1L))
})

test_that("batched products agree with %*% in both layouts", {
  set.seed(22)
  L <- array(rnorm(2 * 3 * 4), c(2, 3, 4))
  R <- array(rnorm(3 * 5 * 4), c(3, 5, 4))
  P <- batch_prod(L, R)
  expect_identical(dim(P), c(2L, 5L, 4L))
  for (b in 1:4) expect_equal(P[, , b], L[, , b] %*% R[, , b])
  Lr <- t(matrix(L, 6, 4))
  Rr <- t(matrix(R, 15, 4))
  Pr <- batch_prod_rows(Lr, Rr, nrow = 2, ninner = 3, ncol = 5)
  expect_identical(Pr, t(matrix(P, 10, 4)))
  expect_identical(batch_prod_rows(matrix(c(1, 3, 2, 4), 2),
                                   matrix(c(5, 7, 6, 8), 2), 1, 2, 1),
                   matrix(c(17, 53), 2))
})

test_that("Wishart draws are the native draws in either layout", {
  Sigma <- matrix(c(2, 0.3, 0.3, 1), 2)
  set.seed(23)
  W <- rwishart_array(4, df = 6, scale = Sigma)
  set.seed(23)
  Wr <- rwishart_array(4, df = 6, scale = Sigma, layout = "rows")
  set.seed(23)
  Wf <- rwishart_array(4, df = 6, factor = chol(Sigma))
  set.seed(23)
  U <- .C("chol", Sigma, U = double(4), 2L, PACKAGE = "Quarvel")$U
  ref <- .C("rwishartns", 4L, 6, 2L, U, 0L, W = double(16),
            PACKAGE = "Quarvel")$W
  expect_identical(W, array(ref, c(2, 2, 4)))
  expect_identical(Wr, t(matrix(ref, 4, 4)))
  expect_equal(Wf, W, tolerance = 1e-14)
  expect_identical(dim(rwishart_array(0, 3, scale = diag(2))), c(2L, 2L, 0L))
  # the mean of the law is df * Sigma
  set.seed(24)
  many <- rwishart_array(4000, df = 6, scale = Sigma)
  expect_equal(apply(many, 1:2, mean), 6 * Sigma, tolerance = 0.05)
})
