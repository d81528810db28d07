#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The on-disk structures of ext2, ext3 and ext4: the superblock, the group
// descriptors, the inodes, extent tree nodes and directory blocks. All fields
// are little-endian.

namespace imagrex {

namespace ExtSuper {
inline constexpr std::size_t kBytes = 1024;
inline constexpr std::size_t kInodesCount = 0x00;     // u32
inline constexpr std::size_t kBlocksCountLo = 0x04;   // u32
inline constexpr std::size_t kFirstDataBlock = 0x14;  // u32: 1 on volumes of 1 KiB blocks, else 0
inline constexpr std::size_t kLogBlockSize = 0x18;    // u32: block size = 1024 << this, at most 64 KiB
inline constexpr std::size_t kBlocksPerGroup = 0x20;  // u32: 1 .. 8 × block size
inline constexpr std::size_t kInodesPerGroup = 0x28;  // u32: 1 .. 8 × block size
inline constexpr std::size_t kMagic = 0x38;           // u16: 0xEF53
inline constexpr std::size_t kRevision = 0x4C;        // u32: 0 (fixed inode size 128), 1 (dynamic)
inline constexpr std::size_t kFirstInode = 0x54;      // u32: first inode not reserved (revision 1)
inline constexpr std::size_t kInodeSize = 0x58;       // u16: power of two, 128 .. block size (revision 1)
inline constexpr std::size_t kBlockGroupNumber = 0x5A; // u16: the group this copy lies in
inline constexpr std::size_t kFeatureCompat = 0x5C;   // u32
inline constexpr std::size_t kFeatureIncompat = 0x60; // u32
inline constexpr std::size_t kFeatureRoCompat = 0x64; // u32
inline constexpr std::size_t kDescSize = 0xFE;        // u16: group descriptor size with the 64bit feature
inline constexpr std::size_t kBlocksCountHi = 0x150;  // u32: with the 64bit feature
inline constexpr std::uint16_t kMagicValue = 0xEF53;

inline constexpr std::uint32_t kIncompatFileType = 0x2;
inline constexpr std::uint32_t kIncompat64Bit = 0x80;
inline constexpr std::uint32_t kIncompatInlineData = 0x8000;
inline constexpr std::uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr std::uint32_t kRoCompatMetadataCsum = 0x400;
} // namespace ExtSuper

// The superblock's geometry, checked for sense (not against the volume).
struct ExtSuperblock {
    std::uint32_t inodesCount = 0;
    std::uint64_t blocksCount = 0;
    std::uint32_t firstDataBlock = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t inodesPerGroup = 0;
    std::uint32_t inodeSize = 0;
    std::uint32_t descSize = 32;
    std::uint32_t groupCount = 0;   // rounded up: the last group may be partial
    std::uint32_t firstInode = 11;
    std::uint32_t groupNumber = 0;  // the group of the copy this was read from
    std::uint32_t featureIncompat = 0;
    std::uint32_t featureRoCompat = 0;
    bool hasFileType() const { return featureIncompat & ExtSuper::kIncompatFileType; }
    bool hasInlineData() const { return featureIncompat & ExtSuper::kIncompatInlineData; }
    // Group descriptors say which inode slots were never used.
    bool hasGroupChecksums() const {
        return featureRoCompat & (ExtSuper::kRoCompatGdtCsum | ExtSuper::kRoCompatMetadataCsum);
    }
};

// Refused when the bytes (1024 of them) carry no ext superblock or one whose
// geometry cannot be right; the reason names the field and its value.
Decoded<ExtSuperblock> decodeExtSuperblock(ByteView bytes);

namespace ExtGroup {
inline constexpr std::size_t kInodeTableLo = 0x08;  // u32
inline constexpr std::size_t kFlags = 0x12;         // u16
inline constexpr std::size_t kItableUnusedLo = 0x1C; // u16: inode slots at the table's end never used
inline constexpr std::size_t kInodeTableHi = 0x28;  // u32, descriptors of 64 bytes and more
inline constexpr std::size_t kItableUnusedHi = 0x32; // u16
inline constexpr std::uint16_t kInodeUninit = 0x1;   // the group's inode table was never written
} // namespace ExtGroup

struct ExtGroupDescriptor {
    std::uint64_t inodeTable = 0;
    std::uint16_t flags = 0;
    std::uint32_t itableUnused = 0;
};
ExtGroupDescriptor decodeExtGroupDescriptor(ByteView bytes);

namespace ExtInodeField {
inline constexpr std::size_t kMode = 0x00;       // u16
inline constexpr std::size_t kSizeLo = 0x04;     // u32
inline constexpr std::size_t kAtime = 0x08;      // u32, seconds since 1970 (signed, with the epoch bits of the extra field)
inline constexpr std::size_t kCtime = 0x0C;
inline constexpr std::size_t kMtime = 0x10;
inline constexpr std::size_t kDtime = 0x14;      // u32: deletion time, 0 while the inode is in use
inline constexpr std::size_t kLinksCount = 0x1A; // u16
inline constexpr std::size_t kBlocksLo = 0x1C;   // u32: 512-byte units
inline constexpr std::size_t kFlags = 0x20;      // u32
inline constexpr std::size_t kBlock = 0x28;      // 60 bytes: block map, extent tree root or inline data
inline constexpr std::size_t kBlockBytes = 60;
inline constexpr std::size_t kFileAclLo = 0x68;  // u32: extended attribute block
inline constexpr std::size_t kSizeHi = 0x6C;     // u32: high half of a regular file's size
inline constexpr std::size_t kBlocksHi = 0x74;   // u16
inline constexpr std::size_t kExtraIsize = 0x80; // u16: bytes past 128 in use
inline constexpr std::size_t kCtimeExtra = 0x84; // u32: bits 0-1 epoch, 2-31 nanoseconds
inline constexpr std::size_t kMtimeExtra = 0x88;
inline constexpr std::size_t kAtimeExtra = 0x8C;

inline constexpr std::uint32_t kIndexFlag = 0x1000;     // directory with a hashed index (htree)
inline constexpr std::uint32_t kExtentsFlag = 0x80000;
inline constexpr std::uint32_t kInlineDataFlag = 0x10000000;

inline constexpr std::uint16_t kTypeMask = 0xF000;
inline constexpr std::uint16_t kFifo = 0x1000;
inline constexpr std::uint16_t kCharDevice = 0x2000;
inline constexpr std::uint16_t kDirectory = 0x4000;
inline constexpr std::uint16_t kBlockDevice = 0x6000;
inline constexpr std::uint16_t kRegular = 0x8000;
inline constexpr std::uint16_t kSymlink = 0xA000;
inline constexpr std::uint16_t kSocket = 0xC000;
} // namespace ExtInodeField

// An instant of an inode: seconds since 1970 and nanoseconds.
struct ExtTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// What the reader keeps of one inode.
struct ExtInode {
    std::uint16_t mode = 0;
    std::uint16_t linksCount = 0;
    std::uint32_t flags = 0;
    std::uint32_t dtime = 0;
    std::uint64_t size = 0;       // with the high half for regular files
    std::uint64_t blocks512 = 0;  // 512-byte units the inode holds, extended attribute block included
    std::uint64_t fileAcl = 0;
    ExtTime atime, ctime, mtime;
    std::array<std::uint8_t, ExtInodeField::kBlockBytes> block{};
    std::string inlineData;       // the data of an inode with the inline data flag

