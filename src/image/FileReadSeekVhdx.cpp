/*
 * Reads VHDX images. open checks the file signature, then runs readHeaders, readRegionTable,
 * readMetadata and readBat in that order. Each of these steps uses fields stored by the step
 * before: the region table locates the metadata and the BAT, and the metadata's block size, chunk
 * ratio and parent flag set the BAT's size. A differencing image then opens its parent from the
 * locator's paths and compares the parent's data write GUID with the locator's linkage entries.
 * map picks a source for each run from the BAT entry's state, and partly present blocks consult a
 * cached per-block slice of their chunk's sector bitmap. A table-driven CRC-32C checks the headers
 * and region tables.
 */
#include "image/FileReadSeekVhdx.h"

#include "core/Bits.h"
#include "core/NumberText.h"
#include "core/TextConvert.h"

#include <algorithm>
#include <bit>

namespace imagrex {

using namespace VhdxLayout;

namespace {

// Each entry is one byte value shifted through eight rounds of the reflected division, so crc32c
// can then advance a whole byte with one lookup. The table is computed at compile time into
// kCrc32cTable.
constexpr std::array<std::uint32_t, 256> makeCrc32cTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrc32cTable = makeCrc32cTable();

// Sector bitmaps cached for partly present blocks: at most this many bytes.
constexpr std::uint64_t kBitmapCacheLimit = 16 * kMiB;

constexpr Guid kBatRegion = *guidFromText("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr Guid kMetadataRegion = *guidFromText("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr Guid kFileParametersItem = *guidFromText("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr Guid kVirtualDiskSizeItem = *guidFromText("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr Guid kVirtualDiskIdItem = *guidFromText("BECA12AB-B2E6-4523-93EF-C309E000C746");
constexpr Guid kLogicalSectorSizeItem = *guidFromText("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
constexpr Guid kPhysicalSectorSizeItem = *guidFromText("CDA348C7-445D-4471-9CC9-E9885251C556");
constexpr Guid kParentLocatorItem = *guidFromText("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
constexpr Guid kVhdxLocatorType = *guidFromText("B04AEFB7-D19E-4A81-B789-25B8E9445913");

// When the 16 bytes do not fit in view, the GUID comes back all zeros instead of being read past
// the end.
Guid guidAt(ByteView view, std::size_t offset) {
    Guid guid{};
    if (view.contains(offset, guid.size())) std::copy_n(view.data() + offset, guid.size(), guid.begin());
    return guid;
}

bool isZero(const Guid& guid) {
    return std::all_of(guid.begin(), guid.end(), [](std::uint8_t b) { return b == 0; });
}

// The checksum of a structure whose checksum field (4 bytes at 4) counts as zero.
std::uint32_t structureChecksum(std::vector<std::uint8_t> bytes) {
    // The vector is taken by value, so zeroing the checksum field changes only this copy, and the
    // caller's bytes still hold the stored checksum to compare against.
    std::fill_n(bytes.begin() + 4, 4, 0);
    return crc32c(bytes.data(), bytes.size());
}

// True when [offset, offset + length) lies in the file; the sum is never
// formed, so an offset near the top of the range cannot wrap around.
bool insideFile(const ImageFile& file, std::uint64_t offset, std::uint64_t length) {
    // For example, in a 1000-byte file, offset 900 with length 200 fails because 200 is greater
    // than 100.
    return offset <= file.length() && length <= file.length() - offset;
}

} // namespace

std::uint32_t crc32c(const std::uint8_t* bytes, std::size_t length) {
    // Starts from all ones, folds in each byte through a table lookup on the low byte, and inverts
    // the result at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32cTable[(crc ^ bytes[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

std::string VhdxParentLocator::value(const std::string& key) const {
    // This is a linear search, so the first entry wins when a key repeats. A missing key gives an
    // empty string, which parentLinkageMatches treats as absent.
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    return {};
}

Decoded<VhdxParentLocator> parseVhdxParentLocator(ByteView item) {
    VhdxParentLocator locator;
    // The header size is checked first, so the type and the count below are read from bytes that
    // exist, and the subtraction at the entry check cannot wrap.
    if (item.size() < kLocatorHeaderSize) return Refusal("its parent locator is cut short");
    const Guid type = guidAt(item, 0);
    if (type != kVhdxLocatorType)
        return refusal("its parent is of a kind this reader does not know (locator type {", guidText(type.data()), "})");
    // The count is widened to 64 bits, so the product with the entry size cannot overflow for any
    // u16 count.
    const std::uint64_t count = *item.le16(kLocatorEntryCount);
    if (count * kLocatorEntrySize > item.size() - kLocatorHeaderSize)
        return Refusal("its parent locator's entries run past the locator's end");
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kLocatorHeaderSize + i * kLocatorEntrySize;
        const std::uint32_t keyOffset = *item.le32(at), valueOffset = *item.le32(at + 4);
        const std::uint16_t keyLength = *item.le16(at + 8), valueLength = *item.le16(at + 10);
        // Lengths are in bytes and are halved to UTF-16 units when converted. For example, a
        // 30-byte key becomes 15 units. A length below 2 holds no whole unit.
        if (!item.contains(keyOffset, keyLength) || !item.contains(valueOffset, valueLength))
            return refusal("its parent locator entry ", i, " points outside the locator");
        // Empty keys or values say nothing; they are passed over.
        if (keyLength < 2 || valueLength < 2) continue;
        locator.entries.emplace_back(utf16leToUtf8(item.data() + keyOffset, keyLength / 2),
                                     utf16leToUtf8(item.data() + valueOffset, valueLength / 2));
    }
    return locator;
}

// The bitmap cache is limited to kBitmapCacheLimit bytes of sector bitmaps.
FileReadSeekVhdx::FileReadSeekVhdx(ImageOpenOptions options) : readWriteInterface(std::move(options)), m_bitmaps(kBitmapCacheLimit) {}
FileReadSeekVhdx::~FileReadSeekVhdx() = default;

bool FileReadSeekVhdx::open(const std::string& path) {
    m_message.clear();
    if (!openFile(m_file, path)) return false;
    imageFileLength = static_cast<std::int64_t>(m_file.length());
    std::uint8_t signature[8] = {};
    if (m_file.length() < sizeof signature || !m_file.readAt(0, signature, sizeof signature) ||
        !ByteView(signature, sizeof signature).matches(0, "vhdxfile"))
        return refuse("not a vhdx file");
    // Each step refuses with its own message, and the first one to fail ends open.
    if (!readHeaders() || !readRegionTable() || !readMetadata() || !readBat()) return false;

    // What the user should know: about this file first, then about its parent.
    std::vector<std::string> notes;
    // m_logPending comes from the current header's log GUID. The log is not replayed, so the image
    // is only read as stored.
    if (m_logPending)
        notes.push_back("the image " + shownPath(path) +
                        " was not closed cleanly (its log holds writes that were never applied); it is read as it is, so "
                        "its last writes may be missing");
    if (m_hasParent) {
        // The locator's paths: relative to this file's folder, then the parent's file name beside it.
        if (!openRecordedParent(path, {m_locator.value("relative_path"), m_locator.value("volume_path"),
                                       m_locator.value("absolute_win32_path")}))
            return false;
        // This runs only once the parent is open, because it reads the parent's data write GUID. A
        // mismatch becomes a warning, not a refusal.
        if (!parentLinkageMatches())
            notes.push_back("the parent image " + m_parent->files().front()->path() +
                            " is not the disk this differencing image was made from (its data write GUID differs): the "
                            "disk read through it may be wrong");
        // The parent's own warning is carried up, so notes from a chain of differencing images
        // build up at the top.
        if (!m_parent->warning().empty()) notes.push_back(m_parent->warning());
    }
    // m_warning is rebuilt from scratch, and its notes are joined with "; ", so two notes A and B
    // read "A; B".
    m_warning.clear();
    for (const std::string& note : notes) m_warning += (m_warning.empty() ? "" : "; ") + note;

    setDiskBytes(m_virtualDiskSize);
    return true;
}

bool FileReadSeekVhdx::readHeaders() {
    struct Header {
        bool valid = false;
        std::uint64_t sequence = 0;
        std::vector<std::uint8_t> bytes;
    } headers[2];
    for (int i = 0; i < 2; ++i) {
        Header& header = headers[i];
        header.bytes.assign(kHeaderSize, 0);
        // A copy that lies outside the file or cannot be read stays invalid, and the other copy
        // may still serve.
        if (!insideFile(m_file, kHeaderOffsets[i], kHeaderSize) ||
            !m_file.readAt(kHeaderOffsets[i], header.bytes.data(), header.bytes.size()))
            continue;
        ByteView view(header.bytes.data(), header.bytes.size());
        header.valid = view.matches(0, "head") && *view.le32(kHeaderChecksum) == structureChecksum(header.bytes);
        header.sequence = *view.le64(kSequenceNumber);
    }
    if (!headers[0].valid && !headers[1].valid) {
        // The length test tells a short file apart from damaged headers: if the second header
        // would end past the file, truncation is reported.
        if (m_file.length() < kHeaderOffsets[1] + kHeaderSize)
            return refuse("the VHDX file is truncated: its headers are missing");
        return refuse("both VHDX headers are damaged (signature or checksum wrong): the image cannot be read");
    }
    // The current header: the only valid one, or the valid one written last.
    const Header& current =
        !headers[1].valid ? headers[0] : !headers[0].valid || headers[1].sequence > headers[0].sequence ? headers[1] : headers[0];
    // For example, when both copies are valid with sequence numbers 5 and 7, the second copy is
    // used. With equal numbers, the first copy is used.
    ByteView view(current.bytes.data(), current.bytes.size());
    const std::uint16_t version = *view.le16(kVersion);
    if (version != 1) return refuse("unsupported VHDX version " + unsignedText(version));
    m_sequenceNumber = current.sequence;
    m_dataWriteGuid = guidAt(view, kDataWriteGuid);
    // A non-zero log GUID means the log holds entries not yet applied. The image is still read,
    // but open warns about it.
    m_logPending = !isZero(guidAt(view, kLogGuid));
    return true;
}

bool FileReadSeekVhdx::readRegionTable() {
    // The first copy whose signature and checksum hold; the second stands in
    // for a damaged first.
    std::vector<std::uint8_t> table(kRegionTableSize);
    bool found = false;
    for (std::uint64_t offset : kRegionTableOffsets) {
        if (!insideFile(m_file, offset, table.size()) || !m_file.readAt(offset, table.data(), table.size())) continue;
        ByteView view(table.data(), table.size());
        if (view.matches(0, "regi") && *view.le32(kRegionChecksum) == structureChecksum(table) &&
            *view.le32(kRegionEntryCount) <= kMaxRegionEntries) {
            found = true;
            // Breaking here leaves table holding the accepted copy. A rejected copy has already
            // been overwritten by the next read.
            break;
        }
    }
    if (!found) {
        if (m_file.length() < kRegionTableOffsets[1] + kRegionTableSize)
            return refuse("the VHDX file is truncated: its region tables are missing");
        return refuse("both VHDX region tables are damaged (signature or checksum wrong): the image cannot be read");
    }

    ByteView view(table.data(), table.size());
    const std::uint32_t count = *view.le32(kRegionEntryCount);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = kRegionEntries + std::size_t(i) * kRegionEntrySize;
        const Guid guid = guidAt(view, at);
        // Only the BAT and metadata GUIDs are recognized. Any other region is skipped unless it is
        // marked required.
        Region* region = guid == kBatRegion ? &m_batRegion : guid == kMetadataRegion ? &m_metadataRegion : nullptr;
        // Bit 0 of the flags word at entry offset 28 marks the region as required.
        const bool required = (*view.le32(at + 28) & 1) != 0;
        if (!region) {
            if (required)
                return refuse("the VHDX image needs a region this reader does not know ({" + guidText(guid.data()) +
                              "}): it cannot be read safely");
            continue;
        }
        // Refusing a second entry stops a later entry from silently replacing the first one's
        // offset and length.
        if (region->found) return refuse("the VHDX region table names a region twice: the image is damaged");
        region->found = true;
        region->offset = *view.le64(at + 16);
        region->length = *view.le32(at + 24);
    }
    if (!m_batRegion.found) return refuse("the VHDX region table names no block allocation table: the image is damaged");
    if (!m_metadataRegion.found) return refuse("the VHDX region table names no metadata region: the image is damaged");
    // Regions lie after the 1 MiB header section.
    if (m_batRegion.offset < kMiB)
        return refuse("the VHDX block allocation table overlaps the header section: the image is damaged");
    if (m_metadataRegion.offset < kMiB)
        return refuse("the VHDX metadata region overlaps the header section: the image is damaged");
    return true;
}

bool FileReadSeekVhdx::readMetadata() {
    const Region& region = m_metadataRegion;
    // The region must be at least as long as the metadata table, so the table read below stays
    // within it.
    if (region.length < kMetadataTableSize)
        return refuse("the VHDX metadata region is damaged (length " + unsignedText(region.length) + ")");
    if (!insideFile(m_file, region.offset, kMetadataTableSize))
        return refuse("the VHDX metadata region lies outside the file: the image is damaged or truncated");
    std::vector<std::uint8_t> table(kMetadataTableSize);
    if (!m_file.readAt(region.offset, table.data(), table.size())) return refuse("the VHDX metadata table cannot be read");
    ByteView view(table.data(), table.size());
    if (!view.matches(0, "metadata")) return refuse("the VHDX metadata table is damaged (no signature)");
    const std::uint32_t count = *view.le16(kMetadataEntryCount);
    if (count > kMaxMetadataEntries)
        return refuse("the VHDX metadata table is damaged (" + unsignedText(count) + " entries)");

    struct Item {
        Guid guid;
        const char* name;
        std::uint32_t size; // the least length the item needs
        std::vector<std::uint8_t> bytes;
        bool found = false;
    } items[] = {{kFileParametersItem, "file parameters", 8, {}},
                 {kVirtualDiskSizeItem, "virtual disk size", 8, {}},
                 {kVirtualDiskIdItem, "virtual disk identifier", 16, {}},
                 {kLogicalSectorSizeItem, "logical sector size", 4, {}},
                 {kPhysicalSectorSizeItem, "physical sector size", 4, {}},
                 {kParentLocatorItem, "parent locator", std::uint32_t(kLocatorHeaderSize), {}}};
    // These indexes follow the order of items, so items[kSize] is the virtual disk size entry, and
    // so on.
    enum { kParameters, kSize, kDiskId, kLogical, kPhysical, kLocator };

    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = kMetadataEntries + std::size_t(i) * kMetadataEntrySize;
        const Guid guid = guidAt(view, at);
        const std::uint32_t offset = *view.le32(at + 16), length = *view.le32(at + 20), flags = *view.le32(at + 24);
        Item* item = nullptr;
        // User items are never matched against the known GUIDs. Such an item is skipped, or
        // refused if it is marked required.
        if (!(flags & kMetadataIsUser))
            for (Item& known : items)
                if (guid == known.guid) item = &known;
        if (!item) {
            if (flags & kMetadataIsRequired)
                return refuse("the VHDX image needs a metadata item this reader does not know ({" + guidText(guid.data()) +
                              "}): it cannot be read safely");
            continue;
        }
        const std::string name = std::string("the VHDX ") + item->name;
        if (item->found) return refuse(name + " is listed twice: the image is damaged");
        item->found = true;
        if (length < item->size) return refuse(name + " is damaged (length " + unsignedText(length) + ")");
        // Testing offset against region.length first keeps region.length minus offset from
        // wrapping. An offset below the table size would overlap the table itself.
        if (length > kMaxMetadataItemBytes || offset < kMetadataTableSize || offset > region.length ||
            length > region.length - offset)
            return refuse(name + " lies outside the metadata region: the image is damaged");
        if (!insideFile(m_file, region.offset + offset, length))
            return refuse(name + " lies outside the file: the image is damaged or truncated");
        item->bytes.resize(length);
        if (!m_file.readAt(region.offset + offset, item->bytes.data(), length)) return refuse(name + " cannot be read");
    }
    // The disk identifier and the physical sector size are optional. The parent locator is
    // required only for a differencing disk, which is checked below.
    for (int required : {kParameters, kSize, kLogical})
        if (!items[required].found) return refuse(std::string("the VHDX metadata has no ") + items[required].name + ": the image is damaged");

    ByteView parameters(items[kParameters].bytes.data(), items[kParameters].bytes.size());
    m_blockSize = *parameters.le32(0);
    const std::uint32_t flags = *parameters.le32(4);
    m_leaveBlocksAllocated = (flags & kLeaveBlocksAllocated) != 0;
    m_hasParent = (flags & kHasParent) != 0;
    m_virtualDiskSize = *ByteView(items[kSize].bytes.data(), items[kSize].bytes.size()).le64(0);
    m_logicalSectorSize = *ByteView(items[kLogical].bytes.data(), items[kLogical].bytes.size()).le32(0);
    // The physical sector size only describes the disk; one that is missing is taken as the logical one.
    m_physicalSectorSize = items[kPhysical].found
                               ? *ByteView(items[kPhysical].bytes.data(), items[kPhysical].bytes.size()).le32(0)
                               : m_logicalSectorSize;

    // For example, a 32 MiB block size passes and gives m_blockShift 25 below, while a block size
    // of 3 MiB is refused as not a power of two.
    if (!isPowerOfTwo(m_blockSize) || m_blockSize < kMinBlockSize || m_blockSize > kMaxBlockSize)
        return refuse("the VHDX file parameters are damaged (block size " + unsignedText(m_blockSize) + ")");
    if (m_logicalSectorSize != 512 && m_logicalSectorSize != 4096)
        return refuse("the VHDX metadata is damaged (logical sector size " + unsignedText(m_logicalSectorSize) + ")");
    if (m_physicalSectorSize != 512 && m_physicalSectorSize != 4096)
        return refuse("the VHDX metadata is damaged (physical sector size " + unsignedText(m_physicalSectorSize) + ")");
    if (m_virtualDiskSize == 0 || m_virtualDiskSize > kMaxDiskSize || m_virtualDiskSize % m_logicalSectorSize != 0)
        return refuse("the VHDX metadata is damaged (disk size " + unsignedText(m_virtualDiskSize) + ")");
    m_blockShift = static_cast<unsigned>(std::countr_zero(m_blockSize));
    // m_chunkRatio is the number of payload blocks that one sector bitmap block covers. Doubling
    // the block size halves it.
    m_chunkRatio = kSectorsPerBitmapBlock * m_logicalSectorSize / m_blockSize;

    if (m_hasParent) {
        if (!items[kLocator].found) return refuse("the differencing VHDX has no parent locator: the image is damaged");
        auto locator = parseVhdxParentLocator(ByteView(items[kLocator].bytes.data(), items[kLocator].bytes.size()));
        if (!locator) return refuse("the parent of this differencing VHDX cannot be found: " + std::string(locator.reason()));
        m_locator = std::move(*locator);
    }
    return true;
}

bool FileReadSeekVhdx::readBat() {
    // Each chunk's payload block entries are followed by the entry of its
    // sector bitmap block. A differencing disk has the bitmap entry of its
    // last chunk too; the others end with the last payload block.
    const std::uint64_t blocks = (m_virtualDiskSize + m_blockSize - 1) >> m_blockShift;
    // For example, with a ratio of 4 and 10 blocks, a differencing disk needs 3 chunks of 5
    // entries, which is 15 entries. Any other disk needs 10 plus 9/4, which is 12 entries: blocks
    // 0-3, a bitmap entry, blocks 4-7, a bitmap entry, then blocks 8-9.
    const std::uint64_t entries = m_hasParent ? (blocks + m_chunkRatio - 1) / m_chunkRatio * (m_chunkRatio + 1)
                                              : blocks + (blocks - 1) / m_chunkRatio;
    const std::uint64_t bytes = entries * 8;
    if (m_batRegion.length < bytes)
        return refuse("the VHDX block allocation table is too small for the disk size: the image is damaged");
    if (!insideFile(m_file, m_batRegion.offset, bytes))
        return refuse("the VHDX block allocation table lies outside the file: the image is damaged or truncated");
    m_bat.resize(entries);
    // The entries are read as raw bytes straight into the u64 vector. They are stored
    // little-endian, so they are swapped below only on big-endian hosts.
    if (!m_file.readAt(m_batRegion.offset, m_bat.data(), bytes)) return refuse("the VHDX block allocation table cannot be read");
    if constexpr (std::endian::native == std::endian::big)
        for (std::uint64_t& entry : m_bat) entry = __builtin_bswap64(entry);
    return true;
}

bool FileReadSeekVhdx::parentLinkageMatches() const {
    // This is null when the parent is not a VHDX, and then nothing is compared.
    const auto* parentVhdx = dynamic_cast<const FileReadSeekVhdx*>(parent());
    std::vector<std::string> linkages;
    for (const char* key : {"parent_linkage", "parent_linkage2"})
        if (std::string value = m_locator.value(key); !value.empty()) linkages.push_back(value);
    // Only a VHDX parent carries the identifier, and only a locator that
    // records one can be checked against it.
    if (!parentVhdx || linkages.empty()) return true;
    // A match with either linkage entry is enough.
    for (const std::string& linkage : linkages)
        if (guidFromText(linkage) == parentVhdx->dataWriteGuid()) return true;
    return false;
}

readWriteInterface::Mapping FileReadSeekVhdx::map(std::uint64_t diskOffset) const {
    if (diskOffset >= m_diskBytes) return beyond();
    const std::uint64_t block = diskOffset >> m_blockShift;
    const std::uint64_t within = diskOffset & (m_blockSize - 1);
    const std::uint64_t length = std::min(m_blockSize - within, m_diskBytes - diskOffset);
    // This skips one bitmap entry per completed chunk. For example, with a ratio of 4, block 5 is
    // at index 6, because index 4 is chunk 0's bitmap entry.
    const std::uint64_t index = block + block / m_chunkRatio;
    if (index >= m_bat.size()) return unreadable(length);
    const std::uint64_t entry = m_bat[index];
    // The low state bits are cleared, leaving only the entry's file offset.
    const std::uint64_t dataOffset = entry >> kFileOffsetShift << kFileOffsetShift;
    switch (entry & kStateMask) {
    case kBlockNotPresent:
        // A differencing disk leaves the block to its parent.
        return m_hasParent ? fromParent(length) : hole(length);
    case kBlockUndefined:
    case kBlockZero:
    case kBlockUnmapped:
    case kBlockUnmappedDraft:
        // Zeros, never the parent's bytes nor stale bytes the entry may still point to.
        return hole(length);
    case kBlockFullyPresent:
        // An offset below 1 MiB would point into the header section. The whole range from the
        // block's start to the end of this run must lie in the file.
        if (dataOffset < kMiB || !insideFile(m_file, dataOffset, within + length)) return unreadable(length);
        return data(m_file, dataOffset + within, length);
    case kBlockPartiallyPresent:
        return mapPartial(block, within, length, dataOffset);
    default:
        return unreadable(length);
    }
}

readWriteInterface::Mapping FileReadSeekVhdx::mapPartial(std::uint64_t block, std::uint64_t within, std::uint64_t length,
                                                         std::uint64_t dataOffset) const {
    // Only a differencing disk has sector bitmaps to say where each sector lies.
    if (!m_hasParent) return unreadable(length);
    Bitmap bitmap = blockBitmap(block);
    if (!bitmap) return unreadable(length);
    const std::vector<std::uint8_t>& bits = *bitmap;
    // Bits are taken least significant first within each byte: sector 9 is bit 1 of byte 1.
    auto bit = [&](std::uint64_t sector) { return (bits[sector >> 3] >> (sector & 7)) & 1; };

    // The run of sectors from within on that lie in the same place.
    const std::uint64_t sectorSize = m_logicalSectorSize;
    const std::uint64_t first = within / sectorSize;
    // end rounds up, so a run ending partway into a sector still includes that sector.
    const std::uint64_t end = (within + length + sectorSize - 1) / sectorSize;
    const int here = bit(first);
    const std::uint8_t same = here ? 0xFF : 0x00;
    std::uint64_t sector = first + 1;
    while (sector < end) {
        // On a byte boundary, a full byte whose eight bits all match here is skipped at once. For
        // example, at sector 8 with byte 0xFF and here set, the scan jumps to sector 16.
        if ((sector & 7) == 0 && sector + 8 <= end && bits[sector >> 3] == same) {
            sector += 8;
            continue;
        }
        if (bit(sector) != here) break;
        ++sector;
    }
    // For example, with 512-byte sectors, within 1000 and length 10000: sectors 1 to 3 set and
    // sector 4 clear stop the loop at sector 4. The run is then min(2048, 11000) minus 1000, which
    // is 1048 bytes.
    const std::uint64_t run = std::min(sector * sectorSize, within + length) - within;
    // A clear bit means the sector was never written here, so the run is read from the parent.
    if (!here) return fromParent(run);
    if (dataOffset < kMiB || !insideFile(m_file, dataOffset, within + run)) return unreadable(run);
    return data(m_file, dataOffset + within, run);
}

FileReadSeekVhdx::Bitmap FileReadSeekVhdx::blockBitmap(std::uint64_t block) const {
    if (Bitmap cached = m_bitmaps.find(block)) return cached;
    // The chunk's bitmap block holds one bit per logical sector of its
    // blocks, block after block; this block's bits start on a byte.
    const std::uint64_t bitmapIndex = block / m_chunkRatio * (m_chunkRatio + 1) + m_chunkRatio;
    if (bitmapIndex >= m_bat.size()) return nullptr;
    const std::uint64_t entry = m_bat[bitmapIndex];
    const std::uint64_t bitmapOffset = entry >> kFileOffsetShift << kFileOffsetShift;
    // Only a bitmap entry in the present state with an offset past the header section is used.
    // Otherwise the caller maps the block as unreadable.
    if ((entry & kStateMask) != kBitmapPresent || bitmapOffset < kMiB) return nullptr;
    // For example, a 32 MiB block of 512-byte sectors has 65536 sectors, so its slice is 8192
    // bytes, and block 5 with a ratio of 4 starts 8192 bytes into the bitmap.
    const std::uint64_t sliceBytes = m_blockSize / m_logicalSectorSize / 8;
    const std::uint64_t sliceStart = block % m_chunkRatio * sliceBytes;
    if (!insideFile(m_file, bitmapOffset, sliceStart + sliceBytes)) return nullptr;
    auto slice = std::make_shared<std::vector<std::uint8_t>>(sliceBytes);
    if (!m_file.readAt(bitmapOffset + sliceStart, slice->data(), slice->size())) return nullptr;
    // Each slice is charged at its byte size against the cache's limit.
    return m_bitmaps.insert(block, slice, sliceBytes);
}

ImageInformation FileReadSeekVhdx::information() const {
    ImageInformation info;
    info.kind = ImageKind::VHDX;
    // The version is always "1", because readHeaders refuses any other.
    info.version = "1";
    info.sizeMB = m_virtualDiskSize / kMiB;
    // The format records no geometry.
    info.sectorsPerTrack = info.heads = info.cylinders = "-";
    return info;
}

} // namespace imagrex
