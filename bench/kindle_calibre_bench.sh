#!/usr/bin/env bash
# How long calibre takes to open our AZW3 of a 1,500-chapter novel, beside its
# own AZW3 of the same book (made from our EPUB of it): each converted to EPUB
# with `ebook-convert`, wall time from /usr/bin/time. Needs calibre.
#
#   bench/kindle_calibre_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
BENCH="$BUILD_DIR/bench/kindle_bench"
[ -x "$BENCH" ] || { echo "no benchmark at $BENCH (cmake --build $BUILD_DIR --target kindle_bench)" >&2; exit 1; }
command -v ebook-convert >/dev/null || { echo "needs calibre (ebook-convert)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-kindle-calibre-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
KORDO_KINDLE_NOVEL_DIR="$WORK" "$BENCH" --benchmark_filter=BM_NovelFiles >/dev/null 2>&1
ebook-convert "$WORK/novel.epub" "$WORK/calibre.azw3" >/dev/null 2>&1

seconds() { /usr/bin/time -f %e ebook-convert "$1" "$2" 2>&1 >/dev/null | tail -1; }
ours=$(seconds "$WORK/novel.azw3" "$WORK/ours.epub")
theirs=$(seconds "$WORK/calibre.azw3" "$WORK/theirs.epub")
echo "our AZW3 to EPUB:     ${ours} s ($(stat -c %s "$WORK/novel.azw3") bytes)"
echo "calibre's AZW3 to EPUB: ${theirs} s ($(stat -c %s "$WORK/calibre.azw3") bytes)"
