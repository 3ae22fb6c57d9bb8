# Sourced by the example scripts: the summary of a run whose run-information and archive
# directories are <work>/runinfo and <work>/archive.

# summary_where STATUS WORK: the run's exit code and where its directory and ZIP archive are.
summary_where() {
  local status="$1" work="$2" runinfo archive
  runinfo="$(ls -d "$work"/runinfo/Wispen_* 2>/dev/null | tail -n 1)"
  # The archive goes to a year-month folder and takes a time stamp of its own.
  archive="$(find "$work/archive" -name '*.zip' 2>/dev/null | sort | tail -n 1)"
  echo "exit code:               $status"
  echo "run-information dir:     ${runinfo:-none}"
  echo "results archive:         ${archive:-none}"
}

# summary_results STATUS WORK: the results file, each device's result, and whether every device
# passed: the run ended with 0 and its results name at least one device, each of them passed.
summary_results() {
  local status="$1" work="$2" runinfo results all_passed=no
  runinfo="$(ls -d "$work"/runinfo/Wispen_* 2>/dev/null | tail -n 1)"
  results="$runinfo/results.yaml"
  if [ -n "$runinfo" ] && [ -f "$results" ]; then
    echo "results file:            $results"
    echo "device results:"
    awk '/^ *(- )?id: /{id=$NF} /^ *(- )?result: /{print "  " id ": " $NF}' "$results"
    if [ "$status" -eq 0 ] && grep -qE '^ *(- )?result: ' "$results" &&
      ! grep -E '^ *(- )?result: ' "$results" | grep -vq 'result: passed'; then
      all_passed=yes
    fi
  fi
  if [ "$all_passed" = yes ]; then
    echo "every device passed"
  else
    echo "not every device passed"
  fi
}
