#!/usr/bin/env bash
# Compiles the program (the executable and its two modules) and the
# benchmarks as a Release build with warnings as errors in build/warnings:
# the optimiser finds warnings (-Wrestrict, -Wmaybe-uninitialized…) that the
# sanitizer build of scripts/test.sh never shows, while that build, with
# warnings as errors as well, holds the tests to the compiler's other
# warnings. CI runs it after the tests; the memory-limit check then runs this
# build's program.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/warnings}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORDO_WERROR=ON \
  -DKORDO_BUILD_TESTS=OFF -DKORDO_BUILD_BENCH=ON >/dev/null
benches=()
for f in bench/*_bench.cpp; do benches+=("$(basename "$f" .cpp)"); done
cmake --build "$BUILD_DIR" ${WARNINGS_JOBS:+-j "$WARNINGS_JOBS"} --target kordo kordo-window kordo-pdf-pages "${benches[@]}"
echo "warnings-check: the Release build of the program and the benchmarks compiles without a warning"
