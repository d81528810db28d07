#!/usr/bin/env bash
# Times `imagrex-cli export` against `qemu-img convert -O raw` on the same
# images (VDI, VHD, VMDK of a half-allocated disk), with `cat IMAGE` as the
# floor, side by side in one run. Prints medians and ratios.
#   bench/export.sh [SIZE_MIB] [RUNS]     (defaults: 1024 MiB, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-5}

scripts/install-deps.sh bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target imagrex-cli >/dev/null
cli=$PWD/build/src/cli/imagrex-cli

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/imagrex-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Half allocated: 4 MiB of random data in every 8 MiB, so half of the VDI
# (1 MiB), VHD (2 MiB) and VMDK (64 KiB) blocks are stored.
truncate -s "${size_mib}M" disk.raw
for ((mib = 0; mib < size_mib; mib += 8)); do
    head -c 4M /dev/urandom | dd of=disk.raw bs=1M seek="$mib" conv=notrunc status=none
done
qemu-img convert -f raw -O vdi disk.raw disk.vdi
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
qemu-img convert -f raw -O vmdk disk.raw disk.vmdk
rm disk.raw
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

printf '%-6s %10s %10s %10s %12s %12s\n' image cat_s qemu_s imagrex_s imagrex/qemu imagrex/cat
for image in disk.vdi disk.vhd disk.vmdk; do
    for ((i = 0; i < runs; i++)); do
        # The three commands in turn, so machine noise touches them alike.
        run_one "cat $image" sh -c "cat $image > /dev/null"
        rm -f out.raw out.img
        run_one "qemu $image" qemu-img convert -O raw "$image" out.raw
        rm -f out.raw
        run_one "imagrex $image" "$cli" export --quiet "$image" out.img
        rm -f out.img
    done
    c=$(echo "${times[cat $image]}" | median)
    q=$(echo "${times[qemu $image]}" | median)
    m=$(echo "${times[imagrex $image]}" | median)
    printf '%-6s %10.3f %10.3f %10.3f %12.2f %12.2f\n' "${image#disk.}" "$c" "$q" "$m" \
        "$(echo "$m / $q" | bc -l)" "$(echo "$m / $c" | bc -l)"
done
echo "(${size_mib} MiB disks, half allocated; medians of $runs runs; lower ratios are better)"
