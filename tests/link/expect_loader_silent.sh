#!/usr/bin/env bash
# Runs PROGRAM with LIBRARY preloaded and passes when the run prints nothing
# at all and exits 0: the dynamic linker, which binds every reference of a
# program linked with -z now before main, has no warning about the library.
#
#   expect_loader_silent.sh LIBRARY PROGRAM
set -u -o pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 LIBRARY PROGRAM" >&2
  exit 2
fi
lib=$1 program=$2

output=$(env -i PATH=/usr/bin:/bin LD_PRELOAD="$lib" "$program" 2>&1)
status=$?
if [[ -n $output || $status -ne 0 ]]; then
  echo "FAIL: $program under $lib exited $status and printed:"
  echo "$output" | head -20
  echo "($(grep -c . <<<"$output") lines)"
  exit 1
fi
echo "$program: nothing from the dynamic linker"
