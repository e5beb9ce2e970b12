#!/usr/bin/env bash
# The macOS part of a release: packs <build>/Zelvora.app as
# Zelvora-<version>-darwin-<arch>.app.tar.gz, signs it with the release key and
# writes the darwin-<arch>-app entry of the release document. scripts/release.sh
# calls it on a Mac; it also runs on its own:
#
#   scripts/release-macos.sh <build folder> <output folder> <minisign secret key> <base URL>
#
# Optional, with the maintainer's own identity (taken from the environment, never
# stored in the project):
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

if [ -n "${ZELVORA_CODESIGN_IDENTITY:-}" ]; then
  codesign --force --deep --options runtime --timestamp --sign "$ZELVORA_CODESIGN_IDENTITY" "$app"
  codesign --verify --strict --verbose=2 "$app"
fi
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
echo "release-macos: $out/$name, $out/$name.minisig, $out/$key_name.json"
