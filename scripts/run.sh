#!/usr/bin/env bash
# Installs the dependencies, makes a Release build (front end included) and
# starts the program's window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORDO_BUILD_TESTS=OFF -DKORDO_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" --target kordo
exec "$BUILD_DIR/src/kordo" "$@"
