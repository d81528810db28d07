/*
 * Decodes an exFAT boot sector into an ExfatGeometry whose offsets and sizes are in bytes,
 * converted from the sector's sector counts by shifting with the sector-size exponent. Checks run
 * in order, and the first broken rule returns its refusal.
 */
#include "fs/exfat/ExFatBootSector.h"

#include "core/BootSectorLayout.h"

namespace imagrex {

Decoded<ExfatGeometry> decodeExfatBootSector(ByteView s) {
    if (s.size() < 512) return Refusal("the boot sector could not be read");
    if (!s.matches(ExfatBootSector::kFileSystemName, "EXFAT")) return Refusal("the file-system name is not EXFAT");
    const std::uint8_t sectorShift = *s.u8(ExfatBootSector::kBytesPerSectorShift);
    const std::uint8_t clusterShift = *s.u8(ExfatBootSector::kSectorsPerClusterShift);
    if (sectorShift < 9 || sectorShift > 12) return Refusal("bytes per sector is not 512..4096");
    // A cluster holds 2^(sectorShift + clusterShift) bytes, so keeping the sum at most 25 caps it
    // at 32 MiB. For example, 512-byte sectors (shift 9) allow a cluster shift of up to 16.
    if (clusterShift > 25 - sectorShift) return Refusal("a cluster is larger than 32 MiB");

    ExfatGeometry g;
    g.bytesPerSector = 1u << sectorShift;
    g.sectorsPerClusterShift = clusterShift;
    g.clusterBytes = std::uint64_t(g.bytesPerSector) << clusterShift;
    const std::uint64_t lengthSectors = *s.le64(ExfatBootSector::kVolumeLength);
    // A sector count that would overflow 64 bits once shifted is stored as 0. That is the same as
    // stating no length, so the two end-of-volume checks below are skipped.
    g.volumeBytes = lengthSectors <= (UINT64_MAX >> sectorShift) ? lengthSectors << sectorShift : 0;
    // The 32-bit sector number is widened before the shift, so a shift of at most 12 cannot
    // overflow.
    g.fatOffset = std::uint64_t(*s.le32(ExfatBootSector::kFatOffset)) << sectorShift;
    g.heapOffset = std::uint64_t(*s.le32(ExfatBootSector::kClusterHeapOffset)) << sectorShift;
    if (g.fatOffset == 0) return Refusal("no FAT offset");
    if (g.heapOffset == 0) return Refusal("no cluster heap offset");
    if (g.volumeBytes != 0 && g.fatOffset >= g.volumeBytes) return Refusal("the FAT starts past the volume's end");
    if (g.volumeBytes != 0 && g.heapOffset >= g.volumeBytes)
        return Refusal("the cluster heap starts past the volume's end");
    g.clusterCount = *s.le32(ExfatBootSector::kClusterCount);
    g.rootCluster = *s.le32(ExfatBootSector::kRootDirectoryCluster);
    return g;
}

} // namespace imagrex
