#!/usr/bin/env bash
# The window on a long novel, measured: for each book size, the longest time
# the page's event loop is held during each step of web/e2e/stalls.mjs (the
# import preview, another chapter rule, a split and the editor after it, a
# whole-book clean-up preview, another book opened while a preview ends, the
# apply), beside the longest gap of a trivial step just before it (the
# machine's own noise). The goal is no stall over 200 ms on the novel of
# 1,500 chapters on a quiet machine; the 6,000-chapter book shows how the
# stalls grow with the book. Printed, not judged: the journey
# `e2e_responsive` checks only that the window never freezes.
#
#   bench/window_stalls_bench.sh [BUILD_DIR] [CHAPTERS...]   (default build/release, 1500 6000)
#
# Use a Release build of `kordo` and `kordo-window`; each size runs in a
# fresh window under its own Xvfb with a library of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(1500 6000)
KORDO="$BUILD_DIR/src/kordo"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo kordo-window)" >&2; exit 1; }
[ -d web/node_modules ] || { echo "web/node_modules is missing: build the program first (it runs npm ci)" >&2; exit 1; }
for n in "${SIZES[@]}"; do
  node bench/window_stalls_bench.mjs "$KORDO" "$n" | grep -v '^    gaps'
done
