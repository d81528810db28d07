#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"

#include <cstdint>
#include <optional>
#include <string>

namespace imagrex {

// The layout of an exFAT volume as its boot sector gives it, checked, with
// every offset in bytes from the volume's first byte. Cluster numbers start
// at 2 (the heap's first cluster).
struct ExfatGeometry {
    std::uint32_t bytesPerSector = 0;
    std::uint8_t sectorsPerClusterShift = 0; // sectors per cluster = 2^shift
    std::uint64_t clusterBytes = 0;
    // The volume length the sector states; 0 when it states none (or one
    // past what 64 bits of bytes hold).
    std::uint64_t volumeBytes = 0;
    std::uint64_t fatOffset = 0;
    std::uint64_t heapOffset = 0;
    std::uint32_t clusterCount = 0; // the heap's clusters as counted; 0: not counted
    std::uint32_t rootCluster = 0;
};

// Decodes the boot sector of an exFAT volume (at least its first 512 bytes):
// the file-system name "EXFAT", sectors of 512 bytes to 4 KiB, clusters of
// at most 32 MiB, a FAT and a cluster heap that are not at the volume's
// first byte and start before the end of the volume length the sector states
// (when it states one). The volume the sector lies on may be shorter than
// that length: the reader checks the offsets against it too. Nothing when
// the sector is not such a boot sector: the refusal says which rule it broke.
Decoded<ExfatGeometry> decodeExfatBootSector(ByteView sector);

} // namespace imagrex
