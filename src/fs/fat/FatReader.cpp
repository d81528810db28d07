#include "fs/fat/FatReader.h"

#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "fs/fat/FatTexts.h"
#include "core/Volume.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace imagrex {

namespace {

// Reads and copies go in blocks of at most this many bytes (whole clusters).
constexpr std::uint64_t kBlockBytes = 4u << 20;
// Record indexes are 32-bit.
constexpr std::size_t kMaxRecords = 0x7FFFFFFF;
constexpr const char* kRootRecordName = "DUMMY ENTRY";

} // namespace

// The state of one folder's parse across its blocks.
struct FatReader::FolderParse {
    std::uint32_t parent = 0;
    bool deleted = false;
    LongNameCollector names;
    // The folders of this folder by first cluster: a deleted entry and a live
    // one of the same folder (a folder renamed or moved within its parent)
    // make one record, under the live name.
    std::unordered_map<std::uint32_t, std::size_t> foldersByCluster; // -> index into found
    std::vector<PendingFolder>* found = nullptr;
    // The Advanced path: where the block being parsed lies, and the slots
    // already made into records there.
    std::uint64_t blockOffset = 0;
    std::unordered_map<std::uint64_t, std::uint32_t>* claimed = nullptr;
};

FatReader::FatReader(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
                     TreeSink* tree, Flavour flavour)
    : VolumeReader(volume, options, progress, tree), m_flavour(flavour) {
}

FatReader::~FatReader() = default;



bool FatReader::openVolume() {
    addRootItem(-1, true);
    return true;
}

bool FatReader::checkBootSector() {
    m_geometry.reset();
    m_fatLoaded = m_rootRead = false;
    std::uint8_t sector[512];
    std::optional<FatGeometry> g;
    if (readVolume(0, sector, sizeof sector)) g = decodeFatBootSector(ByteView(sector, sizeof sector));
    if (!g || g->isFat32() != m_flavour.fat32) {
        status(std::string("Selected Drive is not in ") + m_flavour.label + " Format");
        return false;
    }
    // The volume is as long as its boot sector says, but nothing past the
    // disk can be read: clusters that lie beyond it are not the volume's.
    g->volumeBytes = std::min(g->volumeBytes, m_volume.size());
    const std::uint64_t dataBytes = g->volumeBytes > g->dataOffset ? g->volumeBytes - g->dataOffset : 0;
    g->clusterCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(g->clusterCount, dataBytes / g->clusterBytes));
    m_geometry = g;
    return true;
}

bool FatReader::loadFat() {
    if (!m_geometry) return false;
    const FatGeometry& g = *m_geometry;
    // The entries of the volume's clusters (and the two reserved ones), as
    // far as the volume holds them.
    const std::uint64_t entries = std::uint64_t(g.clusterCount) + 2;
    std::uint64_t bytes = g.width == 12 ? (entries * 3 + 1) / 2 : entries * std::uint64_t(g.width / 8);
    bytes = std::min(bytes, g.fatBytes);
    bytes = std::min(bytes, g.volumeBytes > g.fatOffset ? g.volumeBytes - g.fatOffset : 0);
    std::vector<std::uint8_t> table(static_cast<std::size_t>(bytes), 0);
    std::vector<bool> unreadable;
    m_progress.setRange(0, static_cast<std::int64_t>(bytes / kBlockBytes + 1));
    // The FAT in use first (the first one, unless FAT32 says it keeps
    // another); where it cannot be read, its copies stand in, sector by
    // sector at worst.
    auto readAnyCopy = [&](std::uint64_t at, std::size_t length) {
        for (std::uint32_t n = 0; n < g.fatCount; ++n) {
            const std::uint32_t copy = (g.activeFat + n) % g.fatCount;
            if (readVolume(g.fatOffset + copy * g.fatBytes + at, table.data() + at, length)) return true;
        }
        return false;
    };
    auto markUnread = [&](std::uint64_t from, std::uint64_t to) {
        if (unreadable.empty()) unreadable.resize(static_cast<std::size_t>(bytes / g.bytesPerSector + 1), false);
        for (std::uint64_t s = from / g.bytesPerSector; s <= (to - 1) / g.bytesPerSector; ++s) unreadable[std::size_t(s)] = true;
    };
    for (std::uint64_t at = 0; at < bytes; at += kBlockBytes) {
        if (!checkpoint.proceed(static_cast<std::int64_t>(at / kBlockBytes))) {
            // Stopped: what was not read is not known (not free).
            markUnread(at, bytes);
            break;
        }
        const std::size_t length = static_cast<std::size_t>(std::min(kBlockBytes, bytes - at));
        if (readAnyCopy(at, length)) continue;
        for (std::uint64_t s = at; s < at + length; s += g.bytesPerSector) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(g.bytesPerSector, at + length - s));
            if (readAnyCopy(s, piece)) continue;
            std::memset(table.data() + s, 0, piece);
            markUnread(s, s + piece);
        }
    }
    m_fat = FatTable(g.width, g.clusterCount, std::move(table), g.bytesPerSector, std::move(unreadable));
    m_parsedFolderClusters.assign(std::size_t(g.clusterCount) + 2, false);
    m_fatLoaded = true;
    return true;
}

