# Speed of the analysis glue and summaries, the Wishart draws and the R
# side of the batched kernel routines, each beside a reference measured in
# the same run.  Plain script, not a test:
#   R_LIBS=.Rlib Rscript bench/bench-speed.R [quick] [robust]
# Prints, per row: the package's time, the reference's, and their ratio
# (reference / package: above 1 the package is faster).
#  1. analyse_groups() on G = 1e6 features, d = 2, n = 4, from a features x
#     samples matrix with its design (or, where the package cannot take
#     that form, from the same replicate vectors as rows with a grouping),
#     against base R's rowsum() covariances of the same vectors; the time
#     split into summaries, fits and the rest, and the peak of R's heap
#     against the size of the input.
#  2. rwishart_array() against stats::rWishart(), d = 2 ... 8.
#  3. The batched kernel routines: the exported function against the bare
#     .C call of its native entry on prepared arguments.
#  4. d = 1 on limma's own ground, G = 1e6 and 1e7 features x 4 samples:
#     analyse_groups() + top_groups() on 1 and on 8 threads against limma's
#     lmFit() + eBayes() + topTable() (on one thread), each case in a fresh
#     Rscript: best elapsed time, and the peak of the process's resident
#     memory (VmHWM) above what it held with the data alone.  Without the
#     outlier component (robust = FALSE, as limma's eBayes() by default)
#     and, up to 1e6, with the default robust = TRUE; at 1e6 also without
#     row names (the row numbers are then the IDs).
#  5. d = 2, G = 1e6 features x 8 samples (4 units x 2 conditions) on 1 and
#     8 threads, on data without excess spread and on data whose variances
#     differ between features: analyse_groups() + top_groups() with
#     robust = FALSE (and TRUE when the script is given "robust": the
#     two-component fits then take minutes at 1e6), beside the time of the
#     three single fits alone.
library(Quarvel)
options(width = 120)
quick <- "quick" %in% commandArgs(TRUE)
ns <- asNamespace("Quarvel")
has_design <- exists("replicate_vectors", ns)

# Best of reps elapsed times of f(), in seconds.
best_time <- function(f, reps = 5) {
  min(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, numeric(1)))
}

# Best elapsed times of f() and g() over reps runs taken in turn, so that
# a change in the machine's load falls on both alike.
best_times <- function(f, g, reps = 11) {
  tf <- tg <- Inf
  for (i in seq_len(reps)) {
    gc(FALSE)
    tf <- min(tf, system.time(f())[["elapsed"]])
    gc(FALSE)
    tg <- min(tg, system.time(g())[["elapsed"]])
  }
  c(tf, tg)
}

row_line <- function(what, native, reference, ref_what) {
  data.frame(work = what, native_s = signif(native, 3),
             reference = ref_what, reference_s = signif(reference, 3),
             ratio = signif(reference / native, 3))
}

# ---------------------------------------------------------------------------
# 1. analyse_groups at G = 1e6, d = 2, n = 4
# ---------------------------------------------------------------------------
G <- if (quick) 1e5 else 1e6
nunits <- 4L
d <- 2L
set.seed(1)
x <- matrix(rnorm(G * nunits * d), G, nunits * d,
            dimnames = list(sprintf("f%07d", seq_len(G)), NULL))
x[, (nunits + 1):(2 * nunits)] <- x[, (nunits + 1):(2 * nunits)] + 0.2
unit <- rep(seq_len(nunits), d)
condition <- rep(c("before", "after"), each = nunits)

rowsum_covariances <- function(y, g) {
  n <- tabulate(g)
  m <- rowsum(y, g, reorder = FALSE) / n
  dev <- y - m[g, , drop = FALSE]
  k <- ncol(y)
  cov <- matrix(0, length(n), k * k)
  for (a in seq_len(k)) for (b in a:k) {
    cov[, a + k * (b - 1)] <- rowsum(dev[, a] * dev[, b], g,
                                     reorder = FALSE) / (n - 1)
    cov[, b + k * (a - 1)] <- cov[, a + k * (b - 1)]
  }
  list(mean = m, cov = cov)
}

