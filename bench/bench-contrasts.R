# The design road: null calibration of the contrasts' pooled statistics
# and of the joint tests, and its speed against the one-sample analysis.
#
#  1. Null calibration.  Over many all-null data sets per cell (d = 1 ... 4;
#     two arms of 4 units, `~ arm`, testing armB; and the same with a
#     covariate, `~ arm + age`, testing armB and the joint test of armB and
#     age; inverse-Wishart and inverse-gamma data), the mean false-discovery
#     proportion (all groups null: the share of data sets with any
#     discovery) of each pooled statistic under its own model must stay
#     within 2 standard errors of the level: PoHT2 and PoWilks on
#     inverse-Wishart data, PoUT2, PoST2, PoUF and PoSF on inverse-gamma
#     data (a common variance: the scaled-shape model with R = I).  The
#     classical Wilks test's null p-values (exact F with two contrasts) are
#     tested for uniformity (Kolmogorov-Smirnov over the data sets' pooled
#     p-values), and so are the moderated Wilks test's on its own model.
#     Every data set is analysed as a user would, with analyse_contrasts().
#  2. Speed: analyse_contrasts() at G = 1e6, d = 2, two arms of 4 units,
#     from a features x samples matrix with its design, against
#     analyse_groups() (the one-sample analysis) of the same unit vectors;
#     best of a few runs taken in turn, and the share of the native pass.
#
# Run from the package root after tools/install.sh:
#   R_LIBS=.Rlib Rscript bench/bench-contrasts.R [quick] [nsim] [cores]
# The defaults (1000 data sets of 500 groups per cell, 8 cores) take a few
# minutes; "quick" runs 40 data sets of 300 groups and the speed row at
# G = 1e5.  With 16 cells and up to four statistics at two levels each, a
# cell a little beyond 2 SE now and then is chance: rerun it with more
# data sets before reading a fault into it.

suppressPackageStartupMessages(library(Quarvel))
options(width = 160)

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
nums <- suppressWarnings(as.integer(args[args != "quick"]))
nsim <- if (length(nums) >= 1 && !is.na(nums[1])) nums[1] else
  if (quick) 40L else 1000L
cores <- if (length(nums) >= 2 && !is.na(nums[2])) nums[2] else 8L
G <- if (quick) 300L else 500L
levels <- c(0.05, 0.1)

# ---------------------------------------------------------------------------
# 1. Null calibration
# ---------------------------------------------------------------------------

units <- data.frame(arm = rep(c("A", "B"), each = 4),
                    age = c(31, 45, 52, 28, 39, 61, 34, 47))
cells <- expand.grid(model = c("invwishart", "invgamma"), d = 1:4,
                     design = c("~ arm", "~ arm + age"),
                     stringsAsFactors = FALSE)

# The pooled statistics judged under a model, the contrast's and the joint
# test's.
own_statistics <- function(model) {
  if (model == "invwishart") c("PoHT2", "PoWilks")
  else c("PoUT2", "PoST2", "PoUF", "PoSF")
}

# One all-null data set: per statistic the false discoveries at each
# level, and the joint tests' p-values.
one_dataset <- function(cell, seed) {
  set.seed(seed)
  d <- cell$d
  n <- nrow(units)
  dat <- if (cell$model == "invwishart")
    simulate_invwishart(nu = 2 * d + 10, V = diag(d), effects = rep(0, G),
                        nreps = n)
  else simulate_invgamma(shape = 3, scale = 2, d = d, effects = rep(0, G),
                         nreps = n)
  design <- stats::as.formula(cell$design)
  contrasts <- if (cell$design == "~ arm") "armB" else c("armB", "age")
  res <- suppressWarnings(analyse_contrasts(unclass(dat), design, contrasts,
                                            samples = units, joint = TRUE))
  tab <- as.data.frame(res, contrast = "armB")
  adj <- c(lapply(c(PoHT2 = "PoHT2", PoUT2 = "PoUT2", PoST2 = "PoST2"),
                  function(s) tab[[paste0(s, "_adj")]]),
           lapply(c(PoWilks = "PoWilks", PoUF = "PoUF", PoSF = "PoSF"),
                  function(s) res$joint[[paste0(s, "_adj")]]))
  fd <- unlist(lapply(names(adj), function(s) {
    stats::setNames(vapply(levels, function(a) sum(adj[[s]] <= a,
                                                   na.rm = TRUE), numeric(1)),
                    paste(s, levels, sep = "@"))
  }))
  list(fd = fd, wilks = res$joint$Wilks_pval,
       powilks = res$joint$PoWilks_pval)
}

