# A short demonstration of the package.
library(Quarvel)
A <- matrix(c(4, 2, 2, 5), 2)
cat("Cholesky factor of\n"); print(A)
print(matrix(.C("chol", A, U = double(4), 2L, PACKAGE = "Quarvel")$U, 2))
