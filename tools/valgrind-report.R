# Reads valgrind's XML report (the file named by the first argument) and
# prints the errors that count: every invalid access, use of an
# uninitialised value or bad free, and every block definitely lost with a
# frame of the package on its stack.  Exits with status 1 when there is
# one.  Leaks of R itself (no frame of Quarvel.so) are only counted.
xml <- commandArgs(TRUE)[1]
doc <- xml2::read_xml(xml)
errors <- xml2::xml_find_all(doc, "//error")
kind <- xml2::xml_text(xml2::xml_find_first(errors, "kind"))
in_package <- vapply(errors, function(e) {
  objs <- xml2::xml_text(xml2::xml_find_all(e, ".//frame/obj"))
  any(grepl("Quarvel\\.so$", objs))
}, logical(1))
leak <- grepl("^Leak_", kind)
counted <- !leak | (kind == "Leak_DefinitelyLost" & in_package)
for (e in errors[counted]) {
  what <- xml2::xml_text(xml2::xml_find_first(e, "what|xwhat/text"))
  fns <- xml2::xml_text(xml2::xml_find_all(e, "stack[1]/frame/fn"))
  cat(sprintf("%s: %s\n    at %s\n",
              xml2::xml_text(xml2::xml_find_first(e, "kind")), what,
              paste(utils::head(fns, 6), collapse = " < ")))
}
cat(sprintf(paste("valgrind: %d error(s) counted (%d reported; %d leak",
                  "record(s) without a frame of the package)\n"),
            sum(counted), length(errors), sum(leak & !counted)))
quit(status = if (any(counted)) 1 else 0)
