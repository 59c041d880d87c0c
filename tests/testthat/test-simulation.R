# The simulation studies and the single-data-set generators against a
# reconstruction in R: the same draws from runif, rgamma and rnorm in the
# same order, the package's own matinv, chol and fits through .C, and plain
# R arithmetic written in the native summation orders (no BLAS, no sum(),
# whose long-double accumulation differs).

qv <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "Quarvel")

# ---- reconstruction: linear algebra and draws -------------------------------

r_matinv <- function(A) {
  d <- nrow(A)
  matrix(qv("matinv", as.double(A), Ainv = double(d * d), as.integer(d))$Ainv,
         d, d)
}

r_chol <- function(A) {
  d <- nrow(A)
  matrix(qv("chol", as.double(A), U = double(d * d), as.integer(d))$U, d, d)
}

# Cross-product t(A) %*% B with sums in increasing index order from 0.
r_crossprod <- function(A, B) {
  d <- nrow(A)
  R <- matrix(0, d, d)
  for (i in 1:d) for (j in 1:d) {
    s <- 0
    for (l in 1:d) s <- s + A[l, i] * B[l, j]
    R[i, j] <- s
  }
  R
}

# Wishart draw by Bartlett's decomposition: row j of B takes one gamma draw
# (chi-square, nu - j df) for its diagonal, then normals to its right.
r_wishart <- function(nu, V) {
  d <- nrow(V)
  B <- matrix(0, d, d)
  for (j in 1:d) {
    B[j, j] <- rgamma(1, shape = (nu - (j - 1)) * 0.5, scale = 2)^0.5
    if (j < d) for (l in (j + 1):d) B[j, l] <- rnorm(1)
  }
  C <- matrix(0, d, d)
  for (k in 1:d) for (m in 1:d) {
    s <- 0
    for (l in 1:d) s <- s + B[k, l] * V[l, m]
    C[k, m] <- s
  }
  r_crossprod(C, C)
}

# ---- reconstruction: generating models ---------------------------------------

# A model is a list: kind ("iw", "mx", "ig") and its parameters.
iw_model <- function(nu, V) list(kind = "iw", nu = nu, V = V, d = nrow(V))
mx_model <- function(nu, V, w, rho) {
  m <- iw_model(nu, V)
  m$kind <- "mx"
  m$w <- w
  m$rho <- rho
  m
}
ig_model <- function(shape, scale, d) {
  list(kind = "ig", shape = shape, scale = scale, d = d)
}

mixture_nus <- function(m) {
  Q <- 2 * m$d + 2
  kappa <- m$nu / Q - 1
  nu1 <- Q * (1 + kappa * (1 - m$w) / (1 - m$w / m$rho))
  nu2 <- Q * (1 + m$rho * kappa)
  nut <- Q + 1 / (m$w / (nu2 - Q) + (1 - m$w) / (nu1 - Q))
  c(nu1, nu2, nut)
}

mixture_line <- function(m) {
  do.call(sprintf, c(list("nu_1=%g, nu_2=%g, nu ?= %g"), as.list(mixture_nus(m))))
}

# Mean shift (d values for the inverse-Wishart models, one for the
# inverse-gamma model).
model_shift <- function(m) {
  if (m$kind == "ig") return((m$scale / (m$shape - 1))^0.5)
  d <- m$d
  J <- r_matinv(r_crossprod(m$V, m$V))
  sapply(1:d, function(r) (J[r, r] / (m$nu - 2 * d - 2))^0.5)
}

# One group's n*d values, replicate j at (j - 1)*d + 1:d, with its draws.
r_group <- function(m, delta, n, eff) {
  d <- m$d
  if (m$kind == "ig") {
    x <- rgamma(1, shape = m$shape, scale = 1 / m$scale)
    sigma <- (1 / x)^0.5
    return(sigma * rnorm(n * d) + delta * eff)
  }
  if (m$kind == "mx") {
    nus <- mixture_nus(m)
    t <- if (runif(1) < m$w) 1 else 0
    df <- (1 - t) * nus[1] + t * nus[2] - d - 1
  } else {
    df <- m$nu - d - 1
  }
  Sigma <- r_matinv(r_wishart(df, m$V))
  z <- rnorm(n * d)
  U <- r_chol(Sigma)
  y <- z
  for (j in seq_len(n)) {
    at <- (j - 1) * d
    for (r in 1:d) {
      s <- 0
      for (c in 1:d) s <- s + U[c, r] * z[at + c]
      y[at + r] <- delta[r] * eff + s
    }
  }
  y
}

r_dataset <- function(m, delta, nreps, trueeff) {
  lapply(seq_along(nreps), function(g) r_group(m, delta, nreps[g], trueeff[g]))
}

# ---- the generators ----------------------------------------------------------

simone <- function(m, nreps, trueeff, sentinel = -777) {
  d <- m$d
  G <- length(nreps)
  out <- rep(sentinel, G * max(0, nreps) * d)
  common <- list(dim = as.integer(d), nreps = as.integer(nreps),
                 ngroups = as.integer(G), trueeff = as.double(trueeff),
                 simdata = out)
  res <- switch(m$kind,
    iw = do.call(qv, c(list("SimOneMVN_IW", as.double(m$nu), as.double(m$V)),
                       common)),
    mx = do.call(qv, c(list("SimOneMVN_mxIW", as.double(m$nu), as.double(m$V),
                            as.double(c(m$w, m$rho))), common)),
    ig = do.call(qv, c(list("SimOneNorm_IG", as.double(m$shape),
                            as.double(m$scale)), common)))
  res$simdata
}

