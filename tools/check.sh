#!/bin/sh
# Builds the source package and runs R CMD check --no-manual on it (examples,
# vignettes and tests included).  Fails on any ERROR or WARNING and on any
# NOTE other than the installed size, which the compiled test runner makes
# large.  The check runs in .Rlib/check so that the checkout stays clean.
set -e
cd "$(dirname "$0")/.."
sh tools/deps.sh
root=$(pwd)
out="$root/.Rlib/check"
rm -rf "$out"
mkdir -p "$out"
cd "$out"
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
R CMD build "$root" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls Quarvel_*.tar.gz)
status=0
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
log=Quarvel.Rcheck/00check.log
if [ ! -f "$log" ]; then cat check.log; exit 1; fi
# The check's own verdict, and the NOTEs that are not about the installed size.
verdict=$(grep '^Status:' "$log" || echo "Status: unknown")
notes=$(grep -cE '\.\.\. NOTE$' "$log" || true)
size_notes=$(grep -c 'checking installed package size \.\.\. NOTE' "$log" || true)
bad=0
[ "$status" -ne 0 ] && bad=1
echo "$verdict" | grep -qE 'ERROR|WARNING|unknown' && bad=1
[ "$notes" -gt "$size_notes" ] && bad=1
if [ "$bad" -ne 0 ]; then
  echo "R CMD check found problems ($verdict):"
  grep -E '\.\.\. (ERROR|WARNING|NOTE)$' "$log" || true
  cat "$log"
  exit 1
fi
echo "R CMD check: no ERROR, WARNING or unexpected NOTE"
