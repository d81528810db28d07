#!/usr/bin/env bash
# Times `imagrex-cli export` against `qemu-img convert -O raw` on the same
# images (VDI, VHD, VMDK, streamOptimized VMDK, QCOW2, VHDX of a
# half-allocated disk), with `cat IMAGE` as the floor, side by side in one
# run. Prints the best times and their ratios.
#   bench/export.sh [SIZE_MIB] [RUNS]     (defaults: 1024 MiB, 5 runs)
size_mib=${1:-1024}
runs=${2:-5}
source "$(dirname "$0")/common.sh"

# Half allocated: 4 MiB of random data in every 8 MiB, so half of the VDI
# (1 MiB), VHD (2 MiB), VMDK (64 KiB) and VHDX (1 MiB, the smallest it
# allows; qemu-img would pick 8 MiB) blocks and QCOW2 (64 KiB) clusters are
# stored.
truncate -s "${size_mib}M" disk.raw
for ((mib = 0; mib < size_mib; mib += 8)); do
    head -c 4M /dev/urandom | dd of=disk.raw bs=1M seek="$mib" conv=notrunc status=none
done
qemu-img convert -f raw -O vdi disk.raw disk.vdi
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
qemu-img convert -f raw -O vmdk disk.raw disk.vmdk
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized disk.raw disk.stream.vmdk
qemu-img convert -f raw -O qcow2 disk.raw disk.qcow2
qemu-img convert -f raw -O vhdx -o block_size=1M disk.raw disk.vhdx
rm disk.raw
sync


# qemu-img convert does not flush its output by default (cache mode
# "unsafe"); imagrex-cli flushes before it calls the image saved, so qemu-img
# with "-t writeback" (flush at the end) is timed as well.
printf '%-12s %8s %8s %10s %9s %10s %10s %10s\n' image cat_s qemu_s qemu_wb_s imagrex_s vs_qemu vs_qemu_wb vs_cat
for image in disk.vdi disk.vhd disk.vmdk disk.stream.vmdk disk.qcow2 disk.vhdx; do
    for ((i = 0; i < runs; i++)); do
        # The commands in turn, each after a sync and with the image in the
        # page cache (qemu-img's VMDK driver leaves it evicted), so machine
        # noise, write-back and cache state touch them alike.
        warm() { sync; cat "$image" > /dev/null; }
        warm
        run_one "cat $image" sh -c "cat $image > /dev/null"
        rm -f out.raw out.img; warm
        run_one "qemu $image" qemu-img convert -O raw "$image" out.raw
        rm -f out.raw; warm
        run_one "qemuwb $image" qemu-img convert -t writeback -O raw "$image" out.raw
        rm -f out.raw; warm
        run_one "imagrex $image" "$cli" export --quiet "$image" out.img
        rm -f out.img
    done
    c=$(best "cat $image")
    q=$(best "qemu $image")
    w=$(best "qemuwb $image")
    m=$(best "imagrex $image")
    printf '%-12s %8.3f %8.3f %10.3f %9.3f %10.2f %10.2f %10.2f\n' "${image#disk.}" "$c" "$q" "$w" "$m" \
        "$(ratio "$m" "$q")" "$(ratio "$m" "$w")" "$(ratio "$m" "$c")"
done
echo "(${size_mib} MiB disks, half allocated; best of $runs runs; ratios below 1 mean imagrex-cli is faster)"
