#!/usr/bin/env bash
# Big books and a big library as whole processes, each call a fresh
# `kordo invoke` with its wall time and peak memory from /usr/bin/time:
#  - a 60 MB TXT novel with 20,000 chapter headings, in UTF-8 and in GB18030,
#    and one without headings whose paragraphs are 1 MB each: import;
#  - on the 20,000-chapter book: open it (get_book, list_chapters, one
#    chapter, its reading time), add a chapter after the first and one at the
#    end, reorder, search, export TXT, EPUB and MOBI, delete;
#  - an EPUB of 3,000 chapters and 2,000 pictures, a DOCX of 2,000 pages and
#    a text PDF of 1,000 pages: import; the EPUB's book exported again;
#  - a library of BOOKS books of 200 chapters (500 make 100,000 chapters):
#    list the books, list one book's chapters, search, reorder.
# What grows faster than the book shows as a call whose time or memory grows
# faster than MEGABYTES.
#
#   bench/big_books_bench.sh [BUILD_DIR] [MEGABYTES] [BOOKS]    (default build/release, 60, 500)
#
# Use a Release build; the program is copied into a temporary folder so that
# it gets a library of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
MEGABYTES=${2:-60}
BOOKS=${3:-500}
KORDO="$BUILD_DIR/src/kordo"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-big-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$KORDO" "$WORK/kordo"
export XDG_DATA_HOME="$WORK/xdg"
. bench/measure.sh

python3 bench/big_books_make.py novels "$WORK" "$MEGABYTES"
python3 bench/big_books_make.py documents "$WORK"

book_of() { sed -n 's/.*"bookId":"\([^"]*\)".*/\1/p' "$WORK/out"; }
row() { measure "$@" | awk '{ printf "%-28s %8.3f s %8.1f MB\n", $1, $2, $3 / 1024 }'; }

echo "TXT novels: $(stat -c %s "$WORK/headed.txt") bytes UTF-8, $(stat -c %s "$WORK/headed-gb.txt") GB18030, $(stat -c %s "$WORK/flat.txt") without headings"
for f in headed-gb flat headed; do
  row "import_txt_commit:$f" "$WORK/kordo" invoke import_txt_commit \
    "{\"sourcePath\":\"$WORK/$f.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}"
done
book=$(book_of)
[ -n "$book" ] || { echo "no book id in: $(cat "$WORK/out")" >&2; exit 1; }
b="\"bookId\":\"$book\""
row get_book "$WORK/kordo" invoke get_book "{$b}"
row list_chapters "$WORK/kordo" invoke list_chapters "{$b}"
chapter=$(sed -n 's/^\[{"id":"\([^"]*\)".*/\1/p' "$WORK/out")
row get_chapter "$WORK/kordo" invoke get_chapter "{\"chapterId\":\"$chapter\"}"
row estimate_reading_time "$WORK/kordo" invoke estimate_reading_time "{$b}"
# A new empty chapter after the first (every later one moves up) and at the end.
row "create_chapter:after_first" "$WORK/kordo" invoke create_chapter \
  "{\"input\":{$b,\"title\":\"新章\",\"afterId\":\"$chapter\"}}"
row "create_chapter:last" "$WORK/kordo" invoke create_chapter "{\"input\":{$b,\"title\":\"尾章\"}}"
row reorder_chapters "$WORK/kordo" invoke reorder_chapters "{$b}"
row search_chapters "$WORK/kordo" invoke search_chapters '{"query":"没有这句话"}'
for fmt in txt epub mobi; do
  row "export_$fmt" "$WORK/kordo" invoke "export_$fmt" "{$b,\"outPath\":\"$WORK/out.$fmt\"}"
done
row delete_book "$WORK/kordo" invoke delete_book "{$b}"

echo "documents: EPUB $(stat -c %s "$WORK/big.epub") bytes, DOCX $(stat -c %s "$WORK/big.docx"), PDF $(stat -c %s "$WORK/big.pdf")"
for kind in epub docx pdf; do
  row "import_${kind}_commit" "$WORK/kordo" invoke "import_${kind}_commit" "{\"sourcePath\":\"$WORK/big.$kind\",\"options\":{}}"
  if [ "$kind" = epub ]; then pictures=$(book_of); fi
done
b="\"bookId\":\"$pictures\""
for fmt in epub mobi; do
  row "export_$fmt:pictures" "$WORK/kordo" invoke "export_$fmt" "{$b,\"outPath\":\"$WORK/pictures.$fmt\"}"
done

# The library: BOOKS small books beside the big ones left.
for _ in $(seq "$BOOKS"); do
  "$WORK/kordo" invoke import_txt_commit \
    "{\"sourcePath\":\"$WORK/small.txt\",\"options\":{\"rule\":{\"kind\":\"auto\"}}}" > "$WORK/out" 2> /dev/null
done
book=$(book_of)
b="\"bookId\":\"$book\""
echo "library: $BOOKS books of 200 chapters besides the novels"
row list_books "$WORK/kordo" invoke list_books
row "list_chapters:small" "$WORK/kordo" invoke list_chapters "{$b}"
row "reorder_chapters:small" "$WORK/kordo" invoke reorder_chapters "{$b}"
row "search_chapters:library" "$WORK/kordo" invoke search_chapters '{"query":"没有这句话"}'
row "delete_book:small" "$WORK/kordo" invoke delete_book "{$b}"
