#!/usr/bin/env bash
# The closing summary of a test run, which ctest runs after the tests (see
# cmake/test_runs.cmake). From the run's log it prints each package whose
# absence kept tests from running, with how many tests it would run, and
# what this machine cannot give whatever is installed. The reasons are the
# skips' own: "missing package: NAME..." and "unavailable here: WHAT"
# (tests/require_tool.hpp).
#
#   skip_summary.sh BUILD_DIR [i386-missing]
#
# It never fails the run: a summary it cannot make is left out.
build=$1 i386_missing=${2:-}
# While ctest still runs, the log of this run is LastTest*.log.tmp (it
# names no test after a ctest that ran none: --show-only, say).
log=$(ls -t "$build"/Testing/Temporary/LastTest*.log.tmp 2>/dev/null | head -n 1)
[[ -n $log ]] || exit 0
awk -v i386_missing="$i386_missing" '
  function width(text, n) { while (length(text) < n) text = text " "; return text }
  function tests(n) { return n == 1 ? "1 test" : n " tests" }
  /^[0-9]+\/[0-9]+ Test: / {
    ++test
    name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    if (name ~ /^e2e\./ && name !~ /^e2e\.i386\./) ++e2e
    next
  }
  /^missing package: / {
    names = substr($0, length("missing package: ") + 1)
    sub(/ *\(.*/, "", names)
    n = split(names, list, " ")
    for (i = 1; i <= n; ++i)
      if (!((test, list[i]) in seen)) { seen[test, list[i]] = 1; ++count[list[i]] }
    next
  }
  /^unavailable here: / {
    what = substr($0, length("unavailable here: ") + 1)
    sub(/[:(].*/, "", what); sub(/ +$/, "", what)
    if (!((test, "\001" what) in seen)) { seen[test, "\001" what] = 1; ++lacking[what] }
  }
  END {
    if (test == 0) exit
    if (i386_missing != "") { count["gcc-multilib"] += 0; count["g++-multilib"] += 0 }
    print ""
    n = 0
    for (p in count) names_sorted[++n] = p
    for (i = 2; i <= n; ++i)
      for (j = i; j > 1 && names_sorted[j - 1] > names_sorted[j]; --j) {
        t = names_sorted[j]; names_sorted[j] = names_sorted[j - 1]; names_sorted[j - 1] = t
      }
    if (n == 0) {
      print "No test was skipped for want of a package."
    } else {
      print "Tests skipped for want of a package (packages.txt lists every package the suite uses):"
      all = ""
      for (i = 1; i <= n; ++i) {
        p = names_sorted[i]
        line = "  " width(p, 22) tests(count[p])
        if (i386_missing != "" && p ~ /^g(cc|\+\+)-multilib$/)
          line = line ", and the i386 build with about " e2e " tests of its own (e2e.i386.*)"
        print line
        all = all " " p
      }
      print "To run them, as root or with sudo: apt-get update && apt-get install" all
      if (i386_missing != "") print "(the next configure finds the 32-bit libraries by itself)"
    }
    first = 1
    for (w in lacking) {
      if (first) print "Tests this machine cannot run, whatever is installed:"
      first = 0
      print "  " w ": " tests(lacking[w])
    }
  }' "$log"
exit 0