# Expected simdata: the reconstructed groups in their blocks, the sentinel
# after them.
r_simone <- function(m, nreps, trueeff, sentinel = -777) {
  d <- m$d
  nmax <- max(0, nreps)
  delta <- model_shift(m)
  groups <- r_dataset(m, delta, nreps, trueeff)
  unlist(lapply(groups, function(y) c(y, rep(sentinel, (nmax * d) - length(y)))))
}

V2 <- matrix(c(1.2, 0, 0.3, 0.8), 2, 2)
V3 <- matrix(c(1, 0, 0, 0.2, 0.9, 0, -0.1, 0.3, 1.1), 3, 3)

test_that("generators draw exactly as the reconstruction, tails untouched", {
  cases <- list(
    list(m = iw_model(9, V2), nreps = c(2, 3, 0, 4), eff = c(0, 1.5, 2, -1)),
    list(m = iw_model(12.5, V3), nreps = c(4, 1, 5), eff = c(1, 0, -2)),
    list(m = iw_model(5, matrix(0.7)), nreps = c(3, 3), eff = c(0, 2)),
    list(m = mx_model(10, V2, 0.4, 0.5), nreps = c(3, 0, 2, 3, 3, 3),
         eff = c(0, 1, 0, 2, 0, -1)),
    list(m = mx_model(13, V3, 0, 2), nreps = c(4, 4), eff = c(1, 0)),
    list(m = ig_model(3, 2, 2), nreps = c(2, 3, 0, 4), eff = c(0, 1.5, 2, -1)),
    list(m = ig_model(4.5, 0.5, 1), nreps = c(5, 2), eff = c(0, 3)),
    list(m = ig_model(2, 1, 3), nreps = c(3, 6), eff = c(-1, 0.5))
  )
  for (cs in cases) {
    set.seed(17)
    got <- if (cs$m$kind == "mx") {
      capture.output(x <- simone(cs$m, cs$nreps, cs$eff))
      x
    } else simone(cs$m, cs$nreps, cs$eff)
    seed_after <- .Random.seed
    set.seed(17)
    want <- r_simone(cs$m, cs$nreps, cs$eff)
    label <- paste(cs$m$kind, "d =", cs$m$d)
    expect_identical(got, want, label = label)
    expect_identical(seed_after, .Random.seed, label = label)
  }
})

test_that("generators leave a block's tail alone and zero-effect groups centred", {
  # nmax = 3, d = 2: blocks of 6; group 1 fills 0-3, group 2 fills 6-11.
  set.seed(3)
  x <- simone(iw_model(9, V2), c(2, 3), c(0, 0), sentinel = NaN)
  expect_true(all(is.finite(x[c(1:4, 7:12)])))
  expect_true(all(is.nan(x[5:6])))
  # All replicates of an inverse-gamma group with d = 1 share sigma_g: the
  # values divided by the normals they came from are one number per group.
  set.seed(5)
  y <- simone(ig_model(3, 2, 1), c(4, 4), c(0, 0))
  set.seed(5)
  x1 <- rgamma(1, 3, scale = 0.5); z1 <- rnorm(4)
  x2 <- rgamma(1, 3, scale = 0.5); z2 <- rnorm(4)
  expect_equal(y[1:4] / z1, rep((1 / x1)^0.5, 4))
  expect_equal(y[5:8] / z2, rep((1 / x2)^0.5, 4))
})

test_that("the mixture generator prints its constants without a newline", {
  cases <- list(
    list(m = mx_model(10, V2, 0.2, 0.5), line = "nu_1=11.3333, nu_2=8, nu ?= 10"),
    list(m = mx_model(10, V2, 0.3, 2), line = "nu_1=9.29412, nu_2=14, nu ?= 10"),
    list(m = mx_model(10, V2, 0.3, 1), line = "nu_1=10, nu_2=10, nu ?= 10")
  )
  for (cs in cases) {
    out <- capture.output({
      simone(cs$m, c(3, 3), c(0, 1))
      cat("|\n")
    })
    expect_identical(out, paste0(cs$line, "|"))
    expect_identical(cs$line, mixture_line(cs$m))
  }
  # w = 1: nu_1 = Q, the check value is not a number (printed by the C
  # library), and the draws are still those of the second component.
  out <- capture.output(invisible(simone(mx_model(10, V2, 1, 0.5), c(3, 3), c(0, 1))))
  expect_match(out, "^nu_1=6, nu_2=8, nu \\?= -?nan$")
  # G = 0: the line is still printed, nothing is drawn.
  set.seed(9)
  before <- .Random.seed
  out <- capture.output(invisible(simone(mx_model(10, V2, 0.2, 0.5), integer(0), double(0))))
  expect_identical(out, "nu_1=11.3333, nu_2=8, nu ?= 10")
  expect_identical(.Random.seed, before)
})

test_that("w = 0 draws the single law but still takes the uniforms", {
  nreps <- c(3, 3, 3)
  # nu = 12, d = 2: nu/Q - 1 = 1 exactly, so nu_1 = nu to the bit.
  expect_identical(mixture_nus(mx_model(12, V2, 0, 0.5))[1], 12)
  set.seed(21)
  iw <- simone(iw_model(12, V2), nreps, c(0, 1, 0))
  set.seed(21)
  capture.output(mx <- simone(mx_model(12, V2, 0, 0.5), nreps, c(0, 1, 0)))
  expect_false(identical(iw, mx))
  # ...and the difference is exactly the uniform before each group.
  set.seed(21)
  capture.output(mx2 <- simone(mx_model(12, V2, 0, 0.5), 3, 0))
  set.seed(21)
  runif(1)
  iw2 <- simone(iw_model(12, V2), 3, 0)
  expect_identical(mx2, iw2)
})
