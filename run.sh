#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the program.
#   ./run.sh              the desktop wizard on the sample image when there is a
#                         display ($DISPLAY or $WAYLAND_DISPLAY); without one, a
#                         demonstration of the command line on the sample image
#   ./run.sh --cli-demo   that demonstration, display or not
#   ./run.sh --gui [IMAGE]  the desktop wizard (with IMAGE chosen)
#   ./run.sh COMMAND ARGS...  imagrex-cli COMMAND ARGS...
#   ./run.sh --package    builds the Debian package (build-package/imagrex_VERSION_ARCH.deb);
#                         install it with: sudo apt install ./build-package/imagrex_*.deb
# Works from any folder: paths are taken relative to the caller's folder, and
# the build's own output goes to stderr, so stdout carries only what the
# command prints (./run.sh ls d.vdi --volume 0 --json > f.json).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/install-deps.sh" >&2
if [[ "${1:-}" == "--package" ]]; then
    # A release build of its own, without the tests, so the package holds
    # only what users run.
    cmake -S "$root" -B "$root/build-package" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMAGREX_TESTS=OFF >&2
    cmake --build "$root/build-package" -j "$(nproc)" >&2
    rm -f "$root"/build-package/imagrex_*.deb
    (cd "$root/build-package" && cpack -G DEB) >&2
    deb=$(ls "$root"/build-package/imagrex_*.deb)
    echo "$deb"
    echo "Install it with: sudo apt install $deb" >&2
    exit 0
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" -j "$(nproc)" --target imagrex-cli imagrex >&2

cli="$root/build/src/cli/imagrex-cli"
gui="$root/build/src/app/imagrex"
sample="$root/samples/sample.vdi"
if [[ ! -f "$sample" && -f "$sample.xz" ]]; then
    mkdir -p "$root/build/samples"
    xz -dc "$sample.xz" > "$root/build/samples/sample.vdi"
    sample="$root/build/samples/sample.vdi"
fi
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

# The demonstration takes no paths from the caller: it runs in the project
# folder so that the commands it shows stay short.
cd "$root"
cli=${cli#"$root/"}
sample=${sample#"$root/"}
echo "== imagrex-cli --version"
"$cli" --version
echo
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
echo "Run ./run.sh COMMAND ARGS... to use imagrex-cli directly (./run.sh COMMAND --help shows a command's usage)."
