#!/usr/bin/env bash
# Runs wispen (through `varnit clean`) with a dynamic topology: the example orchestrator launches the devices of
# logical_testbed.yaml as simulated devices on this machine, binds them to the logical test bed
# (logical names become aliases), checks that each is ready, cleans them with topology_clean.yaml,
# writes the test bed it launched and tears it down.
#
# The run holds the launched topology until Control-C ("*** Press Control-C to take down the
# testbed."). This script presses it for you: it starts the program as the leader of a process
# group of its own, waits for that line and sends SIGINT to the group, as a terminal does.
# The example plug-ins come from the installation's plug-in directory; every file the run writes
# goes to the work directory.
# Usage: examples/run_bringup.sh [installation dir] [work dir]
#        (defaults: build/release/install and build/release/example-bringup)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
install="$(cd "${1:-$here/../build/release/install}" && pwd)"
work="${2:-$here/../build/release/example-bringup}"
hold_line='*** Press Control-C to take down the testbed.'
. "$here/summary.sh"

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cp -R "$here/images" "$work/"
cd "$work"

# The bring-up options keep their single dash in this form too.
set -m  # a job started in the background leads a process group of its own
"$install/bin/varnit" clean \
  --testbed-file "$here/static_testbed.yaml" \
  --clean-file "$here/topology_clean.yaml" \
  --orchestrator wispen_examples.simtopology.SimTopology \
  -logical_testbed_file "$here/logical_testbed.yaml" \
  -tb_yaml_output_file_name "$work/launched-testbed.yaml" \
  -sim_work_dir "$work/simtopology" \
  --runinfo-dir "$work/runinfo" \
  --archive-dir "$work/archive" \
  --no-mail --no-upload >"$work/output.txt" 2>&1 &
pid=$!
tail -n +1 -f --pid="$pid" "$work/output.txt" &
viewer=$!

while kill -0 "$pid" 2>/dev/null; do
  if grep -qF -- "$hold_line" "$work/output.txt"; then
    echo "(the script presses Control-C)"
    kill -INT -- "-$pid"
    break
  fi
  sleep 0.2
done
wait "$pid"
status=$?
wait "$viewer" 2>/dev/null

echo
summary_where "$status" "$work"
if [ -f "$work/launched-testbed.yaml" ]; then
  echo "launched test bed:       $work/launched-testbed.yaml"
  echo "launched devices (logical name as alias):"
  awk '/^devices:/{d=1; next} /^[^ ]/{d=0} d && /^  [^ ]/{n=$1} d && /^    alias: /{print "  " n " alias " $2}' \
    "$work/launched-testbed.yaml"
fi
summary_results "$status" "$work"
# Every device the run launched has ended with it.
left=0
for record in "$work"/simtopology/*/devices.txt; do
  [ -f "$record" ] || continue
  while read -r name device_pid port; do
    if kill -0 "$device_pid" 2>/dev/null; then
      echo "device $name (pid $device_pid, port $port) still runs"
      left=1
    fi
  done <"$record"
done
[ "$left" -eq 0 ] && echo "no launched device is left running"
exit "$status"
