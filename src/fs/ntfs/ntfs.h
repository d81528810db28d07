#pragma once

#include "fs/VolumeReader.h"
#include "core/AllocationMap.h"
#include "core/Checkpoint.h"
#include "core/EntryForest.h"
#include "core/FileSystemView.h"
#include "core/SaveOutput.h"
#include "core/TreeSink.h"
#include "fs/ntfs/NtfsRecord.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

class ProgressSink;

// One name of an MFT record, or one named stream of such a name, as the tree
// and the file list see it. For entries made by walking the MFT, the index in
// `entries` of a record's first name is its MFT record number; further names
// of a hard-linked record and the named streams follow the records.
struct NtfsEntry {
    std::array<std::uint8_t, 4> signature{}; // "FILE" for a record
    std::int64_t recordOffset = 0;           // byte offset of the record's first byte in the volume
    // Byte position of the record in $MFT's data when it was read through the
    // MFT's run list (-1: found by a scan, read whole at recordOffset). A record
    // may begin in the last cluster of one run and end in the next run.
    std::int64_t mftPosition = -1;
    std::string name;                        // UTF-8; empty when the record gave none
    bool hasName = false;
    std::int64_t parent = 0;      // parent's record number (the chosen name's reference)
    std::uint16_t parentSequence = 0;
    std::int64_t size = 0;        // bytes a save writes
    std::uint16_t recordFlags = 0; // bit 0: in use (clear: deleted)
    char kind = 0;                // 'D' for a folder
    std::int64_t self = 0;
    std::uint16_t sequence = 0;   // the record's sequence number
    bool hasAttributeList = false; // its $DATA may lie in extension records
    std::uint64_t recordNumber = 0;  // as the record states it (NTFS 3.1), else its MFT position
    std::int64_t recordIndex = -1; // the entry of the record's first name (itself for that entry)
    std::uint32_t streamType = 0;  // 0: the record's main data; else the attribute type of a named stream
    std::string streamName;        // the named stream an entry stands for ("" for the main data)
    bool duplicate = false;        // Deep mode: an identical copy of a record found elsewhere (not listed)
    bool staleCopy = false;        // Deep mode: another copy of a record found elsewhere (listed with the orphans)
    // What the file list shows, kept when the record is parsed so that a row
    // reads nothing: the times of the record's $STANDARD_INFORMATION (its
    // first one that decodes; FILETIME), and the attribute flags of its first
    // long $FILE_NAME (else its first name, else its $STANDARD_INFORMATION).
    bool hasTimes = false;
    bool hasAttributeFlags = false;
    std::uint16_t attributeFlags = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint64_t accessed = 0;

    bool deleted() const { return (recordFlags & 1) == 0; }
    bool isFolder() const { return kind == 'D'; }
    bool isStream() const { return streamType != 0; }
};

// The summary of a record's unnamed $DATA attribute.
struct DataAttributeInfo {
    std::uint32_t valueOffset = 0;   // resident: value offset in the record; non-resident: run list offset
    std::uint32_t valueLength = 0;   // resident: value length; non-resident: run list length
    std::uint16_t compressionUnit = 0;
    std::int64_t startVcn = 0;
    std::int64_t lastVcn = 0;
    char residency = 0;              // 'R', 'N', or 0 when there is no $DATA
    const char* compressionText = nullptr; // "Compressed", "Encrypted", "Normal"
    std::int64_t allocatedSize = 0;
    std::int64_t dataSize = 0;       // resident: the value length
};

// Reader of an NTFS volume: every MFT record becomes an entry (live, deleted
// and orphaned alike), linked to its parent by record number.
class ntfs : public VolumeReader {
public:
    enum class Mode { Standard = 1, Advanced = 2, Deep = 3 };

    ntfs(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
         TreeSink* tree = nullptr);
    ~ntfs();
    ntfs(const ntfs&) = delete;
    ntfs& operator=(const ntfs&) = delete;

    // The calling order of a scan (the volume's start is the reader's own; the
    // image reader's shared volumeBase is left alone).
    TreeItemId addVolumeItem();
    bool readBootSector();
    void locateMft();        // Standard mode
    void deepScanRecords();  // Deep mode
    void enumerateMftRecords();
    void parseAllEntries();
    // Runs the whole scan of a mode; false when nothing usable was found.
    bool scan(Mode mode);

