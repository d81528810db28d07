# Shared by the benchmark scripts: build the command-line tool, make a work
# folder, time commands and take medians. Source it from a bench script.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target imagrex-cli >/dev/null
cli=$PWD/build/src/cli/imagrex-cli

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/imagrex-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

declare -A times
# run_one NAME COMMAND...: runs the command once and adds its wall time to NAME.
run_one() {
    local name=$1; shift
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true # sigfind ends with status 1 at the end of the file
    end=$(date +%s.%N)
    times[$name]+="$(echo "$end - $start" | bc -l) "
}
# best NAME: the shortest of NAME's times. Kernel-side noise (write-back of
# other files, I/O pressure from neighbours) only ever adds time, so the best
# run is the steadiest figure on a shared machine; median NAME is given too.
best() { echo "${times[$1]}" | tr ' ' '\n' | grep -v '^$' | sort -g | head -n 1; }
# median NAME: the median of NAME's times.
median() { echo "${times[$1]}" | tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "$1 / $2" | bc -l; }
declare -A memory cpu
# measure NAME COMMAND...: runs the command once and adds its wall time to
# NAME; keeps NAME's highest peak memory (KiB, memory[NAME]) and lowest CPU
# time, user + system (cpu[NAME]): writing many files depends on the disk's
# write-back, the CPU time much less so.
measure() {
    local name=$1; shift
    local start end
    sync
    start=$(date +%s.%N)
    local status=0
    /usr/bin/time -f '%M %U %S' -o usage.txt "$@" >/dev/null 2>errors.txt || status=$?
    # imagrex-cli recover ends with 3 when some files were damaged: not a failure of the run.
    if ((status != 0 && status != 3)); then echo "bench: $name ended with status $status: $(head -c 300 errors.txt)" >&2; fi
    end=$(date +%s.%N)
    times[$name]+="$(echo "$end - $start" | bc -l) "
    read -r peak user system < <(tail -n 1 usage.txt) # after "Command exited with ..." when it failed
    if [[ -z "${memory[$name]:-}" ]] || ((peak > memory[$name])); then memory[$name]=$peak; fi
    local used
    used=$(echo "$user + $system" | bc -l)
    if [[ -z "${cpu[$name]:-}" ]] || (($(echo "$used < ${cpu[$name]}" | bc -l))); then cpu[$name]=$used; fi
}
# table NAME...: best and median wall time, least CPU time and peak memory of each.
table() {
    printf '%-24s %9s %9s %9s %11s\n' what best_s median_s cpu_s peak_MiB
    local name
    for name in "$@"; do
        printf '%-24s %9.3f %9.3f %9.3f %11.1f\n' "$name" "$(best "$name")" "$(median "$name")" "${cpu[$name]}" \
            "$(echo "${memory[$name]} / 1024" | bc -l)"
    done
}

# partition_device [TYPE]: makes disk.raw, a 1 GiB disk with one partition
# at sector 2048 to its end (MBR partition type TYPE, 7 unless given), and
# prints the loop device that covers that partition.
partition_device() {
    truncate -s 1G disk.raw
    printf 'label: dos\nstart=2048, type=%s\n' "${1:-7}" | sfdisk -q disk.raw
    losetup -f --show -o $((2048 * 512)) --sizelimit $(((2097152 - 2048) * 512)) disk.raw
}
# fill_files FOLDER COUNT: COUNT small files (a few hundred bytes to a few
# KiB) in subfolders of 1000, folderNNNN/fileNNNNNN.txt.
fill_files() {
    python3 - "$1" "$2" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = f"{root}/folder{i // 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(f"{d}/file{i:06d}.txt", "wb") as f:
        f.write((f"file {i} " * (20 + i % 300)).encode())
PY
}
# finish_disk DEVICE: unmounts mnt, frees the loop device and makes disk.vhd
# (a dynamic VHD) of disk.raw.
finish_disk() {
    sync
    umount mnt
    losetup -d "$1"
    qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
    sync
}
# tsk_ratios: the times of imagrex's ls and recover over those of fls and
# tsk_recover (best runs; recover's CPU time too).
tsk_ratios() {
    printf 'ls: imagrex/fls(vhd) %.2f, imagrex/fls(raw) %.2f; recover: imagrex/tsk_recover %.2f (cpu %.2f)\n' \
        "$(ratio "$(best "imagrex ls (vhd)")" "$(best "fls (vhd)")")" \
        "$(ratio "$(best "imagrex ls (vhd)")" "$(best "fls (raw)")")" \
        "$(ratio "$(best "imagrex recover (vhd)")" "$(best "tsk_recover (raw)")")" \
        "$(ratio "${cpu[imagrex recover (vhd)]}" "${cpu[tsk_recover (raw)]}")"
}
# compare_with_tsk FSTYPE FILES RUNS: times imagrex-cli's ls -r and recover
# --all on volume 0 of disk.vhd against fls -f FSTYPE -r -p (on the VHD and
# on disk.raw) and tsk_recover -f FSTYPE -a, side by side, RUNS times, and
# prints the table, the ratios, the counts and the memory per entry. Both
# recoveries write into a RAM-backed folder and take turns going first: on a
# disk, creating 100,000 files costs the kernel anything from 3 to 30 seconds
# from one run to the next, which would swamp what the tools themselves do.
compare_with_tsk() {
    local fs=$1 files=$2 runs=$3 i listed flsed written tsked
    mkdir -p outputs
    mount -t tmpfs -o size=8g tmpfs outputs
    trap 'umount -q "$work/outputs" 2>/dev/null; rm -rf "$work"' EXIT
    recover_imagrex() { measure "imagrex recover (vhd)" "$cli" recover --quiet disk.vhd --volume 0 --all --out outputs/out1; }
    recover_tsk() { measure "tsk_recover (raw)" tsk_recover -f "$fs" -a -o 2048 disk.raw outputs/out2; }
    for ((i = 0; i < runs; i++)); do
        cat disk.vhd disk.raw > /dev/null
        measure "imagrex ls (vhd)" "$cli" ls -r disk.vhd --volume 0
        measure "fls (vhd)" fls -f "$fs" -r -p -o 2048 disk.vhd
        measure "fls (raw)" fls -f "$fs" -r -p -o 2048 disk.raw
        rm -rf outputs/out1 outputs/out2
        if ((i % 2 == 0)); then recover_imagrex; recover_tsk; else recover_tsk; recover_imagrex; fi
        if [[ $i -eq 0 ]]; then
            listed=$("$cli" ls -r disk.vhd --volume 0 | wc -l)
            flsed=$(fls -f "$fs" -r -p -o 2048 disk.raw | wc -l)
            written=$(find outputs/out1 -type f | wc -l)
            tsked=$(find outputs/out2 -type f | wc -l)
        fi
        rm -rf outputs/out1 outputs/out2
    done
    umount outputs
    table "imagrex ls (vhd)" "fls (vhd)" "fls (raw)" "imagrex recover (vhd)" "tsk_recover (raw)"
    tsk_ratios
    printf 'entries listed: imagrex %d, fls %d; files written: imagrex %d, tsk_recover %d\n' "$listed" "$flsed" "$written" "$tsked"
    printf 'ls peak memory per listed entry: %.0f bytes\n' "$(echo "${memory[imagrex ls (vhd)]} * 1024 / $listed" | bc -l)"
    echo "($files files; best and median of $runs runs; recoveries into RAM)"
}
