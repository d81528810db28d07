#pragma once

#include <cstddef>
#include <cstdint>

// The first structures of each file system, as offsets: the one layout the
// volume identification and the file-system readers both read.

namespace imagrex {

// NTFS boot sector fields (little-endian).
namespace NtfsBoot {
inline constexpr std::size_t kJump = 0;                 // u8; 0xEB
inline constexpr std::size_t kOemName = 3;              // 8 bytes; "NTFS    "
inline constexpr std::size_t kBytesPerSector = 0x0B;    // u16; 512..4096, power of two
inline constexpr std::size_t kSectorsPerCluster = 0x0D; // u8; <= 0x80: that many, above: 2^(256 - value)
inline constexpr std::size_t kTotalSectors = 0x28;      // u64; sectors of the volume less the backup boot sector
inline constexpr std::size_t kMftCluster = 0x30;        // u64; first cluster of $MFT
inline constexpr std::size_t kMftMirrorCluster = 0x38;  // u64; first cluster of $MFTMirr (copies of records 0-3)
inline constexpr std::size_t kClustersPerRecord = 0x40; // s8; > 0: clusters, < 0: 2^-value bytes
} // namespace NtfsBoot

// BIOS parameter block of the FAT family (little-endian).
namespace FatBootSector {
inline constexpr std::size_t kJump = 0;              // 0xEB xx or 0xE9 xx xx
inline constexpr std::size_t kBytesPerSector = 11;   // u16; 512..4096, power of two
inline constexpr std::size_t kSectorsPerCluster = 13; // u8; power of two
inline constexpr std::size_t kReservedSectors = 14;  // u16; at least 1
inline constexpr std::size_t kFatCount = 16;         // u8; at least 1
inline constexpr std::size_t kRootEntries = 17;      // u16; 0 on FAT32
inline constexpr std::size_t kTotalSectors16 = 19;   // u16; 0 when the 32-bit count is used
inline constexpr std::size_t kSectorsPerFat16 = 22;  // u16; 0 on FAT32
inline constexpr std::size_t kTotalSectors32 = 32;   // u32
inline constexpr std::size_t kSectorsPerFat32 = 36;  // u32; FAT32 only: the FAT's size when the 16-bit field is 0
inline constexpr std::size_t kExtendedFlags = 40;    // u16; FAT32 only: bit 7 set: only FAT number (bits 0-3) is kept up to date
inline constexpr std::size_t kRootCluster = 44;      // u32; FAT32 only: the root directory's first cluster
inline constexpr std::uint32_t kMaxFat12Clusters = 4084;
inline constexpr std::uint32_t kMaxFat16Clusters = 65524;
} // namespace FatBootSector

// exFAT boot sector fields (little-endian).
namespace ExfatBootSector {
inline constexpr std::size_t kFileSystemName = 3;  // 8 bytes; "EXFAT   "
inline constexpr std::size_t kVolumeLength = 72;   // u64; in sectors
inline constexpr std::size_t kFatOffset = 80;      // u32; in sectors
inline constexpr std::size_t kClusterHeapOffset = 88; // u32; in sectors
inline constexpr std::size_t kClusterCount = 92;   // u32; clusters of the heap, numbered from 2
inline constexpr std::size_t kRootDirectoryCluster = 96; // u32
inline constexpr std::size_t kBytesPerSectorShift = 108; // u8; 9..12
inline constexpr std::size_t kSectorsPerClusterShift = 109; // u8; cluster of at most 32 MiB
} // namespace ExfatBootSector

// ext2/3/4 superblock fields (little-endian), offsets inside the superblock,
// which starts 1024 bytes into the volume.
namespace ExtSuperLayout {
inline constexpr std::size_t kOffsetInVolume = 1024;
inline constexpr std::size_t kBlocksCountLo = 4;    // u32
inline constexpr std::size_t kFirstDataBlock = 20;  // u32; 1 for 1 KiB blocks, else 0
inline constexpr std::size_t kLogBlockSize = 24;    // u32; block size = 1024 << value, 0..6
inline constexpr std::size_t kBlocksPerGroup = 32;  // u32; non-zero
inline constexpr std::size_t kInodesPerGroup = 40;  // u32; non-zero
inline constexpr std::size_t kMagic = 56;           // u16; 0xEF53
inline constexpr std::size_t kFeatureIncompat = 96; // u32; bit 0x80: 64-bit block counts
inline constexpr std::size_t kBlocksCountHi = 336;  // u32; with the 64-bit feature
inline constexpr std::uint16_t kMagicValue = 0xEF53;
} // namespace ExtSuperLayout

// HFS+ volume header fields (big-endian), 1024 bytes into the volume.
namespace HfsPlusHeader {
inline constexpr std::size_t kOffsetInVolume = 1024;
inline constexpr std::size_t kSignature = 0;    // "H+" followed by the version's high byte 0
inline constexpr std::size_t kBlockSize = 40;   // u32
inline constexpr std::size_t kTotalBlocks = 44; // u32
} // namespace HfsPlusHeader

// Volumes no reader here reads, recognised so that the volume list names them.
// XFS superblock (big-endian), at the volume's first byte.
namespace XfsSuperblock {
inline constexpr std::size_t kMagic = 0;      // "XFSB"
inline constexpr std::size_t kBlockSize = 4;  // u32; 512..65536, a power of two
inline constexpr std::size_t kDataBlocks = 8; // u64; blocks of the data section
} // namespace XfsSuperblock

// Btrfs superblock (little-endian), 64 KiB into the volume.
namespace BtrfsSuperblock {
inline constexpr std::size_t kOffsetInVolume = 65536;
inline constexpr std::size_t kMagic = 0x40;      // "_BHRfS_M"
inline constexpr std::size_t kTotalBytes = 0x70; // u64; the file system's size
} // namespace BtrfsSuperblock

// LVM2 physical volume label: in one of the volume's first four sectors.
namespace Lvm2Label {
inline constexpr std::size_t kSectorsSearched = 4;
inline constexpr std::size_t kId = 0;    // "LABELONE"
inline constexpr std::size_t kType = 24; // "LVM2 001"
} // namespace Lvm2Label

// Linux swap space: its signature ends the first page, whatever the page size.
namespace SwapHeader {
inline constexpr std::size_t kSignatureLength = 10; // "SWAPSPACE2" (or the old "SWAP-SPACE")
inline constexpr std::size_t kPageSizes[] = {4096, 8192, 16384, 65536};
} // namespace SwapHeader

} // namespace imagrex
