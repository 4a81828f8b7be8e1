#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Ends with one line: how
# many tests ran, the wall time, and the five slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/test}
# Warnings are errors here too, so that the tests' own code is held to them;
# the benchmarks are built by the Release build of scripts/warnings-check.sh,
# the one where what they measure means something.
# clang compiles this build in some 60 % of the time gcc takes (the Release
# build of scripts/warnings-check.sh is gcc's, so both compilers' warnings count).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORDO_SANITIZE=ON -DKORDO_WERROR=ON \
  -DKORDO_BUILD_BENCH=OFF -DCMAKE_C_COMPILER="${TEST_CC:-clang-16}" -DCMAKE_CXX_COMPILER="${TEST_CXX:-clang++-16}"
cmake --build "$BUILD_DIR"
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
fi
# The leak check's runtime (clang 16) takes a dynamic TLS block that malloc
# placed 16 bytes past a page boundary for the header of a glibc older than
# 2.25 and reads a bogus range from it, so that the leak check crashes at exit
# now and then, on where the allocator happened to put that block. With glibc
# 2.25 and later such blocks come from malloc and are reached through the
# thread's own vector, so leaving the runtime's tracking of them off loses no
# leak report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$BUILD_DIR/ctest-output.log"
tests_started=$(date +%s)
set +e
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
ended=$(date +%s)
awk -v total=$((ended - started)) -v tests=$((ended - tests_started)) -f scripts/ctest-summary.awk "$log"
exit "$rc"
