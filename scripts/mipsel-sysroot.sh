#!/usr/bin/env bash
# Makes the mipsel sysroot that the target build links against and that
# qemu-mipsel runs the tests in: Debian's mipsel packages of the libraries the
# plug-in, the host stand-in and the tests need, downloaded with
# `apt-get download` and unpacked with `dpkg -x`.
#
#   scripts/mipsel-sysroot.sh [BUILD_DIR]      (default: build-mipsel)
#
# Leaves BUILD_DIR/sysroot (the unpacked tree) and BUILD_DIR/sysroot-debs (the
# downloaded packages, kept as a cache). Safe to run again: packages already in
# the cache with the right checksum are not fetched twice, and the tree is only
# unpacked anew when the set of packages has changed.
#
# The packages are unpacked rather than installed: installing them through
# multiarch fails whenever one of this machine's own libraries is newer than
# its mipsel build. The C and C++ run-time headers and the start files come
# from the cross compiler's own packages (g++-mipsel-linux-gnu); the run-time
# libraries here are what the programs load under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=mipsel
build_dir=${1:-build-mipsel}
sysroot=$build_dir/sysroot
cache=$build_dir/sysroot-debs

# What the builds link and the tests load. Their dependencies (libcurl4 pulls
# in TLS, Kerberos, LDAP, SSH and compression libraries) are added below.
roots=(
  libc6 libstdc++6 libgcc-s1
  libjsoncpp-dev libcurl4-openssl-dev libmodbus-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  libssl-dev libyaml-dev libcrypt-dev
)

# The C library's development files come with the cross compiler
# (libc6-dev-mipsel-cross); a second copy of its headers in the sysroot would
# stand in the include path ahead of the compiler's own. libcrypt-dev does
# not come with it (the runner's password check needs it: a root above).
toolchain_provided=(
  libc6-dev libc-dev-bin libnsl-dev libtirpc-dev linux-libc-dev rpcsvc-proto
)

# Header-only libraries are the same on every architecture: the machine's own
# are reused (libboost-dev and libcli11-dev, from install-deps.sh).
host_headers=(/usr/include/boost /usr/include/CLI)

# Downloads land in the cache folder, which apt's unprivileged user may not
# be able to write.
apt_opts=(-o APT::Sandbox::User=root)

say() { printf 'mipsel-sysroot: %s\n' "$*"; }
die() { printf 'mipsel-sysroot: %s\n' "$*" >&2; exit 1; }

for dir in "${host_headers[@]}"; do
  [ -d "$dir" ] || die "$dir is missing: run scripts/install-deps.sh first"
done

# apt-get can only name mipsel packages once the architecture is known to dpkg
# and its package lists have been fetched.
refresh_lists() {
  [ "$(id -u)" -eq 0 ] || die "mipsel package lists are missing; run as root (apt-get update needs it)"
  say "fetching the package lists"
  apt-get update -qq
}
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  [ "$(id -u)" -eq 0 ] || die "run as root once: dpkg --add-architecture $arch"
  dpkg --add-architecture "$arch"
  refresh_lists
elif ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
  refresh_lists
fi

# The closure of the roots over Depends and Pre-Depends, architecture-bound
# packages only (the architecture-independent ones it names, the googletest
# sources, are not needed to link or run), less what the cross compiler has.
closure() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${roots[@]/%/:$arch}" |
    grep -E "^[^ <].*:$arch\$" |
    grep -vxF -f <(printf '%s\n' "${toolchain_provided[@]/%/:$arch}") | sort -u
}
mapfile -t packages < <(closure)
[ "${#packages[@]}" -gt "${#roots[@]}" ] || die "could not resolve the dependencies of: ${roots[*]}"

# One line per package: 'URI' file size SHA256:hash
uris() { apt-get download "${apt_opts[@]}" --print-uris "${packages[@]}"; }
if ! listing=$(uris); then
  refresh_lists
  listing=$(uris)
fi

mkdir -p "$cache"
wanted=()
missing=()
while read -r _uri file _size hash; do
  wanted+=("$file")
  if [ -f "$cache/$file" ] && [ "SHA256:$(sha256sum "$cache/$file" | cut -d' ' -f1)" = "$hash" ]; then
    continue
  fi
  rm -f "$cache/$file"
  missing+=("${file%%_*}:$arch")
done <<<"$listing"

if [ "${#missing[@]}" -gt 0 ]; then
  say "downloading ${#missing[@]} of ${#wanted[@]} packages"
  (cd "$cache" && apt-get download "${apt_opts[@]}" -q "${missing[@]}")
fi

link_host_headers() {
  for dir in "${host_headers[@]}"; do
    ln -sfn "$dir" "$sysroot$dir"
  done
}

# Unpack only when the set of packages differs from the one already unpacked.
stamp=$sysroot/.packages
printf '%s\n' "${wanted[@]}" | sort >"$cache/.wanted"
if [ -f "$stamp" ] && cmp -s "$stamp" "$cache/.wanted"; then
  link_host_headers
  say "up to date: $sysroot (${#wanted[@]} packages)"
  exit 0
fi

say "unpacking ${#wanted[@]} packages into $sysroot"
rm -rf "$sysroot"
mkdir -p "$sysroot"
for file in "${wanted[@]}"; do
  dpkg -x "$cache/$file" "$sysroot"
done

# Absolute links (the dynamic loader, some -dev links) would point into this
# machine's own tree: make them relative so they stay inside the sysroot, both
# for the linker and for qemu-mipsel -L.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
  esac
done < <(find "$sysroot" -type l -print0)

link_host_headers

# Every run-time library must load from inside the sysroot.
[ -e "$sysroot/lib/ld.so.1" ] || die "no dynamic loader in $sysroot/lib/ld.so.1"

mv "$cache/.wanted" "$stamp"
say "done: $sysroot"
