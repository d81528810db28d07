/*
 * Opens VHD images and maps their disk offsets to file bytes, the parent image or holes. open
 * finds the footer, first from the copy at offset 0 and otherwise from the end of the file. A
 * fixed disk is read straight from the file. A dynamic or differencing disk goes through
 * openDynamic, which reads the dynamic header and block allocation table, sizes the per-block
 * sector bitmap and, for a differencing disk, opens its parent. map then turns each offset into a
 * run inside one block, using cached sector bitmaps to split differencing blocks between this file
 * and the parent.
 */
#include "image/FileReadSeekVHD.h"

#include "core/Bits.h"
#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/TextConvert.h"

#include <algorithm>
#include <cerrno>

namespace imagrex {

namespace {
// Largest block size accepted from the dynamic header: 256 MiB.
constexpr std::uint64_t kMaxBlockSize = 256ull << 20;
// Parent locator data longer than 64 KiB is skipped rather than read.
constexpr std::uint64_t kMaxLocatorBytes = 64 * 1024;
} // namespace

bool FileReadSeekVHD::open(const std::string& path) {
    m_message.clear();
    if (!openFile(m_file, path)) return false;
    imageFileLength = static_cast<std::int64_t>(m_file.length());
    const std::uint64_t length = m_file.length();
    // A file shorter than one footer cannot hold one.
    if (length < VhdFooter::kSize) return refuse(kNotVhdMessage);

    // A dynamic disk is recognised by the footer copy at the start; when that
    // copy is damaged, the footer at the end still tells what the file is.
    std::array<std::uint8_t, VhdFooter::kSize> first{};
    bool haveFirst = false;
    // If this read fails or the copy does not match, the footer at the end of the file is used.
    if (m_file.readAt(0, first.data(), first.size())) {
        ByteView view(first.data(), first.size());
        std::uint32_t type = *view.be32(VhdFooter::kDiskType);
        haveFirst = view.matches(VhdFooter::kCookie, "conectix") &&
                    (type == VhdFooter::kTypeDynamic || type == VhdFooter::kTypeDifferencing);
    }
    if (haveFirst) {
        // A valid copy at the start is used even when the footer at the end differs from it.
        m_footer = first;
    } else if (!m_file.readAt(length - VhdFooter::kSize, m_footer.data(), m_footer.size()) ||
               !ByteView(m_footer.data(), m_footer.size()).matches(VhdFooter::kCookie, "conectix")) {
        return refuse(kNotVhdMessage);
    }

    ByteView footer(m_footer.data(), m_footer.size());
    std::uint32_t type = *footer.be32(VhdFooter::kDiskType);
    std::uint64_t currentSize = *footer.be64(VhdFooter::kCurrentSize);
    if (currentSize == 0 || currentSize > (UINT64_MAX >> 1))
        return refuse("the VHD footer is damaged (disk size " + unsignedText(currentSize) + ")");

    if (type == VhdFooter::kTypeFixed) {
        // A fixed disk is its data followed by the footer.
        if (currentSize > length - VhdFooter::kSize)
            return refuse("the fixed VHD is shorter than its disk size: the image is truncated");
        m_fixed = true;
        setDiskBytes(currentSize);
        return true;
    }
    if (type != VhdFooter::kTypeDynamic && type != VhdFooter::kTypeDifferencing)
        return refuse("unsupported VHD disk type " + unsignedText(type));
    m_differencing = type == VhdFooter::kTypeDifferencing;
    // The footer's data offset is where the dynamic header lies.
    if (!openDynamic(*footer.be64(VhdFooter::kDataOffset))) return false;
    setDiskBytes(currentSize);
    return true;
}

std::vector<std::string> FileReadSeekVHD::parentNames(ByteView header) const {
    std::vector<std::string> names;
    const std::uint64_t length = m_file.length();
    for (std::size_t i = 0; i < VhdDynamicHeader::kLocatorCount; ++i) {
        const std::size_t entry = VhdDynamicHeader::kParentLocators + i * VhdDynamicHeader::kLocatorSize;
        const std::string code(reinterpret_cast<const char*>(header.data() + entry), 4);
        const std::uint64_t bytes = *header.be32(entry + VhdDynamicHeader::kLocatorLength);
        const std::uint64_t at = *header.be64(entry + VhdDynamicHeader::kLocatorOffset);
        // Comparing with length - at, after checking at <= length, avoids the overflow that at +
        // bytes could cause.
        if (bytes == 0 || bytes > kMaxLocatorBytes || at > length || bytes > length - at) continue;
        std::vector<std::uint8_t> raw(bytes);
        if (!m_file.readAt(at, raw.data(), raw.size())) continue;
        // W2ru: relative and W2ku: absolute Windows paths (UTF-16LE); MacX: a file URL (UTF-8).
        if (code == "W2ru" || code == "W2ku") {
            // Halving the size drops an odd trailing byte.
            names.push_back(utf16leToUtf8(raw.data(), raw.size() / 2));
        } else if (code == "MacX") {
            std::string url(raw.begin(), raw.end());
            // Only the scheme prefix is removed; the rest of the URL is kept as written.
            if (url.starts_with("file://")) url.erase(0, 7);
            names.push_back(url);
        }
    }
    // Relative paths first: they keep working when the pair of files moves.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return !n.empty() && n[0] == '.'; });
    // The header's parent name field is UTF-16 big-endian; its bytes are swapped in pairs before
    // conversion, and the result is always appended after every locator name.
    std::vector<std::uint8_t> name(header.data() + VhdDynamicHeader::kParentName,
                                   header.data() + VhdDynamicHeader::kParentName + VhdDynamicHeader::kParentNameBytes);
    for (std::size_t k = 0; k + 1 < name.size(); k += 2) std::swap(name[k], name[k + 1]); // big-endian to little
    std::string fileName = utf16leToUtf8(name.data(), name.size() / 2);
    names.push_back(fileName);
    return names;
}

bool FileReadSeekVHD::openDynamic(std::uint64_t headerOffset) {
    const std::uint64_t length = m_file.length();
    std::array<std::uint8_t, VhdDynamicHeader::kSize> raw{};
    // The checks run in this order so that length - headerOffset cannot wrap.
    if (headerOffset > length || raw.size() > length - headerOffset ||
        !m_file.readAt(headerOffset, raw.data(), raw.size()))
        return refuse("the VHD dynamic disk header lies outside the file: the image is damaged");
    ByteView header(raw.data(), raw.size());
    if (!header.matches(VhdDynamicHeader::kCookie, "cxsparse"))
        return refuse("the VHD dynamic disk header is damaged");

    std::uint64_t tableOffset = *header.be64(VhdDynamicHeader::kTableOffset);
    std::uint64_t entries = *header.be32(VhdDynamicHeader::kMaxTableEntries);
    std::uint64_t blockSize = *header.be32(VhdDynamicHeader::kBlockSize);
    if (!isPowerOfTwo(blockSize) || blockSize < kSectorSize || blockSize > kMaxBlockSize)
        return refuse("the VHD dynamic disk header is damaged (block size " + unsignedText(blockSize) + ")");
    // entries comes from a u32, so entries * 4 fits in 64 bits.
    if (tableOffset > length || entries * 4 > length - tableOffset)
        return refuse("the VHD block allocation table does not fit in the file: the image is damaged or truncated");
    std::uint64_t currentSize = *ByteView(m_footer.data(), m_footer.size()).be64(VhdFooter::kCurrentSize);
    // entries is below 2^32 and blockSize at most 2^28, so the product stays below 2^60. Example:
    // a 1 GiB disk with 2 MiB blocks needs at least 512 entries.
    if (entries * blockSize < currentSize)
        return refuse("the VHD block allocation table is too small for the disk size: the image is damaged");

    std::vector<std::uint8_t> table(entries * 4);
    if (!table.empty() && !m_file.readAt(tableOffset, table.data(), table.size()))
        return refuse("the VHD block allocation table cannot be read");
    m_bat.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) m_bat[i] = loadBe32(&table[i * 4]);

