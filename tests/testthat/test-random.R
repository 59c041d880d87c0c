# Random variates through .C against R's own generators with the same seed,
# and Wishart draws against a reconstruction of Bartlett's decomposition in
# the library's order of generator calls.

sentinel <- -777

# Runs expr with .Random.seed of the global environment restored afterwards.
with_seed <- function(seed, expr) {
  withr::with_preserve_seed({
    set.seed(seed)
    expr
  })
}
current_seed <- function() get(".Random.seed", envir = globalenv())

rnormns <- function(n, out = rep(sentinel, max(n, 1))) {
  .C("rnormns", as.integer(n), x = as.double(out), PACKAGE = "Quarvel")$x
}
rgammans <- function(n, shape, scale, out = rep(sentinel, max(n, 1))) {
  .C("rgammans", as.integer(n), as.double(shape), as.double(scale),
     x = as.double(out), PACKAGE = "Quarvel")$x
}

# One Wishart draw with nu degrees of freedom and scale t(V) %*% V: per row
# of the Bartlett factor one chi-square (as a gamma draw) for the diagonal,
# then the normals to its right.  The products are summed in index order.
wishart_reference <- function(nu, V) {
  d <- nrow(V)
  B <- matrix(0, d, d)
  for (j in seq_len(d)) {
    B[j, j] <- rgamma(1, shape = (nu - (j - 1)) * 0.5, scale = 2)^0.5
    for (l in seq_len(d - j)) B[j, j + l] <- rnorm(1)
  }
  ordered_product <- function(X, Y) {
    Z <- matrix(0, nrow(X), ncol(Y))
    for (i in seq_len(nrow(X))) for (j in seq_len(ncol(Y))) {
      s <- 0
      for (l in seq_len(ncol(X))) s <- s + X[i, l] * Y[l, j]
      Z[i, j] <- s
    }
    Z
  }
  C <- ordered_product(B, V)
  ordered_product(t(C), C)
}

wishart_cases <- list(
  list(nu = 4.5, V = matrix(1.7, 1, 1)),
  list(nu = 3, V = matrix(c(1, 0, 0.5, 2), 2)),
  list(nu = 6.25, V = chol(matrix(c(2, 0.3, -0.4, 0.3, 1, 0.2,
                                    -0.4, 0.2, 1.5), 3))),
  list(nu = 9, V = matrix(c(1, 0.2, -0.3, 0.4, 0.1, 2, 0.5, -1,
                            0.7, 0, 1.2, 0.3, -0.2, 0.6, 0.1, 0.9), 4))
)

wishart1 <- function(entry, nu, V) {
  d <- nrow(V)
  .C(entry, as.double(nu), as.integer(d), as.double(V),
     W = rep(sentinel, max(d * d, 1)), PACKAGE = "Quarvel")$W
}
wishartns <- function(n, nu, V, layout, out = NULL) {
  d <- nrow(V)
  if (is.null(out)) out <- rep(sentinel, max(n * d * d, 1))
  .C("rwishartns", as.integer(n), as.double(nu), as.integer(d),
     as.double(V), as.integer(layout), W = as.double(out),
     PACKAGE = "Quarvel")$W
}

test_that("rnormns and rgammans equal rnorm and rgamma, seed included", {
  with_seed(201, {
    x <- rnormns(7)
    after <- current_seed()
    set.seed(201)
    expect_identical(x, rnorm(7))
    expect_identical(after, current_seed())
  })
  # shape below 1 and above 1 take different gamma algorithms
  for (par in list(c(0.3, 2), c(1, 1), c(2.5, 0.1), c(40, 3))) {
    with_seed(202, {
      x <- rgammans(6, par[1], par[2])
      after <- current_seed()
      set.seed(202)
      expect_identical(x, rgamma(6, shape = par[1], scale = par[2]))
      expect_identical(after, current_seed())
    })
  }
})

test_that("successive calls continue the same stream", {
  with_seed(203, {
    x <- c(rnormns(3), rnormns(2))
    set.seed(203)
    expect_identical(x, rnormns(5))
  })
})

test_that("a count of zero or less draws and writes nothing", {
  with_seed(204, {
    before <- current_seed()
    expect_identical(rnormns(0, out = sentinel), sentinel)
    expect_identical(rnormns(-2, out = sentinel), sentinel)
    expect_identical(rgammans(0, 2, 2, out = sentinel), sentinel)
    expect_identical(current_seed(), before)
  })
})

test_that("the s forms load and save the generator state themselves", {
  # Without a saved state, loading it seeds the generator, and saving it
  # creates .Random.seed, even when nothing is drawn.
  withr::with_preserve_seed({
    for (call in list(function() rnormns(0), function() rgammans(0, 1, 1),
                      function() wishart1("rwishart1s", 3, matrix(0, 0, 0)),
                      function() wishart1("trwish1", 3, matrix(0, 0, 0)),
                      function() wishartns(0, 3, diag(2), 0))) {
      set.seed(1)
      rm(".Random.seed", envir = globalenv())
      call()
      expect_true(exists(".Random.seed", envir = globalenv()))
    }
  })
})

