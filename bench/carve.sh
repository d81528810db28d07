#!/usr/bin/env bash
# Carves a disk of random bytes with a few hundred files planted at sector
# starts, side by side with foremost and photorec (the same file types),
# and counts the planted files each gives back byte for byte.
#   bench/carve.sh [DISK_MIB] [FILES] [RUNS]   (defaults: 2048 MiB, 300 files, 1 run)
# The planted files: JPEG, PNG, GIF and BMP made by ImageMagick, PDFs,
# ZIP archives and WAV sounds, each one different. The disk is a fixed VHD
# (the raw bytes and a footer), so all three read the same bytes.
disk_mib=${1:-2048}
files=${2:-300}
runs=${3:-1}
source "$(dirname "$0")/common.sh"

mkdir -p planted
per=$((files / 7 + 1))
for ((i = 0; i < per; i++)); do
    convert -seed "$i" -size $((200 + i))x$((150 + i % 50)) plasma:fractal -strip -quality 85 "planted/p$i.jpg"
    convert -size $((120 + i))x90 gradient:"rgb($((i * 7 % 255)),20,90)"-"rgb(20,$((i * 13 % 255)),200)" -strip \
        -define png:exclude-chunks=date,time "planted/g$i.png"
    convert -size $((80 + i))x60 xc:"rgb($((i * 5 % 255)),120,40)" -fill white -draw "circle 30,30 $((10 + i % 20)),30" -strip "planted/c$i.gif"
    convert -size $((64 + i))x48 gradient:yellow-"rgb($((i * 3 % 255)),0,0)" -strip BMP3:"planted/b$i.bmp"
done
python3 - "$per" <<'PY'
import math, os, struct, sys, zipfile, random
per = int(sys.argv[1])
rnd = random.Random(5)
for i in range(per):
    # A small PDF of one page.
    stream = b"BT /F1 12 Tf 20 100 Td (file %d) Tj ET" % i
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
            b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream)]
    out = bytearray(b"%PDF-1.4\n"); offs = []
    for n, body in enumerate(objs, 1):
        offs.append(len(out)); out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    x = len(out)
    out += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
    out += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
    open("planted/d%d.pdf" % i, "wb").write(out)
    with zipfile.ZipFile("planted/z%d.zip" % i, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("notes.txt", "".join("note %d line %d\n" % (i, n) for n in range(200 + i)))
        z.writestr("data.bin", rnd.randbytes(5000 + i * 37))
    n = 8000 + i * 50
    data = b"".join(struct.pack("<h", int(5000 * math.sin(k / (5.0 + i % 9)))) for k in range(n))
    hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16)
    open("planted/w%d.wav" % i, "wb").write(hdr + b"data" + struct.pack("<I", len(data)) + data)
PY
python3 - "$disk_mib" <<'PY'
import os, random, sys
size = int(sys.argv[1]) << 20
rnd = random.Random(20241210)
names = sorted(os.listdir("planted"))
rnd.shuffle(names)
# Where each file goes: spread over the disk at sector starts.
slots = sorted(rnd.sample(range(1, size // 512 - 4096), len(names)))
spots = []
last = 0
for name, slot in zip(names, slots):
    at = max(slot * 512, last)
    length = os.path.getsize("planted/" + name)
    spots.append((at, name))
    last = (at + length + 511) // 512 * 512 + 512
pool = rnd.randbytes(64 << 20)
with open("disk.raw", "wb") as disk:
    for start in range(0, size, 64 << 20):
        disk.write(pool[:min(64 << 20, size - start)])
    for at, name in spots:
        disk.seek(at)
        disk.write(open("planted/" + name, "rb").read())
PY
qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on disk.raw disk.vhd
rm disk.raw
sha256sum planted/* | cut -d' ' -f1 | sort -u > planted.sha
planted_count=$(wc -l < planted.sha)

identical() { find "$1" -type f -exec sha256sum {} + 2>/dev/null | cut -d' ' -f1 | sort -u | comm -12 - planted.sha | wc -l; }
cat disk.vhd > /dev/null
for ((r = 0; r < runs; r++)); do
    rm -rf out-imagrex out-foremost out-photorec
    measure imagrex "$cli" carve disk.vhd --whole-disk --out out-imagrex --quiet
    measure foremost foremost -q -t jpg,png,gif,bmp,pdf,zip,wav -i disk.vhd -o out-foremost
    mkdir out-photorec
    # Blocks of 512 bytes: the files lie at any sector, not at cluster starts.
    # PhotoRec names WAV files by their container, RIFF.
    measure photorec photorec /d out-photorec/f /cmd disk.vhd \
        partition_none,blocksize,512,fileopt,everything,disable,jpg,enable,png,enable,gif,enable,bmp,enable,pdf,enable,zip,enable,riff,enable,wholespace,search
done
echo "disk ${disk_mib} MiB, ${planted_count} planted files"
table imagrex foremost photorec
printf '%-10s %s of %s planted files byte-identical\n' imagrex "$(identical out-imagrex)" "$planted_count"
printf '%-10s %s of %s planted files byte-identical\n' foremost "$(identical out-foremost)" "$planted_count"
printf '%-10s %s of %s planted files byte-identical\n' photorec "$(identical out-photorec)" "$planted_count"
printf 'foremost / imagrex time: %.2f\nphotorec / imagrex time: %.2f\n' \
    "$(ratio "$(best foremost)" "$(best imagrex)")" "$(ratio "$(best photorec)" "$(best imagrex)")"
