// The data of an NTFS entry's stream: its pieces in the base and extension
// records, their run lists, and the plain, sparse and compressed clusters
// handed to a writer.

#include "fs/ntfs/ntfs.h"

#include "core/AllocationMap.h"
#include "core/SaveOutput.h"
#include "fs/ntfs/Lznt1.h"
#include "fs/ntfs/NtfsAttributeFilter.h"
#include "fs/ntfs/NtfsAttributeList.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace imagrex {

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

// NTFS compresses in units of 16 clusters of at most 4 KiB. A save holds a
// unit whole, so a unit is refused past 16 clusters of 64 KiB.
constexpr std::uint64_t kMaxCompressionUnitBytes = 16 * 64 * 1024;

// The cluster bitmap's record, and the largest bitmap read (4 Gi clusters).
constexpr std::uint64_t kBitmapRecord = 6;
constexpr std::uint64_t kMaxBitmapBytes = 512u << 20;

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

} // namespace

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

std::optional<std::vector<std::uint8_t>> ntfs::readEntryData(std::int64_t index, std::size_t limit) {
    if (index < 0 || std::size_t(index) >= entries.size() || entries[std::size_t(index)].isFolder()) return std::nullopt;
    if (entries[std::size_t(index)].size < 0 || std::uint64_t(entries[std::size_t(index)].size) > limit) return std::nullopt;
    return collectData(limit, [&](const ByteWriter& write) { return writeEntryData(index, write).outcome == FileOutcome::Ok; });
}

} // namespace imagrex
