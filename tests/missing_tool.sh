#!/bin/sh
# Ends a test whose program scripts/install-deps.sh installs but which is
# missing: a failure (exit 1), or with KIV_SKIP_MISSING_TOOLS=1 a skip (exit 77)
# that the log shows. The C++ tests do the same through installed_tool.h.
# usage: missing_tool.sh WHAT [WHAT IS NOT TESTED]
what=$1
untested=${2:-}
if [ "${KIV_SKIP_MISSING_TOOLS:-}" = 1 ]; then
  echo "$what is not installed${untested:+: $untested not tested}: skipped (KIV_SKIP_MISSING_TOOLS=1)"
  exit 77
fi
echo "$what is not installed: scripts/install-deps.sh installs it (KIV_SKIP_MISSING_TOOLS=1 skips this test)"
exit 1
