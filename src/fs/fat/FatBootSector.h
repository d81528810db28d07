#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"

#include <cstdint>
#include <optional>
#include <string>

namespace imagrex {

// The layout of a FAT volume as its BIOS parameter block gives it, checked
// and with every offset worked out in bytes from the volume's first byte.
// Valid cluster numbers are 2 .. clusterCount + 1.
struct FatGeometry {
    int width = 0; // bits per FAT entry: 12, 16 or 32
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t clusterBytes = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t activeFat = 0;    // the FAT to read first (FAT32 without mirroring may keep only one up to date)
    std::uint64_t totalSectors = 0;
    std::uint64_t volumeBytes = 0;  // total sectors x bytes per sector
    std::uint64_t fatOffset = 0;    // the first FAT
    std::uint64_t fatBytes = 0;     // one FAT's size
    std::uint64_t rootOffset = 0;   // FAT12/16: the fixed root directory region
    std::uint64_t rootBytes = 0;    // FAT12/16: root entries x 32
    std::uint32_t rootCluster = 0;  // FAT32: the root directory's first cluster
    std::uint64_t dataOffset = 0;   // cluster 2
    std::uint32_t clusterCount = 0; // data clusters the volume and its FAT both hold

    bool isFat32() const { return width == 32; }
    // The byte offset of a cluster's first byte (cluster >= 2).
    std::uint64_t clusterOffset(std::uint32_t cluster) const {
        return dataOffset + std::uint64_t(cluster - 2) * clusterBytes;
    }
    bool validCluster(std::uint64_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount; }
};

// Decodes the boot sector of a FAT volume (at least its first 512 bytes). It
// is accepted by its parameter block, never by its OEM name: a jump
// instruction (0xEB or 0xE9), 512..4096 bytes per sector (a power of two), a
// power of two sectors per cluster, at least one reserved sector and one FAT,
// a total sector count, and a data area that starts inside the volume. A zero
// 16-bit FAT size makes it FAT32; otherwise fewer than 4085 clusters make it
// FAT12 and more FAT16. Refused, with the rule it broke as the reason, when
// the sector is not such a boot sector.
Decoded<FatGeometry> decodeFatBootSector(ByteView sector);

} // namespace imagrex
