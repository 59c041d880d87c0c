library(testthat)
library(Quarvel)

test_check("Quarvel")