    // The Advanced mode. findMftCandidates searches the raw volume for
    // copies of the $MFT record (the record seven before a $Boot record),
    // at most max of them, into mftCandidates; useMftCandidate makes one of
    // them the MFT to enumerate; scanAdvanced parses the volume from a chosen
    // candidate with a chosen cluster size (sectors per cluster, 0: keep).
    std::int64_t findMftCandidates(std::int64_t max);
    bool useMftCandidate(std::size_t index);
    bool scanAdvanced(std::size_t candidate, std::uint32_t sectorsPerCluster);

    // The list texts of an entry, from what its record gave at scan time (no read).
    std::string formatSizeText(std::int64_t index) const;
    EntryTimes formatEntryTexts(const NtfsEntry& entry) const;
    // The ISO texts of the entry's creation, access and modification times ("" when unknown).
    std::array<std::string, 3> instantTexts(const NtfsEntry& entry) const;

    // The entry's data through a writer (false from the writer ends the save);
    // a null pointer stands for that many zero bytes, which a file writer
    // leaves as a hole.
    using ByteWriter = FileSystemView::ByteWriter;
    FileWriteResult writeEntryData(std::int64_t index, const ByteWriter& write);
    // The entry's data in memory, when it is whole and at most limit bytes.
    std::optional<std::vector<std::uint8_t>> readEntryData(std::int64_t index, std::size_t limit);

    // Reads the record of an entry (fix-ups applied) with its attributes.
    NtfsRecord readRecordAttributes(std::int64_t index) const;
    // The run list of the first non-resident attribute of a type in the record at recordOffset.
    std::vector<DataRun> readDataRuns(std::uint64_t recordOffset, std::uint32_t attributeType) const;
    std::vector<DataRun> dataRunsOf(const NtfsRecord& record, std::uint32_t attributeType) const;
    // The summary of a record's unnamed $DATA (the first non-resident one, else the last resident one).
    static DataAttributeInfo readDataInfo(const NtfsRecord& record);
    // The MFT record numbers holding the unnamed $DATA of a base record with an attribute list.
    std::vector<std::uint64_t> collectDataRecords(const NtfsRecord& base, bool& damaged) const;
    // The same for any attribute, by type and name ("" for the unnamed one).
    std::vector<std::uint64_t> collectAttributeRecords(const NtfsRecord& base, std::uint32_t type,
                                                       const std::string& name, bool& damaged) const;
    // The access and modification times a saved copy of the entry gets (no read).
    EntryInstants entryInstants(std::int64_t index) const;

    std::vector<NtfsEntry> entries;
    std::vector<NtfsEntry> mftCandidates; // the $MFT records the Advanced search found
    std::vector<DataRun> mftRuns;
    std::uint64_t volumeBytes = 0;
    std::uint64_t clusterBytes = 0;
    std::uint32_t recordBytes = 1024;
    std::uint64_t mftOffset = 0;
    bool mftKnown = false;
    std::int64_t orphanIndex = -1;
    std::int64_t rootIndex = 5;
    Mode parseMode = Mode::Standard;

    // The children of an entry in the reader's order.
    std::vector<std::int64_t> children(std::int64_t index) const { return m_forest.children(index); }
    bool hasChildren(std::int64_t index) const { return m_forest.hasChildren(index); }

private:
    NtfsRecord readRecordAt(std::uint64_t offset) const;
    void parseEntry(std::int64_t index, const NtfsRecord& record);
    // Hangs the listed entries under their folders, the ORPHAN_ENTRY folder
    // last under the root, and under it the entries whose parents do not
    // lead to the root.
    void linkEntries();
    void fillTopLevel();
    std::uint64_t volumeClusters() const;
    void sizeListedFiles();
    void clearEntries();
    void mergeExtensionRecords();
    void chooseDeepRecords();
    void addNameAndStreamEntries();
    void applyName(NtfsEntry& entry, const NtfsFileName& name, bool folderRecord);
    // Keeps in the entry the times and attribute flags the file list shows.
    static void keepListValues(NtfsEntry& entry, const NtfsRecord& record);
    // The offset of an MFT record's first byte by number, through the MFT's own run list.
    std::optional<std::uint64_t> recordOffsetByNumber(std::uint64_t number) const;
    // Reads bytes of $MFT's data at a position, piece by piece through its run
    // list; false when a piece is sparse, past the list or unreadable.
    bool readMftData(std::uint64_t position, std::uint8_t* into, std::size_t length) const;
    // A record by number through the MFT's run list (empty when it cannot be read).
    NtfsRecord readRecordByMftNumber(std::uint64_t number) const;
    // The record an entry was made from.
    NtfsRecord readRecordOf(const NtfsEntry& entry) const;
    // The record number of an offset inside the MFT, through the same run list.
    std::optional<std::uint64_t> recordNumberAt(std::uint64_t offset) const;
    // The entry of a record by number (-1 when no such record was read).
    std::int64_t entryOfRecord(std::uint64_t number) const;
    // A record by number: its entry's record, else through the MFT's run list.
    NtfsRecord readRecordNumbered(std::uint64_t number) const;
    // Deep mode: the records that straddle two runs of $MFT, which a scan of
    // the volume cannot see whole, read through the run list.
    void addStraddlingRecords();
    std::optional<std::uint64_t> scanForMft();
    // The MFT's run list from its own record at offset (and the extension
    // records its attribute list names); sets mftRuns and mftKnown.
    void loadMftRuns(std::uint64_t offset, const NtfsRecord& mft);
    // Sets the $MFT's run list and the first VCN of each run.
    void setMftOwnRuns(std::vector<DataRun> runs);
    // The run of $MFT that holds a VCN, found by a binary search.
    std::optional<std::size_t> mftRunOf(std::uint64_t vcn) const;
    // Sets m_mftOwnRuns from the $MFT's record and its extension records.
    void readMftOwnRuns(const NtfsRecord& mft);
    // The cluster size the $MFT record's place proves: it is the first record
    // of its own first run.
    static std::optional<std::uint64_t> clusterBytesOfMftAt(std::uint64_t offset, const NtfsRecord& mft);

