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

# ---- reconstruction: one study -----------------------------------------------

NAME_ALPHABET <- strsplit(
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "")[[1]]

r_iterno_name <- function() {
  paste0("iterno", paste(NAME_ALPHABET[floor(runif(8) * 62) + 1], collapse = ""))
}

# Mean, covariance (divisor n - 1) and pooled sum of squares of one group.
r_summary <- function(y, n, d) {
  at <- function(i, r) (i - 1) * d + r
  mean <- numeric(d)
  dev <- y
  for (r in 1:d) {
    t <- 0
    for (i in 1:n) t <- t + y[at(i, r)]
    mean[r] <- t / n
    for (i in 1:n) dev[at(i, r)] <- y[at(i, r)] - mean[r]
  }
  S <- matrix(0, d, d)
  SS <- 0
  for (b in 1:d) for (a in 1:d) {
    t <- 0
    for (i in 1:n) t <- t + dev[at(i, a)] * dev[at(i, b)]
    S[a, b] <- t / (n - 1)
    if (a == b) SS <- SS + t
  }
  list(mean = mean, S = S, SS = SS)
}

r_fit <- function(entry, stats, nreps, d, p, method) {
  qv(entry, start = double(p), stats = as.double(stats),
     ngroups = length(nreps), dim = as.integer(d), nreps = as.integer(nreps),
     trace = 0L, fmin = 0, est = double(p), fail = 0L, fncount = 0L,
     grcount = -1L, mask = rep(1L, p), method = as.integer(method),
     gradient = double(p), hessian = double(p * p))
}

# A fit as the studies make it: the zero-start run of r_fit, kept exactly
# whenever it verifies, else the verified rescue (Fit_verified with its
# first run from zeros).  grcount starts from the studies' sentinel.
r_fit_checked <- function(entry, stats, nreps, d, p, method) {
  model <- if (entry == "Fit_MVF") 1L else 0L
  r <- qv("Fit_verified", model, as.double(stats), length(nreps),
          as.integer(d), as.integer(nreps), 0L, as.integer(method), 1L,
          est = double(p), fmin = 0, gradient = double(p),
          hessian = double(p * p), optim = c(0L, 0L, -1L),
          outcome = integer(8),
          limit = double(1 + if (model == 1L) d * d else 1))
  plain <- r_fit(entry, stats, nreps, d, p, method)
  if (r$outcome[2] == 0L) {
    stopifnot(identical(plain$est, r$est), identical(plain$fail, r$optim[1]),
              identical(plain$fncount, r$optim[2]))
  }
  list(est = r$est, fail = r$optim[1], fncount = r$optim[2],
       grcount = r$optim[3], rescued = r$outcome[2] == 1L)
}

# C's %g, which writes infinity as "inf".
c_g <- function(x) if (is.infinite(x)) if (x > 0) "inf" else "-inf" else sprintf("%g", x)

# nu-hat and Lambda-hat from the fitted theta, written out again here.
r_hyper <- function(theta, d) {
  T <- matrix(0, d, d)
  for (k in 1:d) T[k, k] <- exp(theta[k + 1])
  pos <- d + 2
  for (k in seq_len(d - 1)) for (j in (k + 1):d) {
    T[k, j] <- theta[pos]
    pos <- pos + 1
  }
  list(nu = (2 * d + 2) * (exp(theta[1]) + 1), L = r_crossprod(T, T))
}

r_quadform <- function(A, m) {
  d <- length(m)
  Ai <- r_matinv(A)
  Q <- 0
  for (c in 1:d) {
    t <- 0
    for (r in 1:d) t <- t + Ai[r, c] * m[r]
    Q <- Q + m[c] * t
  }
  Q
}

# The four p-values (PoHT2, HT2, PoUT2, UT2) of one group.
# With nu (s) infinite, L (r) is the prior mean covariance (variance) and
# the pooled statistic chi-square on d degrees of freedom over d.
r_pvalues <- function(sm, n, d, nu, L, s, r) {
  if (is.infinite(nu)) {
    p1 <- pchisq(r_quadform(L, sm$mean) * n, d, lower.tail = FALSE)
  } else {
    Q <- r_quadform((n - 1) * sm$S + L, sm$mean)
    f2 <- n + nu - 2 * d - 1
    p1 <- pf(Q * n * f2 / d, d, f2, lower.tail = FALSE)
  }
  Q <- r_quadform((n - 1) * sm$S, sm$mean)
  p2 <- pf(Q * n * (n - d) / d, d, n - d, lower.tail = FALSE)
  norm2 <- 0
  for (k in 1:d) norm2 <- norm2 + sm$mean[k] * sm$mean[k]
  f2 <- d * (n - 1) + 2 * s
  p3 <- if (is.infinite(s)) pchisq(n * norm2 / r, d, lower.tail = FALSE) else
    pf((f2 / d) * (n * norm2 / (sm$SS + 2 * r)), d, f2, lower.tail = FALSE)
  f2 <- d * (n - 1)
  p4 <- pf((n * norm2 / sm$SS) * (f2 / d), d, f2, lower.tail = FALSE)
  c(p1, p2, p3, p4)
}