bool FatReader::readRootDirectory() {
    if (!m_geometry) return false;
    const FatGeometry& g = *m_geometry;
    if (!m_fatLoaded) loadFat();
    m_rootRead = true;
    if (g.isFat32()) {
        m_rootChain = followChain(m_fat, g.rootCluster, g.clusterCount, &checkpoint);
        return m_rootChain.clusters > 0;
    }
    // The fixed region between the FATs and the data area, as far as the volume holds it.
    std::uint64_t bytes = std::min(g.rootBytes, g.volumeBytes > g.rootOffset ? g.volumeBytes - g.rootOffset : 0);
    m_rootRegion.assign(static_cast<std::size_t>(bytes), 0);
    if (bytes == 0 || readVolume(g.rootOffset, m_rootRegion.data(), m_rootRegion.size())) return true;
    // Sector by sector. The slots of an unreadable sector become deleted
    // labels, which list nothing and, unlike zeros, do not end the folder.
    for (std::uint64_t at = 0; at < bytes; at += g.bytesPerSector) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(g.bytesPerSector, bytes - at));
        if (readVolume(g.rootOffset + at, m_rootRegion.data() + at, piece)) continue;
        std::memset(m_rootRegion.data() + at, 0, piece);
        for (std::size_t slot = 0; slot + FatSlot::kBytes <= piece; slot += FatSlot::kBytes)
            m_rootRegion[at + slot] = FatSlot::kDeleted, m_rootRegion[at + slot + FatSlot::kAttributes] = kFatVolumeLabel;
    }
    return true;
}

void FatReader::readRuns(const std::vector<ClusterRun>& runs,
                         const std::function<bool(std::uint32_t, const std::uint8_t*, std::size_t)>& use,
                         const std::function<void(std::uint32_t)>& unreadable) {
    const FatGeometry& g = *m_geometry;
    const std::uint32_t perBlock = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kBlockBytes / g.clusterBytes));
    std::vector<std::uint8_t> block;
    for (const ClusterRun& run : runs) {
        for (std::uint32_t done = 0; done < run.count;) {
            if (!checkpoint.proceed()) return;
            const std::uint32_t n = std::min(perBlock, run.count - done);
            const std::uint32_t first = run.first + done;
            block.resize(std::size_t(n) * g.clusterBytes);
            if (readVolume(g.clusterOffset(first), block.data(), block.size())) {
                if (!use(first, block.data(), block.size())) return;
            } else {
                // Cluster by cluster: only those that cannot be read are lost.
                for (std::uint32_t c = 0; c < n; ++c) {
                    if (readVolume(g.clusterOffset(first + c), block.data(), g.clusterBytes)) {
                        if (!use(first + c, block.data(), g.clusterBytes)) return;
                    } else {
                        unreadable(first + c);
                    }
                }
            }
            done += n;
        }
    }
}

