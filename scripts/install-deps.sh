#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjsoncpp-dev libcurl4-openssl-dev libboost-dev libmodbus-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libcli11-dev
  # The live page's server: TLS, the web configuration, password hashes; the
  # tests make their own CA with the openssl program.
  libssl-dev libyaml-dev libcrypt-dev openssl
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
  # The runner's NUT file read by NUT itself: dummy-ups and upsd, upsc and
  # upsmon on loopback.
  nut-server nut-client
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
