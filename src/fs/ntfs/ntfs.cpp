#include "fs/ntfs/ntfs.h"

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/TextFormat.h"
#include "core/WizardState.h"
#include "fs/ntfs/Lznt1.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeListRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace imagrex {

namespace {

constexpr std::uint64_t kChunkBytes = 10 * 1024 * 1024;
constexpr std::uint64_t kMaxDeepDirectories = 100000;
constexpr std::size_t kCopyBytes = 1 << 20;

bool isPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Writes all of bytes at the file's current end.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// The unnamed $DATA attributes of a record.
std::vector<NtfsAttribute> unnamedData(const NtfsRecord& record) {
    std::vector<NtfsAttribute> found;
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == NtfsAttributeType::kData && a.nameLength == 0) found.push_back(a);
    return found;
}

} // namespace

ntfs::ntfs(WizardState& state, readWriteInterface& reader, const VolumeRecord& volume, ProgressSink& progress,
           TreeSink* tree)
    : m_state(state), m_reader(reader), m_volume(volume), m_progress(progress), m_tree(tree) {
    m_reader.volumeBase = volume.startSector * 512;
}

ntfs::~ntfs() = default;

void ntfs::status(const std::string& text) { m_progress.setStatus(text); }

bool ntfs::readVolume(std::uint64_t offset, void* buffer, std::size_t length) const {
    std::uint64_t base = m_reader.volumeBase;
    if (offset > UINT64_MAX - base) return false;
    return m_reader.readAt(base + offset, buffer, length);
}

std::uint64_t ntfs::volumeClusters() const {
    std::uint64_t cluster = clusterBytes ? clusterBytes : 4096;
    return std::max<std::uint64_t>(1, volumeBytes / cluster);
}

TreeItemId ntfs::addVolumeItem() {
    if (m_tree) {
        rootItem = m_tree->insertItem(0, m_state.rootName, true, -1, false);
        m_tree->expandItem(rootItem);
    }
    return rootItem;
}

bool ntfs::readBootSector() {
    m_haveBootSector = readVolume(0, m_bootSector.data(), m_bootSector.size());
    ByteView boot(m_bootSector.data(), m_bootSector.size());
    std::uint64_t diskLeft = m_reader.diskBytes() > m_reader.volumeBase ? m_reader.diskBytes() - m_reader.volumeBase : 0;
    volumeBytes = 0;
    std::uint16_t bytesPerSector = boot.le16(NtfsBoot::kBytesPerSector).value_or(0);
    bool sane = bytesPerSector >= 512 && bytesPerSector <= 4096 && isPowerOfTwo(bytesPerSector);
    if (m_haveBootSector && boot.matches(NtfsBoot::kOemName, "NTFS") && sane) {
        std::uint64_t total = *boot.le64(NtfsBoot::kTotalSectors);
        if (total <= UINT64_MAX / bytesPerSector) volumeBytes = total * bytesPerSector;
    }
    if (volumeBytes == 0) {
        std::int64_t mib = leadingNumber(m_volume.sizeText);
        volumeBytes = mib > 0 ? std::uint64_t(mib) * 1024 * 1024 : diskLeft;
    }
    // Nothing past the disk can be read.
    if (diskLeft > 0) volumeBytes = std::min(volumeBytes, diskLeft);

    // Cluster and record sizes, from a sane boot sector only.
    clusterBytes = 4096;
    recordBytes = 1024;
    if (m_haveBootSector && sane) {
        std::uint8_t perCluster = *boot.u8(NtfsBoot::kSectorsPerCluster);
        std::uint64_t sectors = perCluster <= 0x80 ? perCluster : (std::uint64_t(1) << (256 - perCluster));
        if (isPowerOfTwo(sectors) && sectors * bytesPerSector <= (2u << 20)) clusterBytes = sectors * bytesPerSector;
        std::int8_t perRecord = static_cast<std::int8_t>(*boot.u8(NtfsBoot::kClustersPerRecord));
        std::uint64_t bytes = perRecord > 0 ? std::uint64_t(perRecord) * clusterBytes
                              : perRecord < 0 && perRecord > -31 ? std::uint64_t(1) << -perRecord
                                                                  : 0;
        if (isPowerOfTwo(bytes) && bytes >= 512 && bytes <= 65536) recordBytes = static_cast<std::uint32_t>(bytes);
    }
    return volumeBytes != 0;
}

NtfsRecord ntfs::readRecordAt(std::uint64_t offset) const {
    std::vector<std::uint8_t> raw(recordBytes);
    if (!readVolume(offset, raw.data(), raw.size())) return NtfsRecord{};
    return decodeRecord(raw.data(), raw.size());
}

NtfsRecord ntfs::readRecordAttributes(std::int64_t index) const {
    if (index < 0 || std::size_t(index) >= entries.size() || entries[std::size_t(index)].recordOffset < 0)
        return NtfsRecord{};
    return readRecordAt(static_cast<std::uint64_t>(entries[std::size_t(index)].recordOffset));
}

