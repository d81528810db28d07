#!/usr/bin/env bash
# Times `imagrex-cli ls -r` and `recover --all` on an exFAT volume of many
# files in a dynamic VHD against The Sleuth Kit (`fls -f exfat -r -p` on the
# VHD and on the raw disk, `tsk_recover -f exfat -a` on the raw disk), side by
# side in one run, with the peak memory of each. Needs root (loop device and
# an exfat-fuse mount).
#   bench/exfat.sh [FILES] [RUNS]     (defaults: 50000 files, 3 runs)
files=${1:-50000}
runs=${2:-3}
source "$(dirname "$0")/common.sh"
command -v mkfs.exfat >/dev/null || apt-get install -y -q exfatprogs >/dev/null
command -v mount.exfat-fuse >/dev/null || apt-get install -y -q exfat-fuse >/dev/null

# A 1 GiB disk with one exFAT volume (4 KiB clusters) at sector 2048, filled
# through exfat-fuse: FILES small files (a few hundred bytes to a few KiB) in
# folders of 1000, and one folder in ten deleted again.
dev=$(partition_device)
mkfs.exfat -c 4096 "$dev" >/dev/null
mkdir -p mnt
mount.exfat-fuse "$dev" mnt
fill_files mnt "$files"
for ((k = 0; k * 1000 < files; k += 10)); do rm -r "mnt/$(printf 'folder%04d' "$k")"; done
finish_disk "$dev"

compare_with_tsk exfat "$files" "$runs"