# Peak of R's heap during f(), in MB above what was in use before, and
# (where /proc tells) the peak of the process's resident memory above what
# it was before, native scratch included.
heap_peak_mb <- function(f) {
  status_mb <- function(key) {
    line <- grep(key, readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  has_proc <- file.exists("/proc/self/clear_refs")
  invisible(gc())
  if (has_proc) {
    writeLines("5", "/proc/self/clear_refs")  # resets the high-water mark
    rss <- status_mb("^VmRSS")
  }
  base <- sum(gc(reset = TRUE)[, 2])
  f()
  c(heap = sum(gc()[, 6]) - base,
    rss = if (has_proc) status_mb("^VmHWM") - rss else NA)
}

analyse <- if (has_design) {
  function() analyse_groups(x, unit = unit, condition = condition)
} else {
  function() analyse_groups(rows, group = row_group)
}
summaries <- if (has_design) {
  function() group_summaries(x, unit = unit, condition = condition)
} else {
  function() group_summaries(rows, group = row_group)
}
# the data as they arrive: the features x samples matrix, feature names
# included
input_mb <- as.numeric(object.size(x)) / 2^20
# The peak is taken first, with nothing but the input on the heap: the
# heap's high-water mark counts garbage not yet collected, and more of it
# when more is live.  Where the package cannot take the matrix, the rows
# below are its input and are live too.
if (has_design) peak <- heap_peak_mb(analyse)
# the same replicate vectors as rows: unit by unit, features within
rows <- cbind(as.vector(x[, 1:nunits]), as.vector(x[, nunits + 1:nunits]))
row_group <- rep(seq_len(G), nunits)
if (!has_design) peak <- heap_peak_mb(analyse)

t_ref <- best_time(function() rowsum_covariances(rows, row_group), 1)
t_sum <- best_time(summaries)
s <- unclass(summaries())
counts <- if (is.null(s$nreps)) s$n else s$nreps
t_fits <- best_time(function() {
  ns$fit_invwishart_native(s$cov, counts, "BFGS", 0L)
  ns$fit_invgamma_native(s$ss, counts, d, "BFGS", 0L)
}, 1)
rm(s)
t_all <- best_time(analyse, 1)
# the same analysis with the priors given: summaries, checks, statistics
# and table, no fits
priors <- analyse()[c("prior_iw", "prior_ig")]
analyse_given <- if (has_design) {
  function() analyse_groups(x, unit = unit, condition = condition,
                            prior_iw = priors$prior_iw,
                            prior_ig = priors$prior_ig)
} else {
  function() analyse_groups(rows, group = row_group,
                            prior_iw = priors$prior_iw,
                            prior_ig = priors$prior_ig)
}
t_given <- best_time(analyse_given, 3)
form <- if (has_design) "matrix + design" else "rows + grouping"
cat(sprintf("\n1. analyse_groups, G = %g, d = %d, n = %d, input %s (%.0f MB)\n",
            G, d, nunits, form, input_mb))
tab1 <- rbind(
  row_line("group summaries alone", t_sum, t_ref, "base R rowsum covariances"),
  row_line("analyse_groups, priors given", t_given, t_ref,
           "base R rowsum covariances"),
  row_line("analyse_groups, total", t_all, t_ref, "base R rowsum covariances"))
print(tab1, row.names = FALSE)
cat(sprintf(paste("   the two fits alone: %.2f s; with the priors given, the",
                  "statistics and table take %.2f s beyond the summaries\n"),
            t_fits, t_given - t_sum))
cat(sprintf(paste("   peak memory of the analysis beyond its input (%.0f MB):",
                  "R's heap %.0f MB (%.2f x the input), the process's",
                  "resident memory %.0f MB (%.2f x)\n"),
            input_mb, peak[["heap"]], peak[["heap"]] / input_mb,
            peak[["rss"]], peak[["rss"]] / input_mb))
rm(rows, row_group)

# ---------------------------------------------------------------------------
# 2. Wishart draws
# ---------------------------------------------------------------------------
# 8e6 / d^2 draws a call: about the same work at every d, long enough
# for the clock's resolution
draw_count <- function(d) as.integer((if (quick) 8e5 else 8e6) / d^2)
cat(paste("\n2. Wishart draws, 8e6 / d^2 per call, df = d + 3,",
          "scale 0.5 I + 0.5\n"))
draw_arg <- if ("ndraws" %in% names(formals(rwishart_array))) "ndraws" else "n"
tab2 <- do.call(rbind, lapply(2:8, function(d) {
  Sigma <- diag(0.5, d) + 0.5
  args <- list(df = d + 3, scale = Sigma)
  ndraws <- draw_count(d)
  args[[draw_arg]] <- ndraws
  t <- best_times(function() do.call(rwishart_array, args),
                  function() stats::rWishart(ndraws, d + 3, Sigma), 7)
  row_line(sprintf("rwishart_array, d = %d, %d draws", d, ndraws), t[1],
           t[2], "stats::rWishart")
}))
print(tab2, row.names = FALSE)

# ---------------------------------------------------------------------------
# 3. R-level checks of the batched kernel routines
# ---------------------------------------------------------------------------
cat("\n3. Batched kernel routines: exported function vs bare .C of its entry\n")
N <- if (quick) 20000L else 200000L
kernel_rows <- list()
for (d in c(3L, 5L)) {
  set.seed(d)
  A <- stats::rWishart(N, d + 2, diag(d))
  L <- array(rnorm(d * d * N), c(d, d, N))
  Lr <- t(matrix(L, d * d, N))
  Ar <- t(matrix(A, d * d, N))
  Av <- as.double(A)
  Sigma <- diag(d)
  U <- .C("chol", Sigma, U = double(d * d), d, PACKAGE = "Quarvel")$U
  cases <- list(
    list("batch_chol", function() batch_chol(A),
         function() .C("rowchol", Av, U = double(length(Av)), N, d,
                       PACKAGE = "Quarvel")),
    list("batch_inv", function() batch_inv(A),
         function() .C("rowinv", Av, Ainv = double(length(Av)), N, d,
                       PACKAGE = "Quarvel")),
    list("batch_prod", function() batch_prod(L, A),
         function() .C("rowprod", as.double(Lr), as.double(Ar),
                       result = double(length(Av)), N, d, d, d,
                       PACKAGE = "Quarvel")),
    list("batch_prod_rows", function() batch_prod_rows(Lr, Ar, d, d, d),
         function() .C("rowprod", Lr, Ar, result = double(length(Av)), N,
                       d, d, d, PACKAGE = "Quarvel")),
    list("rwishart_array", function() {
      args <- list(df = d + 3, scale = Sigma)
      args[[draw_arg]] <- N
      do.call(rwishart_array, args)
    }, function() .C("rwishartns", as.integer(N), d + 3, d, U, 0L,
                     W = double(N * d * d), PACKAGE = "Quarvel")))
  for (k in cases) {
    t <- best_times(k[[2]], k[[3]])
    t_f <- t[1]
    t_c <- t[2]
    kernel_rows[[length(kernel_rows) + 1]] <- data.frame(
      routine = k[[1]], d = d, N = N, exported_s = signif(t_f, 3),
      bare_C_s = signif(t_c, 3),
      R_overhead = sprintf("%+.0f%%", 100 * (t_f / t_c - 1)))
  }
}
print(do.call(rbind, kernel_rows), row.names = FALSE)

# ---------------------------------------------------------------------------
# 4. d = 1 against limma, a fresh process per case
# ---------------------------------------------------------------------------
# The child: makes the data, then runs the case once for its memory peak
# and 'reps' times in all for its best time; prints "seconds peak_MB".
# Quarvel runs on 'threads' threads, limma on one.
d1_child <- function(G, what, reps, robust = TRUE, threads = 1L,
                     row_names = TRUE) {
  code <- sprintf(r"(
    G <- %g; n <- 4L; what <- "%s"; reps <- %d; robust <- %s
    suppressMessages(library(Quarvel))
    if (what == "limma") suppressMessages(library(limma))
    set.seed(1)
    x <- matrix(rnorm(G * n, sd = sqrt(1 / rgamma(G, 3, 2))), G, n,
                dimnames = list(sprintf("f%%08d", seq_len(G)), NULL))
    if (!%s) rownames(x) <- NULL
    run <- if (what == "limma") function() topTable(eBayes(lmFit(x))) else
      function() top_groups(analyse_groups(x, unit = seq_len(n),
                                           condition = rep("y", n),
                                           robust = robust))
    status_mb <- function(key) {
      line <- grep(key, readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    base <- status_mb("^VmRSS")
    t <- system.time(run())[["elapsed"]]
    peak <- status_mb("^VmHWM") - base
    for (i in seq_len(reps - 1L)) {
      invisible(gc())
      t <- min(t, system.time(run())[["elapsed"]])
    }
    cat(t, peak, "\n"))", G, what, reps, robust, row_names)
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(code, file)
  env <- c(sprintf("QUARVEL_THREADS=%d", threads), "OMP_NUM_THREADS=1",
           "OPENBLAS_NUM_THREADS=1")
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE,
                 env = env)
  as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
}

# The time ratio each row is held to: limma's time at one thread, about a
# third of it at eight.
d1_target <- function(threads) if (threads >= 8L) 0.35 else 1.0

has_limma <- requireNamespace("limma", quietly = TRUE) &&
  file.exists("/proc/self/clear_refs")
if (has_limma) {
  cat(paste("\n4. d = 1, features x 4 samples: analyse_groups + top_groups",
            "on 1 and 8 threads against limma lmFit + eBayes + topTable",
            "(one thread)\n"))
  sizes <- if (quick) c(1e5, 1e6) else c(1e6, 1e7)
  tab4 <- do.call(rbind, lapply(sizes, function(G) {
    reps <- if (G >= 1e7) 2L else 3L
    # robust = TRUE at 1e7 is left out: its screen for hypervariable groups
    # passes on these clean data, and the two-component fit then runs for
    # more than a quarter of an hour on all 1e7 groups (at 1e5 some 10 s)
    cases <- expand.grid(robust = if (G >= 1e7) FALSE else c(FALSE, TRUE),
                         threads = c(1L, 8L), row_names = TRUE)
    if (G == 1e6)
      cases <- rbind(cases, data.frame(robust = FALSE, threads = c(1L, 8L),
                                       row_names = FALSE))
    limma_s <- list()
    do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
      cs <- cases[i, ]
      key <- as.character(cs$row_names)
      if (is.null(limma_s[[key]]))
        limma_s[[key]] <<- d1_child(G, "limma", reps,
                                    row_names = cs$row_names)
      l <- limma_s[[key]]
      q <- d1_child(G, "quarvel", reps, cs$robust, cs$threads, cs$row_names)
      row <- data.frame(G = G, row_names = cs$row_names, robust = cs$robust,
                        threads = cs$threads, quarvel_s = signif(q[1], 3),
                        limma_s = signif(l[1], 3),
                        time_ratio = signif(q[1] / l[1], 3),
                        target = d1_target(cs$threads),
                        quarvel_peak_MB = round(q[2]),
                        limma_peak_MB = round(l[2]),
                        memory_ratio = signif(q[2] / l[2], 3))
      # rows as they come: a large case takes minutes
      print(row, row.names = FALSE)
      row
    }))
  }))
  cat("   all rows:\n")
  print(tab4, row.names = FALSE)
  cat(paste("   targets: time_ratio at most 1.0 on one thread and 0.35 on",
            "eight, memory_ratio at most 1.2 (the peak above the data in",
            "each process)\n"))
} else {
  cat("\n4. skipped: needs limma and /proc\n")
}