std::optional<std::uint64_t> ntfs::recordOffsetByNumber(std::uint64_t number) const {
    if (m_mftOwnRuns.empty() || number > UINT64_MAX / recordBytes) return std::nullopt;
    std::uint64_t byte = number * recordBytes;
    std::uint64_t vcn = byte / clusterBytes;
    std::uint64_t first = 0;
    for (const DataRun& run : m_mftOwnRuns) {
        if (vcn < first + run.clusterCount) {
            if (!run.startCluster) return std::nullopt;
            return (*run.startCluster + (vcn - first)) * clusterBytes + byte % clusterBytes;
        }
        first += run.clusterCount;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> ntfs::collectDataRecords(const NtfsRecord& base, bool& damaged) const {
    std::vector<std::uint64_t> numbers;
    for (const NtfsAttribute& list : base.attributes) {
        if (list.type != NtfsAttributeType::kAttributeList) continue;
        std::vector<std::uint8_t> bytes;
        if (!list.nonResident) {
            bytes.assign(base.bytes.begin() + list.valueOffset, base.bytes.begin() + list.valueOffset + list.valueLength);
        } else {
            // The list lies in clusters of its own.
            std::uint64_t size = std::min<std::uint64_t>(list.dataSize, 16u << 20);
            std::uint64_t wanted = (size + clusterBytes - 1) / clusterBytes;
            auto runs = decodeRunList(base.bytes.data() + list.runListOffset, list.runListLength, volumeClusters(), wanted);
            for (const DataRun& run : runs) {
                std::vector<std::uint8_t> piece(run.clusterCount * clusterBytes, 0);
                if (run.startCluster && !readVolume(*run.startCluster * clusterBytes, piece.data(), piece.size()))
                    damaged = true;
                bytes.insert(bytes.end(), piece.begin(), piece.end());
            }
            if (bytes.size() > size) bytes.resize(size);
        }
        ByteView view(bytes.data(), bytes.size());
        std::size_t at = 0;
        while (view.contains(at, 0x1A)) {
            std::uint32_t type = *view.le32(at);
            std::uint16_t length = *view.le16(at + 4);
            if (type == NtfsAttributeType::kEnd || type == 0 || length < 0x1A || !view.contains(at, length)) break;
            std::uint8_t nameLength = *view.u8(at + 6);
            std::uint64_t number = *view.le64(at + 0x10) & 0xFFFFFFFFFFFFull;
            if (type == NtfsAttributeType::kData && nameLength == 0 &&
                std::find(numbers.begin(), numbers.end(), number) == numbers.end())
                numbers.push_back(number);
            at += length;
        }
    }
    return numbers;
}

std::vector<DataRun> ntfs::readDataRuns(std::uint64_t recordOffset, std::uint32_t attributeType) const {
    NtfsRecord record = readRecordAt(recordOffset);
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == attributeType && a.nonResident && a.lastVcn >= a.startVcn)
            return decodeRunList(record.bytes.data() + a.runListOffset, a.runListLength, volumeClusters(),
                                 a.lastVcn - a.startVcn + 1);
    return {};
}

DataAttributeInfo ntfs::readDataInfo(const NtfsRecord& record) {
    DataAttributeInfo info;
    for (const NtfsAttribute& a : unnamedData(record)) {
        info = DataAttributeInfo{};
        if (a.nonResident) {
            info.valueOffset = a.runListOffset;
            info.valueLength = a.runListLength;
            info.compressionUnit = a.compressionUnit;
            info.startVcn = static_cast<std::int64_t>(a.startVcn);
            info.lastVcn = static_cast<std::int64_t>(a.lastVcn);
            info.allocatedSize = static_cast<std::int64_t>(a.allocatedSize);
            info.dataSize = static_cast<std::int64_t>(a.dataSize);
            info.residency = 'N';
        } else {
            info.valueOffset = a.valueOffset;
            info.valueLength = a.valueLength;
            info.dataSize = a.valueLength;
            info.residency = 'R';
        }
        info.compressionText = (a.flags & 0x4000) ? "Encrypted" : (a.flags & 0x00FF) ? "Compressed" : "Normal";
        if (a.nonResident) break;
    }
    return info;
}

void ntfs::sizeListedFiles() {
    for (NtfsEntry& entry : entries) {
        if (!entry.hasAttributeList || entry.isFolder() || entry.recordOffset < 0) continue;
        if (stopRequested.load(std::memory_order_relaxed)) return;
        NtfsRecord base = readRecordAt(static_cast<std::uint64_t>(entry.recordOffset));
        bool damaged = false;
        for (std::uint64_t number : collectDataRecords(base, damaged)) {
            std::optional<std::uint64_t> offset;
            if (parseMode != Mode::Deep && number < entries.size() && entries[number].recordOffset >= 0)
                offset = static_cast<std::uint64_t>(entries[number].recordOffset);
            else
                offset = recordOffsetByNumber(number);
            if (!offset) continue;
            NtfsRecord holder = readRecordAt(*offset);
            for (const NtfsAttribute& a : unnamedData(holder))
                if (!a.nonResident || a.startVcn == 0) entry.size = a.nonResident ? std::int64_t(a.dataSize) : a.valueLength;
        }
    }
}

std::optional<std::uint64_t> ntfs::scanForMft() {
    status("boot sector corrupt.Scanning for first mft entry...");
    m_progress.setRange(0, static_cast<std::int64_t>(volumeBytes / kChunkBytes));
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, volumeBytes)));
    for (std::uint64_t k = 0; k * kChunkBytes < volumeBytes; ++k) {
        if (stopRequested.load(std::memory_order_relaxed)) return std::nullopt;
        if (k % 100 == 0) m_progress.setPos(static_cast<std::int64_t>(k));
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, volumeBytes - k * kChunkBytes));
        if (!readVolume(k * kChunkBytes, chunk.data(), length)) continue;
        for (std::size_t p = 0; p + recordBytes <= length; p += 512) {
            if (std::memcmp(chunk.data() + p, "FILE", 4) != 0) continue;
            NtfsRecord record = decodeRecord(chunk.data() + p, recordBytes);
            for (const NtfsAttribute& a : record.attributes) {
                if (a.type != NtfsAttributeType::kFileName) continue;
                auto name = decodeFileName(record, a);
                if (!name || name->name != "$MFT") continue;
                status("found mft entry.getting its run ...");
                return k * kChunkBytes + p;
            }
        }
    }
    return std::nullopt;
}

