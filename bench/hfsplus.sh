#!/usr/bin/env bash
# Times `imagrex-cli ls -r` and `recover --all` on an HFS+ volume of many files
# in a dynamic VHD against The Sleuth Kit (`fls -r -p` on the VHD and on the
# raw disk, `tsk_recover -e` on the raw disk), side by side in one run, with
# the peak memory of each. The volume is written by xorriso (the HFS+ partition
# of an ISO's Apple partition map) and copied into an MBR disk (type 0xAF).
#   bench/hfsplus.sh [FILES] [RUNS]     (defaults: 50000 files, 3 runs)
files=${1:-50000}
runs=${2:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/common.sh"
command -v xorriso >/dev/null || apt-get install -y -q xorriso >/dev/null

# FILES small files (a few hundred bytes to a few KiB) in folders of 1000.
mkdir -p src
fill_files src "$files"
xorriso -as mkisofs -hfsplus -V BENCH -o disk.iso src >/dev/null 2>&1
rm -rf src
read -r start sectors < <(python3 "$repo/tests/fixtures/make-hfsplus-fixtures.py" extract disk.iso volume.raw)
rm -f disk.iso
truncate -s $(((2048 + sectors + 2048) * 512)) disk.raw
printf 'label: dos\nstart=2048, size=%s, type=af\n' "$sectors" | sfdisk -q disk.raw
dd if=volume.raw of=disk.raw bs=512 seek=2048 conv=notrunc status=none
rm -f volume.raw
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
sync

for ((i = 0; i < runs; i++)); do
    cat disk.vhd disk.raw > /dev/null
    measure "imagrex ls (vhd)" "$cli" ls -r disk.vhd --volume 0
    measure "fls (vhd)" fls -r -p -o 2048 disk.vhd
    measure "fls (raw)" fls -r -p -o 2048 disk.raw
    rm -rf out1 out2
    measure "imagrex recover (vhd)" "$cli" recover --quiet disk.vhd --volume 0 --all --out out1
    measure "tsk_recover (raw)" tsk_recover -e -o 2048 disk.raw out2
    if [[ $i -eq 0 ]]; then
        listed=$("$cli" ls -r disk.vhd --volume 0 | wc -l)
        flsed=$(fls -r -p -o 2048 disk.raw | grep -vc $'\t\\$')
        written=$(find out1 -type f | wc -l)
        tsked=$(find out2 -type f -not -name '$*' | wc -l)
    fi
    rm -rf out1 out2
done
table "imagrex ls (vhd)" "fls (vhd)" "fls (raw)" "imagrex recover (vhd)" "tsk_recover (raw)"
tsk_ratios
printf 'entries listed: imagrex %d, fls %d; files written: imagrex %d, tsk_recover %d\n' "$listed" "$flsed" "$written" "$tsked"
printf 'ls peak memory per listed entry: %.0f bytes\n' "$(echo "${memory[imagrex ls (vhd)]} * 1024 / $listed" | bc -l)"
echo "($files files; best and median of $runs runs)"
