#!/usr/bin/env bash
# Times `imagrex-cli export` against `qemu-img convert -O raw` on the same
# images (VDI, VHD, VMDK of a half-allocated disk), with `cat IMAGE` as the
# floor, side by side in one run. Prints medians and ratios.
#   bench/export.sh [SIZE_MIB] [RUNS]     (defaults: 1024 MiB, 5 runs)
size_mib=${1:-1024}
runs=${2:-5}
source "$(dirname "$0")/common.sh"

# Half allocated: 4 MiB of random data in every 8 MiB, so half of the VDI
# (1 MiB), VHD (2 MiB) and VMDK (64 KiB) blocks are stored.
truncate -s "${size_mib}M" disk.raw
for ((mib = 0; mib < size_mib; mib += 8)); do
    head -c 4M /dev/urandom | dd of=disk.raw bs=1M seek="$mib" conv=notrunc status=none
done
qemu-img convert -f raw -O vdi disk.raw disk.vdi
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
qemu-img convert -f raw -O vmdk disk.raw disk.vmdk
rm disk.raw
sync


printf '%-6s %10s %10s %10s %12s %12s\n' image cat_s qemu_s imagrex_s imagrex/qemu imagrex/cat
for image in disk.vdi disk.vhd disk.vmdk; do
    for ((i = 0; i < runs; i++)); do
        # The three commands in turn, so machine noise touches them alike.
        run_one "cat $image" sh -c "cat $image > /dev/null"
        rm -f out.raw out.img
        run_one "qemu $image" qemu-img convert -O raw "$image" out.raw
        rm -f out.raw
        run_one "imagrex $image" "$cli" export --quiet "$image" out.img
        rm -f out.img
    done
    c=$(median "cat $image")
    q=$(median "qemu $image")
    m=$(median "imagrex $image")
    printf '%-6s %10.3f %10.3f %10.3f %12.2f %12.2f\n' "${image#disk.}" "$c" "$q" "$m" \
        "$(ratio "$m" "$q")" "$(ratio "$m" "$c")"
done
echo "(${size_mib} MiB disks, half allocated; medians of $runs runs; lower ratios are better)"
