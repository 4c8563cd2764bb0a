# Sourced by the fetch scripts here.

# The parent folder of every cache of the project's own (the Windows SDK's too): VESK_SDK_CACHE, else
# /var/cache/vesk, else ~/.cache/vesk when that is not writable. Into $cache.
#   cache_folder
cache_folder() {
  if [[ -n "${VESK_SDK_CACHE:-}" ]]; then
    cache=$VESK_SDK_CACHE
  elif mkdir -p /var/cache/vesk 2>/dev/null && [[ -w /var/cache/vesk ]]; then
    cache=/var/cache/vesk
  else
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/vesk"
  fi
  mkdir -p "$cache"
}

# An apt configuration of their own for Debian's source lists of one suite, in WORK (lists and cache there too),
# so the system's apt setup is only read for its keyring.
#   own_apt WORK SUITE MIRROR   sets the array apt_options and reads the suite's source lists
own_apt() {
  local work=$1 suite=$2 mirror=$3
  mkdir -p "$work/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial"
  cat >"$work/sources.list.d/$suite-src.sources" <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  apt_options=(
    -o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/sources.list.d"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=1
  )
  apt-get "${apt_options[@]}" -q update >/dev/null
}

# The folder a fetch script fills: below the cache, named by the package and a key of its pins, so a changed pin
# fetches anew and an unchanged one is reused. Into $out. Prints it and ends the script when called with --print,
# or when the folder is already whole.
#   fetched_folder NAME PINS ARG
fetched_folder() {
  local name=$1 pins=$2 arg=${3:-}
  cache_folder
  out="$cache/$name-$(printf '%s' "$pins" | sha256sum | cut -c1-16)"
  if [[ "$arg" == "--print" || -f "$out/.complete" ]]; then
    echo "$out"
    exit 0
  fi
}

# Puts the files of STAGE in place ($out): copied into a folder beside it and renamed only when whole, so a broken
# fetch leaves nothing half-written and a second fetch at the same time finds either nothing or the whole folder.
#   place_fetched STAGE
place_fetched() {
  local stage=$1 partial="$out.partial.$$"
  rm -rf "$partial"
  cp -R "$stage" "$partial"
  touch "$partial/.complete"
  if ! mv -T "$partial" "$out" 2>/dev/null; then
    rm -rf "$partial"
    [[ -f "$out/.complete" ]] || { echo "cannot place $out" >&2; exit 1; }
  fi
  echo "$out"
}
