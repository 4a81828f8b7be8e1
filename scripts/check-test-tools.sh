#!/usr/bin/env bash
# Every outside program that the tests, the journeys and CI start, with the
# Debian package that brings it (all in scripts/install-deps.sh). Run by ctest
# as "test_tools": a fresh machine missing one fails here with its name, not
# somewhere deep inside a test. calibre is left out on purpose: the tests that
# read Kindle files back with it skip without it.
set -u
TOOLS=(
  "Xvfb xvfb" "xauth xauth" "xdotool xdotool" "convert imagemagick" "WebKitWebDriver webkit2gtk-driver"
  "node nodejs" "npm npm" "flock util-linux" "setsid util-linux" "iconv libc-bin"
  "epubcheck epubcheck" "java epubcheck" "unzip unzip" "pandoc pandoc" "img2pdf img2pdf"
  "pdftotext poppler-utils" "pdfinfo poppler-utils" "pdfimages poppler-utils" "pdftoppm poppler-utils"
  "mutool mupdf-tools" "/usr/lib/chromium/chromium chromium" "xdg-open xdg-utils" "prlimit util-linux" "nm binutils"
  "/usr/bin/python3 python3" "rclone rclone" "openssl openssl" "curl curl"
  "dbus-daemon dbus-daemon" "gnome-keyring-daemon gnome-keyring" "secret-tool libsecret-tools"
  "/usr/sbin/cupsd cups-daemon" "/usr/sbin/lpadmin cups-client" "clang-16 clang-16" "/usr/bin/time time"
)
missing=()
for entry in "${TOOLS[@]}"; do
  read -r tool package <<<"$entry"
  if [[ $tool == /* ]]; then [ -x "$tool" ] && continue; else command -v "$tool" >/dev/null 2>&1 && continue; fi
  missing+=("$tool ($package)")
done
# The test SMTP peer is a Python module.
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || missing+=("python3 aiosmtpd (python3-aiosmtpd)")
[ -f /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc ] || missing+=("Noto Sans CJK (fonts-noto-cjk)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'missing: %s\n' "${missing[@]}" >&2
  echo "scripts/install-deps.sh installs every one of them" >&2
  exit 1
fi
echo "every outside program the tests start is installed"
