# The suite's fixtures are small, for speed, and most of them give the
# fitted priors less information than the pooled tests need to hold their
# level (test-fit-faults.R measures that warning where it is the point):
# here the fits leave it to print's note.
old <- options(quarvel.information_warning = FALSE)
withr::defer(options(old), teardown_env())
