# Dense matrix kernel through .C: Cholesky factor, determinant, inverse and
# the batched entries, against base R and worked numbers.

# The replacement for non-finite results: the double with bit pattern 5.
replacement <- readBin(as.raw(c(5, 0, 0, 0, 0, 0, 0, 0)), "double",
                       endian = "little")
sentinel <- -777

qv_chol <- function(A, U = rep(sentinel, length(A))) {
  n <- as.integer(sqrt(length(A)))
  .C("chol", as.double(A), U = as.double(U), n, PACKAGE = "Quarvel",
     NAOK = TRUE)$U
}
qv_det <- function(A, U = rep(sentinel, max(length(A), 1)), n = NULL) {
  if (is.null(n)) n <- as.integer(sqrt(length(A)))
  r <- .C("tdet", as.double(A), U = as.double(U), as.integer(n),
          value = sentinel, PACKAGE = "Quarvel", NAOK = TRUE)
  list(value = r$value, U = r$U)
}
qv_matinv <- function(A) {
  n <- as.integer(sqrt(length(A)))
  r <- .C("matinv", A = as.double(A), Ainv = rep(sentinel, length(A)), n,
          PACKAGE = "Quarvel", NAOK = TRUE)
  list(inverse = r$Ainv, factors = r$A)
}

random_spd <- function(n) {
  X <- matrix(rnorm(n * (n + 2)), n + 2, n)
  crossprod(X) + diag(0.1, n)
}

test_that("chol and tdet agree with base R on random SPD matrices", {
  set.seed(101)
  for (n in 1:6) for (rep in 1:3) {
    A <- random_spd(n)
    U <- matrix(qv_chol(A), n)
    expect_equal(U, chol(A), tolerance = 1e-12)
    expect_identical(U[lower.tri(U)], rep(0, n * (n - 1) / 2))
    expect_equal(qv_det(A)$value, det(A), tolerance = 1e-12)
  }
})

test_that("chol reads only the upper triangle", {
  set.seed(102)
  A <- random_spd(4)
  B <- A
  B[lower.tri(B)] <- c(NaN, Inf, -1e300, 5, 0, 7)
  expect_identical(qv_chol(B), qv_chol(A))
  expect_identical(qv_det(B)$value, qv_det(A)$value)
})

test_that("chol and tdet worked examples, including non-finite replacement", {
  cases <- list(
    list(A = c(4, 2, 2, 5), U = c(2, 0, 1, 2), det = 16),
    # negative pivot: NaN diagonal, replaced determinant
    list(A = c(1, 2, 2, 1), U = c(1, 0, 2, NaN), det = replacement),
    # zero pivot: replaced off-diagonal element, determinant 0
    list(A = c(0, 1, 1, 1), U = c(0, 0, replacement, 1), det = 0),
    # overflowing determinant
    list(A = c(1e200, 0, 0, 1e200), U = c(1e200^0.5, 0, 0, 1e200^0.5),
         det = replacement)
  )
  for (case in cases) {
    expect_identical(qv_chol(case$A), case$U)
    expect_identical(qv_det(case$A)$value, case$det)
  }
})

test_that("a negative pivot replaces the rest of its row of the factor", {
  # Rows (1 2 0), (2 1 1), (0 1 3): the second pivot is 1 - 4 < 0.
  A <- c(1, 2, 0, 2, 1, 1, 0, 1, 3)
  U <- matrix(qv_chol(A), 3)
  expect_true(is.nan(U[2, 2]))
  expect_identical(U[2, 3], replacement)
  expect_identical(U[3, 3], 3^0.5) # the replacement squares to 0
  expect_identical(qv_det(A)$value, replacement)
})

test_that("chol takes roots as the power 0.5", {
  # Many 2x2 diagonal blocks: each diagonal element of a factor is
  # pow(a, 0.5), which is not always the bits of sqrt(a).
  set.seed(107)
  a <- exp(runif(40000, -30, 30))
  A <- as.vector(rbind(a[c(TRUE, FALSE)], 0, 0, a[c(FALSE, TRUE)]))
  U <- .C("rowchol", A, U = double(length(A)), length(A) %/% 4L, 2L,
          PACKAGE = "Quarvel", NAOK = TRUE)$U
  expect_identical(U[A != 0], a^0.5)
})

