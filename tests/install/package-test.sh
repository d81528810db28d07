#!/usr/bin/env bash
# Installs the programs as a user gets them and runs them from there:
#   1. `cmake --install` into a scratch root: every file in its standard place,
#      the desktop entry valid, the manual pages readable, the installed
#      command line finding its signature definitions in PREFIX/share/imagrex;
#   2. `cpack -G DEB`: the package's dependencies (Qt 6 runtime, no test
#      tools), then `dpkg -x` into a scratch root and the programs run from it.
# usage: package-test.sh BUILD_DIR FIXTURE_DIR
set -euo pipefail
build=$1
fixtures=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_output() { # expected command...
    local expected=$1 actual
    shift
    actual=$("$@" 2>&1) || true
    [[ $actual == *"$expected"* ]] || fail "$* printed '$actual', expected '$expected'"
}

# 1. cmake --install
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
prefix=$stage/usr/local
for f in bin/imagrex bin/imagrex-cli share/imagrex/FileSetting.txt share/applications/imagrex.desktop \
    share/icons/hicolor/scalable/apps/imagrex.svg share/icons/hicolor/48x48/apps/imagrex.png \
    share/icons/hicolor/256x256/apps/imagrex.png share/man/man1/imagrex.1.gz share/man/man1/imagrex-cli.1.gz \
    share/bash-completion/completions/imagrex-cli share/metainfo/imagrex.metainfo.xml share/doc/imagrex/README.md \
    share/doc/imagrex/docs/user-guide.md; do
    [[ -f $prefix/$f ]] || fail "cmake --install did not write $f"
done
if command -v desktop-file-validate >/dev/null; then
    # Hints (such as two main categories) are advice; errors and warnings are not.
    if desktop-file-validate "$prefix/share/applications/imagrex.desktop" | grep -E 'error|warning'; then
        fail "the desktop entry does not validate"
    fi
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$prefix/share/metainfo/imagrex.metainfo.xml" >/dev/null ||
        fail "the AppStream metadata does not validate"
fi
for page in imagrex imagrex-cli; do
    gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH \"$page\" \"1\"" ||
        fail "$page.1.gz is not a manual page of section 1"
done
# Carving the fixture ends with status 3: one planted file is cut off at the
# disk's end and reported damaged.
carve() { # imagrex-cli output-folder log
    local status=0
    "$1" carve "$fixtures/carve.vdi" --whole-disk --out "$2" >"$3" 2>&1 || status=$?
    [[ $status -eq 0 || $status -eq 3 ]] || fail "$1 could not carve (status $status): $(cat "$3")"
}
carved=$scratch/carved
carve "$prefix/bin/imagrex-cli" "$carved" "$scratch/carve.out"
grep -q "FileSetting.txt" "$scratch/carve.out" && fail "the installed imagrex-cli did not find its definitions: $(cat "$scratch/carve.out")"
[[ -n $(find "$carved" -name '*.jpg' -print -quit 2>/dev/null) ]] ||
    fail "the installed imagrex-cli carved no JPEG with the installed definitions"

# 2. the Debian package
(cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.out" 2>&1) || {
    cat "$scratch/cpack.out" >&2
    fail "cpack -G DEB failed"
    exit 1
}
deb=$(find "$scratch/package" -maxdepth 1 -name 'imagrex_*.deb' -print -quit)
[[ -n $deb ]] || { fail "cpack wrote no imagrex_*.deb"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libqt6gui6 libqt6core6 libqt6svg6 libpcre2-8-0 zlib1g; do
    [[ $depends == *"$library"* ]] || fail "the package does not depend on $library: $depends"
done
for tool in gtest gmock googletest qt6-base-dev libqt6test6 valgrind; do
    [[ $depends == *"$tool"* ]] && fail "the package depends on the test tool $tool: $depends"
done
root=$scratch/root
dpkg -x "$deb" "$root"
for f in usr/bin/imagrex usr/bin/imagrex-cli usr/share/imagrex/FileSetting.txt usr/share/applications/imagrex.desktop \
    usr/share/man/man1/imagrex-cli.1.gz; do
    [[ -f $root/$f ]] || fail "the package has no $f"
done
version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
expect_output "imagrex-cli (Tavrix Imagrex) $version" "$root/usr/bin/imagrex-cli" --version
# The wizard answers --help and --version on the terminal, display or not.
expect_output "imagrex (Tavrix Imagrex) $version" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/imagrex" --version
expect_output "usage: imagrex [IMAGE]" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/imagrex" --help
expect_output "Container: VDI" "$root/usr/bin/imagrex-cli" info "$fixtures/ntfs-basic.vdi"
expect_output "NTFS" "$root/usr/bin/imagrex-cli" volumes "$fixtures/ntfs-basic.vdi"
carve "$root/usr/bin/imagrex-cli" "$scratch/carved-deb" "$scratch/carve-deb.out"
[[ -n $(find "$scratch/carved-deb" -name '*.png' -print -quit 2>/dev/null) ]] ||
    fail "the packaged imagrex-cli carved no PNG with the packaged definitions"

# The packaged completion offers the commands and a command's options.
completion() { # words... (the last one is being completed)
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _imagrex_cli; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$root/usr/share/bash-completion/completions/imagrex-cli" "$@"
}
[[ $(completion imagrex-cli rec) == recover ]] || fail "completion of 'rec' gave '$(completion imagrex-cli rec)'"
[[ $(completion imagrex-cli ls d.vdi --volume 0 --mo) == --mode ]] || fail "completion of 'ls ... --mo' failed"
[[ $(completion imagrex-cli ls d.vdi --mode d) == deep ]] || fail "completion of '--mode d' failed"

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "installed and packaged programs work: $(basename "$deb")"
