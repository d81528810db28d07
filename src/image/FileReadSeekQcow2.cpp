#include "image/FileReadSeekQcow2.h"

#include "core/ByteView.h"
#include "core/Inflate.h"
#include "core/NumberText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace imagrex {

namespace {
// The largest active L1 table accepted (4 Mi entries, 32 MiB).
constexpr std::uint64_t kMaxL1Entries = 4ull << 20;
constexpr std::uint64_t kTableCacheLimit = 32ull << 20;
constexpr std::uint64_t kClusterCacheLimit = 32ull << 20;
// A run of clusters that map alike is given as one range, up to this many
// clusters: a long range costs fewer lookups, and a scan of a bounded number
// of table entries keeps each lookup cheap.
constexpr std::uint64_t kMaxRunClusters = 1024;
// What an inflate failure takes in the cache: the failure is remembered, so a
// damaged cluster is not inflated again for each sector read from it.
constexpr std::uint64_t kFailureCost = 64;

std::string hexText(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

} // namespace

FileReadSeekQcow2::FileReadSeekQcow2(ImageOpenOptions options)
    : readWriteInterface(std::move(options)), m_tables(kTableCacheLimit), m_clusters(kClusterCacheLimit) {}
FileReadSeekQcow2::~FileReadSeekQcow2() = default;

bool FileReadSeekQcow2::open(const std::string& path) {
    m_message.clear();
    if (!openFile(m_file, path)) return false;
    imageFileLength = static_cast<std::int64_t>(m_file.length());

    std::string backingFormat;
    if (!readHeader(backingFormat)) return false;
    // The image's own notes first; openBacking adds the backing file's.
    const std::string ownWarning = m_warning;
    m_warning.clear();
    if (!m_backingName.empty() && !openBacking(path, backingFormat)) return false;
    if (!ownWarning.empty()) m_warning = m_warning.empty() ? ownWarning : ownWarning + "; " + m_warning;
    // The disk is read in whole sectors; qemu drops a partial last sector too.
    setDiskBytes(m_headerSize / kSectorSize * kSectorSize);
    return true;
}

bool FileReadSeekQcow2::readHeader(std::string& backingFormat) {
    using namespace Qcow2Header;
    const std::uint64_t fileLength = m_file.length();
    std::uint8_t fixed[kVersion3MinLength] = {};
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(fileLength, sizeof fixed));
    if (!m_file.readAt(0, fixed, have)) return refuse("not a qcow2 file");
    ByteView start(fixed, have);
    if (!start.matches(kMagic, "QFI\xfb")) return refuse("not a qcow2 file");
    if (have < 8) return refuse("the QCOW2 header is truncated: the file ends after " + unsignedText(fileLength) + " bytes");

    m_version = *start.be32(kVersion);
    if (m_version == 1) return refuse("QCOW version 1 images are not supported: convert the image to QCOW2 first");
    if (m_version != 2 && m_version != 3) return refuse("unsupported QCOW2 version " + unsignedText(m_version));
    const std::uint32_t minimum = m_version == 2 ? kVersion2Length : kVersion3MinLength;
    if (have < minimum) return refuse("the QCOW2 header is truncated: the file ends after " + unsignedText(fileLength) + " bytes");
    ByteView header(fixed, minimum);

    m_clusterBits = *header.be32(kClusterBits);
    if (m_clusterBits < kMinClusterBits || m_clusterBits > kMaxClusterBits)
        return refuse("the QCOW2 header is damaged (cluster bits " + unsignedText(m_clusterBits) + ")");
    m_clusterBytes = std::uint64_t(1) << m_clusterBits;
    m_l2Bits = m_clusterBits - 3;

    std::uint32_t headerLength = kVersion2Length;
    std::uint64_t incompatible = 0;
    if (m_version == 3) {
        headerLength = *header.be32(kHeaderLength);
        if (headerLength < kVersion3MinLength || headerLength > m_clusterBytes)
            return refuse("the QCOW2 header is damaged (header length " + unsignedText(headerLength) + ")");
        incompatible = *header.be64(kIncompatibleFeatures);
    }
    if (headerLength > fileLength) return refuse("the QCOW2 header is truncated: the file ends after " + unsignedText(fileLength) + " bytes");

    // Incompatible features: a reader must not guess at what an unknown one means.
    if (incompatible & kIncompatibleExtendedL2) return refuse("extended L2 entries are not supported");
    if (incompatible & kIncompatibleExternalData)
        return refuse("QCOW2 images whose data lies in an external data file are not supported");
    const std::uint64_t known = kIncompatibleDirty | kIncompatibleCorrupt | kIncompatibleCompressionType;
    if (incompatible & ~known)
        return refuse("the QCOW2 image uses features this program does not know (incompatible feature bits " +
                      hexText(incompatible & ~known) + ")");

