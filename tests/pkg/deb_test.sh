#!/usr/bin/env bash
# The Debian package: cpack builds it, its control data and file list are
# right, lintian finds no error (and no warning but the accepted ones), the
# command unpacked with dpkg -x preloads the library next to it, and, when
# run as root on a system without vantorel, dpkg -i installs it, the
# installed command colours a real program's error on a terminal, and
# dpkg --purge removes it again.
# usage: deb_test.sh <cpack> <build dir> <scratch dir> <library dir under the prefix>
set -euo pipefail
cpack=$1 build=$2 pkglibdir=$4
scratch=$(mktemp -d "$3/deb-XXXXXX")
installed_here=''
cleanup() {
  if [[ $installed_here ]]; then
    dpkg --purge vantorel >/dev/null || echo "FAIL: dpkg --purge vantorel"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$scratch"/vantorel_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "FAIL: no single .deb in $scratch"; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

# ---- control data ----
[[ $(dpkg-deb -f "$deb" Package) == vantorel ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# From the shared-library scan: versioned, libc6 among them.
grep -qE '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "Depends lacks a versioned libc6: $depends"

# ---- files ----
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/vantorel "./usr/$pkglibdir/libvantorel.so.0" \
    ./usr/share/man/man1/vantorel.1.gz ./usr/share/bash-completion/completions/vantorel \
    ./usr/share/zsh/vendor-completions/_vantorel ./usr/share/fish/vendor_completions.d/vantorel.fish \
    ./usr/share/doc/vantorel/copyright ./usr/share/doc/vantorel/changelog.Debian.gz \
    ./usr/share/doc/vantorel/README.md; do
  grep -qxF -- "$path" <<<"$contents" || fail "the package lacks $path"
done

# ---- lintian ----
# Accepted: a first upload that closes no bug report (there is no Debian bug
# to close).
accepted='initial-upload-closes-no-bugs'
lintian_out=$(lintian --pedantic --display-info "$deb" 2>&1) || true
echo "lintian:"; echo "${lintian_out//$'\n'/$'\n'  }"
grep -qE '^E: ' <<<"$lintian_out" && fail "lintian reports errors"
grep -E '^W: ' <<<"$lintian_out" | grep -vE "^W: vantorel: ($accepted)( |$)" | grep -q . &&
  fail "lintian reports warnings beyond the accepted ones"
grep -qE '^(E|W|I|P): .*: (no-changelog|no-copyright-file|spare-manual-page)' <<<"$lintian_out" &&
  fail "lintian misses the changelog, the copyright file or the command"

# ---- unpacked elsewhere ----
root=$scratch/unpacked
dpkg -x "$deb" "$root"
env_out=$("$root/usr/bin/vantorel" --print-env)
grep -qF "LD_PRELOAD=$root/usr/$pkglibdir/libvantorel.so.0" <<<"$(tr -d "'" <<<"$env_out")" ||
  fail "the unpacked command does not preload the unpacked library:"$'\n'"$env_out"

# ---- installed with dpkg -i ----
# Colours the error of ls on a terminal (script(1) gives it a pty).
expect_coloured_ls() {
  local out
  out=$(TERM=xterm timeout 20 script -qec "$1 ls /nonexistent" /dev/null </dev/null) || true
  if ! grep -qF $'\033[31m' <<<"$out" || ! grep -qF 'cannot access' <<<"$out"; then
    fail "$1 ls /nonexistent on a pty is not coloured: $(printf %q "$out")"
  fi
}
if [[ $(id -u) != 0 ]]; then
  echo "not root: dpkg -i not tried"
elif dpkg-query -W -f '${Status}' vantorel 2>/dev/null | grep -q 'installed'; then
  echo "vantorel is installed on this system already: dpkg -i not tried"
else
  if dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    installed_here=1
    command -v vantorel >/dev/null || fail "vantorel not on PATH after dpkg -i"
    [[ -f /usr/$pkglibdir/libvantorel.so.0 ]] || fail "library not installed"
    env_out=$(/usr/bin/vantorel --print-env)
    grep -qF "LD_PRELOAD=/usr/$pkglibdir/libvantorel.so.0" <<<"$(tr -d "'" <<<"$env_out")" ||
      fail "the installed command does not preload the installed library:"$'\n'"$env_out"
    expect_coloured_ls /usr/bin/vantorel
    dpkg --purge vantorel >"$scratch/dpkg.log" 2>&1 || fail "dpkg --purge vantorel: $(cat "$scratch/dpkg.log")"
    installed_here=''
    [[ ! -e /usr/bin/vantorel && ! -e /usr/$pkglibdir ]] || fail "dpkg -r left files behind"
  else
    cat "$scratch/dpkg.log"
    fail "dpkg -i"
  fi
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "Debian package: built, lintian clean, installs and runs"
