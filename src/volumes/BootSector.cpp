/*
 * Recognizes a volume's file system from its first sector or superblock and derives its size in
 * bytes and in 512-byte sectors. identifyBootSector tries NTFS, then exFAT, then FAT on one boot
 * sector, and the first kind that accepts it wins. The other identify functions each check one
 * superblock, header or label. Each one returns either a VolumeIdentity or a Refusal saying which
 * field ruled it out, and the size limits it checks keep the later multiplications from
 * overflowing 64 bits.
 */
#include "volumes/BootSector.h"

#include "core/Bits.h"

namespace imagrex {

namespace {

// Accepts 512, 1024, 2048 and 4096 only.
bool saneSectorSize(std::uint16_t bytes) { return bytes >= 512 && bytes <= 4096 && isPowerOfTwo(bytes); }

// The reason for a bytes-per-sector field that is not 512..4096 and a power of two.
Refusal sectorSizeRefusal(std::uint16_t bytes) {
    return refusal("bytes per sector ", bytes, " is not a power of two between 512 and 4096");
}

// Called only after identifyBootSector has checked for 512 bytes, so each dereferenced field read
// is present.
Decoded<VolumeIdentity> identifyNtfs(ByteView s) {
    if (!s.matches(NtfsBoot::kOemName, "NTFS    ")) return Refusal("no NTFS name");
    if (const std::uint8_t jump = *s.u8(NtfsBoot::kJump); jump != 0xEB) return refusal("jump ", Hex{jump}, " is not 0xeb");
    std::uint16_t bytesPerSector = *s.le16(NtfsBoot::kBytesPerSector);
    if (!saneSectorSize(bytesPerSector)) return sectorSizeRefusal(bytesPerSector);
    std::uint64_t total = *s.le64(NtfsBoot::kTotalSectors);
    // With at most 2^51 sectors of at most 4096 = 2^12 bytes, total * bytesPerSector stays below
    // 2^63.
    if (total > (UINT64_MAX >> 13)) return refusal("total sectors ", total, " is past 2^51");
    VolumeIdentity id{FileSystemKind::Ntfs};
    id.sizeBytes = total * bytesPerSector;
    // The backup boot sector follows the last counted sector.
    id.lengthSectors = (total + 1) * (bytesPerSector / 512);
    return id;
}

Decoded<VolumeIdentity> identifyExfat(ByteView s) {
    if (!isExfatBootSectorBytes(s)) return Refusal("no exFAT jump and name");
    std::uint8_t shift = *s.u8(ExfatBootSector::kBytesPerSectorShift);
    // A shift outside 512..4096-byte sectors is taken as 512 bytes rather than refused.
    if (shift < 9 || shift > 12) shift = 9;
    std::uint64_t length = *s.le64(ExfatBootSector::kVolumeLength);
    // A length below 2^51 shifted by at most 12 stays below 2^63 bytes.
    if (length > (UINT64_MAX >> 13)) return refusal("volume length ", length, " sectors is past 2^51");
    VolumeIdentity id{FileSystemKind::ExFat};
    id.sizeBytes = length << shift;
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

Decoded<VolumeIdentity> identifyFat(ByteView s) {
    std::uint8_t jump = *s.u8(FatBootSector::kJump);
    if (jump != 0xEB && jump != 0xE9) return refusal("jump ", Hex{jump}, " is neither 0xeb nor 0xe9");
    std::uint16_t bytesPerSector = *s.le16(FatBootSector::kBytesPerSector);
    std::uint8_t perCluster = *s.u8(FatBootSector::kSectorsPerCluster);
    std::uint16_t reserved = *s.le16(FatBootSector::kReservedSectors);
    std::uint8_t fats = *s.u8(FatBootSector::kFatCount);
    if (!saneSectorSize(bytesPerSector)) return sectorSizeRefusal(bytesPerSector);
    if (!isPowerOfTwo(perCluster)) return refusal("sectors per cluster ", perCluster, " is not a power of two");
    if (reserved < 1) return Refusal("no reserved sectors");
    if (fats < 1) return Refusal("no FAT");

    std::uint64_t total16 = *s.le16(FatBootSector::kTotalSectors16);
    // The 16-bit count wins when it is non-zero; otherwise the 32-bit count is used.
    std::uint64_t total = total16 != 0 ? total16 : *s.le32(FatBootSector::kTotalSectors32);
    std::uint64_t perFat = *s.le16(FatBootSector::kSectorsPerFat16);
    VolumeIdentity id{FileSystemKind::Fat32};
    // A non-zero 16-bit FAT size marks FAT12 or FAT16, which are told apart by counting data
    // clusters. For 2880 sectors, 1 reserved sector, 2 FATs of 9, 224 root entries and 1 sector
    // per cluster, the root takes 14 sectors, meta is 33, and 2847 clusters are compared with
    // kMaxFat12Clusters. A zero FAT size leaves the kind as FAT32.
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

// A sector too short for bytes 0 or 1 gives empty optionals, which compare unequal, so the check
// fails instead of reading out of range.
bool isExfatBootSectorBytes(ByteView s) {
    std::optional<std::uint8_t> b0 = s.u8(0), b1 = s.u8(1);
    return b0 == 0xEB && (b1 == 0x3C || b1 == 0x58 || b1 == 0x76) && s.matches(ExfatBootSector::kFileSystemName, "EXFAT");
}

// Only the first 512 bytes matter, and a shorter view is refused before any field is dereferenced.
Decoded<VolumeIdentity> identifyBootSector(ByteView sector) {
    if (sector.size() < 512) return refusal("boot sector cut short: ", sector.size(), " of 512 bytes");
    auto ntfs = identifyNtfs(sector);
    if (ntfs) return ntfs;
    auto exfat = identifyExfat(sector);
    if (exfat) return exfat;
    auto fat = identifyFat(sector);
    if (fat) return fat;
    // The reason of the kind the sector names itself; FAT names itself by nothing.
    if (sector.matches(NtfsBoot::kOemName, "NTFS    ")) return ntfs.refusal().within("NTFS: ");
    if (sector.matches(ExfatBootSector::kFileSystemName, "EXFAT")) return exfat.refusal().within("exFAT: ");
    return fat.refusal().within("FAT: ");
}

Decoded<VolumeIdentity> identifyExtSuperblock(ByteView sb) {
    if (sb.size() < 512) return refusal("superblock cut short: ", sb.size(), " of 512 bytes");
    if (const std::uint16_t magic = *sb.le16(ExtSuperLayout::kMagic); magic != ExtSuperLayout::kMagicValue)
        return refusal("bad magic ", Hex{magic});
    std::uint32_t logBlock = *sb.le32(ExtSuperLayout::kLogBlockSize);
    std::uint32_t perGroup = *sb.le32(ExtSuperLayout::kBlocksPerGroup);
    std::uint32_t inodesPerGroup = *sb.le32(ExtSuperLayout::kInodesPerGroup);
    std::uint32_t firstData = *sb.le32(ExtSuperLayout::kFirstDataBlock);
    // A log block size of 6 at most keeps blocks within 1024 << 6 = 64 KiB. A 1 KiB block size
    // puts the first data block at 1; every larger size puts it at 0.
    if (logBlock > 6) return refusal("block size 1024 << ", logBlock, " is past 64 KiB");
    if (perGroup == 0) return Refusal("no blocks per group");
    if (inodesPerGroup == 0) return Refusal("no inodes per group");
    if (const std::uint32_t expected = logBlock == 0 ? 1u : 0u; firstData != expected)
        return refusal("first data block ", firstData, " where blocks of ", 1024u << logBlock, " bytes start at ", expected);
    std::uint64_t blocks = *sb.le32(ExtSuperLayout::kBlocksCountLo);
    // Only when this incompat flag is set do the high 32 bits of the block count count.
    if ((*sb.le32(ExtSuperLayout::kFeatureIncompat) & 0x80) != 0)
        blocks |= std::uint64_t(*sb.le32(ExtSuperLayout::kBlocksCountHi)) << 32;
    if (blocks == 0) return Refusal("block count 0");
    // At most 2^47 blocks of at most 2^16 bytes stay below 2^63 bytes.
    if (blocks > (UINT64_MAX >> 17)) return refusal("block count ", blocks, " is past 2^47");
    VolumeIdentity id{FileSystemKind::Ext};
    id.sizeBytes = blocks * (std::uint64_t(1024) << logBlock);
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

Decoded<VolumeIdentity> identifyHfsPlusHeader(ByteView header) {
    if (header.size() < 512) return refusal("volume header cut short: ", header.size(), " of 512 bytes");
    if (!header.matches(HfsPlusHeader::kSignature, std::string_view("H+\0", 3))) return Refusal("no H+ signature of version 4");
    VolumeIdentity id{FileSystemKind::HfsPlus};
    // Both factors are 32-bit, so their product always fits in 64 bits.
    id.sizeBytes = std::uint64_t(*header.be32(HfsPlusHeader::kBlockSize)) * *header.be32(HfsPlusHeader::kTotalBlocks);
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

Decoded<VolumeIdentity> identifyXfsSuperblock(ByteView bytes) {
    if (!bytes.contains(0, 16)) return refusal("superblock cut short: ", bytes.size(), " of 16 bytes");
    if (!bytes.matches(XfsSuperblock::kMagic, "XFSB")) return Refusal("no XFSB magic");
    const std::uint32_t blockSize = *bytes.be32(XfsSuperblock::kBlockSize);
    const std::uint64_t blocks = *bytes.be64(XfsSuperblock::kDataBlocks);
    if (blockSize < 512 || blockSize > 65536 || !isPowerOfTwo(blockSize))
        return refusal("block size ", blockSize, " is not a power of two between 512 and 65536");
    // Dividing instead of multiplying detects the overflow before it happens.
    if (blocks > UINT64_MAX / blockSize) return refusal(blocks, " blocks of ", blockSize, " bytes are past 2^64 bytes");
    VolumeIdentity id{FileSystemKind::Xfs};
    id.sizeBytes = blocks * blockSize;
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

Decoded<VolumeIdentity> identifyBtrfsSuperblock(ByteView superblock) {
    if (!superblock.contains(0, BtrfsSuperblock::kTotalBytes + 8))
        return refusal("superblock cut short: ", superblock.size(), " of 120 bytes");
    if (!superblock.matches(BtrfsSuperblock::kMagic, "_BHRfS_M")) return Refusal("no _BHRfS_M magic");
    VolumeIdentity id{FileSystemKind::Btrfs};
    id.sizeBytes = *superblock.le64(BtrfsSuperblock::kTotalBytes);
    id.lengthSectors = id.sizeBytes / 512;
    return id;
}

Decoded<VolumeIdentity> identifyLvm2Label(ByteView sector) {
    if (!sector.matches(Lvm2Label::kId, "LABELONE")) return Refusal("no LABELONE label");
    if (!sector.matches(Lvm2Label::kType, "LVM2 001")) return Refusal("a label of a type other than LVM2 001");
    return VolumeIdentity{FileSystemKind::Lvm2};
}

Decoded<VolumeIdentity> identifySwapSignature(ByteView pageEnd) {
    // Either of the two signatures is accepted at the start of the given bytes.
    if (!pageEnd.matches(0, "SWAPSPACE2") && !pageEnd.matches(0, "SWAP-SPACE")) return Refusal("no swap signature");
    return VolumeIdentity{FileSystemKind::Swap};
}

} // namespace imagrex
