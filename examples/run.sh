#!/usr/bin/env bash
# Runs wispen (through `varnit clean`) on the example test bed: three simulated devices whose state
# is laid out fresh under <build dir>/example-run/devices, cleaned by the example cleaner plug-in.
# Usage: examples/run.sh [build dir]   (default: build/release)
# Prints where the run-information directory, its results file and its ZIP archive are, and the
# device results.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
work="$build/example-run"

rm -rf "$work"
mkdir -p "$work"
cp -R "$here/devices" "$here/images" "$work/"
export WISPEN_PLUGIN_PATH="$build/examples/plugins${WISPEN_PLUGIN_PATH:+:$WISPEN_PLUGIN_PATH}"

cd "$work"
"$build/bin/varnit" clean \
  --testbed-file "$here/testbed.yaml" \
  --clean-file "$here/clean.yaml" \
  --runinfo-dir "$work/runinfo" \
  --archive-dir "$work/archive" \
  --no-mail --no-upload
status=$?

runinfo="$(ls -d "$work"/runinfo/Wispen_* 2>/dev/null | tail -n 1)"
results="$runinfo/results.yaml"
# The archive goes to a year-month folder and takes a time stamp of its own.
archive="$(find "$work/archive" -name '*.zip' 2>/dev/null | sort | tail -n 1)"
echo
echo "exit code:               $status"
echo "run-information dir:     ${runinfo:-none}"
echo "results archive:         ${archive:-none}"
if [ -f "$results" ]; then
  echo "results file:            $results"
  echo "device results:"
  awk '/^ *(- )?id: /{id=$NF} /^ *(- )?result: /{print "  " id ": " $NF}' "$results"
  if [ "$status" -eq 0 ] && ! grep -E '^ *(- )?result: ' "$results" | grep -vq 'result: passed'; then
    echo "every device passed"
  fi
fi
exit "$status"
