#!/usr/bin/env bash
# Makes doc/screenshot.png from a real run: build/vantorel on failing
# programs in a tmux pane, captured with its colours (tmux capture-pane -e),
# turned into HTML by aha and photographed by headless chromium.
# Needs the Debian packages tmux, aha and chromium. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/vantorel ] || cmake --workflow --preset build

work=$(mktemp -d)
socket=vantorel-screenshot-$$
export TMUX_TMPDIR=$work
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  # chromium's helpers may still be writing their profile for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

# A plain shell in a pane of 84x11, with nothing of the caller's environment.
tmux -L "$socket" -f /dev/null new-session -d -x 84 -y 11 \
  env -i PATH=/usr/bin:/bin HOME="$work" TERM=xterm-256color LANG=C.UTF-8 PS1='$ ' \
  bash --norc --noprofile
# Wait for the prompt before typing, so that nothing is echoed before it.
prompt_shown() { tmux -L "$socket" capture-pane -t 0 -p | grep -q '^\$ $'; }
for _ in $(seq 50); do prompt_shown && break; sleep 0.1; done
type_line() {
  tmux -L "$socket" send-keys -t 0 -l "$1"
  tmux -L "$socket" send-keys -t 0 Enter
  sleep 0.5
}
type_line 'build/vantorel ls -d /usr /nonexistent /etc'
type_line "build/vantorel sh -c 'echo compiling; echo \"warning: 3 skipped\" >&2; echo done'"
type_line 'build/vantorel -s bold,yellow mkdir /nonexistent/dir'
tmux -L "$socket" capture-pane -t 0 -e -p >"$work/pane.ansi"

aha --black --title 'vantorel' <"$work/pane.ansi" >"$work/pane.html"
# Larger monospace text with a margin, as a terminal window shows it.
sed -i 's|</head>|<style>body{margin:12px;font:15px/1.25 "DejaVu Sans Mono",monospace}pre{margin:0}</style></head>|' \
  "$work/pane.html"

sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
chromium --headless "${sandbox[@]}" --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=790,240 \
  --screenshot="$work/screenshot.png" "file://$work/pane.html" 2>"$work/chromium.log" ||
  { cat "$work/chromium.log" >&2; exit 1; }
cp "$work/screenshot.png" doc/screenshot.png
echo "wrote doc/screenshot.png"
