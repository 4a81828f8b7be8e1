#!/usr/bin/env bash
# Proves a change of dependencies on a truly fresh Debian 12: builds a minimal
# root from the Debian archive, copies a clean clone of the current commit into
# it and runs CI (.ci/run) there, so that nothing installed by hand on this
# machine can hide a package missing from scripts/install-deps.sh.
#
#   sudo scripts/fresh-root-check.sh [ROOT]     (default /var/tmp/kordo-fresh-root)
#
# Needs root and mmdebstrap (apt-get install mmdebstrap). Not part of CI. The
# root is made anew on every run; its log is ROOT.log. Ends with the figures:
# packages installed by our install step, wall time, tests run and passed.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh-root-check: run as root" >&2; exit 2; }
command -v mmdebstrap >/dev/null || { echo "fresh-root-check: mmdebstrap is missing (apt-get install mmdebstrap)" >&2; exit 2; }

ROOT=${1:-/var/tmp/kordo-fresh-root}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
SECURITY=${SECURITY:-http://deb.debian.org/debian-security}
LOG="$ROOT.log"
mounted=()

unmount_all() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  mounted=()
}
trap unmount_all EXIT

if [ -e "$ROOT" ]; then
  # A root left by an earlier run: never remove through a mount still in it.
  for m in dev/shm dev/pts dev sys proc; do umount -l "$ROOT/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$ROOT"
fi

started=$(date +%s)
echo "fresh-root-check: making a minimal Debian 12 root in $ROOT"
mmdebstrap --variant=minbase --mode=root bookworm "$ROOT" \
  "deb $MIRROR bookworm main" \
  "deb $MIRROR bookworm-updates main" \
  "deb $SECURITY bookworm-security main" >"$LOG" 2>&1
before=$(chroot "$ROOT" dpkg-query -W -f='${binary:Package}\n' | wc -l)

# The checkout as a new user gets it: committed files only.
git clone -q --no-hardlinks "file://$PWD" "$ROOT/work/kordo"
git -C "$ROOT/work/kordo" checkout -q "$(git rev-parse HEAD)"

for m in proc sys dev dev/pts dev/shm; do
  mkdir -p "$ROOT/$m"
  case $m in
    proc) mount -t proc proc "$ROOT/proc" ;;
    sys) mount --bind /sys "$ROOT/sys" ;;
    dev) mount --bind /dev "$ROOT/dev" ;;
    dev/pts) mount -t devpts -o newinstance,ptmxmode=0666 devpts "$ROOT/dev/pts" ;;
    dev/shm) mount -t tmpfs -o mode=1777 tmpfs "$ROOT/dev/shm" ;;
  esac
  mounted+=("$ROOT/$m")
done
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
# A minimal root has no hosts file; every installed system names localhost.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
# The machine's own network set-up, which is not the project's to install: a
# certificate authority of a proxy between this machine and the registries
# (ca-certificates, from our install step, takes it into the system's list).
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$ROOT/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$ROOT/usr/local/share/ca-certificates/"
fi

echo "fresh-root-check: running .ci/run inside (log: $LOG)"
set +e
chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM=dumb NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt bash -c 'cd /work/kordo && bash .ci/run' >>"$LOG" 2>&1
rc=$?
set -e
ended=$(date +%s)
after=$(chroot "$ROOT" dpkg-query -W -f='${binary:Package}\n' | wc -l)
summary=$(grep -E 'tests passed|tests failed' "$LOG" | tail -1)
echo "fresh-root-check: exit $rc; packages: $before in the minimal root, $((after - before)) installed by our install step;" \
  "wall time $(((ended - started) / 60)) min $(((ended - started) % 60)) s; ctest: ${summary:-no summary (see $LOG)}"
exit $rc
