#pragma once

// The disk the ext fuzz target makes of its input, shared with the tests that
// replay its findings and read raw volumes (tests/fs/ExtFixturesTest.cpp):
// the input is the volume from its first byte on (the superblock at 1024),
// padded to whole 512-byte sectors, at most kExtVolumeBytes of it; a fixed
// VHD footer follows it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imagrex::fuzzing {

inline constexpr std::size_t kExtVolumeBytes = 4u << 20;

inline std::vector<std::uint8_t> extFuzzDisk(const std::uint8_t* data, std::size_t size,
                                             std::size_t limit = kExtVolumeBytes) {
    const std::size_t volumeBytes = std::min(size, limit);
    const std::size_t diskBytes = (volumeBytes + 511) / 512 * 512;
    std::vector<std::uint8_t> disk(diskBytes + 512, 0);
    if (volumeBytes > 0) std::memcpy(disk.data(), data, volumeBytes);
    std::memcpy(disk.data() + diskBytes, "conectix", 8);
    for (int i = 0; i < 8; ++i)
        disk[diskBytes + 48 + std::size_t(i)] = static_cast<std::uint8_t>(std::uint64_t(diskBytes) >> (8 * (7 - i)));
    disk[diskBytes + 63] = 2; // a fixed disk
    return disk;
}

} // namespace imagrex::fuzzing
