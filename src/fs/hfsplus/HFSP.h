#pragma once

#include "fs/VolumeReader.h"
#include "core/AllocationMap.h"
#include "core/Checkpoint.h"
#include "core/EntryForest.h"
#include "core/FileSystemView.h"
#include "core/TreeSink.h"
#include "fs/hfsplus/HfsBTree.h"
#include "fs/hfsplus/HfsCatalogRecord.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace imagrex {

class ProgressSink;
struct SaveOutput;

// One folder or file record of the catalog, keyed by its CNID in the reader's
// map and linked to the others by CNID.
struct HfsEntryRecord {
    std::uint16_t recordType = 0; // 1 folder, 2 file
    std::uint32_t parentId = 0;
    std::uint32_t cnid = 0;
    std::uint32_t totalBlocks = 0; // data fork
    std::string name;
    std::uint64_t nodeBlock = 0;   // volume block of the node that holds the record
    std::uint32_t recordOffset = 0;
    std::uint64_t logicalSize = 0; // data fork
    std::vector<HfsExtent> extents; // data fork, the eight of the record
    // Kept for the list and the saved copies, so the image is not read again for them.
    std::uint32_t createDate = 0;
    std::uint32_t contentModDate = 0;
    std::uint32_t accessDate = 0;
    std::uint16_t fileMode = 0;
    bool deleted = false;          // found only in a node no longer part of the catalog
    bool compressed = false;       // content in a decmpfs attribute or the resource fork
    std::uint32_t compression = 0; // the decmpfs kind, 0 while its attribute is not found
    std::uint64_t uncompressedSize = 0;
    HfsFork resourceFork;          // kept for compressed files only
    std::uint32_t linkId = 0;      // a hard link's link ID
    std::uint32_t linkTarget = 0;  // the file holding a hard link's data, once found
    std::uint8_t rank = 0;         // how far its node is trusted (HfsNodeInfo::rank)

    bool isFolder() const { return recordType == 1; }
};

// Reader of an HFS+ (or HFSX) volume. The Standard path reads every node of
// the catalog file through the catalog's extents and ranks them by whether
// the B-tree still uses them; the Deep path scans the whole volume for
// catalog leaf nodes. Both link each record under its parent folder; records
// whose parent is not found hang under "ORPHAN_ENTRY".
class HFSP : public VolumeReader {
public:
    enum class Mode { Standard, Deep };
    HFSP(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
         TreeSink* tree = nullptr, Mode mode = Mode::Standard);
    HFSP(const HFSP&) = delete;
    HFSP& operator=(const HFSP&) = delete;

    // The calling order of a scan; every read is positioned from the volume's first byte.
    bool openVolume();
    bool readVolumeHeader(std::uint64_t offset = 0);
    bool readExtentsNodes();
    bool readCatalogNodes();
    bool scanLeafNodes();
    void collectRecords();
    // The decmpfs attributes of the compressed files, from the attributes file.
    void readAttributesNodes();
    void linkTree();
    void fillTree();
    // Runs the whole scan of the reader's mode with its status texts. False
    // when the volume header or the catalog could not be used.
    bool scan();

    EntryTimes formatEntryTexts(const HfsEntryRecord& record) const;
    std::string formatSizeText(const HfsEntryRecord& record) const;
    std::array<std::string, 3> instantTexts(const HfsEntryRecord& record) const;
    EntryInstants entryInstants(std::uint32_t cnid) const;
    // The bytes a save writes of a file (a hard link's: its file's).
    std::uint64_t savedLength(const HfsEntryRecord& record) const;

    using ByteWriter = FileSystemView::ByteWriter;
    FileWriteResult writeFileData(std::uint32_t cnid, const ByteWriter& write);
    // The CNIDs of a folder's children, in ascending CNID order.
    std::vector<std::uint32_t> children(std::uint32_t cnid) const;
    bool hasChildren(std::uint32_t cnid) const;
    const HfsEntryRecord* find(std::uint32_t cnid) const;

