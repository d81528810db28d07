#!/usr/bin/env bash
# How long the scan page takes to open a folder of 100 000 files, list them
# on a label click and scroll to the end: the GUI test that drives it
# (ScanPage.AFolderOfAHundredThousandFilesOpensWithoutHoldingTheWindow) prints
# the three times, this script runs it RUNS times (default 5) and prints the
# best and the median of each, and whether the best stays within the bound
# the window should answer in (800 ms). Run it on a quiet machine: the figures
# are wall times of the GUI thread.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
runs=${RUNS:-5}
bound=800
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMAGREX_TESTS=ON >/dev/null
cmake --build build --target imagrex_gui_tests >/dev/null

declare -A times
for ((i = 0; i < runs; i++)); do
    line=$(TZ=UTC LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen build/tests/imagrex_gui_tests \
        --gtest_filter=ScanPage.AFolderOfAHundredThousandFilesOpensWithoutHoldingTheWindow | grep -m1 '^list timings:')
    # "list timings: click N ms, expand N ms, scroll N ms"
    for what in click expand scroll; do
        times[$what]+="$(sed -E "s/.*$what ([0-9]+) ms.*/\1/" <<<"$line") "
    done
done

status=0
printf '%-8s %8s %8s  (ms, %d runs)\n' step best median "$runs"
for what in click expand scroll; do
    sorted=$(tr ' ' '\n' <<<"${times[$what]}" | grep -v '^$' | sort -n)
    best=$(head -n 1 <<<"$sorted")
    median=$(awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' <<<"$sorted")
    note=""
    if ((best > bound)); then note="  over ${bound} ms"; status=1; fi
    printf '%-8s %8s %8s%s\n' "$what" "$best" "$median" "$note"
done
exit $status
