// The Advanced mode of the FAT readers: the boot sector is not trusted to say
// where the FAT and the folders lie; the raw volume is searched instead.

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "fs/advanced/StructureSearch.h"
#include "fs/fat/FatReader.h"
#include "core/Volume.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace imagrex {

namespace {

// The first two entries of a FAT: the media byte 0xF8 with every higher bit
// set, then an end-of-chain mark (whose two highest bits may be cleared to
// say the volume was not unmounted cleanly or met an error).
bool fat32Start(ByteView bytes) {
    return (*bytes.le32(0) & 0x0FFFFFFF) == 0x0FFFFFF8 && (*bytes.le32(4) & 0x03FFFFFF) == 0x03FFFFFF;
}
bool fat16Start(ByteView bytes) { return *bytes.le16(0) == 0xFFF8 && (*bytes.le16(2) & 0x3FFF) == 0x3FFF; }
// FAT12 packs its first two entries (0xFF8, 0xFFF) into three bytes.
bool fat12Start(ByteView bytes) { return *bytes.u8(0) == 0xF8 && *bytes.u8(1) == 0xFF && *bytes.u8(2) == 0xFF; }

// The scan of every slot reads blocks small enough to stay in the processor's cache.
constexpr std::uint64_t kScanBlockBytes = 256u << 10;
// The FAT12/16 root directory the Advanced path assumes: 512 entries.
constexpr std::uint64_t kAssumedRootBytes = 16384;
constexpr const char* kOrphanRecordName = "ORPHAN ENTRY";

bool digit(std::uint8_t b) { return b >= 0x30 && b <= 0x39; }
bool oneOf(std::uint8_t b, const char* set) { return b != 0 && std::strchr(set, b) != nullptr; }
// A character a short name may hold: letters, digits, the punctuation
// FAT allows and the OEM code page's upper half. The scan also takes lower
// case letters, which some systems write.
constexpr std::array<bool, 256> kShortNameCharacters = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[std::size_t(b)] = (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x30 && b <= 0x39) || b >= 0x80;
    for (const char* c = "!#$%&'()-@^_`{}~"; *c; ++c) table[static_cast<unsigned char>(*c)] = true;
    return table;
}();
bool shortNameCharacter(std::uint8_t b) { return kShortNameCharacters[b]; }
// The attribute values a scanned entry may have: folders, files, long-name slots.
constexpr std::array<std::uint8_t, 256> kScannedAttributes = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::uint8_t a : {0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x30}) table[a] = 1;
    for (int a = 0x20; a <= 0x27; ++a) table[std::size_t(a)] = 2;
    table[0x0F] = 3;
    return table;
}();
// A date that exists (0 stands for "not recorded" where allowed).
bool validDate(std::uint16_t date) {
    const unsigned day = date & 0x1F, month = (date >> 5) & 0x0F;
    return day >= 1 && month >= 1 && month <= 12;
}
bool validTime(std::uint16_t time) { return (time >> 11) < 24 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30; }

} // namespace