# ---------------------------------------------------------------------------
# 5. d = 2 at G = 1e6 on 1 and 8 threads, two kinds of data
# ---------------------------------------------------------------------------
G5 <- if (quick) 1e5 else 1e6
unit5 <- rep(1:4, 2)
condition5 <- rep(c("before", "after"), each = 4)
# the same covariance for every feature (the fits reach infinite df), and
# variances that differ between features by an inverse gamma law
kinds <- list(
  "no excess spread" = function() rnorm(G5 * 8),
  "variances differ" = function() rnorm(G5 * 8,
                                        sd = sqrt(1 / rgamma(G5, 3, 2))))
# the fits alone, on the summaries of the analysis
d2_fits <- function(s) {
  ns$fit_invgamma_native(s$ss, s$nreps, 2L, "BFGS", 0L)
  ns$fit_invwishart_native(s$cov, s$nreps, "BFGS", 0L)
  ns$fit_scaledshape_native(s$cov, s$nreps, "BFGS", 0L)
}
cat(sprintf(paste("\n5. d = 2, G = %g features x 8 samples (4 units x 2",
                  "conditions): analyse_groups + top_groups\n"), G5))
tab5 <- do.call(rbind, lapply(names(kinds), function(kind) {
  set.seed(2)
  y <- matrix(kinds[[kind]](), G5, 8,
              dimnames = list(sprintf("f%07d", seq_len(G5)), NULL))
  cases <- expand.grid(robust = c(FALSE, if ("robust" %in% commandArgs(TRUE))
                         TRUE), threads = c(1L, 8L))
  do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
    cs <- cases[i, ]
    old <- options(quarvel.threads = cs$threads)
    on.exit(options(old))
    t <- best_time(function() {
      top_groups(analyse_groups(y, unit = unit5, condition = condition5,
                                robust = cs$robust))
    }, 2)
    s <- group_summaries(y, unit = unit5, condition = condition5)
    t_fits <- best_time(function() d2_fits(s), 1)
    target <- if (cs$threads >= 8L) 0.5 else 1.5
    row <- data.frame(data = kind, robust = cs$robust, threads = cs$threads,
                      seconds = signif(t, 3),
                      single_fits_s = signif(t_fits, 3),
                      rest_s = signif(t - t_fits, 3), target_s = target,
                      ratio_to_target = signif(t / target, 3))
    print(row, row.names = FALSE)
    row
  }))
}))
cat("   all rows:\n")
print(tab5, row.names = FALSE)
cat(paste("   targets: at most 1.5 s on one thread and 0.5 s on eight;",
          "single_fits_s: the three single priors' fits alone (the robust",
          "fits come on top where robust = TRUE)\n"))