test_that("chol accumulates each sum before subtracting it", {
  # With p = 2^27: s = p^2 + 1 rounds to p^2, so A(2,2) - s = 4 exactly;
  # subtracting term by term would give 3.  Likewise for A(2,3) and A(3,3).
  p <- 2^27
  A <- matrix(c(1, 0, p, p,
                0, 1, 1, 1,
                p, 1, p^2 + 4, p^2 + 4,
                p, 1, p^2 + 4, p^2 + 8), 4, byrow = TRUE)
  expected <- matrix(c(1, 0, p, p,
                       0, 1, 1, 1,
                       0, 0, 2, 2,
                       0, 0, 0, 2), 4, byrow = TRUE)
  expect_identical(qv_chol(A), as.vector(expected))
})

test_that("tdet of order 1 reads A(0,0) only; order 0 gives 0", {
  cases <- list(list(a = -3, det = -3), list(a = NaN, det = replacement),
                list(a = -Inf, det = replacement))
  for (case in cases) {
    r <- qv_det(case$a)
    expect_identical(r$value, case$det)
    expect_identical(r$U, sentinel)
  }
  r <- qv_det(5, n = 0L)
  expect_identical(r$value, 0)
  expect_identical(r$U, sentinel)
})

test_that("matinv agrees with base R's solve on random general matrices", {
  set.seed(103)
  for (n in 1:6) for (rep in 1:3) {
    M <- matrix(rnorm(n * n), n)
    expect_equal(matrix(qv_matinv(M)$inverse, n), solve(M),
                 tolerance = 1e-10)
  }
})

test_that("matinv worked examples, and the factors left in A", {
  cases <- list(
    list(A = c(2, 1, 1000, 1), factors = c(1, 2, 1, 998),
         inverse = c(-1, 1, 1000, -2) / 998),
    list(A = c(1, -1, 1, 1), factors = c(-1, -1, 1, 2),
         inverse = c(0.5, 0.5, -0.5, 0.5)),
    list(A = c(4, 2, 2, 5), factors = c(4, 0.5, 2, 4),
         inverse = c(0.3125, -0.125, -0.125, 0.25)),
    list(A = 4, factors = 4, inverse = 0.25)
  )
  for (case in cases) {
    r <- qv_matinv(case$A)
    expect_identical(r$factors, case$factors)
    expect_equal(r$inverse, as.vector(case$inverse), tolerance = 1e-14)
  }
})

test_that("a singular matrix inverts to finite entries of order 1e20", {
  r <- qv_matinv(c(1, 2, 2, 4))
  expect_true(all(is.finite(r$inverse)))
  expect_equal(r$inverse, c(-2e20, 1e20, 1e20, -5e19), tolerance = 1e-15)
  expect_identical(qv_matinv(0)$inverse, 1 / 1e-20)
})

test_that("rowchol: power 0.5 for d = 1, chol of each block for d >= 2", {
  a <- c(4, 9, 2, 0, -1, 1e-300, 7.3)
  U <- .C("rowchol", a, U = rep(sentinel, 7), 7L, 1L, PACKAGE = "Quarvel",
          NAOK = TRUE)$U
  expect_identical(U, a^0.5)
  expect_identical(U[1:2], c(2, 3))

  set.seed(104)
  for (d in 2:4) {
    blocks <- lapply(1:3, function(b) random_spd(d))
    blocks[[2]][2, 2] <- -1 # a block that is not positive definite
    A <- unlist(blocks)
    U <- .C("rowchol", A, U = rep(sentinel, length(A)), 3L, d,
            PACKAGE = "Quarvel", NAOK = TRUE)$U
    expect_identical(U, unlist(lapply(blocks, qv_chol)))
  }
})

