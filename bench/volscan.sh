#!/usr/bin/env bash
# Times the sector scan (`imagrex-cli volumes --advanced`) of a disk image
# against The Sleuth Kit's sigfind looking for the boot signature over the raw
# form of the same disk, with `cat` of the raw disk as the floor, side by side
# in one run. Prints medians and ratios.
#   bench/volscan.sh [SIZE_GIB] [RUNS]     (defaults: 4 GiB, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
size_gib=${1:-4}
runs=${2:-3}

scripts/install-deps.sh bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target imagrex-cli >/dev/null
cli=$PWD/build/src/cli/imagrex-cli

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/imagrex-volscan.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A disk with a few real volumes and a quarter of its space filled with data.
truncate -s "${size_gib}G" disk.raw
sectors=$((size_gib * 1024 * 1024 * 2))
mkvol() { # start_sector size_mib mkfs...
    local start=$1 mib=$2; shift 2
    local dev
    dev=$(losetup -f --show -o $((start * 512)) --sizelimit $((mib * 1024 * 1024)) disk.raw)
    "$@" "$dev" >/dev/null 2>&1 || true
    losetup -d "$dev"
}
if command -v mkntfs >/dev/null && losetup -f >/dev/null 2>&1; then
    mkvol 2048 256 mkntfs -Q -q
    mkvol $((sectors / 2)) 128 mkfs.fat -F 32
    mkvol $((sectors - 300 * 2048)) 256 mkfs.ext4 -q
fi
for ((mib = 512; mib < size_gib * 1024 - 512; mib += 16)); do
    head -c 4M /dev/urandom | dd of=disk.raw bs=1M seek="$mib" conv=notrunc status=none
done
qemu-img convert -f raw -O vdi disk.raw disk.vdi
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
sync

now() { date +%s.%N; }
declare -A times
run_one() { # name command...
    local name=$1; shift
    local start end
    start=$(now)
    "$@" >/dev/null 2>&1
    end=$(now)
    times[$name]+="$(echo "$end - $start" | bc -l) "
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for ((i = 0; i < runs; i++)); do
    run_one cat sh -c "cat disk.raw > /dev/null"
    run_one sigfind sigfind -b 512 -o 510 -l AA55 disk.raw
    run_one vdi "$cli" volumes --quiet --advanced disk.vdi
    run_one vhd "$cli" volumes --quiet --advanced disk.vhd
done
c=$(echo "${times[cat]}" | median)
s=$(echo "${times[sigfind]}" | median)
printf '%-22s %9s %12s %12s\n' what seconds vs_sigfind vs_cat
printf '%-22s %9.3f %12s %12s\n' "cat disk.raw" "$c" - -
printf '%-22s %9.3f %12s %12.2f\n' "sigfind (raw)" "$s" - "$(echo "$s / $c" | bc -l)"
for kind in vdi vhd; do
    m=$(echo "${times[$kind]}" | median)
    printf '%-22s %9.3f %12.2f %12.2f\n' "imagrex advanced ($kind)" "$m" "$(echo "$m / $s" | bc -l)" "$(echo "$m / $c" | bc -l)"
done
echo "(${size_gib} GiB disk; medians of $runs runs; lower ratios are better)"
echo "volumes found (vdi):"
"$cli" volumes --quiet --advanced disk.vdi
