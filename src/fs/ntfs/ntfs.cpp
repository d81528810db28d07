#include "fs/ntfs/ntfs.h"

#include "core/Bits.h"
#include "core/BootSectorLayout.h"
#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/SaveOutput.h"
#include "core/TextConvert.h"
#include "core/TextFormat.h"
#include "fs/ntfs/Lznt1.h"
#include "fs/ntfs/NtfsAttributeList.h"
#include "core/Volume.h"


#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace imagrex {

namespace {

constexpr std::uint64_t kChunkBytes = 10 * 1024 * 1024;
constexpr std::size_t kCopyBytes = 1 << 20;
// NTFS compresses in units of 16 clusters of at most 4 KiB. A save holds a
// unit whole, so a unit is refused past 16 clusters of 64 KiB.
constexpr std::uint64_t kMaxCompressionUnitBytes = 16 * 64 * 1024;
// Bounds of what extension records can add to one file: NTFS allows 1024 hard
// links; a damaged MFT could name one base record from every record.
constexpr std::size_t kMaxNamesPerRecord = 4096;
constexpr std::size_t kMaxStreamsPerRecord = 4096;
// The cluster bitmap's record, and the largest bitmap read (4 Gi clusters).
constexpr std::uint64_t kBitmapRecord = 6;
constexpr std::uint64_t kMaxBitmapBytes = 512u << 20;

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Cuts a run list after total clusters.
void cutRuns(std::vector<DataRun>& runs, std::uint64_t total) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].clusterCount >= total - sum) {
            runs[i].clusterCount = total - sum;
            runs.resize(i + 1);
            return;
        }
        sum += runs[i].clusterCount;
    }
}

// The attributes of a record with a type and name ("" for the unnamed one).
std::vector<NtfsAttribute> attributesNamed(const NtfsRecord& record, std::uint32_t type, const std::string& name) {
    std::vector<NtfsAttribute> found;
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == type && (name.empty() ? a.nameLength == 0 : a.nameLength != 0 && a.name == name)) found.push_back(a);
    return found;
}

// The unnamed $DATA attributes of a record.
std::vector<NtfsAttribute> unnamedData(const NtfsRecord& record) {
    return attributesNamed(record, NtfsAttributeType::kData, {});
}

// The names of a record that are listed: every Win32 or POSIX name once per
// folder and spelling (DOS 8.3 aliases left out), or a DOS name when the
// record has nothing else.
std::vector<NtfsFileName> listedNames(const std::vector<NtfsFileName>& names) {
    std::vector<NtfsFileName> listed;
    std::set<std::pair<std::uint64_t, std::string>> seen;
    for (const NtfsFileName& name : names) {
        if (name.nameSpace == 2 || listed.size() >= kMaxNamesPerRecord) continue;
        if (seen.emplace(name.parentReference & 0xFFFFFFFFFFFFull, name.name).second) listed.push_back(name);
    }
    if (listed.empty())
        for (const NtfsFileName& name : names)
            if (name.nameSpace == 2) return {name};
    return listed;
}

} // namespace

ntfs::ntfs(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
           TreeSink* tree)
    : VolumeReader(volume, options, progress, tree) {
}

ntfs::~ntfs() = default;

void ntfs::clearEntries() {
    entries.clear();
    m_extensionNames.clear();
    m_extensionStreams.clear();
    m_moreNames.clear();
    m_streams.clear();
    m_byNumber.clear();
    m_linkOrder.clear();
    m_recordCount = 0;
    m_clusterBitmap.reset();
    m_forest.clear();
}



std::uint64_t ntfs::volumeClusters() const {
    std::uint64_t cluster = clusterBytes ? clusterBytes : 4096;
    return std::max<std::uint64_t>(1, volumeBytes / cluster);
}

TreeItemId ntfs::addVolumeItem() {
    return addRootItem(-1, true);
}

bool ntfs::readBootSector() {
    m_haveBootSector = readVolume(0, m_bootSector.data(), m_bootSector.size());
    ByteView boot(m_bootSector.data(), m_bootSector.size());
    volumeBytes = 0;
    std::uint16_t bytesPerSector = boot.le16(NtfsBoot::kBytesPerSector).value_or(0);
    bool sane = bytesPerSector >= 512 && bytesPerSector <= 4096 && isPowerOfTwo(bytesPerSector);
    if (m_haveBootSector && boot.matches(NtfsBoot::kOemName, "NTFS") && sane) {
        std::uint64_t total = *boot.le64(NtfsBoot::kTotalSectors);
        if (total <= UINT64_MAX / bytesPerSector) volumeBytes = total * bytesPerSector;
    }
    // Else the volume list's length; nothing past the disk can be read.
    volumeBytes = m_volume.lengthFor(volumeBytes);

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

NtfsRecord ntfs::readRecordOf(const NtfsEntry& entry) const {
    if (entry.mftPosition >= 0) {
        std::vector<std::uint8_t> raw(recordBytes);
        if (!readMftData(static_cast<std::uint64_t>(entry.mftPosition), raw.data(), raw.size())) return NtfsRecord{};
        return decodeRecord(raw.data(), raw.size());
    }
    if (entry.recordOffset < 0) return NtfsRecord{};
    return readRecordAt(static_cast<std::uint64_t>(entry.recordOffset));
}

NtfsRecord ntfs::readRecordAttributes(std::int64_t index) const {
    if (index < 0 || std::size_t(index) >= entries.size()) return NtfsRecord{};
    return readRecordOf(entries[std::size_t(index)]);
}

void ntfs::setMftOwnRuns(std::vector<DataRun> runs) {
    m_mftOwnRuns = std::move(runs);
    m_mftRunVcns.clear();
    m_mftRunVcns.reserve(m_mftOwnRuns.size());
    std::uint64_t vcn = 0; // runs were cut to the volume's clusters: no overflow
    for (const DataRun& run : m_mftOwnRuns) {
        m_mftRunVcns.push_back(vcn);
        vcn += run.clusterCount;
    }
}

std::optional<std::size_t> ntfs::mftRunOf(std::uint64_t vcn) const {
    // The last run starting at or before vcn, when vcn lies inside it.
    auto after = std::upper_bound(m_mftRunVcns.begin(), m_mftRunVcns.end(), vcn);
    if (after == m_mftRunVcns.begin()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(after - m_mftRunVcns.begin()) - 1;
    if (vcn - m_mftRunVcns[i] >= m_mftOwnRuns[i].clusterCount) return std::nullopt;
    return i;
}

std::optional<std::uint64_t> ntfs::recordOffsetByNumber(std::uint64_t number) const {
    if (m_mftOwnRuns.empty() || number > UINT64_MAX / recordBytes) return std::nullopt;
    const std::uint64_t byte = number * recordBytes;
    const std::uint64_t vcn = byte / clusterBytes;
    const std::optional<std::size_t> i = mftRunOf(vcn);
    if (!i || !m_mftOwnRuns[*i].startCluster) return std::nullopt;
    return (*m_mftOwnRuns[*i].startCluster + (vcn - m_mftRunVcns[*i])) * clusterBytes + byte % clusterBytes;
}

bool ntfs::readMftData(std::uint64_t position, std::uint8_t* into, std::size_t length) const {
    while (length > 0) {
        const std::uint64_t vcn = position / clusterBytes;
        const std::optional<std::size_t> i = mftRunOf(vcn);
        if (!i) return false;
        const DataRun& run = m_mftOwnRuns[*i];
        if (!run.startCluster || *run.startCluster > UINT64_MAX / clusterBytes - run.clusterCount) return false;
        // Bytes of the run before position, and what is left of it from there.
        const std::uint64_t inRun = (vcn - m_mftRunVcns[*i]) * clusterBytes + position % clusterBytes;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, run.clusterCount * clusterBytes - inRun));
        if (!readVolume(*run.startCluster * clusterBytes + inRun, into, take)) return false;
        into += take;
        position += take;
        length -= take;
    }
    return true;
}

