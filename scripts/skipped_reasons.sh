#!/usr/bin/env bash
# Prints why each skipped test was skipped, from a ctest log (default: the last run's, in the
# current build directory). ctest lists skipped tests by name only; the reason a test gives
# (no mount namespace, no small file system, not root) stays in its own output.
set -euo pipefail
log="${1:-Testing/Temporary/LastTest.log}"
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
  /: Skipped$/ { reason = ""; collecting = 1; next }
  collecting && /^\[  SKIPPED \]/ {
    collecting = 0
    gsub(/\n+$/, "", reason)
    printf "Skipped %s: %s\n", name, (reason == "" ? "(no reason given)" : reason)
    next
  }
  collecting { reason = (reason == "" ? $0 : reason " " $0) }
' "$log"
