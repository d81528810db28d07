#include "volumes/BootSector.h"

#include "core/Bits.h"

namespace imagrex {

namespace {

bool saneSectorSize(std::uint16_t bytes) { return bytes >= 512 && bytes <= 4096 && isPowerOfTwo(bytes); }

std::optional<VolumeIdentity> identifyNtfs(ByteView s) {
    if (*s.u8(NtfsBoot::kJump) != 0xEB || !s.matches(NtfsBoot::kOemName, "NTFS    ")) return std::nullopt;
    std::uint16_t bytesPerSector = *s.le16(NtfsBoot::kBytesPerSector);
    if (!saneSectorSize(bytesPerSector)) return std::nullopt;
    std::uint64_t total = *s.le64(NtfsBoot::kTotalSectors);
    if (total > (UINT64_MAX >> 13)) return std::nullopt;
    VolumeIdentity id{FileSystemKind::Ntfs};
    id.sizeBytes = total * bytesPerSector;
    // The backup boot sector follows the last counted sector.
    id.lengthSectors = (total + 1) * (bytesPerSector / 512);
    return id;
}

std::optional<VolumeIdentity> identifyExfat(ByteView s) {
    if (!isExfatBootSectorBytes(s)) return std::nullopt;
    std::uint8_t shift = *s.u8(ExfatBootSector::kBytesPerSectorShift);
    if (shift < 9 || shift > 12) shift = 9;
    std::uint64_t length = *s.le64(ExfatBootSector::kVolumeLength);
    if (length > (UINT64_MAX >> 13)) return std::nullopt;
    VolumeIdentity id{FileSystemKind::ExFat};
    id.sizeBytes = length << shift;
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

std::optional<VolumeIdentity> identifyFat(ByteView s) {
    std::uint8_t jump = *s.u8(FatBootSector::kJump);
    if (jump != 0xEB && jump != 0xE9) return std::nullopt;
    std::uint16_t bytesPerSector = *s.le16(FatBootSector::kBytesPerSector);
    std::uint8_t perCluster = *s.u8(FatBootSector::kSectorsPerCluster);
    std::uint16_t reserved = *s.le16(FatBootSector::kReservedSectors);
    std::uint8_t fats = *s.u8(FatBootSector::kFatCount);
    if (!saneSectorSize(bytesPerSector) || !isPowerOfTwo(perCluster) || reserved < 1 || fats < 1)
        return std::nullopt;

    std::uint64_t total16 = *s.le16(FatBootSector::kTotalSectors16);
    std::uint64_t total = total16 != 0 ? total16 : *s.le32(FatBootSector::kTotalSectors32);
    std::uint64_t perFat = *s.le16(FatBootSector::kSectorsPerFat16);
    VolumeIdentity id{FileSystemKind::Fat32};
    if (perFat != 0) {
        std::uint64_t rootSectors = (std::uint64_t(*s.le16(FatBootSector::kRootEntries)) * 32 + bytesPerSector - 1) / bytesPerSector;
        std::uint64_t meta = reserved + fats * perFat + rootSectors;
        std::uint64_t clusters = total > meta ? (total - meta) / perCluster : 0;
        id.kind = clusters <= FatBootSector::kMaxFat12Clusters ? FileSystemKind::Fat12 : FileSystemKind::Fat16;
    }
    id.sizeBytes = total * bytesPerSector;
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

} // namespace

bool isExfatBootSectorBytes(ByteView s) {
    std::optional<std::uint8_t> b0 = s.u8(0), b1 = s.u8(1);
    return b0 == 0xEB && (b1 == 0x3C || b1 == 0x58 || b1 == 0x76) && s.matches(ExfatBootSector::kFileSystemName, "EXFAT");
}

std::optional<VolumeIdentity> identifyBootSector(ByteView sector) {
    if (sector.size() < 512) return std::nullopt;
    if (auto ntfs = identifyNtfs(sector)) return ntfs;
    if (auto exfat = identifyExfat(sector)) return exfat;
    return identifyFat(sector);
}

std::optional<VolumeIdentity> identifyExtSuperblock(ByteView sb) {
    if (sb.size() < 512 || *sb.le16(ExtSuperLayout::kMagic) != ExtSuperLayout::kMagicValue) return std::nullopt;
    std::uint32_t logBlock = *sb.le32(ExtSuperLayout::kLogBlockSize);
    std::uint32_t perGroup = *sb.le32(ExtSuperLayout::kBlocksPerGroup);
    std::uint32_t inodesPerGroup = *sb.le32(ExtSuperLayout::kInodesPerGroup);
    std::uint32_t firstData = *sb.le32(ExtSuperLayout::kFirstDataBlock);
    if (logBlock > 6 || perGroup == 0 || inodesPerGroup == 0) return std::nullopt;
    if (firstData != (logBlock == 0 ? 1u : 0u)) return std::nullopt;
    std::uint64_t blocks = *sb.le32(ExtSuperLayout::kBlocksCountLo);
    if ((*sb.le32(ExtSuperLayout::kFeatureIncompat) & 0x80) != 0)
        blocks |= std::uint64_t(*sb.le32(ExtSuperLayout::kBlocksCountHi)) << 32;
    if (blocks == 0 || blocks > (UINT64_MAX >> 17)) return std::nullopt;
    VolumeIdentity id{FileSystemKind::Ext};
    id.sizeBytes = blocks * (std::uint64_t(1024) << logBlock);
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

std::optional<VolumeIdentity> identifyHfsPlusHeader(ByteView header) {
    if (header.size() < 512 || !header.matches(HfsPlusHeader::kSignature, std::string_view("H+\0", 3))) return std::nullopt;
    VolumeIdentity id{FileSystemKind::HfsPlus};
    id.sizeBytes = std::uint64_t(*header.be32(HfsPlusHeader::kBlockSize)) * *header.be32(HfsPlusHeader::kTotalBlocks);
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

std::optional<VolumeIdentity> identifyXfsSuperblock(ByteView bytes) {
    if (!bytes.contains(0, 16) || !bytes.matches(XfsSuperblock::kMagic, "XFSB")) return std::nullopt;
    const std::uint32_t blockSize = *bytes.be32(XfsSuperblock::kBlockSize);
    const std::uint64_t blocks = *bytes.be64(XfsSuperblock::kDataBlocks);
    if (blockSize < 512 || blockSize > 65536 || !isPowerOfTwo(blockSize) || blocks > UINT64_MAX / blockSize)
        return std::nullopt;
    VolumeIdentity id{FileSystemKind::Xfs};
    id.sizeBytes = blocks * blockSize;
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

std::optional<VolumeIdentity> identifyBtrfsSuperblock(ByteView superblock) {
    if (!superblock.contains(0, BtrfsSuperblock::kTotalBytes + 8) || !superblock.matches(BtrfsSuperblock::kMagic, "_BHRfS_M"))
        return std::nullopt;
    VolumeIdentity id{FileSystemKind::Btrfs};
    id.sizeBytes = *superblock.le64(BtrfsSuperblock::kTotalBytes);
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

std::optional<VolumeIdentity> identifyLvm2Label(ByteView sector) {
    if (!sector.matches(Lvm2Label::kId, "LABELONE") || !sector.matches(Lvm2Label::kType, "LVM2 001")) return std::nullopt;
    return VolumeIdentity{FileSystemKind::Lvm2};
}

std::optional<VolumeIdentity> identifySwapSignature(ByteView pageEnd) {
    if (!pageEnd.matches(0, "SWAPSPACE2") && !pageEnd.matches(0, "SWAP-SPACE")) return std::nullopt;
    return VolumeIdentity{FileSystemKind::Swap};
}


} // namespace imagrex
