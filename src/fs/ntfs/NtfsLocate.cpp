// Where the NTFS reader finds its records: the $MFT from the boot sector (or
// from a search of the volume when the boot sector is damaged) with its run
// list, and in Deep mode every record anywhere on the volume.

#include "fs/ntfs/ntfs.h"

#include "core/Bits.h"
#include "core/BootSectorLayout.h"
#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/Volume.h"
#include "fs/ntfs/NtfsAttributeFilter.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace imagrex {

namespace {

constexpr std::uint64_t kChunkBytes = 10 * 1024 * 1024;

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

} // namespace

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
        clusterBytes = ntfsClusterBytes(boot, bytesPerSector).value_or(clusterBytes);
        recordBytes = ntfsRecordBytes(boot, clusterBytes).value_or(recordBytes);
    }
    return volumeBytes != 0;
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

} // namespace imagrex
