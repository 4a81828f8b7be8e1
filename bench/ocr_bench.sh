#!/usr/bin/env bash
# The OCR engine on scanned A4 pages at 150 dpi: Chinese text drawn with
# ImageMagick and a Noto CJK font (greyscale, a little noise, a slight tilt),
# joined into a PDF by img2pdf.
#
#   engine      the packed engine alone (kordo-ocr-linux-x64.zip) fed the
#               pages as the OCR road renders them (pdftoppm at 240 dpi, the
#               road's size for A4): seconds per page past the first, which
#               also pays for loading the models, and the engine's peak memory
#   road        `kordo invoke import_pdf_ocr_preview` on the whole PDF:
#               rendering, recognition, layout and the outline, per page
#
#   bench/ocr_bench.sh [BUILD_DIR] [PAGES]     (default build/release, 6)
#
# The engine runs with its default threads (one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
PAGES=${2:-6}
KORDO="$BUILD_DIR/src/kordo"
PACKAGE="$BUILD_DIR/src/kordo-ocr-linux-x64.zip"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }
[ -f "$PACKAGE" ] || { echo "no engine package at $PACKAGE" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-ocr-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$KORDO" "$WORK/kordo"
export XDG_DATA_HOME="$WORK/xdg"
. bench/measure.sh

# Pages of 24 lines each, from a fixed seed.
python3 - "$WORK" "$PAGES" <<'EOF'
import random, subprocess, sys
work, pages = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = "山门 少年 长剑 月色 江湖 古道 城楼 烟雨 书生 将军 大漠 孤灯 故人 归期 马蹄 青石 酒旗 寒星 长河 清晨 阳光 薄雾 小屋 窗台".split()
for p in range(1, pages + 1):
    args = ["convert", "-size", "1240x1754", "xc:white", "-font", "Noto-Serif-CJK-SC", "-fill", "black",
            "-pointsize", "40", "-annotate", "+120+160", "第%d章 %s%s" % (p, rng.choice(words), rng.choice(words))]
    for i in range(24):
        line = "".join(rng.choice(words) for _ in range(9)) + "，" + "".join(rng.choice(words) for _ in range(3)) + "。"
        args += ["-pointsize", "26", "-annotate", "+120+%d" % (250 + 52 * i), line]
    args += ["-rotate", "0.5", "-gravity", "center", "-extent", "1240x1754", "-attenuate", "0.3", "+noise",
             "Gaussian", "-colorspace", "Gray", "-depth", "8", "-units", "PixelsPerInch", "-density", "150",
             "%s/scan-%02d.png" % (work, p)]
    subprocess.run(args, check=True)
EOF
img2pdf "$WORK"/scan-*.png -o "$WORK/scans.pdf"
pdftoppm -r 240 -gray -png "$WORK/scans.pdf" "$WORK/page"

mkdir -p "$WORK/engine"
(cd "$WORK/engine" && unzip -q "$OLDPWD/$PACKAGE")
requests() {
  for f in "$@"; do printf '{"image_path":"%s"}\n' "$f"; done
}
first=$(ls "$WORK"/page-*.png | head -1)
requests "$first" > "$WORK/one.jsonl"
requests "$WORK"/page-*.png > "$WORK/all.jsonl"
one=$(measure engine-1 sh -c "cd '$WORK/engine' && ./kordo-ocr --maxSideLen=2048 < '$WORK/one.jsonl'")
all=$(measure engine-all sh -c "cd '$WORK/engine' && ./kordo-ocr --maxSideLen=2048 < '$WORK/all.jsonl'")
grep -c '"code":100' "$WORK/out" | grep -qx "$PAGES" || { echo "not every page was read" >&2; exit 1; }
read -r _ w1 _ <<< "$one"
read -r _ wn kb <<< "$all"
echo "pages: $PAGES × A4 at 150 dpi, $(identify -format '%wx%h' "$first") as rendered; $(nproc) cores"
awk -v w1="$w1" -v wn="$wn" -v n="$PAGES" -v kb="$kb" 'BEGIN {
  printf "engine  %6.2f s per page (start with models %5.2f s)  peak %6.1f MB\n", (wn - w1) / (n - 1), w1, kb / 1024 }'

"$WORK/kordo" invoke install_ocr_engine_local "{\"zipPath\":\"$PWD/$PACKAGE\"}" > /dev/null
road=$(measure road "$WORK/kordo" invoke import_pdf_ocr_preview "{\"sourcePath\":\"$WORK/scans.pdf\"}")
read -r _ wr _ <<< "$road"
awk -v w="$wr" -v n="$PAGES" 'BEGIN { printf "road    %6.2f s per page (whole run %6.2f s)\n", w / n, w }'