test_that("the plain forms neither load nor save the generator state", {
  # set.seed leaves the generator loaded; a plain form draws from it, but
  # .Random.seed keeps the state that set.seed saved.
  with_seed(205, {
    saved <- current_seed()
    x <- .C("rnormn", 4L, x = double(4), PACKAGE = "Quarvel")$x
    W <- .C("rwishart1", 5, 2L, diag(2), W = double(4), PACKAGE = "Quarvel")$W
    expect_identical(current_seed(), saved)
    expect_identical(x, rnorm(4))
    expect_false(identical(W, rep(0, 4)))
  })
})

test_that("Wishart draws follow Bartlett's decomposition in the fixed order", {
  for (case in wishart_cases) {
    with_seed(206, {
      expected <- wishart_reference(case$nu, case$V)
      after <- current_seed()
      for (entry in c("rwishart1s", "trwish1")) {
        set.seed(206)
        W <- wishart1(entry, case$nu, case$V)
        expect_identical(W, as.vector(expected))
        expect_identical(current_seed(), after)
      }
    })
  }
})

test_that("a 1x1 draw is V^2 times a chi-square with nu df", {
  with_seed(207, {
    W <- wishart1("rwishart1s", 4.5, matrix(1.7, 1, 1))
    set.seed(207)
    expect_equal(W, 1.7^2 * rgamma(1, shape = 2.25, scale = 2),
                 tolerance = 1e-15)
  })
})

test_that("batched Wishart draws in both layouts equal successive draws", {
  n <- 3
  for (case in wishart_cases) {
    d <- nrow(case$V)
    with_seed(208, {
      draws <- lapply(seq_len(n),
                      function(i) wishart_reference(case$nu, case$V))
      after <- current_seed()
      stacked <- unlist(lapply(draws, as.vector))
      set.seed(208)
      expect_identical(wishartns(n, case$nu, case$V, 0), stacked)
      expect_identical(current_seed(), after)
      set.seed(208)
      by_rows <- wishartns(n, case$nu, case$V, 1)
      expect_identical(by_rows, as.vector(t(matrix(stacked, d * d))))
      expect_identical(current_seed(), after)
    })
  }
})

test_that("layout 1 puts one element position of all draws together", {
  V <- matrix(c(1, 0, 0.5, 2), 2)
  with_seed(209, {
    W <- wishartns(2, 3, V, 1)
    set.seed(209)
    W0 <- wishart1("rwishart1s", 3, V)
    W1 <- wishart1("rwishart1s", 3, V)
    expect_identical(W[c(1, 3, 5, 7)], W0)
    expect_identical(W[c(2, 4, 6, 8)], W1)
  })
})

test_that("one batched draw equals rwishart1s in either layout", {
  V <- wishart_cases[[3]]$V
  with_seed(210, {
    W <- wishart1("rwishart1s", 6.25, V)
    for (layout in 0:1) {
      set.seed(210)
      expect_identical(wishartns(1, 6.25, V, layout), W)
    }
  })
})

test_that("another layout consumes the draws but stores nothing", {
  V <- wishart_cases[[2]]$V
  with_seed(211, {
    wishartns(2, 3, V, 0)
    after <- current_seed()
    for (layout in c(2L, -1L)) {
      set.seed(211)
      expect_identical(wishartns(2, 3, V, layout), rep(sentinel, 8))
      expect_identical(current_seed(), after)
    }
  })
})

test_that("d = 0 or n = 0 draws and writes nothing", {
  with_seed(212, {
    before <- current_seed()
    expect_identical(wishart1("rwishart1s", 3, matrix(0, 0, 0)), sentinel)
    expect_identical(wishart1("trwish1", 3, matrix(0, 0, 0)), sentinel)
    expect_identical(wishartns(0, 3, diag(2), 0, out = rep(sentinel, 4)),
                     rep(sentinel, 4))
    expect_identical(wishartns(3, 3, matrix(0, 0, 0), 1), sentinel)
    expect_identical(current_seed(), before)
  })
})

test_that("a negative dimension draws and writes nothing", {
  with_seed(213, {
    before <- current_seed()
    for (entry in c("rwishart1s", "trwish1")) {
      W <- .C(entry, 5, -2L, diag(2), W = rep(sentinel, 4),
              PACKAGE = "Quarvel")$W
      expect_identical(W, rep(sentinel, 4))
    }
    W <- .C("rwishartns", 2L, 5, -2L, diag(2), 0L, W = rep(sentinel, 8),
            PACKAGE = "Quarvel")$W
    expect_identical(W, rep(sentinel, 8))
    expect_identical(current_seed(), before)
  })
})

test_that("a malformed .Random.seed is R's error and leaks no scratch", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  vm_size_mb <- function() {
    line <- grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  # d = 1000 takes 16 MB of scratch per call, and GetRNGstate fails after
  # it is taken: twenty leaked blocks would grow the address space by 320 MB.
  d <- 1000L
  withr::with_preserve_seed({
    before <- vm_size_mb()
    for (i in 1:10) {
      assign(".Random.seed", c(10403L, 1L), envir = globalenv())
      expect_error(.C("rwishart1s", 1005, d, 0, 0, PACKAGE = "Quarvel"),
                   "Random.seed")
      assign(".Random.seed", c(10403L, 1L), envir = globalenv())
      expect_error(.C("rwishartns", 1L, 1005, d, 0, 0L, 0,
                      PACKAGE = "Quarvel"), "Random.seed")
    }
    expect_lt(vm_size_mb() - before, 100)
    # A valid seed again, before the saved one is restored.
    set.seed(214)
    expect_length(wishart1("rwishart1s", 3, diag(2)), 4)
  })
})
