#pragma once

#include "image/readWriteInterface.h"

#include "core/ByteView.h"
#include "image/BoundedCache.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imagrex {

// VHD footer fields (big-endian). A dynamic disk keeps a copy of the footer at
// file offset 0 and the footer itself in the last 512 bytes; a fixed disk has
// only the one at the end.
namespace VhdFooter {
inline constexpr std::size_t kSize = 512;
inline constexpr std::size_t kCookie = 0;        // 8 bytes; "conectix"
inline constexpr std::size_t kVersion = 12;      // u32; file format version
inline constexpr std::size_t kDataOffset = 16;   // u64; file offset of the dynamic disk header
inline constexpr std::size_t kOriginalSize = 40; // u64; size in bytes the disk was created with
inline constexpr std::size_t kCurrentSize = 48;  // u64; size of the disk in bytes now
inline constexpr std::size_t kCylinders = 56;    // u16
inline constexpr std::size_t kHeads = 58;        // u8
inline constexpr std::size_t kSectors = 59;      // u8; sectors per track
inline constexpr std::size_t kDiskType = 60;     // u32; 2 fixed, 3 dynamic, 4 differencing
inline constexpr std::size_t kUniqueId = 68;     // 16 bytes; the disk's own ID
inline constexpr std::uint32_t kTypeFixed = 2;
inline constexpr std::uint32_t kTypeDynamic = 3;
inline constexpr std::uint32_t kTypeDifferencing = 4;
} // namespace VhdFooter

// Dynamic disk header fields (big-endian), at the footer's data offset.
namespace VhdDynamicHeader {
inline constexpr std::size_t kSize = 1024;
inline constexpr std::size_t kCookie = 0;          // 8 bytes; "cxsparse"
inline constexpr std::size_t kTableOffset = 16;    // u64; file offset of the block allocation table
inline constexpr std::size_t kMaxTableEntries = 28; // u32; entries of the table
inline constexpr std::size_t kBlockSize = 32;      // u32; bytes of disk data per block, power of two
inline constexpr std::size_t kParentUniqueId = 40; // 16 bytes; the parent's own ID when the snapshot was made
inline constexpr std::size_t kParentName = 64;     // 512 bytes; the parent's file name, UTF-16BE
inline constexpr std::size_t kParentNameBytes = 512;
inline constexpr std::size_t kParentLocators = 576; // 8 entries of 24 bytes
inline constexpr std::size_t kLocatorCount = 8;
inline constexpr std::size_t kLocatorSize = 24;
// A locator entry: platform code (4 bytes), data space (u32), data length
// (u32), reserved (u32), file offset of the data (u64).
inline constexpr std::size_t kLocatorCode = 0;
inline constexpr std::size_t kLocatorLength = 8;
inline constexpr std::size_t kLocatorOffset = 16;
inline constexpr std::uint32_t kUnusedEntry = 0xFFFFFFFF;
} // namespace VhdDynamicHeader

// Reader of Virtual PC / Hyper-V VHD images: dynamic disks through their
// block allocation table, fixed disks as the flat data in front of the footer,
// differencing disks through their blocks' sector bitmaps over the parent
// their locators name.
class FileReadSeekVHD final : public readWriteInterface {
public:
    explicit FileReadSeekVHD(ImageOpenOptions options = {}) : readWriteInterface(std::move(options)) {}

    bool open(const std::string& path) override;
    ImageKind kind() const override { return ImageKind::VHD; }
    ImageInformation information() const override;
    std::vector<const ImageFile*> files() const override { return {&m_file}; }

    bool isFixed() const noexcept { return m_fixed; }
    bool isDifferencing() const noexcept { return m_differencing; }
    const std::array<std::uint8_t, VhdFooter::kSize>& footer() const noexcept { return m_footer; }
    std::uint64_t tableEntries() const noexcept { return m_bat.size(); }

protected:
    Mapping map(std::uint64_t diskOffset) const override;

private:
    bool openDynamic(std::uint64_t headerOffset);
    // The parent's names the dynamic header records: its locators' paths,
    // then its file name.
    std::vector<std::string> parentNames(ByteView header) const;
    // A differencing block's sector bitmap, or null when it cannot be read.
    std::shared_ptr<const std::vector<std::uint8_t>> sectorBitmap(std::uint64_t block) const;

    ImageFile m_file;
    std::array<std::uint8_t, VhdFooter::kSize> m_footer{};
    bool m_fixed = false;
    std::vector<std::uint32_t> m_bat;
    std::uint64_t m_blockSize = 0;
    std::uint64_t m_bitmapBytes = 0; // the sector bitmap in front of each block's data
    bool m_differencing = false;
    // Sector bitmaps of a differencing disk read so far, by block.
    mutable BoundedCache<std::vector<std::uint8_t>> m_bitmaps{16ull << 20};
};

} // namespace imagrex
