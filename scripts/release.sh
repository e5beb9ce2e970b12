#!/usr/bin/env bash
# Makes a release of this machine's platform from these sources:
#
#   bash scripts/release.sh --key FILE --base-url URL --out DIR [--version V] [--notes FILE]
#                           [--build-dir DIR] [-- <extra CMake settings>]
#
# 1. builds a Release with the version V (default: the project version) into the
#    build folder (default: build-release/) and installs the bundle into a staging folder;
# 2. packs Zelvora-<V>-linux-<arch>.app.tar.gz (top entry Zelvora.app/) and signs it
#    with the minisign secret key FILE (read by minisign only, never copied), with a
#    trusted comment carrying "version:<V>";
# 3. writes DIR/release.json in the per-platform form, key linux-<arch>-app, merged
#    into an existing document of the same version so that other platforms stay;
# 4. writes the Debian package zelvora_<V>_<arch>.deb;
# 5. checks archive and document with the shell's own verifier against the public
#    key compiled into this build, and only then moves everything into DIR.
# Every refusal is one line on standard error, with DIR left as it was.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "release: $*" >&2; exit 1; }
usage="usage: release.sh --key FILE --base-url URL --out DIR [--version V] [--notes FILE] [--build-dir DIR] [-- CMAKE-ARGS]"

key="" base_url="" out="" version="" notes="" build="$root/build-release"
extra=()
while (($#)); do
    case $1 in
        --key | --base-url | --out | --version | --notes | --build-dir)
            (($# >= 2)) || fail "$1 needs a value"
            case $1 in
                --key) key=$2 ;; --base-url) base_url=$2 ;; --out) out=$2 ;;
                --version) version=$2 ;; --notes) notes=$2 ;; --build-dir) build=$2 ;;
            esac
            shift 2 ;;
        --) shift; extra=("$@"); break ;;
        *) fail "$usage" ;;
    esac
done
[[ -n $key && -n $base_url && -n $out ]] || fail "$usage"

