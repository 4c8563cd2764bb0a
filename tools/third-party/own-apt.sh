# Sourced by the fetch scripts here: an apt configuration of their own for Debian's source lists of one suite,
# in WORK (lists and cache there too), so the system's apt setup is only read for its keyring.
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
