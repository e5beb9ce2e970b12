#!/usr/bin/env bash
# Builds the Debian package of an installed bundle:
#
#   bash scripts/make-deb.sh --bundle <dir>/Zelvora.app --version 1.0.9 --out DIR
#                            [--revision N] [--apt-url URL --apt-keyring FILE]
#
# writes DIR/zelvora_<V>-<N>_<debian arch>.deb (Debian revision N, default 1) holding the bundle under
# /opt/zelvora/Zelvora.app, /usr/bin/zelvora as a link to its program, and the
# desktop entry, icons and AppStream metainfo under /usr/share. Depends comes from
# the shared libraries the program links (dpkg-shlibdeps). The packaged bundle is
# marked as managed by dpkg, so that the in-app updater leaves it to the package
# manager.
#
# With --apt-url the package also adds the release's apt repository to the system:
# the repository's public key (FILE, an OpenPGP key in binary form) as
# /usr/share/keyrings/zelvora.gpg and /etc/apt/sources.list.d/zelvora.sources naming
# URL, suite "stable", component "main" and that key (Signed-By), so that apt
# upgrades the installation. Both belong to the package; the source entry is a
# configuration file, removed when the package is purged.
set -euo pipefail

fail() { echo "make-deb: $*" >&2; exit 1; }

usage="usage: make-deb.sh --bundle DIR --version V --out DIR [--revision N] [--apt-url URL --apt-keyring FILE]"
bundle="" version="" out="" revision=1 apt_url="" apt_keyring=""
while (($#)); do
    (($# >= 2)) || fail "$usage"
    case $1 in
        --bundle) bundle=$2 ;;
        --version) version=$2 ;;
        --out) out=$2 ;;
        --revision) revision=$2 ;;
        --apt-url) apt_url=$2 ;;
        --apt-keyring) apt_keyring=$2 ;;
        *) fail "$usage" ;;
    esac
    shift 2
