# The help pages as users read them in a terminal (no raw LaTeX) and run
# their examples (no warning).

eqn_without_text <- function(rd) {
  found <- character(0)
  walk <- function(x) {
    tag <- attr(x, "Rd_tag")
    if (identical(tag, "\\eqn") && length(x) < 2L)
      found <<- c(found, paste(unlist(x), collapse = ""))
    if (is.list(x)) for (el in x) walk(el)
  }
  walk(rd)
  found
}

test_that("every formula in the help has a plain-text form", {
  db <- tools::Rd_db("Quarvel")
  skip_if(length(db) == 0L, "no installed help pages")
  for (page in names(db)) {
    expect_identical(eqn_without_text(db[[page]]), character(0), info = page)
    text <- utils::capture.output(tools::Rd2txt(db[[page]], out = stdout()))
    expect_false(any(grepl("\\\\[A-Za-z]", text)), info = page)
  }
})

# Runs the examples of one parsed help page as a user pasting them would,
# with the package attached; returns "ok", or the first warning or error.
run_page_examples <- function(rd) {
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  tools::Rd2ex(rd, file)
  if (!file.exists(file)) return("ok")
  tryCatch({
    withCallingHandlers(
      suppressMessages(utils::capture.output(
        sys.source(file, envir = new.env(parent = globalenv())))),
      warning = function(w) stop("warning: ", conditionMessage(w),
                                 call. = FALSE))
    "ok"
  }, error = function(e) conditionMessage(e))
}

test_that("every page's examples run without a warning", {
  db <- tools::Rd_db("Quarvel")
  skip_if(length(db) == 0L, "no installed help pages")
  withr::local_package("Quarvel")
  # as users see it: the suite's fixtures turn this warning off
  withr::local_options(quarvel.information_warning = TRUE)
  withr::local_preserve_seed()
  withr::local_dir(withr::local_tempdir())
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (page in names(db))
    expect_identical(run_page_examples(db[[page]]), "ok", label = page)
})
