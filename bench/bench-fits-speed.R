# Speed of the two prior fits and of the objectives and gradients under
# them, each next to a reference measured in the same run:
#   R_LIBS=.Rlib Rscript bench/bench-fits-speed.R [sections]
# Sections (all by default): eval, mvfit, ffit, larged.  QV_BENCH_MAXD sets
# the largest d of the large-d section (default 20).
#
# eval    per-group cost of the multivariate objective (tloglik) and gradient
#         (tGloglik) at d = 1 ... 8, G = 1e4, and the gradient/objective ratio.
# mvfit   Fit_MVF (BFGS) against optim(BFGS) on a plain R objective and
#         gradient of the same model (per-group loop with chol), G = 1e4,
#         both followed by their Hessian; and the fit's cost per evaluation
#         and group (its objective and gradient calls on the prepared
#         context, the Hessian's included).
# ffit    Fit_F (BFGS) against limma's moment fit fitFDist and against
#         optim(BFGS) on a vectorised R objective, G = 1e6, d = 1; and
#         fit_invgamma() as users call it against fitFDist in one run, its
#         native verified fit and R glue apart, with its evaluations; at
#         1 and 8 threads, G = 1e6 and 1e7, ragged and constant counts;
#         and fit_invwishart() at d = 4, G = 1e5 at 1 and 8 threads.
# larged  Fit_MVF at growing d, G = 1e4: seconds, evaluations and the
#         native working memory of the fit.
# study   one data set of an inverse-Wishart study (draws, summaries, both
#         fits with their Hessians, the four statistics, BH) at G = 5000,
#         d = 3 and 5: study_invwishart per data set against the same work
#         in plain R (R's draws, cov, optim on the plain R objectives above,
#         solve and pf per group, p.adjust).
library(Quarvel)
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
sections <- if (length(args)) args else c("eval", "mvfit", "ffit", "larged", "study")

npar <- function(d) d * (d + 1) / 2 + 1

# Seconds per call of f, repeating until at least min_time has passed.
per_call <- function(f, min_time = 0.5) {
  reps <- 0; t0 <- proc.time()[["elapsed"]]
  repeat {
    f(); reps <- reps + 1
    el <- proc.time()[["elapsed"]] - t0
    if (el >= min_time) return(el / reps)
  }
}
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# G groups of dimension d from the inverse-Wishart model, nu = 2d + 8,
# Lambda = I + 0.25, n from d + 2 to d + 5.
sim_data <- function(G, d) {
  n <- sample((d + 2):(d + 5), G, replace = TRUE)
  nu <- 2 * d + 8; Lambda <- diag(d) + 0.25
  prec <- rWishart(G, nu - d - 1, solve(Lambda))
  S <- unlist(lapply(seq_len(G), function(g) {
    rWishart(1, n[g] - 1, solve(prec[, , g]))[, , 1] / (n[g] - 1)
  }))
  list(n = n, S = S, d = d, G = G)
}

fit_mvf <- function(dat, method = 1L) {
  q <- npar(dat$d)
  .C("Fit_MVF", start = double(q), as.double(dat$S), length(dat$n),
     as.integer(dat$d), as.integer(dat$n), 0L, fmin = 0, est = double(q),
     fail = 0L, fncount = 0L, grcount = 0L, rep(1L, q), as.integer(method),
     double(q), double(q * q), PACKAGE = "Quarvel")
}

# ---- plain R reference of the multivariate model ------------------------
# The same negative log-likelihood and gradient written in R, group by
# group, in a form that stays accurate for any nu (the plain lgamma and
# determinant differences lose all digits at the large nu an optimiser's
# first step can reach, and optim then stops at a spurious minimum): with
# Lambda = T'T and M_g = T^-T W_g T^-1, log|I + M_g| and the score
# a3 Lambda^-1 - a1 (Lambda + W_g)^-1 = T^-1 (a3 M_g - k/2)(I + M_g)^-1 T^-T
# through the Cholesky factor of I + M_g, or, where M_g is tiny (nu beyond
# 1e6, reached only by trial steps), through its eigenvalues.
ref_hyper <- function(th, d) {
  T <- diag(exp(th[2:(d + 1)]), d)
  if (d > 1) {
    up <- which(upper.tri(T), arr.ind = TRUE)
    T[up[order(up[, 1], up[, 2]), , drop = FALSE]] <- th[-(1:(d + 1))]
  }
  T
}
lmg <- function(x, d) d * (d - 1) / 4 * log(pi) + sum(lgamma(x - (0:(d - 1)) / 2))
# lgamma(x + h) - lgamma(x) - h log x and digamma(x + h) - digamma(x),
# through Stirling's series from x = 10 on.
lg_rem <- function(x) 1 / (12 * x) - 1 / (360 * x^3) + 1 / (1260 * x^5) -
  1 / (1680 * x^7)