# Adds one data set's Benjamini-Hochberg power and false-discovery
# proportions (p.adjust) and ranked-list curves to acc.  The comparison with
# the native step-up search (alpha * k/G >= p_(k)) is exact unless some
# G/k * p_(k) lies within rounding of a level, and the curves do not depend
# on the sort unless p-values tie; both are checked to be absent.
r_bookkeeping <- function(acc, P, nonnull, levels) {
  G <- nrow(P)
  m1 <- sum(nonnull)
  for (s in 1:4) {
    p <- P[, s]
    stopifnot(anyDuplicated(p) == 0)
    ratio <- G / seq_len(G) * sort(p)
    for (a in levels) stopifnot(min(abs(ratio - a)) > 1e-9 * a)
    adj <- p.adjust(p, "BH")
    for (l in seq_along(levels)) {
      rej <- adj <= levels[l]
      nrej <- sum(rej)
      tp <- sum(rej & nonnull)
      if (m1 > 0) acc$fdr[l, 2 * s - 1] <- acc$fdr[l, 2 * s - 1] + tp / m1
      if (nrej > 0) acc$fdr[l, 2 * s] <- acc$fdr[l, 2 * s] + (nrej - tp) / nrej
    }
    t <- cumsum(nonnull[order(p)])
    i <- seq_len(G)
    if (m1 > 0) acc$curve[, 2 * s - 1] <- acc$curve[, 2 * s - 1] + t / m1
    acc$curve[, 2 * s] <- acc$curve[, 2 * s] + (i - t) / i
  }
  acc
}

r_study <- function(m, nreps, trueeff, nsim, levels, method) {
  d <- m$d
  G <- length(nreps)
  q <- d * (d + 1) / 2 + 1
  nonnull <- abs(trueeff) > 0.001
  name <- r_iterno_name()
  delta <- model_shift(m)
  acc <- list(fdr = matrix(0, length(levels), 8), curve = matrix(0, G, 8))
  mvfest <- fest <- line <- last <- rescued <- NULL
  for (i in seq_len(nsim)) {
    data <- r_dataset(m, delta, nreps, trueeff)
    sms <- lapply(seq_len(G), function(g) r_summary(data[[g]], nreps[g], d))
    mv <- r_fit_checked("Fit_MVF", unlist(lapply(sms, `[[`, "S")), nreps, d,
                        q, method)
    h <- r_hyper(mv$est, d)
    uv <- r_fit_checked("Fit_F", sapply(sms, `[[`, "SS"), nreps, d, 2, method)
    rescued <- c(rescued, mv$rescued, uv$rescued)
    s <- exp(uv$est[1])
    r <- exp(uv$est[2])
    P <- t(sapply(seq_len(G), function(g)
      r_pvalues(sms[[g]], nreps[g], d, h$nu, h$L, s, r)))
    acc <- r_bookkeeping(acc, P, nonnull, levels)
    mvfest <- c(mvfest, mv$est)
    fest <- c(fest, uv$est)
    line <- paste0(sprintf("isim=%d, nu=%s, L=", i - 1L, c_g(h$nu)),
                   paste0(sprintf("%g, ", h$L), collapse = ""),
                   sprintf("s=%s, r=%g", c_g(s), r))
    last <- uv
  }
  list(name = name, mvfest = mvfest, fest = fest, fdrsum = as.vector(acc$fdr),
       curvesum = as.vector(acc$curve), line = line, last = last,
       rescued = rescued)
}

# ---- the studies ---------------------------------------------------------------

