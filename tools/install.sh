#!/bin/sh
# Builds and installs the package into the private library .Rlib of the
# checkout; prints nothing but errors.  The build runs in parallel and is
# skipped when nothing that goes into the installed package has changed
# since the last successful install: .Rlib/install.stamp holds a hash of
# those sources (and of the R that built them), and is written only after
# an install succeeded.  Set QUARVEL_REBUILD=1 to force a build.
set -e
cd "$(dirname "$0")/.."
mkdir -p .Rlib
log=.Rlib/install.log
stamp=.Rlib/install.stamp

# One line per source file: its hash and its name, in a fixed order, so
# that an added, removed, renamed or edited file changes the whole hash.
# Build products left in src/ by an earlier build are not sources.
sources_hash() {
  {
    R --version | head -n 1
    find DESCRIPTION NAMESPACE R src inst man vignettes data -type f \
      ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -name 'symbols.rds' \
      2>/dev/null | LC_ALL=C sort | xargs sha256sum
  } | sha256sum | cut -d ' ' -f 1
}

hash=$(sources_hash)
if [ -z "$QUARVEL_REBUILD" ] && [ -f "$stamp" ] &&
   [ -f .Rlib/Quarvel/DESCRIPTION ] && [ "$(cat "$stamp")" = "$hash" ]; then
  exit 0
fi

# No stamp survives a build that fails or is interrupted.
rm -f "$stamp"
MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
export MAKEFLAGS
R CMD INSTALL --preclean --no-multiarch -l .Rlib . >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
echo "$hash" >"$stamp"