dg_rem <- function(x) -1 / (2 * x) - 1 / (12 * x^2) + 1 / (120 * x^4) -
  1 / (252 * x^6) + 1 / (240 * x^8)
lg_step <- function(x, h) ifelse(x < 10, lgamma(x + h) - lgamma(x) - h * log(x),
  x * (log1p(h / x) - h / x) + (h - 0.5) * log1p(h / x) + lg_rem(x + h) -
    lg_rem(x))
dg_step <- function(x, h) ifelse(x < 10, digamma(x + h) - digamma(x),
  log1p(h / x) + dg_rem(x + h) - dg_rem(x))

ref_model <- function(dat) {
  d <- dat$d; n <- dat$n; G <- dat$G; k <- n - 1
  Rl <- lapply(seq_len(G), function(g)
    chol(matrix(dat$S[(g - 1) * d * d + seq_len(d * d)], d)))
  logS <- vapply(Rl, function(R) 2 * sum(log(diag(R))), 0)
  fixed <- vapply(seq_len(G), function(g) -lmg(k[g] / 2, d) +
                    (n[g] - d - 2) / 2 * (d * log(k[g]) + logS[g]), 0)
  point <- function(th) {
    cc <- (2 * d + 2) * exp(th[1]); a3 <- (cc + d + 1) / 2
    T <- ref_hyper(th, d)
    if (!all(is.finite(T)) || any(diag(T) == 0) || !is.finite(cc)) return(NULL)
    list(e0 = exp(th[1]), a3 = a3, x = a3 - (0:(d - 1)) / 2, T = T,
         Ti = backsolve(T, diag(d)))
  }
  # log|I + M| and (a3 M - k/2)(I + M)^-1 for one group.
  group_terms <- function(M, a3, hk, score) {
    if (max(diag(M)) > 1e-6) {
      U <- tryCatch(chol(diag(d) + M), error = function(e) NULL)
      if (is.null(U)) return(list(ld = NaN))  # out of range: rejected
      list(ld = 2 * sum(log(diag(U))),
           H = if (score) (a3 * M - diag(hk, d)) %*% chol2inv(U))
    } else {
      e <- eigen(M, symmetric = TRUE)
      list(ld = sum(log1p(e$values)), H = if (score)
        e$vectors %*% ((a3 * e$values - hk) / (1 + e$values) * t(e$vectors)))
    }
  }
  fn <- function(th) {
    p <- point(th)
    if (is.null(p)) return(Inf)           # a trial step out of range
    lr <- sum(log(p$x)) - 2 * sum(th[2:(d + 1)])
    s <- 0
    for (g in seq_len(G)) {
      M <- k[g] * crossprod(Rl[[g]] %*% p$Ti)
      if (!all(is.finite(M))) return(Inf)
      ld <- group_terms(M, p$a3, k[g] / 2, FALSE)$ld
      if (!is.finite(ld)) return(Inf)
      s <- s + sum(lg_step(p$x, k[g] / 2)) + k[g] / 2 * lr + fixed[g] -
        (p$a3 + k[g] / 2) * ld
    }
    -s
  }
  gr <- function(th) {
    p <- point(th)
    dnu <- 0; H <- matrix(0, d, d)
    for (g in seq_len(G)) {
      tg <- group_terms(k[g] * crossprod(Rl[[g]] %*% p$Ti), p$a3, k[g] / 2,
                        TRUE)
      dnu <- dnu + sum(dg_step(p$x, k[g] / 2)) - tg$ld
      H <- H + tg$H
    }
    dT <- 2 * H %*% t(p$Ti)
    c(-(d + 1) * p$e0 * dnu, -diag(dT) * diag(p$T), -t(dT)[lower.tri(dT)])
  }
  list(fn = fn, gr = gr)
}

row_out <- function(...) {
  r <- data.frame(...)
  print(r, row.names = FALSE)
  r
}

results <- list()

