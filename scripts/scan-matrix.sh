#!/usr/bin/env bash
# The scanned books made by other tools, imported by OCR and scored by the
# matrix checker: the twelve scan-*.pdf of the layout matrix and scan-traps.pdf
# (whose truth is turned into the checker's form here). The text layer of each
# matrix scan's own PDF is imported as well, and the chapters the two give are
# held side by side: a scan should miss or add no chapter its text layer has
# or has not. OCR of the whole set takes minutes: run by hand, not in ctest.
#
#   scripts/scan-matrix.sh [BUILD_DIR] [NAME...]     (default build/release, every scan)
#
# NAME selects matrix scans by the checker's rule (a prefix such as
# "scan-lo-" selects all that start so). The exit status is 1 when a file
# fails the checker or a scan's chapters differ from its text layer's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
shift || true
KORDO="$BUILD_DIR/src/kordo"
BOOKS=${KORDO_OTHER_TOOLS:-/work/shared/books-from-other-tools}
CHECK="$BOOKS/matrix/check-import.py"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }
[ -f "$CHECK" ] || { echo "no checker at $CHECK (set KORDO_OTHER_TOOLS)" >&2; exit 1; }
ls "$BUILD_DIR"/src/kordo-ocr*.zip >/dev/null 2>&1 || { echo "no OCR engine package beside $KORDO" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-scan-matrix-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
NAMES=("$@")
[ ${#NAMES[@]} -gt 0 ] || NAMES=(scan-)

status=0
echo "== scans of the layout matrix"
/usr/bin/python3 "$CHECK" "$KORDO" "$BOOKS/matrix" "${NAMES[@]}" -v --json "$WORK/scans.json" || status=1

# The same books' text layers: the names without "scan-".
TEXT_NAMES=()
for n in "${NAMES[@]}"; do TEXT_NAMES+=("${n#scan-}"); done
mapfile -t SCANNED < <(/usr/bin/python3 -c 'import json,sys; print("\n".join(k[5:] for k in json.load(open(sys.argv[1]))))' "$WORK/scans.json")
if [ ${#SCANNED[@]} -gt 0 ]; then
    echo "== their text layers"
    /usr/bin/python3 "$CHECK" "$KORDO" "$BOOKS/matrix" "${SCANNED[@]}" --json "$WORK/texts.json" >/dev/null || true
    /usr/bin/python3 - "$WORK/scans.json" "$WORK/texts.json" <<'EOF' || status=1
import json, sys
scans, texts = (json.load(open(p)) for p in sys.argv[1:3])
same = True
for name, r in sorted(scans.items()):
    t = texts.get(name[5:], {})
    if 'error' in r or 'error' in t:
        print('%-66s %s' % (name, r.get('error') or t.get('error')))
        same = False
        continue
    a = (r['titles_found'], sorted(r['titles_missing']), r['extra_count'])
    b = (t['titles_found'], sorted(t['titles_missing']), t['extra_count'])
    verdict = 'same chapters' if a == b else 'DIFFER'
    same = same and a == b
    print('%-66s scan titles %2d extra %d   text layer titles %2d extra %d   %s' % (name, a[0], a[2], b[0], b[2], verdict))
    if a != b:
        print('    scan misses %s; text layer misses %s' % (a[1], b[1]))
sys.exit(0 if same else 1)
EOF
fi

# scan-traps.pdf: its truth lists [title, paragraphs] per chapter.
if [ "$*" = "" ] && [ -f "$BOOKS/scan-traps.pdf" ]; then
    echo "== scan-traps"
    mkdir -p "$WORK/traps"
    ln -s "$BOOKS/scan-traps.pdf" "$WORK/traps/scan-traps.pdf"
    /usr/bin/python3 - "$BOOKS/scan-traps-truth.json" "$WORK/traps/scan-traps-truth.json" <<'EOF'
import json, sys
chapters = json.load(open(sys.argv[1], encoding='utf-8'))
json.dump({'chapters': [{'title': t, 'level': 1, 'paragraphs': p} for t, p in chapters], 'running': [],
           'contents_pages': [], 'title': 'scan-traps'}, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)
EOF
    /usr/bin/python3 "$CHECK" "$KORDO" "$WORK/traps" scan-traps -v || status=1
fi
exit $status
