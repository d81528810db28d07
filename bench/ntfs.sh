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
truncate -s 1G disk.raw
printf 'label: dos\nstart=2048, type=7\n' | sfdisk -q disk.raw
dev=$(losetup -f --show -o $((2048 * 512)) --sizelimit $(((2097152 - 2048) * 512)) disk.raw)
mkntfs -Q -q "$dev"
mkdir -p mnt
ntfs-3g "$dev" mnt
python3 - "$files" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = f"mnt/folder{i // 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(f"{d}/file{i:06d}.txt", "wb") as f:
        f.write((f"file {i} " * (20 + i % 300)).encode())
PY
sync
umount mnt
losetup -d "$dev"
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
sync

compare_ls_recover "$files" "$runs"
