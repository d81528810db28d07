/*
 * Reads an exFAT volume into a flat list of records and saves file data from it. A scan calls
 * openVolume, checkBootSector (which may fall back to the backup boot sector), readRootDirectory
 * and collectEntries, then linkTree and fillTree; later calls look records up by index in entries.
 * Every folder is read through readDirectory, which shares m_parsedClusters across the whole scan,
 * so each directory cluster is parsed under one folder only, and live folders are walked before
 * deleted ones. FAT pages are read on demand into a cache guarded by a mutex, and the allocation
 * bitmap is read lazily to help recover freed chains of deleted files.
 */
#include "fs/exfat/Fat64Class.h"

#include "core/BootSectorLayout.h"
#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/SaveOutput.h"
#include "core/TextFormat.h"
#include "fs/exfat/ExFatBootSector.h"
#include "fs/exfat/ExFatEntrySet.h"
#include "core/Volume.h"
#include "volumes/BootSector.h"

#include <algorithm>
#include <cstring>

namespace imagrex {

namespace {

// Name of record 0, which stands for the root folder and has no entry set of its own.
constexpr const char* kRootName = "DUMMY ENTRY";
// exFAT folders hold at most 256 MiB of entries.
constexpr std::uint64_t kMaxDirectoryBytes = 256u << 20;
// Data is read and handed on in pieces of at most this many bytes.
constexpr std::uint64_t kPieceBytes = 4u << 20;
// The FAT is read in pages; at most this much of it is held at once.
constexpr std::uint64_t kFatPageBytes = 256u << 10;
// Upper bound on the cached FAT pages: 256 pages of 256 KiB each. Once this much is held, fatEntry
// drops every page and starts over.
constexpr std::uint64_t kFatCacheBytes = 64u << 20;
// An allocation bitmap larger than this (a heap of 4 Gi clusters) is not read.
constexpr std::uint64_t kMaxBitmapBytes = 512u << 20;
// The FAT value that ends a chain; nextCluster also returns it for any cluster it cannot follow.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;

// Rounded-up division: ceilDiv(5000, 4096) = 1 + 1 = 2. b must not be zero.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }


} // namespace


Fat64Class::Fat64Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
                       TreeSink* tree)
    : VolumeReader(volume, options, progress, tree) {
}

Fat64Class::~Fat64Class() = default;

// Builds a record that looks like a folder's entry set, with a checksum marked good and the
// directory attribute. Stream flags 0x01 leave exFAT's no-FAT-chain bit clear, so the folder's
// clusters are followed through the FAT.
ExFatEntryRecord Fat64Class::folderRecord(const char* name, std::uint32_t firstCluster) {
    ExFatEntryRecord folder;
    folder.checksumOk = true;
    folder.entryType = ExfatSlot::kFile;
    folder.attributes = ExfatSlot::kDirectoryAttribute;
    folder.streamType = ExfatSlot::kStream;
    folder.streamFlags = 0x01;
    folder.firstCluster = firstCluster;
    folder.name = name;
    return folder;
}



// Adds the tree's root item before anything is read; this method has no failing path and always
// returns true.
bool Fat64Class::openVolume() {
    addRootItem(-1, false);
    return true;
}

bool Fat64Class::readBackupBootSector() {
    // The backup boot region follows the main one's 12 sectors; a copy is
    // taken only where its own sector size puts it.
    std::array<std::uint8_t, sizeof m_bootSector> copy{};
    // Tries sector sizes of 512 to 4096 bytes (shift 9 to 12). The backup starts at sector 12,
    // which is byte 6144 for 512-byte sectors and byte 49152 for 4096-byte ones. A copy counts
    // only if its own bytes-per-sector field equals the shift that located it.
    for (std::uint8_t shift = 9; shift <= 12; ++shift) {
        if (!readVolume(std::uint64_t(12) << shift, copy.data(), copy.size())) continue;
        ByteView view(copy.data(), copy.size());
        if (isExfatBootSectorBytes(view) && *view.u8(ExfatBootSector::kBytesPerSectorShift) == shift) {
            // Overwrites the main copy, so checkBootSector goes on to decode the backup in place.
            std::memcpy(m_bootSector.data(), copy.data(), copy.size());
            status("the first boot sector is damaged: the backup boot sector is used");
            return true;
        }
    }
    return false;
}