NtfsRecord ntfs::readRecordByMftNumber(std::uint64_t number) const {
    if (number > UINT64_MAX / recordBytes) return NtfsRecord{};
    std::vector<std::uint8_t> raw(recordBytes);
    if (!readMftData(number * recordBytes, raw.data(), raw.size())) return NtfsRecord{};
    return decodeRecord(raw.data(), raw.size());
}

std::optional<std::uint64_t> ntfs::recordNumberAt(std::uint64_t offset) const {
    std::uint64_t vcnBytes = 0; // bytes of the MFT before the current run
    for (const DataRun& run : m_mftOwnRuns) {
        if (run.clusterCount > UINT64_MAX / clusterBytes) return std::nullopt;
        std::uint64_t runBytes = run.clusterCount * clusterBytes;
        if (run.startCluster && *run.startCluster <= UINT64_MAX / clusterBytes) {
            std::uint64_t start = *run.startCluster * clusterBytes;
            if (offset >= start && offset - start < runBytes) {
                std::uint64_t inMft = vcnBytes + (offset - start);
                if (inMft % recordBytes != 0) return std::nullopt;
                return inMft / recordBytes;
            }
        }
        if (vcnBytes > UINT64_MAX - runBytes) return std::nullopt;
        vcnBytes += runBytes;
    }
    return std::nullopt;
}

std::int64_t ntfs::entryOfRecord(std::uint64_t number) const {
    if (parseMode == Mode::Deep) {
        auto found = m_byNumber.find(number);
        return found == m_byNumber.end() ? -1 : found->second;
    }
    return number < std::uint64_t(m_recordCount) ? static_cast<std::int64_t>(number) : -1;
}

NtfsRecord ntfs::readRecordNumbered(std::uint64_t number) const {
    std::int64_t index = entryOfRecord(number);
    if (index >= 0 && (entries[std::size_t(index)].recordOffset >= 0 || entries[std::size_t(index)].mftPosition >= 0))
        return readRecordOf(entries[std::size_t(index)]);
    return readRecordByMftNumber(number);
}

std::vector<std::uint64_t> ntfs::collectDataRecords(const NtfsRecord& base, bool& damaged) const {
    return collectAttributeRecords(base, NtfsAttributeType::kData, {}, damaged);
}

std::vector<std::uint64_t> ntfs::collectAttributeRecords(const NtfsRecord& base, std::uint32_t type,
                                                         const std::string& name, bool& damaged) const {
    std::vector<std::uint64_t> numbers; // in list order, each once
    std::set<std::uint64_t> seen;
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
        NtfsAttributeList decoded = decodeAttributeList(bytes.data(), bytes.size());
        // Entries past the limit are not read: pieces of the attribute may be missing.
        if (decoded.end == NtfsAttributeListEnd::EntryLimit) damaged = true;
        for (const NtfsAttributeListEntry& entry : decoded.entries) {
            bool sameName = name.empty() ? entry.nameLength == 0 : entry.nameLength != 0 && entry.name == name;
            if (entry.type == type && sameName && seen.insert(entry.recordNumber()).second)
                numbers.push_back(entry.recordNumber());
        }
    }
    return numbers;
}

std::vector<DataRun> ntfs::readDataRuns(std::uint64_t recordOffset, std::uint32_t attributeType) const {
    return dataRunsOf(readRecordAt(recordOffset), attributeType);
}

std::vector<DataRun> ntfs::dataRunsOf(const NtfsRecord& record, std::uint32_t attributeType) const {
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
        if (!entry.hasAttributeList || entry.isFolder() || (entry.recordOffset < 0 && entry.mftPosition < 0)) continue;
        if (!checkpoint.proceed()) return;
        NtfsRecord base = readRecordOf(entry);
        bool damaged = false;
        for (std::uint64_t number : collectDataRecords(base, damaged)) {
            NtfsRecord holder = readRecordNumbered(number);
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
        if (!checkpoint.proceed()) return std::nullopt;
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
        // Without a boot sector the cluster size follows from where the $MFT lies.
        if (auto size = clusterBytesOfMftAt(*at, mft)) clusterBytes = *size;
    }
    loadMftRuns(*at, mft);
    status("Got run...");
}

