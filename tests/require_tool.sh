# Sourced by the shell-script tests, to end a test that lacks a package.
# `require_tool TOOL...` goes on when every tool is there; else the test is
# skipped (exit 77, which CTest takes as a skip through SKIP_RETURN_CODE)
# with "missing package: NAME..." naming the package of every missing one,
# or fails when VANTOREL_REQUIRE_ALL_TOOLS=1, as CI sets it. A TOOL is
# PROGRAM (of the package of the same name) or PACKAGE:PROGRAM, where
# PROGRAM is a name on PATH or a path (a file that must exist). The same
# prefixes as in tests/require_tool.hpp: `unavailable TEXT` skips a test
# for what the machine cannot give.
missing_package() {
  echo "missing package: $*"
  [[ ${VANTOREL_REQUIRE_ALL_TOOLS:-} == 1 ]] && exit 1
  exit 77
}
unavailable() {
  echo "unavailable here: $*"
  exit 77
}
require_tool() {
  local tool package program missing=()
  for tool in "$@"; do
    package=${tool%%:*}
    program=${tool#*:}
    if [[ $program == */* ]]; then
      [[ -e $program ]] && continue
    else
      command -v "$program" >/dev/null 2>&1 && continue
    fi
    [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
  done
  ((${#missing[@]} == 0)) || missing_package "${missing[@]}"
}
