#!/bin/sh
# Installs what is missing and runs the whole test suite; exits non-zero
# when a test fails.  The totals are also left in .Rlib/test-totals.txt.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
sh tools/install.sh
# an absolute path: workers of the backend tests start in other directories
R_LIBS="$(pwd)/.Rlib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R