std::optional<std::uint64_t> ntfs::clusterBytesOfMftAt(std::uint64_t offset, const NtfsRecord& mft) {
    // The $MFT's own record is the first of its first run: its offset is
    // that run's first cluster times the cluster size.
    for (const NtfsAttribute& a : unnamedData(mft)) {
        if (!a.nonResident || a.startVcn != 0) continue;
        auto first = decodeRunList(mft.bytes.data() + a.runListOffset, a.runListLength, UINT64_MAX, 1);
        if (!first.empty() && first[0].startCluster && *first[0].startCluster > 0) {
            std::uint64_t size = offset / *first[0].startCluster;
            if (isPowerOfTwo(size) && size >= 512 && size <= (2u << 20) && size * *first[0].startCluster == offset)
                return size;
        }
    }
    return std::nullopt;
}

void ntfs::loadMftRuns(std::uint64_t offset, const NtfsRecord& mft) {
    mftKnown = false;
    mftOffset = offset;
    readMftOwnRuns(mft);
    mftRuns = m_mftOwnRuns;
    mftKnown = !mftRuns.empty();
}

void ntfs::readMftOwnRuns(const NtfsRecord& mft) {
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
        // The MFT lies inside its volume: runs past as many clusters as the
        // volume has (the same clusters listed over and over) are not read.
        cutRuns(runs, volumeClusters());
        return runs;
    };
    setMftOwnRuns(flatten());
    bool damaged = false;
    for (std::uint64_t number : collectDataRecords(mft, damaged)) {
        if (number == 0) continue;
        NtfsRecord extension = readRecordByMftNumber(number);
        for (const NtfsAttribute& a : unnamedData(extension))
            if (a.nonResident && a.lastVcn >= a.startVcn && !pieces.count(a.startVcn))
                pieces[a.startVcn] = decodeRunList(extension.bytes.data() + a.runListOffset, a.runListLength,
                                                   volumeClusters(), a.lastVcn - a.startVcn + 1);
        setMftOwnRuns(flatten());
    }
}

void ntfs::enumerateMftRecords() {
    if (!mftKnown || checkpoint.stopRequested()) return;
    clearEntries();
    // Records are numbered by their place in $MFT's data, whatever runs hold
    // them: with clusters smaller than a record, a record may begin in the
    // last cluster of one run and end in the first cluster of the next.
    std::uint64_t totalBytes = 0;
    for (const DataRun& run : mftRuns) {
        if (run.clusterCount > (UINT64_MAX - totalBytes) / clusterBytes) break;
        totalBytes += run.clusterCount * clusterBytes;
    }
    const std::uint64_t records = totalBytes / recordBytes;
    m_progress.setRange(0, static_cast<std::int64_t>(records));
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, (4u << 20) / recordBytes);
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t first = 0; first < records;) {
        if (!checkpoint.proceed()) return;
        const std::uint64_t count = std::min(perPiece, records - first);
        buffer.assign(static_cast<std::size_t>(count * recordBytes), 0);
        // A piece that cannot be read whole is read record by record, so one
        // bad cluster costs only the records it holds.
        const bool whole = readMftData(first * recordBytes, buffer.data(), buffer.size());
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t number = first + r;
            std::uint8_t* raw = buffer.data() + r * recordBytes;
            NtfsEntry entry;
            entry.self = static_cast<std::int64_t>(entries.size());
            entry.mftPosition = static_cast<std::int64_t>(number * recordBytes);
            auto offset = recordOffsetByNumber(number);
            entry.recordOffset = offset ? static_cast<std::int64_t>(*offset) : -1;
            const bool readable = whole || readMftData(number * recordBytes, raw, recordBytes);
            entries.push_back(entry);
            if (readable) parseEntry(entry.self, decodeRecord(raw, recordBytes));
        }
        first += count;
        m_progress.setPos(static_cast<std::int64_t>(entries.size()));
        status("parsing MFT entry " + integerText(static_cast<std::int64_t>(entries.size())) + "...");
    }
}

void ntfs::applyName(NtfsEntry& entry, const NtfsFileName& name, bool folderRecord) {
    entry.name = name.name;
    entry.hasName = true;
    entry.parent = static_cast<std::int64_t>(name.parentReference & 0xFFFFFFFFFFFFull);
    entry.parentSequence = static_cast<std::uint16_t>(name.parentReference >> 48);
    if ((name.flags & 0x10000000) != 0 || folderRecord) entry.kind = 'D';
    if (entry.size == 0 && !entry.isFolder()) entry.size = static_cast<std::int64_t>(name.dataSize);
    if (entry.isFolder()) entry.size = 0;
}

std::vector<ntfs::StreamInfo> ntfs::namedStreams(const NtfsRecord& record) {
    std::vector<StreamInfo> streams;
    for (const NtfsAttribute& a : record.attributes) {
        bool stream = a.nameLength != 0 && !a.name.empty() &&
                      (a.type == NtfsAttributeType::kData || (a.type == NtfsAttributeType::kIndexRoot && a.name != "$I30"));
        // A non-resident attribute split over records is listed from its first piece.
        if (!stream || (a.nonResident && a.startVcn != 0)) continue;
        bool seen = std::any_of(streams.begin(), streams.end(),
                                [&](const StreamInfo& s) { return s.type == a.type && s.name == a.name; });
        if (!seen) // a record holds few attributes: a linear look is enough
            streams.push_back({a.type, a.name, a.nonResident ? static_cast<std::int64_t>(a.dataSize) : std::int64_t(a.valueLength)});
    }
    return streams;
}

