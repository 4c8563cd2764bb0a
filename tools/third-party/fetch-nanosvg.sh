#!/usr/bin/env bash
# Brings nanosvg (header-only SVG parser and rasteriser, zlib licence) from Debian's source package, with its
# licence, into a cache folder named by the pins below, and prints that folder. Run by scripts/install-deps; the
# build never downloads, it asks this script for the folder (--print). Uses an apt configuration of its own
# (deb-src lists and cache in a temporary folder); the system's apt setup is only read for its keyring.
#
#   tools/third-party/fetch-nanosvg.sh           fetch when missing, print the folder
#   tools/third-party/fetch-nanosvg.sh --print   print the folder it would use, fetch nothing
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=own-apt.sh
source "$here/own-apt.sh"

package=nanosvg
version=0.0~git20241219.ea6a6ac-1
suite=trixie
mirror=http://deb.debian.org/debian
# The upstream tarball of that version and its SHA-256. The mirror here serves the tarball but not the package's
# .dsc and Debian tarball (which only hold the packaging), so the tarball is fetched on its own: its checksum must
# be the pinned one and the one the signed source index lists for the version.
orig=nanosvg_0.0~git20241219.ea6a6ac.orig.tar.xz
orig_sha256=05f1af7299500dd918165edf639cdab9b25cb7f243158056a72149b47f33b9c9
fetched_folder nanosvg "$package $version $orig $orig_sha256" "${1:-}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source"
echo "fetch-nanosvg: reading the $suite source lists" >&2
own_apt "$work" "$suite" "$mirror"
# The stanza of the pinned version.
record=$(apt-cache "${apt_options[@]}" showsrc "$package" 2>/dev/null |
  awk -v want="$version" '/^Package: /{keep=0} /^Version: /{keep=($2==want)} keep' || true)
if ! grep -q "^ $orig_sha256 [0-9]* $orig\$" <<<"$record"; then
  echo "fetch-nanosvg: $package $version with $orig of the pinned SHA-256 is not in the $suite source index" >&2
  exit 1
fi
directory=$(sed -n 's/^Directory: //p' <<<"$record" | head -n 1)
echo "fetch-nanosvg: downloading $orig" >&2
/usr/lib/apt/apt-helper "${apt_options[@]}" download-file "$mirror/$directory/${orig//\~/%7e}" "$work/$orig" \
  "SHA256:$orig_sha256" >/dev/null
echo "$orig_sha256  $work/$orig" | sha256sum --quiet -c -
tar -xJf "$work/$orig" -C "$work/source" --strip-components=1

mkdir -p "$work/stage"
cp "$work/source/src/nanosvg.h" "$work/source/src/nanosvgrast.h" "$work/source/LICENSE.txt" "$work/stage/"
echo "$package $version (Debian $suite source package)" >"$work/stage/VERSION"
place_fetched "$work/stage"