    m_blockSize = blockSize;
    // One bit per sector, rounded up to whole sectors.
    std::uint64_t bitmapBits = blockSize / kSectorSize;
    // With 512-byte sectors and a 2 MiB block, that is 4096 bits, 512 bytes, one sector; a 4 KiB
    // block gives 8 bits, 1 byte, padded to 512.
    m_bitmapBytes = ((bitmapBits + 7) / 8 + kSectorSize - 1) / kSectorSize * kSectorSize;
    if (m_differencing) {
        // If the parent cannot be opened, the whole open fails.
        if (!openRecordedParent(m_file.path(), parentNames(header))) return false;
        // When the parent is not a VHD, the cast yields null and the ID check is skipped.
        const auto* parent = dynamic_cast<const FileReadSeekVHD*>(m_parent.get());
        // A parent ID that differs from the parent's own footer ID only sets a warning; the open
        // still succeeds.
        if (parent && !std::equal(header.data() + VhdDynamicHeader::kParentUniqueId, header.data() + VhdDynamicHeader::kParentUniqueId + 16,
                                  parent->footer().data() + VhdFooter::kUniqueId))
            m_warning = "the parent image " + parent->files().front()->path() +
                        " is not the disk this differencing image was made from (its ID differs): the disk read through it may "
                        "be wrong";
    }
    return true;
}

