#!/bin/sh
# Runs tools/valgrind.R (the compiled tests, the hostile-value tests, small
# studies, an analysis and the error and time-limit paths) under valgrind's
# memcheck against the package installed in .Rlib.  Exits non-zero on any
# invalid access, use of an uninitialised value or bad free, on a block
# definitely lost with a frame of the package on its stack (R's own
# allocations are not counted), or on a test failure.  Takes some minutes;
# the full report is left in .Rlib/valgrind.xml.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
command -v valgrind >/dev/null 2>&1 || {
    sudo=""
    [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo="sudo"
    echo "installing: valgrind"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq valgrind \
        >/dev/null 2>&1 ||
      { $sudo apt-get update -qq >/dev/null 2>&1 &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq valgrind \
          >/dev/null 2>&1; }
}
sh tools/install.sh
xml="$(pwd)/.Rlib/valgrind.xml"
rm -f "$xml"

set +e
R_C_BOUNDS_CHECK=yes R_LIBS=".Rlib${R_LIBS:+:$R_LIBS}" R --vanilla -d "valgrind --tool=memcheck \
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --track-origins=yes --xml=yes --xml-file=$xml" -f tools/valgrind.R
workload=$?
set -e

Rscript tools/valgrind-report.R "$xml"
report=$?
[ $workload -ne 0 ] && exit $workload
exit $report
