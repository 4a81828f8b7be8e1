#!/usr/bin/env bash
# Compiles the program (the executable and its two modules, no tests) as a
# Release build with warnings as errors in build/warnings: the optimiser finds
# warnings (-Wrestrict, -Wmaybe-uninitialized…) that the sanitizer build of
# scripts/test.sh never shows. CI runs it after the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/warnings}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORDO_WERROR=ON \
  -DKORDO_BUILD_TESTS=OFF -DKORDO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target kordo kordo-window kordo-pdf-pages
echo "warnings-check: the Release build of the program compiles without a warning"