void ntfs::parseEntry(std::int64_t index, const NtfsRecord& record) {
    NtfsEntry& entry = entries[std::size_t(index)];
    std::memcpy(entry.signature.data(), record.bytes.data(), std::min<std::size_t>(4, record.bytes.size()));
    if (!record.isFile) return;
    keepListValues(entry, record);
    ByteView header(record.bytes.data(), record.bytes.size());
    // NTFS 3.1 records state their own number; older ones are known by their
    // place in the MFT (in Deep mode found later, through the MFT's run list).
    std::uint16_t firstAttribute = header.le16(NtfsRecordHeader::kFirstAttribute).value_or(0);
    entry.recordNumber = firstAttribute >= 0x30 ? header.le32(NtfsRecordHeader::kRecordNumber).value_or(0)
                         : parseMode == Mode::Deep ? UINT64_MAX
                                                   : static_cast<std::uint64_t>(index);

    std::vector<NtfsFileName> names;
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == NtfsAttributeType::kFileName)
            if (auto name = decodeFileName(record, a); name && !name->name.empty()) names.push_back(std::move(*name));
    std::vector<StreamInfo> streams = namedStreams(record);
    if (record.extension) {
        // An extension record: its names and streams belong to its base record.
        auto& pendingNames = m_extensionNames[record.baseRecord];
        pendingNames.insert(pendingNames.end(), names.begin(), names.end());
        auto& pendingStreams = m_extensionStreams[record.baseRecord];
        pendingStreams.insert(pendingStreams.end(), streams.begin(), streams.end());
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
    std::vector<NtfsFileName> listed = listedNames(names);
    if (!listed.empty()) {
        applyName(entry, listed.front(), (record.flags & 0x0002) != 0);
        if (listed.size() > 1) m_moreNames[index].assign(listed.begin() + 1, listed.end());
    }
    if (!streams.empty()) m_streams[index] = std::move(streams);
}

void ntfs::keepListValues(NtfsEntry& entry, const NtfsRecord& record) {
    std::optional<NtfsStandardInformation> times;
    std::optional<std::uint32_t> nameFlags; // of the first long name, else of the first name
    bool longName = false;
    for (const NtfsAttribute& a : record.attributes) {
        if (a.type == NtfsAttributeType::kStandardInformation) {
            if (!times) times = decodeStandardInformation(record, a);
        } else if (a.type == NtfsAttributeType::kFileName && !longName) {
            if (auto name = decodeFileName(record, a)) {
                longName = name->nameSpace != 2;
                if (!nameFlags || longName) nameFlags = name->flags;
            }
        }
    }
    entry.hasTimes = times.has_value();
    if (times) {
        entry.created = times->created;
        entry.modified = times->modified;
        entry.accessed = times->accessed;
    }
    // When the names live in an extension record, the record's own flags tell the same.
    entry.hasAttributeFlags = nameFlags || times;
    entry.attributeFlags = static_cast<std::uint16_t>((nameFlags ? *nameFlags : times ? times->fileAttributes : 0) & 0xFFFF);
}

void ntfs::mergeExtensionRecords() {
    for (const auto& [base, names] : m_extensionNames) {
        std::int64_t index = entryOfRecord(base);
        if (index < 0 || !entries[std::size_t(index)].hasAttributeList) continue;
        NtfsEntry& entry = entries[std::size_t(index)];
        // The names the base record holds come first, then those of its extensions.
        std::vector<NtfsFileName> all;
        if (entry.hasName) {
            NtfsFileName first;
            first.name = entry.name;
            first.parentReference = std::uint64_t(entry.parent) | std::uint64_t(entry.parentSequence) << 48;
            first.nameSpace = 1;
            all.push_back(first);
            auto more = m_moreNames.find(index);
            if (more != m_moreNames.end()) all.insert(all.end(), more->second.begin(), more->second.end());
        }
        all.insert(all.end(), names.begin(), names.end());
        std::vector<NtfsFileName> listed = listedNames(all);
        if (listed.empty()) continue;
        if (!entry.hasName) applyName(entry, listed.front(), false);
        if (listed.size() > 1) m_moreNames[index].assign(listed.begin() + 1, listed.end());
    }
    for (const auto& [base, streams] : m_extensionStreams) {
        std::int64_t index = entryOfRecord(base);
        if (index < 0 || !entries[std::size_t(index)].hasAttributeList) continue;
        auto& known = m_streams[index];
        std::set<std::pair<std::uint32_t, std::string>> seen;
        for (const StreamInfo& stream : known) seen.emplace(stream.type, stream.name);
        for (const StreamInfo& stream : streams)
            if (known.size() < kMaxStreamsPerRecord && seen.emplace(stream.type, stream.name).second) known.push_back(stream);
        if (known.empty()) m_streams.erase(index);
    }
}

void ntfs::chooseDeepRecords() {
    // A record found more than once (the $MFTMirr copies, older copies in the
    // log or in free space) is taken from where the MFT's run list puts it,
    // else from the first place it was found. A copy identical in what the
    // list shows is dropped; a copy that differs is kept with the orphans, so
    // the folders show each record once, as it stands.
    m_byNumber.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        NtfsEntry& entry = entries[i];
        if (entry.recordNumber == UINT64_MAX && entry.recordOffset >= 0)
            entry.recordNumber = recordNumberAt(static_cast<std::uint64_t>(entry.recordOffset)).value_or(UINT64_MAX);
        if (entry.recordNumber == UINT64_MAX) continue;
        auto [at, inserted] = m_byNumber.emplace(entry.recordNumber, static_cast<std::int64_t>(i));
        if (inserted) continue;
        auto expected = recordOffsetByNumber(entry.recordNumber);
        if (expected && std::int64_t(*expected) == entry.recordOffset) at->second = static_cast<std::int64_t>(i);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        NtfsEntry& entry = entries[i];
        if (entry.recordNumber == UINT64_MAX) continue;
        std::int64_t chosen = m_byNumber.at(entry.recordNumber);
        if (chosen == static_cast<std::int64_t>(i)) continue;
        const NtfsEntry& other = entries[std::size_t(chosen)];
        entry.duplicate = entry.sequence == other.sequence && entry.name == other.name && entry.parent == other.parent &&
                          entry.recordFlags == other.recordFlags && entry.size == other.size;
        entry.staleCopy = !entry.duplicate;
    }
}

