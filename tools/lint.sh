#!/bin/sh
# Lints the package's R code with the configuration in .lintr; exits
# non-zero when there is any lint.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
Rscript -e '
lints <- lintr::lint_package()
if (length(lints) > 0) {
  print(lints)
  quit(status = 1)
}
cat("lint: no lints in R/\n")
'
