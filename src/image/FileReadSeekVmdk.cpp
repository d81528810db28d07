/*
 * Reads VMDK images, either a text descriptor that lists extent files or a single sparse file that
 * may embed its own descriptor. open() tells the two apart by their first bytes and builds
 * m_extents in disk order: flat and VMFS extents map straight onto a file offset, while sparse
 * extents get a SparseLayout with their grain directory. map() finds the extent by binary search
 * on startByte, then for sparse extents looks up the grain table (held in a bounded table cache)
 * to place each grain in the file, in the parent, as zeros, or as compressed data that
 * readDecoded() inflates into m_grains. A snapshot's parent is opened after its own extents, and
 * unwritten grains fall through to it.
 */
#include "image/FileReadSeekVmdk.h"

#include "core/ByteView.h"
#include "core/Inflate.h"
#include "core/InputFile.h"
#include "core/NumberText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>

namespace imagrex {

namespace {
// Upper bounds on sparse header fields, so derived sizes stay bounded: a grain of at most 2^16
// sectors times at most 4096 entries gives a table covering at most 2^28 sectors.
constexpr std::uint64_t kMaxCapacitySectors = std::uint64_t(1) << 50;
constexpr std::uint64_t kMaxGrainSectors = 1 << 16;
constexpr std::uint32_t kMaxEntriesPerTable = 4096;
// Caps both a separate descriptor file and a descriptor embedded in a sparse extent.
constexpr std::uint64_t kMaxDescriptorBytes = 4ull << 20;
// The grain table cache and the inflated grain cache are each held to this many bytes.
constexpr std::uint64_t kTableCacheLimit = 64ull << 20;
constexpr std::uint64_t kGrainCacheLimit = 64ull << 20;
// A compressed grain starts with the disk sector it holds (u64) and the
// length of the compressed data (u32) that follows.
constexpr std::uint64_t kGrainHeaderBytes = 12;
// The footer of a streamOptimized extent: a copy of the header in the
// second-to-last sector, in front of the end-of-stream marker.
constexpr std::uint64_t kFooterFromEnd = 1024;
// Its length also sets how many leading bytes open() reads to recognise the file.
constexpr std::string_view kDescriptorFileSignature = "# Disk DescriptorFile";
} // namespace

// Returns an empty Verdict when all three fields are usable; otherwise the refusal names the first
// failing field, checked in the order capacity, grain size, entry count. For example, capacity
// 2097152, grain 128 and 512 entries pass.
Verdict checkVmdkSparseGeometry(std::uint64_t capacity, std::uint64_t grainSize, std::uint32_t entriesPerTable) {
    if (capacity == 0) return Refusal("capacity 0");
    if (capacity > kMaxCapacitySectors) return refusal("capacity of ", capacity, " sectors is past 2^50");
    if (grainSize == 0) return Refusal("grain size 0");
    if (grainSize > kMaxGrainSectors) return refusal("grain of ", grainSize, " sectors is past 65536");
    if (entriesPerTable == 0) return Refusal("no grain table entries");
    if (entriesPerTable > kMaxEntriesPerTable) return refusal(entriesPerTable, " grain table entries are past 4096");
    return {};
}

// Built once per sparse extent by loadSparseLayout and read-only afterwards; directory holds one
// grain table sector per table, with 0 meaning the table was never allocated.
struct FileReadSeekVmdk::SparseLayout {
    bool compressed = false; // grains are deflated, each behind its grain header
    std::uint64_t grainBytes = 0;
    std::uint32_t entriesPerTable = 0;
    std::uint64_t tableCoverBytes = 0; // disk bytes one grain table maps
    std::vector<std::uint32_t> directory;
    // Offset added to a table index to form its key in the table cache shared by all extents, so
    // tables of different extents never share a key.
    std::size_t cacheKeyBase = 0;
};

// The grain cache is bounded by bytes, since each insert is charged its grain's size.
FileReadSeekVmdk::FileReadSeekVmdk(ImageOpenOptions options) : readWriteInterface(std::move(options)), m_grains(kGrainCacheLimit) {}
FileReadSeekVmdk::~FileReadSeekVmdk() = default;

// The first file is the one passed to open(); extent files follow in descriptor order.
std::vector<const ImageFile*> FileReadSeekVmdk::files() const {
    std::vector<const ImageFile*> list;
    for (const auto& file : m_files) list.push_back(file.get());
    return list;
}

// The file is appended even when it fails to open, and because each ImageFile sits behind a
// unique_ptr the reference returned stays valid as m_files grows; extents keep pointers to these
// files.
const ImageFile& FileReadSeekVmdk::addFile(const std::string& path, bool& ok) {
    m_files.push_back(std::make_unique<ImageFile>());
    ok = openFile(*m_files.back(), path);
    return *m_files.back();
}

bool FileReadSeekVmdk::open(const std::string& path) {
    m_message.clear();
    bool ok = false;
    const ImageFile& file = addFile(path, ok);
    if (!ok) return false;
    // The length reported is that of the first file, the descriptor or the monolithic sparse file.
    imageFileLength = static_cast<std::int64_t>(file.length());

    char start[kDescriptorFileSignature.size()] = {};
    if (file.length() >= sizeof start && file.readAt(0, start, sizeof start)) {
        if (std::string_view(start, sizeof start) == kDescriptorFileSignature)
            return openDescriptorFile(path, file.length());
        // A file that is not a text descriptor is taken as a sparse extent when its first four
        // bytes hold the sparse magic.
        if (ByteView(reinterpret_cast<const std::uint8_t*>(start), sizeof start).le32(0) ==
            VmdkSparseHeader::kMagicValue)
            return openSparseFile(path);
    }
    // Also reached by files shorter than the signature or whose first bytes cannot be read.
    return refuse("not a vmdk file");
}

// A missing parent is not an error; a parent that cannot be opened is. A changed content ID only
// sets a warning, and only when both IDs are present and the parent is itself a VMDK reader
// (dynamic_cast gives null otherwise).
bool FileReadSeekVmdk::openParentIfAny(const std::string& path) {
    if (!m_descriptor.hasParent()) return true;
    if (m_descriptor.parentFileNameHint.empty())
        return refuse("the VMDK image is a snapshot whose descriptor does not name its parent file");
    if (!openRecordedParent(path, {m_descriptor.parentFileNameHint})) return false;
    // The snapshot records its parent's content ID as it was when the
    // snapshot was taken; a parent written to since reads differently.
    const auto* parent = dynamic_cast<const FileReadSeekVmdk*>(m_parent.get());
    if (parent && !parent->descriptor().cid.empty() && !m_descriptor.parentCid.empty() &&
        parent->descriptor().cid != m_descriptor.parentCid)
        m_warning = "the parent image " + parent->files().front()->path() +
                    " has changed since this snapshot was taken (its content ID differs): the disk read through it may not "
                    "be the snapshot's";
    return true;
}

// The header sits at offset 0 and the extent takes the header's full capacity, since 0 sectors are
// passed; only this path asks loadSparseLayout for the embedded descriptor text.
bool FileReadSeekVmdk::openSparseFile(const std::string& path) {
    const ImageFile& file = *m_files.front();
    Extent extent;
    std::string descriptorText;
    if (!loadSparseLayout(file, 0, extent, &descriptorText)) return false;
    if (!descriptorText.empty()) {
        m_descriptor = parseVmdkDescriptor(descriptorText);
        m_hasDescriptor = true;
        // The parent is opened before the extent is stored, so a failure here leaves m_extents
        // empty.
        if (!openParentIfAny(path)) return false;
    }
    // A monolithic sparse file is its own one extent, whatever name its
    // embedded descriptor remembers.
    setDiskBytes(extent.bytes);
    m_extents.push_back(std::move(extent));
    return true;
}

// Reads the whole descriptor, cut at the first NUL (npos leaves it whole), then opens each extent
// file and lays the extents end to end; the disk size is the sum of their sizes.
bool FileReadSeekVmdk::openDescriptorFile(const std::string& path, std::uint64_t fileLength) {
    if (fileLength > kMaxDescriptorBytes) return refuse("the VMDK descriptor file is too large: it is damaged");
    std::string text(fileLength, '\0');
    if (!m_files.front()->readAt(0, text.data(), text.size())) return refuse("the VMDK descriptor cannot be read");
    text.resize(std::min(text.size(), text.find('\0')));
    m_descriptor = parseVmdkDescriptor(text);
    m_hasDescriptor = true;
    if (m_descriptor.extents.empty()) return refuse("the VMDK descriptor names no extent");

    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::uint64_t start = 0;
    for (const VmdkExtent& line : m_descriptor.extents) {
        // Extents of zero sectors are skipped, so the stored extents cover the disk without gaps.
        if (line.sectors == 0) continue;
        // The running start is divided back into sectors so that the sum stays within 2^50
        // sectors.
        if (line.sectors > kMaxCapacitySectors || start / kSectorSize + line.sectors > kMaxCapacitySectors)
            return refuse("the VMDK descriptor is damaged (extent size " + unsignedText(line.sectors) + ")");
        std::string type = line.type;
        // Extent types are compared case-insensitively.
        std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        bool sparse = type == "SPARSE";
        if (!sparse && type != "FLAT" && type != "VMFS")
            return refuse("VMDK extents of type " + line.type + " are not supported");

        std::filesystem::path name(line.fileName);
        // Relative extent names resolve against the descriptor's own folder, not the working
        // directory.
        std::string extentPath = name.is_absolute() ? name.string() : (folder / name).string();
        if (const std::string reason = notAFileReason(extentPath, InputRole::DiskImage); !reason.empty())
            return refuse("the VMDK extent file " + shownPath(extentPath) + " " + reason);
        if (!mayReadNamedFile(extentPath, "VMDK extent file")) return false;
        bool ok = false;
        const ImageFile& file = addFile(extentPath, ok);
        if (!ok) {
            m_message = "the VMDK extent file cannot be opened: " + extentPath;
            return false;
        }

        Extent extent;
        if (sparse) {
            if (!loadSparseLayout(file, line.sectors, extent, nullptr)) return false;
        } else {
            if (line.offset > kMaxCapacitySectors) return refuse("the VMDK descriptor is damaged (extent offset)");
            extent.file = &file;
            // A flat extent's offset is given in sectors; it becomes a byte offset into its file.
            extent.flatOffset = line.offset * kSectorSize;
        }
        extent.startByte = start;
        // Overrides the size loadSparseLayout stored, using the descriptor's sector count, which
        // that call has already checked is no larger than the capacity.
        extent.bytes = line.sectors * kSectorSize;
        start += extent.bytes;
        m_extents.push_back(std::move(extent));
    }
    if (!openParentIfAny(path)) return false;
    setDiskBytes(start);
    return true;
}

// Validates the sparse header, finds the grain directory (through the footer for streamOptimized
// extents), optionally fetches the embedded descriptor and fills extent; sectors of 0 means the
// header's capacity is used.
bool FileReadSeekVmdk::loadSparseLayout(const ImageFile& file, std::uint64_t sectors, Extent& extent,
                                        std::string* descriptorText) {
    std::uint8_t raw[VmdkSparseHeader::kSize] = {};
    if (file.length() < sizeof raw || !file.readAt(0, raw, sizeof raw)) return refuse("not a vmdk file");
    ByteView header(raw, sizeof raw);
    if (*header.le32(VmdkSparseHeader::kMagic) != VmdkSparseHeader::kMagicValue)
        return refuse("the VMDK extent " + file.path() + " is not a sparse extent");

    std::uint32_t version = *header.le32(VmdkSparseHeader::kVersion);
    std::uint32_t flags = *header.le32(VmdkSparseHeader::kFlags);
    std::uint64_t capacity = *header.le64(VmdkSparseHeader::kCapacity);
    std::uint64_t grainSize = *header.le64(VmdkSparseHeader::kGrainSize);
    std::uint64_t descriptorOffset = *header.le64(VmdkSparseHeader::kDescriptorOffset);
    std::uint64_t descriptorSize = *header.le64(VmdkSparseHeader::kDescriptorSize);
    std::uint32_t perTable = *header.le32(VmdkSparseHeader::kEntriesPerTable);
    std::uint64_t redundantGd = *header.le64(VmdkSparseHeader::kRedundantGdOffset);
    std::uint64_t gd = *header.le64(VmdkSparseHeader::kGdOffset);
    std::uint16_t compression = *header.le16(VmdkSparseHeader::kCompression);
    // Only the first sparse header read is recorded, and it is what information() reports when no
    // descriptor gives a version.
    if (m_headerVersion == 0) m_headerVersion = version;

    if (version < 1 || version > 3) return refuse("unsupported VMDK sparse extent version " + unsignedText(version));
    const bool compressed = (flags & VmdkSparseHeader::kFlagCompressed) != 0;
    // Any compression code above deflate is refused, and so is the compressed flag set with no
    // compression method.
    if (compression > VmdkSparseHeader::kCompressionDeflate || (compressed && compression == 0))
        return refuse("the VMDK extent " + file.path() + " uses an unknown compression (" + unsignedText(compression) + ")");
    if (gd == VmdkSparseHeader::kGdAtEnd) {
        // A streamOptimized extent writes its grain directory last and says
        // where in the footer, a copy of the header near the end of the file.
        std::uint8_t footer[VmdkSparseHeader::kSize] = {};
        ByteView copy(footer, sizeof footer);
        // The footer copy must carry the magic and a real directory offset; a second "at end"
        // marker means the stream was not finished.
        if (file.length() < kFooterFromEnd + sizeof footer || !file.readAt(file.length() - kFooterFromEnd, footer, sizeof footer) ||
            *copy.le32(VmdkSparseHeader::kMagic) != VmdkSparseHeader::kMagicValue ||
            *copy.le64(VmdkSparseHeader::kGdOffset) == VmdkSparseHeader::kGdAtEnd)
            return refuse("the streamOptimized VMDK extent " + file.path() + " has no footer: the image is truncated");
        gd = *copy.le64(VmdkSparseHeader::kGdOffset);
    }
    if (!checkVmdkSparseGeometry(capacity, grainSize, perTable)) return refuse("the VMDK sparse extent header is damaged");
    if (sectors == 0) sectors = capacity;
    // A descriptor may use less of the extent than its capacity, but never more.
    if (sectors > capacity) return refuse("the VMDK extent " + file.path() + " is smaller than its descriptor says");

    const std::uint64_t length = file.length();
    // Each bound is checked by division or subtraction, so no product can pass the file length;
    // the text is taken only when it lies wholly inside the file and under the descriptor cap.
    if (descriptorText && descriptorOffset != 0 && descriptorSize != 0 && descriptorSize <= kMaxDescriptorBytes / kSectorSize &&
        descriptorOffset <= length / kSectorSize && descriptorSize * kSectorSize <= length - descriptorOffset * kSectorSize) {
        descriptorText->assign(descriptorSize * kSectorSize, '\0');
        if (!file.readAt(descriptorOffset * kSectorSize, descriptorText->data(), descriptorText->size()))
            descriptorText->clear();
        descriptorText->resize(std::min(descriptorText->size(), descriptorText->find('\0')));
    }

    auto layout = std::make_unique<SparseLayout>();
    layout->compressed = compressed || compression == VmdkSparseHeader::kCompressionDeflate;
    layout->grainBytes = grainSize * kSectorSize;
    layout->entriesPerTable = perTable;
    layout->tableCoverBytes = layout->grainBytes * perTable;
    std::uint64_t tableCoverSectors = grainSize * perTable;
    // Rounds up so a final, partly used table still gets an entry: grain 128, 512 entries and
    // capacity 2097152 give 65536 sectors per table and 32 entries, or 128 bytes.
    std::uint64_t directoryEntries = (capacity + tableCoverSectors - 1) / tableCoverSectors;
    std::uint64_t directoryBytes = directoryEntries * 4;

    // The grain directory (the redundant copy when the main one lies outside the file).
    auto fits = [&](std::uint64_t sector) {
        // Sector 0 is never a valid directory, and the whole directory must end inside the file.
        return sector != 0 && sector <= length / kSectorSize && directoryBytes <= length - sector * kSectorSize;
    };
    std::uint64_t directorySector = fits(gd) ? gd : fits(redundantGd) ? redundantGd : 0;
    if (directorySector == 0)
        return refuse("the VMDK grain directory lies outside the file: the image is damaged or truncated");
    std::vector<std::uint8_t> directory(directoryBytes);
    if (!file.readAt(directorySector * kSectorSize, directory.data(), directory.size()))
        return refuse("the VMDK grain directory cannot be read");
    layout->directory.resize(directoryEntries);
    for (std::size_t i = 0; i < directoryEntries; ++i) layout->directory[i] = loadLe32(&directory[i * 4]);

    // Earlier sparse extents are already in m_extents, so this extent's keys start after all of
    // theirs: a first extent with 32 tables uses keys 0 to 31, and the next starts at 32.
    std::size_t keyBase = 0;
    for (const Extent& other : m_extents)
        if (other.sparse) keyBase += other.sparse->directory.size();
    layout->cacheKeyBase = keyBase;

    extent.file = &file;
    extent.bytes = sectors * kSectorSize;
    extent.sparse = std::move(layout);
    return true;
}

// A flat extent maps as one run to its end; sparse extents are split per grain by mapSparse.
readWriteInterface::Mapping FileReadSeekVmdk::map(std::uint64_t diskOffset) const {
    if (diskOffset >= m_diskBytes) return beyond();
    const Extent* extent = extentAt(diskOffset);
    if (!extent) return beyond();
    const std::uint64_t relative = diskOffset - extent->startByte;
    if (!extent->sparse) return data(*extent->file, extent->flatOffset + relative, extent->bytes - relative);
    return mapSparse(*extent, relative);
}

// Returns the grain's sector from its table, or 0 for a table never allocated (still readable);
// readable is cleared when the table index or the table itself lies outside the data. With 64 KiB
// grains and 512 entries each table covers 32 MiB, so relative 40 MiB gives table 1, grain 128.
std::uint32_t FileReadSeekVmdk::grainEntry(const Extent& extent, std::uint64_t relative, bool& readable) const {
    const SparseLayout& layout = *extent.sparse;
    readable = true;
    const std::uint64_t tableIndex = relative / layout.tableCoverBytes;
    if (tableIndex >= layout.directory.size()) {
        readable = false;
        return 0;
    }
    const std::uint32_t tableSector = layout.directory[tableIndex];
    if (tableSector == 0) return 0;
    const std::uint64_t grain = relative % layout.tableCoverBytes / layout.grainBytes;
    const std::uint64_t key = layout.cacheKeyBase + tableIndex;
    if (std::optional<std::uint32_t> cached = cachedGrainSector(key, grain)) return *cached;
    // Read without holding the cache: two threads that miss the same table
    // both read it, and the first to insert it wins.
    const std::uint64_t tableBytes = std::uint64_t(layout.entriesPerTable) * 4;
    const std::uint64_t at = std::uint64_t(tableSector) * kSectorSize;
    std::vector<std::uint8_t> raw(tableBytes);
    // Bounds are checked by subtraction before the read, so a damaged table sector cannot reach
    // past the file.
    if (at > extent.file->length() || tableBytes > extent.file->length() - at || !extent.file->readAt(at, raw.data(), raw.size())) {
        readable = false;
        return 0;
    }
    std::vector<std::uint32_t> table(layout.entriesPerTable);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = loadLe32(&raw[i * 4]);
    // grain is below entriesPerTable, because the remainder is smaller than tableCoverBytes.
    const std::uint32_t entry = table[grain];
    cacheTable(key, std::move(table));
    return entry;
}

// Each result stops at the end of its grain or of the extent: with 64 KiB grains, relative 70 KiB
// is 6 KiB into grain 1, giving a piece of 58 KiB.
readWriteInterface::Mapping FileReadSeekVmdk::mapSparse(const Extent& extent, std::uint64_t relative) const {
    const SparseLayout& layout = *extent.sparse;
    const std::uint64_t left = extent.bytes - relative;
    const std::uint64_t withinTable = relative % layout.tableCoverBytes;
    const std::uint64_t withinGrain = withinTable % layout.grainBytes;
    const std::uint64_t piece = std::min(layout.grainBytes - withinGrain, left);
    bool readable = true;
    const std::uint32_t entry = grainEntry(extent, relative, readable);
    // An unreadable table makes its whole span unreadable, up to the table's end or the extent's
    // end.
    if (!readable) return unreadable(std::min(layout.tableCoverBytes - withinTable, left));
    // 0: never written here (the parent's, when there is one); 1: written as zeros.
    if (entry == 0) return m_parent ? fromParent(piece) : hole(piece);
    if (entry == 1) return hole(piece);
    // Compressed data cannot be mapped to file bytes; readDecoded serves these reads.
    if (layout.compressed) return decoded(piece);
    return data(*extent.file, std::uint64_t(entry) * kSectorSize + withinGrain, piece);
}

// m_extents is sorted by startByte, so upper_bound finds the first extent starting after the
// offset and the one before it is the candidate; null when the offset lies before the first extent
// or past the candidate's end.
const FileReadSeekVmdk::Extent* FileReadSeekVmdk::extentAt(std::uint64_t diskOffset) const {
    auto after = std::upper_bound(m_extents.begin(), m_extents.end(), diskOffset,
                                  [](std::uint64_t offset, const Extent& extent) { return offset < extent.startByte; });
    if (after == m_extents.begin()) return nullptr;
    const Extent& extent = *(after - 1);
    return diskOffset - extent.startByte < extent.bytes ? &extent : nullptr;
}

// Serves only reads inside one compressed grain: entries 0 and 1 are holes and never reach here,
// and a read crossing the grain's end fails. Failures set errno to EIO.
bool FileReadSeekVmdk::readDecoded(std::uint64_t diskOffset, std::uint8_t* out, std::size_t length) const {
    const Extent* extent = extentAt(diskOffset);
    if (!extent || !extent->sparse) {
        errno = EIO;
        return false;
    }
    const SparseLayout& layout = *extent->sparse;
    const std::uint64_t relative = diskOffset - extent->startByte;
    const std::uint64_t withinGrain = relative % layout.grainBytes;
    bool readable = true;
    const std::uint32_t entry = grainEntry(*extent, relative, readable);
    if (!readable || entry < 2 || length > layout.grainBytes - withinGrain) {
        errno = EIO;
        return false;
    }
    // Grain sectors are 32-bit, so the extent's index above bit 40 keeps equal sectors in
    // different extent files apart.
    const std::uint64_t key = std::uint64_t(extent - m_extents.data()) << 40 | entry;
    std::shared_ptr<const std::vector<std::uint8_t>> grain = m_grains.find(key);
    if (!grain) {
        grain = inflateGrain(*extent->file, entry, layout.grainBytes);
        if (!grain) {
            errno = EIO;
            return false;
        }
        // The inflation happens outside the cache, so two threads missing the same grain may both
        // inflate it; the pointer insert returns is the one read from.
        grain = m_grains.insert(key, grain, grain->size());
    }
    std::copy_n(grain->data() + withinGrain, length, out);
    return true;
}

// A grain record is the 12-byte header, whose length field sits at byte 8, then zlib data that
// must inflate into at most grainBytes; null on any bad bound, failed read or inflate error.
std::shared_ptr<const std::vector<std::uint8_t>> FileReadSeekVmdk::inflateGrain(const ImageFile& file, std::uint32_t sector,
                                                                              std::uint64_t grainBytes) const {
    const std::uint64_t at = std::uint64_t(sector) * kSectorSize;
    std::uint8_t head[kGrainHeaderBytes];
    if (at > file.length() || kGrainHeaderBytes > file.length() - at || !file.readAt(at, head, sizeof head)) return nullptr;
    const std::uint64_t size = loadLe32(head + 8);
    // Deflate never grows data by more than a few bytes per 16 KiB block.
    if (size == 0 || size > grainBytes + grainBytes / 8 + 1024 || size > file.length() - at - kGrainHeaderBytes) return nullptr;
    std::vector<std::uint8_t> compressed(size);
    if (!file.readAt(at + kGrainHeaderBytes, compressed.data(), compressed.size())) return nullptr;
    // The vector starts zero-filled, which is what gives a short grain its zero tail.
    auto grain = std::make_shared<std::vector<std::uint8_t>>(grainBytes);
    std::optional<std::size_t> made = inflateInto(ByteView(compressed.data(), compressed.size()), grain->data(), grain->size(),
                                                  DeflateFraming::Zlib);
    // The last grain of a disk may be cut short; the rest of it reads as zeros.
    if (!made) return nullptr;
    return grain;
}

// Returns nothing when the table is not cached (another thread may have cleared it) or the index
// is past its end, and the caller then reads the table from the file.
std::optional<std::uint32_t> FileReadSeekVmdk::cachedGrainSector(std::uint64_t key, std::uint64_t grain) const {
    std::lock_guard lock(m_tableCacheMutex);
    auto found = m_tableCache.find(key);
    if (found == m_tableCache.end() || grain >= found->second.size()) return std::nullopt;
    return found->second[grain];
}

void FileReadSeekVmdk::cacheTable(std::uint64_t key, std::vector<std::uint32_t> table) const {
    const std::uint64_t tableBytes = std::uint64_t(table.size()) * 4;
    std::lock_guard lock(m_tableCacheMutex);
    // A table already inserted by another thread is kept and the new copy dropped.
    if (m_tableCache.contains(key)) return;
    // Bounded memory on huge disks: start afresh once the cache is full.
    if (m_tableCacheBytes + tableBytes > kTableCacheLimit) {
        m_tableCache.clear();
        m_tableCacheBytes = 0;
    }
    m_tableCacheBytes += tableBytes;
    m_tableCache.emplace(key, std::move(table));
}

ImageInformation FileReadSeekVmdk::information() const {
    ImageInformation info;
    info.kind = ImageKind::VMDK;
    // The descriptor's own version text wins; otherwise the first sparse header's version number
    // is shown.
    info.version = m_hasDescriptor && !m_descriptor.version.empty() ? m_descriptor.version : unsignedText(m_headerVersion);
    // Whole MiB, rounded down.
    info.sizeMB = m_diskBytes / (1024 * 1024);
    info.sectorsPerTrack = m_descriptor.sectors;
    info.heads = m_descriptor.heads;
    info.cylinders = m_descriptor.cylinders;
    return info;
}

} // namespace imagrex