if ("eval" %in% sections) {
  cat("\n== objective and gradient per group, G = 1e4 ==\n")
  set.seed(1)
  rows <- list()
  for (d in 1:8) {
    dat <- sim_data(1e4, d); q <- npar(d); th <- rep(0.1, q)
    f <- function() .C("tloglik", th, dat$S, length(dat$n), as.integer(d),
                       dat$n, double(1), PACKAGE = "Quarvel")
    g <- function() .C("tGloglik", th, dat$S, length(dat$n), as.integer(d),
                       dat$n, double(q), PACKAGE = "Quarvel")
    tf <- per_call(f); tg <- per_call(g)
    rows[[d]] <- data.frame(d = d, objective_us = 1e6 * tf / dat$G,
                            gradient_us = 1e6 * tg / dat$G,
                            both_us = 1e6 * (tf + tg) / dat$G,
                            gradient_over_objective = tg / tf)
  }
  results$eval <- do.call(rbind, rows)
  print(signif(results$eval, 3), row.names = FALSE)
}

if ("mvfit" %in% sections) {
  cat("\n== Fit_MVF (BFGS) against optim on plain R, G = 1e4 ==\n")
  rows <- list()
  for (d in c(3, 5, 8)) {
    set.seed(2 + d)
    dat <- sim_data(1e4, d); q <- npar(d)
    tn <- elapsed(r <- fit_mvf(dat))
    ref <- ref_model(dat)
    tr <- elapsed(o <- suppressWarnings(optim(double(q), ref$fn, ref$gr, method = "BFGS",
                             control = list(maxit = 10000, reltol = 1e-8))))
    tr <- tr + elapsed(optimHess(o$par, ref$fn, ref$gr))
    rows[[length(rows) + 1]] <- row_out(
      d = d, native_s = signif(tn, 3), plainR_s = signif(tr, 3),
      ratio = signif(tr / tn, 3), native_fmin = r$fmin, R_fmin = o$value,
      native_fn = r$fncount, native_gr = r$grcount,
      # the fit's own evaluations (objective or gradient) per group
      native_us_per_eval = signif(1e6 * tn / dat$G /
                                    (r$fncount + r$grcount + q + 1), 3))
  }
  results$mvfit <- do.call(rbind, rows)
}

if ("ffit" %in% sections) {
  cat("\n== Fit_F (BFGS) at G = 1e6, d = 1 ==\n")
  set.seed(3)
  G <- 1e6; n <- sample(3:6, G, replace = TRUE)
  ss <- rchisq(G, n - 1) / rgamma(G, 4, rate = 3)
  tn <- elapsed(r <- .C("Fit_F", start = double(2), ss, as.integer(G), 1L,
                        as.integer(n), 0L, fmin = 0, est = double(2),
                        fail = 0L, fncount = 0L, grcount = 0L, c(1L, 1L), 1L,
                        double(2), double(4), PACKAGE = "Quarvel"))
  tl <- if (requireNamespace("limma", quietly = TRUE))
    elapsed(limma::fitFDist(ss / (n - 1), n - 1)) else NA
  h <- (n - 1) / 2
  fn <- function(th) {
    a <- exp(th[1]); b <- exp(th[2]); u <- ss / (2 * b)
    -sum(lgamma(a + h) - lgamma(h) - lgamma(a) - log(2 * b) +
           (h - 1) * log(u) - (a + h) * log1p(u))
  }
  gr <- function(th) {
    a <- exp(th[1]); b <- exp(th[2]); u <- ss / (2 * b)
    c(-a * sum(digamma(a + h) - digamma(a) - log1p(u)),
      -sum((a + h) * u / (1 + u) - h))
  }
  to <- elapsed(optim(c(0, 0), fn, gr, method = "BFGS",
                      control = list(maxit = 10000, reltol = 1e-8)))
  results$ffit <- row_out(native_s = signif(tn, 3),
                          fitFDist_s = signif(tl, 3),
                          native_over_fitFDist = signif(tn / tl, 3),
                          optimR_s = signif(to, 3),
                          optimR_over_native = signif(to / tn, 3),
                          fncount = r$fncount, grcount = r$grcount,
                          fail = r$fail)
  # fit_invgamma() as users call it, against fitFDist in the same run
  # (best of 5, taken in turn): its native verified fit (Fit_bounded) and
  # the R glue around it (checks, the result, the information note)
  if (!is.na(tl)) {
    options(quarvel.information_warning = FALSE)
    ns <- asNamespace("Quarvel")
    best <- c(user = Inf, native = Inf, fitFDist = Inf)
    for (i in 1:5) {
      best["fitFDist"] <- min(best["fitFDist"],
                              elapsed(limma::fitFDist(ss / (n - 1), n - 1)))
      best["user"] <- min(best["user"],
                          elapsed(fit <- fit_invgamma(ss, n, d = 1)))
      best["native"] <- min(best["native"], elapsed(
        ns$run_verified_fit(0L, ss, G, 1L, n, "BFGS", 0L)))
    }
    results$ffit_user <- row_out(
      fit_invgamma_s = signif(best[["user"]], 3),
      verified_native_s = signif(best[["native"]], 3),
      glue_s = signif(best[["user"]] - best[["native"]], 3),
      fitFDist_s = signif(best[["fitFDist"]], 3),
      fit_invgamma_over_fitFDist = signif(best[["user"]] /
                                            best[["fitFDist"]], 3),
      objective_evals = fit$evaluations[["objective"]],
      gradient_evals = fit$evaluations[["gradient"]])
  }
}