// Reads and checks the boot sector, then fills the geometry fields. bootSectorAccepted is cleared
// first and set only on the last step, so an early false leaves it false.
bool Fat64Class::checkBootSector() {
    bootSectorAccepted = false;
    if (!readVolume(0, m_bootSector.data(), m_bootSector.size())) {
        status("cant read file");
        return false;
    }
    ByteView boot(m_bootSector.data(), m_bootSector.size());
    // boot views m_bootSector itself, so after a successful fallback the decode below sees the
    // backup's bytes. Only the file system name triggers the fallback: a sector that names EXFAT
    // but fails to decode is not retried with the backup.
    if (!boot.matches(ExfatBootSector::kFileSystemName, "EXFAT") && !readBackupBootSector()) return false;
    const std::optional<ExfatGeometry> g = decodeExfatBootSector(boot);
    if (!g) return false;
    bytesPerSector = g->bytesPerSector;
    sectorsPerClusterShift = g->sectorsPerClusterShift;
    clusterBytes = g->clusterBytes;
    // The volume's length: the boot sector's, else the volume list's; never past the disk.
    volumeBytes = m_volume.lengthFor(g->volumeBytes);
    fatOffset = g->fatOffset;
    heapOffset = g->heapOffset;
    // Both regions must start inside the volume; this also keeps volumeBytes - heapOffset below
    // from wrapping.
    if (fatOffset >= volumeBytes || heapOffset >= volumeBytes) return false;
    // The heap's clusters: as many as the boot sector counts and the volume holds.
    const std::uint64_t fits = (volumeBytes - heapOffset) / clusterBytes;
    std::uint64_t clusters = g->clusterCount != 0 ? std::min<std::uint64_t>(g->clusterCount, fits) : fits;
    // The heap is capped at 0xFFFFFFF5 clusters, the most exFAT allows, which also keeps
    // clusterCount within 32 bits. For example, a 1 GiB volume with its heap at 1 MiB and 32 KiB
    // clusters fits (1073741824 - 1048576) / 32768 = 32736 clusters.
    clusters = std::min<std::uint64_t>(clusters, 0xFFFFFFF5u);
    // A heap too small to hold one cluster refuses the volume.
    if (clusters == 0) return false;
    clusterCount = static_cast<std::uint32_t>(clusters);
    rootCluster = g->rootCluster;
    bootSectorAccepted = true;
    return true;
}

// Looks up a cluster's 4-byte FAT entry in the page cache and reads its 256 KiB page on a miss.
// For example, cluster 70000 lies at FAT byte 280000, which is page 1 at offset 17856.
std::optional<std::uint32_t> Fat64Class::fatEntry(std::uint32_t cluster) const {
    const std::uint64_t byte = std::uint64_t(cluster) * 4;
    const std::uint32_t page = static_cast<std::uint32_t>(byte / kFatPageBytes);
    // The lock is held to the end of the function, so a page cannot be dropped by another caller
    // while its bytes are read.
    std::lock_guard lock(m_fatMutex);
    auto at = m_fatPages.find(page);
    if (at == m_fatPages.end()) {
        // When the cache is full, all pages are dropped at once; single pages are never evicted.
        if (m_fatPages.size() * kFatPageBytes >= kFatCacheBytes) m_fatPages.clear();
        // The FAT holds clusterCount + 2 entries, because entries 0 and 1 are reserved. The last
        // page is cut short so that no read goes past the table.
        const std::uint64_t fatBytes = (std::uint64_t(clusterCount) + 2) * 4;
        const std::uint64_t start = std::uint64_t(page) * kFatPageBytes;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(kFatPageBytes, fatBytes - start)));
        // A failed read leaves the page empty but cached. That page is not read again, and every
        // entry on it reports nullopt.
        if (!readVolume(fatOffset + start, bytes.data(), bytes.size())) bytes.clear();
        at = m_fatPages.emplace(page, std::move(bytes)).first;
    }
    const std::vector<std::uint8_t>& bytes = at->second;
    const std::size_t inPage = static_cast<std::size_t>(byte - std::uint64_t(page) * kFatPageBytes);
    // This check also catches a short last page.
    if (inPage + 4 > bytes.size()) return std::nullopt;
    return loadLe32(bytes.data() + inPage);
}