# Runs a study through .C; outputs and counters start from sentinels.
run_study <- function(m, nreps, trueeff, nsim, levels, method, trace = 0L) {
  d <- m$d
  G <- length(nreps)
  q <- d * (d + 1) / 2 + 1
  M <- length(levels)
  head <- list(trace = as.integer(trace), fail = -1L, fncount = -1L,
               grcount = -1L, mask = rep(1L, q), method = as.integer(method),
               nsim = as.integer(nsim))
  model <- if (m$kind == "ig") {
    list(as.double(m$shape), as.double(m$scale))
  } else {
    list(as.double(m$nu), as.double(m$V))
  }
  sizes <- list(dim = as.integer(d), nreps = as.integer(nreps),
                ngroups = as.integer(G), trueeff = as.double(trueeff))
  mix <- if (m$kind == "mx") list(mixpar = as.double(c(m$w, m$rho)))
  tail <- list(mvfest = rep(-5, max(1, nsim) * q), fest = rep(-5, max(1, nsim) * 2),
               fdrlevels = as.double(levels), nlevels = as.integer(M),
               fdrsum = rep(-9, 8 * M), curvesum = rep(-9, 8 * G))
  entry <- c(iw = "SimMVN_IW", mx = "SimMVN_mxIW", ig = "SimNorm_IG")[[m$kind]]
  do.call(qv, c(list(entry), head, model, sizes, mix, tail))
}

open_iterfiles <- function() {
  fds <- list.files("/proc/self/fd", full.names = TRUE)
  links <- suppressWarnings(Sys.readlink(fds))
  grep("iterno", links, value = TRUE)
}

iterfiles <- function() list.files(".", pattern = "^iterno")

# A study fixture: G groups, the first third non-null with moderate effects
# (so that no p-value underflows to a tie at 0), n_g from 4 to 6.
fixture <- function(G, null = FALSE) {
  eff <- rep(0, G)
  k <- G %/% 3
  if (!null) eff[seq_len(k)] <- rep(c(0.8, -1.2, 1.6, 2.2), length.out = k)
  list(nreps = rep(c(4L, 5L, 6L), length.out = G), eff = eff)
}

expect_study_matches <- function(m, fx, nsim, levels, method) {
  set.seed(101)
  if (m$kind == "mx") {
    out <- capture.output(got <- run_study(m, fx$nreps, fx$eff, nsim, levels, method))
    expect_identical(out, mixture_line(m))
  } else {
    got <- run_study(m, fx$nreps, fx$eff, nsim, levels, method)
  }
  seed_after <- .Random.seed
  files <- iterfiles()
  set.seed(101)
  want <- r_study(m, fx$nreps, fx$eff, nsim, levels, method)
  label <- sprintf("%s, d = %d, method %d", m$kind, m$d, method)
  expect_identical(got$mvfest, want$mvfest, label = label)
  expect_identical(got$fest, want$fest, label = label)
  expect_identical(got$fdrsum, want$fdrsum, label = label)
  expect_identical(got$curvesum, want$curvesum, label = label)
  expect_identical(c(got$fail, got$fncount, got$grcount),
                   c(want$last$fail, want$last$fncount, want$last$grcount),
                   label = label)
  expect_identical(seed_after, .Random.seed, label = label)
  expect_identical(files, want$name, label = label)
  expect_identical(readLines(files, n = 1), want$line, label = label)
  expect_length(open_iterfiles(), 0)
  unlink(files)
  invisible(got)
}

levels3 <- c(0.05, 0.1, 0.25)

test_that("studies reproduce the reconstruction bit for bit", {
  withr::local_dir(withr::local_tempdir())
  cases <- list(
    list(m = iw_model(9, V2), G = 24, nsim = 3, method = 1),
    list(m = iw_model(12, V3), G = 18, nsim = 2, method = 0),
    list(m = mx_model(10, V2, 0.3, 2), G = 24, nsim = 2, method = 1),
    list(m = mx_model(12, V2, 0, 0.5), G = 15, nsim = 1, method = 1),
    list(m = mx_model(13, V3, 0.4, 1), G = 15, nsim = 1, method = 0),
    list(m = ig_model(3, 2, 2), G = 24, nsim = 2, method = 1),
    list(m = ig_model(4, 1, 3), G = 18, nsim = 2, method = 0)
  )
  for (cs in cases)
    expect_study_matches(cs$m, fixture(cs$G), cs$nsim, levels3, cs$method)
})

test_that("with no non-null group only the false-discovery series accumulate", {
  withr::local_dir(withr::local_tempdir())
  got <- expect_study_matches(iw_model(9, V2), fixture(18, null = TRUE), 2,
                              levels3, 1)
  fdr <- matrix(got$fdrsum, ncol = 8)
  curve <- matrix(got$curvesum, ncol = 8)
  expect_true(all(fdr[, c(1, 3, 5, 7)] == 0))
  expect_true(all(curve[, c(1, 3, 5, 7)] == 0))
  # every rejection is false: each curve point adds 1 per data set
  expect_true(all(curve[, c(2, 4, 6, 8)] == 2))
})

