#!/usr/bin/env bash
# Checks the shipped updater with readelf: self-contained static-pie, full
# RELRO with immediate binding, and every compilation unit of the program
# built with the stack protector, stack clash protection, control-flow
# protection and fortified C library calls.
#
# Usage: check-hardening.sh PROGRAM [DEBUG-FILE]
# PROGRAM is the stripped program; the compiler switches and symbols are read
# from DEBUG-FILE (default: PROGRAM.debug, else PROGRAM itself).
set -euo pipefail
prog=${1:?usage: check-hardening.sh PROGRAM [DEBUG-FILE]}
debug=${2:-}
if [ -z "$debug" ]; then
  if [ -f "$prog.debug" ]; then debug=$prog.debug; else debug=$prog; fi
fi
export LC_ALL=C
failures=0
pass() { printf 'ok    %s\n' "$1"; }
fail() { printf 'FAIL  %s\n' "$1"; failures=$((failures + 1)); }
check() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }

header=$(readelf -hW "$prog")
segments=$(readelf -lW "$prog")
dynamic=$(readelf -dW "$prog")
symbols=$(readelf -sW "$debug")
producers=$(readelf --debug-dump=info "$debug" 2>/dev/null | grep 'DW_AT_producer' | grep 'GNU C++' || true)

check "position independent (type DYN, PIE flag)" \
  'grep -q "Type:[[:space:]]*DYN" <<<"$header" && grep -q "FLAGS_1.*PIE" <<<"$dynamic"'
check "self-contained (no interpreter, no needed shared library)" \
  '! grep -q "INTERP" <<<"$segments" && ! grep -q "(NEEDED)" <<<"$dynamic"'
check "RELRO segment" 'grep -q "GNU_RELRO" <<<"$segments"'
check "immediate binding (BIND_NOW)" \
  'grep -q "(FLAGS).*BIND_NOW" <<<"$dynamic" && grep -q "FLAGS_1.*NOW" <<<"$dynamic"'
check "non-executable stack" 'grep -q "GNU_STACK.* RW " <<<"$segments"'
check "stack protector linked in (__stack_chk_fail)" 'grep -q " __stack_chk_fail$" <<<"$symbols"'
check "fortified C library calls linked in (__*_chk)" \
  'grep -Eq " __(memcpy|memmove|memset|strcpy|strncpy|snprintf|vsnprintf|fprintf|read|poll)_chk$" <<<"$symbols"'

# The static archives of the C library and of json-c and libsodium come from
# the distribution; the flags are checked on the program's own units.
if [ -z "$producers" ]; then
  fail "compiler switches recorded in the debug information"
else
  units=$(wc -l <<<"$producers")
  for flag in -fstack-protector-strong -fstack-clash-protection '-fcf-protection=full' ; do
    missing=$(grep -vc -- "$flag" <<<"$producers" || true)
    check "$flag in all $units C++ units" '[ "$missing" -eq 0 ]'
  done
  missing=$(grep -Evc -- '-fPIE|-fPIC' <<<"$producers" || true)
  check "position independent code in all $units C++ units" '[ "$missing" -eq 0 ]'
  check "optimised units (fortification needs -O1 or more)" '! grep -Eq -- " -O0( |$)" <<<"$producers"'
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures hardening check(s) failed for $prog" >&2
  exit 1
fi
echo "all hardening checks passed for $prog"