std::shared_ptr<const std::vector<std::uint8_t>> FileReadSeekVHD::sectorBitmap(std::uint64_t block) const {
    if (auto cached = m_bitmaps.find(block)) return cached;
    // The BAT entry is the sector where the block starts with its bitmap.
    const std::uint64_t at = std::uint64_t(m_bat[block]) * kSectorSize;
    if (at > m_file.length() || m_bitmapBytes > m_file.length() - at) return nullptr;
    auto bitmap = std::make_shared<std::vector<std::uint8_t>>(m_bitmapBytes);
    if (!m_file.readAt(at, bitmap->data(), bitmap->size())) return nullptr;
    // The bitmap is cached by block index, weighted by its byte count.
    return m_bitmaps.insert(block, bitmap, bitmap->size());
}

readWriteInterface::Mapping FileReadSeekVHD::map(std::uint64_t diskOffset) const {
    if (diskOffset >= m_diskBytes) return beyond();
    // A fixed disk's offsets are file offsets, so the rest of the disk is one run.
    if (m_fixed) return data(m_file, diskOffset, m_diskBytes - diskOffset);
    std::uint64_t block = diskOffset / m_blockSize;
    std::uint64_t within = diskOffset % m_blockSize;
    if (block >= m_bat.size()) return beyond();
    // A run never crosses a block boundary or the end of the disk.
    std::uint64_t length = std::min(m_blockSize - within, m_diskBytes - diskOffset);
    std::uint32_t entry = m_bat[block];
    // An unused block reads from the parent on a differencing disk and as a hole otherwise.
    if (entry == VhdDynamicHeader::kUnusedEntry) return m_differencing ? fromParent(length) : hole(length);
    // The entry is the sector of the block's bitmap; the data follows it.
    const std::uint64_t dataAt = std::uint64_t(entry) * kSectorSize + m_bitmapBytes;
    if (!m_differencing) return data(m_file, dataAt + within, length);
    // A differencing block holds the sectors whose bit is set (most
    // significant bit first); the others are the parent's.
    std::shared_ptr<const std::vector<std::uint8_t>> bitmap = sectorBitmap(block);
    // Without its bitmap, the whole run to the end of the block is reported unreadable.
    if (!bitmap) return unreadable(length);
    const std::uint64_t first = within / kSectorSize;
    // One past the last sector the run touches. Example: with 512-byte sectors, within 700 and
    // length 1000 give first 1 and sectors (1700 + 511) / 512 = 4, covering sectors 1 to 3.
    const std::uint64_t sectors = (within + length + kSectorSize - 1) / kSectorSize;
    auto bit = [&](std::uint64_t sector) { return ((*bitmap)[sector / 8] >> (7 - sector % 8)) & 1; };
    const int here = bit(first);
    std::uint64_t end = first + 1;
    while (end < sectors && bit(end) == here) ++end;
    // Continuing the example: if sectors 1 and 2 are set and 3 is clear, end is 3 and run is 1536
    // - 700 = 836, so the next call starts at the sector boundary.
    const std::uint64_t run = std::min(length, end * kSectorSize - within);
    return here ? data(m_file, dataAt + within, run) : fromParent(run);
}

ImageInformation FileReadSeekVHD::information() const {
    ByteView footer(m_footer.data(), m_footer.size());
    ImageInformation info;
    info.kind = ImageKind::VHD;
    info.version = unsignedText(*footer.be32(VhdFooter::kVersion));
    // The size reported comes from the original-size field, not the current size used for reading,
    // and is rounded down to whole MiB.
    info.sizeMB = *footer.be64(VhdFooter::kOriginalSize) / (1024 * 1024);
    info.sectorsPerTrack = unsignedText(*footer.u8(VhdFooter::kSectors));
    info.heads = unsignedText(*footer.u8(VhdFooter::kHeads));
    info.cylinders = unsignedText(*footer.be16(VhdFooter::kCylinders));
    return info;
}

} // namespace imagrex