void ntfs::locateMft() {
    mftKnown = false;
    ByteView boot(m_bootSector.data(), m_bootSector.size());
    std::optional<std::uint64_t> at;
    if (m_haveBootSector && boot.matches(NtfsBoot::kOemName, "NTFS")) {
        std::uint64_t cluster = *boot.le64(NtfsBoot::kMftCluster);
        if (cluster < volumeClusters()) {
            at = cluster * clusterBytes;
            status("boot sector is fine.Getting run of mft entry...");
        }
    }
    NtfsRecord mft;
    if (at) mft = readRecordAt(*at);
    if (!mft.isFile) {
        at = scanForMft();
        if (!at) return;
        mft = readRecordAt(*at);
        // Without a boot sector the cluster size follows from where the $MFT
        // lies and the first cluster its own run list names.
        for (const NtfsAttribute& a : unnamedData(mft)) {
            if (!a.nonResident || a.startVcn != 0) continue;
            auto first = decodeRunList(mft.bytes.data() + a.runListOffset, a.runListLength, UINT64_MAX, 1);
            if (!first.empty() && first[0].startCluster && *first[0].startCluster > 0) {
                std::uint64_t size = *at / *first[0].startCluster;
                if (isPowerOfTwo(size) && size >= 512 && size <= (2u << 20) && size * *first[0].startCluster == *at)
                    clusterBytes = size;
            }
        }
    }
    mftOffset = *at;

    // The $MFT's own data: the runs of its base record, then of any extension
    // records its attribute list names (found through the runs known so far).
    std::map<std::uint64_t, std::vector<DataRun>> pieces; // by first VCN
    for (const NtfsAttribute& a : unnamedData(mft))
        if (a.nonResident && a.lastVcn >= a.startVcn)
            pieces[a.startVcn] = decodeRunList(mft.bytes.data() + a.runListOffset, a.runListLength, volumeClusters(),
                                               a.lastVcn - a.startVcn + 1);
    auto flatten = [&]() {
        std::vector<DataRun> runs;
        for (auto& [vcn, list] : pieces) runs.insert(runs.end(), list.begin(), list.end());
        return runs;
    };
    m_mftOwnRuns = flatten();
    bool damaged = false;
    for (std::uint64_t number : collectDataRecords(mft, damaged)) {
        if (number == 0) continue;
        auto offset = recordOffsetByNumber(number);
        if (!offset) continue;
        NtfsRecord extension = readRecordAt(*offset);
        for (const NtfsAttribute& a : unnamedData(extension))
            if (a.nonResident && a.lastVcn >= a.startVcn && !pieces.count(a.startVcn))
                pieces[a.startVcn] = decodeRunList(extension.bytes.data() + a.runListOffset, a.runListLength,
                                                   volumeClusters(), a.lastVcn - a.startVcn + 1);
        m_mftOwnRuns = flatten();
    }
    mftRuns = m_mftOwnRuns;
    status("Got run...");
    mftKnown = !mftRuns.empty();
}

void ntfs::enumerateMftRecords() {
    if (!mftKnown || stopRequested.load(std::memory_order_relaxed)) return;
    entries.clear();
    std::uint64_t totalClusters = 0;
    for (const DataRun& run : mftRuns) totalClusters += run.clusterCount;
    m_progress.setRange(0, static_cast<std::int64_t>(totalClusters * clusterBytes / recordBytes));
    std::vector<std::uint8_t> buffer;
    for (const DataRun& run : mftRuns) {
        if (stopRequested.load(std::memory_order_relaxed)) return;
        status("parsing " + integerText(static_cast<std::int64_t>(run.startCluster.value_or(0))) + " cluster of MFT run.");
        std::uint64_t runBytes = run.clusterCount * clusterBytes;
        for (std::uint64_t done = 0; done + recordBytes <= runBytes;) {
            if (stopRequested.load(std::memory_order_relaxed)) return;
            std::uint64_t piece = std::min<std::uint64_t>(runBytes - done, 4u << 20) / recordBytes * recordBytes;
            buffer.assign(piece, 0);
            bool readable = run.startCluster && readVolume(*run.startCluster * clusterBytes + done, buffer.data(), piece);
            for (std::uint64_t r = 0; r < piece; r += recordBytes) {
                NtfsEntry entry;
                entry.self = static_cast<std::int64_t>(entries.size());
                entry.recordOffset = run.startCluster ? static_cast<std::int64_t>(*run.startCluster * clusterBytes + done + r) : -1;
                if (readable) {
                    std::memcpy(entry.signature.data(), buffer.data() + r, 4);
                    entries.push_back(entry);
                    parseEntry(entry.self, decodeRecord(buffer.data() + r, recordBytes));
                } else {
                    entries.push_back(entry);
                }
            }
            done += piece;
            m_progress.setPos(static_cast<std::int64_t>(entries.size()));
            status("parsing MFT entry " + integerText(static_cast<std::int64_t>(entries.size())) + "...");
        }
    }
}

namespace {
// A Win32 or POSIX name is preferred over a DOS 8.3 one, whatever their order.
const NtfsFileName* preferredName(const std::vector<NtfsFileName>& names) {
    const NtfsFileName* chosen = nullptr;
    for (const NtfsFileName& name : names)
        if (!chosen || (chosen->nameSpace == 2 && name.nameSpace != 2)) chosen = &name;
    return chosen;
}
} // namespace

