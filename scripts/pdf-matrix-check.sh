#!/usr/bin/env bash
# The text PDFs of the layout matrix that other programs wrote
# (books-from-other-tools/matrix in the shared folder beside the repository)
# imported with the built program and held against their truths. The files
# listed pass today and must keep passing. Skips (77) when the shared folder
# (whose check-import.py scores the books) or python3 is not there.
#
#   scripts/pdf-matrix-check.sh path/to/kordo [shared folder]
#   scripts/pdf-matrix-check.sh path/to/kordo --makers [shared folder]
#
# --makers scores the repository's own books of other typesetters
# (src/tests/fixtures/pdf-makers, made by scripts/make-maker-matrix.py)
# against scripts/pdf-makers-passing.txt instead.
set -euo pipefail
KORDO=${1:?path to kordo}
here=$(cd "$(dirname "$0")/.." && pwd)
books=
passing=$here/scripts/pdf-matrix-passing.txt
if [ "${2:-}" = --makers ]; then
  books=$here/src/tests/fixtures/pdf-makers
  passing=$here/scripts/pdf-makers-passing.txt
  shift
fi
shared=${2:-}
if [ -z "$shared" ]; then
  for d in "$here/../shared" "$here/../../shared"; do
    [ -d "$d/books-from-other-tools/matrix" ] && { shared=$d; break; }
  done
fi
matrix=$shared/books-from-other-tools/matrix
[ -n "$shared" ] && [ -f "$matrix/check-import.py" ] || { echo "no layout matrix beside the repository"; exit 77; }
command -v python3 >/dev/null || { echo "no python3"; exit 77; }
names=$(grep -v '^#' "$passing" | grep -v '^$')
# shellcheck disable=SC2086
exec python3 "$matrix/check-import.py" "$KORDO" "${books:-$matrix}" $names
