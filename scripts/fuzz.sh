#!/usr/bin/env bash
# Fuzzes the readers (HTML, EPUB, DOCX, MOBI, PDF, comic, TXT) and the picture
# decoders with libFuzzer:
# builds epub-core and the targets of epub-core/fuzz with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build/fuzz, then runs each target for a
# while on its seed corpus (epub-core/fuzz/seeds/TARGET, read only) and its
# growing corpus (build/fuzz/corpus/TARGET).
#
#   scripts/fuzz.sh                   every target, 20 s each
#   scripts/fuzz.sh -t 3600 html pdf  a longer run of some targets
#   scripts/fuzz.sh -s 1 -r 10000     a repeatable run: a fixed seed and number
#                                     of inputs per target (what CI runs)
#
# An input that breaks a reader is kept as build/fuzz/artifacts/TARGET-crash-*;
# once fixed, copy it into epub-core/fuzz/seeds/TARGET so that every test run
# replays it (the ctest tests fuzz_seeds_TARGET).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
seed=0   # 0: libFuzzer picks one
runs=-1  # -1: until the time is up
while getopts "t:s:r:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    s) seed=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-s SEED] [-r RUNS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(html epub docx mobi pdf comic picture pdf_page txt); fi

BUILD_DIR=${FUZZ_BUILD_DIR:-build/fuzz}
# Clang 16 is the first that compiles the code base's C++23 against Debian 12's
# libstdc++ (see KORDO_FUZZ in CMakeLists.txt).
# -O1 with line tables: quick to build, fast enough to run, readable traces.
CC=${FUZZ_CC:-clang-16} CXX=${FUZZ_CXX:-clang++-16} \
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DKORDO_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

# Everything a run writes stays under the build folder: libFuzzer also drops
# files into its working folder (crash inputs of some modes, worker logs), so
# each target runs from a folder of its own there.
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
SEEDS=$PWD/epub-core/fuzz/seeds
mkdir -p "$BUILD_DIR/artifacts"
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local t=$1
  mkdir -p "$BUILD_DIR/corpus/$t" "$BUILD_DIR/run/$t"
  if (cd "$BUILD_DIR/run/$t" && exec "$BUILD_DIR/epub-core/fuzz/${t}_fuzz" -max_total_time="$seconds" -seed="$seed" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD_DIR/artifacts/$t-" \
      "$BUILD_DIR/corpus/$t" "$SEEDS/$t") >"$BUILD_DIR/artifacts/$t.log" 2>&1; then
    echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD_DIR/artifacts/$t.log" | grep -o '[0-9]*$') runs, no failure"
  else
    echo "fuzz $t: FAILED, see $BUILD_DIR/artifacts/$t.log" >&2
    tail -n 40 "$BUILD_DIR/artifacts/$t.log" >&2
    return 1
  fi
}
export -f run_one
export BUILD_DIR SEEDS seconds seed runs
# As many targets at once as there are cores.
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}'
