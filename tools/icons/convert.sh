#!/usr/bin/env bash
# Brings the glyphs named in icons.txt from the Lucide icon set (npm package lucide-static, ISC licence)
# into assets/icons/lucide/, with the set's licence. Run by hand when the list changes; the build never
# needs the registry.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=1.87.0
out="$root/assets/icons/lucide"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack "lucide-static@$version" >/dev/null 2>&1 && tar xzf "lucide-static-$version.tgz")
mkdir -p "$out"
rm -f "$out"/*.svg
missing=0
while read -r name; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  src="$work/package/icons/$name.svg"
  if [[ ! -f "$src" ]]; then
    echo "convert.sh: no glyph named $name" >&2
    missing=1
    continue
  fi
  # One line, without the comment and class attribute; the stroke stays currentColor for recolouring.
  grep -v '^<!--' "$src" | sed -e '/class="/d' | tr -s ' \n' ' ' | sed -e 's/> </></g' -e 's/ >/>/g' -e 's/^ //' >"$out/$name.svg"
  echo >>"$out/$name.svg"
done <"$here/icons.txt"
cp "$work/package/LICENSE" "$out/LICENSE"
echo "lucide-static $version" >"$out/VERSION"
exit "$missing"
