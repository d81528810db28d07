#!/usr/bin/env bash
# Times the sector scan (`imagrex-cli volumes --advanced`) of a disk image
# against The Sleuth Kit's sigfind looking for the boot signature over the raw
# form of the same disk, with `cat` of the raw disk as the floor, side by side
# in one run. Prints the best times and their ratios.
#   bench/volscan.sh [SIZE_GIB] [RUNS]     (defaults: 4 GiB, 3 runs)
size_gib=${1:-4}
runs=${2:-3}
source "$(dirname "$0")/common.sh"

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
# Data everywhere but on the volumes: from 512 MiB to 512 MiB before the end,
# leaving out the FAT32 volume in the middle.
for ((mib = 512; mib < size_gib * 1024 - 512; mib += 16)); do
    ((mib >= size_gib * 512 && mib < size_gib * 512 + 128)) && continue
    head -c 4M /dev/urandom | dd of=disk.raw bs=1M seek="$mib" conv=notrunc status=none
done
qemu-img convert -f raw -O vdi disk.raw disk.vdi
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
sync


for ((i = 0; i < runs; i++)); do
    run_one cat sh -c "cat disk.raw > /dev/null"
    run_one sigfind sigfind -b 512 -o 510 -l AA55 disk.raw
    run_one vdi "$cli" volumes --quiet --advanced disk.vdi
    run_one vhd "$cli" volumes --quiet --advanced disk.vhd
done
c=$(best "cat")
s=$(best "sigfind")
printf '%-22s %9s %12s %12s\n' what seconds vs_sigfind vs_cat
printf '%-22s %9.3f %12s %12s\n' "cat disk.raw" "$c" - -
printf '%-22s %9.3f %12s %12.2f\n' "sigfind (raw)" "$s" - "$(ratio "$s" "$c")"
for kind in vdi vhd; do
    m=$(best "$kind")
    printf '%-22s %9.3f %12.2f %12.2f\n' "imagrex advanced ($kind)" "$m" "$(ratio "$m" "$s")" "$(ratio "$m" "$c")"
done
echo "(${size_gib} GiB disk; best of $runs runs; lower ratios are better)"
echo "volumes found (vdi):"
"$cli" volumes --quiet --advanced disk.vdi
