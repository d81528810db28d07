#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"
#include "core/TextFormat.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// The volume header, 512 bytes at volume byte 1024. All fields big-endian.
namespace HfsVolumeHeader {
inline constexpr std::size_t kOffset = 1024;
inline constexpr std::size_t kSize = 512;
inline constexpr std::size_t kSignature = 0;    // u16; "H+" (HFS+) or "HX" (case-sensitive HFSX)
inline constexpr std::size_t kBlockSize = 40;   // u32; power of two, 512 and up
inline constexpr std::size_t kTotalBlocks = 44; // u32; allocation blocks of the volume
inline constexpr std::size_t kAllocationFork = 112; // fork data of the allocation file (one bit a block)
inline constexpr std::size_t kExtentsFork = 192; // fork data of the extents overflow file
inline constexpr std::size_t kCatalogFork = 272; // fork data of the catalog file
inline constexpr std::size_t kAttributesFork = 352;
} // namespace HfsVolumeHeader

// Special files' IDs, as the extents overflow file keys their extents.
inline constexpr std::uint32_t kHfsRootFolderId = 2;
inline constexpr std::uint32_t kHfsExtentsFileId = 3;
inline constexpr std::uint32_t kHfsCatalogFileId = 4;
inline constexpr std::uint32_t kHfsAllocationFileId = 6;
inline constexpr std::uint32_t kHfsAttributesFileId = 8;

struct HfsExtent {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};

// Fork data, 80 bytes: logical size (u64 at 0), clump size (u32 at 8), total
// blocks (u32 at 12), eight extents (start u32, count u32) from 16.
struct HfsFork {
    std::uint64_t logicalSize = 0;
    std::uint32_t totalBlocks = 0;
    std::vector<HfsExtent> extents; // in order; those of no blocks left out
};
inline constexpr std::size_t kHfsForkSize = 80;
// Up to eight extents at 'at' (extent records of the fork data and of the
// extents overflow file alike); those of no blocks are left out.
std::vector<HfsExtent> readHfsExtents(ByteView bytes, std::size_t at);
// Refused when the 80 bytes of fork data do not lie inside bytes.
Decoded<HfsFork> readHfsFork(ByteView bytes, std::size_t at);

// Seconds since 1904-01-01 UTC as an instant; nothing for 0 (never set).
std::optional<UnixTime> hfsInstant(std::uint32_t date);

// A folder (type 1) or file (type 2) record of a catalog leaf node with its
// key, as much of it as the reader keeps.
struct HfsCatalogFields {
    std::uint16_t recordType = 0; // 1 folder, 2 file
    std::uint32_t parentId = 0;   // from the key
    std::uint32_t cnid = 0;
    std::string name;             // UTF-8, NFC
    std::uint32_t createDate = 0;
    std::uint32_t contentModDate = 0;
    std::uint32_t attributeModDate = 0;
    std::uint32_t accessDate = 0;
    std::uint16_t fileMode = 0;
    std::uint8_t ownerFlags = 0;
    std::uint32_t special = 0;    // link ID of a hard link
    std::uint32_t fileType = 0;
    std::uint32_t creator = 0;
    HfsFork dataFork;
    HfsFork resourceFork;
};

namespace HfsCatalog {
inline constexpr std::uint16_t kFolder = 1;
inline constexpr std::uint16_t kFile = 2;
// Record offsets from the record's first byte (after the key).
inline constexpr std::size_t kId = 8;
inline constexpr std::size_t kCreateDate = 12;
inline constexpr std::size_t kContentModDate = 16;
inline constexpr std::size_t kAttributeModDate = 20;
inline constexpr std::size_t kAccessDate = 24;
inline constexpr std::size_t kOwnerFlags = 41; // u8; 0x20: content compressed (decmpfs)
inline constexpr std::size_t kFileMode = 42;   // u16; BSD mode
inline constexpr std::size_t kSpecial = 44;    // u32; hard link: the link ID
inline constexpr std::size_t kFileType = 48;   // u32; Finder type
inline constexpr std::size_t kCreator = 52;    // u32
inline constexpr std::size_t kFolderSize = 88;
inline constexpr std::size_t kDataFork = 88;
inline constexpr std::size_t kResourceFork = 168;
inline constexpr std::size_t kFileSize = 248;
inline constexpr std::uint8_t kCompressedFlag = 0x20;
inline constexpr std::uint32_t kHardLinkType = 0x686C6E6B; // "hlnk"
inline constexpr std::uint32_t kHardLinkCreator = 0x6866732B; // "hfs+"
} // namespace HfsCatalog

// Decodes one leaf record of the catalog (its key first). Refused for a
// record that is not a folder or file record, or whose key, name or body do
// not fit in record, or whose ID is 0. The Deep scan tries this at every
// other byte of free space: the early refusals do not allocate.
Decoded<HfsCatalogFields> parseHfsCatalogRecord(ByteView record);

// UTF-16BE name units to UTF-8 in NFC, as HFS+ keeps names decomposed;
// control characters (the private folders' NULs) shown as "^".
std::string hfsNameText(ByteView units, std::size_t count);

// The list's permission text of a BSD mode ("-Owner:X-Owner:W-Owner:R-OX...").
std::string hfsPermissionText(std::uint16_t mode);

} // namespace imagrex
