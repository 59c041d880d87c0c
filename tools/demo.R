# A short end-to-end demonstration: analyse a data set, run a small
# simulation study, print both tables and save the study's plot.
library(Quarvel)

# Outside R's session directory, so the plot outlives this session.
out_dir <- file.path(dirname(tempdir()), "quarvel-demo")
dir.create(out_dir, showWarnings = FALSE)
old <- setwd(out_dir)   # the study's progress file goes here

set.seed(2024)
cat("== A data set: 1000 groups of 4 bivariate replicates, 100 of them shifted\n")
effects <- c(rep(0, 900), rep(1.5, 100))
dat <- simulate_invwishart(nu = 10, V = diag(2), effects = effects, nreps = 4)
dat$g7[2, 1] <- NA    # a hole in the data: that replicate is dropped
res <- analyse_groups(dat)
print(res)
cat("\n")
print(summary(res, fdr = c(0.01, 0.05, 0.1)))

cat("\n== A short study under the same model (10 data sets)\n")
st <- study_invwishart(nsim = 10, nu = 10, V = diag(2), effects = effects,
                       nreps = 4, fdr = c(0.01, 0.05, 0.1, 0.2))
print(st)

# Headless machines may have PNG through cairo only; fall back to PDF.
plot_file <- NULL
if (capabilities("png") || capabilities("cairo")) {
  plot_file <- file.path(out_dir, "quarvel-study.png")
  ok <- tryCatch({
    if (capabilities("cairo")) {
      grDevices::png(plot_file, width = 900, height = 800, type = "cairo")
    } else {
      grDevices::png(plot_file, width = 900, height = 800)
    }
    TRUE
  }, error = function(e) FALSE)
  if (!ok) plot_file <- NULL
}
if (is.null(plot_file)) {
  plot_file <- file.path(out_dir, "quarvel-study.pdf")
  grDevices::pdf(plot_file, width = 9, height = 8)
  cat("(PNG is not available here; the plot is written as PDF)\n")
}
plot(st)
invisible(grDevices::dev.off())
unlink(st$progress_file)
setwd(old)
cat(sprintf("\nStudy plot written to %s\n", plot_file))