// With the formatted option the FAT is never consulted, so every chain ends after its first
// cluster.
std::uint32_t Fat64Class::nextCluster(std::uint32_t cluster) const {
    if (m_options.formatted || !validCluster(cluster)) return kEndOfChain;
    return fatEntry(cluster).value_or(kEndOfChain);
}

// Follows the FAT from first and merges consecutive cluster numbers into runs. For example, the
// chain 10→11→12→40→end gives runs {10,3} and {40,1} with end set to EndMark. taken maps each
// run's start to its length, so a loop shows up as a cluster that falls inside a run already seen.
std::vector<Fat64Class::Run> Fat64Class::chainRuns(std::uint32_t first, std::uint64_t maxClusters, ChainEnd& end) const {
    std::vector<Run> runs;
    std::map<std::uint32_t, std::uint32_t> taken; // run start -> its length so far
    end = ChainEnd::Complete;
    std::uint64_t total = 0;
    for (std::uint32_t cluster = first; total < maxClusters;) {
        auto after = taken.upper_bound(cluster);
        // upper_bound finds the last run that starts at or before cluster, and cluster lies inside
        // that run when its distance from the start is below the run's length. The subtraction
        // cannot wrap, since that start is at most cluster.
        if (after != taken.begin() && cluster - std::prev(after)->first < std::prev(after)->second) {
            end = ChainEnd::Loop;
            break;
        }
        // Extending the last run also extends its entry in taken, which keeps the loop check
        // current.
        if (!runs.empty() && cluster == runs.back().first + runs.back().count) {
            ++runs.back().count;
            ++taken[runs.back().first];
        } else {
            runs.push_back({cluster, 1});
            taken[cluster] = 1;
        }
        // Stops before reading the FAT once enough clusters have been gathered, and end stays
        // Complete.
        if (++total == maxClusters) break;
        // On a formatted volume every chain ends with EndMark after one cluster.
        std::optional<std::uint32_t> next = m_options.formatted ? std::optional<std::uint32_t>(kEndOfChain) : fatEntry(cluster);
        // Classifies the next value: an unreadable FAT entry or a cluster outside the heap is
        // Broken, 0xFFFFFFFF is EndMark, and 0 (a free cluster) is Freed.
        if (!next) end = ChainEnd::Broken;
        else if (*next == kEndOfChain) end = ChainEnd::EndMark;
        else if (*next == 0) end = ChainEnd::Freed;
        else if (!validCluster(*next)) end = ChainEnd::Broken;
        if (end != ChainEnd::Complete) break;
        cluster = *next;
        // A stop request is checked every 65536 clusters; the runs gathered so far are returned
        // with end still Complete.
        if ((total & 0xFFFF) == 0 && checkpoint.stopRequested()) break;
    }
    return runs;
}

