#pragma once

#include "fs/VolumeReader.h"
#include "core/ByteView.h"
#include "core/AllocationMap.h"
#include "core/Checkpoint.h"
#include "core/EntryForest.h"
#include "core/FileSystemView.h"
#include "core/SaveOutput.h"
#include "core/TreeSink.h"
#include "fs/exfat/ExFatEntrySet.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace imagrex {

class ProgressSink;

// One file or folder of an exFAT volume: the fields of its entry set, the
// folder it hangs under, and its place in the record list.
struct ExFatEntryRecord : ExFatSetFields {
    std::int32_t parent = 0; // index of the parent record
    std::int32_t self = 0;
};

// Reader of an exFAT volume. It trusts the boot sector, reads the root
// directory and every folder below it along their cluster chains (or their
// contiguous runs), and lists live and deleted entry sets alike. Record 0 is
// the root, "DUMMY ENTRY"; every other record is one entry set.
class Fat64Class : public VolumeReader {
public:
    Fat64Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
               TreeSink* tree = nullptr);
    ~Fat64Class();
    Fat64Class(const Fat64Class&) = delete;
    Fat64Class& operator=(const Fat64Class&) = delete;

    // The calling order of a scan. Every read is a positioned read from the
    // volume's own first byte; the image reader's cursor is left alone.
    bool openVolume();
    bool checkBootSector();
    // The first boot sector is not an exFAT one: the backup boot sector in
    // its place (status says so). False when there is none.
    bool readBackupBootSector();
    bool readRootDirectory();
    const std::vector<ExFatEntryRecord>& collectEntries();
    // The children lists from the records' parent links.
    void linkTree();
    void fillTree();
    // Runs the whole scan with its status texts. False when the boot sector
    // is refused or the root directory cannot be read.
    bool scan();

    // The Advanced mode's searches on the raw volume: sectors that begin
    // like the first sector of an exFAT FAT (at most max), and sectors whose
    // first eight bytes are all 0xFF, possible starts of the cluster heap (up
    // to max + 1). Byte offsets from the volume's start, in the order found.
    const std::vector<std::int64_t>& findFatTables(std::int64_t max);
    const std::vector<std::int64_t>& findHeapOffsets(std::int64_t max);
    // The heap candidate (its position) and cluster exponent that the root
    // folder met by findHeapOffsets proves: the up-case table its entry names
    // lies there with the checksum the entry states.
    struct ProvenLayout {
        std::size_t heapCandidate = 0;
        std::uint32_t shift = 0;
    };
    std::optional<ProvenLayout> provenLayout() const;

    // The Advanced path: the cluster size from a chosen exponent (sectors
    // per cluster = 2^shift of 512 bytes); a scan of the whole volume for
    // entry sets; then records of them under "ORPHAN ENTRY" (record 1), taken
    // in by the root and the folders parsed from the chosen heap and FAT.
    void setChosenGeometry(std::uint32_t shift);
    void scanEntrySets();
    void collectScannedEntries(std::int64_t heap, std::int64_t fat);
    // The whole Advanced parse from positions in fatCandidates and
    // heapCandidates and a sectors-per-cluster exponent; nothing is collected
    // when either position is past its list's end.
    bool scanAdvanced(std::size_t fatCandidate, std::size_t heapCandidate, std::uint32_t shift);
    std::vector<std::int64_t> slotOffsets; // the Advanced scan's entry sets, in volume order
    bool advanced = false;

    EntryTimes formatEntryTexts(const ExFatEntryRecord& record) const;
    std::string formatSizeText(const ExFatEntryRecord& record) const;
    // ISO 8601 UTC texts of the three times ("" for a time that is no real date).
    std::array<std::string, 3> instantTexts(const ExFatEntryRecord& record) const;

    // The file's data through a writer (null bytes: that many zeros), in bounded pieces.
    using ByteWriter = FileSystemView::ByteWriter;
    FileWriteResult writeFileData(std::int32_t index, const ByteWriter& write);
    std::optional<std::vector<std::uint8_t>> readFileData(std::int32_t index, std::size_t limit);
    EntryInstants entryInstants(std::int32_t index) const;
    // The children of a record in record order, as linkTree found them.
    std::vector<std::int32_t> children(std::int32_t index) const { return m_forest.children<std::int32_t>(index); }
    bool hasChildren(std::int32_t index) const { return m_forest.hasChildren(index); }

    // The FAT's entry for a cluster; 0xFFFFFFFF (end of chain) for a cluster
    // outside the heap, an unreadable FAT, or a volume marked formatted.
    std::uint32_t nextCluster(std::uint32_t cluster) const;

    std::vector<ExFatEntryRecord> entries;
    std::vector<std::int64_t> fatCandidates;
    std::vector<std::int64_t> heapCandidates;

    // Geometry from the boot sector, checked against the volume.
    bool bootSectorAccepted = false;
    bool rootDirectoryRead = false;
    std::uint64_t volumeBytes = 0;
    std::uint32_t bytesPerSector = 0;
    std::uint8_t sectorsPerClusterShift = 0;
    std::uint64_t clusterBytes = 0;
    std::uint64_t fatOffset = 0;
    std::uint64_t heapOffset = 0;
    std::uint32_t clusterCount = 0; // clusters of the heap, numbered from 2
    std::uint32_t rootCluster = 0;

    // A run of clusters on the heap.
    struct Run {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

private:
    // A folder record that stands for no entry set of its own (the root, the orphans' folder).
    static ExFatEntryRecord folderRecord(const char* name, std::uint32_t firstCluster);
    // The Advanced path: the volume length its searches cover, the root
    // folder's place as the scan found it, and the sets made into records
    // (volume offset -> record).
    std::uint64_t m_searchBytes = 0;
    std::optional<std::uint64_t> m_rootMarker;
    // The up-case table as a root folder met by the heap search names it.
    struct UpcaseClue {
        std::uint32_t cluster = 0;
        std::uint64_t length = 0;
        std::uint32_t checksum = 0;
    };
    std::optional<UpcaseClue> m_upcase;
    std::unordered_map<std::uint64_t, std::int32_t> m_claimed;
    void parseScannedFolder(std::int32_t folder, std::uint64_t clusters, bool root);
    void takeScannedSet(std::int32_t folder, const ExFatEntrySet& set, std::uint64_t offset, bool strict);
    bool isAncestor(std::int32_t candidate, std::int32_t of) const;
    // The positions of a search over the raw volume (at most max of them).
    std::vector<std::int64_t> searchFor(bool (*match)(ByteView), std::int64_t max, bool countStatus);
    bool validCluster(std::uint64_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount; }
    std::uint64_t clusterOffset(std::uint32_t cluster) const { return heapOffset + std::uint64_t(cluster - 2) * clusterBytes; }
    std::optional<std::uint32_t> fatEntry(std::uint32_t cluster) const;
    // The runs of a FAT chain from first, at most maxClusters clusters, ending
    // at the end mark, a value outside the heap or a cluster met before.
    enum class ChainEnd { Complete, EndMark, Broken, Freed, Loop };
    std::vector<Run> chainRuns(std::uint32_t first, std::uint64_t maxClusters, ChainEnd& end) const;
    // A directory's data, read in cluster runs; clusters another folder took
    // before are not read again.
    std::vector<std::uint8_t> readDirectory(const ExFatEntryRecord& folder, bool root);
    void parseDirectoryCluster(std::int32_t folder, const std::vector<std::uint8_t>& data, bool strict);
    // The allocation bitmap (read once, by the first save of a deleted
    // file); null when the volume's bitmap cannot be read.
    const AllocationMap* allocationMap();
    std::optional<AllocationMap> readAllocationMap() const;
    std::vector<Run> fileRuns(const ExFatEntryRecord& record, std::uint64_t clusters, SaveOutput& out);

    std::array<std::uint8_t, 512> m_bootSector{};
    std::vector<std::uint8_t> m_root; // the root directory's data
    // Directory clusters already parsed: each is listed under one folder only.
    std::unordered_set<std::uint32_t> m_parsedClusters;
    // Folders whose data is read after all live folders (deleted ones).
    std::vector<std::int32_t> m_deferredFolders;
    // Live folders found by the latest parse, in their order on disk.
    std::vector<std::int32_t> m_newLive;
    // The allocation bitmap's place, from the root directory.
    std::uint32_t m_bitmapCluster = 0;
    std::uint64_t m_bitmapLength = 0;

    // The FAT, read in pages the first time they are needed.
    mutable std::mutex m_fatMutex;
    mutable std::map<std::uint32_t, std::vector<std::uint8_t>> m_fatPages; // empty: unreadable
    LazyAllocationMap m_allocation;
    EntryForest m_forest; // the records' children, made by linkTree
};

} // namespace imagrex