done
[[ -n $bundle && -n $version && -n $out ]] || fail "$usage"
[[ $revision =~ ^[1-9][0-9]*$ ]] || fail "the Debian revision must be a positive number: $revision"
if [[ -n $apt_url || -n $apt_keyring ]]; then
    [[ -n $apt_url && -n $apt_keyring ]] || fail "--apt-url and --apt-keyring go together"
    [[ $apt_url =~ ^https?://[^/?#[:space:]]+(/[^?#[:space:]]*)?$ ]] ||
        fail "--apt-url must be an http or https URL without query: $apt_url"
    [[ -f $apt_keyring && -s $apt_keyring ]] || fail "cannot read the repository key $apt_keyring"
fi
[[ -x $bundle/bin/zelvora ]] || fail "$bundle/bin/zelvora is missing"
entries=("$bundle"/share/applications/*.desktop)
[[ ${#entries[@]} -eq 1 && -f ${entries[0]} ]] || fail "$bundle must hold exactly one desktop entry"
id=$(basename "${entries[0]}" .desktop)
website=$(sed -n 's|.*<url type="homepage">\(.*\)</url>.*|\1|p' "$bundle/share/metainfo/$id.metainfo.xml")
domain=$(sed -E 's|^https?://(www\.)?([^/]+).*|\2|' <<<"$website")

# Semantic versions become Debian versions: a pre-release sorts before its release
# ("1.0.9-beta.1" -> "1.0.9~beta.1"), as it does for the updater, and the Debian
# revision follows ("1.0.9-1").
upstream=$version
if [[ $upstream == *-* ]]; then
    core=${upstream%%-*}
    rest=${upstream#*-}
    upstream="$core~$rest"
fi
deb_version="$upstream-$revision"
arch=$(dpkg --print-architecture)
name="zelvora_${deb_version}_${arch}.deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
app=$root/opt/zelvora/Zelvora.app
mkdir -p "$root/opt/zelvora" "$root/usr/bin" "$root/usr/share/doc/zelvora" "$root/usr/share/lintian/overrides"
cp -a "$bundle" "$app"
# The per-user installer makes no sense in a system package.
rm -f "$app/bin/zelvora-install"
echo dpkg > "$app/share/package-manager"
ln -s /opt/zelvora/Zelvora.app/bin/zelvora "$root/usr/bin/zelvora"
cp -a "$app/share/applications" "$app/share/icons" "$app/share/metainfo" "$root/usr/share/"

# The apt repository the releases are published in (scripts/release.sh --apt-key).
conffiles=()
if [[ -n $apt_url ]]; then
    mkdir -p "$root/usr/share/keyrings" "$root/etc/apt/sources.list.d"
    cp "$apt_keyring" "$root/usr/share/keyrings/zelvora.gpg"
    printf 'Types: deb\nURIs: %s\nSuites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/zelvora.gpg\n' \
        "${apt_url%/}" > "$root/etc/apt/sources.list.d/zelvora.sources"
    conffiles+=(/etc/apt/sources.list.d/zelvora.sources)
fi

# Debian asks for stripped programs, a copyright file and a changelog.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$app/bin/zelvora"
cat > "$root/usr/share/doc/zelvora/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Zelvora
Source: $website

Files: *
Copyright: 2026 Zelvora
License: proprietary
 All rights reserved by the maker of Zelvora.
EOF
maintainer="Zelvora <support@$domain>"
date=$(date -u -R ${SOURCE_DATE_EPOCH:+-d @$SOURCE_DATE_EPOCH})
printf 'zelvora (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$deb_version" "$version" "$maintainer" "$date" | gzip -9n > "$root/usr/share/doc/zelvora/changelog.Debian.gz"
mkdir -p "$root/usr/share/man/man1"
gzip -9n > "$root/usr/share/man/man1/zelvora.1.gz" <<EOF
.TH ZELVORA 1 "" "Zelvora $version" "User Commands"
.SH NAME
zelvora \\- desktop shell for the Zelvora student web application
.SH SYNOPSIS
.B zelvora
.SH DESCRIPTION
Shows the Zelvora student web application ($website) in a window of its own.
It takes no arguments. A second start brings the running window forward.
.SH ENVIRONMENT
.TP
.B QVA_VIMBEL_DESKTOP_URL
When set and not blank, the address shown instead of the built-in one.
EOF
# What lintian --pedantic reports that does not apply to this package, and why.
cat > "$root/usr/share/lintian/overrides/zelvora" <<EOF
# Software shipped as one self-contained folder belongs in /opt (FHS "add-on
# application software packages"); the program itself is reached through /usr/bin.
zelvora: dir-or-file-in-opt [opt/zelvora/*]
# Not a word of ours: the linker merges the tails of string constants, and "ment"
# is the end of "... trusted comment" standing alone in the program's strings.
zelvora: spelling-error-in-binary ment meant [opt/zelvora/Zelvora.app/bin/zelvora]
EOF
if [[ $revision == 1 ]]; then
    cat >> "$root/usr/share/lintian/overrides/zelvora" <<EOF
# Published by its maker, not uploaded to Debian: there is no bug asking for the
# package (ITP) for a first upload to close.
zelvora: initial-upload-closes-no-bugs
EOF
fi
if [[ -n $apt_url ]]; then
    cat >> "$root/usr/share/lintian/overrides/zelvora" <<EOF
# A package of Debian must not add apt sources; this one is published by its maker
# in the maker's own signed repository, and adding that repository (with its key,
# for that repository only) is how the installation gets its updates.
zelvora: package-installs-apt-sources [etc/apt/sources.list.d/zelvora.sources]
# The binary keyring keeps the name apt's convention and Debian's own archive
# keyrings use (/usr/share/keyrings/*.gpg), which the source entry names.
zelvora: openpgp-file-has-implementation-specific-extension [usr/share/keyrings/zelvora.gpg]
EOF
fi

# Depends: the packages that provide the libraries the program links.
mkdir -p "$work/src/debian"
printf 'Source: zelvora\n\nPackage: zelvora\nArchitecture: any\n' > "$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$app/bin/zelvora" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || fail "dpkg-shlibdeps found no dependencies for $app/bin/zelvora"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$app/bin/zelvora"
find "$app" -type f -path '*/bin/*' -exec chmod 0755 {} +

mkdir -p "$root/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<EOF
Package: zelvora
Version: $deb_version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Recommends: fonts-noto-cjk, hunspell-en-us | hunspell-dictionary
Section: education
Priority: optional
Homepage: $website
Description: desktop shell for the Zelvora student web application
 Zelvora shows the Zelvora student web application in a window of its own,
 with a Chinese menu bar and context menu, an offline page with retry and
 downloads saved to the Downloads folder.
 .
 Updates of this system-wide installation come through the package manager.
EOF
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
if ((${#conffiles[@]})); then
    printf '%s\n' "${conffiles[@]}" > "$root/DEBIAN/conffiles"
    chmod 0644 "$root/DEBIAN/conffiles"
fi

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$work/$name" >/dev/null
mv "$work/$name" "$out/$name"
echo "$out/$name"