// Collects a folder's slot data. The root is followed along its chain for up to 256 MiB of
// clusters. Any other folder is also capped at its dataLength rounded up to whole clusters, with
// at least one: with 4 KiB clusters and a dataLength of 10000, maxClusters is 3.
std::vector<std::uint8_t> Fat64Class::readDirectory(const ExFatEntryRecord& folder, bool root) {
    std::vector<std::uint8_t> data;
    if (!validCluster(folder.firstCluster)) return data;
    std::uint64_t maxClusters = std::max<std::uint64_t>(1, kMaxDirectoryBytes / clusterBytes);
    if (!root) maxClusters = std::min(maxClusters, std::max<std::uint64_t>(1, ceilDiv(folder.dataLength, clusterBytes)));
    std::vector<Run> runs;
    if (!root && folder.contiguous()) {
        // Counts the clusters from firstCluster to the heap's end. firstCluster was checked as
        // valid above, so this cannot wrap.
        std::uint64_t left = clusterCount - (folder.firstCluster - 2);
        runs.push_back({folder.firstCluster, static_cast<std::uint32_t>(std::min(maxClusters, left))});
    } else {
        ChainEnd end;
        runs = chainRuns(folder.firstCluster, maxClusters, end);
    }
    // The data ends at a cluster another folder took before (it is listed
    // once), and at a cluster of unused slots only: a folder fills its
    // clusters in order, so nothing of it lies past one that was never used.
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, kPieceBytes / clusterBytes);
    // With 32-byte slots, a 4 KiB cluster holds 128 slots whose type bytes are checked below.
    const std::size_t slotsPerCluster = static_cast<std::size_t>(clusterBytes / ExfatSlot::kBytes);
    for (const Run& run : runs) {
        for (std::uint32_t done = 0; done < run.count;) {
            std::uint32_t n = 0;
            while (n < run.count - done && n < perPiece && !m_parsedClusters.count(run.first + done + n)) ++n;
            // The very next cluster was already parsed, so this folder's data ends here.
            if (n == 0) return data;
            const std::size_t at = data.size();
            data.resize(at + static_cast<std::size_t>(n * clusterBytes), 0);
            // What cannot be read stays zeros: no entries there, and the
            // folder goes on after it.
            const bool readable =
                readVolume(clusterOffset(run.first + done), data.data() + at, static_cast<std::size_t>(n * clusterBytes));
            // A failed read may leave partial bytes in the buffer, so the whole piece is zeroed.
            if (!readable) std::fill(data.begin() + std::ptrdiff_t(at), data.end(), 0);
            for (std::uint32_t c = 0; c < n; ++c) {
                const std::uint8_t* cluster = data.data() + at + c * clusterBytes;
                // An unreadable cluster counts as used, so the folder goes on past it instead of
                // ending there.
                bool used = !readable;
                for (std::size_t slot = 0; slot < slotsPerCluster && !used; ++slot) used = cluster[slot * ExfatSlot::kBytes] != 0;
                if (!used) {
                    // Drops the never-used cluster and everything read after it in this piece.
                    // Those clusters are not marked as parsed, so another folder can still take
                    // them.
                    data.resize(at + c * clusterBytes);
                    return data;
                }
                // Only kept clusters are marked, and the set is shared by every folder of the
                // scan.
                m_parsedClusters.insert(run.first + done + c);
            }
            if (done + n < run.count && n < perPiece) return data; // stopped at a cluster taken before
            done += n;
        }
    }
    return data;
}

// Clears everything a previous scan left behind (root data, parsed clusters, the bitmap's place)
// before reading the root, so a rescan starts fresh.
bool Fat64Class::readRootDirectory() {
    rootDirectoryRead = false;
    m_root.clear();
    m_parsedClusters.clear();
    m_bitmapCluster = 0;
    m_bitmapLength = 0;
    if (!bootSectorAccepted || !validCluster(rootCluster)) return false;
    ExFatEntryRecord root;
    root.firstCluster = rootCluster;
    // Read as the root: the chain is followed whatever the flags say, for up to 256 MiB.
    m_root = readDirectory(root, true);
    // The allocation bitmap (the first one, on a volume with two FATs).
    for (std::size_t s = 0; s + ExfatSlot::kBytes <= m_root.size(); s += ExfatSlot::kBytes) {
        ByteView slot(m_root.data() + s, ExfatSlot::kBytes);
        if (*slot.u8(0) == ExfatSlot::kAllocationBitmap && (*slot.u8(1) & 1) == 0) {
            m_bitmapCluster = *slot.le32(ExfatSlot::kFirstCluster);
            m_bitmapLength = *slot.le64(ExfatSlot::kDataLength);
            break;
        }
    }
    // Set even when the root data came back empty; collectEntries then finds no entry sets.
    rootDirectoryRead = true;
    return true;
}