    // The steps of writeEntryData: collect the pieces of the stream, join
    // their run lists, then copy plain runs or decode compression units.
    struct StreamPieces;
    StreamPieces collectStreamPieces(const NtfsEntry& entry, const NtfsRecord& base, SaveOutput& out) const;
    std::vector<DataRun> buildRunList(const StreamPieces& stream, SaveOutput& out) const;
    void copyPlainRuns(const std::vector<DataRun>& runs, std::uint64_t dataSize, std::uint64_t initialized,
                       SaveOutput& out) const;
    void copyCompressedUnits(const std::vector<DataRun>& runs, std::uint64_t dataSize, std::uint64_t unitClusters,
                             SaveOutput& out) const;
    // Reads count clusters from lcn (none: sparse) into into; zeros where they cannot be read.
    void readClustersOrZeros(std::optional<std::uint64_t> lcn, std::uint64_t count, std::uint8_t* into,
                             SaveOutput& out) const;
    void padToSize(std::uint64_t done, std::uint64_t dataSize, SaveOutput& out) const;
    // The volume's cluster bitmap ($Bitmap), read when a deleted file is
    // first saved; null when it cannot be read or is not this volume's.
    const AllocationMap* clusterBitmap();
    std::optional<AllocationMap> readClusterBitmap();
    // Whether the bitmap marks in use a cluster among the first `clusters`
    // clusters of the runs (false when there is no bitmap).
    bool clustersInUse(const std::vector<DataRun>& runs, std::uint64_t clusters);

    // A named stream of a record: named $DATA, or a named index root other than
    // a folder's "$I30", listed as an entry "name:stream".
    struct StreamInfo {
        std::uint32_t type = 0;
        std::string name;
        std::int64_t size = 0;
    };
    static std::vector<StreamInfo> namedStreams(const NtfsRecord& record);

    std::array<std::uint8_t, 512> m_bootSector{};
    bool m_haveBootSector = false;
    std::vector<DataRun> m_mftOwnRuns; // the $MFT's run list, kept for record lookups
    std::vector<std::uint64_t> m_mftRunVcns; // the first VCN of each of those runs
    // Names and streams found in extension records, by their base record's
    // number: a record with many attributes may keep them there.
    std::map<std::uint64_t, std::vector<NtfsFileName>> m_extensionNames;
    std::map<std::uint64_t, std::vector<StreamInfo>> m_extensionStreams;
    // The names after a record's first (hard links) and its streams, by entry.
    std::map<std::int64_t, std::vector<NtfsFileName>> m_moreNames;
    std::map<std::int64_t, std::vector<StreamInfo>> m_streams;
    std::int64_t m_recordCount = 0;             // entries made from records; names and streams follow
    std::map<std::uint64_t, std::int64_t> m_byNumber; // Deep mode: record number -> the entry chosen for it
    std::vector<std::int64_t> m_linkOrder;      // every listed entry, records in MFT order, each followed by its streams and further names
    LazyAllocationMap m_clusterBitmap;
    EntryForest m_forest; // the children of every entry
};

} // namespace imagrex
