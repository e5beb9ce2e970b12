#!/usr/bin/env bash
# Compile check of the macOS build on a machine without the macOS SDK, the way
# Apple's toolchain compiles it: clang for an Apple target (macOS 11, the
# deployment target) against libc++, Apple's C++ library, with Apple's
# Objective-C runtime and availability warnings. Nothing is linked or run; see the
# README's macOS section for what only a Mac can show.
#
#  1. Every portable .cpp the Mac build compiles (native/src, native/runtime with
#     url/ and updater/, native/tools), against libc++ and glibc's headers dressed
#     as Darwin's (tests/macos/darwin/): what Apple's C++ library lacks fails here.
#  2. The Cocoa backend (native/runtime/cocoa/*.mm) in ARC mode against GNUstep's
#     AppKit, our own WebKit declarations with Apple's availability and nullability,
#     and the delegate methods the backend implements marked required
#     (tests/macos/include/, tests/macos/gnustep_compat.h).
#  3. No Objective-C block in the backend captures a C++ reference: a block keeps
#     the reference, not the object, and runs after the object may be gone.
#  4. The bundle's Info.plist as the Mac build writes it (native/macos/bundle.cmake),
#     for a release and for a pre-release version.
#
# CHECK_FILES="a.mm b.cpp" limits steps 1-3 to those files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
check="$root/tests/macos"
cxx="${CLANG_CXX:-clang++}"

command -v "$cxx" >/dev/null || { echo "check-macos-backend: $cxx not found" >&2; exit 1; }
command -v gnustep-config >/dev/null || {
  echo "check-macos-backend: gnustep-config not found (scripts/setup.sh installs GNUstep)" >&2; exit 1; }
echo '#include <__config>' | "$cxx" -x c++ -stdlib=libc++ -fsyntax-only - 2>/dev/null || {
  echo "check-macos-backend: libc++ headers not found (scripts/setup.sh installs libc++-dev)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- what both kinds of source are compiled with --------------------------------------
# Apple's target and C++ library over glibc's headers: glibc's __nonnull() macro
# must win over the Darwin nullability keyword of the same name, and glibc needs
# its feature macro (a Linux target defines it for C++ on its own).
apple=(
  --target=x86_64-apple-macos11.0 -stdlib=libc++ -std=c++20 -fsyntax-only
  -U__nonnull -U__nullable -D_GNU_SOURCE
  -Wall -Wextra -Werror -Wunguarded-availability -Wunguarded-availability-new
  -I"$check/darwin" -idirafter "/usr/include/$(gcc -print-multiarch)"
)

# The packaged configuration, filled as CMake fills it.
mkdir -p "$tmp/generated"
sed -e 's/@ZELVORA_VERSION@/1.0.8/g' -e 's/@ZELVORA_IDENTIFIER@/example.zelvora.desktop/g' \
    -e 's/@ZELVORA_MAKER_DOMAIN@/zelvora.example/g' -e 's/@ZELVORA_UPDATER_MAX_ARCHIVE_BYTES@/1073741824/g' -e 's/@ZELVORA_MAX_BULK_BYTES@/4294967296/g' -e 's/@ZELVORA_TEST_SETTINGS@/false/g' \
    -e 's/@[A-Z_]*@//g' "$root/native/app_config.hpp.in" > "$tmp/generated/app_config.hpp"

portable=("${apple[@]}" -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers
  -include "$check/darwin/darwin_libc.h" -I"$root/native" -I"$tmp/generated")
# The build tool that packs pages and the icon reads PNGs with gdk-pixbuf.
for f in $(pkg-config --cflags-only-I gdk-pixbuf-2.0); do portable+=(-isystem "${f#-I}"); done

# GNUstep's own include folders are read as system headers, so that warnings are
# errors in our code only.
objc_flags=()
for f in $(gnustep-config --objc-flags); do
  case "$f" in
    -I.) ;;
    -I*) objc_flags+=(-isystem "${f#-I}") ;;
    -MMD|-MP) ;;
    *) objc_flags+=("$f") ;;
  esac
done
cocoa=(
  -x objective-c++ "${apple[@]}"
  -fobjc-runtime=macosx-11.0 -fobjc-arc -fblocks
  -Wprotocol -Wincomplete-implementation -Wnullability -Wnonnull -Wobjc-missing-super-calls
  -I"$check/include" -idirafter "$(gcc -print-file-name=include)"
  "${objc_flags[@]}" -Wno-unused-command-line-argument
  -include "$check/gnustep_compat.h"
  -I"$root/native"
)

