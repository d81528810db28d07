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

for ((i = 0; i < runs; i++)); do
    cat disk.vhd disk.raw > /dev/null
    measure "imagrex ls (vhd)" "$cli" ls -r disk.vhd --volume 0
    measure "fls (vhd)" fls -f exfat -r -p -o 2048 disk.vhd
    measure "fls (raw)" fls -f exfat -r -p -o 2048 disk.raw
    rm -rf out1 out2
    measure "imagrex recover (vhd)" "$cli" recover --quiet disk.vhd --volume 0 --all --out out1
    measure "tsk_recover (raw)" tsk_recover -f exfat -a -o 2048 disk.raw out2
    if [[ $i -eq 0 ]]; then
        listed=$("$cli" ls -r disk.vhd --volume 0 | wc -l)
        flsed=$(fls -f exfat -r -p -o 2048 disk.raw | wc -l)
        written=$(find out1 -type f | wc -l)
        tsked=$(find out2 -type f | wc -l)
    fi
    rm -rf out1 out2
done
table "imagrex ls (vhd)" "fls (vhd)" "fls (raw)" "imagrex recover (vhd)" "tsk_recover (raw)"
tsk_ratios
printf 'entries listed: imagrex %d, fls %d; files written: imagrex %d, tsk_recover %d\n' "$listed" "$flsed" "$written" "$tsked"
printf 'ls peak memory per listed entry: %.0f bytes\n' "$(echo "${memory[imagrex ls (vhd)]} * 1024 / $listed" | bc -l)"
echo "($files files; best and median of $runs runs)"