void ntfs::applyName(NtfsEntry& entry, const NtfsFileName& name, bool folderRecord) {
    entry.name = name.name;
    entry.hasName = true;
    entry.parent = static_cast<std::int64_t>(name.parentReference & 0xFFFFFFFFFFFFull);
    entry.parentSequence = static_cast<std::uint16_t>(name.parentReference >> 48);
    if ((name.flags & 0x10000000) != 0 || folderRecord) entry.kind = 'D';
    if (entry.size == 0 && !entry.isFolder()) entry.size = static_cast<std::int64_t>(name.dataSize);
    if (entry.isFolder()) entry.size = 0;
}

void ntfs::parseEntry(std::int64_t index, const NtfsRecord& record) {
    NtfsEntry& entry = entries[std::size_t(index)];
    std::memcpy(entry.signature.data(), record.bytes.data(), std::min<std::size_t>(4, record.bytes.size()));
    if (!record.isFile) return;
    ByteView header(record.bytes.data(), record.bytes.size());
    // NTFS 3.1 records state their own number; older ones are known by position.
    std::uint16_t firstAttribute = header.le16(NtfsRecordHeader::kFirstAttribute).value_or(0);
    entry.recordNumber = firstAttribute >= 0x30 ? header.le32(NtfsRecordHeader::kRecordNumber).value_or(0)
                                                : static_cast<std::uint64_t>(index);

    std::vector<NtfsFileName> names;
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == NtfsAttributeType::kFileName)
            if (auto name = decodeFileName(record, a); name && !name->name.empty()) names.push_back(std::move(*name));
    if (record.baseRecord != 0) {
        // An extension record: its names belong to its base record.
        if (!names.empty()) {
            auto& pending = m_extensionNames[record.baseRecord];
            pending.insert(pending.end(), names.begin(), names.end());
        }
        return;
    }
    entry.recordFlags = record.flags;
    entry.sequence = record.sequence;
    // The size a save writes: the unnamed stream's length.
    for (const NtfsAttribute& a : unnamedData(record)) {
        if (!a.nonResident) entry.size = a.valueLength;
        else if (a.startVcn == 0) entry.size = static_cast<std::int64_t>(a.dataSize);
    }
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == NtfsAttributeType::kAttributeList) entry.hasAttributeList = true;
    if (const NtfsFileName* chosen = preferredName(names)) applyName(entry, *chosen, (record.flags & 0x0002) != 0);
}

void ntfs::nameFromExtensionRecords() {
    if (m_extensionNames.empty()) return;
    std::map<std::uint64_t, std::size_t> byNumber;
    if (parseMode == Mode::Deep)
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].hasAttributeList) byNumber.emplace(entries[i].recordNumber, i);
    for (const auto& [base, names] : m_extensionNames) {
        std::size_t index = base;
        if (parseMode == Mode::Deep) {
            auto found = byNumber.find(base);
            if (found == byNumber.end()) continue;
            index = found->second;
        }
        if (index >= entries.size() || entries[index].hasName || !entries[index].hasAttributeList) continue;
        if (const NtfsFileName* chosen = preferredName(names)) applyName(entries[index], *chosen, false);
    }
}

std::vector<std::int64_t> ntfs::children(std::int64_t index) const {
    std::vector<std::int64_t> list;
    if (index < 0 || std::size_t(index) >= entries.size()) return list;
    for (std::int64_t c = entries[std::size_t(index)].firstChild; c > 0 && std::size_t(c) < entries.size();
         c = entries[std::size_t(c)].nextSibling) {
        list.push_back(c);
        if (list.size() > entries.size()) break; // a damaged chain never loops forever
    }
    return list;
}

void ntfs::linkEntries() {
    const std::int64_t count = static_cast<std::int64_t>(entries.size());
    std::vector<std::int64_t> lastChild(entries.size(), 0);
    auto append = [&](std::int64_t parent, std::int64_t child) {
        NtfsEntry& p = entries[std::size_t(parent)];
        if (p.firstChild == 0) p.firstChild = child;
        else entries[std::size_t(lastChild[std::size_t(parent)])].nextSibling = child;
        lastChild[std::size_t(parent)] = child;
        entries[std::size_t(child)].nextSibling = 0;
    };

    // Whether an entry's parent is really its parent: a folder, and (when the
    // folder is in use) the same generation of the record as the reference names.
    auto parentOf = [&](std::int64_t e) -> std::int64_t {
        const NtfsEntry& entry = entries[std::size_t(e)];
        std::int64_t p = entry.parent;
        if (p < 0 || p >= count || p == e) return -1;
        const NtfsEntry& parent = entries[std::size_t(p)];
        if (!parent.hasName || !parent.isFolder()) return -1;
        if (!parent.deleted() && entry.parentSequence != 0 && parent.sequence != entry.parentSequence) return -1;
        return p;
    };

    // An entry hangs in the tree only when its chain of parents reaches the
    // root; loops in damaged records send their members to the orphans.
    enum : std::uint8_t { kUnknown, kVisiting, kReaches, kLost };
    std::vector<std::uint8_t> state(entries.size(), kUnknown);
    if (rootIndex >= 0 && rootIndex < count) state[std::size_t(rootIndex)] = kReaches;
    for (std::int64_t e = 0; e < count; ++e) {
        std::vector<std::int64_t> path;
        std::int64_t at = e;
        while (at >= 0 && state[std::size_t(at)] == kUnknown) {
            state[std::size_t(at)] = kVisiting;
            path.push_back(at);
            at = entries[std::size_t(at)].hasName ? parentOf(at) : -1;
        }
        std::uint8_t outcome = at >= 0 && state[std::size_t(at)] == kReaches ? kReaches : kLost;
        for (std::int64_t p : path) state[std::size_t(p)] = outcome;
    }

    for (std::int64_t e = 1; e < count; ++e) {
        NtfsEntry& entry = entries[std::size_t(e)];
        if (!entry.hasName || e == rootIndex) continue;
        std::int64_t p = parentOf(e);
        if (p >= 0 && state[std::size_t(e)] == kReaches) append(p, e);
        else entry.orphan = 1;
    }
}

