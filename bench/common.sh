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
# Wall time, peak memory and CPU time (user + system): writing 100,000 files
# depends on the disk's write-back, the CPU time much less so.
measure() { # name command...
    local name=$1; shift
    local start end
    sync
    start=$(date +%s.%N)
    /usr/bin/time -f '%M %U %S' -o usage.txt "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    times[$name]+="$(echo "$end - $start" | bc -l) "
    read -r peak user system < usage.txt
    memory[$name]=$peak
    local used
    used=$(echo "$user + $system" | bc -l)
    if [[ -z "${cpu[$name]:-}" ]] || (($(echo "$used < ${cpu[$name]}" | bc -l))); then cpu[$name]=$used; fi
}

# compare_ls_recover FILES RUNS: lists and recovers the volume at sector 2048
# of disk.vhd (and of the same disk as disk.raw) RUNS times with imagrex, fls
# and tsk_recover, then prints the table of the best runs and their ratios.
compare_ls_recover() {
    for ((i = 0; i < $2; i++)); do
        cat disk.vhd disk.raw > /dev/null
        measure "imagrex ls (vhd)" "$cli" ls -r disk.vhd --volume 0
        measure "fls (vhd)" fls -r -p -o 2048 disk.vhd
        measure "fls (raw)" fls -r -p -o 2048 disk.raw
        rm -rf out1 out2
        measure "imagrex recover (vhd)" "$cli" recover --quiet disk.vhd --volume 0 --all --out out1
        measure "tsk_recover (raw)" tsk_recover -a -o 2048 disk.raw out2
        rm -rf out1 out2
    done
    printf '%-24s %9s %9s %11s\n' what seconds cpu_s peak_MiB
    for name in "imagrex ls (vhd)" "fls (vhd)" "fls (raw)" "imagrex recover (vhd)" "tsk_recover (raw)"; do
        printf '%-24s %9.3f %9.3f %11.1f\n' "$name" "$(best "$name")" "${cpu[$name]}" "$(echo "${memory[$name]} / 1024" | bc -l)"
    done
    printf 'ls: imagrex/fls(vhd) %.2f, imagrex/fls(raw) %.2f; recover: imagrex/tsk_recover %.2f (cpu %.2f)\n' \
        "$(ratio "$(best "imagrex ls (vhd)")" "$(best "fls (vhd)")")" \
        "$(ratio "$(best "imagrex ls (vhd)")" "$(best "fls (raw)")")" \
        "$(ratio "$(best "imagrex recover (vhd)")" "$(best "tsk_recover (raw)")")" \
        "$(ratio "${cpu[imagrex recover (vhd)]}" "${cpu[tsk_recover (raw)]}")"
    echo "($1 files; best of $2 runs)"
}
