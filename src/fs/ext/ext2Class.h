#pragma once

#include "fs/VolumeReader.h"
#include "core/Checkpoint.h"
#include "core/EntryForest.h"
#include "core/FileSystemView.h"
#include "core/SaveOutput.h"
#include "core/TextFormat.h"
#include "core/TreeSink.h"
#include "fs/ext/ExtStructures.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace imagrex {

class ProgressSink;

// One name of an ext volume: a directory entry (live, or left behind by a
// deletion) and the inode it names. A file with several names (hard links)
// has one entry per name. Entry 0 is the root directory, "ROOT".
struct ExtEntry {
    std::string name;
    std::uint32_t key = 0;         // inode number - 1
    std::int32_t parent = -1;      // index of the parent entry
    std::uint16_t mode = 0;        // the inode's mode; the entry's file type when the inode is gone
    std::uint64_t size = 0;        // the inode's size (folders and unwritten kinds: 0)
    std::uint64_t inodeTableBlock = 0; // the inode table of the inode's group
    std::uint32_t inodeSlot = 0;   // the inode's index within that table
    std::int32_t inode = -1;       // index of the inode kept for it, -1: none
    bool deleted = false;
    bool folder = false;

    std::uint32_t inodeNumber() const { return key + 1; }
};

// Reader of an ext2, ext3 or ext4 volume. It reads the superblock and the
// group descriptors, keeps the used inodes of every group, reads each
// directory once from the root down (the names its blocks hold, live and
// deleted) and lists every name under the directory whose blocks hold it.
// Allocated inodes that no directory names are listed under "ORPHAN_ENTRY".
class ext2Class : public VolumeReader {
public:
    ext2Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
              TreeSink* tree = nullptr);
    ~ext2Class();
    ext2Class(const ext2Class&) = delete;
    ext2Class& operator=(const ext2Class&) = delete;

    // The calling order of a scan. Every read is a positioned read from the
    // volume's first byte; the image reader's cursor is left alone.
    bool openVolume();
    bool findSuperblock();
    bool readGroupDescriptorTable();
    bool collectInodes();
    bool parseDirectories();
    void buildEntryMap();
    bool linkEntries();
    void fillRootLevel();
    // The whole scan with its status texts. False when no ext superblock or
    // group descriptor table was found.
    bool scan();

    EntryTimes formatEntryTexts(const ExtEntry& entry) const;
    std::string formatSizeText(const ExtEntry& entry) const;
    // ISO 8601 UTC texts of the change, access and modification times.
    std::array<std::string, 3> instantTexts(const ExtEntry& entry) const;
    EntryInstants entryInstants(std::int32_t index) const;

    // What a save writes: files and symbolic links (the target as content).
    bool writable(const ExtEntry& entry) const;
    // Why an entry that is not a folder is not written ("" when it is).
    std::string notWrittenReason(const ExtEntry& entry) const;
    // The bytes a save writes: a deleted inode that keeps no data gives none.
    std::uint64_t savedLength(const ExtEntry& entry) const;
    using ByteWriter = FileSystemView::ByteWriter;
    // The file's data by logical block (holes as zeros at their place), in bounded pieces.
    FileWriteResult writeFileData(std::int32_t index, const ByteWriter& write);
    // The entries listed under an entry, in the order their names were found.
    std::vector<std::int32_t> children(std::int32_t index) const;
    bool hasChildren(std::int32_t index) const { return m_forest.hasChildren(index); }
    const ExtInode* inodeOf(const ExtEntry& entry) const;

    std::vector<ExtEntry> entries;

    std::uint64_t volumeBytes = 0;
    std::uint64_t superblockOffset = 0;
    std::optional<ExtSuperblock> superblock;

    // A run of blocks of a file: logical blocks [logical, logical + count)
    // lie at physical block physical on.
    struct Run {
        std::uint64_t logical = 0;
        std::uint64_t physical = 0;
        std::uint64_t count = 0;
        bool uninitialised = false; // allocated, never written: reads as zeros
    };
    // Hands the inode's runs below limit blocks in ascending logical order,
    // without overlaps; what it finds damaged goes to out. take's false ends it.
    void mapBlocks(const ExtInode& inode, std::uint64_t limit, const std::function<bool(const Run&)>& take,
                   SaveOutput* out) const;

private:
    // Data, inode tables and directories are read in pieces of at most this many bytes.
    static constexpr std::uint64_t kPieceBytes = 4u << 20;
    static std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

    bool readBlock(std::uint64_t block, std::vector<std::uint8_t>& buffer) const;
    std::int32_t addEntry(ExtEntry entry);
    void readDirectory(std::int32_t folder);
    void parseDirectoryBytes(ByteView bytes, bool slackHoldsNames, std::vector<ExtDirEntry>& found);
    void addFolderNames(std::int32_t folder, std::vector<ExtDirEntry>& found);
    void listQueued();
    void claimFolder(std::int32_t entry);
    void mapExtents(const ExtInode& inode, std::uint64_t limit, const std::function<bool(const Run&)>& take,
                    SaveOutput* out) const;
    void mapBlockPointers(const ExtInode& inode, std::uint64_t limit, const std::function<bool(const Run&)>& take,
                          SaveOutput* out) const;
    void writeRuns(const ExtInode& inode, std::uint64_t length, SaveOutput& out);

    std::uint64_t m_diskLeft = 0;
    std::vector<std::uint8_t> m_descriptors;
    std::vector<std::uint64_t> m_inodeTables; // per group; 0 when the group's table is not read
    std::vector<ExtInode> m_inodes;
    std::vector<std::uint32_t> m_inodeNumbers;  // of m_inodes, ascending
    std::unordered_map<std::uint32_t, std::int32_t> m_inodeIndex;
    std::vector<bool> m_named;                  // per kept inode: a live name names it
    std::unordered_set<std::uint32_t> m_listedFolders; // directory inodes whose names are listed
    std::vector<std::int32_t> m_queue;          // folders whose blocks are still to read
    std::vector<std::int32_t> m_deferred;       // deleted folders, read after the live ones
    std::uint64_t m_directoryBlocksLeft = 0;    // blocks all directories may still take
    std::uint64_t m_foldersRead = 0;
    EntryForest m_forest; // the entries' children, made by linkEntries
};

} // namespace imagrex
