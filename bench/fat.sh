#!/usr/bin/env bash
# Times `imagrex-cli ls -r` and `recover --all` on a FAT32 volume of many
# files in a dynamic VHD against The Sleuth Kit (`fls -r -p` on the VHD and on
# the raw disk, `tsk_recover -a` on the raw disk), side by side in one run,
# with the peak memory of each and that memory per entry.
#   bench/fat.sh [FILES] [TOTAL_MIB] [RUNS]   (defaults: 50000 files, 3072 MiB, 3 runs)
# The files hold random bytes (a seeded pool, so no two files are alike and
# nothing compresses), sizes from a few hundred bytes to a few MiB, in
# folders of 500 two levels deep. The disk is a sparse raw file: only what
# the files use is written. Needs about 3.5 x TOTAL_MIB of free space under
# BENCH_DIR (default /var/tmp): the source tree, the disk, its VHD and one
# recovered copy at a time. Needs root (a loop device for fsck.fat).
files=${1:-50000}
total_mib=${2:-3072}
runs=${3:-3}
source "$(dirname "$0")/common.sh"
export MTOOLS_SKIP_CHECK=1 # mkfs.fat's geometry is not the one mtools guesses

# The source tree: FILES files of varied sizes adding up to TOTAL_MIB.
python3 - "$files" "$total_mib" <<'PY'
import os, random, sys
n, total = int(sys.argv[1]), int(sys.argv[2]) << 20
rnd = random.Random(20240601)
# Mostly small files, some medium, a few large: weights of a typical user
# folder. Sizes are drawn, then scaled so that they add up to TOTAL_MIB.
sizes = []
for i in range(n):
    r = rnd.random()
    if r < 0.70:
        sizes.append(rnd.randint(200, 16 << 10))
    elif r < 0.97:
        sizes.append(rnd.randint(16 << 10, 512 << 10))
    else:
        sizes.append(rnd.randint(512 << 10, 8 << 20))
