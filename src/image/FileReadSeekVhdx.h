#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"
#include "core/Guid.h"
#include "image/BoundedCache.h"
#include "image/readWriteInterface.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace imagrex {

// CRC-32C (Castagnoli polynomial, reflected, initial and final value all
// ones), the checksum of the VHDX headers and region tables.
std::uint32_t crc32c(const std::uint8_t* bytes, std::size_t length);

// Fixed places and fields of the format (little-endian throughout).
namespace VhdxLayout {
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kHeaderOffsets[2] = {64 * 1024, 128 * 1024};
inline constexpr std::uint64_t kRegionTableOffsets[2] = {192 * 1024, 256 * 1024};
inline constexpr std::size_t kHeaderSize = 4096;       // the part of each 64 KiB header slot the checksum covers
inline constexpr std::size_t kRegionTableSize = 65536; // checksum covers all of it
inline constexpr std::size_t kMetadataTableSize = 65536;

// Header
inline constexpr std::size_t kHeaderChecksum = 4;  // u32
inline constexpr std::size_t kSequenceNumber = 8;  // u64
inline constexpr std::size_t kFileWriteGuid = 16;  // GUID
inline constexpr std::size_t kDataWriteGuid = 32;  // GUID; identifies the disk's contents (a child's parent linkage)
inline constexpr std::size_t kLogGuid = 48;        // GUID; not zero while the log holds writes to replay
inline constexpr std::size_t kLogVersion = 64;     // u16
inline constexpr std::size_t kVersion = 66;        // u16; 1
inline constexpr std::size_t kLogLength = 68;      // u32
inline constexpr std::size_t kLogOffset = 72;      // u64

// Region table: a 16-byte header ("regi", checksum, entry count) and 32-byte entries.
inline constexpr std::size_t kRegionChecksum = 4;    // u32
inline constexpr std::size_t kRegionEntryCount = 8;  // u32; at most kMaxRegionEntries
inline constexpr std::size_t kRegionEntries = 16;
inline constexpr std::size_t kRegionEntrySize = 32;  // GUID, u64 file offset, u32 length, u32 flags (bit 0: required)
inline constexpr std::uint32_t kMaxRegionEntries = 2047;

// Metadata table: a 32-byte header ("metadata", u16 reserved, u16 entry
// count) and 32-byte entries: GUID, u32 offset in the region, u32 length,
// u32 flags (bit 0 user, bit 1 virtual disk, bit 2 required).
inline constexpr std::size_t kMetadataEntryCount = 10;
inline constexpr std::size_t kMetadataEntries = 32;
inline constexpr std::size_t kMetadataEntrySize = 32;
inline constexpr std::uint32_t kMaxMetadataEntries = 2047;
inline constexpr std::uint32_t kMetadataIsUser = 1u << 0;
inline constexpr std::uint32_t kMetadataIsRequired = 1u << 2;
inline constexpr std::uint32_t kMaxMetadataItemBytes = 1024 * 1024;

// File parameters item: u32 block size, u32 flags.
inline constexpr std::uint32_t kLeaveBlocksAllocated = 1u << 0;
inline constexpr std::uint32_t kHasParent = 1u << 1;
inline constexpr std::uint64_t kMinBlockSize = 1 * kMiB;
inline constexpr std::uint64_t kMaxBlockSize = 256 * kMiB;
inline constexpr std::uint64_t kMaxDiskSize = 64ull << 40;
// One sector bitmap block (1 MiB) holds a bit for 2^23 logical sectors.
inline constexpr std::uint64_t kSectorsPerBitmapBlock = 1ull << 23;

// Block allocation table entries: u64, state in bits 0-2, file offset in MiB in bits 20-63.
inline constexpr std::uint64_t kStateMask = 7;
inline constexpr unsigned kFileOffsetShift = 20;
inline constexpr std::uint64_t kBlockNotPresent = 0;
inline constexpr std::uint64_t kBlockUndefined = 1;
inline constexpr std::uint64_t kBlockZero = 2;
inline constexpr std::uint64_t kBlockUnmapped = 3;
inline constexpr std::uint64_t kBlockUnmappedDraft = 5; // the value an early draft of the format gave "unmapped"
inline constexpr std::uint64_t kBlockFullyPresent = 6;
inline constexpr std::uint64_t kBlockPartiallyPresent = 7;
inline constexpr std::uint64_t kBitmapPresent = 6;

// Parent locator item: the locator type GUID, u16 reserved, u16 entry count,
// then 12-byte entries: u32 key offset, u32 value offset, u16 key length,
// u16 value length (offsets from the item's start, UTF-16LE texts).
inline constexpr std::size_t kLocatorHeaderSize = 20;
inline constexpr std::size_t kLocatorEntryCount = 18;
inline constexpr std::size_t kLocatorEntrySize = 12;
} // namespace VhdxLayout