# fit_invgamma() against fitFDist at 1 and 8 threads (best of 3, taken in
# turn), G = 1e6 and 1e7, ragged counts 3:6 and constant counts 4; and
# fit_invwishart() at d = 4, G = 1e5 on data of one common covariance (a
# fixed correlation matrix, no excess spread) and on inverse-Wishart data.
if ("ffit" %in% sections) {
  cat("\n== fit_invgamma() on threads against fitFDist ==\n")
  options(quarvel.information_warning = FALSE)
  best_of <- function(k, f) min(vapply(seq_len(k), function(i) elapsed(f()), 0))
  rows <- list()
  for (G in c(1e6, 1e7)) for (counts in c("3:6", "4")) {
    set.seed(5)
    n <- if (counts == "4") rep(4L, G) else sample(3:6, G, replace = TRUE)
    ss <- rchisq(G, n - 1) / rgamma(G, 4, rate = 3)
    tl <- if (requireNamespace("limma", quietly = TRUE))
      best_of(3, function() limma::fitFDist(ss / (n - 1), n - 1)) else NA
    for (k in c(1, 8)) {
      options(quarvel.threads = k)
      tq <- best_of(3, function() fit <<- fit_invgamma(ss, n, d = 1))
      rows[[length(rows) + 1]] <- row_out(
        G = G, counts = counts, threads = quarvel_threads(),
        fit_invgamma_s = signif(tq, 3), fitFDist_s = signif(tl, 3),
        over_fitFDist = signif(tq / tl, 3),
        evaluations = sum(fit$evaluations))
    }
    rm(ss, n)
  }
  options(quarvel.threads = NULL)
  results$ffit_threads <- do.call(rbind, rows)

  cat("\n== fit_invwishart() at d = 4, G = 1e5, on threads ==\n")
  d <- 4; G <- 1e5
  set.seed(6)
  n <- sample((d + 2):(d + 5), G, replace = TRUE)
  R <- 0.5^abs(outer(1:d, 1:d, "-"))
  common <- vapply(seq_len(G), function(g)
    rWishart(1, n[g] - 1, R)[, , 1] / (n[g] - 1), matrix(0, d, d))
  prec <- rWishart(G, 2 * d + 8 - d - 1, solve((2 * d + 8 - 2 * d - 2) * R))
  iw <- vapply(seq_len(G), function(g)
    rWishart(1, n[g] - 1, solve(prec[, , g]))[, , 1] / (n[g] - 1),
    matrix(0, d, d))
  rows <- list()
  for (data in c("common", "invwishart")) {
    S <- if (data == "common") common else iw
    for (k in c(1, 8)) {
      options(quarvel.threads = k)
      tq <- best_of(3, function() fit <<- fit_invwishart(S, n))
      rows[[length(rows) + 1]] <- row_out(
        data = data, threads = quarvel_threads(), seconds = signif(tq, 3),
        nu = signif(fit$nu, 4), evaluations = sum(fit$evaluations))
    }
  }
  options(quarvel.threads = NULL)
  results$ivfit_threads <- do.call(rbind, rows)
}

if ("larged" %in% sections) {
  maxd <- as.integer(Sys.getenv("QV_BENCH_MAXD", "20"))
  cat("\n== Fit_MVF (BFGS) at growing d, G = 1e4 ==\n")
  rows <- list()
  for (d in intersect(c(10, 12, 15, 20, 25, 30), seq_len(maxd))) {
    set.seed(4 + d)
    dat <- sim_data(1e4, d); q <- npar(d)
    gc(reset = TRUE)
    tn <- elapsed(r <- fit_mvf(dat))
    # The fit's own native working memory: per group the Cholesky factor
    # of S_g and the two factors kept from the last objective, 3 d^2
    # doubles, besides the q^2 Hessian and O(d^2) per call.
    work_mb <- (3 * d * d * dat$G + 2 * q * q) * 8 / 2^20
    rows[[length(rows) + 1]] <- row_out(
      d = d, q = q, seconds = signif(tn, 3), fncount = r$fncount,
      grcount = r$grcount, fail = r$fail,
      data_mb = signif(length(dat$S) * 8 / 2^20, 3),
      native_work_mb = signif(work_mb, 3))
  }
  if (length(rows)) results$larged <- do.call(rbind, rows)
}