    // The first cluster holds the header, its extensions and the backing file name.
    const std::uint64_t firstClusterBytes = std::min(m_clusterBytes, fileLength);
    std::vector<std::uint8_t> first(static_cast<std::size_t>(firstClusterBytes));
    if (!m_file.readAt(0, first.data(), first.size())) return refuse("the QCOW2 header cannot be read");
    ByteView cluster(first.data(), first.size());

    // Compressed clusters are deflate streams unless a compression type says otherwise.
    std::uint8_t compression = 0;
    if (headerLength > kCompressionType) compression = *cluster.u8(kCompressionType);
    if (compression == 1) return refuse("QCOW2 images compressed with zstd are not supported: convert the image first");
    if (compression != 0) return refuse("the QCOW2 image uses an unknown compression type " + unsignedText(compression));

    if (*header.be32(kCryptMethod) != 0) return refuse("encrypted QCOW2 images are not supported");

    m_headerSize = *header.be64(kSize);
    if (m_headerSize < kSectorSize) return refuse("the QCOW2 disk is empty (disk size " + unsignedText(m_headerSize) + " bytes)");

    // Header extensions: only the backing file's format is used. They end at
    // an end marker, at the backing file name or at the first cluster's end;
    // one that runs past that ends the walk.
    const std::uint64_t backingOffset = *header.be64(kBackingFileOffset);
    const std::uint32_t backingSize = *header.be32(kBackingFileSize);
    std::uint64_t extensionsEnd = first.size();
    if (backingOffset > headerLength && backingOffset < extensionsEnd) extensionsEnd = backingOffset;
    for (std::uint64_t at = headerLength; at + 8 <= extensionsEnd;) {
        const std::uint32_t type = *cluster.be32(static_cast<std::size_t>(at));
        const std::uint32_t length = *cluster.be32(static_cast<std::size_t>(at + 4));
        if (type == kExtensionEnd || length > extensionsEnd - at - 8) break;
        if (type == kExtensionBackingFormat && length < 32)
            backingFormat.assign(reinterpret_cast<const char*>(first.data() + at + 8), length);
        at += 8 + (std::uint64_t(length) + 7) / 8 * 8;
    }

    if (backingOffset != 0 && backingSize != 0) {
        if (backingSize > kMaxBackingNameBytes)
            return refuse("the QCOW2 header is damaged (backing file name of " + unsignedText(backingSize) + " bytes)");
        if (backingOffset > fileLength || backingSize > fileLength - backingOffset)
            return refuse("the QCOW2 backing file name lies outside the file: the image is damaged or truncated");
        m_backingName.assign(backingSize, '\0');
        if (!m_file.readAt(backingOffset, m_backingName.data(), backingSize))
            return refuse("the QCOW2 backing file name cannot be read");
        if (m_backingName.find('\0') != std::string::npos) return refuse("the QCOW2 backing file name is damaged");
    }

    // Neither flag changes how the tables map the disk: the image is read,
    // and the user told. Each note names its file, as a backing file's notes
    // follow the image's own.
    const std::string shown = shownPath(m_file.path());
    if (incompatible & kIncompatibleDirty)
        m_warning = "the image " + shown + " was not closed cleanly (its dirty flag is set); it is read as it is";
    if (incompatible & kIncompatibleCorrupt)
        m_warning = (m_warning.empty() ? std::string() : m_warning + "; ") + "the image " + shown +
                    " is marked corrupt; it is read as it is and ranges whose tables are damaged are unreadable";

    return readL1Table(*header.be32(kL1Size), *header.be64(kL1TableOffset), m_headerSize);
}

bool FileReadSeekQcow2::readL1Table(std::uint64_t l1Entries, std::uint64_t l1Offset, std::uint64_t diskSize) {
    // Entries the disk needs: one per L2 table, which maps 2^l2Bits clusters.
    const std::uint64_t clusters = (diskSize >> m_clusterBits) + ((diskSize & (m_clusterBytes - 1)) != 0);
    const std::uint64_t needed = (clusters >> m_l2Bits) + ((clusters & ((std::uint64_t(1) << m_l2Bits) - 1)) != 0);
    if (l1Entries > kMaxL1Entries)
        return refuse("the QCOW2 header is damaged (L1 table of " + unsignedText(l1Entries) + " entries)");
    if (needed > l1Entries)
        return refuse("the QCOW2 L1 table is too small for the disk size: the image is damaged");
    const std::uint64_t fileLength = m_file.length();
    const std::uint64_t bytes = needed * 8;
    // The L1 table never shares the header's cluster.
    if (l1Offset == 0 || (l1Offset & (m_clusterBytes - 1)) != 0)
        return refuse("the QCOW2 header is damaged (L1 table offset " + unsignedText(l1Offset) + ")");
    if (l1Offset > fileLength || bytes > fileLength - l1Offset)
        return refuse("the QCOW2 L1 table lies outside the file: the image is damaged or truncated");
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
    if (!m_file.readAt(l1Offset, raw.data(), raw.size())) return refuse("the QCOW2 L1 table cannot be read");
    m_l1.resize(static_cast<std::size_t>(needed));
    for (std::size_t i = 0; i < m_l1.size(); ++i) m_l1[i] = loadBe64(&raw[i * 8]);
    return true;
}

