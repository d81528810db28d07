// The Advanced mode of the exFAT reader: candidate FAT starts and cluster
// heap starts are found on the raw volume instead of in the boot sector.

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "fs/advanced/StructureSearch.h"
#include "fs/exfat/Fat64Class.h"
#include "core/Volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace imagrex {

namespace {


// The first two entries of an exFAT FAT: the media descriptor entry and an end of chain.
bool exFatStart(ByteView bytes) { return *bytes.le32(0) == 0xFFFFFFF8 && *bytes.le32(4) == 0xFFFFFFFF; }
bool allOnes(ByteView bytes) { return *bytes.le32(0) == 0xFFFFFFFF && *bytes.le32(4) == 0xFFFFFFFF; }

// The scan of every slot reads blocks small enough to stay in the processor's cache.
constexpr std::uint64_t kScanBlockBytes = 256u << 10;
constexpr std::size_t kSlot = ExfatSlot::kBytes;

bool zeros(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes + from, bytes + to, [](std::uint8_t b) { return b == 0; });
}

// A file entry set as the volume scan takes it: a file entry with a plain
// attribute value and its reserved bytes clear, a stream extension with its
// reserved fields clear and a valid flags value, then every name entry its
// name length needs. The slots the set takes; 0 when it is no such set.
std::size_t scannedSetSlots(const std::uint8_t* data, std::size_t slots) {
    const std::uint8_t* file = data;
    const std::uint8_t type = file[0] | ExfatSlot::kInUse;
    static constexpr std::uint8_t kAttributes[] = {0x10, 0x11, 0x12, 0x13, 0x15, 0x20, 0x30};
    if (type != ExfatSlot::kFile || std::find(std::begin(kAttributes), std::end(kAttributes), file[4]) == std::end(kAttributes) ||
        file[5] != 0 || file[6] != 0 || file[7] != 0 || !zeros(file, 25, 32) || slots < 3)
        return 0;
    const std::uint8_t* stream = data + kSlot;
    if ((stream[0] | ExfatSlot::kInUse) != ExfatSlot::kStream || stream[2] != 0 || stream[6] != 0 || stream[7] != 0 ||
        !zeros(stream, 16, 20) || (stream[1] != 0x01 && stream[1] != 0x03) || stream[3] == 0)
        return 0;
    const std::size_t names = (stream[3] + ExfatSlot::kNameUnitsPerSlot - 1) / ExfatSlot::kNameUnitsPerSlot;
    if (2 + names > slots) return 0;
    for (std::size_t n = 0; n < names; ++n) {
        const std::uint8_t* name = data + (2 + n) * kSlot;
        if ((name[0] | ExfatSlot::kInUse) != ExfatSlot::kFileName || name[1] > 0x03) return 0;
    }
    return 2 + names;
}

// The root folder's first entries: the volume label, or the allocation bitmap.
bool rootMarker(const std::uint8_t* slot) {
    if (slot[0] == ExfatSlot::kVolumeLabel) return zeros(slot, 24, 32) && slot[1] <= 11;
    return slot[0] == ExfatSlot::kAllocationBitmap && slot[1] <= 1 && zeros(slot, 2, 20);
}

} // namespace

const std::vector<std::int64_t>& Fat64Class::findFatTables(std::int64_t max) {
    checkpoint.clearStop();
    fatCandidates = searchFor(&exFatStart, max, true);
    return fatCandidates;
}