test_that("nsim = 0 resets the sums, touches nothing else, leaves an empty file", {
  withr::local_dir(withr::local_tempdir())
  fx <- fixture(12)
  for (m in list(iw_model(9, V2), mx_model(10, V2, 0.2, 0.5), ig_model(3, 2, 2))) {
    set.seed(7)
    capture.output(got <- run_study(m, fx$nreps, fx$eff, 0, levels3, 1))
    seed_after <- .Random.seed
    set.seed(7)
    name <- r_iterno_name()
    expect_identical(seed_after, .Random.seed)
    expect_identical(got$fdrsum, double(24))
    expect_identical(got$curvesum, double(96))
    expect_identical(c(got$fail, got$fncount, got$grcount), c(-1L, -1L, -1L))
    expect_true(all(got$mvfest == -5) && all(got$fest == -5))
    expect_identical(iterfiles(), name)
    expect_identical(file.size(name), 0)
    expect_length(open_iterfiles(), 0)
    unlink(name)
  }
})

test_that("a progress file that cannot be created costs a warning, nothing else", {
  withr::local_dir(withr::local_tempdir())
  m <- iw_model(9, V2)
  fx <- fixture(15)
  set.seed(11)
  ref <- run_study(m, fx$nreps, fx$eff, 2, levels3, 1)
  ref_seed <- .Random.seed
  unlink(iterfiles())

  run_without_file <- function() {
    set.seed(11)
    expect_warning(got <- run_study(m, fx$nreps, fx$eff, 2, levels3, 1),
                   "could not create the progress file 'iterno[A-Za-z0-9]{8}'")
    expect_identical(got, ref)
    expect_identical(.Random.seed, ref_seed)
    # with warnings turned into errors, the state is saved before it
    withr::local_options(warn = 2)
    set.seed(11)
    expect_error(run_study(m, fx$nreps, fx$eff, 2, levels3, 1),
                 "could not create the progress file")
    expect_identical(.Random.seed, ref_seed)
    expect_length(open_iterfiles(), 0)
  }

  # A working directory that no longer exists (fails even for root).
  gone <- withr::local_tempdir()
  withr::with_dir(gone, {
    unlink(gone, recursive = TRUE)
    run_without_file()
  })

  # A read-only working directory, where permissions are enforced.
  ro <- withr::local_tempdir()
  Sys.chmod(ro, "0555")
  withr::defer(Sys.chmod(ro, "0755"))
  withr::with_dir(ro, {
    probe <- suppressWarnings(file.create("probe"))
    if (probe) skip("permissions do not stop writes here (root)")
    run_without_file()
    expect_length(list.files("."), 0)
  })
})

test_that("a fit that cannot start leaves NaN estimates; the study goes on", {
  withr::local_dir(withr::local_tempdir())
  # One replicate (d = 2), or n_g <= d (d = 3): the multivariate likelihood
  # is not finite at any start, which the optimisers would stop on; the
  # fit is not run, its estimates are NaN and no p-value of it passes.
  cases <- list(
    list(m = iw_model(9, V2), nreps = c(5L, 1L, 4L, 5L), method = 1),
    list(m = ig_model(3, 2, 3), nreps = c(5L, 4L, 3L, 6L), method = 0),
    list(m = mx_model(10, V2, 0.3, 2), nreps = c(2L, 5L, 5L), method = 1)
  )
  for (cs in cases) {
    eff <- rep(c(0, 1), length.out = length(cs$nreps))
    set.seed(5)
    capture.output(got <- run_study(cs$m, cs$nreps, eff, 3, levels3,
                                    cs$method))
    seed_after <- .Random.seed
    expect_true(all(is.nan(got$mvfest)))
    fdr <- matrix(got$fdrsum, ncol = 8)
    expect_true(all(fdr[, 1:2] == 0))
    expect_length(open_iterfiles(), 0)
    files <- iterfiles()
    expect_length(files, 1)
    expect_match(readLines(files, n = 1), "^isim=2, nu=nan")
    unlink(files)
    # the draws of all three data sets were made and saved
    set.seed(5)
    r_iterno_name()
    for (i in 1:3) r_dataset(cs$m, model_shift(cs$m), cs$nreps, eff)
    expect_identical(seed_after, .Random.seed)
  }
})

test_that("a study stops at a time limit between data sets, file closed", {
  skip_if_not(dir.exists("/proc/self/fd"))
  withr::local_dir(withr::local_tempdir())
  fx <- fixture(12)
  withr::defer(setTimeLimit())
  set.seed(2)
  before <- .Random.seed
  started <- proc.time()[["elapsed"]]
  err <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    run_study(iw_model(9, V2), fx$nreps, fx$eff, 100000, levels3, 1)
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "reached elapsed time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 20)
  expect_length(open_iterfiles(), 0)
  # some data sets were analysed, and the generator state was saved
  expect_match(readLines(iterfiles(), n = 1), "^isim=[0-9]+, nu=")
  expect_false(identical(.Random.seed, before))
})

