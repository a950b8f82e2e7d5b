# Sourced by the shell-script tests. `require_tool NAME` ends the test when
# the program NAME is not on PATH, and `require_file NAME PATH` when the file
# PATH (of the package NAME) is not there: skipped (exit 77, which CTest
# takes as a skip through SKIP_RETURN_CODE) with "missing tool: NAME", or
# failed when VANTOREL_REQUIRE_ALL_TOOLS=1, as CI sets it.
missing_tool() {
  echo "missing tool: $1"
  [[ ${VANTOREL_REQUIRE_ALL_TOOLS:-} == 1 ]] && exit 1
  exit 77
}
require_tool() {
  command -v "$1" >/dev/null 2>&1 || missing_tool "$1"
}
require_file() {
  [[ -e $2 ]] || missing_tool "$1"
}
