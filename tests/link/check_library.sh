#!/usr/bin/env bash
# Checks what the built preload library shows to the dynamic linker.
#
#   check_library.sh LIBRARY INTERPOSERS
#
# INTERPOSERS lists the names the library must export, one per line ('#'
# starts a comment). Every check runs; the script prints one line per
# failure and exits 1 if there was any.
set -u -o pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 LIBRARY INTERPOSERS" >&2
  exit 2
fi
lib=$1
list=$2
readelf=${READELF:-readelf}
nm=${NM:-nm}

for f in "$lib" "$list"; do
  if [[ ! -r $f ]]; then
    echo "FAIL: cannot read $f" >&2
    exit 1
  fi
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Lists at most 10 words of $1 on one line, with a count.
some() {
  local n
  n=$(wc -w <<<"$1")
  if ((n > 10)); then
    echo "$(tr -s ' \n' ' ' <<<"$1" | cut -d' ' -f1-10) ... ($n in all)"
  else
    tr -s ' \n' ' ' <<<"$1" | sed 's/ $//'
  fi
}


dynamic=$("$readelf" -d -W "$lib") || { echo "FAIL: readelf -d failed on $lib" >&2; exit 1; }
# Symbol table rows: Num: Value Size Type Bind Vis Ndx Name; version suffixes
# (@GLIBC_2.2.5, @@VERS) are dropped from the name.
dynsyms=$("$readelf" --dyn-syms -W "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && NF >= 8 { name = $8; sub(/@.*/, "", name); print $5, $6, $7, name }') ||
  { echo "FAIL: readelf --dyn-syms failed on $lib" >&2; exit 1; }

# 1. SONAME
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p' <<<"$dynamic")
if [[ $soname != "libvantorel.so.0" ]]; then
  fail "SONAME is '${soname}', expected 'libvantorel.so.0'"
fi

# 2. NEEDED: the C library and nothing else (no libstdc++, libgcc_s, libm...).
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p' <<<"$dynamic" | tr '\n' ' ' | sed 's/ $//')
if [[ $needed != "libc.so.6" ]]; then
  fail "NEEDED is '${needed}', expected exactly 'libc.so.6'"
fi

# 3. Defined dynamic symbols are exactly the interposers.
expected=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$' | sort)
dups=$(uniq -d <<<"$expected")
if [[ -n $dups ]]; then
  fail "listed twice in $list: $(tr '\n' ' ' <<<"$dups")"
fi
expected=$(sort -u <<<"$expected")
# A version script adds one absolute symbol per version node (GLIBC_2.2.5);
# those are not functions and are left out.
version_nodes=$("$readelf" -V -W "$lib" | sed -n '/\.gnu\.version_d/,/\.gnu\.version_r/s/.*Name: \([^ ]*\).*/\1/p')
defined=$("$nm" -D --defined-only "$lib" |
  awk -v nodes="$version_nodes" '
    BEGIN { n = split(nodes, v, "\n"); for (i = 1; i <= n; ++i) node[v[i]] = 1 }
    NF >= 3 { name = $3; sub(/@.*/, "", name); if (!($2 == "A" && name in node)) print name }' |
  grep -v -x -e _init -e _fini | sort -u)
missing=$(comm -23 <(echo "$expected") <(echo "$defined"))
extra=$(comm -13 <(echo "$expected") <(echo "$defined"))
if [[ -n $missing ]]; then
  fail "interposers not exported: $(some "$missing")"
fi
if [[ -n $extra ]]; then
  fail "exported but not listed: $(some "$extra")"
fi

# 4. Visibility: DEFAULT for every interposer, as the C library's own
# definitions have it. Against a PROTECTED one the dynamic linker warns in
# every non-PIE program that takes the function's address.
wrong_vis=
while read -r bind vis ndx name; do
  [[ $ndx == UND ]] && continue
  grep -q -x -F "$name" <<<"$expected" || continue
  [[ $vis != DEFAULT ]] && wrong_vis+="$name:$vis "
done <<<"$dynsyms"
if [[ -n $wrong_vis ]]; then
  fail "wrong visibility (want DEFAULT): $(some "$wrong_vis")"
fi

# 4b. The library's own calls of its interposers are bound inside it: no
# relocation (a PLT slot, a GOT entry) names a symbol the library defines,
# which the dynamic linker could bind to the program's definition, or to
# ours again from inside a forwarded call.
self_refs=$("$readelf" -r -W "$lib" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 5 { name = $5; sub(/@.*/, "", name); print name }' |
  sort -u | comm -12 - <(echo "$expected"))
if [[ -n $self_refs ]]; then
  fail "relocations against the library's own interposers: $(some "$self_refs")"
fi

# 5. No C++ runtime in the dynamic symbol table, defined or undefined: the
# library runs inside arbitrary programs, which need not have libstdc++.
# crtbeginS.o of every shared object refers to __cxa_finalize as a weak
# undefined symbol (libc provides it), so only that exact form is allowed.
cxx_needed= cxx_defined=
while read -r bind vis ndx name; do
  case $name in
    __cxa_finalize)
      if [[ $ndx != UND || $bind != WEAK ]]; then
        fail "__cxa_finalize is $bind $ndx, expected the weak undefined reference of crtbeginS"
      fi
      ;;
    __cxa_* | _Unwind_* | __gxx_personality_v0 | _ZTI* | _ZTV* | _ZTS* | _ZSt* | _ZNSt* | \
      _Znw* | _Zna* | _Zdl* | _Zda* | __dynamic_cast)
      if [[ $ndx == UND ]]; then cxx_needed+="$name "; else cxx_defined+="$name "; fi
      ;;
  esac
