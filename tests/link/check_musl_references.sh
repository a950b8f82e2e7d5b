#!/usr/bin/env bash
# Checks that a dynamically linked musl program can load the library: musl's
# dynamic linker takes the library's NEEDED libc.so.6 to be musl itself and
# binds every symbol at load time, so one strong reference that only glibc
# defines ends every such program with "symbol not found" before main. Every
# undefined, non-weak dynamic symbol of LIBRARY must be defined by MUSL_LIBC
# (symbol versions, which musl ignores, are dropped). Weak references may
# stay unresolved, as they do under musl.
#
#   check_musl_references.sh LIBRARY MUSL_LIBC
# Skipped (exit 77) naming the package musl when MUSL_LIBC is not there.
set -u -o pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 LIBRARY MUSL_LIBC" >&2
  exit 2
fi
lib=$1 musl=$2
nm=${NM:-nm}
source "$(dirname "$0")/../require_tool.sh"
require_tool musl:"$musl"

# Strong undefined references: nm marks them U (weak ones are w or v).
needed=$("$nm" -D --undefined-only "$lib" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u) ||
  { echo "FAIL: nm failed on $lib"; exit 1; }
defined=$("$nm" -D --defined-only "$musl" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u) ||
  { echo "FAIL: nm failed on $musl"; exit 1; }
[[ -n $needed ]] || { echo "FAIL: no undefined symbols read from $lib"; exit 1; }
missing=$(comm -23 <(echo "$needed") <(echo "$defined"))
if [[ -n $missing ]]; then
  echo "FAIL: $lib needs symbols that $musl does not define, so musl programs would not start:"
  echo "$missing" | sed 's/^/  /'
  exit 1
fi
echo "$lib: all $(wc -l <<<"$needed") strong references are defined by $musl"