// Turns each entry set in data into a record under folder, appended to entries with self equal to
// its index. Live folders found in a non-strict parse go to m_newLive for the depth-first walk.
// Every other folder, whether deleted or found in strict mode, goes to m_deferredFolders.
void Fat64Class::parseDirectoryCluster(std::int32_t folder, const std::vector<std::uint8_t>& data, bool strict) {
    forEachEntrySet(data.data(), data.size(), [&](const ExFatEntrySet& set) {
        // Below a deleted folder, only whole sets are taken: its clusters may
        // hold anything by now.
        if (strict && !set.checksumOk) return;
        // Keeps record indexes within int32_t, the type of parent and self.
        if (entries.size() >= std::size_t(INT32_MAX)) return;
        ExFatEntryRecord r;
        // Copies only the entry-set fields; parent and self are filled in next.
        static_cast<ExFatSetFields&>(r) = set;
        r.parent = folder;
        r.self = static_cast<std::int32_t>(entries.size());
        entries.push_back(std::move(r));
        // This reference into entries stays valid only until the next push_back, which comes in
        // the next call of this callback.
        const ExFatEntryRecord& added = entries.back();
        if (!added.isFolder()) return;
        if (!strict && !added.deleted()) m_newLive.push_back(added.self);
        else m_deferredFolders.push_back(added.self);
    });
}

// Rebuilds entries from scratch: record 0 for the root, then the root's sets, then the live tree
// depth first, then the deferred folders. If the root was not read, the list holds only record 0.
const std::vector<ExFatEntryRecord>& Fat64Class::collectEntries() {
    entries.clear();
    m_forest.clear();
    m_deferredFolders.clear();
    m_newLive.clear();
    entries.push_back(folderRecord(kRootName, rootCluster));
    if (!rootDirectoryRead) return entries;

    // Live folders first, depth first in their order on disk, so that a
    // deleted folder never takes the clusters a live one holds now; then the
    // deleted folders and what lies below them.
    parseDirectoryCluster(0, m_root, false);
    // The root's bytes are no longer needed once parsed, so their memory is released.
    m_root.clear();
    m_root.shrink_to_fit();
    // Reversed so that pop_back takes the folder that comes first on disk. Children are pushed the
    // same way, which gives a depth-first walk in disk order.
    std::vector<std::int32_t> pending(m_newLive.rbegin(), m_newLive.rend());
    // A false proceed ends the walk early, and the records found so far are kept.
    while (!pending.empty() && checkpoint.proceed()) {
        std::int32_t folder = pending.back();
        pending.pop_back();
        m_newLive.clear();
        // readDirectory finishes before parseDirectoryCluster appends to entries, so the reference
        // it is given is used only while it is valid.
        std::vector<std::uint8_t> data = readDirectory(entries[std::size_t(folder)], false);
        parseDirectoryCluster(folder, data, false);
        pending.insert(pending.end(), m_newLive.rbegin(), m_newLive.rend());
    }
    // Uses an index rather than iterators, because strict parsing appends further deleted folders
    // to m_deferredFolders while the loop runs; those are visited in turn.
    for (std::size_t d = 0; d < m_deferredFolders.size() && checkpoint.proceed(); ++d) {
        std::int32_t folder = m_deferredFolders[d];
        std::vector<std::uint8_t> data = readDirectory(entries[std::size_t(folder)], false);
        // Strict mode: under a deleted folder, sets whose checksum fails are dropped.
        parseDirectoryCluster(folder, data, true);
    }
    m_newLive.clear();
    m_deferredFolders.clear();
    return entries;
}

void Fat64Class::linkTree() {
    // Every record but the root hangs under its parent, siblings in record
    // order; a record that names itself as its parent hangs nowhere.
    m_forest.link(entries.size(), [&](EntryForest::Index i) -> EntryForest::Index {
        return i == 0 ? EntryForest::kNone : EntryForest::Index(entries[std::size_t(i)].parent);
    });
}

// Without a tree sink nothing is done. Otherwise only the root's direct children are inserted,
// with record numbers as item ids.
void Fat64Class::fillTree() {
    if (!m_tree) return;
    const std::vector<std::int32_t> top = children(0);
    for (std::size_t n = 0; n < top.size(); ++n) {
        const ExFatEntryRecord& r = entries[std::size_t(top[n])];
        // Reports status every 1024 items and at the last one: for 3000 items, at n = 0, 1024,
        // 2048 and 2999.
        if (n % 1024 == 0 || n + 1 == top.size()) status("filling entry =" + integerText(top[n]) + " in tree ");
        m_tree->insertItem(rootItem, r.name, r.isFolder(), top[n], r.deleted());
    }
    m_tree->expandItem(rootItem);
}

