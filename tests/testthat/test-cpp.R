# The C++ unit tests of the native routines that R cannot call through .C.
if (requireNamespace("xml2", quietly = TRUE)) {
  run_cpp_tests("Quarvel")
} else {
  test_that("C++ unit tests pass", expect_cpp_tests_pass("Quarvel"))
}