void ntfs::addNameAndStreamEntries() {
    m_linkOrder.clear();
    const std::int64_t records = static_cast<std::int64_t>(entries.size());
    auto addStreams = [&](std::int64_t named, std::int64_t record) {
        auto streams = m_streams.find(record);
        if (streams == m_streams.end()) return;
        for (const StreamInfo& stream : streams->second) {
            NtfsEntry entry = entries[std::size_t(named)];
            entry.name += ":" + stream.name;
            entry.kind = 0;
            entry.size = stream.size;
            entry.streamType = stream.type;
            entry.streamName = stream.name;
            entry.self = static_cast<std::int64_t>(entries.size());
            entries.push_back(std::move(entry));
            m_linkOrder.push_back(entries.back().self);
        }
    };
    for (std::int64_t i = 0; i < records; ++i) {
        entries[std::size_t(i)].recordIndex = i;
        if (!entries[std::size_t(i)].hasName || entries[std::size_t(i)].duplicate) continue;
        m_linkOrder.push_back(i);
        addStreams(i, i);
        auto more = m_moreNames.find(i);
        if (more == m_moreNames.end()) continue;
        for (const NtfsFileName& name : more->second) {
            NtfsEntry entry = entries[std::size_t(i)];
            bool folder = entry.isFolder();
            applyName(entry, name, folder);
            entry.self = static_cast<std::int64_t>(entries.size());
            entries.push_back(std::move(entry));
            std::int64_t added = entries.back().self;
            m_linkOrder.push_back(added);
            addStreams(added, i);
        }
    }
}

void ntfs::linkEntries() {
    // Whether an entry's parent is really its parent: a folder, and (when the
    // folder is in use) the same generation of the record as the reference names.
    auto parentOf = [&](std::int64_t e) -> std::int64_t {
        const NtfsEntry& entry = entries[std::size_t(e)];
        if (entry.parent < 0) return -1;
        std::int64_t p = entryOfRecord(static_cast<std::uint64_t>(entry.parent));
        if (p < 0 || p == entry.recordIndex || entry.staleCopy) return -1;
        const NtfsEntry& parent = entries[std::size_t(p)];
        if (!parent.hasName || !parent.isFolder() || parent.duplicate) return -1;
        if (!parent.deleted() && entry.parentSequence != 0 && parent.sequence != entry.parentSequence) return -1;
        return p;
    };
    std::vector<std::int64_t> parents(entries.size(), -1);
    for (std::int64_t e : m_linkOrder)
        if (e != rootIndex) parents[std::size_t(e)] = parentOf(e);

    // An entry hangs in the tree only when its chain of parents reaches the
    // root; loops in damaged records send their members, and what hangs
    // below them, to the orphans.
    m_forest.link(m_linkOrder, entries.size(), [&](std::int64_t e) { return parents[std::size_t(e)]; });
    const std::vector<bool> reaches = m_forest.reachable({rootIndex});

    // The orphan folder comes last among the root's children; the orphans
    // follow in MFT order (Deep mode: in the order they were found).
    m_progress.setRange(0, static_cast<std::int64_t>(entries.size()));
    std::vector<std::int64_t> order = m_linkOrder;
    order.push_back(orphanIndex);
    m_forest.link(order, entries.size(), [&](std::int64_t e) -> std::int64_t {
        if (e == orphanIndex) return rootIndex;
        if (e == rootIndex) return -1;
        return reaches[std::size_t(e)] ? parents[std::size_t(e)] : orphanIndex;
    });
}

void ntfs::parseAllEntries() {
    m_recordCount = static_cast<std::int64_t>(entries.size());
    if (parseMode == Mode::Deep) chooseDeepRecords();
    mergeExtensionRecords();
    sizeListedFiles();

    // The root folder: record 5 when it is named ".", else the first entry so named.
    rootIndex = -1;
    std::int64_t five = entryOfRecord(5);
    if (five >= 0 && entries[std::size_t(five)].hasName && entries[std::size_t(five)].name == ".") rootIndex = five;
    for (std::size_t i = 0; rootIndex < 0 && i < entries.size(); ++i)
        if (entries[std::size_t(i)].hasName && !entries[i].duplicate && entries[i].name == ".")
            rootIndex = static_cast<std::int64_t>(i);

    addNameAndStreamEntries();

    NtfsEntry orphanNode;
    orphanNode.signature = {'F', 'I', 'L', 'E'};
    orphanNode.name = "ORPHAN_ENTRY";
    orphanNode.hasName = true;
    orphanNode.kind = 'D';
    orphanNode.recordFlags = 1;
    orphanNode.recordOffset = -1;
    orphanIndex = static_cast<std::int64_t>(entries.size());
    orphanNode.self = orphanIndex;
    orphanNode.recordIndex = orphanIndex;
    orphanNode.parent = rootIndex;
    entries.push_back(orphanNode);
    linkEntries();
    fillTopLevel();
}

void ntfs::fillTopLevel() {
    if (!m_tree) return;
    std::vector<std::int64_t> top;
    if (rootIndex >= 0) top = children(rootIndex);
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
    clearEntries();
    m_progress.setRange(0, static_cast<std::int64_t>(volumeBytes / kChunkBytes));
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, volumeBytes)));
    NtfsRecord mftRecord; // the first record 0 found with the $MFT's data
    for (std::uint64_t k = 0; k * kChunkBytes < volumeBytes; ++k) {
        if (!checkpoint.proceed()) break;
        m_progress.setPos(static_cast<std::int64_t>(k));
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, volumeBytes - k * kChunkBytes));
        if (!readVolume(k * kChunkBytes, chunk.data(), length)) continue;
        for (std::size_t p = 0; p + 512 <= length;) {
            if (!checkpoint.proceed()) break;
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
                status("MFT ENTRY " + integerText(static_cast<std::int64_t>(entries.size())) + " Found.Parsing it ..");
                // The $MFT itself: its runs let attribute lists name their records.
                ByteView header(decoded.bytes.data(), decoded.bytes.size());
                // Record 0 by its name, or by the number NTFS 3.1 records state
                // (its name may lie in an extension record).
                const bool numbered = header.le16(NtfsRecordHeader::kFirstAttribute).value_or(0) >= 0x30 &&
                                      header.le32(NtfsRecordHeader::kRecordNumber) == 0u;
                if (!mftRecord.isFile && (entries.back().name == "$MFT" || numbered) &&
                    std::any_of(decoded.attributes.begin(), decoded.attributes.end(), [](const NtfsAttribute& a) {
                        return a.type == NtfsAttributeType::kData && a.nameLength == 0 && a.nonResident && a.startVcn == 0;
                    }))
                    mftRecord = decoded;
            } else {
                entries.pop_back();
            }
            // A torn record may be the first part of one that continues in
            // another run of $MFT, with a whole record right behind it.
            p += decoded.torn ? 512 : recordBytes;
        }
    }
    m_progress.setPos(static_cast<std::int64_t>(volumeBytes / kChunkBytes));
    // The $MFT's run list, with the pieces its extension records hold, so
    // records can be found by number and extension records by their base.
    if (mftRecord.isFile) readMftOwnRuns(mftRecord);
}

