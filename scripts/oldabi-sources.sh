#!/usr/bin/env bash
# Fetches Debian's sources of the C++ libraries that builds with the
# pre-C++11 string ABI (-DKIV_OLD_STRING_ABI=ON) compile themselves, because
# Debian builds them with the C++11 ABI: jsoncpp and cpp-httplib, each the
# version of its installed -dev package. Unpacks each, with Debian's patches
# applied (security fixes among them), into DIR/jsoncpp and DIR/cpp-httplib,
# the places the build looks by default when DIR is BUILD-DIR/sources.
#
#   scripts/oldabi-sources.sh DIR
#
# apt-get runs with its own source list and state under DIR/.apt, so the
# machine's apt configuration is left as it is. Safe to run again.
set -euo pipefail

dir=$(realpath -m "${1:?usage: oldabi-sources.sh DIR}")
say() { printf 'oldabi-sources: %s\n' "$*"; }

# -dev package, directory under DIR, a file that must be in the unpacked tree.
libraries=(
  "libjsoncpp-dev jsoncpp src/lib_json/json_value.cpp"
  "libcpp-httplib-dev cpp-httplib httplib.h"
)

work=$dir/.apt
apt_opts=(
  -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/sources.list.d"
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
  -o APT::Sandbox::User=root -q
)
lists_fetched=false

for entry in "${libraries[@]}"; do
  read -r dev name check <<<"$entry"
  source=$(dpkg-query -W -f '${source:Package}' "$dev")
  version=$(dpkg-query -W -f '${source:Version}' "$dev")
  target=$dir/$name
  if [ -f "$target/.version" ] && [ "$(cat "$target/.version")" = "$version" ]; then
    say "up to date: $target ($version)"
    continue
  fi
  if ! $lists_fetched; then
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src" "$work/sources.list.d"
    echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main' \
      >"$work/sources.list"
    say "fetching the source lists"
    apt-get "${apt_opts[@]}" update >/dev/null
    lists_fetched=true
  fi
  say "downloading $source $version"
  (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "$source=$version" >/dev/null)
  # apt checked the files against the signed source lists.
  dsc=$work/src/${source}_${version#*:}.dsc
  rm -rf "$target"
  dpkg-source --no-check -x "$dsc" "$target" >/dev/null
  [ -f "$target/$check" ] || { echo "oldabi-sources: unexpected layout in $dsc" >&2; exit 1; }
  echo "$version" >"$target/.version"
  say "unpacked: $target"
done