const std::vector<std::int64_t>& Fat64Class::findHeapOffsets(std::int64_t max) {
    // A Stop given during the FAT search ends this one too.
    heapCandidates.clear();
    m_upcase.reset();
    if (checkpoint.stopRequested() || max <= 0) return heapCandidates;
    // The heap lies after the FAT: the 0xFF-filled sectors of the boot
    // regions are no candidates.
    const std::uint64_t after = fatCandidates.empty() ? 0 : std::uint64_t(*std::min_element(fatCandidates.begin(), fatCandidates.end()));
    const std::uint64_t length =
        searchLength(m_volume);
    searchSectors(
        m_volume, length,
        checkpoint, m_progress, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t) {
            // A root folder begins a cluster, so a sector, with its label or
            // bitmap entry; its up-case table entry follows.
            if (!m_upcase && rootMarker(data))
                for (std::size_t s = 0; s < kSearchStepBytes / kSlot; ++s) {
                    ByteView slot(data + s * kSlot, kSlot);
                    if (*slot.u8(0) != ExfatSlot::kUpcaseTable) continue;
                    m_upcase = UpcaseClue{*slot.le32(ExfatSlot::kFirstCluster), *slot.le64(ExfatSlot::kDataLength), *slot.le32(4)};
                    break;
                }
            const bool enough = static_cast<std::int64_t>(heapCandidates.size()) > max;
            if (enough) return !m_upcase;
            if (offset > after && allOnes(ByteView(data, kSearchStepBytes))) heapCandidates.push_back(static_cast<std::int64_t>(offset));
            return true;
        });
    return heapCandidates;
}

std::optional<Fat64Class::ProvenLayout> Fat64Class::provenLayout() const {
    if (!m_upcase || m_upcase->cluster < 2 || m_upcase->length == 0 || m_upcase->length > (1u << 20)) return std::nullopt;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(m_upcase->length));
    for (std::size_t h = 0; h < heapCandidates.size(); ++h) {
        for (std::uint32_t shift = 0; shift <= 16; ++shift) {
            const std::uint64_t at = std::uint64_t(heapCandidates[h]) + (std::uint64_t(m_upcase->cluster - 2) << (9 + shift));
            if (!readVolume(at, table.data(), table.size())) continue;
            std::uint32_t sum = 0;
            for (std::uint8_t b : table) sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + b;
            if (sum == m_upcase->checksum) return ProvenLayout{h, shift};
        }
    }
    return std::nullopt;
}

std::vector<std::int64_t> Fat64Class::searchFor(bool (*match)(ByteView), std::int64_t max, bool countStatus) {
    std::vector<std::int64_t> found;
    if (max <= 0) return found;
    const std::uint64_t length =
        searchLength(m_volume);
    searchSectors(
        m_volume, length,
        checkpoint, m_progress, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t) {
            if (!match(ByteView(data, kSearchStepBytes))) return true;
            found.push_back(static_cast<std::int64_t>(offset));
            if (countStatus) status("found fat entry  " + integerText(static_cast<std::int64_t>(found.size())) + " ");
            return static_cast<std::int64_t>(found.size()) < max;
        });
    return found;
}

void Fat64Class::setChosenGeometry(std::uint32_t shift) {
    advanced = true;
    bytesPerSector = 512;
    // Clusters of at most 32 MiB, as the standard path allows.
    sectorsPerClusterShift = static_cast<std::uint8_t>(std::min<std::uint32_t>(shift, 16));
    clusterBytes = std::uint64_t(512) << sectorsPerClusterShift;
}

void Fat64Class::scanEntrySets() {
    slotOffsets.clear();
    m_rootMarker.reset();
    m_searchBytes = searchLength(m_volume);
    m_progress.setRange(0, 1000);
    // A set may reach over the end of a block: the next block starts at it.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min(kScanBlockBytes, m_searchBytes)));
    std::size_t lastShown = 0;
    for (std::uint64_t start = 0; start < m_searchBytes;) {
        m_progress.setPos(static_cast<std::int64_t>(static_cast<double>(start) / static_cast<double>(m_searchBytes) * 1000));
        if (!checkpoint.proceed()) break;
        const std::size_t length = static_cast<std::size_t>(std::min(kScanBlockBytes, m_searchBytes - start));
        const std::size_t slots = length / kSlot;
        if (slots == 0) break;
        std::uint64_t next = start + slots * kSlot;
        if (readVolume(start, block.data(), slots * kSlot)) {
            for (std::size_t s = 0; s < slots;) {
                const std::uint8_t* slot = block.data() + s * kSlot;
                if (rootMarker(slot) && !m_rootMarker) m_rootMarker = start + s * kSlot;
                const std::size_t taken = scannedSetSlots(slot, slots - s);
                if (taken == 0) {
                    // Near the block's end a set may be cut: look again from it.
                    if ((slot[0] | ExfatSlot::kInUse) == ExfatSlot::kFile && slots - s <= ExfatSlot::kMaxNameSlots + 2 &&
                        start + length < m_searchBytes && s > 0) {
                        next = start + s * kSlot;
                        break;
                    }
                    ++s;
                    continue;
                }
                slotOffsets.push_back(static_cast<std::int64_t>(start + s * kSlot));
                s += taken;
            }
        }
        if (slotOffsets.size() != lastShown) {
            lastShown = slotOffsets.size();
            status("found Entry " + integerText(static_cast<std::int64_t>(lastShown)) + " ");
        }
        start = next;
    }
    checkpoint.clearStop();
}