run_cell <- function(i) {
  cell <- cells[i, ]
  runs <- lapply(seq_len(nsim), function(k) one_dataset(cell, 1e5 * i + k))
  fd <- do.call(rbind, lapply(runs, `[[`, "fd"))
  row <- cell
  se <- sqrt(levels * (1 - levels) / nsim)
  worst <- -Inf
  for (s in c("PoHT2", "PoUT2", "PoST2", "PoWilks", "PoUF", "PoSF")) {
    for (j in seq_along(levels)) {
      m <- mean(fd[, paste(s, levels[j], sep = "@")] > 0)
      row[[sprintf("%s@%g", s, levels[j])]] <- m
      if (s %in% own_statistics(cell$model))
        worst <- max(worst, (m - levels[j]) / se[j])
    }
  }
  row$worst_SEs <- round(worst, 2)
  row$ok <- worst <= 2
  row$max_fd <- max(fd[, grepl(paste0("^(", paste(own_statistics(
    cell$model), collapse = "|"), ")@"), colnames(fd))])
  pool <- function(name) unlist(lapply(runs, `[[`, name))
  row$Wilks_KS_p <- signif(suppressWarnings(stats::ks.test(
    pool("wilks"), "punif"))$p.value, 3)
  row$PoWilks_KS_p <- if (cell$model == "invwishart")
    signif(suppressWarnings(stats::ks.test(pool("powilks"),
                                           "punif"))$p.value, 3) else NA
  row
}

started <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(seq_len(nrow(cells)), run_cell, mc.cores = cores)
failed <- vapply(rows, inherits, logical(1), "try-error")
if (any(failed)) stop("cell(s) failed: ", paste(unlist(rows[failed]),
                                                collapse = "; "))
calibration <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf(paste("1. Null calibration: %d all-null data sets of %d groups",
                  "per cell; mean FDP (share of data sets with any",
                  "discovery) of each pooled statistic under its own model;",
                  "bound: level + 2 SE (SE at %s: %s); %.0f s\n\n"),
            nsim, G, paste(levels, collapse = ", "),
            paste(signif(sqrt(levels * (1 - levels) / nsim), 2),
                  collapse = ", "), elapsed))
iw <- calibration$model == "invwishart"
print(calibration[iw, c("model", "d", "design", "PoHT2@0.05", "PoHT2@0.1",
                        "PoWilks@0.05", "PoWilks@0.1", "worst_SEs", "ok",
                        "max_fd", "Wilks_KS_p", "PoWilks_KS_p")],
      row.names = FALSE)
cat("\n")
print(calibration[!iw, c("model", "d", "design", "PoUT2@0.05", "PoUT2@0.1",
                         "PoST2@0.05", "PoST2@0.1", "PoUF@0.05", "PoUF@0.1",
                         "PoSF@0.05", "PoSF@0.1", "worst_SEs", "ok",
                         "max_fd", "Wilks_KS_p")],
      row.names = FALSE)
cat(sprintf(paste("\nCells within 2 SE: %d of %d; smallest Wilks KS p-value",
                  "%.3g (over %d cells)\n\n"), sum(calibration$ok),
            nrow(calibration), min(calibration$Wilks_KS_p),
            nrow(calibration)))

# ---------------------------------------------------------------------------
# 2. Speed at G = 1e6, d = 2, two arms of 4 units
# ---------------------------------------------------------------------------

Gs <- if (quick) 1e5 else 1e6
nunits <- 8L
set.seed(1)
x <- matrix(rnorm(Gs * nunits * 2), Gs, nunits * 2,
            dimnames = list(sprintf("f%07d", seq_len(Gs)),
                            sprintf("s%02d", seq_len(nunits * 2))))
samples <- data.frame(unit = rep(sprintf("u%d", seq_len(nunits)), 2),
                      condition = rep(c("c1", "c2"), each = nunits),
                      arm = rep(rep(c("A", "B"), each = 4), 2),
                      row.names = colnames(x))
x[1:1000, samples$arm == "B"] <- x[1:1000, samples$arm == "B"] + 1

design_road <- function() {
  analyse_contrasts(x, ~ arm, "armB", unit = "unit",
                    condition = "condition", samples = samples)
}
one_sample <- function() {
  analyse_groups(x, unit = "unit", condition = "condition",
                 samples = samples)
}
ns <- asNamespace("Quarvel")
v <- replicate_vectors(x, unit = "unit", condition = "condition",
                       samples = samples)
X <- stats::model.matrix(~ arm, data.frame(arm = rep(c("A", "B"), each = 4)))
C <- matrix(c(0, 1), 2, 1)
native_pass <- function() ns$design_fits(v, X, C, NULL)

reps <- if (quick) 3L else 5L
tc <- to <- tn <- Inf
for (i in seq_len(reps)) {
  gc(FALSE)
  tc <- min(tc, system.time(design_road())[["elapsed"]])
  gc(FALSE)
  to <- min(to, system.time(one_sample())[["elapsed"]])
  gc(FALSE)
  tn <- min(tn, system.time(native_pass())[["elapsed"]])
}
cat(sprintf(paste("2. Speed, G = %.0e, d = 2, two arms of 4 units (best of",
                  "%d):\n"), Gs, reps))
print(data.frame(
  work = c("analyse_contrasts(~ arm, \"armB\")", "analyse_groups()",
           "  of which the design road's native pass"),
  seconds = signif(c(tc, to, tn), 3),
  ratio_to_one_sample = c(signif(tc / to, 3), 1, NA)), row.names = FALSE)
cat(sprintf("Target: within 1.5x of the one-sample analysis: %s\n",
            if (tc <= 1.5 * to) "met" else "NOT met"))
