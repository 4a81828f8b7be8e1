#!/usr/bin/env bash
# Batch TXT import as whole processes: 200 generated files of about 50 KB each
# (half of them with chapter headings, a quarter in GB18030) previewed and then
# committed into one book. Wall time and peak memory come from /usr/bin/time;
# `gzip -1` over the same files is printed beside them as the yardstick.
#
#   bench/batch_txt_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
KORDO="$BUILD_DIR/src/kordo"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-batch-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$KORDO" "$WORK/kordo"
export XDG_DATA_HOME="$WORK/xdg"
mkdir "$WORK/files"

for i in $(seq -w 1 200); do
  awk -v seed="$i" 'BEGIN {
    srand(seed);
    n = split("风雪 山门 少年 长剑 月色 江湖 古道 城楼 烟雨 书生 将军 大漠 孤灯 故人 归期", w, " ");
    for (c = 1; c <= 5; c++) {
      if (seed % 2 == 0) printf "第%d章 %s%s\n\n", c, w[int(rand() * n) + 1], w[int(rand() * n) + 1];
      for (p = 0; p < 30; p++) {
        line = "　　";
        for (s = 0; s < 8; s++) line = line w[int(rand() * n) + 1] "的" w[int(rand() * n) + 1] (s == 7 ? "。" : "，");
        print line;
      }
    }
  }' > "$WORK/files/第${i}篇.txt"
  if [ $((10#$i % 4)) -eq 0 ]; then
    iconv -f UTF-8 -t GB18030 "$WORK/files/第${i}篇.txt" > "$WORK/tmp" && mv "$WORK/tmp" "$WORK/files/第${i}篇.txt"
  fi
done

paths=$(printf '"%s",' "$WORK"/files/*.txt)
paths="[${paths%,}]"

. bench/measure.sh
# As "LABEL  wall s  peak MB".
show() { measure "$@" | awk '{ printf "%-20s %8.3f s %8.1f MB\n", $1, $2, $3 / 1024 }'; }

echo "200 files, $(du -sb "$WORK/files" | cut -f1) bytes"
show "gzip-1" sh -c "cat '$WORK'/files/*.txt | gzip -1 > /dev/null"
show "batch_txt_preview" "$WORK/kordo" invoke batch_txt_preview "{\"paths\":$paths,\"mode\":\"merge\"}"
items=$(printf '{"sourcePath":"%s","chapterTitle":"%s"},' $(for f in "$WORK"/files/*.txt; do echo "$f $(basename "$f" .txt)"; done))
show "batch_txt_commit" "$WORK/kordo" invoke batch_txt_commit "{\"options\":{\"items\":[${items%,}],\"mode\":\"merge\",\"createBook\":true,\"bookTitle\":\"合集\"}}"
sed -n 's/.*"message":"\([^"]*\)".*/\1/p' "$WORK/out"
