#!/usr/bin/env bash
# make-golden-listings.sh - writes the reader conformance suite's golden
# listings from The Sleuth Kit, never from imagrex itself.
#
# For each fixture volume of the table below it unpacks the fixture archive,
# converts the container to a raw disk with qemu-img, and writes
# tests/golden/tsk/<image stem>-<start sector>.tsk with
#
#   - a header line "# fls ... (The Sleuth Kit <version>)",
#   - the output of `fls -r -l -p -z UTC -f TYPE -o START` verbatim,
#   - one line "sha256<TAB><hash><TAB><address><TAB><path>" per live regular
#     file of that listing, the hash of what `icat -f TYPE -o START` gives for
#     the address.
#
# tests/fs/ReaderConformanceTest.cpp reads these files; its own table names
# the same image and start sector for each kind. Run it again after a fixture
# archive changes, and commit what changed under tests/golden/tsk.
#
# Usage: tests/golden/make-golden-listings.sh [--keep-work]
# Needs fls, icat (sleuthkit), qemu-img (qemu-utils), xz, tar, sha256sum.
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FIXTURES=$SCRIPT_DIR/../fixtures
OUT=$SCRIPT_DIR/tsk
export LC_ALL=C.UTF-8 TZ=UTC

# archive  image  start-sector  fls-type
VOLUMES=(
    "ntfs.tar.xz    ntfs-basic.vhd        2048   ntfs"
    "fat.tar.xz     fat12.vdi             2048   fat12"
    "fat.tar.xz     fat16.vhd             2048   fat16"
    "fat.tar.xz     fat32-rootmoved.vhd   2048   fat32"
    "exfat.tar.xz   exfat-basic.vhd       2048   exfat"
    "ext.tar.xz     ext-basic.vhd         2048   ext"
    "ext.tar.xz     ext-basic.vhd         174080 ext"
    "hfsplus.tar.xz hfsplus-basic.vhd     2048   hfs"
)

KEEP_WORK=0
[[ ${1:-} == --keep-work ]] && KEEP_WORK=1

for tool in fls icat qemu-img xz tar sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
TSK_VERSION=$(fls -V | sed -n 's/^The Sleuth Kit ver //p')

WORK=$(mktemp -d)
cleanup() { if [[ $KEEP_WORK == 1 ]]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

mkdir -p "$OUT"
for row in "${VOLUMES[@]}"; do
    read -r archive image start type <<<"$row"
    raw=$WORK/${image%.*}.raw
    if [[ ! -e $raw ]]; then
        tar -C "$WORK" -xJf "$FIXTURES/$archive" "$image" 2>/dev/null \
            || tar -C "$WORK" -xJf "$FIXTURES/$archive" "./$image"
        qemu-img convert -O raw "$WORK/$image" "$raw"
        rm -f "$WORK/$image"
    fi
    golden=$OUT/${image%.*}-$start.tsk
    echo "writing $golden" >&2
    {
        echo "# fls -r -l -p -z UTC -f $type -o $start $image (The Sleuth Kit $TSK_VERSION)"
        fls -r -l -p -z UTC -f "$type" -o "$start" "$raw" | tee "$WORK/fls.txt"
        # Live regular files: "r/r ADDRESS:<TAB>PATH<TAB>..." without the deleted mark.
        while IFS=$'\t' read -r head path _; do
            [[ $head =~ ^r/r\ ([0-9]+(-[0-9]+-[0-9]+)?):$ ]] || continue
            address=${BASH_REMATCH[1]}
            hash=$(icat -f "$type" -o "$start" "$raw" "$address" | sha256sum | cut -d' ' -f1)
            printf 'sha256\t%s\t%s\t%s\n' "$hash" "$address" "$path"
        done <"$WORK/fls.txt"
    } >"$golden.tmp"
    mv "$golden.tmp" "$golden"
done