ScannedSlot classifyScannedSlot(const std::uint8_t* slot, bool fat32, std::uint64_t totalClusters,
                                std::uint64_t clusterBytes) {
    // Most of a volume is file data: the attribute byte turns nearly all of it away at once.
    const std::uint8_t kind = kScannedAttributes[slot[FatSlot::kAttributes]];
    if (kind == 0) return ScannedSlot::None;
    ByteView v(slot, FatSlot::kBytes);
    const std::uint8_t b0 = slot[0], b1 = slot[1], r = slot[FatSlot::kCaseFlags];
    const std::uint16_t createTime = *v.le16(FatSlot::kCreateTime), createDate = *v.le16(FatSlot::kCreateDate),
                        accessDate = *v.le16(FatSlot::kAccessDate), writeTime = *v.le16(FatSlot::kWriteTime),
                        writeDate = *v.le16(FatSlot::kWriteDate);
    const std::uint32_t cluster = (fat32 ? std::uint32_t(*v.le16(FatSlot::kClusterHigh)) << 16 : 0) | *v.le16(FatSlot::kClusterLow);
    const std::uint32_t size = *v.le32(FatSlot::kSize);
    const bool deleted = b0 == FatSlot::kDeleted;

    if (kind == 3) {
        // The first character's low byte, the type and the cluster field of a long-name slot.
        const bool lead = b1 == ' ' || b1 == FatSlot::kDeleted || shortNameCharacter(b1) || oneOf(b1, ",.");
        return lead && r == 0 && slot[26] == 0 && slot[27] == 0 ? ScannedSlot::LongName : ScannedSlot::None;
    }
    // The stamps: the write date and time always; the creation time, its
    // hundredths and the creation and access dates where recorded (some
    // systems leave them 0). Only the case bits among the flags.
    const bool stamps = validDate(writeDate) && validTime(writeTime) && validTime(createTime) &&
                        slot[FatSlot::kCreateTenths] < 200 && (createDate == 0 || validDate(createDate)) &&
                        (accessDate == 0 || validDate(accessDate));
    if (!stamps || (r & ~0x18) != 0) return ScannedSlot::None;
    // The name: a real first character (or the deleted mark), then others
    // or the padding blank.
    const bool first = b0 == FatSlot::kDeleted || b0 == FatSlot::kLeadE5 || (b0 != ' ' && shortNameCharacter(b0));
    bool rest = b1 == ' ' || b1 == FatSlot::kDeleted || shortNameCharacter(b1);
    for (std::size_t i = 2; i < 11 && rest; ++i) rest = slot[i] == ' ' || shortNameCharacter(slot[i]);
    if (!first || !rest) return ScannedSlot::None;
    if (kind == 1) {
        // A live folder has no size and a first cluster on the volume; a
        // deleted one may have lost the cluster's high half.
        if (deleted) return cluster < totalClusters ? ScannedSlot::Folder : ScannedSlot::None;
        return size == 0 && cluster >= 2 && cluster < totalClusters ? ScannedSlot::Folder : ScannedSlot::None;
    }
    // A file: an empty one has no cluster; any other starts on the volume
    // and is no larger than the volume's clusters.
    if (size == 0) return cluster == 0 ? ScannedSlot::File : ScannedSlot::None;
    if (clusterBytes == 0 || (size - 1) / clusterBytes >= totalClusters) return ScannedSlot::None;
    return cluster >= 2 && cluster < totalClusters ? ScannedSlot::File : ScannedSlot::None;
}

bool isRootMarkerSlot(const std::uint8_t* slot) {
    if (slot[FatSlot::kAttributes] != kFatVolumeLabel && slot[1] != 'R') return false;
    const std::uint8_t b0 = slot[0], b1 = slot[1];
    const bool marker = slot[FatSlot::kAttributes] == kFatVolumeLabel || std::memcmp(slot + 1, "RECYCLE", 7) == 0;
    auto alpha = [](std::uint8_t b) { return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A); };
    const bool lead = alpha(b0) || digit(b0) || oneOf(b0, "\xE5~$");
    const bool next = alpha(b1) || digit(b1) || oneOf(b1, " ~.)\xE5");
    const std::uint8_t r = slot[FatSlot::kCaseFlags];
    return marker && lead && next && (r == 0 || r == 0x18) && slot[28] == 0;
}

// A folder's "." entry: the name ".", the folder attribute, and the number
// of the cluster the entry lies in (a root's link may say 0).
std::optional<std::uint32_t> dotEntryCluster(const std::uint8_t* slot, bool fat32) {
    if (std::memcmp(slot, ".          ", 11) != 0 || !isFolderAttribute(slot[FatSlot::kAttributes])) return std::nullopt;
    const std::uint32_t cluster = recordFromSlot(slot, fat32).firstCluster;
    if (cluster < 2) return std::nullopt;
    return cluster;
}

// The "." entries a search keeps to tell the cluster size by.
constexpr std::size_t kDotSamples = 64;

const std::vector<std::int64_t>& FatReader::findFatTables(std::int64_t max) {
    fatCandidates.clear();
    m_dotSlots.clear();
    checkpoint.clearStop();
    if (max <= 0) return fatCandidates;
    const std::uint64_t volumeBytes =
        searchLength(m_volume);
    const bool fat32 = m_flavour.fat32;
    searchSectors(
        m_volume,
        volumeBytes, checkpoint, m_progress, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t) {
            if (fat32 && offset % kSearchChunkBytes == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "Parsing Disk Currently at position %f of the disk of size %f",
                              static_cast<double>(offset), static_cast<double>(volumeBytes));
                status(text);
            }
            ByteView bytes(data, kSearchStepBytes);
            // A folder's first cluster starts with its "." entry.
            if (auto cluster = dotEntryCluster(data, fat32); cluster && m_dotSlots.size() < kDotSamples)
                m_dotSlots.emplace_back(offset, *cluster);
            // Once enough FAT starts are found, the search goes on only for
            // a few "." entries.
            const bool enough = static_cast<std::int64_t>(fatCandidates.size()) >= max;
            if (enough) return m_dotSlots.size() < kDotSamples / 4;
            // The FAT12/16 reader takes FAT16 starts and the shorter FAT12
            // ones, but not a FAT32 start (which begins the same way).
            const bool match = fat32 ? fat32Start(bytes) : (fat16Start(bytes) || fat12Start(bytes)) && !fat32Start(bytes);
            if (!match) return true;
            fatCandidates.push_back(static_cast<std::int64_t>(offset));
            status("found fat entry  " + integerText(static_cast<std::int64_t>(fatCandidates.size())) + " ");
            return true;
        });
    return fatCandidates;
}