    std::uint16_t type() const { return mode & ExtInodeField::kTypeMask; }
    bool inUse() const { return linksCount > 0 && dtime == 0; }
    bool usesExtents() const { return flags & ExtInodeField::kExtentsFlag; }
    bool hasInlineData() const { return flags & ExtInodeField::kInlineDataFlag; }
    // A symbolic link whose target is kept in the block area itself.
    bool fastSymlink(std::uint32_t blockSize) const;
    // Whether the inode still points at any data (a deleted ext4 inode has its extents cleared).
    bool mapsData() const;
};

// Decodes an inode of inodeSize bytes; refused when the slot was never used
// (mode 0) or is shorter than 128 bytes.
Decoded<ExtInode> decodeExtInode(ByteView bytes, bool inlineDataVolume);

// The permission letters of a mode: "-OE", "-OW", "-OR", "-GE", "-GW", "-GR",
// "-UE", "-UW", "-UR" for the bits 0x001 to 0x100 that are set, in that order.
std::string extPermissionText(std::uint16_t mode);

namespace ExtExtent {
inline constexpr std::uint16_t kMagic = 0xF30A;
inline constexpr std::size_t kHeaderBytes = 12; // magic u16, entries u16, max u16, depth u16, generation u32
inline constexpr std::size_t kEntryBytes = 12;
inline constexpr std::uint16_t kMaxDepth = 5;
inline constexpr std::uint16_t kInitMaxLength = 32768; // longer lengths mark uninitialised extents
} // namespace ExtExtent

// One node of an extent tree (the inode's root or a block): its leaves or
// the blocks of its children.
struct ExtExtentNode {
    struct Leaf {
        std::uint32_t logical = 0;
        std::uint16_t length = 0;
        bool uninitialised = false;
        std::uint64_t physical = 0; // 48 bits
    };
    struct Index {
        std::uint32_t logical = 0;
        std::uint64_t child = 0;    // 48 bits
    };
    std::uint16_t depth = 0;
    std::vector<Leaf> leaves;       // depth 0
    std::vector<Index> indexes;     // depth > 0
};
// Refused when the header is wrong or claims more entries than the bytes hold.
Decoded<ExtExtentNode> decodeExtExtentNode(ByteView bytes);

// One name of a directory block.
struct ExtDirEntry {
    std::uint32_t inode = 0;
    std::string name;       // as stored
    std::uint8_t fileType = 0; // 1 file, 2 directory, 3-6 devices/FIFO/socket, 7 link; 0 unknown
    bool deleted = false;   // found in the slack of a live entry's record
};

// Walks the entries of one directory block (or the inline part of one):
// live entries along their record lengths, and the deleted names left in the
// slack behind them. A record that does not fit ends the block. inodeLimit is
// the volume's inode count. The slack of an htree root block (slackHoldsNames
// false) and the whole of an htree index block hold hashes, not names. "."
// and ".." are passed on too. Refused, saying which record and why, when a
// damaged record ended the block (the names before it are passed on).
Verdict parseExtDirectoryBlock(ByteView block, bool hasFileType, std::uint32_t inodeLimit, bool slackHoldsNames,
                            const std::function<void(const ExtDirEntry&)>& take);

// Turns a stored name into UTF-8: bytes that are not UTF-8 become U+FFFD.
std::string extNameText(const std::uint8_t* bytes, std::size_t length);

} // namespace imagrex
