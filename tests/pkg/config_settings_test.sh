#!/usr/bin/env bash
# The settings a configuration file accepts are one list: the command's own
# (what it says of a line that is no setting), the README's, the manual
# page's and --help's name the same options.
# usage: config_settings_test.sh <vantorel.1> <vantorel command> <source dir>
set -euo pipefail
source "$(dirname "$0")/../require_tool.sh"
require_tool mandoc man-db:man bsdextrautils:col
page=$1 command=$2 source_dir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The option names in the text on standard input, sorted, one a line.
names() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }

printf -- '--exec\n' >"$scratch/config"
said=$(VANTOREL_CONFIG=$scratch/config "$command" true 2>&1) && fail "a file with --exec was accepted"
code=$(sed -n 's/.*is not a setting (only \(.*\) are)$/\1/p' <<<"$said" | names)
[[ $(wc -l <<<"$code") -ge 9 ]] || fail "the command names too few settings: $said"

readme=$(tr '\n' ' ' <"$source_dir/README.md" | grep -oE 'Only `--[^.]*may appear' | names)
text=$(MANWIDTH=250 MAN_KEEP_FORMATTING='' man -l "$page" 2>/dev/null | col -bx | tr '\n' ' ')
manual=$(grep -oE 'Only the settings --[^.]*may appear' <<<"$text" | names)
help=$("$command" --help | tr '\n' ' ' | grep -oE 'Only +--[^.]*\.' | names)

for source in readme manual help; do
  [[ ${!source} == "$code" ]] ||
    fail "$source lists"$'\n'"${!source}"$'\n'"where the command accepts"$'\n'"$code"
done
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "one list of configuration settings: $(tr '\n' ' ' <<<"$code")"