test_that("rowinv: reciprocals for d = 1, matinv of each block for d >= 2", {
  r <- .C("rowinv", A = c(4, 0.5, 0), Ainv = rep(sentinel, 3), 3L, 1L,
          PACKAGE = "Quarvel", NAOK = TRUE)
  expect_identical(r$Ainv, c(0.25, 2, Inf))
  expect_identical(r$A, c(4, 0.5, 0))

  set.seed(105)
  for (d in 2:4) {
    blocks <- lapply(1:3, function(b) matrix(rnorm(d * d), d))
    r <- .C("rowinv", A = unlist(blocks), Ainv = rep(sentinel, 3 * d * d),
            3L, d, PACKAGE = "Quarvel", NAOK = TRUE)
    single <- lapply(blocks, qv_matinv)
    expect_identical(r$Ainv, unlist(lapply(single, `[[`, "inverse")))
    expect_identical(r$A, unlist(lapply(single, `[[`, "factors")))
  }
})

test_that("rowchol and rowinv write nothing for d = 0 or N = 0", {
  sizes <- list(c(2L, 0L), c(0L, 2L))
  for (entry in c("rowchol", "rowinv")) for (size in sizes) {
    r <- .C(entry, A = c(4, 1, 1, 4), out = rep(sentinel, 4), size[1],
            size[2], PACKAGE = "Quarvel", NAOK = TRUE)
    expect_identical(r$out, rep(sentinel, 4))
    expect_identical(r$A, c(4, 1, 1, 4))
  }
})

test_that("a negative order writes nothing", {
  # The square of the order must not become a count of elements.
  for (entry in c("chol", "matinv")) {
    r <- .C(entry, A = c(4, 1, 1, 4), out = rep(sentinel, 4), -2L,
            PACKAGE = "Quarvel")
    expect_identical(r$out, rep(sentinel, 4))
    expect_identical(r$A, c(4, 1, 1, 4))
  }
  expect_identical(qv_det(c(4, 1, 1, 4), n = -2L)$value, 0)
})

rowprod <- function(left, right, N, r, k, q,
                    out = rep(sentinel, max(N * r * q, 1))) {
  .C("rowprod", as.double(left), as.double(right), result = as.double(out),
     as.integer(N), as.integer(r), as.integer(k), as.integer(q),
     PACKAGE = "Quarvel", NAOK = TRUE)$result
}

test_that("rowprod multiplies interleaved matrices", {
  # Left factors (1 2) and (3 4), right factors (5 6)' and (7 8)'.
  expect_identical(rowprod(c(1, 3, 2, 4), c(5, 7, 6, 8), 2, 1, 2, 1),
                   c(17, 53))
  # N = 1 is the ordinary product; r = k = q = 1 the elementwise product.
  L <- matrix(c(1, -2, 3, 0.5, 4, -1), 2)
  R <- matrix(c(2, 1, 0, -1, 3, 5), 3)
  expect_identical(rowprod(L, R, 1, 2, 3, 2), as.vector(L %*% R))
  expect_identical(rowprod(1:4, c(2, 0.5, -1, 3), 4, 1, 1, 1),
                   c(2, 1, -3, 12))

  set.seed(106)
  N <- 5; r <- 3; k <- 4; q <- 2
  left <- matrix(rnorm(N * r * k), N)  # row b holds matrix b
  right <- matrix(rnorm(N * k * q), N)
  result <- matrix(rowprod(left, right, N, r, k, q), N)
  for (b in 1:N) {
    expected <- matrix(left[b, ], r) %*% matrix(right[b, ], k)
    expect_equal(result[b, ], as.vector(expected), tolerance = 1e-14)
  }
})

test_that("rowprod: k = 0 gives zeros; N, r or q = 0 writes nothing", {
  expect_identical(rowprod(double(0), double(0), 2, 2, 0, 1), c(0, 0, 0, 0))
  for (size in list(c(0, 2, 2, 2), c(2, 0, 2, 2), c(2, 2, 2, 0))) {
    out <- rowprod(rep(1, 8), rep(1, 8), size[1], size[2], size[3], size[4],
                   out = rep(sentinel, 8))
    expect_identical(out, rep(sentinel, 8))
  }
})
