# The study plots: drawn at the default device size for studies of several
# levels, one level and no non-null groups, leaving the device's settings
# as they were.

study_plot_fixture <- local({
  withr::local_dir(withr::local_tempdir())
  set.seed(97)
  effects <- c(rep(0, 30), rep(2, 15))
  # the levels by position, the seventh argument
  run <- function(effects, levels = c(0.01, 0.05, 0.1)) {
    study_invgamma(3, 3, 2, 2, effects, 3, levels, streams = "per-dataset")
  }
  list(levels = run(effects, c(0.2, 0.05, 0.1)), one = run(effects, 0.1),
       null = run(rep(0, 45)))
})

test_that("every study is drawn silently at the default size", {
  for (name in names(study_plot_fixture)) {
    st <- study_plot_fixture[[name]]
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 480, height = 480)
    before <- graphics::par(c("mfrow", "oma", "mar", "fig"))
    expect_silent(expect_identical(plot(st), st))
    # the panels' layout and the legend's margin do not outlive the plot
    expect_identical(graphics::par(c("mfrow", "oma", "mar", "fig")), before,
                     info = name)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
})
