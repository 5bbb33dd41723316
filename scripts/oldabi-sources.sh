#!/usr/bin/env bash
# Fetches Debian's source of jsoncpp, the version of the installed
# libjsoncpp-dev, and unpacks its upstream tree into DIR, for builds with the
# pre-C++11 string ABI (-DKIV_OLD_STRING_ABI=ON), which compile jsoncpp
# themselves: Debian's library is built with the C++11 ABI.
#
#   scripts/jsoncpp-source.sh DIR
#
# apt-get runs with its own source list and state under DIR.apt, so the
# machine's apt configuration is left as it is. Safe to run again.
set -euo pipefail

dir=$(realpath -m "${1:?usage: jsoncpp-source.sh DIR}")
say() { printf 'jsoncpp-source: %s\n' "$*"; }

source=$(dpkg-query -W -f '${source:Package}' libjsoncpp-dev)
version=$(dpkg-query -W -f '${source:Version}' libjsoncpp-dev)
upstream=${version%-*}
if [ -f "$dir/.version" ] && [ "$(cat "$dir/.version")" = "$version" ]; then
  say "up to date: $dir ($version)"
  exit 0
fi

work=$dir.apt
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src" "$work/sources.list.d"
echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main' \
  >"$work/sources.list"
apt_opts=(
  -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/sources.list.d"
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
  -o APT::Sandbox::User=root -q
)
say "fetching the source lists"
apt-get "${apt_opts[@]}" update >/dev/null
say "downloading jsoncpp $version"
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "$source=$version" >/dev/null)

tarball=$(ls "$work/src"/"$source"_"$upstream".orig.tar.* | head -n1)
rm -rf "$dir"
mkdir -p "$dir"
tar -xf "$tarball" -C "$dir" --strip-components=1
[ -f "$dir/src/lib_json/json_value.cpp" ] || { echo "jsoncpp-source: unexpected layout in $tarball" >&2; exit 1; }
echo "$version" >"$dir/.version"
say "done: $dir"
