#!/usr/bin/env bash
# The OCR road on a scanned novel: dense A5 (or A4) pages at 150 dpi (a chapter heading,
# larger and centred, on every other page; paragraphs with a first-line indent,
# about 33 lines a page), Chinese text drawn with ImageMagick and a Noto CJK
# font (greyscale, a little noise, a slight tilt), joined into a PDF by img2pdf.
#
#   road        `kordo invoke import_pdf_ocr_preview` on the whole PDF: the
#               engine's start, rendering (a page or two ahead of the engine,
#               while it reads), recognition, layout and the outline; seconds
#               per page, CPU-seconds a page, and the peak memory of the
#               program or of its engine, whichever is larger
#   engine      the packed engine alone fed the page images the road rendered:
#               seconds per page past the first, the start with its models,
#               the CPU-seconds a page, and the engine's peak memory
#
#   bench/ocr_bench.sh [BUILD_DIR] [PAGES] [PAPER] [DPI]   (default build/release, 12, a5, 150)
#   taskset -c 0,1 bench/ocr_bench.sh                       the goal's measure: two cores
#
# DPI 300 scans the same pages at twice the resolution: the pages are drawn
# at the engine's working size whatever the scan's, so the figures should
# stay those of 150.
#
# The engine runs as the program starts it, with its default threads (a
# reader per core this process may use). The machine's load is printed with
# the figures: other work on the cores slows every one of them, and the
# CPU-seconds a page are the steadier figure on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
PAGES=${2:-12}
PAPER=${3:-a5}
DPI=${4:-150}
KORDO="$BUILD_DIR/src/kordo"
PACKAGE="$BUILD_DIR/src/kordo-ocr-linux-x64.zip"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }
[ -f "$PACKAGE" ] || { echo "no engine package at $PACKAGE" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-ocr-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export KORDO_DATA_DIR="$WORK/data"
# The engine is installed in the user's own app-data folder: the benchmark's
# is its own, so that it neither replaces the user's engine nor meets another
# run's.
export XDG_DATA_HOME="$WORK/app"
. bench/measure.sh

# Dense pages of a novel from a fixed seed; a paragraph runs on over a page break.
python3 - "$WORK" "$PAGES" "$PAPER" "$DPI" <<'EOF'
import random, subprocess, sys
work, pages, paper, dpi = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
# Page size, margins, characters a line at 26 pixels (12.5 points) a character.
W, H, left, per_line = (1240, 1754, 120, 34) if paper == "a4" else (874, 1240, 90, 24)
rng = random.Random(7)
words = "山门 少年 长剑 月色 江湖 古道 城楼 烟雨 书生 将军 大漠 孤灯 故人 归期 马蹄 青石 酒旗 寒星 长河 清晨 阳光 薄雾 小屋 窗台".split()
def paragraph():
    s, n = "", rng.randint(40, 160)
    while len(s) < n:
        s += "".join(rng.choice(words) for _ in range(rng.randint(2, 5))) + rng.choice("，，。")
    return s[:-1] + "。"
rest = ""
for p in range(1, pages + 1):
    args = ["convert", "-size", "%dx%d" % (W, H), "xc:white", "-font", "Noto-Serif-CJK-SC", "-fill", "black"]
    y = 160
    if p % 2 == 1:
        title = "第%d章　%s%s" % ((p + 1) // 2, rng.choice(words), rng.choice(words))
        args += ["-pointsize", "40", "-annotate", "+%d+%d" % (W // 2 - 20 * len(title), y), title]
        y += 100
    while y < H - 74:
        first = not rest
        text = rest or paragraph()
        k = per_line - 2 if first else per_line
        args += ["-pointsize", "26", "-annotate", "+%d+%d" % (left + 52 if first else left, y), text[:k]]
        rest = text[k:]
        y += 46
    args += ["-rotate", "0.5", "-gravity", "center", "-extent", "%dx%d" % (W, H), "-attenuate", "0.3", "+noise",
             "Gaussian", "-resize", "%d%%" % (100 * dpi // 150), "-colorspace", "Gray", "-depth", "8",
             "-units", "PixelsPerInch", "-density", str(dpi),
             "%s/scan-%02d.png" % (work, p)]
    subprocess.run(args, check=True)
EOF
img2pdf "$WORK"/scan-*.png -o "$WORK/scans.pdf"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "pages: $PAGES × ${PAPER^^} at $DPI dpi; $(nproc) cores; load average before: $(load)"
"$KORDO" invoke install_ocr_engine_local "{\"zipPath\":\"$(realpath "$PACKAGE")\"}" > /dev/null
/usr/bin/time -f "%e %M %U %S" -o "$WORK/road.time" \
  "$KORDO" invoke import_pdf_ocr_preview "{\"sourcePath\":\"$WORK/scans.pdf\"}" > "$WORK/road.json" 2> /dev/null
read -r wr kr ur sr < "$WORK/road.time"
echo "outline: $(grep -o '"chapterCount":[0-9]*' "$WORK/road.json" | cut -d: -f2) chapters"
awk -v w="$wr" -v n="$PAGES" -v kb="$kr" -v cpu="$(echo "$ur + $sr" | bc)" 'BEGIN {
  printf "road    %6.2f s per page (whole run %6.2f s, %6.1f CPU-seconds, %5.2f a page)  peak %6.1f MB\n",
         w / n, w, cpu, cpu / n, kb / 1024 }'

# The engine alone, on the page images the road rendered.
PAGES_DIR=$(dirname "$(ls "$WORK"/data/ocr-cache/*/pages/page_0001.png)")
requests() {
  for f in "$@"; do printf '{"image_path":"%s"}\n' "$f"; done
}
first="$PAGES_DIR/page_0001.png"
requests "$first" > "$WORK/one.jsonl"
requests "$PAGES_DIR"/page_*.png > "$WORK/all.jsonl"
# The arguments the program starts the engine with for Chinese text.
ENGINE="cd '$XDG_DATA_HOME/com.kordo.epubcreator/ocr-engine' && ./kordo-ocr --models=models \
  --det=ch_PP-OCRv4_det_infer.onnx --cls=ch_ppocr_mobile_v2.0_cls_infer.onnx --rec=rec_ch_PP-OCRv4_infer.onnx \
  --keys=dict_chinese.txt --maxSideLen=2048 --boxScoreThresh=0.45 --unClipRatio=1.55"
one=$(measure engine-1 sh -c "$ENGINE < '$WORK/one.jsonl'")
all=$(measure engine-all /usr/bin/time -f "%U %S" -o "$WORK/engine.cpu" sh -c "$ENGINE < '$WORK/all.jsonl'")
grep -c '"code":100' "$WORK/out" | grep -qx "$PAGES" || { echo "not every page was read" >&2; exit 1; }
read -r _ w1 _ <<< "$one"
read -r _ wn kb <<< "$all"
echo "page images as rendered: $(identify -format '%wx%h' "$first")"
read -r ue se < "$WORK/engine.cpu"
awk -v w1="$w1" -v wn="$wn" -v n="$PAGES" -v kb="$kb" -v cpu="$(echo "$ue + $se" | bc)" 'BEGIN {
  printf "engine  %6.2f s per page (start with models %5.2f s; %5.2f CPU-seconds a page, start included)  peak %6.1f MB\n",
         (wn - w1) / (n - 1), w1, cpu / n, kb / 1024 }'
echo "load average after: $(load)"
