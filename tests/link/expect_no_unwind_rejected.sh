#!/usr/bin/env bash
# Runs check_library.sh on a library built without unwind tables and passes
# only if the check rejects it for exactly that: every interposer without a
# frame description, no .eh_frame_hdr, and nothing else.
#
#   expect_no_unwind_rejected.sh CHECK_LIBRARY FIXTURE INTERPOSERS
set -u -o pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 CHECK_LIBRARY FIXTURE INTERPOSERS" >&2
  exit 2
fi
check=$1 fixture=$2 list=$3

output=$(bash "$check" "$fixture" "$list" 2>&1)
status=$?
echo "$output"
count=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -c -v '^$')

ok=1
if ((status != 1)); then
  echo "expected exit status 1, got $status" >&2
  ok=0
fi
fails=$(grep '^FAIL: ' <<<"$output")
if ! grep -q "^FAIL: no frame description in .eh_frame (0 there) for: .*($count in all)\$" <<<"$fails"; then
  echo "expected all $count interposers reported without a frame description" >&2
  ok=0
fi
if ! grep -q -x 'FAIL: no GNU_EH_FRAME program header: .*' <<<"$fails"; then
  echo "expected the missing GNU_EH_FRAME header reported" >&2
  ok=0
fi
if [[ $(grep -c . <<<"$fails") -ne 2 ]]; then
  echo "expected exactly those two failures" >&2
  ok=0
fi
((ok)) && echo "rejected as expected"
((ok)) || exit 1
