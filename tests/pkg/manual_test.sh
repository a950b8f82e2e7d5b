#!/usr/bin/env bash
# The manual page: clean for both mandoc's and man-db's checkers, rendered by
# man -l, and complete: every option of `vantorel --help`, every VANTOREL_*
# variable the library or the command reads, and the descriptor-list examples.
# usage: manual_test.sh <vantorel.1> <vantorel command> <source dir>
set -euo pipefail
source "$(dirname "$0")/../require_tool.sh"
require_tool mandoc man-db:man bsdextrautils:col
page=$1 command=$2 source_dir=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

lint=$(mandoc -Tlint -W all "$page" 2>&1) || fail "mandoc -Tlint exit status $?"
[[ -z $lint ]] || fail "mandoc -Tlint reports:"$'\n'"$lint"

# man-db's own check of the groff run: every warning category.
warnings=$(MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null) || fail "man -l exit status $?"
[[ -z $warnings ]] || fail "man --warnings -l reports:"$'\n'"$warnings"

# The page as a reader sees it (also the gzip'd one that gets installed),
# on lines long enough that no option name is hyphenated.
text=$(MANWIDTH=250 MAN_KEEP_FORMATTING='' man -l "$page" 2>/dev/null | col -bx)
gz_text=$(MANWIDTH=250 MAN_KEEP_FORMATTING='' man -l "$page.gz" 2>/dev/null | col -bx)
[[ $text == "$gz_text" ]] || fail "the gzip'd page differs from the source page"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT 'EXIT STATUS' LIMITS EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done

# Every long option the command's help lists.
help=$("$command" --help)
mapfile -t options < <(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u)
((${#options[@]} >= 10)) || fail "only ${#options[@]} options found in --help"
for option in "${options[@]}"; do
  grep -qF -- "$option" <<<"$text" || fail "option $option is not in the manual"
done
for short in -d -s -i -v -h; do
  grep -qE -- "(^|[ ,])$short( |,)" <<<"$text" || fail "short option $short is not in the manual"
done

# Every variable the library or the command names in a string (getenv,
# setenv; the shared ones in include/), less the two macros that only carry
# build settings.
mapfile -t variables < <(grep -rhoE '"VANTOREL_[A-Z_]+' "$source_dir/src" "$source_dir/cli" "$source_dir/include" |
  tr -d '"' | grep -vxE 'VANTOREL_(INSTALLED_LIBDIR|VERSION)' | sort -u)
((${#variables[@]} >= 6)) || fail "only ${#variables[@]} variables found in the sources"
for variable in "${variables[@]}"; do
  grep -qF -- "$variable" <<<"$text" || fail "variable $variable is not in the manual"
done

# The descriptor-list examples, each with what it tracks.
for example in '2,  marks descriptor 2' '2  marks nothing' ',,2,,7,  marks 2 and 7' \
    '-1,3,  marks 3' 'x,  marks 0' '1,300,2,301,  marks 1, 2, 300 and 301'; do
  grep -qF -- "$example" <<<"$(sed -E 's/^ +//; s/  +/  /g' <<<"$text")" ||
    fail "descriptor-list example '$example' is not in the manual"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "manual page: clean, rendered, ${#options[@]} options and ${#variables[@]} variables documented"
