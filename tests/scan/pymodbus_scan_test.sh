#!/bin/bash
# cellchain-scan against a chain this project did not write: pymodbus's
# serial server on one end of a pseudo-terminal pair made by socat, the scan
# on the other. A missing tool fails it, or skips it with
# KIV_SKIP_MISSING_TOOLS=1 (tests/missing_tool.sh).
# usage: pymodbus_scan_test.sh CELLCHAIN-SCAN WORKDIR
set -u
scan=$1
work=$2
python=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)

missing() { sh "$here/../missing_tool.sh" "$1"; exit $?; }
command -v socat >/dev/null || missing socat
"$python" -c 'import pymodbus.server' 2>/dev/null || missing python3-pymodbus
"$python" -c 'import serial, serial_asyncio' 2>/dev/null || missing "python3-serial and python3-serial-asyncio"

rm -rf "$work" && mkdir -p "$work"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done; }
trap cleanup EXIT

socat pty,raw,echo=0,link="$work/slave" pty,raw,echo=0,link="$work/master" 2>"$work/socat.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/slave" ] && [ -e "$work/master" ] && break; sleep 0.1; done
[ -e "$work/master" ] || { echo "socat made no terminals: $(cat "$work/socat.err")"; exit 1; }

"$python" "$here/pymodbus_chain.py" "$work/slave" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do grep -q serving "$work/server.out" && break; sleep 0.1; done
grep -q serving "$work/server.out" || { echo "pymodbus did not start: $(cat "$work/server.err")"; exit 1; }

# Python answers slower than a module: a generous time-out, a short range.
"$scan" --port "$work/master" --to 6 --timeout-ms 1000 --json >"$work/scan.json" 2>"$work/scan.err"
status=$?
echo "cellchain-scan exit status: $status"
cat "$work/scan.json"

"$python" - "$work/scan.json" "$status" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
status = int(sys.argv[2])
failures, checks = [], []
def expect(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    checks.append(what)
    if not ok:
        failures.append(what)
cells = report["cells"]
expect("cells at 1, 2, 3", [c["address"] for c in cells] == [1, 2, 3])
expect("their voltages in volts", [c["voltage_v"] for c in cells] == [3.301, 3.302, 3.303])
expect("cell 3's temperature read as the value dump reads it", cells[2]["temperature_c"] == -5.0)
expect("cell 1's resistance", cells[0]["resistance"] == 0.52)
tc = report["tc"]
expect("the current/temperature module at 5", [t["address"] for t in tc] == [5])
expect("told by both reads: its cell read answers 0 V",
       tc and tc[0]["decided_by"] == "tc read over 0 V cell read")
expect("its readings", tc and tc[0]["current_a"] == 1.5 and tc[0]["ambient_temperature_1_c"] == 23.8
       and tc[0]["ambient_temperature_2_c"] == 24.1)
expect("nothing damaged", report["damaged"] == [] and report["refusing"] == [])
expect("suggestion 1, 3, 5", report["suggested"] == {"appSetting": {"start_addr": 1, "number": 3, "tc_addr": 5}})
expect("exit status 0: nothing to put right", status == 0 and report["needs_attention"] is False)
print(f"{len(checks) - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
PY
