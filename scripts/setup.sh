#!/usr/bin/env bash
# Installs what building, running and testing the shell needs on Debian 12.
# Only missing packages are installed; sudo is used when not running as root.
# With --test-oracles it also installs the npm packages the URL tests compare with
# (the test command asks for them; running the shell does not need them).
set -euo pipefail

oracles_too=false
case ${1:-} in
  "") ;;
  --test-oracles) oracles_too=true ;;
  *) echo "usage: setup.sh [--test-oracles]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev nlohmann-json3-dev
  libbrotli-dev libicu-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick fonts-noto-cjk openbox hunspell-en-us
  minisign openssl curl python3 nodejs hyperfine
  desktop-file-utils appstream lintian dpkg-dev binutils file dbus-daemon dbus-bin
  at-spi2-core python3-pyatspi
  apt-utils gnupg gpgv
  python3-gi gir1.2-gtk-4.0
  libgnustep-gui-dev libgnustep-base-dev gnustep-make libblocksruntime-dev
  libc++-dev libc++abi-dev locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

$oracles_too || exit 0
# A comma-decimal locale, for the test that numbers in page messages are read the
# same whatever the process's locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The URL differential test's oracles (npm whatwg-url, urlpattern-polyfill),
# installed exactly as tests/url/differential/package-lock.json pins them.
# Debian's nodejs comes without npm; a Node.js that brings its own npm keeps it.
if ! command -v npm >/dev/null; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
oracles="$(cd "$(dirname "$0")/.." && pwd)/tests/url/differential"
if ! cmp -s "$oracles/package-lock.json" "$oracles/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$oracles" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
     cp package-lock.json node_modules/.installed-lock.json)
fi