void ntfs::parseAllEntries() {
    rootIndex = -1;
    if (entries.size() > 5 && entries[5].hasName && entries[5].name == ".") rootIndex = 5;
    for (std::size_t i = 0; rootIndex < 0 && i < entries.size(); ++i)
        if (entries[i].hasName && entries[i].name == ".") rootIndex = static_cast<std::int64_t>(i);

    nameFromExtensionRecords();
    sizeListedFiles();
    if (parseMode == Mode::Deep) {
        for (NtfsEntry& entry : entries) entry.orphan = entry.hasName ? 1 : 0;
    } else {
        linkEntries();
    }

    NtfsEntry orphanNode;
    orphanNode.signature = {'F', 'I', 'L', 'E'};
    orphanNode.name = "ORPHAN_ENTRY";
    orphanNode.hasName = true;
    orphanNode.kind = 'D';
    orphanNode.recordFlags = 1;
    orphanNode.recordOffset = -1;
    orphanIndex = static_cast<std::int64_t>(entries.size());
    orphanNode.self = orphanIndex;
    orphanNode.parent = rootIndex;
    entries.push_back(orphanNode);
    if (rootIndex >= 0 && parseMode != Mode::Deep) {
        std::vector<std::int64_t> rootChildren = children(rootIndex);
        if (rootChildren.empty()) entries[std::size_t(rootIndex)].firstChild = orphanIndex;
        else entries[std::size_t(rootChildren.back())].nextSibling = orphanIndex;
    }
    attachOrphans();
    fillTopLevel();
}

void ntfs::attachOrphans() {
    m_progress.setRange(0, static_cast<std::int64_t>(entries.size()));
    NtfsEntry& node = entries[std::size_t(orphanIndex)];
    std::int64_t last = 0;
    auto appendTo = [&](std::int64_t parent, std::int64_t child, std::int64_t& tail) {
        if (entries[std::size_t(parent)].firstChild == 0) entries[std::size_t(parent)].firstChild = child;
        else entries[std::size_t(tail)].nextSibling = child;
        tail = child;
        entries[std::size_t(child)].nextSibling = 0;
    };
    if (parseMode != Mode::Deep) {
        for (std::int64_t e = 0; e < orphanIndex; ++e)
            if (entries[std::size_t(e)].orphan && e != rootIndex) appendTo(orphanIndex, e, last);
        return;
    }
    // Deep: folders under the orphan node, each file under the folder found before it.
    (void)node;
    std::int64_t currentFolder = orphanIndex;
    std::map<std::int64_t, std::int64_t> tails;
    std::uint64_t folders = 0;
    for (std::int64_t e = 1; e < orphanIndex; ++e) {
        NtfsEntry& entry = entries[std::size_t(e)];
        if (!entry.orphan || e == rootIndex) continue;
        entry.firstChild = 0;
        if (entry.isFolder() && folders < kMaxDeepDirectories) {
            ++folders;
            appendTo(orphanIndex, e, tails[orphanIndex]);
            currentFolder = e;
        } else {
            appendTo(currentFolder, e, tails[currentFolder]);
        }
    }
}

void ntfs::fillTopLevel() {
    if (!m_tree) return;
    std::vector<std::int64_t> top;
    if (parseMode != Mode::Deep && rootIndex >= 0) top = children(rootIndex);
    if (std::find(top.begin(), top.end(), orphanIndex) == top.end()) top.push_back(orphanIndex);
    for (std::int64_t e : top) {
        const NtfsEntry& entry = entries[std::size_t(e)];
        m_tree->insertItem(rootItem, entry.name, entry.isFolder(), e, entry.deleted());
    }
    m_tree->expandItem(rootItem);
}

