#!/usr/bin/env bash
# How long a save from another process waits while a long write runs: the
# split of one big chapter into many chapters (`split_commit`) and a clean-up
# of the whole resulting book (`tools_apply`), each a `kordo invoke` call. Saves
# of another chapter run back to back from fresh processes beside the call;
# the longest is printed beside a save on an idle library (the difference is
# the wait), with the call's own time.
#
#   bench/long_write_bench.sh [BUILD_DIR] [MEGABYTES]     (default build/release, 50)
#
# Use a Release build; the program is copied into a temporary folder so that
# it gets a library of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}
MEGABYTES=${2:-50}
KORDO="$BUILD_DIR/src/kordo"
[ -x "$KORDO" ] || { echo "no program at $KORDO (cmake --build $BUILD_DIR --target kordo)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kordo-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$KORDO" "$WORK/kordo"

python3 - "$WORK" "$MEGABYTES" <<'EOF'
import json, os, subprocess, sys, threading, time

work, megabytes = sys.argv[1], int(sys.argv[2])
kordo = os.path.join(work, "kordo")
env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "xdg"))

def invoke(name, args):
    r = subprocess.run([kordo, "invoke", name, "-"], input=json.dumps(args), env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{name} failed: {r.stdout[:300]} {r.stderr[:300]}")
    return json.loads(r.stdout)

# One big chapter made of many short ones, imported whole (a rule that finds no heading).
para = "山路蜿蜒，云雾在松林间缓缓流动，远处的钟声一下一下敲在心上。"
path = os.path.join(work, "big.txt")
with open(path, "w", encoding="utf-8") as f:
    k = 0
    while f.tell() < megabytes << 20:
        k += 1
        f.write(f"第{k}章 短章\n" + ("\u3000\u3000" + para + "\n") * 6)
book = invoke("import_txt_commit", {"sourcePath": path, "options": {
    "createBook": True, "bookTitle": "大章", "rule": {"kind": "feature", "pattern": "^不会出现的标题$"}}})
book_id = book["payload"]["bookId"]
big = invoke("list_chapters", {"bookId": book_id})[0]["id"]
# The chapter the other process saves: a small one of another book.
small_path = os.path.join(work, "small.txt")
with open(small_path, "w", encoding="utf-8") as f:
    f.write("第1章 短章\n" + para + "\n")
other = invoke("import_txt_commit", {"sourcePath": small_path, "options": {"createBook": True, "bookTitle": "小书",
            "rule": {"kind": "auto"}}})
small = invoke("list_chapters", {"bookId": other["payload"]["bookId"]})[0]["id"]

def save():
    t = time.monotonic()
    invoke("save_chapter", {"chapterId": small, "title": "短章", "contentHtml": f"<p>{time.time()}</p>"})
    return time.monotonic() - t

idle = min(save() for _ in range(5))

def beside(name, args):
    done = threading.Event()
    waits = []
    def saver():
        while not done.is_set():
            waits.append(save())
    th = threading.Thread(target=saver)
    t = time.monotonic()
    th.start()
    invoke(name, args)
    took = time.monotonic() - t
    done.set()
    th.join()
    print(f"{name}: {took:.2f} s; {len(waits)} saves beside it, longest {max(waits):.2f} s "
          f"(idle save {idle:.2f} s, so a wait of up to {max(waits) - idle:.2f} s)")

print(f"{megabytes} MB in one chapter of {k} headings")
beside("split_commit", {"chapterId": big, "rule": {"kind": "auto"}})
beside("tools_apply", {"req": {"scope": "book", "bookId": book_id, "options": {"kind": "addIndent"}}})
EOF
