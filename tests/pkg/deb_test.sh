#!/usr/bin/env bash
# The Debian package: cpack builds it, its control data and file list are
# right, lintian finds no error (and no warning but the accepted ones), the
# command unpacked with dpkg -x preloads the library next to it, and dpkg -i
# into a scratch root installs it, the installed command colours a real
# program's error on a terminal, and dpkg --purge removes it again.
# usage: deb_test.sh <cpack> <build dir> <scratch dir> <library dir under the prefix>
set -euo pipefail
source "$(dirname "$0")/../require_tool.sh"
# cpack's package scan and the package checker.
require_tool dpkg-shlibdeps
require_tool lintian
require_tool script
cpack=$1 build=$2 pkglibdir=$4
scratch=$(mktemp -d "$3/deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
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
# Its own temporary files (it leaves some) go into the scratch directory.
lintian_out=$(TMPDIR=$scratch lintian --pedantic --display-info "$deb" 2>&1) || true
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

# ---- installed with dpkg -i, into a root of its own ----
# dpkg with an empty database under the scratch directory installs and
# purges the package there; the host's database and file system are never
# touched, so a run killed midway leaves nothing behind. The C library the
# package depends on is not in that database: --force-depends.
# Colours the error of ls on a terminal (script(1) gives it a pty).
expect_coloured_ls() {
  local out
  out=$(TERM=xterm timeout 20 script -qec "$1 ls /nonexistent" /dev/null </dev/null) || true
  if ! grep -qF $'\033[31m' <<<"$out" || ! grep -qF 'cannot access' <<<"$out"; then
    fail "$1 ls /nonexistent on a pty is not coloured: $(printf %q "$out")"
  fi
}
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_here() {
  dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless "$@"
}
if dpkg_here -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  [[ $(dpkg_here -s vantorel 2>/dev/null | grep '^Status:') == 'Status: install ok installed' ]] ||
    fail "dpkg does not list vantorel as installed in $root"
  [[ -x $root/usr/bin/vantorel ]] || fail "command not installed"
  [[ -f $root/usr/$pkglibdir/libvantorel.so.0 ]] || fail "library not installed"
  env_out=$("$root/usr/bin/vantorel" --print-env)
  grep -qF "LD_PRELOAD=$root/usr/$pkglibdir/libvantorel.so.0" <<<"$(tr -d "'" <<<"$env_out")" ||
    fail "the installed command does not preload the installed library:"$'\n'"$env_out"
  expect_coloured_ls "$root/usr/bin/vantorel"
  dpkg_here --purge vantorel >"$scratch/dpkg.log" 2>&1 || fail "dpkg --purge vantorel: $(cat "$scratch/dpkg.log")"
  [[ ! -e $root/usr/bin/vantorel && ! -e $root/usr/$pkglibdir ]] || fail "dpkg --purge left files behind"
  dpkg_here -s vantorel >/dev/null 2>&1 && fail "dpkg still lists vantorel after --purge"
else
  cat "$scratch/dpkg.log"
  fail "dpkg -i"
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "Debian package: built, lintian clean, installs and runs"
