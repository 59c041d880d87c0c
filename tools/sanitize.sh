#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own library (.Rlib-san) and runs the whole test suite against
# it.  Exits non-zero when a test fails or when either sanitizer reports
# anything, in this R process or in any process it starts; the reports are
# printed at the end.  The totals line is left in .Rlib-san/test-totals.txt.
#
# R itself is not instrumented, so the ASan runtime is preloaded; R's own
# guard against over-runs of the arrays handed to .C is on as well
# (R_C_BOUNDS_CHECK), since R keeps small vectors in pools of its own where
# the sanitizer cannot see their ends.  Leak detection is off: R keeps
# memory until exit by design, which LeakSanitizer would report (valgrind,
# tools/valgrind.sh, looks for the package's leaks).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
sh tools/deps.sh

# The sanitizer runtimes come with gcc's development package.
asan=$(gcc -print-file-name=libasan.so)
if [ ! -f "$asan" ]; then
    pkg="libgcc-$(gcc -dumpversion | cut -d. -f1)-dev"
    sudo=""
    [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo="sudo"
    echo "installing: $pkg"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$pkg" \
        >/dev/null 2>&1 ||
      { $sudo apt-get update -qq >/dev/null 2>&1 &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$pkg" \
          >/dev/null 2>&1; } || true
    asan=$(gcc -print-file-name=libasan.so)
    [ -f "$asan" ] || { echo "no AddressSanitizer runtime ($asan)"; exit 1; }
fi

lib="$root/.Rlib-san"
reports="$lib/reports"
rm -rf "$lib"
mkdir -p "$lib" "$reports"

flags="-g -O2 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat >"$lib/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF

# Build from a copy, so that the objects of the normal build in src/ are
# neither used nor overwritten.
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
tar -cf - --exclude=./.git --exclude='./.Rlib*' --exclude='*.o' \
    --exclude='*.so' --exclude='./*.Rcheck' . | (cd "$src" && tar -xf -)

log="$lib/install.log"
start=$(date +%s)
R_MAKEVARS_USER="$lib/Makevars" MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
    R CMD INSTALL --no-test-load --no-multiarch -l "$lib" "$src" \
    >"$log" 2>&1 || { cat "$log"; exit 1; }
built=$(date +%s)
echo "sanitizer build: $((built - start)) s"

set +e
LD_PRELOAD="$asan" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=64:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
R_C_BOUNDS_CHECK=yes QUARVEL_SANITIZER=asan \
QUARVEL_TOTALS="$lib/test-totals.txt" \
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R
rc=$?
set -e
echo "sanitizer run: $(($(date +%s) - built)) s"

found=$(ls "$reports" 2>/dev/null)
if [ -n "$found" ]; then
    echo "sanitizer reports:"
    for f in "$reports"/*; do
        echo "== $f"
        cat "$f"
    done
    rc=1
fi
if [ ! -f "$lib/test-totals.txt" ]; then
    echo "the sanitizer run ended before its totals (R crashed?)"
    rc=1
fi
exit $rc
