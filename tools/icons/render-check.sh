#!/usr/bin/env bash
# Renders the check box's tick and the radio button's dot (client/ui/theme/check.svg, dot.svg) into the PNGs the
# style sheet shows (NAME.png, and NAME@2x.png that Qt picks on high-density screens), with the app's own SVG
# renderer: a style sheet reads images through Qt's image plugins, and no build carries an SVG one. Run by hand
# after changing a drawing; needs a build's tools folder (default: build/tools).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tools=${1:-$root/build/tools}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in check dot; do
  mkdir -p "$work/$name"
  "$tools/vesk-icon-render" "$root/client/ui/theme/$name.svg" "$work/$name"
  cp "$work/$name/icon-16.png" "$root/client/ui/theme/$name.png"
  cp "$work/$name/icon-32.png" "$root/client/ui/theme/$name@2x.png"
done
