#!/usr/bin/env bash
# Runs a TXT import and an EPUB export of a 20 MB novel through `kordo invoke`
# under address-space limits from tight to roomy (prlimit --as), then the
# same novel as TXT, DOCX and MOBI imported again and again at 128 and
# 160 MiB, where running out of memory falls in the middle of writing; fails
# when a run dies by a signal instead of answering, when no run ran out of
# memory in words ("内存不足"), or when the library is no longer whole after
# them; then imports as a user who may start no more than one thread, or
# none. The program must be built without AddressSanitizer, which reserves
# terabytes of address space at start: CI runs this on the Release build of
# scripts/warnings-check.sh.
#
#   scripts/memory-limit-check.sh build/warnings/src/kordo
set -euo pipefail
BUILT=$(realpath "${1:?usage: $0 PATH-TO-KORDO}")
if nm -D "$BUILT" 2>/dev/null | grep -q __asan_init; then
  echo "memory-limit-check: $BUILT is built with AddressSanitizer, which cannot run under an address-space limit" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The runs as an unprivileged user below must reach the program, wherever the
# build lies (a clone in a private folder is closed to them): it runs from a
# copy here, with the modules it loads from beside itself.
chmod 755 "$work"
mkdir -m 755 "$work/bin"
cp "$BUILT" "$work/bin/kordo"
for module in "$(dirname "$BUILT")"/kordo-*.so; do
  if [[ -e $module ]]; then cp "$module" "$work/bin/"; fi
done
chmod -R a+rX "$work/bin"
KORDO="$work/bin/kordo"
export KORDO_DATA_DIR="$work/data" XDG_DATA_HOME="$work/xdg" HOME="$work"

python3 - "$work/novel.txt" <<'EOF'
import sys
line = "雾港的灯塔在夜里亮起来，照见远处归航的渔船和岸上等候的人们。" * 4 + "\n"
with open(sys.argv[1], "w", encoding="utf-8") as f:
    for ch in range(1, 401):
        f.write(f"第{ch}章 归途\n" + line * 130)
EOF

"$KORDO" invoke import_txt_commit "{\"sourcePath\":\"$work/novel.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}" >"$work/first.json"
book=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"]["bookId"])' "$work/first.json")

