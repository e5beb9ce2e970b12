#!/usr/bin/env bash
# Makes a release of this machine's platform from these sources:
#
#   bash scripts/release.sh --key FILE --base-url URL --out DIR [--version V] [--notes FILE]
#                           [--build-dir DIR] [--rollout N] [--apt-key KEY [--deb-revision N]]
#                           [-- <extra CMake settings>]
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
#    key compiled into this build, and only then moves everything into DIR;
# 6. with --apt-key, adds the package to the signed apt repository in DIR (pool/,
#    dists/stable/), signed with the OpenPGP key KEY (a key file or a key id of the
#    user's GnuPG keyring); a build with ZELVORA_APT_URL makes a package that adds
#    that repository to the system it is installed on.
# --rollout N offers the release to N percent of the installations (0..100; the
# document's "rollout" field, which the maintainer widens later by editing it).
# Every refusal is one line on standard error, with DIR left as it was.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "release: $*" >&2; exit 1; }
usage="usage: release.sh --key FILE --base-url URL --out DIR [--version V] [--notes FILE] [--build-dir DIR] [--rollout N] [--apt-key KEY [--deb-revision N]] [-- CMAKE-ARGS]"

key="" base_url="" out="" version="" notes="" build="$root/build-release"
rollout="" apt_key="" deb_revision=1
extra=()
while (($#)); do
    case $1 in
        --key | --base-url | --out | --version | --notes | --build-dir | --rollout | --apt-key | --deb-revision)
            (($# >= 2)) || fail "$1 needs a value"
            case $1 in
                --key) key=$2 ;; --base-url) base_url=$2 ;; --out) out=$2 ;;
                --version) version=$2 ;; --notes) notes=$2 ;; --build-dir) build=$2 ;;
                --rollout) rollout=$2 ;; --apt-key) apt_key=$2 ;; --deb-revision) deb_revision=$2 ;;
            esac
            shift 2 ;;
        --) shift; extra=("$@"); break ;;
        *) fail "$usage" ;;
    esac
done
[[ -n $key && -n $base_url && -n $out ]] || fail "$usage"

# --- staged rollout ----------------------------------------------------------------------
check_rollout() {
    [[ -z $rollout || $rollout =~ ^(0|[1-9][0-9]?|100)$ ]] ||
        fail "--rollout must be a whole percentage from 0 to 100: $rollout"
}

# Sets the document's "rollout" when --rollout is given; a merged document keeps
# the one it has otherwise.
write_rollout() {
    [[ -n $rollout ]] || return 0
    python3 - "$1" "$rollout" <<'EOF'
import json, sys
path, rollout = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
doc["rollout"] = rollout
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
    f.write("\n")
EOF
}

# --- the apt repository -------------------------------------------------------------------
# The signing key is used where it is: a key id through the user's own GnuPG home;
# a key file is imported for this run only into a private GnuPG home (mode 0700) in
# the temporary folder, outside DIR and the build folder, removed with its agent
# when the command ends.
apt_home="" apt_fpr="" apt_arch="" deb_name=""
gpg_apt() {
    if [[ -n $apt_home ]]; then gpg --homedir "$apt_home" --batch --no-tty "$@"; else gpg --batch --no-tty "$@"; fi
}
forget_apt_key() {
    [[ -n $apt_home ]] || return 0
    gpgconf --homedir "$apt_home" --kill gpg-agent 2>/dev/null || true
    rm -rf "$apt_home"
}
check_apt_key() {
    [[ $deb_revision =~ ^[1-9][0-9]*$ ]] || fail "--deb-revision must be a positive number: $deb_revision"
    [[ -n $apt_key ]] || return 0
    command -v gpg >/dev/null || fail "the gpg tool is not installed"
    command -v apt-ftparchive >/dev/null || fail "the apt-ftparchive tool (package apt-utils) is not installed"
    if [[ -e $apt_key ]]; then
        [[ -f $apt_key && -r $apt_key ]] || fail "cannot read the apt signing key file $apt_key"
        apt_home=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-apt-key.XXXXXX")
        chmod 0700 "$apt_home"
        trap forget_apt_key EXIT
        gpg_apt --quiet --import "$apt_key" 2>/dev/null || fail "$apt_key holds no OpenPGP key gpg can read"
    fi
    local which=()
    [[ -n $apt_home ]] || which=(-- "$apt_key")
    apt_fpr=$(gpg_apt --with-colons --list-secret-keys "${which[@]}" 2>/dev/null |
        awk -F: '$1 == "sec" { want = 1 } want && $1 == "fpr" { print $10; exit }') || true
    [[ -n $apt_fpr ]] || fail "no secret OpenPGP key for $apt_key: the apt repository cannot be signed"
    # A trial signature: an expired, revoked or locked key fails here, before the build.
    printf 'zelvora\n' | gpg_apt --local-user "$apt_fpr" --clearsign >/dev/null 2>&1 ||
        fail "gpg cannot sign with the key $apt_key ($apt_fpr)"
    # Published packages never change: a version already in the pool needs a new revision.
    apt_arch=$(dpkg --print-architecture)
    local upstream=$version
    [[ $upstream != *-* ]] || upstream="${upstream%%-*}~${upstream#*-}"
    deb_name="zelvora_${upstream}-${deb_revision}_${apt_arch}.deb"
    [[ ! -e $out/pool/main/z/zelvora/$deb_name ]] ||
        fail "$out/pool already holds $deb_name; a published package is never replaced: raise --deb-revision"
}

