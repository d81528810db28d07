#!/usr/bin/env bash
# Times `imagrex-cli ls -r` and `recover --all` on an NTFS volume of many
# files in a dynamic VHD against The Sleuth Kit (`fls -r -p` on the VHD and on
# the raw disk, `tsk_recover -a` on the raw disk), side by side in one run,
# with the peak memory of each. Needs root (loop device and an ntfs-3g mount).
#   bench/ntfs.sh [FILES] [RUNS]     (defaults: 100000 files, 3 runs)
files=${1:-100000}
runs=${2:-3}
source "$(dirname "$0")/common.sh"
command -v mkntfs >/dev/null || apt-get install -y -q ntfs-3g >/dev/null

# A 1 GiB disk with one NTFS volume at sector 2048, filled through ntfs-3g:
# FILES small files (a few hundred bytes to a few KiB) in folders of 1000.
dev=$(partition_device)
mkntfs -Q -q "$dev"
mkdir -p mnt
ntfs-3g "$dev" mnt
fill_files mnt "$files"
finish_disk "$dev"

for ((i = 0; i < runs; i++)); do
    cat disk.vhd disk.raw > /dev/null
    measure "imagrex ls (vhd)" "$cli" ls -r disk.vhd --volume 0
    measure "fls (vhd)" fls -r -p -o 2048 disk.vhd
    measure "fls (raw)" fls -r -p -o 2048 disk.raw
    rm -rf out1 out2
    measure "imagrex recover (vhd)" "$cli" recover --quiet disk.vhd --volume 0 --all --out out1
    measure "tsk_recover (raw)" tsk_recover -a -o 2048 disk.raw out2
    rm -rf out1 out2
done
table "imagrex ls (vhd)" "fls (vhd)" "fls (raw)" "imagrex recover (vhd)" "tsk_recover (raw)"
tsk_ratios
echo "($files files; best of $runs runs)"
