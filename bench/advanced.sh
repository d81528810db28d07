#!/usr/bin/env bash
# Times the Advanced mode's passes over a whole FAT32 volume against `cat` of
# the same volume, the floor of any pass that reads every byte once, side by
# side in one run:
#   candidates              the search for FAT starts (a FAT32 volume has two,
#                           so the search for a third reads to the volume's end)
#   advanced scan           that search, the scan of every 32-byte slot and the
#                           folders parsed from what it found (`search` for a
#                           name no entry has, so no output is written)
#   ls -r --mode advanced   the same and every entry printed
# The slot scan's own share is the advanced scan less the candidate search.
# The volume (VOLUME_MIB, default 2048) is filled with FILES files of random
# bytes through mtools and then formatted again, so every old entry is found
# by the scan alone. It lies in a fixed VHD (the raw volume and a footer), so
# `cat` reads the same bytes. Page cache warm for all.
#   bench/advanced.sh [VOLUME_MIB] [FILES] [RUNS]   (defaults: 2048, 20000, 3)
volume_mib=${1:-2048}
files=${2:-20000}
runs=${3:-3}
source "$(dirname "$0")/common.sh"
export MTOOLS_SKIP_CHECK=1

python3 - "$files" "$((volume_mib / 2))" <<'PY'
import os, random, sys
n, total = int(sys.argv[1]), int(sys.argv[2]) << 20
rnd = random.Random(20241210)
pool = rnd.randbytes(32 << 20)
each = total // n
for i in range(n):
    d = "src/folder%02d/sub%02d" % (i // 2000, (i // 200) % 10)
    if i % 200 == 0:
        os.makedirs(d, exist_ok=True)
    start = rnd.randrange(len(pool) - each)
    with open("%s/file%06d.bin" % (d, i), "wb") as f:
        f.write(pool[start:start + each])
PY
truncate -s "${volume_mib}M" vol.raw
mkfs.fat -F 32 -s 8 -n BENCH vol.raw >/dev/null
(cd src && mcopy -s -i ../vol.raw ./* ::/)
mkfs.fat -F 32 -s 8 -n BENCH vol.raw >/dev/null
qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on vol.raw sparse.vhd
# Every byte on the disk, as a real image's: no holes the kernel fills with zeros.
cp --sparse=never sparse.vhd disk.vhd
rm -rf src vol.raw sparse.vhd
cat disk.vhd >/dev/null

entries=$("$cli" ls -r disk.vhd --volume 0 --mode advanced | wc -l)
for ((i = 0; i < runs; i++)); do
    measure cat cat disk.vhd
    measure candidates "$cli" candidates disk.vhd --volume 0
    measure advanced_scan "$cli" search disk.vhd --volume 0 --mode advanced 'no entry has this name'
    measure advanced_ls "$cli" ls -r disk.vhd --volume 0 --mode advanced
done
echo "volume ${volume_mib} MiB, ${files} files written before the format, ${entries} entries found"
table cat candidates advanced_scan advanced_ls
printf 'candidate search / cat:       %.2f\n' "$(ratio "$(best candidates)" "$(best cat)")"
printf 'slot scan and folders / cat:  %.2f\n' "$(ratio "$(echo "$(best advanced_scan) - $(best candidates)" | bc -l)" "$(best cat)")"
printf 'whole advanced scan / cat:    %.2f\n' "$(ratio "$(best advanced_scan)" "$(best cat)")"
printf 'advanced ls -r / cat:         %.2f\n' "$(ratio "$(best advanced_ls)" "$(best cat)")"
