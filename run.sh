#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the program.
#   ./run.sh              the desktop wizard on the sample image when there is a
#                         display ($DISPLAY or $WAYLAND_DISPLAY); without one, a
#                         demonstration of the command line on the sample image
#   ./run.sh --cli-demo   that demonstration, display or not
#   ./run.sh --gui [IMAGE]  the desktop wizard (with IMAGE chosen)
#   ./run.sh COMMAND ARGS...  imagrex-cli COMMAND ARGS...
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target imagrex-cli imagrex

cli=build/src/cli/imagrex-cli
sample=samples/sample.vdi
if [[ ! -f "$sample" && -f "$sample.xz" ]]; then
    mkdir -p build/samples
    xz -dc "$sample.xz" > build/samples/sample.vdi
    sample=build/samples/sample.vdi
fi
gui=build/src/app/imagrex
if [[ $# -eq 0 && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    exec "$gui" "$sample"
fi
if [[ "${1:-}" == "--gui" ]]; then
    shift
    exec "$gui" "$@"
fi
if [[ "${1:-}" == "--cli-demo" ]]; then
    shift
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