# The same novel as a Word document (a heading style for each chapter) and
# as the program's own MOBI.
python3 - "$work/novel.txt" "$work/novel.docx" <<'EOF'
import sys, zipfile
from xml.sax.saxutils import escape
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
body = []
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.strip()
    if line:
        style = '<w:pPr><w:pStyle w:val="Heading1"/></w:pPr>' if line.startswith("第") and len(line) < 20 else ""
        body.append(f"<w:p>{style}<w:r><w:t>{escape(line)}</w:t></w:r></w:p>")
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml",
               '<?xml version="1.0" encoding="UTF-8"?>'
               '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/>'
               '<Override PartName="/word/document.xml" ContentType="application/'
               'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("_rels/.rels",
               '<?xml version="1.0" encoding="UTF-8"?>'
               '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Target="word/document.xml" Type="http://schemas.openxmlformats.org/'
               'officeDocument/2006/relationships/officeDocument"/></Relationships>')
    z.writestr("word/document.xml",
               f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{"".join(body)}</w:body></w:document>')
EOF
"$KORDO" invoke export_mobi "{\"bookId\":\"$book\",\"outPath\":\"$work/novel.mobi\"}" >/dev/null

failed=0
in_words=0
run() {  # run LIMIT-MIB NAME ARGS
  local limit=$1 name=$2 args=$3 rc=0
  prlimit --as=$((limit << 20)) -- "$KORDO" invoke "$name" "$args" >"$work/out" 2>"$work/err" || rc=$?
  if ((rc == 127)) && grep -q "error while loading shared libraries" "$work/err"; then
    # The loader could not map the program and its libraries in so little
    # room: the program never ran, so there is nothing of its to judge.
    echo "$name under $limit MiB: too little room to load the program"
    return
  fi
  if ((rc > 1)); then
    echo "FAIL: $name under $limit MiB ended with status $rc (signal $((rc > 128 ? rc - 128 : 0)))" >&2
    tail -n 5 "$work/err" >&2
    failed=1
  elif grep -qi "out of memory\|panic" "$work/out"; then
    echo "FAIL: $name under $limit MiB answered outside its words: $(head -c 300 "$work/out")" >&2
    failed=1
  elif grep -q "内存不足" "$work/out"; then
    in_words=$((in_words + 1))
  fi
  echo "$name under $limit MiB: status $rc $(head -c 160 "$work/out")"
}
# The same, for an import that must end in its result or out of memory in
# words, and in nothing else.
run_import() {  # run_import LIMIT-MIB NAME ARGS
  run "$@"
  if ! grep -q "已导入\|内存不足" "$work/out"; then
    echo "FAIL: $2 under $1 MiB ended neither imported nor out of memory: $(head -c 300 "$work/out")" >&2
    failed=1
  fi
}
for limit in 64 72 80 88 96 128 160 192 224 256 320 384 448 512; do
  for round in 1 2; do
    run "$limit" import_txt_commit "{\"sourcePath\":\"$work/novel.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}"
    run "$limit" export_epub "{\"bookId\":\"$book\",\"outPath\":\"$work/out-$limit-$round.epub\"}"
  done
done
# Where memory runs out while the chapters are written: each run's staged
# import is cleaned up as the error unwinds, without a signal.
for limit in 128 160; do
  for round in 1 2 3 4; do
    run_import "$limit" import_txt_commit "{\"sourcePath\":\"$work/novel.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}"
    run_import "$limit" import_docx_commit "{\"sourcePath\":\"$work/novel.docx\",\"options\":{}}"
    run_import "$limit" import_mobi_commit "{\"sourcePath\":\"$work/novel.mobi\",\"options\":{}}"
  done
done

# No room for threads (a container's task limit): a user who may run two
# tasks at most (this process and one thread) and one who may start none
# still import and export; an unprivileged user, as root ignores the limit.
nproc_run() {  # nproc_run LIMIT
  local limit=$1 home="$work/nproc-$1" rc=0
  mkdir -p "$home"
  cp "$work/novel.txt" "$home/novel.txt"
  local as=()
  if ((EUID == 0)); then
    chown -R nobody "$home"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  for call in "import_txt_commit {\"sourcePath\":\"$home/novel.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}" \
              "list_books {}"; do
    rc=0
    KORDO_DATA_DIR="$home/data" HOME="$home" XDG_DATA_HOME="$home/xdg" timeout 120 "${as[@]}" \
      prlimit --nproc="$limit" -- "$KORDO" invoke ${call%% *} "${call#* }" >"$work/out" 2>"$work/err" || rc=$?
    echo "${call%% *} with at most $limit tasks: status $rc $(head -c 160 "$work/out")"
    if ((rc != 0)) || grep -q "内存不足" "$work/out"; then
      echo "FAIL: ${call%% *} with at most $limit tasks did not succeed (status $rc)" >&2
      tail -n 5 "$work/err" >&2
      failed=1
    fi
  done
}
nproc_run 2
nproc_run 1

# The library is whole, and still answers without a limit.
check=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' \
  "$work/data/library.db")
if [[ $check != ok ]]; then
  echo "FAIL: the library is damaged: $check" >&2
  failed=1
fi
"$KORDO" invoke export_epub "{\"bookId\":\"$book\",\"outPath\":\"$work/after.epub\"}" >/dev/null
if ((in_words == 0)); then
  echo "FAIL: no run ran out of memory in words; the limits are too roomy to show anything" >&2
  failed=1
fi
if ((failed)); then exit 1; fi
echo "memory-limit-check: every run answered ($in_words of them \"内存不足\"); the library is whole"
