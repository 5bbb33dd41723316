#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: apt-get
# skips what is already installed.
#
#   scripts/install-deps.sh          everything: the build, the demo and the whole test suite
#   scripts/install-deps.sh --demo   only what the build of the plug-in and the tools and the demo need
set -euo pipefail

# The plug-in, the runner, the simulator, the report receiver and the other
# tools, and the demo that runs them.
build_and_demo=(
  build-essential cmake ninja-build pkg-config
  libjsoncpp-dev libcurl4-openssl-dev libboost-dev libmodbus-dev
  libcpp-httplib-dev libcli11-dev
  # The live page's server: TLS, the web configuration, password hashes.
  libssl-dev libyaml-dev libcrypt-dev
)

# What the test command adds.
tests=(
  libgtest-dev libgmock-dev
  # The tests make their own CA with the openssl program.
  openssl
  mbpoll binutils file
  libxml2-utils
  g++-mipsel-linux-gnu qemu-user
  dpkg-dev lintian systemd
  libbenchmark-dev valgrind
  clang libclang-rt-14-dev
  # The live page's end-to-end tests: a headless browser, Prometheus (and its
  # promtool), and a font with Chinese glyphs for the alarm names it shows.
  chromium prometheus fonts-wqy-microhei
  # cellchain-scan against a Modbus slave this project did not write:
  # pymodbus's serial server on a socat terminal pair. Its serial server
  # needs pyserial and its asyncio transport, which python3-pymodbus only
  # recommends (and recommendations are not installed here).
  python3-pymodbus python3-serial python3-serial-asyncio socat
  # The history store on a failing disk: fdatasync made to fail by strace's
  # fault injection, and an ext4 image made, loop-mounted and gone read-only
  # (mkfs.ext4; mount and losetup, which a minimal system may lack).
  strace e2fsprogs mount
  # The runner's NUT file read by NUT itself: dummy-ups and upsd, upsc and
  # upsmon on loopback.
  nut-server nut-client
)

packages=("${build_and_demo[@]}")
case "${1:-}" in
  --demo) ;;
  "") packages+=("${tests[@]}") ;;
  *) echo "install-deps: unknown option $1 (--demo, or nothing for everything)" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
