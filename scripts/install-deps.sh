#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: only missing packages are installed, and the package index is
# refreshed at most once per run, and only when something must be installed.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # npm and git reach their registries over HTTPS
  ca-certificates
  # lld links the large sanitizer executables several times faster
  lld
  libfmt-dev nlohmann-json3-dev
  libsqlite3-dev libpcre2-dev libicu-dev libuchardet-dev libssl-dev libgumbo-dev
  libcurl4-openssl-dev
  libbrotli-dev libzip-dev zlib1g-dev libxml2-dev libpng-dev libwebp-dev
  # written ZIP entries are deflated by libdeflate
  libdeflate-dev
  # pictures are decoded before they are stored: JPEG, and stb_image for BMP and GIF
  libjpeg62-turbo-dev libstb-dev
  # a PDF's line-end hyphens are told from the words' own by the English
  # hyphenation patterns (read at run time from /usr/share/hyphen)
  libhyphen-dev hyphen-en-us
  # and by the English dictionary: a hyphen between two words it knows whose
  # join it does not is a compound's (read at run time from /usr/share/hunspell)
  libhunspell-dev hunspell-en-us
  # fax-coded pictures in scanned PDFs
  libtiff-dev
  # AVIF pictures become PNG in an exported EPUB (libavif is opened when first needed)
  libavif-dev
  libfreetype-dev libharfbuzz-dev libfontconfig-dev libcups2-dev
  # passwords go to the desktop's secret store (opened at run time, headers only)
  libsecret-1-dev
  # scanned PDF pages for the OCR run: poppler in process, mutool and pdftoppm outside
  libpoppler-cpp-dev mupdf-tools poppler-utils
  # the window and its front end (npm comes with the nodejs package or below)
  libgtk-3-dev libwebkit2gtk-4.1-dev nodejs xdg-utils fonts-noto-cjk
  # PDF export renders through headless Chromium; printing goes through CUPS
  chromium
  # tests and benchmarks (the window tests run under Xvfb)
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth xdotool imagemagick time unzip
  # real peers of the push features: an SMTP server, a WebDAV server, a secret
  # store on a private session bus
  python3-aiosmtpd rclone openssl gnome-keyring dbus-daemon libsecret-tools
  # a real HTTP client for the LAN server's listing
  curl
  # the update tests kill the program at each step it takes (strace injects the signal)
  strace
  # exported PDFs are read back with poppler; its CMaps read the CJK text, and
  # the PDF import reads the predefined CJK CMaps and character collections
  # from it at run time (/usr/share/poppler)
  poppler-data
  # one print test starts its own CUPS scheduler
  cups-daemon cups-client
  # scanned PDFs made by the OCR tests; pandoc reads back the DOCX of OCR text
  img2pdf python3 pandoc
  # every exported EPUB in the tests is checked with EPUBCheck
  # (calibre, which reads the Kindle files back, is optional: see README.md)
  epubcheck
  # end-to-end tests: WebKit's WebDriver drives the real window
  webkit2gtk-driver
  # the sanitizer build of scripts/test.sh and the readers' fuzz targets
  # (scripts/fuzz.sh): clang with its sanitizers and libFuzzer, and the
  # symbolizer that turns their stack traces into files and lines
  clang-16 libclang-rt-16-dev llvm-16
)
# Some nodejs builds carry npm themselves; Debian's own ships it apart.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  # A fresh machine often runs unattended upgrades: wait for their lock
  # instead of failing. apt waits for the dpkg lock itself; the lock of the
  # package lists it does not wait for, so the index refresh is retried.
  APT=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  for attempt in $(seq 1 120); do
    if out=$($SUDO "${APT[@]}" update -qq 2>&1); then break; fi
    if ! grep -q "Could not get lock" <<<"$out" || [ "$attempt" -eq 120 ]; then
      echo "$out" >&2
      exit 1
    fi
    [ "$attempt" -eq 1 ] && echo "install-deps: another apt holds the package lists; waiting"
    sleep 5
  done
  $SUDO "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
