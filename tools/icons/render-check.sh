#!/usr/bin/env bash
# Renders the check box's tick (client/ui/theme/check.svg) into the PNGs the style sheet shows
# (check.png, and check@2x.png that Qt picks on high-density screens), with the app's own SVG renderer: a style
# sheet reads images through Qt's image plugins, and no build carries an SVG one. Run by hand after changing the
# drawing; needs a build's tools folder (default: build/tools).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tools=${1:-$root/build/tools}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tools/vesk-icon-render" "$root/client/ui/theme/check.svg" "$work"
cp "$work/icon-16.png" "$root/client/ui/theme/check.png"
cp "$work/icon-32.png" "$root/client/ui/theme/check@2x.png"
