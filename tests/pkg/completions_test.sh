#!/usr/bin/env bash
# The shell completions load without error in bash, zsh and fish, complete
# vantorel's options and their values, and hand over to the command's own
# completion after the command.
# usage: completions_test.sh <completions dir> <scratch dir> <bash|zsh|fish>
set -euo pipefail
source "$(dirname "$0")/../require_tool.sh"
dir=$1 shell=$3
case $shell in
  bash) require_tool bash-completion:/usr/share/bash-completion/bash_completion shellcheck ;;
  zsh) require_tool zsh tmux ;;
  fish) require_tool fish ;;
  *) echo "usage: $0 <completions dir> <scratch dir> <bash|zsh|fish>"; exit 2 ;;
esac
scratch=$(mktemp -d "$2/completions-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each case: the command line up to the cursor, then a word that must be
# among the completions offered there. `ls --al` shows the hand-over: ls's
# own options come from ls's completion, not from vantorel's.
cases=(
  'vantorel --col|--color'
  'vantorel --pri|--print-env'
  'vantorel --color=al|always'
  'vantorel --colour=if|if-tty'
  'vantorel -s on-ma|on-magenta'
  'vantorel --ex|--exec'
  'vantorel -s bright-ye|bright-yellow'
  'vantorel --style bold,ye|bold,yellow'
  'vantorel --shell |fish'
  'vantorel -d 1,2 ech|echo'
  'vantorel --pre=x -s red ls --al|--all'
  'vantorel -- ls --al|--all'
  'vantorel --supervise=ne|never'
  'vantorel --supervise never ech|echo'
)

# ---- bash ----
bash_completion=/usr/share/bash-completion/bash_completion
if [[ $shell == bash ]]; then
  bash_out=$(bash --norc --noprofile 2>&1 <<EOF_BASH
source $bash_completion
source $dir/vantorel.bash || echo "LOAD-ERROR"
complete -p vantorel
# compopt only works while readline runs a completion; outside one it is a
# no-op here, which changes none of the words offered.
compopt() { :; }
# COMP_WORDS as readline splits them: "=" is a word of its own.
complete_line() {
  COMP_LINE=\$1 COMP_POINT=\${#1}
  local split=\${1//=/ = }
  read -ra COMP_WORDS <<<"\$split"
  [[ \$1 == *[\ =] ]] && COMP_WORDS+=('')
  COMP_CWORD=\$((\${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vantorel
  printf '%s\n' "\${COMPREPLY[@]}" | sed "s|^|\$1=>|"
}
$(for c in "${cases[@]}"; do printf "complete_line '%s'\n" "${c%%|*}"; done)
EOF_BASH
  )
  grep -q 'LOAD-ERROR\|: line [0-9]*:' <<<"$bash_out" && fail "bash: errors:"$'\n'"$bash_out"
  shellcheck -s bash "$dir/vantorel.bash" || fail "bash: shellcheck"
  grep -qx 'complete -F _vantorel vantorel' <<<"$bash_out" || fail "bash: no completion registered"
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    want=${want%=}
    grep -qxE -- "$(printf '%s' "$line=>$want" | sed 's/[][\.*^$|+?(){}]/\\&/g')=?" <<<"$bash_out" ||
      fail "bash: '$line' does not offer '$want'"
  done
fi

# ---- zsh ----
if [[ $shell == zsh ]]; then
  zsh -n "$dir/_vantorel" || fail "zsh: syntax error in _vantorel"
  zsh_out=$(HOME=$scratch zsh -f -c "
    fpath=($dir \$fpath)
    autoload -Uz compinit && compinit -u -d $scratch/zcompdump
    print -r -- \"registered=\${_comps[vantorel]}\"
    autoload -Uz +X _vantorel && print -r -- loaded" 2>&1)
  grep -qx 'registered=_vantorel' <<<"$zsh_out" || fail "zsh: compinit did not register _vantorel:"$'\n'"$zsh_out"
  grep -qx 'loaded' <<<"$zsh_out" || fail "zsh: _vantorel does not load:"$'\n'"$zsh_out"
  [[ $(grep -cv '^registered=\|^loaded$' <<<"$zsh_out") == 0 ]] || fail "zsh: messages:"$'\n'"$zsh_out"

  # Real completion needs the line editor: an interactive zsh in a tmux pane,
  # each line typed with a Tab; the pane then shows the completed line.
  # Every case has one completion only, so one Tab inserts it; the commands
  # completed are coreutils', there on every machine.
  zsh_cases=(
    'vantorel --color=al|vantorel --color=always'
    'vantorel -s rev|vantorel -s reverse'
    'vantorel -s bright-ye|vantorel -s bright-yellow'
    'vantorel -s bold,yel|vantorel -s bold,yellow'
    'vantorel --pri|vantorel --print-env'
    'vantorel --shell fi|vantorel --shell fish'
    'vantorel -d 1,2 ls --almo|vantorel -d 1,2 ls --almost-all'
    'vantorel -- ls --almo|vantorel -- ls --almost-all'
    'vantorel ech|vantorel echo'
    'vantorel -i dircol|vantorel -i dircolors'
  )
  socket=vantorel-completions-$$
  # The server's socket goes into the scratch directory, removed with it.
  tmux_() { TMUX_TMPDIR=$scratch tmux -L "$socket" "$@"; }
  tmux_ -f /dev/null new-session -d -x 200 -y 50 \
    env -i PATH=/usr/bin:/bin HOME="$scratch" TERM=xterm zsh -f -i
  trap 'tmux_ kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
  tmux_ send-keys -t 0 -l "PS1='%% '; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -d $scratch/zcompdump.i; clear"
  tmux_ send-keys -t 0 Enter
  for c in "${zsh_cases[@]}"; do
    # Wait for an empty prompt, type, complete, and wait for the result.
    for _ in $(seq 50); do tmux_ capture-pane -t 0 -p | grep -qxE '% ?' && break; sleep 0.1; done
    tmux_ send-keys -t 0 -l "${c%%|*}"
    tmux_ send-keys -t 0 Tab
    for _ in $(seq 30); do tmux_ capture-pane -t 0 -p | grep -qxF "% ${c#*|}" && break; sleep 0.1; done
    tmux_ capture-pane -t 0 -p | grep -qxF "% ${c#*|}" ||
      fail "zsh: '${c%%|*}' does not complete to '${c#*|}':"$'\n'"$(tmux_ capture-pane -t 0 -p | grep -v '^$')"
    tmux_ send-keys -t 0 C-u
    tmux_ send-keys -t 0 -l clear
    tmux_ send-keys -t 0 Enter
  done
  tmux_ kill-server
fi

# ---- fish ----
if [[ $shell == fish ]]; then
  fish --no-execute "$dir/vantorel.fish" || fail "fish: syntax error in vantorel.fish"
  # A home of its own, so no user configuration takes part; fish's own
  # completions (for ls) still load from its data directory.
  # Its runtime directory too: without XDG_RUNTIME_DIR fish makes one in /tmp.
  fish_out=$(HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
    XDG_CACHE_HOME=$scratch/cache XDG_STATE_HOME=$scratch/state XDG_RUNTIME_DIR=$scratch \
    TMPDIR=$scratch fish -c "source $dir/vantorel.fish
$(for c in "${cases[@]}"; do printf "complete -C '%s' | string replace -r '\\\\t.*' '' | string replace -r '^' '%s=>'\n" "${c%%|*}" "${c%%|*}"; done)" 2>&1)
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    # fish offers a long option's value with the option in front.
    last=${line##* }
    [[ $last == *=* ]] && want=${last%%=*}=$want
    grep -qxF -- "$line=>$want" <<<"$fish_out" || fail "fish: '$line' does not offer '$want'"
  done
  grep -q 'error\|Unknown' <<<"$fish_out" && fail "fish: messages:"$'\n'"$fish_out"
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
case $shell in
  zsh) echo "completions: zsh loads them; ${#zsh_cases[@]} cases complete" ;;
  *) echo "completions: $shell loads them; ${#cases[@]} cases complete" ;;
esac