// The steps run in a fixed order: root item, boot sector, root directory, then records, links and
// tree. Only the boot sector and root directory steps can make it return false.
bool Fat64Class::scan() {
    openVolume();
    if (!checkBootSector()) return false;
    if (!readRootDirectory()) {
        status("error...");
        return false;
    }
    status("processing file and directory entries...");
    status("Finding Fat64 File And Directory entries recursively....");
    collectEntries();
    linkTree();
    status("creating tree Structure...");
    fillTree();
    return true;
}

// Display texts from the raw exFAT timestamps and attribute bits. Unlike instantTexts, the 10 ms
// parts and UTC offsets are not used.
EntryTimes Fat64Class::formatEntryTexts(const ExFatEntryRecord& record) const {
    EntryTimes texts;
    texts.created = exfatTimeText(record.createTimestamp);
    texts.accessed = exfatTimeText(record.accessTimestamp);
    texts.modified = exfatTimeText(record.modifyTimestamp);
    texts.attributes = exfatAttributeText(record.attributes);
    return texts;
}

std::string Fat64Class::formatSizeText(const ExFatEntryRecord& record) const {
    // Clamped to INT64_MAX before the signed formatter, as in ExFatView::size.
    return imagrex::formatSizeText(static_cast<std::int64_t>(std::min<std::uint64_t>(record.savedLength(), INT64_MAX)));
}

// exFAT keeps no 10 ms field for the access time, so 0 is passed in its place.
std::array<std::string, 3> Fat64Class::instantTexts(const ExFatEntryRecord& record) const {
    return {unixIsoText(exfatInstant(record.createTimestamp, record.create10ms, record.createUtcOffset)),
            unixIsoText(exfatInstant(record.accessTimestamp, 0, record.accessUtcOffset)),
            unixIsoText(exfatInstant(record.modifyTimestamp, record.modify10ms, record.modifyUtcOffset))};
}

// Fills only the access and modify instants and leaves the creation instant at its default. Record
// 0 and out-of-range indexes give empty instants.
EntryInstants Fat64Class::entryInstants(std::int32_t index) const {
    EntryInstants times;
    if (index <= 0 || std::size_t(index) >= entries.size()) return times;
    const ExFatEntryRecord& r = entries[std::size_t(index)];
    times.accessed = exfatInstant(r.accessTimestamp, 0, r.accessUtcOffset);
    times.modified = exfatInstant(r.modifyTimestamp, r.modify10ms, r.modifyUtcOffset);
    return times;
}

const AllocationMap* Fat64Class::allocationMap() {
    return m_allocation.get([this] { return readAllocationMap(); });
}

// Needs one bit per heap cluster. For example, 100000 clusters need 12500 bytes, which with 4 KiB
// clusters is ceilDiv(12500, 4096) = 4 clusters of the chain. An empty map is returned when the
// bitmap's cluster is outside the heap, its length is too short, or it needs more than 512 MiB.
std::optional<AllocationMap> Fat64Class::readAllocationMap() const {
    const std::uint64_t needed = (std::uint64_t(clusterCount) + 7) / 8;
    if (!validCluster(m_bitmapCluster) || m_bitmapLength < needed || needed > kMaxBitmapBytes) return AllocationMap();
    ChainEnd end;
    std::vector<Run> runs = chainRuns(m_bitmapCluster, ceilDiv(needed, clusterBytes), end);
    std::vector<std::uint8_t> bitmap;
    bitmap.reserve(static_cast<std::size_t>(needed));
    bool whole = true;
    for (const Run& run : runs) {
        // The last run is cut so that the bitmap ends at exactly needed bytes.
        std::uint64_t take = std::min<std::uint64_t>(std::uint64_t(run.count) * clusterBytes, needed - bitmap.size());
        std::size_t at = bitmap.size();
        bitmap.resize(at + static_cast<std::size_t>(take));
        // Once a read fails, whole is false and the && skips every later read.
        whole = whole && readVolume(clusterOffset(run.first), bitmap.data() + at, static_cast<std::size_t>(take));
    }
    if (!whole || bitmap.size() != needed) {
        // A stop cut the chain short: the next save reads it again.
        if (checkpoint.stopRequested()) return std::nullopt;
        return AllocationMap();
    }
    // Bit 0 of the first byte stands for cluster 2, the heap's first.
    return AllocationMap(std::move(bitmap), clusterCount, AllocationMap::BitOrder::LowFirst);
}

