# The help pages as users read them in a terminal: no raw LaTeX.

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
