#!/usr/bin/env bash
# The Debian package: cpack builds it, its control data and file list are
# right, lintian finds no error (and no warning but the accepted ones), the
# command unpacked with dpkg -x preloads the library next to it, and dpkg -i
# into a scratch root installs it, the installed command colours a real
# program's error on a terminal, and dpkg --purge removes it again. With the
# i386 build, the same for the companion package vantorel-i386, and a 32-bit
# program run by the installed command is coloured without a word from the
# dynamic linker.
# usage: deb_test.sh <cpack> <build dir> <scratch dir> <library dir under the prefix>
#                    [<32-bit program that writes TEXT to fd 2 when given "mark 2 TEXT">]
set -euo pipefail
source "$(dirname "$0")/../require_tool.sh"
# cpack's package scan and the package checker.
require_tool dpkg-dev:dpkg-shlibdeps lintian bsdutils:script
cpack=$1 build=$2 pkglibdir=$4 program32=${5:-}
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

# ---- the companion package of the i386 build ----
companion=''
if [[ $program32 ]]; then
  companions=("$scratch"/vantorel-i386_*.deb)
  if [[ ${#companions[@]} == 1 && -f ${companions[0]} ]]; then
    companion=${companions[0]}
    echo "built $(basename "$companion")"
    [[ $(dpkg-deb -f "$companion" Architecture) == "$(dpkg --print-architecture)" ]] ||
      fail "vantorel-i386: architecture"
    depends32=$(dpkg-deb -f "$companion" Depends)
    echo "vantorel-i386 Depends: $depends32"
    grep -qE "(^|, )vantorel \\(= $(dpkg-deb -f "$deb" Version)\\)" <<<"$depends32" ||
      fail "vantorel-i386 does not depend on this very vantorel: $depends32"
    grep -qE '(^|, )libc6-i386 \(>= [0-9.]+\)' <<<"$depends32" ||
      fail "vantorel-i386 lacks a versioned libc6-i386: $depends32"
    grep -q 'libc6-i386' <<<"$depends" && fail "vantorel itself depends on libc6-i386: $depends"
    contents32=$(dpkg-deb -c "$companion" | awk '{print $6}')
    for path in ./usr/lib32/vantorel/libvantorel.so.0 ./usr/lib/i386-linux-gnu/vantorel/libvantorel.so.0 \
        ./usr/share/doc/vantorel-i386/copyright; do
      grep -qxF -- "$path" <<<"$contents32" || fail "vantorel-i386 lacks $path"
    done
  else
    fail "no single vantorel-i386 .deb in $scratch"
  fi
fi

# ---- lintian ----
# Accepted: a first upload that closes no bug report (there is no Debian bug
# to close).
accepted='initial-upload-closes-no-bugs'
# Its own temporary files (it leaves some) go into the scratch directory.
for package in $companion "$deb"; do
  lintian_out=$(TMPDIR=$scratch lintian --pedantic --display-info "$package" 2>&1) || true
  echo "lintian $(basename "$package"):"; echo "${lintian_out//$'\n'/$'\n'  }"
  grep -qE '^E: ' <<<"$lintian_out" && fail "lintian reports errors"
  grep -E '^W: ' <<<"$lintian_out" | grep -vE "^W: vantorel(-i386)?: ($accepted)( |$)" | grep -q . &&
    fail "lintian reports warnings beyond the accepted ones"
done
grep -qE '^(E|W|I|P): .*: (no-changelog|no-copyright-file|spare-manual-page)' <<<"$lintian_out" &&
  fail "lintian misses the changelog, the copyright file or the command"

# ---- unpacked elsewhere ----
root=$scratch/unpacked
dpkg -x "$deb" "$root"
env_out=$("$root/usr/bin/vantorel" --print-env)
grep -qF "LD_PRELOAD=$root/usr/$pkglibdir/libvantorel.so.0" <<<"$(tr -d "'" <<<"$env_out")" ||
  fail "the unpacked command does not preload the unpacked library:"$'\n'"$env_out"
# With the companion beside it: named through $LIB.
if [[ $companion ]]; then
  dpkg -x "$companion" "$root"
  env_out=$("$root/usr/bin/vantorel" --print-env)
  grep -qF "LD_PRELOAD=$root/usr/\$LIB/vantorel/libvantorel.so.0" <<<"$(tr -d "'" <<<"$env_out")" ||
    fail "the unpacked command with vantorel-i386 does not name the library through \$LIB:"$'\n'"$env_out"
fi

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
# dpkg wants ldconfig and start-stop-daemon on PATH, which a user's PATH
# on Debian (no /usr/sbin, /sbin) lacks.
dpkg_here() {
  PATH=$PATH:/usr/sbin:/sbin \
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
  if [[ $companion ]]; then
    if dpkg_here -i "$companion" >"$scratch/dpkg.log" 2>&1; then
      env_out=$("$root/usr/bin/vantorel" --print-env)
      grep -qF "LD_PRELOAD=$root/usr/\$LIB/vantorel/libvantorel.so.0" <<<"$(tr -d "'" <<<"$env_out")" ||
        fail "the installed command with vantorel-i386 does not name the library through \$LIB"
      expect_coloured_ls "$root/usr/bin/vantorel"
      out=$(TERM=xterm timeout 20 script -qec "$root/usr/bin/vantorel $program32 mark 2 THIRTY_TWO" /dev/null \
        </dev/null) || true
      [[ $out == $'\033[31mTHIRTY_TWO\033[0m' ]] ||
        fail "a 32-bit program under the installed command: $(printf %q "$out")"
      dpkg_here --purge vantorel-i386 >"$scratch/dpkg.log" 2>&1 ||
        fail "dpkg --purge vantorel-i386: $(cat "$scratch/dpkg.log")"
      [[ ! -e $root/usr/lib32/vantorel && ! -e $root/usr/lib/i386-linux-gnu/vantorel ]] ||
        fail "dpkg --purge vantorel-i386 left files behind"
    else
      cat "$scratch/dpkg.log"
      fail "dpkg -i vantorel-i386"
    fi
  fi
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