void ntfs::deepScanRecords() {
    mftKnown = false;
    mftOffset = 0;
    entries.clear();
    // Index 0 means "none" in the child chains, so found records start at 1.
    NtfsEntry placeholder;
    placeholder.recordOffset = -1;
    entries.push_back(placeholder);
    m_progress.setRange(0, static_cast<std::int64_t>(volumeBytes / kChunkBytes));
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, volumeBytes)));
    for (std::uint64_t k = 0; k * kChunkBytes < volumeBytes; ++k) {
        if (stopRequested.load(std::memory_order_relaxed)) break;
        m_progress.setPos(static_cast<std::int64_t>(k));
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, volumeBytes - k * kChunkBytes));
        if (!readVolume(k * kChunkBytes, chunk.data(), length)) continue;
        for (std::size_t p = 0; p + 512 <= length;) {
            if (stopRequested.load(std::memory_order_relaxed)) break;
            ByteView at(chunk.data() + p, 512);
            bool record = at.matches(0, "FILE") && *at.le16(4) < 512 && *at.le16(6) < 512 && *at.le16(0x14) < 512;
            if (!record) {
                p += 512;
                continue;
            }
            std::uint64_t offset = k * kChunkBytes + p;
            NtfsRecord decoded = p + recordBytes <= length ? decodeRecord(chunk.data() + p, recordBytes) : readRecordAt(offset);
            NtfsEntry entry;
            entry.self = static_cast<std::int64_t>(entries.size());
            entry.recordOffset = static_cast<std::int64_t>(offset);
            entries.push_back(entry);
            parseEntry(entry.self, decoded);
            if (entries.back().hasName || entries.back().hasAttributeList) {
                entries.back().orphan = 1;
                status("MFT ENTRY " + integerText(static_cast<std::int64_t>(entries.size())) + " Found.Parsing it ..");
                // The $MFT itself: its runs let attribute lists name their records.
                ByteView header(decoded.bytes.data(), decoded.bytes.size());
                if (m_mftOwnRuns.empty() && entries.back().name == "$MFT" && header.le32(NtfsRecordHeader::kRecordNumber) == 0u) {
                    for (const NtfsAttribute& a : unnamedData(decoded))
                        if (a.nonResident && a.startVcn == 0)
                            m_mftOwnRuns = decodeRunList(decoded.bytes.data() + a.runListOffset, a.runListLength,
                                                         volumeClusters(), a.lastVcn - a.startVcn + 1);
                }
            } else {
                entries.pop_back();
            }
            p += recordBytes;
        }
    }
    m_progress.setPos(static_cast<std::int64_t>(volumeBytes / kChunkBytes));
}

bool ntfs::scan(Mode mode) {
    parseMode = mode;
    addVolumeItem();
    readBootSector();
    if (mode == Mode::Deep) {
        status(" scanning for mft entries in deep mode ....");
        deepScanRecords();
    } else {
        status(" ParsingBasedOnMFT is going on....");
        locateMft();
        enumerateMftRecords();
    }
    parseAllEntries();
    return entries.size() > 1;
}

std::string ntfs::formatSizeText(std::int64_t index) {
    if (index < 0 || std::size_t(index) >= entries.size()) return imagrex::formatSizeText(0);
    return imagrex::formatSizeText(entries[std::size_t(index)].size);
}

EntryTimes ntfs::formatEntryTexts(const NtfsEntry& entry) {
    EntryTimes texts;
    if (entry.recordOffset < 0) return texts;
    NtfsRecord record = readRecordAt(static_cast<std::uint64_t>(entry.recordOffset));
    std::optional<NtfsFileName> chosen;
    for (const NtfsAttribute& a : record.attributes) {
        if (a.type == NtfsAttributeType::kStandardInformation) {
            if (auto info = decodeStandardInformation(record, a)) {
                texts.created = fileTimeText(info->created);
                texts.modified = fileTimeText(info->modified);
                texts.accessed = fileTimeText(info->accessed);
            }
        } else if (a.type == NtfsAttributeType::kFileName) {
            auto name = decodeFileName(record, a);
            if (name && (!chosen || (chosen->nameSpace == 2 && name->nameSpace != 2))) chosen = std::move(name);
        }
    }
    if (chosen) texts.attributes = ntfsAttributeText(chosen->flags & 0xFFFF);
    else
        // The name lives in an extension record: the record's own flags tell the same.
        for (const NtfsAttribute& a : record.attributes)
            if (a.type == NtfsAttributeType::kStandardInformation)
                if (auto info = decodeStandardInformation(record, a)) texts.attributes = ntfsAttributeText(info->fileAttributes & 0xFFFF);
    return texts;
}

