#!/usr/bin/env bash
# The macOS part of a release: packs <build>/Zelvora.app as
# Zelvora-<version>-darwin-<arch>.app.tar.gz, signs it with the release key and
# writes the darwin-<arch>-app entry of the release document. scripts/release.sh
# calls it on a Mac; it also runs on its own:
#
#   scripts/release-macos.sh <build folder> <output folder> <minisign secret key> <base URL>
#
# The version is the build's own (-DZELVORA_VERSION, CFBundleShortVersionString of
# the bundle's Info.plist). The archive is checked with the shell's own verifier
# (zelvora_release_check, built in the same build folder) before it is announced.
#
# Optional, with the maintainer's own identity (taken from the environment, never
# stored in the project; without it the bundle is signed ad hoc):
#   ZELVORA_CODESIGN_IDENTITY  "Developer ID Application: …": code-sign the bundle
#   ZELVORA_NOTARY_PROFILE     a notarytool keychain profile: notarise and staple
# Both happen before packing, so that the signed archive holds the signed bundle.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <build folder> <output folder> <minisign secret key> <base URL>" >&2
  exit 2
fi
build=$1 out=$2 key=$3 base_url=${4%/}
app="$build/Zelvora.app"
[ -x "$app/Contents/MacOS/zelvora" ] || { echo "release-macos: $app/Contents/MacOS/zelvora not found" >&2; exit 1; }

version=$(python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["CFBundleShortVersionString"])' \
  "$app/Contents/Info.plist")
case "$(uname -m)" in
  arm64|aarch64) arch=aarch64 ;;
  x86_64) arch=x86_64 ;;
  *) echo "release-macos: unknown processor $(uname -m)" >&2; exit 1 ;;
esac

check="$build/native/tools/zelvora_release_check"
[ -x "$check" ] || { echo "release-macos: $check not found (build the target zelvora_release_check)" >&2; exit 1; }

# Self-contained: the libraries the program loads from outside the system go into
# Contents/Frameworks with @rpath names (users have no Homebrew).
python3 "$(dirname "$0")/bundle-macos-libs.py" "$app"

# Signed inside-out, each piece on its own (no --deep): the libraries the bundle
# carries in Contents/Frameworks, then the bundle. Without an identity the bundle
# is signed ad hoc, so that it still starts on Apple silicon and can be verified.
identity=${ZELVORA_CODESIGN_IDENTITY:--}
sign=(codesign --force --sign "$identity")
[ "$identity" = - ] || sign+=(--options runtime --timestamp)
if [ -d "$app/Contents/Frameworks" ]; then
  find "$app/Contents/Frameworks" -type f -name '*.dylib' -print0 | while IFS= read -r -d '' lib; do
    "${sign[@]}" "$lib"
  done
fi
"${sign[@]}" "$app"
codesign --verify --strict --verbose=2 "$app"
if [ -n "${ZELVORA_NOTARY_PROFILE:-}" ]; then
  [ -n "${ZELVORA_CODESIGN_IDENTITY:-}" ] || { echo "release-macos: notarising needs a signed bundle" >&2; exit 1; }
  zip="$(mktemp -d)/Zelvora.zip"
  ditto -c -k --keepParent "$app" "$zip"
  xcrun notarytool submit "$zip" --keychain-profile "$ZELVORA_NOTARY_PROFILE" --wait
  xcrun stapler staple "$app"
fi

mkdir -p "$out"
name="Zelvora-$version-darwin-$arch.app.tar.gz"
# One top-level folder, Zelvora.app, as the updater expects; no AppleDouble files.
COPYFILE_DISABLE=1 tar -czf "$out/$name" -C "$build" Zelvora.app
# The trusted comment names the version the signature is for.
minisign -S -s "$key" -m "$out/$name" -t "version:$version"

key_name="darwin-$arch-app"
python3 - "$out/$name" "$base_url/$name" "$out/$key_name.json" "$key_name" <<'PY'
import base64, json, sys
archive, url, target, key = sys.argv[1:]
signature = base64.b64encode(open(archive + ".minisig", "rb").read()).decode()
json.dump({key: {"url": url, "signature": signature}}, open(target, "w"), indent=2)
PY
# The check the shell will make, with the public key built into it: a document
# offering this version with this entry, and a signature that vouches for it.
pubkey=$(sed -n 's/^ZELVORA_UPDATER_PUBKEY:[A-Z]*=//p' "$build/CMakeCache.txt")
python3 - "$out/$key_name.json" "$version" > "$out/.release-check.json" <<'PY'
import json, sys
entry, version = sys.argv[1:]
print(json.dumps({"version": version, "platforms": json.load(open(entry))}))
PY
if ! "$check" verify "$out/.release-check.json" "$out/$name" "$version" "$pubkey"; then
  rm -f "$out/.release-check.json"
  echo "release-macos: the release does not verify with the public key built into the shell" >&2
  exit 1
fi
rm -f "$out/.release-check.json"
echo "release-macos: $out/$name, $out/$name.minisig, $out/$key_name.json"
