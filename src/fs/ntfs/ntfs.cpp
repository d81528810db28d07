// The NTFS reader's own state: its construction, the records read by their
// place on the volume or in $MFT's data, and the order of a scan.

#include "fs/ntfs/ntfs.h"

#include "core/Volume.h"

#include <algorithm>

namespace imagrex {

ntfs::ntfs(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
           TreeSink* tree)
    : VolumeReader(volume, options, progress, tree) {
}

ntfs::~ntfs() = default;

void ntfs::clearEntries() {
    // Clears everything a scan builds, including the forest and the lazily read cluster bitmap.
    // The MFT run lists and the boot sector are left as they are.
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
    // Before the cluster size is known (0), 4096 is assumed. The result is at least 1: a
    // 10,000-byte volume gives 2, and a 1,000-byte volume gives 1.
    std::uint64_t cluster = clusterBytes ? clusterBytes : 4096;
    return std::max<std::uint64_t>(1, volumeBytes / cluster);
}

TreeItemId ntfs::addVolumeItem() {
    return addRootItem(-1, true);
}

NtfsRecord ntfs::readRecordAt(std::uint64_t offset) const {
    std::vector<std::uint8_t> raw(recordBytes);
    // A failed read yields an empty record, not an error.
    if (!readVolume(offset, raw.data(), raw.size())) return NtfsRecord{};
    return decodeRecord(raw.data(), raw.size());
}

NtfsRecord ntfs::readRecordOf(const NtfsEntry& entry) const {
    // Records first read through the MFT run list are read that way again, because they may
    // straddle two runs. Scanned records are read whole at recordOffset.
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
    // These are prefix sums: runs of 8, 16 and 4 clusters start at VCNs 0, 8 and 24.
    for (const DataRun& run : m_mftOwnRuns) {
        m_mftRunVcns.push_back(vcn);
        vcn += run.clusterCount;
    }
}

std::optional<std::size_t> ntfs::mftRunOf(std::uint64_t vcn) const {
    // The last run starting at or before vcn, when vcn lies inside it.
    auto after = std::upper_bound(m_mftRunVcns.begin(), m_mftRunVcns.end(), vcn);
    // The first run starts at VCN 0, so only an empty run list ends here.
    if (after == m_mftRunVcns.begin()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(after - m_mftRunVcns.begin()) - 1;
    // With runs at 0, 8 and 24 of 8, 16 and 4 clusters, VCN 30 picks run 2 but lies 6 into a
    // 4-cluster run, so it is past the list. VCN 10 gives run 1.
    if (vcn - m_mftRunVcns[i] >= m_mftOwnRuns[i].clusterCount) return std::nullopt;
    return i;
}

std::optional<std::uint64_t> ntfs::recordOffsetByNumber(std::uint64_t number) const {
    if (m_mftOwnRuns.empty() || number > UINT64_MAX / recordBytes) return std::nullopt;
    const std::uint64_t byte = number * recordBytes;
    const std::uint64_t vcn = byte / clusterBytes;
    const std::optional<std::size_t> i = mftRunOf(vcn);
    // A sparse run has no place on the volume.
    if (!i || !m_mftOwnRuns[*i].startCluster) return std::nullopt;
    // With 1024-byte records and 4096-byte clusters, record 5 is byte 5120, which is VCN 1 plus
    // 1024 bytes. If run 0 starts at cluster 100, the offset is 101*4096+1024.
    return (*m_mftOwnRuns[*i].startCluster + (vcn - m_mftRunVcns[*i])) * clusterBytes + byte % clusterBytes;
}

bool ntfs::readMftData(std::uint64_t position, std::uint8_t* into, std::size_t length) const {
    while (length > 0) {
        const std::uint64_t vcn = position / clusterBytes;
        const std::optional<std::size_t> i = mftRunOf(vcn);
        if (!i) return false;
        const DataRun& run = m_mftOwnRuns[*i];
        // This checks that the run's end, as a byte offset, fits in 64 bits.
        if (!run.startCluster || *run.startCluster > UINT64_MAX / clusterBytes - run.clusterCount) return false;
        // Bytes of the run before position, and what is left of it from there.
        const std::uint64_t inRun = (vcn - m_mftRunVcns[*i]) * clusterBytes + position % clusterBytes;
        // Each piece stops at its run's end, so a record crossing two runs is read in two pieces
        // from two places.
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
            // Unlike mftRunOf, this walks the runs in order, matching by volume position rather
            // than by VCN.
            if (offset >= start && offset - start < runBytes) {
                std::uint64_t inMft = vcnBytes + (offset - start);
                // Offsets inside a record, not at its first byte, have no number.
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
    // Deep-mode entries are not indexed by record number, so the map is used. In the other modes
    // the first m_recordCount entries sit at their own record numbers.
    if (parseMode == Mode::Deep) {
        auto found = m_byNumber.find(number);
        return found == m_byNumber.end() ? -1 : found->second;
    }
    return number < std::uint64_t(m_recordCount) ? static_cast<std::int64_t>(number) : -1;
}

NtfsRecord ntfs::readRecordNumbered(std::uint64_t number) const {
    std::int64_t index = entryOfRecord(number);
    // This requires an entry with a known place; otherwise the record is read through the MFT's
    // run list.
    if (index >= 0 && (entries[std::size_t(index)].recordOffset >= 0 || entries[std::size_t(index)].mftPosition >= 0))
        return readRecordOf(entries[std::size_t(index)]);
    return readRecordByMftNumber(number);
}

bool ntfs::scan(Mode mode) {
    // This is set first because entryOfRecord and the parsing steps consult it.
    parseMode = mode;
    addVolumeItem();
    readBootSector();
    if (mode == Mode::Deep) {
        status(" scanning for mft entries in deep mode ....");
        deepScanRecords();
        // This runs after the raw scan, which cannot see whole the records that cross two runs.
        addStraddlingRecords();
    } else {
        status(" ParsingBasedOnMFT is going on....");
        locateMft();
        enumerateMftRecords();
    }
    // Both modes end here, building names, streams and links from the records found.
    parseAllEntries();
    return entries.size() > 1;
}

} // namespace imagrex
