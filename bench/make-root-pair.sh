#!/usr/bin/env bash
# Makes the data of the delta benchmark from real distribution packages:
# the installed set of Debian packages, unpacked at two versions that the
# package index offers, as two root trees OLD and NEW; their tars OLD.tar and
# NEW.tar (members sorted by name, owners 0:0, as "naos-patch create" packs a
# root tree); and the two full patches that "naos-patch create" makes of them,
# signed with a key made by "naos-patch keygen".
#
#   bench/make-root-pair.sh [--limit MB] [--cache DIR] [--out DIR] [--build DIR] [--keep-trees]
#
# The set: every installed package that the index offers. A package offered
# at two or more versions is unpacked at the newest one into NEW and at the
# next older one into OLD (one update step: the release and its update, or
# two updates); the others are unpacked at their one version into both.
# --limit MB keeps a smaller set of about MB megabytes (installed size) with
# the full set's share of changed bytes: packages are taken in name order,
# the changed ones up to that share of the limit and the unchanged ones up to
# the rest, a package that does not fit being passed over.
#
# Downloads are kept in the cache (default $XDG_CACHE_HOME/naos-bench, else
# /var/cache/naos-bench), outside the repository; the pair goes to --out
# (default CACHE/pair-full or CACHE/pair-MB). The trees are removed once
# packed unless --keep-trees. Needs root (dpkg-deb -x keeps the packages'
# modes), network access to the package index, and the built naos-patch,
# updater and delta_bench of --build (default build-release; built here).
# The last line printed is the pair's directory.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
limit=0
cache=${XDG_CACHE_HOME:+$XDG_CACHE_HOME/naos-bench}
cache=${cache:-/var/cache/naos-bench}
out=
build=$repo/build-release
keep_trees=0
usage() { sed -n '2,25s/^# \{0,1\}//p' "$0"; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    --limit) limit=${2:?--limit needs MB}; shift 2 ;;
    --cache) cache=${2:?--cache needs DIR}; shift 2 ;;
    --out) out=${2:?--out needs DIR}; shift 2 ;;
    --build) build=${2:?--build needs DIR}; shift 2 ;;
    --keep-trees) keep_trees=1; shift ;;
    -h|--help) usage 0 ;;
    *) echo "make-root-pair: unknown argument $1" >&2; usage 2 >&2 ;;
  esac
done
case $limit in ''|*[!0-9]*) echo "make-root-pair: --limit takes a number of MB" >&2; exit 2 ;; esac
if [ -z "$out" ]; then
  if [ "$limit" -gt 0 ]; then out=$cache/pair-$limit; else out=$cache/pair-full; fi
