#!/usr/bin/env bash
# Round trip of a long generated novel through our own exports: 10 volumes and
# 1,500 chapters (headings in Chinese numerals, some with no name, one line
# ending in 。 before each volume heading, dialogue chapters of short lines
# that recur, a chapter listing poem titles) are imported from TXT, exported to
# PDF (headless Chromium) and to TXT, and each export is imported back. The
# books are compared through their TXT exports: every chapter title in order,
# every line (whitespace aside) and the paragraphs. Prints the import's
# warnings (what it left out) and exits 1 when a title or a line is lost.
#
#   scripts/novel-roundtrip.sh [path/to/kordo] [chapters per volume]
#
# Use a Release build: the PDF export of the whole novel takes about a minute.
set -euo pipefail
KORDO=${1:-build/release/src/kordo}
PER_VOLUME=${2:-150}
[ -x "$KORDO" ] || { echo "no program at $KORDO"; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kordo-novel-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORDO_DATA_DIR="$work/data"
invoke() { "$KORDO" invoke "$@" 2>/dev/null; }
book_id() { sed -n 's/.*"bookId":"\([^"]*\)".*/\1/p'; }

python3 - "$work/novel.txt" "$PER_VOLUME" <<'PY'
import random, sys
random.seed(47)
D = "零一二三四五六七八九"
def cn(n):
    th, h, t, o = n // 1000, n // 100 % 10, n // 10 % 10, n % 10
    s = D[th] + "千" if th else ""
    if h: s += D[h] + "百"
    elif th and (t or o): s += "零"
    if t: s += ("" if t == 1 and not s else D[t]) + "十"
    elif h and o: s += "零"
    return s + (D[o] if o else "")
w = "风雪 山门 少年 长剑 月色 江湖 古道 城楼 烟雨 书生 将军 大漠 孤灯 故人 归期 马蹄 青石 酒旗 寒星 长河".split()
who = "他 她 众人 老者 掌柜 师父 那人".split()
act = "走过 望着 想起 握紧 放下 听见 记得 说起".split()
volumes = ["玉颜不及寒鸦色", "长河落日圆", "春风不度玉门关", "烟波江上使人愁", "大漠孤烟直",
           "孤帆远影碧空尽", "山雨欲来风满楼", "一片冰心在玉壶", "千里江陵一日还", "花落知多少"]
short = ["“嗯。”", "“走吧。”", "“好。”", "“是我。”", "……", "“你来了。”", "他点头。", "“不必了。”"]
R = random.choice
per_volume = int(sys.argv[2])
out, ch = [], 0
for v in range(10):
    out.append(f"第{cn(v + 1)}卷 {volumes[v]}")
    for c in range(per_volume):
        ch += 1
        # A heading with no name: the TXT rule takes a short line after it for its name.
        out.append(f"第{cn(ch)}章" if ch % 3 == 0 else f"第{cn(ch)}章 {R(w)}{R(w)}")
        if c % 37 == 5:
            out += [R(short) for _ in range(45)]
        elif c % 41 == 7 and ch % 3:
            out += ["静夜思", "春晓", "登鹳雀楼", "相思", "江雪", "望庐山瀑布", "以上六首，皆是旧日所录。"]
        else:
            for p in range(16 + (c % 5 == 0)):
                if p and random.random() < 0.25:
                    out.append(R(short))
                    continue
                parts = [R(who) + R(act) + R(w) + "，" + R(w) + "的" + R(w) for _ in range(1 + random.randrange(6))]
                out.append("　　" + "，".join(parts) + "。")
    out.append("　　夜深了。")
open(sys.argv[1], "w", encoding="utf-8").write("\n\n".join(out) + "\n")
PY

book=$(invoke import_txt_commit "{\"sourcePath\":\"$work/novel.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}" | book_id)
[ -n "$book" ] || { echo "the TXT import failed"; exit 1; }
invoke export_txt "{\"bookId\":\"$book\",\"outPath\":\"$work/source.txt\"}" >/dev/null
invoke list_chapters "{\"bookId\":\"$book\"}" >"$work/source.json"

verdict=0
for road in pdf txt; do
    invoke "export_$road" "{\"bookId\":\"$book\",\"outPath\":\"$work/export.$road\"}" >"$work/export.json" ||
        { echo "$road: export failed: $(cat "$work/export.json")"; verdict=1; continue; }
    if [ "$road" = pdf ]; then
        invoke import_pdf_commit "{\"sourcePath\":\"$work/export.pdf\",\"options\":{}}" >"$work/import.json" || true
    else
        invoke import_txt_commit "{\"sourcePath\":\"$work/export.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}" >"$work/import.json" || true
    fi
    back=$(book_id <"$work/import.json")
    [ -n "$back" ] || { echo "$road: import failed: $(cat "$work/import.json")"; verdict=1; continue; }
    invoke export_txt "{\"bookId\":\"$back\",\"outPath\":\"$work/back.txt\"}" >/dev/null
    invoke list_chapters "{\"bookId\":\"$back\"}" >"$work/back.json"
    python3 - "$road" "$work" <<'PY' || verdict=1
import difflib, json, re, sys
road, work = sys.argv[1], sys.argv[2]
def lines(name):
    text = open(f"{work}/{name}.txt", encoding="utf-8").read().splitlines()
    # The export's own header lines, then the lines of the chapters.
    return [l for l in (re.sub(r"\s", "", x) for x in text[2:]) if l]
def titles(name):
    return [re.sub(r"\s", "", c["title"]) for c in json.load(open(f"{work}/{name}.json", encoding="utf-8"))]
src, back = lines("source"), lines("back")
src_titles, back_titles = titles("source"), titles("back")
imported = json.load(open(f"{work}/import.json", encoding="utf-8"))
print(f"{road}: {imported['message']}")
for warning in imported["payload"].get("warnings", []):
    print(f"  warning: {warning}")
lost_titles = [t for op, a1, a2, _, _ in difflib.SequenceMatcher(None, src_titles, back_titles, autojunk=False).get_opcodes()
               if op in ("replace", "delete") for t in src_titles[a1:a2]]
extra_titles = [t for t in back_titles if t not in set(src_titles)]
# Where the two differ, a line of the source is lost unless the import's lines
# there hold it (a paragraph cut in two or joined to the next one keeps it).
changed = [(src[a1:a2], back[b1:b2]) for op, a1, a2, b1, b2 in
           difflib.SequenceMatcher(None, src, back, autojunk=False).get_opcodes() if op != "equal"]
lost_lines = [l for a, b in changed for l in a if l not in "".join(b)]
print(f"  chapters: expected {len(src_titles)}, got {len(back_titles)}; titles lost or changed: {len(lost_titles)} {lost_titles[:5]}")
print(f"  chapters the source has not: {extra_titles[:5]}")
print(f"  paragraphs: expected {len(src) - len(src_titles)}, got {len(back) - len(back_titles)}")
print(f"  lines lost: {len(lost_lines)} {[l[:30] for l in lost_lines[:5]]}")
for a, b in changed[:8]:
    print(f"  differs: {[x[:20] for x in a[:3]]} -> {[x[:20] for x in b[:3]]}")
sys.exit(1 if lost_titles or lost_lines else 0)
PY
done
exit $verdict