bool Fat64Class::isAncestor(std::int32_t candidate, std::int32_t of) const {
    std::int32_t at = of;
    for (std::size_t steps = 0; steps <= entries.size() && at > 1 && std::size_t(at) < entries.size(); ++steps) {
        if (at == candidate) return true;
        at = entries[std::size_t(at)].parent;
    }
    return at == candidate;
}

void Fat64Class::takeScannedSet(std::int32_t folder, const ExFatEntrySet& set, std::uint64_t offset, bool strict) {
    auto made = m_claimed.find(offset);
    if (made != m_claimed.end()) {
        // A set the volume scan met before its folder: it moves here.
        if (made->second != folder && !isAncestor(made->second, folder)) entries[std::size_t(made->second)].parent = folder;
        return;
    }
    if ((strict && !set.checksumOk) || entries.size() >= std::size_t(INT32_MAX) || !plausibleScannedSet(set, clusterCount, clusterBytes)) return;
    ExFatEntryRecord r;
    static_cast<ExFatSetFields&>(r) = set;
    r.parent = folder;
    r.self = static_cast<std::int32_t>(entries.size());
    m_claimed.emplace(offset, r.self);
    entries.push_back(std::move(r));
}

void Fat64Class::parseScannedFolder(std::int32_t folder, std::uint64_t clusters, bool root) {
    const ExFatEntryRecord& record = entries[std::size_t(folder)];
    const bool strict = record.deleted();
    std::vector<Run> runs;
    if (!root && (record.contiguous() || strict)) {
        const std::uint64_t left = clusterCount - (record.firstCluster - 2);
        runs.push_back({record.firstCluster, static_cast<std::uint32_t>(std::min(clusters, left))});
    } else {
        ChainEnd end;
        runs = chainRuns(record.firstCluster, clusters, end);
        // A chain the FAT no longer holds: the first cluster is all there is.
        if (runs.empty()) runs.push_back({record.firstCluster, 1});
    }
    std::vector<std::uint8_t> data;
    for (const Run& run : runs) {
        for (std::uint32_t done = 0; done < run.count;) {
            if (!checkpoint.proceed()) return;
            std::uint32_t n = 0;
            const std::uint64_t perPiece = std::max<std::uint64_t>(1, (4u << 20) / clusterBytes);
            while (n < run.count - done && n < perPiece && !m_parsedClusters.count(run.first + done + n)) ++n;
            if (n == 0) return; // a cluster another folder took: the folder ends there
            data.assign(static_cast<std::size_t>(n * clusterBytes), 0);
            const std::uint64_t at = clusterOffset(run.first + done);
            for (std::uint32_t c = 0; c < n; ++c) m_parsedClusters.insert(run.first + done + c);
            if (readVolume(at, data.data(), data.size()))
                forEachEntrySet(data.data(), data.size(), [&](const ExFatEntrySet& set) {
                    takeScannedSet(folder, set, at + set.slot * kSlot, strict);
                });
            done += n;
        }
    }
}

