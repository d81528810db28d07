#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing need and is not
# there yet. A second run finds everything present and returns at once.
#   scripts/install-deps.sh           build and test tools
#   scripts/install-deps.sh fixtures  also the tools that remake the test fixtures
#   scripts/install-deps.sh bench     also the peer tools the benchmarks compare with
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libpcre2-dev libicu-dev zlib1g-dev xz-utils qt6-base-dev qt6-svg-dev libgl-dev fonts-dejavu-core
    scdoc desktop-file-utils dpkg-dev file
    locales) # the locale definitions a test compiles a decimal-comma locale from
for group in "$@"; do
    case "$group" in
    fixtures) packages+=(qemu-utils ntfs-3g dosfstools mtools fdisk gdisk sleuthkit attr exfatprogs exfat-fuse python3) ;;
    bench) packages+=(qemu-utils sleuthkit bc ntfs-3g dosfstools mtools fdisk time python3 foremost testdisk imagemagick zip) ;;
    *) echo "unknown package group: $group" >&2; exit 1 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    # Refresh the package lists when they are missing or older than a day.
    if [[ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]]; then
        "${sudo_cmd[@]}" apt-get update -q
    fi
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A locale whose decimal mark is a comma, for the test that number texts do
# not follow the process locale (without it the test compiles one itself).
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
    echo "Generating the locale de_DE.UTF-8" >&2
    "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi
