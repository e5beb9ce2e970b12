#!/usr/bin/env bash
# Builds the Debian package of an installed bundle:
#
#   bash scripts/make-deb.sh --bundle <dir>/Zelvora.app --version 1.0.9 --out DIR
#
# writes DIR/zelvora_<V>_<debian arch>.deb holding the bundle under
# /opt/zelvora/Zelvora.app, /usr/bin/zelvora as a link to its program, and the
# desktop entry, icons and AppStream metainfo under /usr/share. Depends comes from
# the shared libraries the program links (dpkg-shlibdeps). The packaged bundle is
# marked as managed by dpkg, so that the in-app updater leaves it to the package
# manager.
set -euo pipefail

fail() { echo "make-deb: $*" >&2; exit 1; }

bundle="" version="" out=""
while (($#)); do
    case $1 in
        --bundle) bundle=${2:?}; shift 2 ;;
        --version) version=${2:?}; shift 2 ;;
        --out) out=${2:?}; shift 2 ;;
        *) fail "usage: make-deb.sh --bundle DIR --version V --out DIR" ;;
    esac
done
[[ -n $bundle && -n $version && -n $out ]] || fail "usage: make-deb.sh --bundle DIR --version V --out DIR"
[[ -x $bundle/bin/zelvora ]] || fail "$bundle/bin/zelvora is missing"
entries=("$bundle"/share/applications/*.desktop)
[[ ${#entries[@]} -eq 1 && -f ${entries[0]} ]] || fail "$bundle must hold exactly one desktop entry"
id=$(basename "${entries[0]}" .desktop)
website=$(sed -n 's|.*<url type="homepage">\(.*\)</url>.*|\1|p' "$bundle/share/metainfo/$id.metainfo.xml")
domain=$(sed -E 's|^https?://(www\.)?([^/]+).*|\2|' <<<"$website")

# Semantic versions become Debian versions: a pre-release sorts before its release
# ("1.0.9-beta.1" -> "1.0.9~beta.1"), as it does for the updater.
deb_version=$version
if [[ $deb_version == *-* ]]; then
    core=${deb_version%%-*}
    rest=${deb_version#*-}
    deb_version="$core~$rest"
fi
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
    "$deb_version" "$version" "$maintainer" "$date" | gzip -9n > "$root/usr/share/doc/zelvora/changelog.gz"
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
# Software shipped as one self-contained folder belongs in /opt (FHS "add-on
# application software packages"); the program itself is reached through /usr/bin.
cat > "$root/usr/share/lintian/overrides/zelvora" <<EOF
zelvora: dir-or-file-in-opt [opt/zelvora/*]
EOF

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

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$work/$name" >/dev/null
mv "$work/$name" "$out/$name"
echo "$out/$name"