sources=("$root"/native/src/*.cpp "$root"/native/runtime/*.cpp "$root"/native/runtime/url/*.cpp
         "$root"/native/runtime/updater/*.cpp "$root"/native/tools/*.cpp "$root"/native/runtime/cocoa/*.mm)
if [ -n "${CHECK_FILES:-}" ]; then
  chosen=()
  for f in $CHECK_FILES; do chosen+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); done
  sources=("${chosen[@]}")
fi
failed=0

# The backend is written against current AppKit: the old GNUstep spellings that the
# compatibility header maps to must not appear in it.
for old in $(sed -n 's/^#define [A-Za-z_]* \([A-Za-z_]*\)$/\1/p' "$check/gnustep_compat.h"); do
  if grep -n -w "$old" "$root"/native/runtime/cocoa/*; then
    echo "FAIL the backend uses GNUstep's name $old" >&2
    failed=1
  fi
done

# Blocks that capture a variable of reference type, from clang's AST: the block's
# own line and the captured variable.
reference_captures() {
  python3 -c '
import re, sys
# Locations name their file only when it changes: the last one named is current.
where, current = None, "?"
for line in sys.stdin:
    for named in re.finditer(r"[<, ]([^<>, :]+\.(?:mm|h|hpp|cpp)):\d+:\d+", line):
        current = named.group(1)
    m = re.search(r"BlockDecl 0x[0-9a-f]+ <([^,>]*)", line)
    if m:
        where = m.group(1).replace("line:", current + ":") if m.group(1).startswith("line:") else m.group(1)
        continue
    m = re.search(r"-capture (?:ParmVar|Var|Binding) 0x[0-9a-f]+ \x27([^\x27]*)\x27 \x27([^\x27]*&)\x27", line)
    if m:
        print(f"block at {where} captures the C++ reference {m.group(1)} ({m.group(2)}): capture a copy")
'
}

for f in "${sources[@]}"; do
  name=${f#"$root"/}
  case "$f" in
    *.mm)
      compiled=0
      "$cxx" "${cocoa[@]}" -Xclang -ast-dump -fno-color-diagnostics "$f" > "$tmp/ast" && compiled=1
      found=$(reference_captures < "$tmp/ast")
      if [ "$compiled" = 1 ] && [ -z "$found" ]; then
        echo "ok   $name"
      else
        [ -z "$found" ] || echo "$found" | sed "s|^|$name: |" >&2
        echo "FAIL $name" >&2
        failed=1
      fi
      ;;
    *)
      if "$cxx" "${portable[@]}" "$f"; then
        echo "ok   $name"
      else
        echo "FAIL $name" >&2
        failed=1
      fi
      ;;
  esac
done

# The bundle's Info.plist, written by the same CMake code as on a Mac, must be a
# property list with the keys macOS needs to start the program from Zelvora.app:
# the full version to show, and a bundle version of numbers and dots only.
plist_ok=1
for version in 1.0.8 1.0.9-rc.1 2.10.0+build.7; do
  out="$tmp/Info-$version.plist"
  if ! cmake -DZELVORA_VERSION="$version" -DZELVORA_IDENTIFIER=example.zelvora.desktop -DOUT="$out" \
       -P "$root/native/macos/bundle.cmake" >&2; then
    plist_ok=0
    continue
  fi
  python3 - "$out" "$version" <<'PY' || plist_ok=0
import plistlib, re, sys
path, version = sys.argv[1:]
text = open(path, encoding="utf-8").read()
assert "@" not in text.replace("@2x", ""), f"{path}: unfilled @VARIABLE@"
plist = plistlib.loads(text.encode())
numbers = re.match(r"\d+\.\d+\.\d+", version).group(0)
expected = {"CFBundleExecutable": "zelvora", "CFBundleIdentifier": "example.zelvora.desktop",
            "CFBundleName": "Zelvora", "CFBundleShortVersionString": version, "CFBundleVersion": numbers,
            "CFBundlePackageType": "APPL", "LSMinimumSystemVersion": "11.0", "CFBundleIconFile": "icon.icns"}
wrong = {k: plist.get(k) for k, v in expected.items() if plist.get(k) != v}
assert not wrong, f"Info.plist for {version}: {wrong}"
assert re.fullmatch(r"\d+(\.\d+){0,2}", plist["CFBundleVersion"]), f"CFBundleVersion {plist['CFBundleVersion']!r}"
PY
done
if [ "$plist_ok" = 1 ]; then
  echo "ok   native/macos/Info.plist.in"
else
  echo "FAIL native/macos/Info.plist.in" >&2
  failed=1
fi
exit "$failed"