    std::map<std::uint32_t, HfsEntryRecord> records;
    std::vector<HfsNodeInfo> catalogNodes;
    std::vector<HfsNodeInfo> extentsNodes;
    // Extents of the extents overflow file under (file ID, fork type, start block).
    std::map<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>, std::vector<HfsExtent>> overflowExtents;
    bool deep = false;
    std::uint32_t orphanId = 0; // CNID of "ORPHAN_ENTRY", 0 when there is none

    // From the volume header.
    bool headerAccepted = false;
    bool caseSensitive = false; // HFSX
    std::uint32_t blockSize = 0;
    std::uint32_t volumeBlocks = 0;
    std::uint64_t volumeBytes = 0;
    std::uint16_t nodeSize = 0; // of the catalog

private:
    // A fork's extents, completed from the extents overflow file.
    std::vector<HfsExtent> forkExtents(std::uint32_t fileId, std::uint8_t forkType, const HfsFork& fork) const;
    // Reads bytes of a file through its extents; false when any part lies
    // outside the volume or cannot be read.
    bool readFork(const std::vector<HfsExtent>& extents, std::uint64_t offset, std::uint8_t* buffer,
                  std::size_t length) const;
    std::uint64_t forkBytes(const std::vector<HfsExtent>& extents) const;
    // A file's data fork through its extents, or its compressed content, into out.
    void writeForkData(const HfsEntryRecord& data, SaveOutput& out);
    void writeCompressed(const HfsEntryRecord& data, SaveOutput& out);
    // The extents a file's data is read from and how many of their bytes
    // (the data fork's, or the resource fork's of a file compressed into it).
    std::pair<std::vector<HfsExtent>, std::uint64_t> storedExtents(const HfsEntryRecord& data) const;
    // The allocation file's bitmap, read when a deleted file is first saved;
    // null when it cannot be read or does not fit the volume.
    const AllocationMap* blockBitmap();
    AllocationMap readBlockBitmap() const;
    // Whether the bitmap marks in use a block among the first bytes of the extents.
    bool blocksInUse(const std::vector<HfsExtent>& extents, std::uint64_t bytes);
    // Adds the folder or file record at the start of bytes; true when it was one.
    bool addCandidate(ByteView record, std::uint64_t nodeByte, std::size_t recordOffset, std::uint8_t rank);
    // The records of a leaf node, and the deleted ones left in its free space
    // (rank 0); calls taken(isLeftover) for each record added.
    void addLeafRecords(ByteView node, std::uint64_t nodeByte, std::uint8_t rank, const std::function<void(bool)>& taken);
    void resolveHardLinks();
    // The record's index among m_cnids, EntryForest::kNone when there is none.
    EntryForest::Index indexOf(std::uint32_t cnid) const;

    Mode m_mode;
    std::array<std::uint8_t, HfsVolumeHeader::kSize> m_header{};
    HfsFork m_catalogFork;
    HfsFork m_extentsFork;
    HfsFork m_attributesFork;
    HfsFork m_allocationFork;
    LazyAllocationMap m_blockBitmap;
    // The decmpfs attribute of each compressed file (by CNID).
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> m_decmpfs;
    std::vector<HfsExtent> m_catalogExtents;
    // Records as the nodes gave them, before collectRecords picks one per CNID.
    std::vector<HfsEntryRecord> m_candidates;
    // Deep path: the volume bytes of the catalog's nodes and their ranks.
    std::unordered_map<std::uint64_t, std::uint8_t> m_nodeRanks;
    bool m_catalogRanked = false;
    // The forest's entries are the records in ascending CNID order: entry i
    // is the record of m_cnids[i]. Both are made by linkTree.
    std::vector<std::uint32_t> m_cnids;
    EntryForest m_forest;
};

} // namespace imagrex
