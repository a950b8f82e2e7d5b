#!/usr/bin/env bash
# Configuring the project for a target other than x86-64 Linux with glibc
# stops with a message that names the reason: 32-bit pointers (-m32 as the
# main build) and another C library (musl-gcc).
#
#   configure_refused.sh CMAKE SOURCE_DIR SCRATCH_DIR
set -u -o pipefail
cmake=$1 source=$2
scratch=$(mktemp -d "$3/configure-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

# expect_refused NAME PATTERN [cmake arguments...]
expect_refused() {
  local name=$1 pattern=$2
  shift 2
  local out status
  out=$("$cmake" -S "$source" -B "$scratch/$name" -DVANTOREL_BUILD_TESTS=OFF "$@" 2>&1)
  status=$?
  if ((status == 0)); then
    echo "FAIL: $name: configured without complaint"
    failures=$((failures + 1))
  elif ! grep -q -- "$pattern" <<<"$(tr -s ' \n' ' ' <<<"$out")"; then
    echo "FAIL: $name: no message matching '$pattern' in:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "$name: refused ($pattern)"
  fi
}

# Each case needs its compiler to work: -m32 the 32-bit C and C++
# libraries, musl-gcc the musl tools. A case whose compiler is missing is
# left out, and the test then skips naming its package.
source "$(dirname "$0")/../require_tool.sh"
missing=()
if printf 'int main(void) { return 0; }\n' | c++ -m32 -x c++ - -o "$scratch/m32" 2>/dev/null; then
  expect_refused pointers_of_4_bytes "x86-64 Linux only .* with 4-byte pointers" \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32
else
  missing+=(gcc-multilib g++-multilib)
fi
if command -v musl-gcc >/dev/null; then
  expect_refused musl "needs the GNU C library: .*musl-gcc does not build against it" \
    -DCMAKE_C_COMPILER=musl-gcc
else
  missing+=(musl-tools)
fi
((failures > 0)) && exit 1
((${#missing[@]} == 0)) || missing_package "${missing[@]}"
exit 0
