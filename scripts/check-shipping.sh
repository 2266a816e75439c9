#!/usr/bin/env bash
# Builds what ships in Release with warnings as errors and checks it: the
# hardened, self-contained updater and its size, the install into a
# temporary prefix, the Debian package and the manual page.
# Usage: check-shipping.sh [BUILD-DIR] (default: build-release)
# A new BUILD-DIR gets only what ships (not the tests nor the benchmarks);
# an existing one (the test script's, which has just built everything) must
# be a Release build with warnings as errors and keeps its other options.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
jobs=$(nproc)
max_bytes=$((3 * 1024 * 1024))

if [ -f "$build/CMakeCache.txt" ]; then
  for setting in CMAKE_BUILD_TYPE:STRING=Release NAOS_WERROR:BOOL=ON; do
    grep -qx "$setting" "$build/CMakeCache.txt" || { echo "$build is not configured with $setting" >&2; exit 1; }
  done
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNAOS_WERROR=ON -DNAOS_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs"

echo "== hardening"
bash scripts/check-hardening.sh "$build/shipped/updater"
size=$(stat -c %s "$build/shipped/updater")
echo "stripped updater: $size bytes"
if [ "$size" -ge "$max_bytes" ]; then
  echo "the stripped updater is not below 3 MiB" >&2
  exit 1
fi

echo "== naos-patch's shared libraries"
# Only the C library and p11-kit (which loads the tokens' modules); the
# package's Depends must cover the newest C library symbol it uses.
needed=$(readelf -d "$build/bin/naos-patch" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "ld-linux-x86-64.so.2 libc.so.6 libp11-kit.so.0 " ]; then
  echo "naos-patch needs: $needed(expected the C library and libp11-kit only)" >&2
  exit 1
fi
glibc=$(objdump -T "$build/bin/naos-patch" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
echo "naos-patch: $needed; C library symbols up to $glibc"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== install"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=("sbin/updater" "lib/debug$prefix/sbin/updater.debug" "share/man/man8/updater.8"
          "bin/naos-patch" "share/man/man1/naos-patch.1")
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
readelf --string-dump=.gnu_debuglink "$prefix/sbin/updater" | grep -q 'updater\.debug' \
  || { echo "the installed updater has no debug link" >&2; exit 1; }
if readelf -SW "$prefix/sbin/updater" | grep -Eq '\.(symtab|debug_info) '; then
  echo "the installed updater is not stripped" >&2
  exit 1
fi
# Not run here: every run appends to the host's update log. The tests run
# the program in the simulated appliance.

echo "== Debian package"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(find "$work/package" -maxdepth 1 -name '*.deb' -print -quit)
[ -n "$deb" ] || { echo "cpack made no package" >&2; exit 1; }
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/sbin/updater ./usr/lib/debug/usr/sbin/updater.debug ./usr/share/man/man8/updater.8 \
         ./usr/bin/naos-patch ./usr/share/man/man1/naos-patch.1; do
  grep -q " $f\$" "$work/contents" || { echo "$(basename "$deb") lacks $f" >&2; cat "$work/contents" >&2; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *"libp11-kit0"*) ;;
  *) echo "$(basename "$deb") does not depend on libp11-kit0: $depends" >&2; exit 1 ;;
esac
floor=$(echo "$depends" | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
if [ -z "$floor" ] || [ "$(printf '%s\n%s\n' "$glibc" "$floor" | sort -V | tail -1)" != "$floor" ]; then
  echo "$(basename "$deb") depends on \"$depends\", below the C library $glibc that naos-patch needs" >&2
  exit 1
fi
echo "$(basename "$deb"): ok (Depends: $depends)"

echo "== manual page"
for page in docs/updater.8 docs/naos-patch.1; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >/dev/null 2>>"$work/man.err"
  groff -ww -z -man -Tutf8 "$page" 2>>"$work/man.err"
done
if [ -s "$work/man.err" ]; then
  echo "the manual page renders with warnings:" >&2
  cat "$work/man.err" >&2
  exit 1
fi
echo "updater(8), naos-patch(1): no warnings"