void ntfs::addStraddlingRecords() {
    // Where a run of $MFT ends inside a record, the scan saw the record's
    // first part followed by whatever the next cluster on the volume holds.
    // The record is read again through the run list; the copy the scan made
    // from its first part is replaced.
    std::vector<std::uint64_t> numbers;
    std::uint64_t runEnd = 0;
    for (std::size_t i = 0; i + 1 < m_mftOwnRuns.size(); ++i) {
        if (m_mftOwnRuns[i].clusterCount > (UINT64_MAX - runEnd) / clusterBytes) break;
        runEnd += m_mftOwnRuns[i].clusterCount * clusterBytes;
        if (runEnd % recordBytes != 0) numbers.push_back(runEnd / recordBytes);
    }
    if (numbers.empty()) return;
    std::map<std::int64_t, std::int64_t> byOffset;
    for (const NtfsEntry& entry : entries) byOffset.emplace(entry.recordOffset, entry.self);
    for (std::uint64_t number : numbers) {
        if (!checkpoint.proceed()) return;
        NtfsRecord record = readRecordByMftNumber(number);
        auto offset = recordOffsetByNumber(number);
        if (!record.isFile || !offset) continue;
        NtfsEntry fresh;
        fresh.recordOffset = static_cast<std::int64_t>(*offset);
        fresh.mftPosition = static_cast<std::int64_t>(number * recordBytes);
        auto found = byOffset.find(fresh.recordOffset);
        if (found != byOffset.end()) {
            fresh.self = found->second;
            m_moreNames.erase(fresh.self);
            m_streams.erase(fresh.self);
            entries[std::size_t(fresh.self)] = fresh;
            parseEntry(fresh.self, record);
            continue;
        }
        fresh.self = static_cast<std::int64_t>(entries.size());
        entries.push_back(fresh);
        parseEntry(fresh.self, record);
        if (!entries.back().hasName && !entries.back().hasAttributeList) entries.pop_back();
    }
}

bool ntfs::scan(Mode mode) {
    parseMode = mode;
    addVolumeItem();
    readBootSector();
    if (mode == Mode::Deep) {
        status(" scanning for mft entries in deep mode ....");
        deepScanRecords();
        addStraddlingRecords();
    } else {
        status(" ParsingBasedOnMFT is going on....");
        locateMft();
        enumerateMftRecords();
    }
    parseAllEntries();
    return entries.size() > 1;
}

std::string ntfs::formatSizeText(std::int64_t index) const {
    if (index < 0 || std::size_t(index) >= entries.size()) return imagrex::formatSizeText(0);
    return imagrex::formatSizeText(entries[std::size_t(index)].size);
}

EntryTimes ntfs::formatEntryTexts(const NtfsEntry& entry) const {
    EntryTimes texts;
    if (entry.recordOffset < 0 && entry.mftPosition < 0) return texts;
    if (entry.hasTimes) {
        texts.created = fileTimeText(entry.created);
        texts.modified = fileTimeText(entry.modified);
        texts.accessed = fileTimeText(entry.accessed);
    }
    if (entry.hasAttributeFlags) texts.attributes = ntfsAttributeText(entry.attributeFlags);
    return texts;
}

std::array<std::string, 3> ntfs::instantTexts(const NtfsEntry& entry) const {
    if ((entry.recordOffset < 0 && entry.mftPosition < 0) || !entry.hasTimes) return {};
    return {fileTimeIsoText(entry.created), fileTimeIsoText(entry.accessed), fileTimeIsoText(entry.modified)};
}


// The attributes that make up one stream of an entry, with the records they lie in.
struct ntfs::StreamPieces {
    std::vector<NtfsRecord> holders;
    std::vector<std::pair<std::size_t, NtfsAttribute>> pieces; // holder index and attribute, by first VCN
};

ntfs::StreamPieces ntfs::collectStreamPieces(const NtfsEntry& entry, const NtfsRecord& base, SaveOutput& out) const {
    // The pieces of the entry's stream (the unnamed $DATA, or a named one):
    // in the base record, or in the records its attribute list names.
    const std::uint32_t type = entry.isStream() ? entry.streamType : NtfsAttributeType::kData;
    StreamPieces stream;
    bool listed = std::any_of(base.attributes.begin(), base.attributes.end(),
                              [](const NtfsAttribute& a) { return a.type == NtfsAttributeType::kAttributeList; });
    if (listed) {
        std::vector<std::uint64_t> numbers = collectAttributeRecords(base, type, entry.streamName, out.damaged);
        stream.holders.reserve(numbers.size() + 1);
        for (std::uint64_t number : numbers) {
            NtfsRecord holder = entryOfRecord(number) == entry.recordIndex ? base : readRecordNumbered(number);
            if (!holder.isFile) {
                out.markDamaged("an extension record of the file could not be located");
                continue;
            }
            stream.holders.push_back(std::move(holder));
        }
        if (numbers.empty()) stream.holders.push_back(base);
    } else {
        stream.holders.push_back(base);
    }
    for (std::size_t h = 0; h < stream.holders.size(); ++h)
        for (const NtfsAttribute& a : attributesNamed(stream.holders[h], type, entry.streamName)) stream.pieces.emplace_back(h, a);
    std::sort(stream.pieces.begin(), stream.pieces.end(),
              [](const auto& x, const auto& y) { return x.second.startVcn < y.second.startVcn; });
    return stream;
}

std::vector<DataRun> ntfs::buildRunList(const StreamPieces& stream, SaveOutput& out) const {
    // All runs in VCN order; a gap between pieces reads as zeros.
    std::vector<DataRun> runs;
    std::uint64_t vcn = 0;
    for (const auto& [holder, a] : stream.pieces) {
        if (!a.nonResident || a.lastVcn < a.startVcn) continue;
        if (a.startVcn > vcn) {
            runs.push_back(DataRun{std::nullopt, a.startVcn - vcn});
            out.markDamaged("part of the file's run list is missing");
            vcn = a.startVcn;
        } else if (a.startVcn < vcn) {
            continue;
        }
        const NtfsRecord& record = stream.holders[holder];
        auto list = decodeRunList(record.bytes.data() + a.runListOffset, a.runListLength, volumeClusters(),
                                  a.lastVcn - a.startVcn + 1);
        for (const DataRun& run : list) vcn += run.clusterCount;
        runs.insert(runs.end(), list.begin(), list.end());
    }
    return runs;
}

