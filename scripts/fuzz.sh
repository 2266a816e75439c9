#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them.
#
#   bash scripts/fuzz.sh ci              each target over its seed corpus, then
#                                        a short fresh run (CI_SECONDS, 10 s)
#   bash scripts/fuzz.sh long [SECONDS [TARGET...]]
#                                        each target (or the named ones) for
#                                        SECONDS (600), with a summary in
#                                        build-fuzz/fuzz-out/summary.txt
#   bash scripts/fuzz.sh build           only the build
#
# The targets plant the files the library reads at fixed paths ("/tmp",
# "/run", "/var/log", "/usr/ardo") in a mount namespace of their own, so they
# run as root and leave the host as it was. Inputs they find go to
# build-fuzz/fuzz-out/<target>/corpus, never into fuzz/corpus; a crash, a
# wrong answer, a hang (10 s) or a memory blow-up leaves its input in
# build-fuzz/fuzz-out/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-ci}
seconds=${2:-600}
build=$root/build-fuzz
out=$build/fuzz-out
jobs=$(nproc)

if [ "$(id -u)" -ne 0 ]; then
  echo "fuzz.sh: the targets need root (a private mount namespace)" >&2
  exit 2
fi

# clang 16 or later: the tree uses std::source_location, which the C++
# library of this system offers to clang only from version 15 on.
cxx=
for c in clang++-16 clang++-17 clang++-18 clang++; do
  if command -v "$c" >/dev/null && [ "$("$c" -dumpversion | cut -d. -f1)" -ge 15 ]; then
    cxx=$c
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz.sh: no clang++ 15 or later (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi
cc=${cxx/clang++/clang}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DNAOS_FUZZ=ON -DNAOS_WERROR=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_targets
[ "$mode" = build ] && exit 0

targets=()
if [ "$mode" = long ] && [ $# -gt 2 ]; then
  for t in "${@:3}"; do
    if [ ! -d "fuzz/corpus/$t" ]; then
      echo "fuzz.sh: no target $t" >&2
      exit 2
    fi
    targets+=("$t")
  done
else
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# A small allocator quarantine keeps the sanitizer's own memory low, so that
# the drive database's limit measures the lookups: the target's own base is
# about 35 MB at start and 65 MB after a while (coverage tables, corpus,
# allocator caches), and a lookup may add at most 64 MiB; no single
# allocation may exceed 64 MiB.
export ASAN_OPTIONS=quarantine_size_mb=8:thread_local_quarantine_size_kb=64:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
symbolizer=$(command -v "llvm-symbolizer-${cxx##*-}" || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] || symbolizer=/usr/lib/llvm-$("$cxx" -dumpversion | cut -d. -f1)/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
limits() {
  case $1 in
    disk_db) echo "-rss_limit_mb=160 -malloc_limit_mb=64" ;;
    *) echo "-rss_limit_mb=1024" ;;
  esac
}

# run_one TARGET SECONDS: the seed corpus once, then a fresh run of SECONDS
# from the seeds and what earlier runs found.
run_one() {
  local t=$1 secs=$2 dir=$out/$1
  mkdir -p "$dir/corpus"
  local bin=$build/bin/${t}_fuzz common
  common="-timeout=10 $(limits "$t") -artifact_prefix=$dir/ -print_final_stats=1"
  # shellcheck disable=SC2086
  (cd "$dir" && "$bin" $common -runs=0 "$root/fuzz/corpus/$t") >"$dir/seeds.log" 2>&1 || {
    echo "FAIL $t (seed corpus): see $dir/seeds.log"
    return 1
  }
  # shellcheck disable=SC2086
  (cd "$dir" && nice -n 10 "$bin" $common -max_total_time="$secs" "$dir/corpus" "$root/fuzz/corpus/$t") \
    >"$dir/run.log" 2>&1 || {
    echo "FAIL $t (fresh run): see $dir/run.log"
    return 1
  }
  local runs rss
  runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$dir/run.log" | tail -1)
  rss=$(awk '/stat::peak_rss_mb/ { print $2 }' "$dir/run.log" | tail -1)
  echo "ok   $t: ${secs}s, ${runs:-?} inputs, peak ${rss:-?} MB"
}
export -f run_one limits
export build out root
# The targets hide "/tmp", "/run" and "/var/log" behind private file systems
# and bind this tree back, for a checkout that lies under one of them.
export NAOS_FUZZ_TREE=$root

case $mode in
  ci) secs=${CI_SECONDS:-10} ;;
  long) secs=$seconds ;;
  *) echo "usage: $0 ci | long [seconds] | build" >&2; exit 2 ;;
esac

mkdir -p "$out"
summary=$out/summary.txt
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$secs" >"$summary" || status=1
sort -k2 "$summary" -o "$summary"
cat "$summary"
exit $status