std::optional<std::uint32_t> FatReader::provenSectorsPerCluster() const {
    // Between two "." entries lie as many clusters as their numbers differ by.
    std::map<std::uint64_t, std::uint32_t> votes;
    for (std::size_t i = 0; i + 1 < m_dotSlots.size(); ++i) {
        const auto& [o1, c1] = m_dotSlots[i];
        const auto& [o2, c2] = m_dotSlots[i + 1];
        if (c2 <= c1 || (o2 - o1) % (c2 - c1) != 0) continue;
        const std::uint64_t bytes = (o2 - o1) / (c2 - c1);
        if (bytes >= 512 && bytes <= 128 * 512 && (bytes & (bytes - 1)) == 0) ++votes[bytes];
    }
    std::optional<std::uint32_t> best;
    std::uint32_t most = 0;
    for (const auto& [bytes, count] : votes)
        if (count > most) most = count, best = static_cast<std::uint32_t>(bytes / 512);
    return best;
}

bool FatReader::prepareChosenFat(std::int64_t fatStart, std::uint32_t sectorsPerCluster) {
    m_advanced = true;
    m_clues = ScanClues{};
    m_fatLoaded = m_rootRead = false;
    m_clues.volumeBytes = searchLength(m_volume);
    std::uint8_t sector[512];
    if (readVolume(0, sector, sizeof sector))
        if (auto boot = decodeFatBootSector(ByteView(sector, sizeof sector)); boot && boot->isFat32() == m_flavour.fat32)
            m_clues.boot = boot;
    const std::optional<FatGeometry>& boot = m_clues.boot;

    FatGeometry g;
    g.bytesPerSector = 512;
    g.clusterBytes = sectorsPerCluster > 0 ? sectorsPerCluster * 512 : boot ? boot->clusterBytes : 4096;
    g.sectorsPerCluster = g.clusterBytes / 512;
    g.volumeBytes = m_clues.volumeBytes;
    g.totalSectors = g.volumeBytes / 512;
    const std::uint64_t totalClusters = g.volumeBytes / g.clusterBytes;
    g.width = m_flavour.fat32 ? 32 : boot ? boot->width : totalClusters < 4085 ? 12 : 16;
    g.fatCount = 1;
    g.activeFat = 0;
    if (fatStart >= 0 && std::uint64_t(fatStart) < g.volumeBytes) g.fatOffset = std::uint64_t(fatStart);
    else if (boot) g.fatOffset = boot->fatOffset;
    const std::uint64_t entries = totalClusters + 2;
    g.fatBytes = g.width == 12 ? (entries * 3 + 1) / 2 : entries * std::uint64_t(g.width / 8);
    g.rootCluster = 2;
    g.rootBytes = m_flavour.fat32 ? 0 : kAssumedRootBytes;
    // The chosen FAT is one of the boot sector's, with its cluster size: the
    // boot sector's layout holds for the root and the data area.
    if (boot && boot->clusterBytes == g.clusterBytes && g.fatOffset >= boot->fatOffset && boot->fatBytes > 0 &&
        (g.fatOffset - boot->fatOffset) % boot->fatBytes == 0 && (g.fatOffset - boot->fatOffset) / boot->fatBytes < boot->fatCount) {
        m_clues.bootLayout = true;
        g.width = boot->width;
        g.fatBytes = boot->fatBytes;
        g.rootOffset = boot->rootOffset;
        g.rootBytes = boot->rootBytes;
        g.rootCluster = boot->rootCluster;
        g.dataOffset = boot->dataOffset;
    }
    g.fatBytes = std::min(g.fatBytes, g.volumeBytes > g.fatOffset ? g.volumeBytes - g.fatOffset : 0);
    g.clusterCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(totalClusters, 0x0FFFFFF5));
    m_geometry = g;
    return g.clusterBytes > 0 && g.volumeBytes > 0;
}