SaveResult ntfs::writeEntryData(std::int64_t index, const ByteWriter& write) {
    SaveResult result;
    if (index < 0 || std::size_t(index) >= entries.size() || !entries[std::size_t(index)].hasName) {
        result.reason = "no such entry";
        return result;
    }
    const NtfsEntry& entry = entries[std::size_t(index)];
    NtfsRecord base = readRecordAttributes(index);
    if (!base.isFile) {
        result.reason = "not a valid entry...";
        return result;
    }
    if (entry.isFolder()) {
        result.reason = "This is  " + entry.name + " directory .Please specify file names ";
        return result;
    }

    // The pieces of the unnamed $DATA: in the base record, or in the records
    // its attribute list names.
    bool damaged = false;
    std::string damage;
    std::vector<NtfsAttribute> pieces;
    std::vector<NtfsRecord> holders; // keeps the bytes the pieces point into
    bool listed = std::any_of(base.attributes.begin(), base.attributes.end(),
                              [](const NtfsAttribute& a) { return a.type == NtfsAttributeType::kAttributeList; });
    if (listed) {
        std::vector<std::uint64_t> numbers = collectDataRecords(base, damaged);
        holders.reserve(numbers.size() + 1);
        for (std::uint64_t number : numbers) {
            std::optional<std::uint64_t> offset;
            if (static_cast<std::int64_t>(number) == index) offset = static_cast<std::uint64_t>(entry.recordOffset);
            else if (parseMode != Mode::Deep && number < entries.size() && entries[number].recordOffset >= 0)
                offset = static_cast<std::uint64_t>(entries[number].recordOffset);
            else offset = recordOffsetByNumber(number);
            if (!offset) {
                damaged = true;
                damage = "an extension record of the file could not be located";
                continue;
            }
            holders.push_back(readRecordAt(*offset));
        }
        if (numbers.empty()) holders.push_back(base);
    } else {
        holders.push_back(base);
    }
    std::vector<std::pair<const NtfsRecord*, NtfsAttribute>> found;
    for (const NtfsRecord& holder : holders)
        for (const NtfsAttribute& a : unnamedData(holder)) found.emplace_back(&holder, a);
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.second.startVcn < y.second.startVcn; });

    bool writeFailed = false;
    std::uint64_t written = 0;
    // bytes null: that many zero bytes (a hole where the output can make one).
    auto put = [&](const std::uint8_t* bytes, std::uint64_t length) {
        if (writeFailed || length == 0) return;
        if (!write(bytes, length)) writeFailed = true;
        else written += length;
    };

    if (!found.empty() && !found.front().second.nonResident) {
        const auto& [holder, a] = found.front();
        put(holder->bytes.data() + a.valueOffset, a.valueLength);
    } else if (!found.empty()) {
        const NtfsAttribute& first = found.front().second;
        const std::uint64_t dataSize = first.dataSize;
        const std::uint64_t initialized = std::min(first.initializedSize, dataSize);
        const bool compressed = (first.flags & 0x0001) != 0 && first.compressionUnit != 0 && first.compressionUnit < 16;
        if ((first.flags & 0x4000) != 0) {
            damaged = true;
            damage = "encrypted: written as stored";
        }
        // All runs in VCN order; a gap between pieces reads as zeros.
        std::vector<DataRun> runs;
        std::uint64_t vcn = 0;
        for (const auto& [holder, a] : found) {
            if (!a.nonResident || a.lastVcn < a.startVcn) continue;
            if (a.startVcn > vcn) {
                runs.push_back(DataRun{std::nullopt, a.startVcn - vcn});
                damaged = true;
                damage = "part of the file's run list is missing";
                vcn = a.startVcn;
            } else if (a.startVcn < vcn) {
                continue;
            }
            auto list = decodeRunList(holder->bytes.data() + a.runListOffset, a.runListLength, volumeClusters(),
                                      a.lastVcn - a.startVcn + 1);
            for (const DataRun& run : list) vcn += run.clusterCount;
            runs.insert(runs.end(), list.begin(), list.end());
        }
        const std::uint64_t neededClusters = (dataSize + clusterBytes - 1) / clusterBytes;

        // When the run list ends before the data, the file keeps its size: the
        // rest is written as zeros and the file reported as damaged.
        auto padToSize = [&](std::uint64_t done) {
            if (done >= dataSize || writeFailed || stopRequested.load(std::memory_order_relaxed)) return;
            damaged = true;
            damage = "the run list is shorter than the file; the rest was written as zeros";
            put(nullptr, dataSize - done);
        };

        // Reads clusters [lcn, lcn + n) into out, zeros where they cannot be read.
        auto readClusters = [&](std::optional<std::uint64_t> lcn, std::uint64_t n, std::uint8_t* out) {
            std::size_t bytes = static_cast<std::size_t>(n * clusterBytes);
            if (!lcn) {
                std::memset(out, 0, bytes);
                return;
            }
            if (!readVolume(*lcn * clusterBytes, out, bytes)) {
                std::memset(out, 0, bytes);
                damaged = true;
                damage = "a cluster could not be read and was written as zeros";
            }
        };

        if (!compressed) {
            std::vector<std::uint8_t> buffer;
            std::uint64_t at = 0; // bytes of the file produced so far
            for (const DataRun& run : runs) {
                if (!run.startCluster || at >= initialized) {
                    // A sparse run, or data past the initialized size: zeros, written as a hole.
                    std::uint64_t runBytes = run.clusterCount > UINT64_MAX / clusterBytes ? UINT64_MAX : run.clusterCount * clusterBytes;
                    std::uint64_t take = std::min<std::uint64_t>(runBytes, dataSize - at);
                    put(nullptr, take);
                    at += take;
                    continue;
                }
                for (std::uint64_t c = 0; c < run.clusterCount && at < dataSize && !writeFailed;) {
                    if (stopRequested.load(std::memory_order_relaxed)) break;
                    std::uint64_t n = std::min<std::uint64_t>(run.clusterCount - c, kCopyBytes / clusterBytes + 1);
                    buffer.resize(n * clusterBytes);
                    readClusters(run.startCluster ? std::optional<std::uint64_t>(*run.startCluster + c) : std::nullopt, n,
                                 buffer.data());
                    std::uint64_t take = std::min<std::uint64_t>(buffer.size(), dataSize - at);
                    // Past the initialized size the file reads as zeros.
                    if (at + take > initialized)
                        std::memset(buffer.data() + (initialized > at ? initialized - at : 0), 0,
                                    static_cast<std::size_t>(at + take - std::max(initialized, at)));
                    put(buffer.data(), static_cast<std::size_t>(take));
                    at += take;
                    c += n;
                }
            }
            padToSize(at);
        } else {
            // Compression units: all sparse -> zeros; last cluster stored -> raw; else LZNT1.
            const std::uint64_t unitClusters = std::uint64_t(1) << first.compressionUnit;
            const std::size_t unitBytes = static_cast<std::size_t>(unitClusters * clusterBytes);
            std::vector<std::optional<std::uint64_t>> lcns;
            lcns.reserve(unitClusters);
            std::uint64_t produced = 0;
            std::vector<std::uint8_t> unit(unitBytes);
            auto flushUnit = [&]() {
                if (lcns.empty()) return;
                std::size_t used = 0;
                for (std::size_t i = 0; i < lcns.size(); ++i)
                    if (lcns[i]) used = i + 1;
                if (used == 0) { // a sparse unit
                    std::uint64_t take = std::min<std::uint64_t>(unitBytes, dataSize > produced ? dataSize - produced : 0);
                    put(nullptr, take);
                    produced += take;
                    lcns.clear();
                    return;
                }
                std::vector<std::uint8_t> out(unitBytes, 0);
                if (used == lcns.size() && lcns.size() == unitClusters) {
                    for (std::size_t i = 0; i < used; ++i) readClusters(lcns[i], 1, out.data() + i * clusterBytes);
                } else if (used > 0) {
                    for (std::size_t i = 0; i < used; ++i) readClusters(lcns[i], 1, unit.data() + i * clusterBytes);
                    Lznt1Result plain = decompressUnit(unit.data(), used * clusterBytes, unitBytes);
                    if (!plain.ok) {
                        damaged = true;
                        damage = "a compressed block is damaged; what could be decoded was written";
                    }
                    std::memcpy(out.data(), plain.bytes.data(), plain.bytes.size());
                }
                std::uint64_t take = std::min<std::uint64_t>(out.size(), dataSize > produced ? dataSize - produced : 0);
                put(out.data(), static_cast<std::size_t>(take));
                produced += take;
                lcns.clear();
            };
            for (const DataRun& run : runs) {
                std::uint64_t c = 0;
                if (!run.startCluster && lcns.empty()) {
                    // Whole sparse units at once: zeros, written as a hole.
                    std::uint64_t units = run.clusterCount / unitClusters;
                    std::uint64_t bytes = units > UINT64_MAX / unitBytes ? UINT64_MAX : units * unitBytes;
                    std::uint64_t take = std::min<std::uint64_t>(bytes, dataSize > produced ? dataSize - produced : 0);
                    put(nullptr, take);
                    produced += take;
                    c = units * unitClusters;
                }
                for (; c < run.clusterCount && produced < dataSize && !writeFailed; ++c) {
                    lcns.push_back(run.startCluster ? std::optional<std::uint64_t>(*run.startCluster + c) : std::nullopt);
                    if (lcns.size() == unitClusters) flushUnit();
                    if (stopRequested.load(std::memory_order_relaxed)) break;
                }
            }
            flushUnit();
            padToSize(produced);
        }
        (void)neededClusters;
    }

    result.bytes = written;
    if (writeFailed) {
        result.status = SaveStatus::NotWritten;
        result.reason = std::string("the output file could not be written: ") + std::strerror(errno);
        return result;
    }
    if (stopRequested.load(std::memory_order_relaxed)) {
        result.status = SaveStatus::Damaged;
        result.reason = "stopped before the end of the file";
        return result;
    }
    result.status = damaged ? SaveStatus::Damaged : SaveStatus::Written;
    result.reason = damage;
    return result;
}