// The key/value pairs of a differencing image's parent locator, decoded to UTF-8.
struct VhdxParentLocator {
    std::vector<std::pair<std::string, std::string>> entries;
    // The value of a key (the first one, should a damaged locator repeat it), or "".
    std::string value(const std::string& key) const;
};

// Decodes a parent locator item. Refused, with the reason the refusal message
// shows, for an item that is cut short, of another locator type or whose
// entries point outside it.
Decoded<VhdxParentLocator> parseVhdxParentLocator(ByteView item);

// Reader of Hyper-V VHDX images: fixed, dynamic and differencing disks. The
// current header is the valid one with the higher sequence number; the block
// allocation table maps each payload block, and a differencing disk's sector
// bitmaps say which sectors of a partly present block this file holds and
// which come from the parent. A log that was never replayed is not replayed
// here either: the image is read as it stands, with a warning.
class FileReadSeekVhdx final : public readWriteInterface {
public:
    explicit FileReadSeekVhdx(ImageOpenOptions options = {});
    ~FileReadSeekVhdx() override;

    bool open(const std::string& path) override;
    ImageKind kind() const override { return ImageKind::VHDX; }
    ImageInformation information() const override;
    std::vector<const ImageFile*> files() const override { return {&m_file}; }

    std::uint64_t blockSize() const noexcept { return m_blockSize; }
    std::uint32_t logicalSectorSize() const noexcept { return m_logicalSectorSize; }
    std::uint32_t physicalSectorSize() const noexcept { return m_physicalSectorSize; }
    std::uint64_t chunkRatio() const noexcept { return m_chunkRatio; }
    bool isDifferencing() const noexcept { return m_hasParent; }
    bool leavesBlocksAllocated() const noexcept { return m_leaveBlocksAllocated; }
    std::uint64_t sequenceNumber() const noexcept { return m_sequenceNumber; }
    const Guid& dataWriteGuid() const noexcept { return m_dataWriteGuid; }

protected:
    Mapping map(std::uint64_t diskOffset) const override;

private:
    struct Region {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool found = false;
    };
    using Bitmap = std::shared_ptr<const std::vector<std::uint8_t>>;

    bool readHeaders();
    bool readRegionTable();
    bool readMetadata();
    bool readBat();
    bool parentLinkageMatches() const;
    Mapping mapPartial(std::uint64_t block, std::uint64_t within, std::uint64_t length, std::uint64_t dataOffset) const;
    // This block's part of its chunk's sector bitmap, from the cache or the
    // file; null when it cannot be read.
    Bitmap blockBitmap(std::uint64_t block) const;

    ImageFile m_file;
    std::uint64_t m_sequenceNumber = 0;
    Guid m_dataWriteGuid{};
    bool m_logPending = false;
    Region m_batRegion;
    Region m_metadataRegion;
    std::uint64_t m_blockSize = 0;
    unsigned m_blockShift = 0;
    std::uint32_t m_logicalSectorSize = 0;
    std::uint32_t m_physicalSectorSize = 0;
    std::uint64_t m_virtualDiskSize = 0;
    std::uint64_t m_chunkRatio = 0;
    bool m_hasParent = false;
    bool m_leaveBlocksAllocated = false;
    VhdxParentLocator m_locator;
    std::vector<std::uint64_t> m_bat;

    // This file's parts of the sector bitmaps read so far, by block.
    mutable BoundedCache<std::vector<std::uint8_t>> m_bitmaps;
};

} // namespace imagrex
