#!/bin/sh
# The service's commissioning baseline (packaging/kivhost-instance) on
# synthetic daily histories: not pinned before the first day is whole, then
# pinned from that day's files, and never overwritten.
#
#   kivhost_instance_test.sh SCRIPT BALANCER_HISTORY SYNTH
set -eu
script=$1
history_tool=$2
synth=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$history_tool" "$work/bin/balancer-history"
KIVHOST_STATE_DIR=$work/state
PATH=$work/bin:$PATH
export KIVHOST_STATE_DIR PATH
mkdir "$KIVHOST_STATE_DIR"
baseline=$KIVHOST_STATE_DIR/s1-commissioning-baseline.json

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# 2026-01-01 and 01-02: the first day (from the first record, 24 h) may
# still be running.
"$synth" --out "$KIVHOST_STATE_DIR" --days 2 --cells 8 --round-s 600 --prefix s1 >/dev/null
if "$script" ready s1; then fail "ready with two daily files"; fi
if "$script" pin s1 2>"$work/err"; then fail "pinned with two daily files"; fi
grep -q "no whole first day" "$work/err" || fail "pin without a whole day said: $(cat "$work/err")"
[ ! -e "$baseline" ] || fail "a baseline was written before the first day was whole"
# Another instance's files are not this one's.
"$synth" --out "$KIVHOST_STATE_DIR" --days 4 --cells 8 --round-s 600 --prefix s10 >/dev/null
if "$script" ready s1; then fail "ready from another instance's files"; fi

# A third day: the first is whole, and pinned from the first two files.
"$synth" --out "$KIVHOST_STATE_DIR" --days 3 --cells 8 --round-s 600 --prefix s1 >/dev/null
"$script" ready s1 || fail "not ready with three daily files"
"$script" pin s1 >"$work/out" || fail "pin failed"
grep -qxF "kivhost-instance: pinned $baseline from $KIVHOST_STATE_DIR/s1-2026-01-01.history $KIVHOST_STATE_DIR/s1-2026-01-02.history" "$work/out" ||
    fail "pinned from other files: $(cat "$work/out")"
grep -q '"kind": "balancer-history baseline"' "$baseline" || fail "not a baseline: $(cat "$baseline")"
grep -q '"cell": 8, "resistance": [0-9]' "$baseline" || fail "cell 8 without a figure: $(cat "$baseline")"

before=$(cksum <"$baseline")
if "$script" pin s1 2>"$work/err"; then fail "pinned a second time"; fi
grep -q "pinned already" "$work/err" || fail "second pin said: $(cat "$work/err")"
if "$script" pin s1 "$KIVHOST_STATE_DIR/s1-2026-01-03.history" 2>/dev/null; then
    fail "pinned by hand over the pinned one"
fi
[ "$(cksum <"$baseline")" = "$before" ] || fail "the pinned baseline was overwritten"
[ -z "$(find "$KIVHOST_STATE_DIR" -name '*.partial')" ] || fail "a partial file was left behind"
echo "kivhost-instance: ok"