bool FatReader::parseSlots(FolderParse& parse, const std::uint8_t* bytes, std::size_t length) {
    const bool fat32 = m_geometry->isFat32();
    for (std::size_t at = 0; at + FatSlot::kBytes <= length; at += FatSlot::kBytes) {
        const std::uint8_t* slot = bytes + at;
        if (slot[0] == FatSlot::kEndOfDirectory) return false; // this slot and all after it are unused
        const std::uint8_t attributes = slot[FatSlot::kAttributes];
        if (isLongNameSlot(attributes)) {
            parse.names.add(slot);
            continue;
        }
        if (isDotEntry(slot) || isVolumeLabel(attributes)) {
            parse.names.clear();
            continue;
        }
        if (records.size() >= kMaxRecords) return false;
        if (parse.claimed) {
            // An entry the volume scan met before its folder: it moves here.
            auto made = parse.claimed->find(parse.blockOffset + at);
            if (made != parse.claimed->end()) {
                const std::uint32_t index = made->second;
                if (index != parse.parent && !isAncestor(index, parse.parent)) {
                    records[index].parent = parse.parent;
                    if (parse.deleted) records[index].deleted = 1;
                }
                parse.names.clear();
                continue;
            }
            parse.claimed->emplace(parse.blockOffset + at, static_cast<std::uint32_t>(records.size()));
        }
        FatEntryRecord record = recordFromSlot(slot, fat32);
        std::optional<std::string> longName = parse.names.take(slot);
        record.name = longName ? std::move(*longName) : shortNameText(slot);
        record.parent = parse.parent;
        if (parse.deleted) record.deleted = 1;
        if (record.isFolder() && m_geometry->validCluster(record.firstCluster)) {
            auto known = parse.foldersByCluster.find(record.firstCluster);
            if (known != parse.foldersByCluster.end()) {
                // The same folder under a second entry: the live one names it.
                PendingFolder& pending = (*parse.found)[known->second];
                FatEntryRecord& earlier = records[pending.record];
                if (earlier.deleted && !record.deleted) {
                    earlier = std::move(record);
                    pending.deleted = false;
                }
                continue;
            }
            parse.foldersByCluster.emplace(record.firstCluster, parse.found->size());
            parse.found->push_back({static_cast<std::uint32_t>(records.size()), record.firstCluster, record.deleted != 0});
        }
        records.push_back(std::move(record));
    }
    return true;
}

void FatReader::parseRoot(std::vector<PendingFolder>& found) {
    FolderParse parse;
    parse.found = &found;
    const FatGeometry& g = *m_geometry;
    parse.claimed = m_claimed;
    if (!g.isFat32()) {
        parse.blockOffset = g.rootOffset;
        parseSlots(parse, m_rootRegion.data(), m_rootRegion.size());
        return;
    }
    for (const ClusterRun& run : m_rootChain.runs)
        for (std::uint32_t c = 0; c < run.count; ++c) m_parsedFolderClusters[run.first + c] = true;
    readRuns(
        m_rootChain.runs,
        [&](std::uint32_t cluster, const std::uint8_t* bytes, std::size_t length) {
            parse.blockOffset = g.clusterOffset(cluster);
            return parseSlots(parse, bytes, length);
        },
        [&](std::uint32_t) { parse.names.clear(); });
}

