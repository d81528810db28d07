#pragma once

#include "core/Decoded.h"
#include "image/readWriteInterface.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace imagrex {

// VDI header fields (little-endian, offsets from the start of the file).
namespace VdiHeader {
inline constexpr std::size_t kSize = 472;              // the part of the header kept and shown
inline constexpr std::size_t kSignature = 64;          // u32; 0xBEDA107F
inline constexpr std::size_t kVersion = 68;            // u32; major in the high half (1.1 = 0x00010001)
inline constexpr std::size_t kHeaderSize = 72;         // u32; non-zero
inline constexpr std::size_t kImageType = 76;          // u32; 1 dynamic, 2 fixed, 3 undo, 4 differencing
inline constexpr std::size_t kBlockMapOffset = 340;    // u32; file offset of the block map
inline constexpr std::size_t kDataOffset = 344;        // u32; file offset of the first data block
inline constexpr std::size_t kCylinders = 348;         // u32
inline constexpr std::size_t kHeads = 352;             // u32
inline constexpr std::size_t kSectorsPerTrack = 356;   // u32
inline constexpr std::size_t kDiskSize = 368;          // u64; virtual disk size in bytes
inline constexpr std::size_t kBlockSize = 376;         // u32; bytes of disk data per block
inline constexpr std::size_t kBlockExtra = 380;        // u32; bytes stored in front of each block's data
inline constexpr std::size_t kBlockCount = 384;        // u32; entries of the block map
inline constexpr std::size_t kAllocatedBlocks = 388;   // u32; non-zero (a snapshot may have none yet)
inline constexpr std::size_t kUuidCreate = 392;        // 16 bytes; this image's own UUID
inline constexpr std::size_t kUuidLinkage = 424;       // 16 bytes; a snapshot's parent's own UUID
inline constexpr std::size_t kUuidBytes = 16;
inline constexpr std::uint32_t kSignatureValue = 0xBEDA107F;
inline constexpr std::uint32_t kTypeUndo = 3;
inline constexpr std::uint32_t kTypeDifferencing = 4;
// Block map entries at or above this value are blocks the image does not
// store (0xFFFFFFFF never written, 0xFFFFFFFE known to be zero).
inline constexpr std::uint32_t kFirstUnstoredEntry = 0xFFFFFFFE;
inline constexpr std::uint32_t kNeverWritten = 0xFFFFFFFF;
} // namespace VdiHeader

// Whether a VDI header's sizes leave something to read: a header size, a
// positive disk size, a block size, and an allocated block unless the image
// is a snapshot. The reason names the field; the reader shows one message
// ("the VDI header is damaged or the image holds no data") for all of them.
Verdict checkVdiSizes(std::uint32_t headerSize, std::uint64_t diskSize, std::uint32_t blockSize, std::uint32_t allocated,
                      bool snapshot);
// Whether a VDI's blocks can be laid out: a block size in whole sectors up
// to 256 MiB, up to 256 MiB of extra bytes in front of each block. The
// reader's message for both ("the VDI header is damaged (block size N)")
// names the block size.
Verdict checkVdiBlockLayout(std::uint32_t blockSize, std::uint32_t blockExtra);

// Reader of VirtualBox disk images, dynamic and fixed alike: a fixed image
// simply has every block map entry allocated. A snapshot (differencing
// image) reads the blocks it never wrote from its parent, the VDI file in
// the same folder whose own UUID the snapshot names.
class FileReadSeekVdi final : public readWriteInterface {
public:
    explicit FileReadSeekVdi(ImageOpenOptions options = {}) : readWriteInterface(std::move(options)) {}

    bool open(const std::string& path) override;
    ImageKind kind() const override { return ImageKind::VDI; }
    ImageInformation information() const override;
    std::vector<const ImageFile*> files() const override { return {&m_file}; }

    std::uint64_t blockMapEntries() const noexcept { return m_blockMap.size(); }

protected:
    Mapping map(std::uint64_t diskOffset) const override;

private:
    // The VDI file in this image's folder whose own UUID is uuid, or "".
    std::string findParentByUuid(const std::uint8_t* uuid) const;

    ImageFile m_file;
    std::array<std::uint8_t, VdiHeader::kSize> m_header{};
    std::vector<std::uint32_t> m_blockMap;
    std::uint64_t m_dataOffset = 0;
    std::uint64_t m_blockSize = 0;
    std::uint64_t m_blockStride = 0; // extra data + block data
    std::uint64_t m_blockExtra = 0;
};

} // namespace imagrex
