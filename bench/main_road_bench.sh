#!/usr/bin/env bash
# The main road as whole processes: start-up (`kordo invoke app_info`), TXT
# import with the automatic rule and EPUB export of a generated novel of 10
# volumes and 1,500 chapters (about 5.8 MB of UTF-8). Each call is a fresh
# process; wall time and peak memory come from /usr/bin/time. The time of
# `gzip -1` on the same file is printed beside them so that the figures can be
# compared as ratios between machines; the last line gives the main road
# (import and export) as a multiple of it.
#
#   bench/main_road_bench.sh [BUILD_DIR] [RUNS]     (default build/release, 5)
#
# Use a Release build; the program is copied into a temporary folder so that
# it gets a library of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
RUNS=${2:-5}
KORDO="$BUILD_DIR/src/kordo"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$KORDO" "$WORK/kordo"
export XDG_DATA_HOME="$WORK/xdg"
NOVEL="$WORK/novel.txt"

# A fixed seed, so that every run and every machine reads the same text.
awk 'BEGIN {
  srand(13);
  n = split("风雪 山门 少年 长剑 月色 江湖 古道 城楼 烟雨 书生 将军 大漠 孤灯 故人 归期 马蹄 青石 酒旗 寒星 长河", w, " ");
  m = split("他 她 众人 老者 掌柜 师父 那人", who, " ");
  v = split("走过 望着 想起 握紧 放下 听见 记得 说起", act, " ");
  cn = split("一 二 三 四 五 六 七 八 九 十", num, " ");
  ch = 0;
  for (vol = 1; vol <= 10; vol++) {
    printf "第%s卷 %s%s\n\n", num[vol], w[int(rand() * n) + 1], w[int(rand() * n) + 1];
    for (c = 1; c <= 150; c++) {
      ch++;
      printf "第%d章 %s%s\n\n", ch, w[int(rand() * n) + 1], w[int(rand() * n) + 1];
      for (p = 0; p < 16 + (c % 5 == 0); p++) {
        line = "　　";
        for (s = 0; s < 6; s++) {
          line = line who[int(rand() * m) + 1] act[int(rand() * v) + 1] w[int(rand() * n) + 1] "，" \
                 w[int(rand() * n) + 1] "的" w[int(rand() * n) + 1];
          line = line (s == 5 ? "。" : "，");
        }
        print line "\n";
      }
    }
  }
}' > "$NOVEL"

# "LABEL wall peak" for one whole process; its answer goes to $WORK/out.
. bench/measure.sh

# The median of RUNS runs of one call, as "wall s, peak MB"; the median wall
# time is kept in $WORK/median.LABEL for the ratios below.
median_of() {
  local label=$1
  shift
  : > "$WORK/runs"
  for _ in $(seq "$RUNS"); do measure "$label" "$@" >> "$WORK/runs"; done
  sort -k2 -g "$WORK/runs" | awk -v r="$RUNS" -v keep="$WORK/median.$label" 'NR == int((r + 1) / 2) {
    printf "%-22s %8.3f s %8.1f MB\n", $1, $2, $3 / 1024; print $2 > keep }'
}

bytes=$(stat -c %s "$NOVEL")
chapters=$(grep -c '^第[0-9]*章' "$NOVEL")
echo "novel: $bytes bytes, 10 volumes, $chapters chapters; median of $RUNS runs"
median_of "gzip-1" sh -c "gzip -1 -c '$NOVEL' > /dev/null"
median_of "app_info" "$WORK/kordo" invoke app_info

# Every import makes a new book; the export takes the last one.
import_args="{\"sourcePath\":\"$NOVEL\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}"
median_of "import_txt_commit" "$WORK/kordo" invoke import_txt_commit "$import_args"
book=$(sed -n 's/.*"bookId":"\([^"]*\)".*/\1/p' "$WORK/out")
[ -n "$book" ] || { echo "no book id in: $(cat "$WORK/out")" >&2; exit 1; }
export_args="{\"bookId\":\"$book\",\"outPath\":\"$WORK/novel.epub\"}"
median_of "export_epub" "$WORK/kordo" invoke export_epub "$export_args"
echo "epub: $(stat -c %s "$WORK/novel.epub") bytes"

# The main road as a multiple of gzip -1 on the same file: the import and the
# export together, each a process of its own.
awk -v g="$(cat "$WORK/median.gzip-1")" -v i="$(cat "$WORK/median.import_txt_commit")" \
    -v e="$(cat "$WORK/median.export_epub")" 'BEGIN {
  printf "main road (import + export): %.3f s = %.2f x gzip -1\n", i + e, (i + e) / g }'