bool FileReadSeekQcow2::openBacking(const std::string& imagePath, const std::string& backingFormat) {
    // A relative name is taken from the image's own folder; an absolute one
    // that does not exist here (the chain was copied from another machine)
    // is looked for by its file name there too. A backing file the image
    // records as raw is read as raw whatever its bytes look like: a guest may
    // have written any header onto its disk.
    return openRecordedParent(imagePath, {m_backingName}, backingFormat == "raw" ? ImageKind::RAW : ImageKind::None);
}

std::shared_ptr<const FileReadSeekQcow2::Table> FileReadSeekQcow2::l2Table(std::uint64_t fileOffset) const {
    if (auto cached = m_tables.find(fileOffset)) return cached;
    const std::uint64_t fileLength = m_file.length();
    if ((fileOffset & (m_clusterBytes - 1)) != 0 || fileOffset > fileLength || m_clusterBytes > fileLength - fileOffset)
        return nullptr;
    // Read without holding the cache: two threads that miss the same table
    // both read it, and the first to insert it wins.
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(m_clusterBytes));
    if (!m_file.readAt(fileOffset, raw.data(), raw.size())) return nullptr;
    auto table = std::make_shared<Table>(raw.size() / 8);
    for (std::size_t i = 0; i < table->size(); ++i) (*table)[i] = loadBe64(&raw[i * 8]);
    return m_tables.insert(fileOffset, std::move(table), m_clusterBytes);
}

std::optional<std::uint64_t> FileReadSeekQcow2::l2Entry(std::uint64_t cluster) const {
    const std::uint64_t l1Index = cluster >> m_l2Bits;
    if (l1Index >= m_l1.size()) return std::nullopt;
    const std::uint64_t tableOffset = m_l1[l1Index] & Qcow2Entry::kOffsetMask;
    if (tableOffset == 0) return 0;
    auto table = l2Table(tableOffset);
    if (!table) return std::nullopt;
    return (*table)[cluster & ((std::uint64_t(1) << m_l2Bits) - 1)];
}

std::shared_ptr<const FileReadSeekQcow2::Cluster> FileReadSeekQcow2::inflatedCluster(std::uint64_t entry) const {
    const std::uint64_t descriptor = entry & Qcow2Entry::kDescriptorMask;
    if (auto cached = m_clusters.find(descriptor)) return cached->empty() ? nullptr : cached;

    // The descriptor holds the data's byte offset in its low bits and, above
    // them, how many sectors the data runs on past the one it starts in.
    const std::uint32_t offsetBits = 62 - (m_clusterBits - 8);
    const std::uint64_t offset = descriptor & ((std::uint64_t(1) << offsetBits) - 1);
    const std::uint64_t moreSectors = descriptor >> offsetBits;
    const std::uint64_t span = (moreSectors + 1) * kSectorSize - (offset & (kSectorSize - 1));
    const std::uint64_t fileLength = m_file.length();

    // A damaged descriptor or stream is remembered as an empty cluster; a
    // read error may pass and is not.
    auto cluster = std::make_shared<Cluster>();
    // The last sectors may lie past the end of the file: the stream usually
    // ends before them.
    if (offset != 0 && offset < fileLength) {
        std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min(span, fileLength - offset)));
        if (!m_file.readAt(offset, in.data(), in.size())) return nullptr;
        cluster->resize(static_cast<std::size_t>(m_clusterBytes));
        // A bare deflate stream. The cluster is whole once it is filled:
        // what follows its data in the last sector (another cluster's data,
        // or padding) is left unread. The 32 KiB window accepts streams
        // written with any smaller one.
        if (inflateInto(ByteView(in.data(), in.size()), cluster->data(), cluster->size(), DeflateFraming::Raw,
                        InflateEnd::OutputFilled) != std::optional<std::size_t>(cluster->size()))
            cluster->clear();
    }
    const std::uint64_t cost = cluster->empty() ? kFailureCost : m_clusterBytes;
    auto kept = m_clusters.insert(descriptor, std::move(cluster), cost);
    return kept->empty() ? nullptr : kept;
}

