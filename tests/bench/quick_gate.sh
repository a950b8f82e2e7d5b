#!/usr/bin/env bash
# bench/compare's quick run with its gate: fails when an instruction target
# is missed (instructions repeat exactly, so this is no timing test).
# usage: quick_gate.sh <compare> <bin dir> <library>
set -euo pipefail
source "$(dirname "$0")/../require_tool.sh"
require_tool valgrind python3
exec python3 "$1" --quick --gate --bin-dir "$2" --library "$3"
