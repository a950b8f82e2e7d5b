#!/usr/bin/env bash
# Fresh shells find the installed completions with no settings of the
# user's: the tree is installed for the /usr/local prefix into a staging
# folder (DESTDIR), and each shell's own default search path, moved under
# that folder, must load the completion. The Debian package's /usr layout is
# checked the same way from a cpack-style install with the /usr prefix.
# Under any other prefix the install ends with the line each shell needs;
# with those lines, fresh bash, zsh and fish complete `vantorel --co`.
# usage: completions_found_test.sh <cmake> <build dir> <scratch dir>
set -euo pipefail
cmake=$1 build=$2
scratch=$(mktemp -d "$3/completions-found-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
source "$(dirname "$0")/../require_tool.sh"
bash_completion=/usr/share/bash-completion/bash_completion
require_tool zsh fish tmux bash-completion:"$bash_completion"

home=$scratch/home
mkdir -p "$home"
# The host has none installed, so what a shell finds is the staged copy.
for f in /usr/share/bash-completion/completions/vantorel /usr/local/share/bash-completion/completions/vantorel \
    /usr/share/fish/vendor_completions.d/vantorel.fish /usr/local/share/zsh/site-functions/_vantorel; do
  [[ ! -e $f ]] || { echo "FAIL: $f is installed on this machine; the test cannot tell it from the staged one"; exit 1; }
done
# A fresh environment: no XDG_DATA_DIRS, nothing of the user's.
fresh() { env -i PATH=/usr/bin:/bin HOME="$home" TERM=dumb "$@"; }

for prefix in /usr/local /usr; do
  stage=$scratch/stage${prefix//\//-}
  DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; exit 1; }
  # Shells look there by themselves: nothing to say.
  ! grep -q 'XDG_DATA_DIRS\|fpath' "$scratch/install.log" || fail "$prefix: the install asks for settings"
  # Nothing outside the prefix but fish's file in fish's folder.
  outside=$(cd "$stage" && find . -type f ! -path ".$prefix/*" ! -path ./usr/share/fish/vendor_completions.d/vantorel.fish)
  [[ -z $outside ]] || fail "$prefix: installed outside the prefix: $outside"

  # The installed command on PATH (fish completes only commands it finds).
  path=$stage$prefix/bin:/usr/bin:/bin

  # zsh: its default fpath, each entry under the stage in front of the
  # original (which holds compinit); the first _vantorel must be the staged one.
  out=$(fresh PATH="$path" zsh -c "fpath=(\${fpath/#/$stage} \$fpath); autoload -Uz compinit
    compinit -u -d $scratch/zcompdump; files=(\${^fpath}/_vantorel(N))
    print -r -- \"found=\${_comps[vantorel]-} \$files[1]\"" 2>&1)
  grep -qx "found=_vantorel $stage/.*/_vantorel" <<<"$out" || fail "$prefix: zsh's default fpath does not hold _vantorel: $out"

  # fish: only its default completion path under the stage.
  out=$(fresh PATH="$path" fish -c "set fish_complete_path $stage\$fish_complete_path; complete -C 'vantorel --col'" 2>&1)
  grep -q '^--color' <<<"$out" || fail "$prefix: fish's default completion path does not hold vantorel.fish: $out"

  # bash: bash-completion's default data folders (XDG_DATA_DIRS unset:
  # /usr/local/share and /usr/share) under the stage, then the loader.
  out=$(fresh PATH="$path" XDG_DATA_DIRS="$stage/usr/local/share:$stage/usr/share" bash --norc --noprofile -c "
    source $bash_completion
    __load_completion vantorel; complete -p vantorel" 2>&1)
  grep -qx 'complete -F _vantorel vantorel' <<<"$out" ||
    fail "$prefix: bash-completion's default folders do not hold vantorel: $out"
  rm -rf "$scratch/zcompdump"
done

# ---- any other prefix: the lines the install prints ----
prefix=$scratch/opt/vantorel
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
xdg_line=$(sed -n 's/^  \(export XDG_DATA_DIRS=.*\)$/\1/p' "$scratch/install.log")
fpath_line=$(sed -n 's/^  \(fpath+=.*\)$/\1/p' "$scratch/install.log")
[[ -n $xdg_line && -n $fpath_line ]] || fail "no lines for the shells at the end of the install:"$'\n'"$(tail -8 "$scratch/install.log")"
tail -1 "$scratch/install.log" | grep -qF "$fpath_line" || fail "the lines are not at the end of the install"
path=$prefix/bin:/usr/bin:/bin
# bash-completion reads XDG_DATA_DIRS when it loads a completion.
out=$(fresh PATH="$path" bash --norc --noprofile -c "$xdg_line
  source $bash_completion
  __load_completion vantorel || echo NOT-LOADED
  COMP_WORDS=(vantorel --co) COMP_CWORD=1 COMP_LINE='vantorel --co' COMP_POINT=13
  compopt() { :; }
  _vantorel; printf '%s\n' \"\${COMPREPLY[@]}\"" 2>&1)
grep -qx -- '--color=\?' <<<"$out" && grep -qx -- '--colour=\?' <<<"$out" ||
  fail "bash with '$xdg_line' does not complete vantorel --co: $out"
# fish reads it when it starts: in the environment it is started with.
xdg=$(env -u XDG_DATA_DIRS sh -c "$xdg_line; printf %s \"\$XDG_DATA_DIRS\"")
out=$(fresh PATH="$path" XDG_DATA_DIRS="$xdg" fish -c "complete -C 'vantorel --co'" 2>&1)
grep -q '^--color' <<<"$out" && grep -q '^--colour' <<<"$out" ||
  fail "fish with XDG_DATA_DIRS=$xdg does not complete vantorel --co: $out"
# zsh completes on its line editor: an interactive zsh in a tmux pane, the
# fpath line typed before compinit, then vantorel --co and Tab twice (the
# common part, then the list).
tmux_() { TMUX_TMPDIR=$scratch tmux -L "vantorel-prefix-$$" "$@"; }
tmux_ -f /dev/null new-session -d -x 200 -y 50 env -i PATH="$path" HOME="$home" TERM=xterm zsh -f -i
trap 'tmux_ kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
tmux_ send-keys -t 0 -l "PS1='%% '; $fpath_line; autoload -Uz compinit; compinit -u -d $scratch/zcompdump.p; clear"
tmux_ send-keys -t 0 Enter
for _ in $(seq 50); do tmux_ capture-pane -t 0 -p | grep -qxE '% ?' && break; sleep 0.1; done
tmux_ send-keys -t 0 -l 'vantorel --co'
tmux_ send-keys -t 0 Tab
tmux_ send-keys -t 0 Tab
for _ in $(seq 30); do tmux_ capture-pane -t 0 -p | grep -q -- '--colour' && break; sleep 0.1; done
pane=$(tmux_ capture-pane -t 0 -p)
grep -q -- '--color' <<<"$pane" && grep -q -- '--colour' <<<"$pane" ||
  fail "zsh with '$fpath_line' does not complete vantorel --co:"$'\n'"$(grep -v '^$' <<<"$pane")"
tmux_ kill-server

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "completions found by fresh bash, zsh and fish for the /usr/local and /usr prefixes, and with the lines printed for another"
