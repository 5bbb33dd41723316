#!/usr/bin/env bash
# Checks the packages that scripts/package built in DIR: their control fields
# and contents, lintian (the accepted tags are the overrides shipped in
# packaging/lintian-overrides, each with its reason), the tools package
# unpacked into an empty root and run from there, and the service unit.
#
#   packaging/check-packages.sh DIR
set -euo pipefail

dir=${1:?usage: check-packages.sh DIR}
failures=0
pass() { printf 'check-packages: ok   %s\n' "$*"; }
fail() { printf 'check-packages: FAIL %s\n' "$*" >&2; failures=$((failures + 1)); }
expect() {  # description, command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

plugin_deb=$(ls "$dir"/orvexbatterybalancer160-ups_*_mipsel.deb)
tools_deb=$(ls "$dir"/kivhost-tools_*_"$(dpkg --print-architecture)".deb)
field() { dpkg-deb --field "$1" "$2"; }
contents() { dpkg-deb --contents "$1" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$' | sort; }

# The plug-in package: the plug-in alone (with the files every Debian package
# carries), stripped, for mipsel, stating what it needs of the C and C++
# run-time libraries.
dpkg-deb --info "$plugin_deb" >/dev/null
expect "plug-in package is for mipsel" test "$(field "$plugin_deb" Architecture)" = mipsel
expect "plug-in package depends on libc6 and libstdc++6 with versions" \
  grep -qE '^libc6 \(>= [0-9.]+\), libstdc\+\+6 \(>= [0-9.]+\)$' <<<"$(field "$plugin_deb" Depends)"
expect "plug-in package description carries the run-time report" \
  grep -q 'string ABI' <<<"$(field "$plugin_deb" Description)"
expected_plugin_files="/usr/lib/kiv/plugins/orvexbatterybalancer160_ups.so
/usr/share/doc/orvexbatterybalancer160-ups/changelog.Debian.gz
/usr/share/doc/orvexbatterybalancer160-ups/copyright
/usr/share/lintian/overrides/orvexbatterybalancer160-ups"
expect "plug-in package holds the plug-in and nothing else" \
  test "$(contents "$plugin_deb")" = "$expected_plugin_files"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$plugin_deb" "$work/plugin"
plugin_so=$work/plugin/usr/lib/kiv/plugins/orvexbatterybalancer160_ups.so
expect "packaged plug-in is stripped" bash -c "! readelf -S '$plugin_so' | grep -q '\.symtab'"
expect "packaged plug-in is 32-bit little-endian MIPS" \
  bash -c "readelf -h '$plugin_so' | grep -q 'Machine: *MIPS' && readelf -h '$plugin_so' | grep -q 'ELF32'"

# The tools package.
dpkg-deb --info "$tools_deb" >/dev/null
expect "tools package depends on the run-time libraries it links" \
  grep -q 'libc6' <<<"$(field "$tools_deb" Depends)"
for lib in libssl3 libyaml-0-2 libcrypt1; do
  expect "tools package depends on $lib (the live page's TLS, web configuration, passwords)" \
    grep -q "$lib" <<<"$(field "$tools_deb" Depends)"
done
tools_files=$(contents "$tools_deb")
for f in /usr/bin/kivhost /usr/bin/cellchain-sim /usr/bin/cellchain-scan /usr/bin/report-receiver /usr/lib/kiv/host/libkivhost.so \
         /usr/lib/kiv/plugins/orvexbatterybalancer160_ups.so /lib/systemd/system/kivhost@.service \
         /lib/systemd/system/kivhost-baseline@.service /lib/systemd/system/kivhost-baseline@.timer \
         /usr/libexec/kivhost/kivhost-instance \
         /usr/lib/sysusers.d/kivhost.conf /usr/share/doc/kivhost-tools/runner.md \
         /usr/share/doc/kivhost-tools/examples/balancer.json /usr/share/doc/kivhost-tools/copyright \
         /usr/share/kivhost/prometheus/kivhost-alerts.yml; do
  expect "tools package holds $f" grep -qxF "$f" <<<"$tools_files"
done
expect "tools package holds the control script that adds the service user" \
  bash -c "dpkg-deb --info '$tools_deb' | grep -q postinst"

# Installed into an empty root: the runner starts from there, loads the
# packaged plug-in (exit 4 is a serial port that cannot be opened, which comes
# after a successful load; 3 would be a plug-in that does not load).
root=$work/root
dpkg-deb -x "$tools_deb" "$root"
# The programs find their library relative to themselves.
version=$(field "$tools_deb" Version)
expect "kivhost --version from the unpacked package says ${version%-*}" \
  grep -qF "${version%-*}" <<<"$("$root/usr/bin/kivhost" --version 2>&1)"
set +e
"$root/usr/bin/kivhost" --plugin "$root/usr/lib/kiv/plugins/orvexbatterybalancer160_ups.so" \
  --config "$root/usr/share/doc/kivhost-tools/examples/balancer.json" \
  --port "$work/no-such-port" --rounds 1 >"$work/run.out" 2>&1
status=$?
set -e
expect "unpacked runner loads the unpacked plug-in (exit 4 at the missing port, got $status)" test "$status" -eq 4

# The unit, verified in the unpacked root (where its ExecStart program is),
# with this machine's own units beside it for the targets it names. verify
# exits 0 on unknown keys and bad values, so any message counts as a failure.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
# The baseline unit restarts the runner with the machine's systemctl.
mkdir -p "$root/bin"
cp /bin/systemctl "$root/bin/"
for unit in kivhost@demo.service kivhost-baseline@demo.service kivhost-baseline@demo.timer; do
  if out=$(systemd-analyze verify --root="$root" --man=no "/lib/systemd/system/$unit" 2>&1) &&
     [ -z "$out" ]; then
    pass "systemd-analyze verify accepts $unit"
  else
    printf '%s\n' "$out" >&2
    fail "systemd-analyze verify accepts $unit"
  fi
done
expect "kivhost-instance is executable in the package" test -x "$root/usr/libexec/kivhost/kivhost-instance"

# lintian: errors and warnings fail; the accepted tags are overridden in the
# packages themselves.
for deb in "$plugin_deb" "$tools_deb"; do
  if out=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
    pass "lintian $(basename "$deb")"
  else
    printf '%s\n' "$out" >&2
    fail "lintian $(basename "$deb")"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "check-packages: $failures check(s) failed" >&2
  exit 1
fi
echo "check-packages: all checks passed"
