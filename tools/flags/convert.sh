#!/usr/bin/env bash
# Rasterises the 4:3 country flags of the npm package flag-icons (MIT) into assets/flags/png/<cc>.png
# (two-letter codes only, 64 x 48 pixels) with the package's licence. Run by hand when the set changes;
# the build never needs the registry.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=7.6.0
width=64
height=48
out="$root/assets/flags/png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack "flag-icons@$version" >/dev/null 2>&1 && tar xzf "flag-icons-$version.tgz")
mkdir -p "$out"
rm -f "$out"/*.png
for svg in "$work"/package/flags/4x3/*.svg; do
  code=$(basename "$svg" .svg)
  # Regional flags (gb-eng, es-ct...) are never looked up: the app asks for two letters only.
  [[ "$code" =~ ^[a-z]{2}$ ]] || continue
  rsvg-convert -w "$width" -h "$height" "$svg" -o "$work/$code.png"
  # Strip metadata so that a re-run gives the same bytes.
  convert "$work/$code.png" -strip -define png:exclude-chunks=date,time "$out/$code.png"
done
cp "$work/package/LICENSE" "$root/assets/flags/LICENSE"
echo "flag-icons $version" >"$root/assets/flags/VERSION"