void Fat64Class::collectScannedEntries(std::int64_t heap, std::int64_t fat) {
    entries.clear();
    m_forest.clear();
    m_claimed.clear();
    m_parsedClusters.clear();
    {
        std::lock_guard lock(m_fatMutex);
        m_fatPages.clear();
    }
    m_allocation.reset();
    m_bitmapCluster = 0;
    m_bitmapLength = 0;
    heapOffset = heap > 0 ? std::uint64_t(heap) : 0;
    fatOffset = fat > 0 ? std::uint64_t(fat) : 0;
    volumeBytes = m_searchBytes;
    if (clusterBytes == 0 || heapOffset >= volumeBytes || fatOffset >= volumeBytes) return;
    clusterCount = static_cast<std::uint32_t>(std::min<std::uint64_t>((volumeBytes - heapOffset) / clusterBytes, 0xFFFFFFF5u));

    ExFatEntryRecord root = folderRecord("DUMMY ENTRY", 0);
    // The root folder: where the scan met its label or bitmap entry, else
    // the boot sector's, else the first set found.
    std::optional<std::uint64_t> rootAt = m_rootMarker;
    if (!rootAt && bootSectorAccepted && rootCluster >= 2) rootAt = clusterOffset(rootCluster);
    if (!rootAt && !slotOffsets.empty()) rootAt = std::uint64_t(slotOffsets.front());
    if (rootAt && *rootAt >= heapOffset) root.firstCluster = static_cast<std::uint32_t>((*rootAt - heapOffset) / clusterBytes + 2);
    entries.push_back(root);
    ExFatEntryRecord orphans = folderRecord("ORPHAN ENTRY", 0);
    orphans.self = 1;
    entries.push_back(orphans);

    // Every set the scan found becomes a record under "ORPHAN ENTRY"; the
    // root and the folders parsed next take in those they hold.
    m_progress.setRange(0, static_cast<std::int64_t>(slotOffsets.size()));
    constexpr std::size_t kWindow = (2 + ExfatSlot::kMaxNameSlots) * kSlot;
    std::uint8_t window[kWindow];
    for (std::size_t i = 0; i < slotOffsets.size() && checkpoint.proceed(static_cast<std::int64_t>(i)); ++i) {
        const auto offset = static_cast<std::uint64_t>(slotOffsets[i]);
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, m_searchBytes - offset)) / kSlot * kSlot;
        if (m_claimed.count(offset) || !readVolume(offset, window, length)) continue;
        forEachEntrySet(window, length, [&](const ExFatEntrySet& set) {
            if (set.slot == 0) takeScannedSet(1, set, offset, false);
        });
    }
    if (validCluster(entries[0].firstCluster)) {
        // The allocation bitmap, for deleted files' clusters.
        std::uint8_t slots[4 * kSlot];
        if (readVolume(clusterOffset(entries[0].firstCluster), slots, sizeof slots))
            for (std::size_t s = 0; s < 4; ++s)
                if (slots[s * kSlot] == ExfatSlot::kAllocationBitmap) {
                    ByteView slot(slots + s * kSlot, kSlot);
                    m_bitmapCluster = *slot.le32(ExfatSlot::kFirstCluster);
                    m_bitmapLength = *slot.le64(ExfatSlot::kDataLength);
                    break;
                }
        parseScannedFolder(0, (256u << 20) / clusterBytes, true);
    }
    for (std::size_t i = 2; i < entries.size() && checkpoint.proceed(); ++i) {
        const ExFatEntryRecord& folder = entries[i];
        if (!folder.isFolder() || !validCluster(folder.firstCluster)) continue;
        const std::uint64_t clusters = std::max<std::uint64_t>(1, (folder.dataLength + clusterBytes - 1) / clusterBytes);
        parseScannedFolder(static_cast<std::int32_t>(i), std::min<std::uint64_t>(clusters, (256u << 20) / clusterBytes), false);
    }
    m_claimed.clear();
    checkpoint.clearStop();
}

bool Fat64Class::scanAdvanced(std::size_t fatCandidate, std::size_t heapCandidate, std::uint32_t shift) {
    checkpoint.clearStop();
    openVolume();
    setChosenGeometry(shift);
    entries.clear();
    m_forest.clear();
    scanEntrySets();
    const std::int64_t fat = fatCandidate < fatCandidates.size() ? fatCandidates[fatCandidate] : 0;
    const std::int64_t heap = heapCandidate < heapCandidates.size() ? heapCandidates[heapCandidate] : 0;
    status("Maintaining TreeStructure for Tree Control");
    if (fat > 0 && heap > 0) {
        collectScannedEntries(heap, fat);
        linkTree();
        fillTree();
    }
    return entries.size() > 2;
}

} // namespace imagrex