void ntfs::readClustersOrZeros(std::optional<std::uint64_t> lcn, std::uint64_t count, std::uint8_t* into,
                               SaveOutput& out) const {
    std::size_t bytes = static_cast<std::size_t>(count * clusterBytes);
    if (!lcn) {
        std::memset(into, 0, bytes);
        return;
    }
    if (!readVolume(*lcn * clusterBytes, into, bytes)) {
        std::memset(into, 0, bytes);
        out.markDamaged("a cluster could not be read and was written as zeros");
    }
}

void ntfs::padToSize(std::uint64_t done, std::uint64_t dataSize, SaveOutput& out) const {
    // When the run list ends before the data, the file keeps its size: the
    // rest is written as zeros and the file reported as damaged.
    if (done >= dataSize || out.writeFailed || checkpoint.stopRequested()) return;
    out.markDamaged("the run list is shorter than the file; the rest was written as zeros");
    out.put(nullptr, dataSize - done);
}

void ntfs::copyPlainRuns(const std::vector<DataRun>& runs, std::uint64_t dataSize, std::uint64_t initialized,
                         SaveOutput& out) const {
    std::vector<std::uint8_t> buffer;
    std::uint64_t at = 0; // bytes of the file produced so far
    for (const DataRun& run : runs) {
        if (!run.startCluster || at >= initialized) {
            // A sparse run, or data past the initialized size: zeros, written as a hole.
            std::uint64_t runBytes = run.clusterCount > UINT64_MAX / clusterBytes ? UINT64_MAX : run.clusterCount * clusterBytes;
            std::uint64_t take = std::min<std::uint64_t>(runBytes, dataSize - at);
            out.put(nullptr, take);
            at += take;
            continue;
        }
        for (std::uint64_t c = 0; c < run.clusterCount && at < dataSize && !out.writeFailed;) {
            if (!checkpoint.proceed()) break;
            std::uint64_t n = std::min<std::uint64_t>(run.clusterCount - c, kCopyBytes / clusterBytes + 1);
            buffer.resize(n * clusterBytes);
            readClustersOrZeros(*run.startCluster + c, n, buffer.data(), out);
            std::uint64_t take = std::min<std::uint64_t>(buffer.size(), dataSize - at);
            // Past the initialized size the file reads as zeros.
            if (at + take > initialized)
                std::memset(buffer.data() + (initialized > at ? initialized - at : 0), 0,
                            static_cast<std::size_t>(at + take - std::max(initialized, at)));
            out.put(buffer.data(), static_cast<std::size_t>(take));
            at += take;
            c += n;
        }
    }
    padToSize(at, dataSize, out);
}

void ntfs::copyCompressedUnits(const std::vector<DataRun>& runs, std::uint64_t dataSize, std::uint64_t unitClusters,
                               SaveOutput& out) const {
    // Compression units: all sparse -> zeros; last cluster stored -> raw; else LZNT1.
    const std::size_t unitBytes = static_cast<std::size_t>(unitClusters * clusterBytes);
    std::vector<std::optional<std::uint64_t>> lcns;
    lcns.reserve(unitClusters);
    std::uint64_t produced = 0;
    auto left = [&]() { return dataSize > produced ? dataSize - produced : 0; };
    std::vector<std::uint8_t> stored(unitBytes);
    std::vector<std::uint8_t> plain(unitBytes);
    auto flushUnit = [&]() {
        if (lcns.empty()) return;
        std::size_t used = 0;
        for (std::size_t i = 0; i < lcns.size(); ++i)
            if (lcns[i]) used = i + 1;
        if (used == 0) { // a sparse unit
            std::uint64_t take = std::min<std::uint64_t>(unitBytes, left());
            out.put(nullptr, take);
            produced += take;
            lcns.clear();
            return;
        }
        std::fill(plain.begin(), plain.end(), 0);
        if (used == lcns.size() && lcns.size() == unitClusters) {
            for (std::size_t i = 0; i < used; ++i) readClustersOrZeros(lcns[i], 1, plain.data() + i * clusterBytes, out);
        } else {
            for (std::size_t i = 0; i < used; ++i) readClustersOrZeros(lcns[i], 1, stored.data() + i * clusterBytes, out);
            Lznt1Result decoded = decompressUnit(stored.data(), used * clusterBytes, unitBytes);
            if (!decoded.ok) out.markDamaged("a compressed block is damaged; what could be decoded was written");
            std::memcpy(plain.data(), decoded.bytes.data(), decoded.bytes.size());
        }
        std::uint64_t take = std::min<std::uint64_t>(plain.size(), left());
        out.put(plain.data(), static_cast<std::size_t>(take));
        produced += take;
        lcns.clear();
    };
    for (const DataRun& run : runs) {
        for (std::uint64_t c = 0; c < run.clusterCount && produced < dataSize && !out.writeFailed;) {
            if (!run.startCluster && lcns.empty() && run.clusterCount - c >= unitClusters) {
                // Whole sparse units at once, wherever a unit starts in the
                // run: zeros, written as a hole.
                std::uint64_t units = (run.clusterCount - c) / unitClusters;
                std::uint64_t bytes = units > UINT64_MAX / unitBytes ? UINT64_MAX : units * unitBytes;
                std::uint64_t take = std::min<std::uint64_t>(bytes, left());
                out.put(nullptr, take);
                produced += take;
                c += units * unitClusters;
                continue;
            }
            lcns.push_back(run.startCluster ? std::optional<std::uint64_t>(*run.startCluster + c) : std::nullopt);
            ++c;
            if (lcns.size() == unitClusters) flushUnit();
            if (!checkpoint.proceed()) break;
        }
    }
    flushUnit();
    padToSize(produced, dataSize, out);
}

const AllocationMap* ntfs::clusterBitmap() {
    return m_clusterBitmap.get([this] { return readClusterBitmap(); });
}