# The repository address the package adds to the system: a build setting, read
# once the build folder is configured.
apt_url=""
check_apt_url() {
    apt_url=$(sed -n 's/^ZELVORA_APT_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
    [[ -z $apt_url || -n $apt_key ]] ||
        fail "this build adds the apt repository $apt_url to the systems it is installed on: give its signing key with --apt-key"
    return 0
}

# The repository's public key, for the package and for DIR.
export_apt_key() {
    gpg_apt --export --export-options export-minimal "$apt_fpr" > "$1"
    [[ -s $1 ]] || fail "gpg could not export the public key of $apt_fpr"
}

# Stages the repository in $tmp/repo: the pool as it is in DIR (hard links) with the
# new package, the indexes made by apt-ftparchive, Release signed both ways (InRelease
# with the signature inline, Release.gpg beside it).
stage_apt_repository() {
    local deb=$1 repo=$tmp/repo pool=pool/main/z/zelvora
    mkdir -p "$repo/$pool"
    if [[ -d $out/pool ]]; then cp -al "$out/pool/." "$repo/pool/" 2>/dev/null || cp -a "$out/pool/." "$repo/pool/"; fi
    cp "$deb" "$repo/$pool/$deb_name"
    local dist=dists/stable arches=("$apt_arch") binary arch
    # Every architecture this folder publishes: the others were made on other machines.
    for binary in "$out/$dist"/main/binary-*/; do
        [[ -d $binary ]] && arches+=("$(basename "$binary" | sed 's/^binary-//')")
    done
    mapfile -t arches < <(printf '%s\n' "${arches[@]}" | LC_ALL=C sort -u)
    for arch in "${arches[@]}"; do
        binary=$repo/$dist/main/binary-$arch
        mkdir -p "$binary"
        (cd "$repo" && apt-ftparchive --arch "$arch" packages pool) > "$binary/Packages"
        gzip -9n < "$binary/Packages" > "$binary/Packages.gz"
    done
    local conf=APT::FTPArchive::Release
    (cd "$repo" && apt-ftparchive -o "$conf::Origin=Zelvora" -o "$conf::Label=Zelvora" \
        -o "$conf::Suite=stable" -o "$conf::Codename=stable" -o "$conf::Components=main" \
        -o "$conf::Architectures=${arches[*]}" -o "$conf::Description=Zelvora releases" \
        release "$dist") > "$tmp/Release"
    mv "$tmp/Release" "$repo/$dist/Release"
    gpg_apt --local-user "$apt_fpr" --digest-algo SHA512 --clearsign -o "$repo/$dist/InRelease" "$repo/$dist/Release" ||
        fail "gpg could not sign the repository's Release file"
    gpg_apt --local-user "$apt_fpr" --digest-algo SHA512 --armor --detach-sign -o "$repo/$dist/Release.gpg" \
        "$repo/$dist/Release" || fail "gpg could not sign the repository's Release file"
}

# Moves the staged repository into DIR: the new package first, then the indexes,
# InRelease last, so that a client never reads an index naming a missing package.
publish_apt_repository() {
    local repo=$tmp/repo dist=dists/stable binary
    mkdir -p "$out/pool/main/z/zelvora"
    mv -f "$repo/pool/main/z/zelvora/$deb_name" "$out/pool/main/z/zelvora/$deb_name"
    for binary in "$repo/$dist"/main/binary-*/; do
        binary=${binary%/}
        mkdir -p "$out/$dist/main/$(basename "$binary")"
        mv -f "$binary/Packages" "$binary/Packages.gz" "$out/$dist/main/$(basename "$binary")/"
    done
    mv -f "$repo/$dist/Release" "$repo/$dist/Release.gpg" "$out/$dist/"
    mv -f "$repo/$dist/InRelease" "$out/$dist/InRelease"
    mv -f "$tmp/zelvora.gpg" "$out/zelvora.gpg"
}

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
check_rollout
check_apt_key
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

check_apt_url

mkdir -p "$out"
tmp=$(mktemp -d "$out/.release.XXXXXX")
trap 'rm -rf "$tmp"; forget_apt_key' EXIT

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

write_rollout "$tmp/release.json"

# --- the Debian package ----------------------------------------------------------------
deb_args=(--bundle "$stage/Zelvora.app" --version "$version" --revision "$deb_revision" --out "$tmp")
if [[ -n $apt_key ]]; then
    export_apt_key "$tmp/zelvora.gpg"
    [[ -z $apt_url ]] || deb_args+=(--apt-url "$apt_url" --apt-keyring "$tmp/zelvora.gpg")
fi
deb=$(bash "$root/scripts/make-deb.sh" "${deb_args[@]}")
[[ -z $apt_key ]] || stage_apt_repository "$deb"

# --- the check the shell will make -------------------------------------------------------
pubkey=$(sed -n 's/^ZELVORA_UPDATER_PUBKEY:[A-Z]*=//p' "$build/CMakeCache.txt")
"$build/native/tools/zelvora_release_check" verify "$tmp/release.json" "$archive" "$version" "$pubkey" ||
    fail "the release does not verify with the public key built into the shell (ZELVORA_UPDATER_PUBKEY); nothing was written"

# --- publish into DIR, the document last -------------------------------------------------
mv -f "$archive" "$archive.minisig" "$deb" "$out/"
[[ -z $apt_key ]] || publish_apt_repository
mv -f "$tmp/release.json" "$document"
echo "release: $version for $platform in $out: $archive_name, $(basename "$deb"), release.json" >&2
