/*
 * Turns a volume's first 512 bytes into a checked FatGeometry, refusing with a reason at the first
 * parameter-block field that breaks a rule. Sector counts are then turned into byte offsets for
 * the FATs, the root region and the data area. The FAT width comes from the 16-bit FAT size and
 * the cluster count. That count is then capped by the entries one FAT can hold and by the top
 * entry values each width reserves. Nothing is kept between calls.
 */
#include "fs/fat/FatBootSector.h"

#include "core/Bits.h"
#include "core/BootSectorLayout.h"

#include <algorithm>

namespace imagrex {

namespace {

// The most clusters a FAT32 entry can name: 2 .. 0x0FFFFFF6 (0x0FFFFFF7 marks a bad cluster).
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

} // namespace

Decoded<FatGeometry> decodeFatBootSector(ByteView s) {
    if (s.size() < 512) return Refusal("the boot sector could not be read");
    const std::uint8_t jump = *s.u8(FatBootSector::kJump);
    if (jump != 0xEB && jump != 0xE9) return Refusal("no jump instruction at the start");
    const std::uint32_t bytesPerSector = *s.le16(FatBootSector::kBytesPerSector);
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !isPowerOfTwo(bytesPerSector))
        return Refusal("bytes per sector is not 512..4096 and a power of two");
    const std::uint32_t sectorsPerCluster = *s.u8(FatBootSector::kSectorsPerCluster);
    if (!isPowerOfTwo(sectorsPerCluster)) return Refusal("sectors per cluster is not a power of two");
    const std::uint32_t reserved = *s.le16(FatBootSector::kReservedSectors);
    if (reserved < 1) return Refusal("no reserved sectors");
    const std::uint32_t fatCount = *s.u8(FatBootSector::kFatCount);
    if (fatCount < 1) return Refusal("no FAT");
    const std::uint32_t total16 = *s.le16(FatBootSector::kTotalSectors16);
    // A zero 16-bit count means the 32-bit field holds it: total16 = 0 and total32 = 2,097,152
    // give 2,097,152 sectors.
    const std::uint64_t totalSectors = total16 != 0 ? total16 : *s.le32(FatBootSector::kTotalSectors32);
    if (totalSectors == 0) return Refusal("no total sector count");

    FatGeometry g;
    g.bytesPerSector = bytesPerSector;
    g.sectorsPerCluster = sectorsPerCluster;
    g.clusterBytes = bytesPerSector * sectorsPerCluster; // at most 4096 x 128
    g.fatCount = fatCount;
    g.totalSectors = totalSectors;
    g.volumeBytes = totalSectors * bytesPerSector;
    g.fatOffset = std::uint64_t(reserved) * bytesPerSector;

    const std::uint32_t perFat16 = *s.le16(FatBootSector::kSectorsPerFat16);
    std::uint64_t sectorsPerFat = perFat16;
    std::uint64_t rootSectors = 0;
    if (perFat16 == 0) {
        sectorsPerFat = *s.le32(FatBootSector::kSectorsPerFat32);
        if (sectorsPerFat == 0) return Refusal("no FAT size");
        g.rootCluster = *s.le32(FatBootSector::kRootCluster);
        const std::uint16_t flags = *s.le16(FatBootSector::kExtendedFlags);
        // Bit 0x80 says only one FAT is kept current, and its number sits in the low four bits; a
        // number at or past fatCount is ignored, leaving activeFat at 0.
        if ((flags & 0x80) != 0 && (flags & 0x0F) < fatCount) g.activeFat = flags & 0x0F;
    } else {
        const std::uint64_t rootEntries = *s.le16(FatBootSector::kRootEntries);
        g.rootBytes = rootEntries * 32;
        // Rounded up to whole sectors: 512 entries x 32 = 16384 bytes, or 32 sectors of 512.
        rootSectors = (g.rootBytes + bytesPerSector - 1) / bytesPerSector;
    }
    g.fatBytes = sectorsPerFat * bytesPerSector;
    // Reserved sectors, every FAT copy and the FAT12/16 root region; cluster 2 starts right after
    // them.
    const std::uint64_t metaSectors = reserved + fatCount * sectorsPerFat + rootSectors; // below 2^41
    if (metaSectors >= totalSectors) return Refusal("the data area starts past the volume's end");
    g.rootOffset = g.fatOffset + fatCount * g.fatBytes;
    g.dataOffset = metaSectors * bytesPerSector;
    // Trailing sectors that do not fill a whole cluster are dropped by the division.
    std::uint64_t clusters = (totalSectors - metaSectors) / sectorsPerCluster;

    if (perFat16 == 0) g.width = 32;
    else g.width = clusters <= FatBootSector::kMaxFat12Clusters ? 12 : 16;
    // Clusters past what one FAT can describe have no entry: they are not part of the volume.
    const std::uint64_t entries = g.fatBytes * 8 / std::uint64_t(g.width);
    // FAT16 with 256 sectors of 512 bytes per FAT: 131072 x 8 / 16 = 65536 entries, so at most
    // 65534 clusters, since entries 0 and 1 name none.
    clusters = std::min<std::uint64_t>(clusters, entries > 2 ? entries - 2 : 0);
    // Cluster numbers run up to one below the bad-cluster mark.
    clusters = std::min<std::uint64_t>(clusters, g.width == 32 ? kMaxFat32Clusters : g.width == 16 ? 0xFFF5 : 0xFF5);
    if (clusters == 0) return Refusal("the volume holds no cluster");
    // Both caps keep the count below 2^28, so the narrowing keeps its value.
    g.clusterCount = static_cast<std::uint32_t>(clusters);
    return g;
}

} // namespace imagrex
