#!/usr/bin/env bash
# The whole test suite, from scratch: installs what it needs, builds every
# configuration and runs its tests. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
started=$SECONDS

step() { printf '\n==== %s (%ds)\n' "$*" $((SECONDS - started)); }

step "install dependencies"
bash scripts/install-deps.sh

build_and_test() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${ctest_exclude_label:+-LE "$ctest_exclude_label"}
}

# Line tables only (-g1): enough for a backtrace, and a quicker build than -g.
step "native build and tests"
native_flags="-O2 -g1 -DNDEBUG"
build_and_test build "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$native_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$native_flags"

# Built by clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in a directory of its own: the committed seed corpus is replayed as a
# regression test, then each target fuzzes for 30 s (scripts/fuzz).
step "fuzz targets: seed corpus, then 30 s each"
rm -rf build-fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKIV_FUZZ=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_TOOLS=OFF -DKIV_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure
bash scripts/fuzz 30

# The sanitizer builds optimise less (-O1, as the sanitizers' own manuals
# suggest) and keep only line tables (-g1), enough for their stack traces:
# the ASan build takes about half as long as at -O2 -g.
sanitizer_flags="-O1 -g1 -DNDEBUG"
sanitizer_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$sanitizer_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags")

# The browser and Prometheus tests (label "browser") ran in the native step.
step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests (without the browser and Prometheus tests)"
# The benchmarks are built (and run) natively: scripts/bench.
ctest_exclude_label=browser build_and_test build-asan -DKIV_SANITIZE=address,undefined -DKIV_BUILD_BENCH=OFF \
  "${sanitizer_build[@]}"

# Only the tests that run things on several threads at once: control requests
# from several threads, and several devices in one runner (four of them
# posting discharge reports side by side), and the page server's event,
# answer and password threads; one device runs on one host thread at a time.
step "ThreadSanitizer build: value-dump concurrency, several devices in one runner, the page server"
rm -rf build-tsan
cmake -S . -B build-tsan -G Ninja -DKIV_SANITIZE=thread -DKIV_BUILD_BENCH=OFF "${sanitizer_build[@]}"
cmake --build build-tsan -j "$jobs" --target dump_concurrency_test fleet_test fleet_posts_test web_hostile_test
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest --test-dir build-tsan --output-on-failure \
  -R '^(dump_concurrency_test|fleet_test|fleet_posts_test|web_hostile_test)$'

# The target build: cross-compiled for the controllers (32-bit MIPS,
# little-endian) and run under qemu-user, end-to-end tests included. Release,
# without debug information or the benchmarks (they run natively), keeps the
# cross build short. The sysroot and its
# downloaded packages are kept between runs; the build itself starts from
# scratch.
step "mipsel build and tests under emulation"
bash scripts/mipsel-sysroot.sh build-mipsel
find build-mipsel -mindepth 1 -maxdepth 1 ! -name sysroot ! -name sysroot-debs -exec rm -rf {} +
cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mipsel-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=OFF
cmake --build build-mipsel -j "$jobs"
ctest --test-dir build-mipsel --output-on-failure -j "$jobs"
bash scripts/abi-report build-mipsel/balancer/orvexbatterybalancer160_ups.so
plugin=build-mipsel/balancer/orvexbatterybalancer160_ups.so
mipsel-linux-gnu-strip -o build-mipsel/plugin-stripped.so "$plugin"
plugin_limit_bytes=163840  # 160 KiB: the stripped plug-in's size budget on the controllers
plugin_bytes=$(stat -c %s build-mipsel/plugin-stripped.so)
if (( plugin_bytes > plugin_limit_bytes )); then
  echo "FAILED: the stripped mipsel plug-in is $plugin_bytes bytes, above its limit of $plugin_limit_bytes" >&2
  exit 1
fi
echo "stripped mipsel plug-in: $plugin_bytes bytes (limit $plugin_limit_bytes)"

# A host built with the pre-C++11 std::string ABI: the plug-in and what loads
# it built that way (jsoncpp, cpp-httplib and GoogleTest from source), on the
# same sysroot.
step "mipsel build with the old string ABI: loading, record, control and end-to-end tests"
find build-mipsel-oldabi -mindepth 1 -maxdepth 1 ! -name sources -exec rm -rf {} + 2>/dev/null || true
bash scripts/oldabi-sources.sh build-mipsel-oldabi/sources
cmake -S . -B build-mipsel-oldabi -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mipsel-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKIV_MIPSEL_SYSROOT="$PWD/build-mipsel/sysroot" -DKIV_OLD_STRING_ABI=ON
cmake --build build-mipsel-oldabi -j "$jobs" --target orvexbatterybalancer160_ups \
  plugin_load_test record_test control_test runner_e2e_test
ctest --test-dir build-mipsel-oldabi --output-on-failure -j "$jobs" \
  -R '^(plugin_load_test|record_test|control_test|runner_e2e_test)$'
bash scripts/abi-report build-mipsel-oldabi/balancer/orvexbatterybalancer160_ups.so

step "Debian packages: build and check"
bash scripts/package --native build --mipsel build-mipsel --out build-dist

step "done in $((SECONDS - started))s"