// Maps a file's cluster count to heap runs and notes on out why its data may be incomplete.
// Contiguous files, and every file on a formatted volume, take one run from the first cluster;
// other files follow the FAT.
std::vector<Fat64Class::Run> Fat64Class::fileRuns(const ExFatEntryRecord& record, std::uint64_t clusters,
                                                  SaveOutput& out) {
    std::vector<Run> runs;
    const std::uint32_t first = record.firstCluster;
    if (!validCluster(first)) {
        out.markDamaged("its first cluster lies outside the volume; its data was written as zeros");
        return runs;
    }
    if (record.contiguous() || m_options.formatted) {
        // One run of clusters from the first one on.
        const std::uint64_t left = clusterCount - (first - 2);
        if (clusters > left) out.markDamaged("it runs past the end of the volume; the rest was written as zeros");
        runs.push_back({first, static_cast<std::uint32_t>(std::min(clusters, left))});
        return runs;
    }
    ChainEnd end;
    runs = chainRuns(first, clusters, end);
    std::uint64_t got = 0;
    for (const Run& run : runs) got += run.count;
    // Each way the chain can stop early gets a note; writeFileData writes zeros for the clusters
    // that were not reached.
    switch (end) {
    case ChainEnd::Complete: break;
    case ChainEnd::EndMark: out.markDamaged("its cluster chain ends before its data does; the rest was written as zeros"); break;
    case ChainEnd::Loop: out.markDamaged("its cluster chain runs in a loop; the rest was written as zeros"); break;
    case ChainEnd::Broken: out.markDamaged("its cluster chain is broken; the rest was written as zeros"); break;
    case ChainEnd::Freed:
        // A freed chain on a live file is treated as a broken one. Only deleted files get the
        // guessing below.
        if (!record.deleted()) {
            out.markDamaged("its cluster chain is broken; the rest was written as zeros");
            break;
        }
        {
            // Deleting a file frees its chain. Its data most likely goes on in
            // the clusters that follow and were not taken by other files since.
            const AllocationMap* map = allocationMap();
            const bool bitmap = map != nullptr;
            std::uint64_t from = got;
            // Goes on from the cluster after the last run and skips clusters the bitmap marks as
            // in use, until enough are gathered or the heap ends. For example, with last run
            // {100,2}, 5 needed and 103 in use: 102 extends the run, 103 is skipped, and 104
            // starts a new run that 105 extends.
            for (std::uint64_t c = std::uint64_t(runs.back().first) + runs.back().count; got < clusters && validCluster(c); ++c) {
                // The map's bit 0 is cluster 2, hence c - 2. Without a map, every following
                // cluster is taken.
                if (map && map->inUse(c - 2)) continue;
                if (c == std::uint64_t(runs.back().first) + runs.back().count) ++runs.back().count;
                else runs.push_back({static_cast<std::uint32_t>(c), 1});
                ++got;
            }
            out.markDamaged("the deleted file's cluster chain was freed: after its first " + unsignedText(from) +
                            " cluster(s), its data was taken from the " + (bitmap ? "free " : "") +
                            "clusters that follow, which may hold other data" +
                            (got < clusters ? "; the rest was written as zeros" : ""));
        }
        break;
    }
    return runs;
}

