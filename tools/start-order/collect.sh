#!/usr/bin/env bash
# Writes cmake/app_start_order.txt: the app library's functions in the order a start runs them, first with an empty
# home and then with the homes given as arguments (copied, never changed), each until the window has been idle for a
# while. The optimised build links these functions first and side by side, so that a start maps a few megabytes of
# the library's code instead of most of it. Run it again when the start's code has changed much; functions it does
# not name are linked after the named ones, as before.
#
# The functions are found in a build that notes each function it enters (-finstrument-functions). The optimised
# builds name some of them differently (the compiler's specialised copies, "name.isra.0" and the like), so the
# names are matched against the app libraries of the builds in build/ and build-rel/ (built beforehand, without
# the list or with an older one) and written as those builds name them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$root/build-start-order"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-finstrument-functions >/dev/null
cmake --build "$build" --target vesk vesk_app
cc -O2 -shared -fPIC "$root/tools/start-order/profile.c" -o "$work/libprofile.so" -ldl -lpthread

homes=("" "$@")
index=0
for home in "${homes[@]}"; do
  run="$work/run$index"
  mkdir -p "$run/home" "$run/runtime"
  chmod 700 "$run/runtime"
  if [[ -n "$home" ]]; then
    cp -r "$home/." "$run/home/"
  fi
  HOME="$run/home" XDG_DATA_HOME="$run/home/data" XDG_CONFIG_HOME="$run/home/config" XDG_RUNTIME_DIR="$run/runtime" \
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} START_ORDER_SECONDS=20 START_ORDER_OUT="$run/offsets.txt" \
    LD_PRELOAD="$work/libprofile.so" timeout 25 "$build/bin/vesk" >/dev/null 2>&1 || true
  index=$((index + 1))
done

# Offsets to the symbols' link names, then every name the optimised builds give each function, in first-run order.
nm --defined-only "$build/bin/data/app.so" | awk '$2 ~ /^[tTwW]$/ { print $1, $3 }' >"$work/symbols.txt"
matched=()
for product in "$root/build/bin/data/app.so" "$root/build-rel/bin/data/app.so"; do
  if [[ -f "$product" ]]; then
    nm --defined-only "$product" | awk '$2 ~ /^[tTwW]$/ { print $3 }' >"$work/product$((${#matched[@]})).txt"
    matched+=("$work/product$((${#matched[@]})).txt")
  fi
done
cat "$work"/run*/offsets.txt | python3 -c '
import re, sys
clone = re.compile(r"(\.(isra|constprop|part|lto_priv|localalias)\.[0-9]+)+$")
names = {}
for line in open(sys.argv[1]):
    address, name = line.split()
    names.setdefault(int(address, 16), []).append(name)
variants = {}
for product in sys.argv[2:]:
    for line in open(product):
        name = line.strip()
        if ".cold" not in name:  # rarely run parts stay with the other rarely run code
            variants.setdefault(clone.sub("", name), set()).add(name)
seen = set()
for line in sys.stdin:
    for name in names.get(int(line, 16), []):
        known = variants.get(clone.sub("", name), set())
        for written in [name] + sorted(known - {name}):
            if written not in seen and (not variants or written in known):
                seen.add(written)
                print(written)
' "$work/symbols.txt" "${matched[@]}" >"$root/cmake/app_start_order.txt"
echo "$(wc -l <"$root/cmake/app_start_order.txt") functions in cmake/app_start_order.txt"