SaveResult ntfs::saveEntry(std::int64_t index, const std::string& outputPath) {
    SaveResult result;
    if (index < 0 || std::size_t(index) >= entries.size() || !entries[std::size_t(index)].hasName) {
        result.reason = "no such entry";
        return result;
    }
    const NtfsEntry& entry = entries[std::size_t(index)];
    if (entry.isFolder()) {
        result.reason = "This is  " + entry.name + " directory .Please specify file names ";
        return result;
    }
    NtfsRecord base = readRecordAttributes(index);
    if (!base.isFile) {
        result.reason = "not a valid entry...";
        return result;
    }
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        result.reason = std::string("the output file cannot be created: ") + std::strerror(errno);
        return result;
    }
    result = writeEntryData(index, [fd](const std::uint8_t* bytes, std::uint64_t length) {
        if (bytes) return writeAll(fd, bytes, static_cast<std::size_t>(length));
        return ::lseek(fd, static_cast<off_t>(length), SEEK_CUR) >= 0;
    });
    // A file that ends in a hole gets its length.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end > 0 && ::ftruncate(fd, end) != 0 && result.status != SaveStatus::NotWritten) {
        result.status = SaveStatus::NotWritten;
        result.reason = std::string("the output file could not be written: ") + std::strerror(errno);
    }

    // The file gets the record's access and modification times.
    for (const NtfsAttribute& a : base.attributes) {
        if (a.type != NtfsAttributeType::kStandardInformation) continue;
        if (auto info = decodeStandardInformation(base, a)) {
            UnixTime accessed = fileTimeToUnix(info->accessed), modified = fileTimeToUnix(info->modified);
            struct timespec times[2] = {{static_cast<time_t>(accessed.seconds), static_cast<long>(accessed.nanoseconds)},
                                        {static_cast<time_t>(modified.seconds), static_cast<long>(modified.nanoseconds)}};
            ::futimens(fd, times);
        }
        break;
    }
    if (::close(fd) != 0 && result.status != SaveStatus::NotWritten) {
        result.status = SaveStatus::NotWritten;
        result.reason = std::string("the output file could not be written: ") + std::strerror(errno);
    }
    return result;
}

std::optional<std::vector<std::uint8_t>> ntfs::readEntryData(std::int64_t index, std::size_t limit) {
    if (index < 0 || std::size_t(index) >= entries.size() || entries[std::size_t(index)].isFolder()) return std::nullopt;
    if (entries[std::size_t(index)].size < 0 || std::uint64_t(entries[std::size_t(index)].size) > limit) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    SaveResult result = writeEntryData(index, [&](const std::uint8_t* data, std::uint64_t length) {
        if (length > limit - bytes.size()) return false;
        if (data) bytes.insert(bytes.end(), data, data + length);
        else bytes.resize(bytes.size() + static_cast<std::size_t>(length), 0);
        return true;
    });
    if (result.status != SaveStatus::Written) return std::nullopt;
    return bytes;
}

} // namespace imagrex