fi
case $out in "$repo"|"$repo"/*) echo "make-root-pair: keep the pair outside the repository" >&2; exit 2 ;; esac
debs=$cache/debs
mkdir -p "$debs" "$out"

step() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*"; }

# The tools that pack and sign the patches.
step "building naos-patch, updater and delta_bench in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNAOS_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target naos-patch updater delta_bench >/dev/null
tool=$build/bin/naos-patch

# The index once, then the versions it offers for each installed package.
step "reading the package index"
apt-get update -qq
arch=$(dpkg --print-architecture)
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-query -W -f='${Package}\n' | sort -u > "$work/installed"
# Every version offered: name and version.
xargs -a "$work/installed" apt-cache madison 2>/dev/null |
  awk -F'|' -v arch="$arch" '{
      gsub(/ /, "", $1); gsub(/ /, "", $2)
      n = split($3, f, " ")
      if (f[n] == "Packages" && (f[n-1] == arch || f[n-1] == "all")) print $1, $2
    }' > "$work/offered"
# The set: name, installed size (KiB, of the installed version), the newest
# offered version and the one before it (or the newest again).
dpkg-query -W -f='${Package}\t${Installed-Size}\n' | sort -u > "$work/sizes"
awk '{ n[$1]++; v[$1] = v[$1] " " $2 } END { for (k in n) print k v[k] }' "$work/offered" | sort > "$work/versions"
while read -r name versions; do
  newest= older=
  for v in $versions; do
    if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done
  for v in $versions; do
    [ "$v" = "$newest" ] && continue
    if [ -z "$older" ] || dpkg --compare-versions "$v" gt "$older"; then older=$v; fi
  done
  echo "$name $newest ${older:-$newest}"
done < "$work/versions" > "$work/pairs"
join -t $'\t' <(tr ' ' '\t' < "$work/pairs") "$work/sizes" |
  awk -F'\t' '{ print $1, ($4 == "" ? 0 : $4), $2, $3 }' > "$work/set"

# The limit: the full set's share of changed bytes, kept in the smaller set.
awk -v limit="$limit" '
  { name[NR] = $1; size[NR] = $2; changed[NR] = ($3 != $4); total += $2; if ($3 != $4) ctotal += $2 }
  END {
    if (limit == 0) { for (i = 1; i <= NR; i++) print name[i]; exit }
    budget[1] = limit * 1024 * ctotal / total; budget[0] = limit * 1024 - budget[1]
    for (i = 1; i <= NR; i++) {
      c = changed[i]
      if (used[c] + size[i] <= budget[c]) { used[c] += size[i]; print name[i] }
    }
  }' "$work/set" > "$work/chosen"
awk 'NR == FNR { keep[$1] = 1; next } keep[$1] { print $1 "\t" $3 "\t" $4 }' "$work/chosen" "$work/set" > "$work/packages.tsv"
awk -F'\t' '{ n++; if ($2 != $3) c++ } END { printf "%d packages, %d of them at two versions\n", n, c }' "$work/packages.tsv"
awk 'NR == FNR { keep[$1] = 1; next } keep[$1] { s += $2; if ($3 != $4) c += $2 }
     END { printf "installed size %.0f MB, changed %.0f MB\n", s / 1024, c / 1024 }' "$work/chosen" "$work/set"

if [ -f "$out/.complete" ] && cmp -s "$work/packages.tsv" "$out/packages.tsv"; then
  step "the pair in $out is up to date"
  echo "$out"
  exit 0
fi
rm -f "$out/.complete"

# Downloads: only what the cache lacks.
step "downloading into $debs"
awk -F'\t' '{ print $1 "=" $2; if ($3 != $2) print $1 "=" $3 }' "$work/packages.tsv" > "$work/wanted"
# The file of each NAME=VERSION, from its name NAME_VERSION_ARCH.deb (an
# epoch's colon written %3a), and its size; apt lists them in an order of
# its own, and only those that its directory lacks, hence an empty one.
mkdir "$work/uris"
(cd "$work/uris" && xargs -a "$work/wanted" apt-get download --print-uris -qq) |
  awk '{ split($2, f, "_"); v = f[2]; gsub(/%3a/, ":", v); print f[1] "=" v, $2, $3 }' > "$work/wanted-files"
if [ "$(wc -l < "$work/wanted-files")" != "$(sort -u "$work/wanted" | wc -l)" ]; then
  echo "make-root-pair: apt does not offer every wanted package" >&2
  exit 1
fi
# A cached file of another size (a download cut short) is fetched again.
while read -r want file size; do
  [ "$(stat -c %s "$debs/$file" 2>/dev/null)" = "$size" ] || { rm -f "$debs/$file"; echo "$want"; }
done < "$work/wanted-files" > "$work/missing"
if [ -s "$work/missing" ]; then
  (cd "$debs" && xargs -a "$work/missing" apt-get download -qq)
fi
du -sh "$debs"

# The two trees, unpacked package by package; a path that two packages
# ship ends as the later one in name order has it.
deb_of() { awk -v w="$1=$2" '$1 == w { print $2 }' "$work/wanted-files"; }
for side in OLD NEW; do
  step "unpacking $side"
  mkdir -p "$work/$side"
  while IFS=$'\t' read -r name newest older; do
    version=$newest
    [ "$side" = OLD ] && version=$older
    file=$(deb_of "$name" "$version")
    [ -n "$file" ] || { echo "make-root-pair: no file for $name=$version" >&2; exit 1; }
    dpkg-deb -x "$debs/$file" "$work/$side"
  done < "$work/packages.tsv"
  step "packing $side.tar"
  tar --create --file="$work/$side.tar" --numeric-owner --owner=0 --group=0 --sort=name --directory "$work/$side" .
  [ "$keep_trees" = 1 ] || rm -rf "${work:?}/$side"
done

# The full patches, signed. The boot images and GRUB files are the sample
# inputs of the tests; the program is the updater just built.
step "creating the full patches"
"$build/bin/delta_bench" inputs "$work/inputs"
"$tool" keygen --unencrypted "$work/maker" > "$work/maker.id"
"$tool" trust "$work/trust.conf" --threshold 1 --key "$work/maker.pub"
create() {  # SIDE VERSION BUILD COUNTER
  "$tool" create "$work/$1-patch" --model ardo_x86_64_qn480 --version "$2" --build "$3" --counter "$4" \
    --kernel "$work/inputs/zImage" --ramdisk "$work/inputs/rd.gz" --updater "$build/bin/updater" \
    --stage2 "$work/inputs/stage2" --grub-conf "$work/inputs/grub.conf" --grub-version 4 \
    --root-tar "$work/$1.tar" --no-progress
  # Roots of Debian packages, no system that authenticates: said so.
  "$tool" sign "$work/$1-patch" --key "$work/maker.key" --allow-no-trust-store
  "$tool" verify "$work/$1-patch" --trust "$work/trust.conf" --model ardo_x86_64_qn480 >/dev/null
}
create OLD 7.0 42000 1
create NEW 7.1 42218 2
rm -rf "$work/inputs" "$work/uris" "$work/installed" "$work/offered" "$work/sizes" "$work/versions" "$work/pairs" "$work/set" "$work/chosen" "$work/wanted" \
  "$work/wanted-files" "$work/missing"

# Into place: the old pair goes first, the new one appears whole.
for f in OLD NEW OLD.tar NEW.tar OLD-patch NEW-patch maker.key maker.pub maker.id trust.conf packages.tsv; do
  rm -rf "${out:?}/$f"
  [ -e "$work/$f" ] && mv "$work/$f" "$out/$f"
done
touch "$out/.complete"
ls -l "$out"
step "done"
echo "$out"
