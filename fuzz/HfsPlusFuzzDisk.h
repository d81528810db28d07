#pragma once
// The disk the HFS+ fuzz target makes of its input, shared with the test that
// replays its findings (tests/fs/HfsPlusRegressionTest.cpp): the input is the
// volume from its first byte (the volume header at byte 1024), padded to whole
// sectors; a fixed VHD footer follows it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imagrex::fuzzing {

inline constexpr std::size_t kHfsMaxVolumeBytes = 8u << 20;

inline std::vector<std::uint8_t> hfsPlusFuzzDisk(const std::uint8_t* data, std::size_t size) {
    if (size < 1536 || size > kHfsMaxVolumeBytes) return {};
    const std::uint64_t volume = (size + 511) / 512 * 512;
    std::vector<std::uint8_t> disk(volume + 512, 0);
    std::memcpy(disk.data(), data, size);
    std::memcpy(disk.data() + volume, "conectix", 8);
    for (int i = 0; i < 8; ++i) disk[volume + 48 + std::size_t(i)] = static_cast<std::uint8_t>(volume >> (8 * (7 - i)));
    disk[volume + 63] = 2;
    return disk;
}

} // namespace imagrex::fuzzing