# ---- the per-data-set entry ---------------------------------------------------

run_sets <- function(m, nreps, trueeff, nsim, levels, method, progress) {
  d <- m$d
  G <- length(nreps)
  q <- d * (d + 1) / 2 + 1
  M <- length(levels)
  code <- c(iw = 0L, mx = 1L, ig = 2L)[[m$kind]]
  par <- switch(m$kind, iw = m$nu, mx = c(m$nu, m$w, m$rho),
                ig = c(m$shape, m$scale))
  V <- if (m$kind == "ig") 0 else m$V
  qv("SimSets", code, as.double(par), as.double(V), 0L, rep(1L, q),
     as.integer(method), as.integer(nsim), as.integer(d), as.integer(nreps),
     as.integer(G), as.double(trueeff), as.double(levels), as.integer(M),
     as.integer(progress), mvfest = rep(-5, nsim * q),
     fest = rep(-5, nsim * 2), fdrsets = rep(-9, 8 * M * nsim),
     curvesum = rep(-9, 8 * G), fitinfo = rep(-1L, 12 * nsim))
}

test_that("the per-data-set entry is the study, data set by data set", {
  withr::local_dir(withr::local_tempdir())
  fx <- fixture(18)
  cases <- list(list(m = iw_model(9, V2), nsim = 3, method = 1),
                list(m = mx_model(10, V2, 0.3, 2), nsim = 2, method = 0),
                list(m = ig_model(3, 2, 3), nsim = 2, method = 1))
  for (cs in cases) {
    label <- cs$m$kind
    set.seed(121)
    capture.output(want <- run_study(cs$m, fx$nreps, fx$eff, cs$nsim,
                                     levels3, cs$method))
    want_seed <- .Random.seed
    want_file <- iterfiles()
    want_line <- readLines(want_file, n = 1)
    unlink(want_file)
    # with the progress file: the same draws, the same file, nothing printed
    set.seed(121)
    expect_silent(got <- run_sets(cs$m, fx$nreps, fx$eff, cs$nsim, levels3,
                                  cs$method, 1L))
    expect_identical(.Random.seed, want_seed, label = label)
    expect_identical(iterfiles(), want_file, label = label)
    expect_identical(readLines(want_file, n = 1), want_line, label = label)
    unlink(want_file)
    expect_identical(got$mvfest, want$mvfest, label = label)
    expect_identical(got$fest, want$fest, label = label)
    expect_identical(got$curvesum, want$curvesum, label = label)
    # every data set's sums, added in order, are the study's sums
    sets <- matrix(got$fdrsets, ncol = cs$nsim)
    total <- 0
    for (i in seq_len(cs$nsim)) total <- total + sets[, i]
    expect_identical(total, want$fdrsum, label = label)
    info <- matrix(got$fitinfo, 12)
    expect_identical(info[c(6, 11, 12), cs$nsim],
                     c(want$fail, want$fncount,
                       if (cs$method == 1) want$grcount else 0L),
                     label = label)
    expect_true(all(info[c(2, 4, 7, 9), ] == 1L) &&
                  all(info[c(3, 5, 8, 10), ] == 0L), label = label)
    # without it: no name draws, no file; the data sets are the study's
    set.seed(121)
    runif(8)
    bare <- run_sets(cs$m, fx$nreps, fx$eff, cs$nsim, levels3, cs$method, 0L)
    expect_identical(.Random.seed, want_seed, label = label)
    expect_length(iterfiles(), 0)
    expect_identical(bare[c("mvfest", "fest", "fdrsets", "curvesum")],
                     got[c("mvfest", "fest", "fdrsets", "curvesum")],
                     label = label)
  }
  # nothing to run: zero sums, untouched estimates, no draws
  set.seed(122)
  before <- .Random.seed
  none <- run_sets(iw_model(9, V2), fx$nreps, fx$eff, 0, levels3, 1, 0L)
  expect_identical(.Random.seed, before)
  expect_identical(none$curvesum, double(8 * 18))
  expect_error(qv("SimSets", 3L, 1, 1, 0L, 1L, 1L, 1L, 1L, 4L, 2L, c(0, 0),
                  0.1, 1L, 0L, double(2), double(2), double(8), double(16),
                  integer(12)), "unknown study model 3")
})
