#!/usr/bin/env bash
# The text PDFs of the layout matrix that other programs wrote
# (books-from-other-tools/matrix in the shared folder beside the repository)
# imported with the built program and held against their truths. The files
# listed pass today and must keep passing. Skips (77) when the shared folder
# or python3 is not there.
#
#   scripts/pdf-matrix-check.sh path/to/kordo [shared folder]
set -euo pipefail
KORDO=${1:?path to kordo}
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${2:-}
if [ -z "$shared" ]; then
  for d in "$here/../shared" "$here/../../shared"; do
    [ -d "$d/books-from-other-tools/matrix" ] && { shared=$d; break; }
  done
fi
matrix=$shared/books-from-other-tools/matrix
[ -n "$shared" ] && [ -f "$matrix/check-import.py" ] || { echo "no layout matrix beside the repository"; exit 77; }
command -v python3 >/dev/null || { echo "no python3"; exit 77; }
names=$(grep -v '^#' "$here/scripts/pdf-matrix-passing.txt" | grep -v '^$')
# shellcheck disable=SC2086
exec python3 "$matrix/check-import.py" "$KORDO" "$matrix" $names
