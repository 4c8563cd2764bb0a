#!/usr/bin/env bash
# Brings cpp-httplib's single header (MIT licence) from Debian's source package of the version the system's
# library is built from, with Debian's patches applied and its licence, into a cache folder named by the pins
# below, and prints that folder. The plain Windows cross build (no SDK) compiles the header whole; Debian ships
# it split into declarations and a library. Run by scripts/install-deps; the build never downloads, it asks this
# script for the folder (--print). Uses an apt configuration of its own (deb-src lists and cache in a temporary
# folder); the system's apt setup is only read for its keyring.
#
#   tools/third-party/fetch-cpp-httplib.sh           fetch when missing, print the folder
#   tools/third-party/fetch-cpp-httplib.sh --print   print the folder it would use, fetch nothing
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=own-apt.sh
source "$here/own-apt.sh"

package=cpp-httplib
version=0.11.4+ds-1+deb12u1
suite=bookworm
mirror=http://deb.debian.org/debian
# SHA-256 of each file of the source package, checked after the download.
declare -A sha256=(
  ["cpp-httplib_0.11.4+ds-1+deb12u1.dsc"]=a4dde747bbde7cc9fa62cdf50d61140a0eaefb7f1383497ef2d48daf3bf5f9ec
  ["cpp-httplib_0.11.4+ds.orig.tar.xz"]=8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
  ["cpp-httplib_0.11.4+ds-1+deb12u1.debian.tar.xz"]=a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484
)
fetched_folder cpp-httplib "$package $version $(for f in "${!sha256[@]}"; do echo "$f ${sha256[$f]}"; done | sort)" "${1:-}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/download"
echo "fetch-cpp-httplib: reading the $suite source lists" >&2
own_apt "$work" "$suite" "$mirror"
echo "fetch-cpp-httplib: downloading $package $version" >&2
(cd "$work/download" && apt-get "${apt_options[@]}" -q source --download-only "$package=$version" >/dev/null)
for file in "${!sha256[@]}"; do
  if ! echo "${sha256[$file]}  $work/download/$file" | sha256sum --quiet -c -; then
    echo "fetch-cpp-httplib: $file does not match its pinned SHA-256" >&2
    exit 1
  fi
done
# dpkg-source cannot check the uploader's signature here (no keyring of Debian's uploaders); apt checked the
# .dsc against the signed source index, and the checksums above are pinned.
(cd "$work/download" && dpkg-source -q -x "${package}_${version}.dsc" source >/dev/null 2>&1)

mkdir -p "$work/stage"
cp "$work/download/source/httplib.h" "$work/download/source/LICENSE" "$work/stage/"
echo "$package $version (Debian $suite source package, patches applied)" >"$work/stage/VERSION"
place_fetched "$work/stage"