// Streams a file's data to write in pieces of at most 4 MiB along the runs from fileRuns. It
// returns SaveOutput's result with every damage note gathered. A bad index or a folder returns a
// reason before anything is written.
FileWriteResult Fat64Class::writeFileData(std::int32_t index, const ByteWriter& write) {
    FileWriteResult result;
    if (index <= 0 || std::size_t(index) >= entries.size()) {
        result.reason = "no such entry";
        return result;
    }
    const ExFatEntryRecord& record = entries[std::size_t(index)];
    if (record.isFolder()) {
        result.reason = "This is  " + record.name + " directory .Please specify file names ";
        return result;
    }
    SaveOutput out(write);
    const std::uint64_t length = record.savedLength();
    std::uint64_t left = length;
    if (length > 0) {
        // For example, 10000 bytes with 4 KiB clusters asks fileRuns for 3 clusters.
        std::vector<Run> runs = fileRuns(record, ceilDiv(length, clusterBytes), out);
        // Only deleted files are checked against the bitmap, which is read now if it has not been
        // read yet.
        const AllocationMap* map = record.deleted() ? allocationMap() : nullptr;
        if (map) {
            bool reused = false;
            // anyInUse takes heap positions, which count from cluster 2, hence first - 2.
            for (const Run& run : runs) reused = reused || map->anyInUse(std::uint64_t(run.first) - 2, run.count);
            if (reused)
                out.markDamaged("some of the deleted file's clusters belong to other files now; the data there may not be its own");
        }
        std::vector<std::uint8_t> buffer;
        bool unreadable = false;
        for (const Run& run : runs) {
            const std::uint64_t runBytes = std::uint64_t(run.count) * clusterBytes;
            for (std::uint64_t done = 0; done < runBytes && left > 0 && !out.writeFailed;) {
                // A stop ends the loop for this run; the zero fill after the runs is skipped as
                // well once a stop was requested.
                if (!checkpoint.proceed()) break;
                // Each piece is bounded by 4 MiB, by the rest of the run and by the rest of the
                // file, so the last cluster's bytes past the length are never written.
                const std::size_t piece = static_cast<std::size_t>(std::min({kPieceBytes, runBytes - done, left}));
                buffer.resize(piece);
                if (!readVolume(clusterOffset(run.first) + done, buffer.data(), piece)) {
                    // An unreadable piece is written as zeros, so the file keeps its length and
                    // later data stays at its offsets.
                    std::memset(buffer.data(), 0, piece);
                    unreadable = true;
                }
                out.put(buffer.data(), piece);
                left -= piece;
                done += piece;
            }
        }
        if (unreadable) out.markDamaged("a cluster could not be read and was written as zeros");
        // What the clusters did not cover keeps its place as zeros.
        if (left > 0 && !out.writeFailed && !checkpoint.stopRequested()) out.put(nullptr, left);
    }
    // Checked even for empty files, because a bad checksum casts doubt on the length itself.
    if (!record.checksumOk)
        out.markDamaged("its directory entry set is damaged (the checksum does not match): its length and clusters may be wrong");

    // The result is built from whether a stop was requested and the length that was expected.
    result = out.result(checkpoint.stopRequested(), length);
    // This reason is added only to an Ok result, and only when the valid data length is below the
    // data length.
    if (result.outcome == FileOutcome::Ok && record.validDataLength < record.dataLength)
        result.reason = "its data ends at its valid data length, " + unsignedText(record.validDataLength) + " of its " +
                        unsignedText(record.dataLength) + " bytes; the rest was never written and reads as zeros, so it was left out";
    return result;
}

// Collects a file's data in memory through writeFileData. It refuses bad indexes, folders and
// files longer than limit, and any outcome other than Ok gives nullopt.
std::optional<std::vector<std::uint8_t>> Fat64Class::readFileData(std::int32_t index, std::size_t limit) {
    if (index <= 0 || std::size_t(index) >= entries.size() || entries[std::size_t(index)].isFolder()) return std::nullopt;
    if (entries[std::size_t(index)].savedLength() > limit) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    FileWriteResult result = writeFileData(index, [&](const std::uint8_t* data, std::uint64_t length) {
        // bytes never grows past limit, so limit - bytes.size() cannot wrap. Returning false
        // reports this piece as not taken.
        if (length > limit - bytes.size()) return false;
        if (data) bytes.insert(bytes.end(), data, data + length);
        else bytes.resize(bytes.size() + static_cast<std::size_t>(length), 0);
        return true;
    });
    if (result.outcome != FileOutcome::Ok) return std::nullopt;
    return bytes;
}

} // namespace imagrex