void FatReader::parseDirectoryCluster(const PendingFolder& folder, std::vector<PendingFolder>& found) {
    const FatGeometry& g = *m_geometry;
    if (m_parsedFolderClusters[folder.cluster]) return; // reached before: its entries are listed once
    // A deleted folder's chain is usually freed: then its first cluster is all there is of it.
    ClusterChain chain;
    if (folder.deleted && m_fat.nextCluster(folder.cluster).kind == FatLinkKind::Free) {
        chain.runs.push_back({folder.cluster, 1});
        chain.clusters = 1;
    } else {
        // The chain ends where it reaches a cluster parsed before.
        chain = followChain(m_fat, folder.cluster, g.clusterCount, &checkpoint, &m_parsedFolderClusters);
    }
    if (chain.runs.empty()) return;

    FolderParse parse;
    parse.parent = folder.record;
    parse.deleted = folder.deleted;
    parse.found = &found;
    parse.claimed = m_claimed;
    bool first = true;
    readRuns(
        chain.runs,
        [&](std::uint32_t cluster, const std::uint8_t* bytes, std::size_t length) {
            // A deleted folder's first cluster may hold something else by now:
            // it is read as the folder only while it starts with ".".
            if (first && folder.deleted && bytes[0] != '.') return false;
            first = false;
            parse.blockOffset = g.clusterOffset(cluster);
            for (std::uint64_t c = 0; c < length / g.clusterBytes; ++c) m_parsedFolderClusters[cluster + c] = true;
            m_parsedCount += length / g.clusterBytes;
            return parseSlots(parse, bytes, length);
        },
        [&](std::uint32_t cluster) {
            first = false;
            m_parsedFolderClusters[cluster] = true;
            parse.names.clear();
        });
}

void FatReader::collectEntries() {
    records.clear();
    m_forest.clear();
    FatEntryRecord root;
    root.name = kRootRecordName;
    root.attributes = kFatFolder;
    records.push_back(std::move(root));
    if (!m_geometry) return;
    // The steps before, when they were not called.
    if (!m_fatLoaded) loadFat();
    if (!m_rootRead) readRootDirectory();
    std::fill(m_parsedFolderClusters.begin(), m_parsedFolderClusters.end(), false);
    status(std::string("Finding ") + m_flavour.label + " File And Directory entries recursively....");
    m_progress.setRange(0, m_geometry->clusterCount);
    m_parsedCount = 0;

    // Depth first; the folders of the live tree before those below deleted
    // entries, so that a cluster a deleted folder shares with a live one is
    // listed under the live one.
    std::vector<PendingFolder> live, later, found;
    auto schedule = [&]() {
        for (auto f = found.rbegin(); f != found.rend(); ++f) (f->deleted ? later : live).push_back(*f);
        found.clear();
    };
    parseRoot(found);
    schedule();
    while (checkpoint.proceed(static_cast<std::int64_t>(m_parsedCount))) {
        std::vector<PendingFolder>& from = !live.empty() ? live : later;
        if (from.empty()) break;
        PendingFolder folder = from.back();
        from.pop_back();
        parseDirectoryCluster(folder, found);
        schedule();
    }
    checkpoint.report(static_cast<std::int64_t>(m_parsedCount));
}

std::size_t FatReader::linkTree() {
    status("maintaining tree Structure in vector...");
    m_progress.setRange(0, 1000);
    // Every record but the root hangs under its parent, siblings in record
    // order; a record that names itself as its parent hangs nowhere.
    m_forest.link(records.size(), [&](EntryForest::Index i) -> EntryForest::Index {
        return i == 0 ? EntryForest::kNone : EntryForest::Index(records[std::size_t(i)].parent);
    });
    checkpoint.report(1000);
    return records.size();
}

void FatReader::fillTree() {
    status("Creating Tree Structure....");
    if (m_tree && rootItem != 0) {
        for (std::int64_t child : children(0)) {
            const FatEntryRecord& r = records[std::size_t(child)];
            m_tree->insertItem(rootItem, r.name, r.isFolder(), child, r.deleted != 0);
        }
        m_tree->expandItem(rootItem);
    }
    status("Tree Structure Created.");
}

bool FatReader::scan() {
    openVolume();
    if (!checkBootSector()) return false;
    loadFat();
    readRootDirectory();
    collectEntries();
    linkTree();
    fillTree();
    return true;
}

std::string FatReader::formatSizeText(std::int64_t index) const {
    return imagrex::formatSizeText(validIndex(index) ? records[std::size_t(index)].size : 0);
}

