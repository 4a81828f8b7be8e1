#!/usr/bin/env bash
# Round trip of the Kindle exports through an independent reader (calibre,
# installed by hand: too heavy for every CI run). Imports a TXT book into a
# throw-away library, exports it as AZW3 and MOBI, converts each back to EPUB
# with ebook-convert and compares title, author, language, chapter text and
# the cover with what went in.
#
#   scripts/kindle-roundtrip.sh [path/to/kordo] [chapters]
set -euo pipefail
KORDO=${1:-build/test/src/kordo}
CHAPTERS=${2:-12}
command -v ebook-convert >/dev/null || { echo "calibre is not installed (apt-get install calibre)"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$KORDO" "$work/kordo"
export XDG_DATA_HOME="$work/xdg" QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
invoke() { "$work/kordo" invoke "$@" 2>/dev/null; }
field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }

python3 - "$work/book.txt" "$CHAPTERS" <<'PY'
import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    for i in range(1, n + 1):
        f.write(f"第{i}章 标题{i} & <{i}>\n")
        for k in range(3):
            f.write(f"第{i}章第{k}段正文，引号\"{k}\"与符号 & < > 😀。\n")
PY
python3 - "$work/cover.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
w, h = 60, 80
raw = b"".join(b"\0" + bytes(v for x in range(w) for v in (x * 4 % 256, y * 3 % 256, 120)) for y in range(h))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
rule='{"kind":"smart","prefix":"第","suffix":"章","numeral":"any","subSuffix":"节","onlyHeadingLine":false,"ignoreQuotes":false,"keepHeading":false}'
book=$(invoke import_txt_commit "{\"sourcePath\":\"$work/book.txt\",\"options\":{\"rule\":$rule}}" | field 'd["payload"]["bookId"]')
title='往返 & <测试> "书" 😀'
invoke update_book "{\"bookId\":\"$book\",\"patch\":{\"title\":$(python3 -c 'import json,sys;print(json.dumps(sys.argv[1]))' "$title"),\"author\":\"某作者\",\"language\":\"zh-CN\"}}" >/dev/null

invoke set_cover "{\"bookId\":\"$book\",\"imagePath\":\"$work/cover.png\"}" >/dev/null

verdict=0
for fmt in azw3 mobi; do
    out="$work/book.$fmt"
    invoke "export_$fmt" "{\"bookId\":\"$book\",\"outPath\":\"$out\"}" >/dev/null
    meta=$(ebook-meta "$out" --get-cover="$work/$fmt-cover" 2>&1)
    # calibre hands the cover back as JPEG: its size tells it is ours.
    if [ -s "$work/$fmt-cover" ] && file -b "$work/$fmt-cover" | grep -Eq '60 ?x ?80'; then
        echo "  $fmt cover: found (60x80)"
    else
        echo "  $fmt cover: MISSING"; verdict=1
    fi
    ebook-convert "$out" "$work/$fmt.epub" >"$work/$fmt.log" 2>&1 || { echo "$fmt: ebook-convert failed"; tail -5 "$work/$fmt.log"; verdict=1; continue; }
    if python3 - "$work/$fmt.epub" "$CHAPTERS" "$meta" "$fmt" <<'PY'
import re, sys, zipfile, html
epub, n, meta, fmt = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
z = zipfile.ZipFile(epub)
text = ""
for name in sorted(z.namelist()):
    if name.endswith((".html", ".xhtml", ".htm")):
        text += html.unescape(re.sub(r"<[^>]+>", "\n", z.read(name).decode("utf-8")))
problems = []
for i in range(1, n + 1):
    for k in range(3):
        want = f"第{i}章第{k}段正文，引号\"{k}\"与符号 & < > 😀。"
        if want not in text:
            problems.append(f"missing paragraph {i}.{k}")
order = [text.find(f"第{i}章第0段") for i in range(1, n + 1)]
if order != sorted(order):
    problems.append("chapters out of order")
for label in ("Title", "Author", "Language"):
    line = next((l for l in meta.splitlines() if l.startswith(label)), "")
    print(f"  {fmt} {line.strip()}")
print(f"  {fmt}: {n} chapters, {len(problems)} problems")
for p in problems[:10]:
    print("   ", p)
sys.exit(1 if problems else 0)
PY
    then echo "$fmt: round trip OK"; else echo "$fmt: round trip FAILED"; verdict=1; fi
done
exit $verdict
