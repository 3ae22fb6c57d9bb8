#!/usr/bin/env bash
# Runs wispen (through `varnit clean`) of an installation on the example test bed: three simulated
# devices whose state is laid out fresh under <work dir>/devices, cleaned by the example cleaner
# plug-in, which the installation holds in its plug-in directory.
# Usage: examples/run.sh [installation dir] [work dir]
#        (defaults: build/release/install and build/release/example-run)
# Prints where the run-information directory, its results file and its ZIP archive are, each
# device's result and whether every device passed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
install="$(cd "${1:-$here/../build/release/install}" && pwd)"
work="${2:-$here/../build/release/example-run}"
. "$here/summary.sh"

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cp -R "$here/devices" "$here/images" "$work/"

cd "$work"
"$install/bin/varnit" clean \
  --testbed-file "$here/testbed.yaml" \
  --clean-file "$here/clean.yaml" \
  --runinfo-dir "$work/runinfo" \
  --archive-dir "$work/archive" \
  --no-mail --no-upload
status=$?

echo
summary_where "$status" "$work"
summary_results "$status" "$work"
exit "$status"