EntryTimes FatReader::formatEntryTexts(const FatEntryRecord& record) const {
    EntryTimes texts;
    texts.created = dosDateTimeText(record.createDate, record.createTime);
    texts.accessed = dosDateText(record.accessDate);
    texts.modified = dosDateTimeText(record.writeDate, record.writeTime);
    texts.attributes = fatAttributeText(record.attributes);
    return texts;
}

EntryInstants FatReader::entryInstants(std::int64_t index) const {
    EntryInstants times;
    if (!validIndex(index)) return times;
    const FatEntryRecord& r = records[std::size_t(index)];
    times.accessed = dosInstant(r.accessDate, 0);
    times.modified = dosInstant(r.writeDate, r.writeTime);
    return times;
}

void FatReader::copyClusters(const std::vector<ClusterRun>& runs, std::uint64_t size, SaveOutput& out) {
    const FatGeometry& g = *m_geometry;
    readRuns(
        runs,
        [&](std::uint32_t, const std::uint8_t* bytes, std::size_t length) {
            out.put(bytes, std::min<std::uint64_t>(length, size - out.written));
            return !out.writeFailed && out.written < size;
        },
        [&](std::uint32_t) {
            out.markDamaged("a cluster could not be read and was written as zeros");
            out.put(nullptr, std::min<std::uint64_t>(g.clusterBytes, size - out.written));
        });
}

FileWriteResult FatReader::writeData(std::int64_t index, const FileSystemView::ByteWriter& write) {
    FileWriteResult refused;
    if (!validIndex(index) || !m_geometry) {
        refused.reason = "no such entry";
        return refused;
    }
    const FatEntryRecord& record = records[std::size_t(index)];
    if (record.isFolder()) {
        refused.reason = "This is  " + record.name + " directory .Please specify file names ";
        return refused;
    }
    const FatGeometry& g = *m_geometry;
    SaveOutput out(write);
    const std::uint64_t size = record.size;
    const std::uint64_t needed = (size + g.clusterBytes - 1) / g.clusterBytes;
    if (size > 0 && !g.validCluster(record.firstCluster)) {
        out.markDamaged("the file's first cluster is not on the volume; its data was written as zeros");
    } else if (size > 0) {
        // A formatted volume's FAT says nothing of the old files, and a deleted
        // file's chain is freed: then the file is taken to lie in the clusters
        // that follow its first one, as files mostly do. A deleted file's
        // clusters that are in use again hold another file's data by now.
        const bool formatted = m_options.formatted;
        const bool freed = m_fat.nextCluster(record.firstCluster).kind == FatLinkKind::Free;
        std::vector<ClusterRun> runs;
        if (formatted || record.deleted || freed) {
            const std::uint64_t left = std::uint64_t(g.clusterCount) + 2 - record.firstCluster;
            const ClusterRun run{record.firstCluster, static_cast<std::uint32_t>(std::min(needed, left))};
            runs.push_back(run);
            if (needed > left) out.markDamaged("the volume ends before the file; the rest was written as zeros");
            if (!formatted && !record.deleted)
                out.markDamaged("the FAT holds no chain for the file; the clusters after its first one were read");
            if (!formatted && record.deleted)
                for (std::uint32_t c = 0; c < run.count; ++c)
                    if (m_fat.nextCluster(run.first + c).kind != FatLinkKind::Free) {
                        out.markDamaged("some of its clusters belong to other files now; they were written as they are");
                        break;
                    }
        } else {
            ClusterChain chain = followChain(m_fat, record.firstCluster, needed, &checkpoint);
            runs = std::move(chain.runs);
            if (chain.clusters < needed && chain.end != ChainEnd::Stopped)
                out.markDamaged(chain.end == ChainEnd::Loop ? "the file's FAT chain loops; the rest was written as zeros"
                                                           : "the file's FAT chain ends before the file does; the rest was written as zeros");
        }
        copyClusters(runs, size, out);
    }
    const bool stopped = checkpoint.stopRequested();
    // Whatever the clusters could not give is written as zeros: the file keeps its size.
    if (!out.writeFailed && !stopped && out.written < size) out.put(nullptr, size - out.written);
    return out.result(stopped, size);
}

} // namespace imagrex