void FatReader::scanEntrySlots() {
    slotOffsets.clear();
    if (!m_geometry) return;
    const FatGeometry& g = *m_geometry;
    const bool fat32 = m_flavour.fat32;
    const std::uint64_t volumeBytes = m_clues.volumeBytes;
    const std::uint64_t totalClusters = volumeBytes / g.clusterBytes;
    constexpr std::int64_t kRange = 100000;
    m_progress.setRange(0, fat32 ? 1000 : kRange);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min(kScanBlockBytes, volumeBytes)));
    std::uint64_t lastShown = 0;
    for (std::uint64_t start = 0; start < volumeBytes; start += kScanBlockBytes) {
        const std::uint64_t sector = start / 512, sectors = volumeBytes / 512;
        if (fat32) {
            m_progress.setPos(static_cast<std::int64_t>(static_cast<double>(start) / static_cast<double>(volumeBytes) * 1000));
        } else {
            char text[96];
            std::snprintf(text, sizeof text, "currently at sector %lld of %lld", static_cast<long long>(sector),
                          static_cast<long long>(sectors));
            status(text);
            m_progress.setPos(static_cast<std::int64_t>(static_cast<double>(sector) / static_cast<double>(sectors) * kRange));
        }
        if (!checkpoint.proceed()) break;
        const std::size_t length = static_cast<std::size_t>(std::min(kScanBlockBytes, volumeBytes - start));
        if (!readVolume(start, block.data(), length)) continue;
        for (std::size_t at = 0; at + FatSlot::kBytes <= length; at += FatSlot::kBytes) {
            const std::uint8_t* slot = block.data() + at;
            const std::uint64_t offset = start + at;
            if (slot[0] == '.' && isDotEntry(slot) && slot[1] == ' ' && isFolderAttribute(slot[FatSlot::kAttributes])) {
                // A folder's "." entry names the cluster it lies in: with the
                // chosen cluster size that says where cluster 2 is.
                const std::uint32_t cluster = recordFromSlot(slot, fat32).firstCluster;
                const std::uint64_t before = std::uint64_t(cluster >= 2 ? cluster - 2 : 0) * g.clusterBytes;
                if (cluster >= 2 && cluster < totalClusters && offset % g.clusterBytes == 0 && offset >= before)
                    ++m_clues.dataStartVotes[offset - before];
                continue;
            }
            if (!m_clues.rootMarker && isRootMarkerSlot(slot)) m_clues.rootMarker = offset;
            if (classifyScannedSlot(slot, fat32, totalClusters, g.clusterBytes) == ScannedSlot::None) continue;
            slotOffsets.push_back(static_cast<std::int64_t>(offset));
        }
        if (fat32 && slotOffsets.size() != lastShown) {
            lastShown = slotOffsets.size();
            status("found file or directory =  " + integerText(static_cast<std::int64_t>(lastShown)) + " ");
        }
    }
    checkpoint.clearStop();
}

void FatReader::settleLayout() {
    FatGeometry& g = *m_geometry;
    if (!m_clues.bootLayout) {
        // Where the data area begins: as most folders' "." entries say; else
        // at the volume label (the root's first slot: cluster 2 on FAT32, the
        // fixed root region before the data area on FAT12/16); else just
        // before the first slot found.
        std::optional<std::uint64_t> dataStart;
        std::uint32_t best = 0;
        for (const auto& [start, votes] : m_clues.dataStartVotes)
            if (votes > best) best = votes, dataStart = start;
        const bool fat32 = m_flavour.fat32;
        if (dataStart) {
            g.dataOffset = *dataStart;
            if (!fat32) g.rootOffset = g.dataOffset >= kAssumedRootBytes ? g.dataOffset - kAssumedRootBytes : 0;
        } else if (m_clues.rootMarker) {
            g.rootOffset = *m_clues.rootMarker;
            g.dataOffset = fat32 ? g.rootOffset : g.rootOffset + kAssumedRootBytes;
        } else if (fat32) {
            g.dataOffset = slotOffsets.empty() ? 0 : std::uint64_t(slotOffsets.front()) - (slotOffsets.front() >= 32 ? 32 : 0);
        } else {
            // Two FAT copies and the root region follow the chosen FAT; the
            // next candidate, when there is one, is the copy and gives the
            // FAT's length.
            auto next = std::upper_bound(fatCandidates.begin(), fatCandidates.end(), std::int64_t(g.fatOffset));
            if (next != fatCandidates.end()) {
                g.rootOffset = g.fatOffset + 2 * (std::uint64_t(*next) - g.fatOffset);
            } else {
                const std::uint64_t clusters = g.volumeBytes / g.clusterBytes;
                const std::uint64_t r = (2 * clusters / 512 + 1) * 512;
                g.rootOffset = 2 * (r + 2048);
            }
            g.dataOffset = g.rootOffset + kAssumedRootBytes;
        }
    }
    const std::uint64_t dataBytes = g.volumeBytes > g.dataOffset ? g.volumeBytes - g.dataOffset : 0;
    g.clusterCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes / g.clusterBytes, 0x0FFFFFF5));
}