scale = total / sum(sizes)
sizes = [max(1, int(s * scale)) for s in sizes]
pool = rnd.randbytes(64 << 20)
for i, size in enumerate(sizes):
    d = "src/folder%03d/sub%02d" % (i // 5000, (i // 500) % 10)
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    head = b"file %06d " % i
    start = rnd.randrange(len(pool))
    with open("%s/file%06d.bin" % (d, i), "wb") as f:
        f.write(head[:size])
        left = size - len(head[:size])
        while left > 0:
            chunk = pool[start:start + left]
            f.write(chunk)
            left -= len(chunk)
            start = 0
PY
folders=$(find src -mindepth 1 -type d | wc -l)
src_bytes=$(find src -type f -printf '%s\n' | awk '{s += $1} END {print s}')

# A raw disk with one FAT32 volume at sector 2048, big enough for the files
# plus a tenth, with 4 KiB clusters, or smaller ones on a small volume so it
# keeps the 65525 clusters FAT32 needs; mtools copies the tree in.
vol_mib=$((total_mib + total_mib / 10 + files / 256 + 64))
spc=8
while ((spc > 1 && vol_mib * 2048 / spc < 66000)); do spc=$((spc / 2)); done
((vol_mib * 2048 / spc >= 66000)) || vol_mib=$((66000 / 2048 + 1))
truncate -s $(((vol_mib + 1) * 1024 * 1024)) disk.raw
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q disk.raw
mkfs.fat -F 32 -s "$spc" -i 5441fa32 -n BENCHFAT --offset 2048 -h 2048 disk.raw $((vol_mib * 1024)) >/dev/null
start=$(date +%s.%N)
mcopy -s -m -i disk.raw@@1M src/* ::/
echo "mcopy -s of $files files: $(echo "$(date +%s.%N) - $start" | bc -l | xargs printf '%.1f') s" >&2
# The volume holds exactly the tree: fsck.fat finds nothing (through a
# read-only loop device over the partition), fls lists every file and
# folder, and tsk_recover (below) gives back the same bytes.
dev=$(losetup -r -f --show -o $((2048 * 512)) --sizelimit $((vol_mib * 1024 * 1024)) disk.raw)
rc=0
fsck.fat -n "$dev" >fsck.txt 2>&1 || rc=$?
losetup -d "$dev"
if ((rc != 0)); then echo "fsck.fat found problems on the generated volume: $(tail -n 3 fsck.txt)" >&2; exit 1; fi
fls -r -p -o 2048 disk.raw > fls.txt
listed=$(grep -v -E '^[vV]/[vV] ' fls.txt | grep -c -v '(Volume Label Entry)$')
if [[ $listed -ne $((files + folders)) ]]; then
    echo "fls lists $listed entries, expected $((files + folders))" >&2
    exit 1
fi
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
sync
fls_vhd=1
fls -o 2048 disk.vhd >/dev/null 2>&1 || fls_vhd=0   # The Sleuth Kit may be built without VHD

# Can imagrex read the volume? (Before its FAT reader exists, it says no.)
imagrex=1
if ! "$cli" ls disk.vhd --volume 0 >/dev/null 2>imagrex-error.txt; then
    imagrex=0
    echo "imagrex-cli cannot list the volume yet: $(head -n 1 imagrex-error.txt)" >&2
fi

# check_tree DIR NAME: DIR must hold the source tree, byte for byte.
check_tree() {
    if ! diff -r -q src "$1" >diff.txt 2>&1; then
        echo "$2 did not give back the volume's files: $(head -n 3 diff.txt)" >&2
        exit 1
    fi
}
for ((i = 0; i < runs; i++)); do
    cat disk.vhd disk.raw > /dev/null
    if ((imagrex)); then measure "imagrex ls (vhd)" "$cli" ls -r disk.vhd --volume 0; fi
    if ((fls_vhd)); then measure "fls (vhd)" fls -r -p -o 2048 disk.vhd; fi
    measure "fls (raw)" fls -r -p -o 2048 disk.raw
    rm -rf out1 out2
    if ((imagrex)); then
        measure "imagrex recover (vhd)" "$cli" recover --quiet disk.vhd --volume 0 --all --out out1
        ((i == 0)) && check_tree out1 "imagrex-cli recover"
        rm -rf out1
    fi
    measure "tsk_recover (raw)" tsk_recover -a -o 2048 disk.raw out2
    ((i == 0)) && check_tree out2 "tsk_recover"
    rm -rf out2
done
entries=$((files + folders))
printf '%-24s %9s %9s %9s %11s %11s\n' what best_s median_s cpu_s peak_MiB bytes/entry
for name in "imagrex ls (vhd)" "fls (vhd)" "fls (raw)" "imagrex recover (vhd)" "tsk_recover (raw)"; do
    [[ -n "${times[$name]:-}" ]] || continue
    printf '%-24s %9.3f %9.3f %9.3f %11.1f %11.0f\n' "$name" "$(best "$name")" "$(median "$name")" \
        "${cpu[$name]}" "$(echo "${memory[$name]} / 1024" | bc -l)" "$(echo "${memory[$name]} * 1024 / $entries" | bc -l)"
done
if ((imagrex)); then
    printf 'ls: imagrex/fls(raw) %.2f' "$(ratio "$(best "imagrex ls (vhd)")" "$(best "fls (raw)")")"
    if ((fls_vhd)); then printf ', imagrex/fls(vhd) %.2f' "$(ratio "$(best "imagrex ls (vhd)")" "$(best "fls (vhd)")")"; fi
    printf '; recover: imagrex/tsk_recover %.2f (cpu %.2f); memory: imagrex/fls %.2f\n' \
        "$(ratio "$(best "imagrex recover (vhd)")" "$(best "tsk_recover (raw)")")" \
        "$(ratio "${cpu[imagrex recover (vhd)]}" "${cpu[tsk_recover (raw)]}")" \
        "$(ratio "${memory[imagrex ls (vhd)]}" "${memory[fls (raw)]}")"
else
    echo "imagrex: not measured (it cannot read FAT volumes yet)"
fi
echo "($files files in $folders folders, $src_bytes bytes of data, volume $vol_mib MiB with $((spc * 512))-byte clusters; best and median of $runs runs)"
