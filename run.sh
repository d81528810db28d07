#!/usr/bin/env bash
# Sets up what is missing, builds, and shows what the program does on the
# sample image: its header information, its volumes, the files of its NTFS
# volume (listing, search, recovery) and a flat export of its disk.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target imagrex-cli

cli=build/src/cli/imagrex-cli
sample=samples/sample.vdi
if [[ ! -f "$sample" && -f "$sample.xz" ]]; then
    mkdir -p build/samples
    xz -dc "$sample.xz" > build/samples/sample.vdi
    sample=build/samples/sample.vdi
fi
if [[ $# -gt 0 ]]; then
    exec "$cli" "$@"
fi

echo "== imagrex-cli info $sample"
"$cli" info "$sample"
echo
echo "== imagrex-cli info --json $sample"
"$cli" info --json "$sample"
echo
echo "== imagrex-cli volumes $sample"
"$cli" volumes "$sample"
echo
echo "== imagrex-cli volumes --advanced $sample   (sector scan, as if the tables were gone)"
"$cli" volumes --advanced "$sample"
echo
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "== imagrex-cli ls -r $sample --volume 0   (the NTFS volume; deleted entries included)"
"$cli" ls -r "$sample" --volume 0 | awk -F'\t' '$2 !~ /^\/\$/ { printf "%-45s %-5s %-8s %s\n", $2, $4, $5, $6 }'
echo
echo "== imagrex-cli search $sample --volume 0 'txt|bmp'"
"$cli" search "$sample" --volume 0 'txt|bmp'
echo
echo "== imagrex-cli recover $sample --volume 0 --path /Documents --out $out/recovered --report $out/report.csv"
"$cli" recover "$sample" --volume 0 --path /Documents --out "$out/recovered" --report "$out/report.csv"
(cd "$out/recovered" && find . -type f | sort)
cat "$out/report.csv"
echo
echo "== imagrex-cli export $sample --into $out"
"$cli" export "$sample" --into "$out"
ls -ls "$out"
echo
echo "Run ./run.sh COMMAND ARGS... to use imagrex-cli directly (see ./run.sh --help)."