done <<<"$dynsyms"
if [[ -n $cxx_needed ]]; then
  fail "C++ runtime symbols needed: $(some "$cxx_needed")"
fi
if [[ -n $cxx_defined ]]; then
  fail "C++ runtime symbols defined: $(some "$cxx_defined")"
fi

# 6. No static constructors or destructors of ours. The compiler names the
# function that runs a translation unit's dynamic initialisers
# _GLOBAL__sub_I_<file> (destructors: _GLOBAL__D_...). They are local, so
# only the full symbol table shows them.
if ! symtab=$("$nm" "$lib" 2>&1); then
  fail "nm failed on $lib: $symtab"
elif grep -q 'no symbols' <<<"$symtab"; then
  echo "note: $lib is stripped; relying on the .init_array check alone" >&2
else
  ctors=$(grep -E '_GLOBAL__(sub_I|D)' <<<"$symtab" | awk '{print $NF}')
  if [[ -n $ctors ]]; then
    fail "static constructors or destructors: $(some "$ctors")"
  fi
fi

# Any constructor, whatever its name (also __attribute__((constructor))),
# takes a slot in .init_array. The only slot allowed is the one that
# crtbeginS.o contributes to every shared object (frame_dummy): one pointer,
# 8 bytes on x86-64, 4 on i386.
pointer=8
"$readelf" -h "$lib" | grep -q 'Class:[[:space:]]*ELF32' && pointer=4
init_size=$("$readelf" -S -W "$lib" | awk '{ for (i = 1; i <= NF; ++i) if ($i == ".init_array") { print $(i + 4); exit } }')
if [[ -n $init_size ]] && ((16#$init_size > pointer)); then
  fail ".init_array holds $((16#$init_size / pointer)) entries, expected at most the toolchain's one"
fi

# 7. Unwind tables: every exported function lies wholly inside one frame
# description (FDE) of .eh_frame, and the .eh_frame_hdr index that the
# unwinder searches at run time is mapped (GNU_EH_FRAME). Without them a
# thread cancellation, a C++ exception from a printf handler or backtrace()
# stops at our frame. .debug_frame (-g without unwind tables) does not count:
# it is not loaded.
if ! frames=$("$readelf" --debug-dump=frames -W "$lib" 2>&1); then
  fail "readelf --debug-dump=frames failed on $lib"
else
  # pc=LOW..HIGH of each FDE in .eh_frame, as decimal "LOW HIGH" lines.
  fde_lo=() fde_hi=()
  while read -r lo hi; do
    fde_lo+=($((16#$lo))) fde_hi+=($((16#$hi)))
  done < <(awk '
      /^Contents of the / { in_eh = ($4 == ".eh_frame") }
      in_eh && $4 == "FDE" { for (i = 5; i <= NF; ++i) if ($i ~ /^pc=/) {
        split(substr($i, 4), pc, /\.\./); print pc[1], pc[2] } }' <<<"$frames")
  uncovered=
  while read -r value size name; do
    grep -q -x -F "$name" <<<"$expected" || continue
    start=$((16#$value))
    [[ $size == 0x* ]] && size=$((size))
    end=$((start + size))
    covered=0
    for ((i = 0; i < ${#fde_lo[@]}; ++i)); do
      if ((fde_lo[i] <= start && end <= fde_hi[i])); then
        covered=1
        break
      fi
    done
    ((covered)) || uncovered+="$name "
  done < <("$readelf" --dyn-syms -W "$lib" |
    awk '$1 ~ /^[0-9]+:$/ && NF >= 8 && $4 == "FUNC" && $7 != "UND" {
      name = $8; sub(/@.*/, "", name); print $2, $3, name }')
  if [[ -n $uncovered ]]; then
    fail "no frame description in .eh_frame (${#fde_lo[@]} there) for: $(some "$uncovered")"
  fi
fi
if ! "$readelf" -l -W "$lib" | grep -q -w GNU_EH_FRAME; then
  fail "no GNU_EH_FRAME program header: the unwinder cannot find .eh_frame_hdr"
fi

if ((failures > 0)); then
  echo "$lib: $failures check(s) failed" >&2
  exit 1
fi
echo "$lib: SONAME, NEEDED, $(wc -l <<<"$expected") interposers, visibility, no C++ runtime, no constructors, unwind tables: ok"