std::optional<AllocationMap> ntfs::readClusterBitmap() {
    const std::int64_t index = entryOfRecord(kBitmapRecord);
    if (index < 0 || std::size_t(index) >= entries.size()) return AllocationMap();
    const NtfsEntry& entry = entries[std::size_t(index)];
    // The system file as its own record names it, in use (so reading it never
    // asks for the bitmap in turn).
    if (!entry.hasName || entry.name != "$Bitmap" || entry.deleted() || entry.isFolder() ||
        (entry.recordOffset < 0 && entry.mftPosition < 0) ||
        entry.size <= 0 || std::uint64_t(entry.size) > kMaxBitmapBytes)
        return AllocationMap();
    std::optional<std::vector<std::uint8_t>> bytes = readEntryData(index, static_cast<std::size_t>(entry.size));
    if (!bytes) {
        // Stopped part way: the next save reads it again.
        if (checkpoint.stopRequested()) return std::nullopt;
        return AllocationMap();
    }
    AllocationMap map(std::move(*bytes), volumeClusters(), AllocationMap::BitOrder::LowFirst);
    // This volume's bitmap marks in use the boot sector's cluster, the MFT's
    // clusters and its own. One that does not (another file system's, or one
    // read with the wrong cluster size) proves nothing about this volume.
    auto marksInUse = [&](const std::vector<DataRun>& runs) {
        return std::all_of(runs.begin(), runs.end(), [&](const DataRun& run) {
            return !run.startCluster || map.allInUse(*run.startCluster, run.clusterCount);
        });
    };
    if (!map.inUse(0) || !marksInUse(m_mftOwnRuns) ||
        !marksInUse(dataRunsOf(readRecordOf(entry), NtfsAttributeType::kData)))
        return AllocationMap();
    return map;
}

bool ntfs::clustersInUse(const std::vector<DataRun>& runs, std::uint64_t clusters) {
    if (clusters == 0) return false;
    const AllocationMap* bitmap = clusterBitmap();
    if (!bitmap) return false;
    std::uint64_t vcn = 0;
    for (const DataRun& run : runs) {
        if (vcn >= clusters) break;
        const std::uint64_t count = std::min(run.clusterCount, clusters - vcn);
        if (run.startCluster && bitmap->anyInUse(*run.startCluster, count)) return true;
        vcn += count;
    }
    return false;
}

FileWriteResult ntfs::writeEntryData(std::int64_t index, const ByteWriter& write) {
    if (index < 0 || std::size_t(index) >= entries.size() || !entries[std::size_t(index)].hasName)
        return {FileOutcome::Failed, "no such entry", 0};
    const NtfsEntry& entry = entries[std::size_t(index)];
    NtfsRecord base = readRecordAttributes(index);
    if (!base.isFile) return {FileOutcome::Failed, "not a valid entry...", 0};
    if (entry.isFolder()) return {FileOutcome::Failed, "This is  " + entry.name + " directory .Please specify file names ", 0};

    SaveOutput out(write);
    StreamPieces stream = collectStreamPieces(entry, base, out);
    std::uint64_t length = 0; // the bytes the stream holds
    if (!stream.pieces.empty() && !stream.pieces.front().second.nonResident) {
        const auto& [holder, a] = stream.pieces.front();
        length = a.valueLength;
        out.put(stream.holders[holder].bytes.data() + a.valueOffset, a.valueLength);
    } else if (!stream.pieces.empty()) {
        const NtfsAttribute& first = stream.pieces.front().second;
        const std::uint64_t dataSize = first.dataSize;
        length = dataSize;
        const std::uint64_t initialized = std::min(first.initializedSize, dataSize);
        const bool compressed = (first.flags & 0x0001) != 0 && first.compressionUnit != 0 && first.compressionUnit < 16;
        if ((first.flags & 0x4000) != 0) out.markDamaged("encrypted: written as stored");
        std::vector<DataRun> runs = buildRunList(stream, out);
        const std::uint64_t unitClusters = compressed ? std::uint64_t(1) << first.compressionUnit : 1;
        std::uint64_t readClusters = 0; // how many clusters of the runs the data was taken from
        if (!compressed) {
            copyPlainRuns(runs, dataSize, initialized, out);
            readClusters = ceilDiv(initialized, clusterBytes);
        } else if (unitClusters > kMaxCompressionUnitBytes / clusterBytes) {
            // A unit is decoded whole in memory; one this large no volume
            // writes, so its data is not read at all.
            out.markDamaged("the compression unit is larger than 1 MiB; the file's data was written as zeros");
            out.put(nullptr, dataSize);
        } else {
            copyCompressedUnits(runs, dataSize, unitClusters, out);
            readClusters = ceilDiv(dataSize, unitClusters * clusterBytes) * unitClusters;
        }
        // A deleted file's clusters were freed with it; those the volume has
        // given to other files since may hold their data now. The file stays
        // as its runs give it, reported as damaged.
        if (entry.deleted() && !out.writeFailed && !checkpoint.stopRequested() && clustersInUse(runs, readClusters))
            out.markDamaged("some of its clusters belong to other files now; the data there may not be its own");
    }

    return out.result(checkpoint.stopRequested(), length);
}

EntryInstants ntfs::entryInstants(std::int64_t index) const {
    EntryInstants times;
    if (index < 0 || std::size_t(index) >= entries.size()) return times;
    const NtfsEntry& entry = entries[std::size_t(index)];
    if (entry.hasTimes) {
        if (entry.accessed) times.accessed = fileTimeToUnix(entry.accessed);
        if (entry.modified) times.modified = fileTimeToUnix(entry.modified);
    }
    return times;
}

std::optional<std::vector<std::uint8_t>> ntfs::readEntryData(std::int64_t index, std::size_t limit) {
    if (index < 0 || std::size_t(index) >= entries.size() || entries[std::size_t(index)].isFolder()) return std::nullopt;
    if (entries[std::size_t(index)].size < 0 || std::uint64_t(entries[std::size_t(index)].size) > limit) return std::nullopt;
    return collectData(limit, [&](const ByteWriter& write) { return writeEntryData(index, write).outcome == FileOutcome::Ok; });
}

} // namespace imagrex
