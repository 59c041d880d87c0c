#!/bin/sh
# Builds and installs the package into the private library .Rlib of the
# checkout; prints nothing but errors.
set -e
cd "$(dirname "$0")/.."
mkdir -p .Rlib
log=.Rlib/install.log
R CMD INSTALL --preclean --no-multiarch -l .Rlib . >"$log" 2>&1 || { cat "$log"; exit 1; }
