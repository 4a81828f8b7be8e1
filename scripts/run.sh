#!/usr/bin/env bash
# Installs the dependencies, makes a Release build and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORDO_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR"
exec "$BUILD_DIR/src/kordo" "$@"
