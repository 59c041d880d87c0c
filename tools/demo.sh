#!/bin/sh
# Installs what is missing and runs the package's demonstration.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
sh tools/install.sh
R_LIBS=".Rlib${R_LIBS:+:$R_LIBS}" Rscript tools/demo.R
