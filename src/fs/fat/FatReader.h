#pragma once

#include "fs/VolumeReader.h"
#include "core/Checkpoint.h"
#include "core/EntryForest.h"
#include "core/FileSystemView.h"
#include "core/SaveOutput.h"
#include "core/TextFormat.h"
#include "core/TreeSink.h"
#include "fs/fat/FatBootSector.h"
#include "fs/fat/FatDirectory.h"
#include "fs/fat/FatTable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace imagrex {

class ProgressSink;

// The reading shared by the FAT32 reader (Fat32Class) and the FAT12/16
// reader (Fat16Class): the boot sector, the FAT held in memory, the root
// directory and every folder below it parsed along their cluster chains,
// live and deleted entries alike, into a flat list of FatEntryRecord whose
// parent links make the tree; and the files' data along their chains. The two differ only
// in the widths they accept, their root directory (a cluster chain on
// FAT32, a fixed region on FAT12/16) and their status texts.
//
// Every read is a positioned read at the volume's own start: the image
// reader's cursor is never moved.
class FatReader : public VolumeReader {
public:
    // What sets the two readers apart.
    struct Flavour {
        const char* label; // "Fat32", "Fat16": in the status texts
        bool fat32;        // accepts FAT32 volumes, else FAT12 and FAT16 ones
    };

    FatReader(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
              TreeSink* tree, Flavour flavour);
    virtual ~FatReader();
    FatReader(const FatReader&) = delete;
    FatReader& operator=(const FatReader&) = delete;

    // The calling order of a scan.
    bool openVolume();          // the tree's root item
    bool checkBootSector();     // false: not a volume of this reader's kind (status says so)
    bool loadFat();             // the first FAT (or a copy where it cannot be read) into memory
    bool readRootDirectory();   // FAT32: the root's chain; FAT12/16: the root region
    void collectEntries();      // every folder, depth first, into `records`
    std::size_t linkTree();     // the children lists from the parent links; the record count
    void fillTree();            // the first level under the root item
    // Runs the whole scan; false when the volume is not of this reader's kind.
    bool scan();

    // The Advanced mode's search for FAT starts on the raw volume: sectors
    // that begin like the first sector of a FAT of this reader's widths, at
    // most max of them, into fatCandidates (byte offsets from the volume's
    // start, in the order found).
    const std::vector<std::int64_t>& findFatTables(std::int64_t max);
    // The cluster size (in sectors) the folders' "." entries met by
    // findFatTables agree on: each names the cluster it lies in, so two of
    // them give the size of the clusters between them.
    std::optional<std::uint32_t> provenSectorsPerCluster() const;

    // The Advanced path, after findFatTables: the boot sector is not trusted.
    // prepareChosenFat takes a FAT start and a cluster size (sectors per
    // cluster; 0: the boot sector's); scanEntrySlots looks at every 32-byte
    // slot of the volume for directory entries; collectScannedEntries makes
    // records of them and parses the folders they name, so that what a folder
    // holds hangs under it wherever the scan met it first. Record 1 is
    // "ORPHAN ENTRY", for entries no folder found holds.
    bool prepareChosenFat(std::int64_t fatStart, std::uint32_t sectorsPerCluster);
    void scanEntrySlots();
    void collectScannedEntries();
    // The whole Advanced parse from a candidate (its position in
    // fatCandidates; past the end: the first) and a cluster size.
    bool scanAdvanced(std::size_t candidate, std::uint32_t sectorsPerCluster);
    bool advanced() const { return m_advanced; }

    std::string formatSizeText(std::int64_t index) const;
    EntryTimes formatEntryTexts(const FatEntryRecord& record) const;
    // The entry's data through a writer (null: that many zero bytes).
    FileWriteResult writeData(std::int64_t index, const FileSystemView::ByteWriter& write);
    // The access and modification times a saved copy gets (DOS times taken as local time).
    EntryInstants entryInstants(std::int64_t index) const;
    // What the FAT in memory says follows a cluster.
    FatLink nextCluster(std::uint32_t cluster) const { return m_fat.nextCluster(cluster); }
    // The children of a record in the reader's order (record order), as
    // linkTree found them.
    std::vector<std::int64_t> children(std::int64_t index) const { return m_forest.children(index); }
    bool hasChildren(std::int64_t index) const { return m_forest.hasChildren(index); }
    bool validIndex(std::int64_t index) const { return index > 0 && std::size_t(index) < records.size(); }

    const Flavour& flavour() const { return m_flavour; }
    const std::optional<FatGeometry>& geometry() const { return m_geometry; }
    const FatTable& fat() const { return m_fat; }
    // FAT32: the clusters of the root directory's chain.
    std::uint64_t rootClusterCount() const { return m_rootChain.clusters; }

    // Record 0 is the root, "DUMMY ENTRY".
    std::vector<FatEntryRecord> records;
    std::vector<std::int64_t> fatCandidates;
    std::vector<std::int64_t> slotOffsets; // the Advanced scan's accepted slots, in volume order

private:
    // A folder found in a folder's slots, to be parsed later.
    struct PendingFolder {
        std::uint32_t record;
        std::uint32_t cluster;
        bool deleted; // the folder or one above it is deleted
    };
    struct FolderParse;

    // Reads the clusters of a run list as blocks of at most a few MiB, handing
    // each readable block to use (false from use ends the walk).
    void readRuns(const std::vector<ClusterRun>& runs, const std::function<bool(std::uint32_t, const std::uint8_t*, std::size_t)>& use,
                  const std::function<void(std::uint32_t)>& unreadable);
    bool parseSlots(FolderParse& parse, const std::uint8_t* bytes, std::size_t length);
    // Parses a folder from its first cluster along its chain (a deleted
    // folder's freed chain: its first cluster only), adding its entries and
    // handing back the folders found in it.
    void parseDirectoryCluster(const PendingFolder& folder, std::vector<PendingFolder>& found);
    void parseRoot(std::vector<PendingFolder>& found);
    void copyClusters(const std::vector<ClusterRun>& runs, std::uint64_t size, SaveOutput& out);

    Flavour m_flavour;
    std::optional<FatGeometry> m_geometry; // set by an accepted boot sector
    EntryForest m_forest;                   // the records' children, made by linkTree
    FatTable m_fat;
    std::vector<std::uint8_t> m_rootRegion; // FAT12/16
    ClusterChain m_rootChain;               // FAT32
    // Folder clusters parsed so far: a folder reached twice is parsed once,
    // and a chain that comes back to a parsed cluster ends there.
    std::vector<bool> m_parsedFolderClusters;
    // The Advanced path's layout clues and the slots made into records
    // (slot offset -> record), so a folder parsed later claims its entries.
    struct ScanClues {
        std::optional<FatGeometry> boot;  // the boot sector, when it decodes as this reader's kind
        bool bootLayout = false;          // the choice is the boot sector's FAT and cluster size: its layout holds
        std::uint64_t volumeBytes = 0;    // as the volume's row gives it
        std::optional<std::uint64_t> rootMarker;              // the first volume-label or "RECYCLE" slot
        std::map<std::uint64_t, std::uint32_t> dataStartVotes; // where "." slots put cluster 2 -> how many agree
    };
    ScanClues m_clues;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> m_dotSlots; // "." entries the search met: offset, cluster
    std::unordered_map<std::uint64_t, std::uint32_t>* m_claimed = nullptr;
    bool m_advanced = false;
    void settleLayout();
    bool isAncestor(std::uint32_t candidate, std::uint32_t of) const;
    bool m_fatLoaded = false;
    bool m_rootRead = false;
    std::uint64_t m_parsedCount = 0;
};

} // namespace imagrex