readWriteInterface::Mapping FileReadSeekQcow2::map(std::uint64_t diskOffset) const {
    if (diskOffset >= m_diskBytes || m_l1.empty()) return beyond();
    const std::uint64_t left = m_diskBytes - diskOffset;
    const std::uint64_t entries = std::uint64_t(1) << m_l2Bits;
    const std::uint64_t cluster = diskOffset >> m_clusterBits;
    const std::uint64_t within = diskOffset & (m_clusterBytes - 1);
    const std::uint64_t index = cluster & (entries - 1);
    const std::uint64_t clusterLeft = std::min(m_clusterBytes - within, left);
    // The disk bytes from diskOffset to the end of what this L2 table maps,
    // and to the end of the longest run one lookup gives.
    const std::uint64_t tableLeft = std::min(((entries - index) << m_clusterBits) - within, left);
    const std::uint64_t runEnd = std::min(entries, index + kMaxRunClusters);

    const std::uint64_t l1Index = cluster >> m_l2Bits;
    if (l1Index >= m_l1.size()) return unreadable(tableLeft);
    const std::uint64_t tableOffset = m_l1[l1Index] & Qcow2Entry::kOffsetMask;
    if (tableOffset == 0) return unallocated(tableLeft);
    auto table = l2Table(tableOffset);
    if (!table) return unreadable(tableLeft);
    const Table& l2 = *table;

    // How many entries from index on have the same kind as the first.
    auto runOf = [&](auto sameKind) {
        std::uint64_t n = 1;
        while (index + n < runEnd && sameKind(l2[index + n])) ++n;
        return std::min((n << m_clusterBits) - within, left);
    };
    const std::uint64_t entry = l2[index];
    if (entry & Qcow2Entry::kCompressed) {
        if (!inflatedCluster(entry)) return unreadable(clusterLeft);
        return decoded(clusterLeft);
    }
    // The zero flag wins over a host offset (a preallocated cluster reads as
    // zeros) and over the backing file. Version 2 images leave it clear; one
    // that has it set is read as version 3 would, as qemu does. Reserved bits
    // of an entry are ignored: a flipped reserved bit must not cost the
    // cluster, while an offset that is not aligned or lies past the file's
    // end cannot be trusted.
    auto isZero = [](std::uint64_t e) { return !(e & Qcow2Entry::kCompressed) && (e & Qcow2Entry::kZero); };
    if (isZero(entry)) return hole(runOf(isZero));
    auto isUnallocated = [](std::uint64_t e) {
        return !(e & Qcow2Entry::kCompressed) && !(e & Qcow2Entry::kZero) && (e & Qcow2Entry::kOffsetMask) == 0;
    };
    if (isUnallocated(entry)) return unallocated(runOf(isUnallocated));

    // A standard cluster: cluster-aligned and inside the file, else its table
    // entry is damaged. A cluster cut off by the file's end reads up to it;
    // the bytes past it are unreadable, not zeros.
    const std::uint64_t host = entry & Qcow2Entry::kOffsetMask;
    const std::uint64_t fileLength = m_file.length();
    if ((host & (m_clusterBytes - 1)) != 0 || host + within >= fileLength) return unreadable(clusterLeft);
    if (m_clusterBytes > fileLength - host) return data(m_file, host + within, std::min(clusterLeft, fileLength - host - within));
    // Clusters that follow each other in the file as on the disk are one range.
    std::uint64_t n = 1;
    while (index + n < runEnd) {
        const std::uint64_t next = l2[index + n];
        const std::uint64_t nextHost = host + (n << m_clusterBits);
        if ((next & (Qcow2Entry::kCompressed | Qcow2Entry::kZero)) || (next & Qcow2Entry::kOffsetMask) != nextHost ||
            m_clusterBytes > fileLength - std::min(fileLength, nextHost))
            break;
        ++n;
    }
    return data(m_file, host + within, std::min((n << m_clusterBits) - within, left));
}

bool FileReadSeekQcow2::readDecoded(std::uint64_t diskOffset, std::uint8_t* out, std::size_t length) const {
    const std::uint64_t within = diskOffset & (m_clusterBytes - 1);
    std::optional<std::uint64_t> entry = l2Entry(diskOffset >> m_clusterBits);
    std::shared_ptr<const Cluster> cluster;
    if (entry && (*entry & Qcow2Entry::kCompressed) && length <= m_clusterBytes - within) cluster = inflatedCluster(*entry);
    if (!cluster) {
        errno = EIO;
        return false;
    }
    std::memcpy(out, cluster->data() + within, length);
    return true;
}

ImageInformation FileReadSeekQcow2::information() const {
    ImageInformation info;
    info.kind = ImageKind::QCOW2;
    info.version = unsignedText(m_version);
    info.sizeMB = m_headerSize / (1024 * 1024);
    // A QCOW2 header records no geometry.
    info.sectorsPerTrack = info.heads = info.cylinders = "-";
    return info;
}

} // namespace imagrex
