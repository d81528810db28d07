#!/usr/bin/env bash
# Times `imagrex-cli ls -r` and `recover --all` on an ext4 volume of many
# files in a dynamic VHD against The Sleuth Kit (`fls -f ext4 -r -p` on the
# VHD and on the raw disk, `tsk_recover -f ext4 -a` on the raw disk), side by
# side in one run, with the peak memory of each. Needs root (loop device and
# a kernel mount).
#   bench/ext.sh [FILES] [RUNS]     (defaults: 100000 files, 3 runs)
files=${1:-100000}
runs=${2:-3}
source "$(dirname "$0")/common.sh"

# A 1 GiB disk with one ext4 volume (mke2fs defaults: 4 KiB blocks, 64bit,
# extents, htree) at sector 2048, filled through the kernel: FILES small
# files (a few hundred bytes to a few KiB) in folders of 1000, and one folder
# in ten deleted again.
dev=$(partition_device 83)
mke2fs -q -F -t ext4 -N $((files + 20000)) "$dev"
mkdir -p mnt
mount "$dev" mnt
fill_files mnt "$files"
for ((k = 0; k * 1000 < files; k += 10)); do rm -r "mnt/$(printf 'folder%04d' "$k")"; done
finish_disk "$dev"

compare_with_tsk ext4 "$files" "$runs"
