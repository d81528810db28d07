#pragma once

// The disk the exFAT fuzz target makes of its input, shared with the test
// that replays its findings (tests/fs/ExFatRegressionTest.cpp).
//
// The input's first bytes are boot-sector fields (the sectors-per-cluster
// shift, the root directory's cluster, the cluster count); the next 1 KiB is
// the FAT from entry 2 on; the rest is the cluster heap from cluster 2 on. The
// volume is 2 MiB of 512-byte sectors at the disk's start, FAT at sector 32,
// heap at sector 64; a fixed VHD footer follows it.

#include "core/BootSectorLayout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imagrex::fuzzing {

inline constexpr std::uint64_t kExfatVolumeBytes = 2u << 20;

inline std::vector<std::uint8_t> exfatFuzzDisk(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kFatOffset = 16384;
    constexpr std::uint64_t kHeapOffset = 32768;
    constexpr std::size_t kFields = 4; // u8 cluster shift (modulo 4), u8 root cluster, u16 cluster count (0: all that fit)
    constexpr std::size_t kFatBytes = 1024;
    auto put = [](std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::vector<std::uint8_t> disk(kExfatVolumeBytes + 512, 0);
    if (size < kFields) return {};
    disk[0] = 0xEB, disk[1] = 0x76, disk[2] = 0x90;
    std::memcpy(disk.data() + ExfatBootSector::kFileSystemName, "EXFAT   ", 8);
    const std::uint8_t clusterShift = data[0] % 4;
    const std::uint16_t count = std::uint16_t(data[2] | data[3] << 8);
    put(disk, ExfatBootSector::kVolumeLength, kExfatVolumeBytes / 512, 8);
    put(disk, ExfatBootSector::kFatOffset, kFatOffset / 512, 4);
    put(disk, ExfatBootSector::kClusterHeapOffset, kHeapOffset / 512, 4);
    put(disk, ExfatBootSector::kClusterCount, count != 0 ? count : (kExfatVolumeBytes - kHeapOffset) >> (9 + clusterShift), 4);
    put(disk, ExfatBootSector::kRootDirectoryCluster, data[1], 4);
    disk[ExfatBootSector::kBytesPerSectorShift] = 9;
    disk[ExfatBootSector::kSectorsPerClusterShift] = clusterShift;
    disk[510] = 0x55, disk[511] = 0xAA;
    const std::uint8_t* rest = data + kFields;
    const std::size_t left = size - kFields;
    put(disk, kFatOffset, 0xFFFFFFF8, 4);
    put(disk, kFatOffset + 4, 0xFFFFFFFF, 4);
    const std::size_t fat = std::min(left, kFatBytes);
    std::memcpy(disk.data() + kFatOffset + 8, rest, fat);
    std::memcpy(disk.data() + kHeapOffset, rest + fat, std::min<std::size_t>(left - fat, kExfatVolumeBytes - kHeapOffset));
    std::memcpy(disk.data() + kExfatVolumeBytes, "conectix", 8);
    for (int i = 0; i < 8; ++i) disk[kExfatVolumeBytes + 48 + std::size_t(i)] = static_cast<std::uint8_t>(kExfatVolumeBytes >> (8 * (7 - i)));
    disk[kExfatVolumeBytes + 63] = 2;
    return disk;
}

} // namespace imagrex::fuzzing
