#!/usr/bin/env bash
# Syntax and type check of the Cocoa backend (native/runtime/cocoa/*.mm) on a
# machine without the macOS SDK: clang in ARC mode against GNUstep's AppKit, our own
# WebKit declarations and a compatibility header (tests/macos/). Nothing is built or
# run; see the README's macOS section for what only a Mac can show.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
check="$root/tests/macos"
cxx="${CLANG_CXX:-clang++}"

command -v "$cxx" >/dev/null || { echo "check-macos-backend: $cxx not found" >&2; exit 1; }
command -v gnustep-config >/dev/null || {
  echo "check-macos-backend: gnustep-config not found (scripts/setup.sh installs GNUstep)" >&2; exit 1; }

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
flags=(
  -x objective-c++ -std=c++20 -fsyntax-only
  -fobjc-runtime=gnustep-2.0 -fobjc-arc -fblocks
  -Wall -Wextra -Werror
  -I"$check/include" -idirafter "$(gcc -print-file-name=include)"
  "${objc_flags[@]}" -Wno-unused-command-line-argument
  -include "$check/gnustep_compat.h"
  -I"$root/native"
)
files=("$root"/native/runtime/cocoa/*.mm)
failed=0

# The backend is written against current AppKit: the old GNUstep spellings that the
# compatibility header maps to must not appear in it.
for old in $(sed -n 's/^#define [A-Za-z_]* \([A-Za-z_]*\)$/\1/p' "$check/gnustep_compat.h"); do
  if grep -n -w "$old" "$root"/native/runtime/cocoa/*; then
    echo "FAIL the backend uses GNUstep's name $old" >&2
    failed=1
  fi
done
for f in "${files[@]}"; do
  if "$cxx" "${flags[@]}" "$f"; then
    echo "ok   ${f#"$root"/}"
  else
    echo "FAIL ${f#"$root"/}" >&2
    failed=1
  fi
done

# The bundle's Info.plist template, filled as CMake fills it, must be a property
# list with the keys macOS needs to start the program from Zelvora.app.
if python3 - "$root/native/macos/Info.plist.in" <<'PY'
import plistlib, sys
text = open(sys.argv[1], encoding="utf-8").read()
for name, value in {"ZELVORA_PRODUCT_NAME": "Zelvora", "ZELVORA_IDENTIFIER": "example.zelvora.desktop",
                    "ZELVORA_VERSION": "1.0.8"}.items():
    text = text.replace("@" + name + "@", value)
assert "@" not in text.replace("@2x", ""), "unfilled @VARIABLE@ in Info.plist.in"
plist = plistlib.loads(text.encode())
expected = {"CFBundleExecutable": "zelvora", "CFBundleIdentifier": "example.zelvora.desktop",
            "CFBundleName": "Zelvora", "CFBundleShortVersionString": "1.0.8", "CFBundleVersion": "1.0.8",
            "CFBundlePackageType": "APPL", "LSMinimumSystemVersion": "11.0", "CFBundleIconFile": "icon.icns"}
wrong = {k: plist.get(k) for k, v in expected.items() if plist.get(k) != v}
assert not wrong, f"Info.plist.in: {wrong}"
PY
then
  echo "ok   native/macos/Info.plist.in"
else
  echo "FAIL native/macos/Info.plist.in" >&2
  failed=1
fi
exit "$failed"