# --- everything is checked before anything is built or written -----------------------
[[ -f $key && -r $key ]] || fail "cannot read the secret key file $key"
head -n1 "$key" | grep -q '^untrusted comment: ' || fail "$key is not a minisign secret key file"
if [[ -z $version ]]; then
    version=$(sed -n 's/^project(zelvora VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
fi
num='(0|[1-9][0-9]*)' ident='[0-9A-Za-z-]+'
[[ $version =~ ^$num\.$num\.$num(-$ident(\.$ident)*)?(\+$ident(\.$ident)*)?$ ]] ||
    fail "\"$version\" is not a semantic version (for example 1.0.9)"
[[ $base_url =~ ^https://[^/?#]+(/[^?#]*)?$ ]] || fail "--base-url must be an https URL without query: $base_url"
[[ ! $base_url =~ [[:space:][:cntrl:]] ]] ||
    fail "--base-url must not hold spaces or control characters: $(printf '%q' "$base_url")"
base_url=${base_url%/}
[[ -z $notes || (-f $notes && -r $notes) ]] || fail "cannot read the notes file $notes"
command -v minisign >/dev/null || fail "the minisign tool is not installed"
[[ ! -e $out || -d $out ]] || fail "$out is not a folder"
document=$out/release.json
# The notes and an existing document, read from their files: the notes must be
# UTF-8 and leave the document well under the updater's limit (4 MiB) with room
# for every platform's entry; an existing document must be a per-platform document
# of this version, and the merged document must fit too.
python3 - "$document" "$version" "$notes" <<'EOF'
import json, sys
path, version, notes_file = sys.argv[1:]
LIMIT = 4 * 1024 * 1024            # the largest document the updater reads
NOTES_LIMIT = 1024 * 1024          # notes as they stand in the document
ENTRY_ROOM = 64 * 1024             # this platform's entry, with room to spare
notes_size = 0
if notes_file:
    try:
        with open(notes_file, "rb") as f:
            raw = f.read()
    except OSError as e:
        sys.exit("release: cannot read the notes file %s: %s" % (notes_file, e.strerror))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        sys.exit("release: the notes file %s is not UTF-8 text (byte %d)" % (notes_file, e.start))
    notes_size = len(json.dumps(text.strip(), ensure_ascii=False).encode("utf-8"))
    if notes_size > NOTES_LIMIT:
        sys.exit("release: the notes file %s is too large: %d bytes in the release document, at most %d"
                 % (notes_file, notes_size, NOTES_LIMIT))
try:
    with open(path, encoding="utf-8") as f:
        text = f.read()
except FileNotFoundError:
    sys.exit(0)
except (OSError, UnicodeDecodeError) as e:
    sys.exit("release: cannot read %s: %s" % (path, getattr(e, "strerror", None) or e))
try:
    doc = json.loads(text)
except ValueError as e:
    sys.exit("release: %s is not valid JSON (%s); it is left untouched" % (path, e))
if not isinstance(doc, dict) or not isinstance(doc.get("platforms"), dict):
    sys.exit("release: %s is not a per-platform release document; it is left untouched" % path)
if str(doc.get("version", "")).lstrip("v") != version:
    sys.exit("release: %s offers version %s, not %s: move it away to start the document of %s"
             % (path, doc.get("version"), version, version))
doc.pop("notes", None)
size = len(json.dumps(doc, ensure_ascii=False, indent=2).encode("utf-8")) + notes_size + ENTRY_ROOM
if size > LIMIT:
    sys.exit("release: %s with these notes and this platform would be about %d bytes, over the updater's limit of %d"
             % (path, size, LIMIT))
EOF

# The base URL read by the shell's own URL parser: the check tool is built first,
# alone, before the release itself.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVORA_VERSION="$version" \
    -DZELVORA_BUILD_TESTS=OFF -DZELVORA_BUILD_BENCH=OFF "${extra[@]}" >/dev/null
cmake --build "$build" --target zelvora_release_check >/dev/null
why=$("$build/native/tools/zelvora_release_check" base-url "$base_url" 2>&1) ||
    fail "--base-url $why: $base_url"

mkdir -p "$out"
tmp=$(mktemp -d "$out/.release.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# --- build and stage the bundle --------------------------------------------------------
echo "release: building $version in $build" >&2
cmake --build "$build" --target zelvora zelvora_release_check >/dev/null
stage=$tmp/stage
cmake --install "$build" --prefix "$stage/Zelvora.app" --strip >/dev/null

platform=$("$build/native/tools/zelvora_release_check" platform-key)  # linux-<arch>-app
arch=${platform#linux-}
arch=${arch%-app}
archive_name="Zelvora-$version-linux-$arch.app.tar.gz"
archive=$tmp/$archive_name
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$stage" -cf - Zelvora.app | gzip -9n > "$archive"

# --- sign --------------------------------------------------------------------------
# minisign asks for the key's password on the terminal when it has one.
minisign -S -s "$key" -m "$archive" -x "$archive.minisig" \
    -t "Zelvora $version $platform version:$version" >/dev/null ||
    fail "minisign could not sign $archive_name with $key"

# --- the release document ----------------------------------------------------------
python3 - "$tmp/release.json" "$version" "$platform" "$base_url/$archive_name" "$archive.minisig" \
    "$notes" "$document" <<'EOF'
import base64, datetime, json, os, sys
path, version, key, url, sig_file, notes_file, existing = sys.argv[1:]
doc = {}
if os.path.exists(existing):
    with open(existing, encoding="utf-8") as f:
        doc = json.load(f)
doc["version"] = version
if notes_file:
    with open(notes_file, encoding="utf-8") as f:
        doc["notes"] = f.read().strip()
doc["pub_date"] = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z")
with open(sig_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
doc.setdefault("platforms", {})[key] = {"url": url, "signature": signature}
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
    f.write("\n")
EOF

# --- the Debian package ----------------------------------------------------------------
deb=$(bash "$root/scripts/make-deb.sh" --bundle "$stage/Zelvora.app" --version "$version" --out "$tmp")

# --- the check the shell will make -------------------------------------------------------
pubkey=$(sed -n 's/^ZELVORA_UPDATER_PUBKEY:[A-Z]*=//p' "$build/CMakeCache.txt")
"$build/native/tools/zelvora_release_check" verify "$tmp/release.json" "$archive" "$version" "$pubkey" ||
    fail "the release does not verify with the public key built into the shell (ZELVORA_UPDATER_PUBKEY); nothing was written"

# --- publish into DIR, the document last -------------------------------------------------
mv -f "$archive" "$archive.minisig" "$deb" "$out/"
mv -f "$tmp/release.json" "$document"
echo "release: $version for $platform in $out: $archive_name, $(basename "$deb"), release.json" >&2