# One data set of the inverse-Wishart study in plain R: Lambda = I, the
# effect shifts every coordinate, nreps replicates per group.
plain_study_dataset <- function(G, d, nu, effects, nreps) {
  prec <- rWishart(G, nu - d - 1, diag(d))
  S <- numeric(G * d * d); ss <- numeric(G); means <- matrix(0, G, d)
  for (g in seq_len(G)) {
    Y <- matrix(rnorm(nreps * d), nreps, d) %*% chol(solve(prec[, , g])) +
      effects[g]
    C <- stats::cov(Y)
    S[(g - 1) * d * d + seq_len(d * d)] <- C
    ss[g] <- sum(diag(C)) * (nreps - 1)
    means[g, ] <- colMeans(Y)
  }
  dat <- list(n = rep(nreps, G), S = S, d = d, G = G); q <- npar(d)
  ref <- ref_model(dat)
  o <- optim(double(q), ref$fn, ref$gr, method = "BFGS",
             control = list(maxit = 10000, reltol = 1e-8))
  optimHess(o$par, ref$fn, ref$gr)
  h <- d * (nreps - 1) / 2
  fn <- function(th) {
    a <- exp(th[1]); b <- exp(th[2]); u <- ss / (2 * b)
    -sum(lgamma(a + h) - lgamma(h) - lgamma(a) - log(2 * b) +
           (h - 1) * log(u) - (a + h) * log1p(u))
  }
  gr <- function(th) {
    a <- exp(th[1]); b <- exp(th[2]); u <- ss / (2 * b)
    c(-a * sum(digamma(a + h) - digamma(a) - log1p(u)),
      -sum((a + h) * u / (1 + u) - h))
  }
  u <- optim(c(0, 0), fn, gr, method = "BFGS",
             control = list(maxit = 10000, reltol = 1e-8))
  optimHess(u$par, fn, gr)
  nu_hat <- (2 * d + 2) * (exp(o$par[1]) + 1)
  Lambda <- crossprod(ref_hyper(o$par, d))
  a <- exp(u$par[1]); b <- exp(u$par[2])
  p <- matrix(0, G, 4)
  for (g in seq_len(G)) {
    Sg <- matrix(S[(g - 1) * d * d + seq_len(d * d)], d); m <- means[g, ]
    df_po <- nreps + nu_hat - 2 * d - 1
    pooled <- (Lambda + (nreps - 1) * Sg) / (nu_hat + nreps - 2 * d - 2)
    t2 <- nreps * sum(m * solve(pooled, m))
    p[g, 1] <- pf(t2 * df_po / (d * (df_po + d - 1)), d, df_po,
                  lower.tail = FALSE)
    t2 <- nreps * sum(m * solve(Sg, m))
    p[g, 2] <- pf(t2 * (nreps - d) / (d * (nreps - 1)), d, nreps - d,
                  lower.tail = FALSE)
    v <- (ss[g] + 2 * b) / (d * (nreps - 1) + 2 * a)
    p[g, 3] <- pf(nreps * sum(m^2) / (d * v), d, d * (nreps - 1) + 2 * a,
                  lower.tail = FALSE)
    p[g, 4] <- pf(nreps * sum(m^2) / (d * ss[g] / (d * (nreps - 1))), d,
                  d * (nreps - 1), lower.tail = FALSE)
  }
  apply(p, 2, p.adjust, method = "BH")
}

if ("study" %in% sections) {
  cat("\n== One inverse-Wishart study data set, G = 5000 ==\n")
  rows <- list()
  old <- setwd(tempdir())
  for (d in c(3, 5)) {
    G <- 5000; nreps <- d + 3; nu <- 2 * d + 8
    effects <- c(rep(0, 4500), rep(1, 500))
    set.seed(10 + d)
    nsim <- 5
    tn <- elapsed(study_invwishart(nsim, nu, diag(d), effects, nreps)) / nsim
    tr <- elapsed(plain_study_dataset(G, d, nu, effects, nreps))
    rows[[length(rows) + 1]] <- row_out(d = d, native_s = signif(tn, 3),
                                        plainR_s = signif(tr, 3),
                                        ratio = signif(tr / tn, 3))
  }
  unlink(list.files(pattern = "^iterno"))
  setwd(old)
  results$study <- do.call(rbind, rows)
}
invisible(results)
