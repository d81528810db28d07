#!/usr/bin/env bash
# Times `imagrex-cli ls -r` and `recover --all` on a FAT32 volume of many
# files in a dynamic VHD against The Sleuth Kit (`fls -r -p` on the VHD and on
# the raw disk, `tsk_recover -a` on the raw disk), side by side in one run,
# with the peak memory of each. The volume is written with mtools (no mount).
#   bench/fat.sh [FILES] [RUNS]     (defaults: 100000 files, 3 runs)
files=${1:-100000}
runs=${2:-3}
source "$(dirname "$0")/common.sh"

# A 2 GiB disk with one FAT32 volume at sector 2048: FILES small files (a few
# hundred bytes to a few KiB) in folders of 1000, every tenth with a long
# name. (8.3 names for the rest: mtools takes minutes to find free short names
# for thousands of long ones in one folder.)
python3 - "$files" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = f"tree/D{i // 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    name = f"Long name of file {i:07d}.txt" if i % 10 == 0 else f"F{i:07d}.TXT"
    with open(f"{d}/{name}", "wb") as f:
        f.write((f"file {i} " * (20 + i % 300)).encode())
PY
truncate -s 2G disk.raw
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q disk.raw
mkfs.fat -F 32 --offset 2048 disk.raw $(((4194304 - 2048) / 2)) >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -s -i disk.raw@@$((2048 * 512)) tree/* ::/
rm -rf tree
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
sync

compare_ls_recover "$files" "$runs"