bool FatReader::isAncestor(std::uint32_t candidate, std::uint32_t of) const {
    std::uint32_t at = of;
    for (std::size_t steps = 0; steps <= records.size() && at > 1 && at < records.size(); ++steps) {
        if (at == candidate) return true;
        at = records[at].parent;
    }
    return at == candidate;
}

void FatReader::collectScannedEntries() {
    records.clear();
    m_forest.clear();
    if (!m_geometry) return;
    settleLayout();
    loadFat();
    FatEntryRecord root;
    root.name = "DUMMY ENTRY";
    root.attributes = kFatFolder;
    records.push_back(std::move(root));
    FatEntryRecord orphans;
    orphans.name = kOrphanRecordName;
    orphans.attributes = kFatFolder;
    records.push_back(std::move(orphans));
    const FatGeometry& g = *m_geometry;
    const bool fat32 = m_flavour.fat32;
    const std::uint64_t totalClusters = m_clues.volumeBytes / g.clusterBytes;

    // Every accepted slot (with the long-name slots before it) becomes a
    // record under "ORPHAN ENTRY" first; the folders parsed next take in
    // those they hold.
    std::unordered_map<std::uint64_t, std::uint32_t> claimed;
    std::unordered_map<std::uint64_t, bool> consumed;
    constexpr std::size_t kWindow = (FatSlot::kMaxLongNameSlots + 1) * FatSlot::kBytes;
    std::uint8_t window[kWindow];
    m_progress.setRange(0, static_cast<std::int64_t>(slotOffsets.size()));
    for (std::size_t i = 0; i < slotOffsets.size(); ++i) {
        if (!checkpoint.proceed(static_cast<std::int64_t>(i))) break;
        const auto offset = static_cast<std::uint64_t>(slotOffsets[i]);
        if (consumed.count(offset) || records.size() >= 0x7FFFFFFF) continue;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, m_clues.volumeBytes - offset));
        if (length < FatSlot::kBytes || !readVolume(offset, window, length)) continue;
        LongNameCollector names;
        std::size_t at = 0;
        for (; at + FatSlot::kBytes <= length && isLongNameSlot(window[at + FatSlot::kAttributes]); at += FatSlot::kBytes) {
            names.add(window + at);
            consumed[offset + at] = true;
        }
        if (at + FatSlot::kBytes > length) continue;
        const std::uint8_t* slot = window + at;
        if (classifyScannedSlot(slot, fat32, totalClusters, g.clusterBytes) == ScannedSlot::None || claimed.count(offset + at)) continue;
        consumed[offset + at] = true;
        FatEntryRecord record = recordFromSlot(slot, fat32);
        std::optional<std::string> longName = names.take(slot);
        record.name = longName ? std::move(*longName) : shortNameText(slot);
        record.parent = 1;
        if (slot[0] == FatSlot::kDeleted) record.deleted = 1;
        claimed.emplace(offset + at, static_cast<std::uint32_t>(records.size()));
        records.push_back(std::move(record));
    }

    // The root, then every folder in record order (records made on the way
    // included), each parsed once along its chain.
    m_claimed = &claimed;
    std::vector<PendingFolder> found;
    readRootDirectory();
    parseRoot(found);
    for (std::size_t i = 2; i < records.size() && checkpoint.proceed(); ++i) {
        found.clear();
        const FatEntryRecord& folder = records[i];
        if (!folder.isFolder() || !g.validCluster(folder.firstCluster)) continue;
        parseDirectoryCluster({static_cast<std::uint32_t>(i), folder.firstCluster, folder.deleted != 0}, found);
    }
    m_claimed = nullptr;
    checkpoint.clearStop();
}

bool FatReader::scanAdvanced(std::size_t candidate, std::uint32_t sectorsPerCluster) {
    checkpoint.clearStop();
    openVolume();
    records.clear();
    m_forest.clear();
    const std::int64_t fatStart = fatCandidates.empty() ? -1
                                  : candidate < fatCandidates.size() ? fatCandidates[candidate]
                                                                      : fatCandidates.front();
    if (!prepareChosenFat(fatStart, sectorsPerCluster)) return false;
    scanEntrySlots();
    status("Maintaining directory Structure in AdvanceScanning");
    collectScannedEntries();
    status(m_flavour.fat32 ? "Maintaining TreeStructure for Tree Control" : "Maintaining Tree Structure for Tree Control");
    linkTree();
    fillTree();
    return records.size() > 2;
}

} // namespace imagrex
