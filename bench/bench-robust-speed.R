# What the robust (two-component) priors cost: analyse_groups() with
# robust = TRUE against robust = FALSE, and the robust fits themselves, on
# 1 and 8 threads (option quarvel.threads), each case in a fresh Rscript.
# Plain script, not a test:
#   R_LIBS=.Rlib Rscript bench/bench-robust-speed.R [quick]
#  1. analyse_groups() on G = 1e6 features x 4 samples (d = 1) and 4 units
#     x 2 conditions (d = 2): the features' variances 1 / rgamma(G, 3, 2)
#     (sigma_g^2 I at d = 2, which the inverse-Wishart model does not hold,
#     so that its robust fit runs), or all 1 at d = 2 ("flat": infinite df,
#     nothing to fit), and 2% of the features with 20 times the variance.
#     Best elapsed time of robust = FALSE and TRUE, and their difference.
#  2. The robust inverse-Wishart fit alone on G = 1e6 groups (d = 2, n = 4)
#     drawn from an inverse-Wishart prior, 2% of them at 20 times their
#     covariance: fit_invwishart(robust = TRUE) less the single fit.
#  3. A robust study's data set: G = 5000 groups, d = 2, n = 4, drawn from
#     an inverse-Wishart prior without outliers; the single fits of both
#     models, and what robust = TRUE adds to them (the screens).
library(Quarvel)
quick <- "quick" %in% commandArgs(TRUE)
G_big <- if (quick) 1e5 else 1e6

# Runs code in a fresh Rscript on `threads` threads; its last line of
# output, split into numbers.
child <- function(code, threads) {
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(c("suppressMessages(library(Quarvel))",
               sprintf("options(quarvel.threads = %d)", threads), code),
             file)
  env <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1")
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE,
                 env = env)
  as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
}

# ---------------------------------------------------------------------------
# 1. analyse_groups, robust TRUE against FALSE
# ---------------------------------------------------------------------------
analysis_code <- function(G, d, data, reps) {
  sprintf(r"(
    G <- %g; d <- %d; data <- "%s"; reps <- %d; n <- 4L
    set.seed(1)
    sdv <- if (data == "flat") rep(1, G) else sqrt(1 / rgamma(G, 3, 2))
    if (data == "hypervariable") {
      out <- sample(G, round(0.02 * G))
      sdv[out] <- sdv[out] * sqrt(20)
    }
    x <- matrix(rnorm(G * n * d, sd = sdv), G, n * d,
                dimnames = list(sprintf("f%%08d", seq_len(G)), NULL))
    unit <- rep(seq_len(n), d)
    condition <- if (d == 1L) rep("y", n) else
      rep(c("before", "after"), each = n)
    run <- function(robust)
      analyse_groups(x, unit = unit, condition = condition, robust = robust)
    best <- c(Inf, Inf)
    for (i in seq_len(reps)) for (robust in c(FALSE, TRUE)) {
      invisible(gc())
      t <- system.time(run(robust))[["elapsed"]]
      best[robust + 1L] <- min(best[robust + 1L], t)
    }
    cat(best, "\n"))", G, d, data, reps)
}

cat(sprintf("1. analyse_groups at G = %g: robust = FALSE and TRUE\n", G_big))
cases <- rbind(
  data.frame(d = 1L, data = c("clean", "hypervariable")),
  data.frame(d = 2L, data = c("flat", "clean", "hypervariable")))
tab1 <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  do.call(rbind, lapply(c(1L, 8L), function(threads) {
    # the slow cases once, the rest best of three
    reps <- if (cases$d[i] == 2L && cases$data[i] != "flat") 1L else 3L
    t <- child(analysis_code(G_big, cases$d[i], cases$data[i], reps),
               threads)
    row <- data.frame(d = cases$d[i], data = cases$data[i],
                      threads = threads, robust_false_s = signif(t[1], 3),
                      robust_true_s = signif(t[2], 3),
                      extra_s = signif(t[2] - t[1], 3))
    print(row, row.names = FALSE)
    row
  }))
}))
cat("   all rows:\n")
print(tab1, row.names = FALSE)

# ---------------------------------------------------------------------------
# 2. the robust inverse-Wishart fit on hypervariable groups
# ---------------------------------------------------------------------------
iw_data_code <- function(G, frac) {
  sprintf(r"(
    G <- %g; frac <- %g; n <- 4L; d <- 2L
    set.seed(2)
    nu <- 2 * d + 6
    Lambda <- (nu - 2 * d - 2) * (diag(0.7, d) + 0.3)
    Sigma <- batch_inv(stats::rWishart(G, nu - d - 1, solve(Lambda)))
    out <- sample(G, round(frac * G))
    Sigma[, , out] <- 20 * Sigma[, , out]
    # S_g = U' W U / (n - 1), W ~ Wishart(n - 1, I), U'U = Sigma_g
    U <- batch_chol(Sigma)
    W <- stats::rWishart(G, n - 1, diag(d))
    S <- array(0, c(d, d, G))
    for (a in 1:d) for (b in 1:d) for (k in 1:d) for (l in 1:d)
      S[a, b, ] <- S[a, b, ] + U[k, a, ] * W[k, l, ] * U[l, b, ]
    S <- S / (n - 1)
    nreps <- rep(n, G))", G, frac)
}

fit_code <- paste(iw_data_code(G_big, 0.02), r"(
  t1 <- system.time(single <- fit_invwishart(S, nreps))[["elapsed"]]
  t2 <- system.time(fit <- fit_invwishart(S, nreps, robust = TRUE))[[
    "elapsed"]]
  cat(t1, t2 - t1, fit$outlier_fraction, "\n"))")
cat(sprintf(paste("\n2. robust inverse-Wishart fit, G = %g, d = 2, 2%% of",
                  "the groups at 20x\n"), G_big))
tab2 <- do.call(rbind, lapply(c(1L, 8L), function(threads) {
  t <- child(fit_code, threads)
  data.frame(threads = threads, single_fit_s = signif(t[1], 3),
             robust_extra_s = signif(t[2], 3), outlier_fraction = t[3])
}))
print(tab2, row.names = FALSE)

# ---------------------------------------------------------------------------
# 3. a robust study's data set, G = 5000, d = 2
# ---------------------------------------------------------------------------
study_code <- paste(iw_data_code(5000, 0), r"(
  ss <- apply(S, 3, function(s) sum(diag(s))) * (n - 1)
  single <- function() {
    fit_invwishart(S, nreps)
    fit_invgamma(ss, nreps = nreps, d = d)
  }
  robust <- function() {
    fit_invwishart(S, nreps, robust = TRUE)
    fit_invgamma(ss, nreps = nreps, d = d, robust = TRUE)
  }
  best <- function(f) min(replicate(20, system.time(f())[["elapsed"]]))
  t1 <- best(single)
  t2 <- best(robust)
  cat(t1, t2 - t1, "\n"))")
cat("\n3. a robust study's data set: G = 5000, d = 2, no outliers\n")
tab3 <- do.call(rbind, lapply(c(1L, 8L), function(threads) {
  t <- child(study_code, threads)
  data.frame(threads = threads, single_fits_s = signif(t[1], 3),
             robust_extra_s = signif(t[2], 3))
}))
print(tab3, row.names = FALSE)
