// The ext reader's directory step: every directory read once from the root
// down, the names its blocks hold (live, and deleted ones left in record
// slack) listed under it, then the allocated inodes no name reaches.

#include "fs/ext/ext2Class.h"

#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/Volume.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace imagrex {

namespace {

constexpr std::uint32_t kRootInode = 2;
constexpr const char* kOrphanFolderName = "ORPHAN_ENTRY";

// The mode a directory entry's file type stands for, when its inode is gone.
std::uint16_t modeOfFileType(std::uint8_t type) {
    static constexpr std::uint16_t kModes[] = {0, ExtInodeField::kRegular, ExtInodeField::kDirectory,
                                               ExtInodeField::kCharDevice, ExtInodeField::kBlockDevice,
                                               ExtInodeField::kFifo, ExtInodeField::kSocket, ExtInodeField::kSymlink};
    return type < 8 ? kModes[type] : 0;
}

} // namespace

void ext2Class::claimFolder(std::int32_t entry) {
    const ExtInode* inode = inodeOf(entries[std::size_t(entry)]);
    if (!inode || inode->type() != ExtInodeField::kDirectory) return;
    if (!m_listedFolders.insert(entries[std::size_t(entry)].inodeNumber()).second) return;
    m_queue.push_back(entry);
}

void ext2Class::parseDirectoryBytes(ByteView bytes, bool slackHoldsNames, std::vector<ExtDirEntry>& found) {
    const ExtSuperblock& sb = *superblock;
    parseExtDirectoryBlock(bytes, sb.hasFileType(), sb.inodesCount, slackHoldsNames, [&](const ExtDirEntry& entry) {
        if (entry.name != "." && entry.name != "..") found.push_back(entry);
    });
}

void ext2Class::addFolderNames(std::int32_t folder, std::vector<ExtDirEntry>& found) {
    // A name left in a record's slack that a live name of this folder still
    // carries, with the same inode, was not deleted: an htree split or a
    // compaction moved the name and left the old bytes behind. Such copies,
    // and repeats of one deleted name, are dropped.
    std::set<std::pair<std::string_view, std::uint32_t>> seen;
    for (const ExtDirEntry& f : found)
        if (!f.deleted) seen.emplace(f.name, f.inode);
    for (const ExtDirEntry& f : found) {
        if (f.deleted && !seen.emplace(f.name, f.inode).second) continue;
        ExtEntry entry;
        entry.name = extNameText(reinterpret_cast<const std::uint8_t*>(f.name.data()), f.name.size());
        entry.key = f.inode - 1;
        entry.parent = folder;
        entry.deleted = f.deleted || entries[std::size_t(folder)].deleted;
        entry.mode = modeOfFileType(f.fileType);
        auto at = m_inodeIndex.find(f.inode);
        const ExtInode* inode = at != m_inodeIndex.end() ? &m_inodes[std::size_t(at->second)] : nullptr;
        // The entry's own file type says what the name was; the inode may
        // belong to another file by now.
        entry.folder = f.fileType != 0 ? f.fileType == 2 : inode && inode->type() == ExtInodeField::kDirectory;
        const std::int32_t added = addEntry(std::move(entry));
        if (added < 0 || !entries[std::size_t(added)].folder) continue;
        if (entries[std::size_t(added)].deleted) m_deferred.push_back(added);
        else claimFolder(added);
    }
}

void ext2Class::readDirectory(std::int32_t folder) {
    const ExtInode* inodeFound = inodeOf(entries[std::size_t(folder)]);
    if (!inodeFound) return;
    const ExtInode inode = *inodeFound; // entries (and nothing else) grow below
    std::vector<ExtDirEntry> found;
    const ExtSuperblock& sb = *superblock;
    if (inode.hasInlineData()) {
        // Four bytes of the parent's number, then entries to the end of the
        // block area, then more in the extended attribute.
        const std::string& data = inode.inlineData;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        if (data.size() >= ExtInodeField::kBlockBytes) {
            parseDirectoryBytes(ByteView(bytes + 4, ExtInodeField::kBlockBytes - 4), true, found);
            parseDirectoryBytes(ByteView(bytes + ExtInodeField::kBlockBytes, data.size() - ExtInodeField::kBlockBytes), true, found);
        }
        addFolderNames(folder, found);
        return;
    }
    const std::uint64_t blocks = std::min(ceilDiv(inode.size, sb.blockSize), m_directoryBlocksLeft);
    m_directoryBlocksLeft -= blocks;
    const bool indexed = inode.flags & ExtInodeField::kIndexFlag;
    std::vector<std::uint8_t> data;
    mapBlocks(inode, blocks, [&](const Run& run) {
        if (run.uninitialised) return true;
        for (std::uint64_t done = 0; done < run.count;) {
            const std::uint64_t n = std::min<std::uint64_t>(run.count - done, std::max<std::uint64_t>(1, kPieceBytes / sb.blockSize));
            if (run.physical + done + n > sb.blocksCount) return true;
            data.resize(static_cast<std::size_t>(n * sb.blockSize));
            // A block that cannot be read holds no names; the next ones may.
            if (readVolume((run.physical + done) * sb.blockSize, data.data(), data.size())) {
                for (std::uint64_t b = 0; b < n; ++b) {
                    const bool indexRoot = indexed && run.logical + done + b == 0;
                    parseDirectoryBytes(ByteView(data.data() + b * sb.blockSize, sb.blockSize), !indexRoot, found);
                }
            }
            done += n;
        }
        return !checkpoint.stopRequested();
    }, nullptr);
    addFolderNames(folder, found);
}

void ext2Class::listQueued() {
    const ExtSuperblock& sb = *superblock;
    for (std::size_t next = 0; next < m_queue.size(); ++next) {
        if (!checkpoint.proceed(static_cast<std::int64_t>(m_foldersRead))) break;
        const std::int32_t folder = m_queue[next];
        if (m_foldersRead++ % 256 == 0)
            status("parsing inode entry " + unsignedText(entries[std::size_t(folder)].inodeNumber()) + "  of " +
                   unsignedText(sb.inodesCount) + " ");
        readDirectory(folder);
    }
    m_queue.clear();
}

bool ext2Class::parseDirectories() {
    entries.clear();
    m_forest.clear();
    m_listedFolders.clear();
    m_queue.clear();
    m_deferred.clear();
    m_foldersRead = 0;
    if (!superblock) return false;
    const ExtSuperblock& sb = *superblock;
    // Directories never take more blocks than the disk holds of the volume.
    m_directoryBlocksLeft = std::min<std::uint64_t>(sb.blocksCount, ceilDiv(m_diskLeft, sb.blockSize));
    m_progress.setRange(0, static_cast<std::int64_t>(m_inodes.size()));

    ExtEntry root;
    root.name = m_options.rootName;
    root.key = kRootInode - 1;
    root.folder = true;
    addEntry(std::move(root));
    entries[0].mode = ExtInodeField::kDirectory | (entries[0].mode & 0xFFF);
    claimFolder(0);
    // The live tree first, so that a deleted name of a directory (a rename
    // leaves one) never takes the place of its live one; then what lies
    // below deleted directories that are not listed yet.
    listQueued();
    for (std::size_t d = 0; d < m_deferred.size() && !checkpoint.stopRequested(); ++d) {
        claimFolder(m_deferred[d]);
        listQueued();
    }
    m_deferred.clear();
    status("parsed inode entry " + unsignedText(sb.inodesCount) + "  of " + unsignedText(sb.inodesCount) + " ");
    return !m_inodes.empty();
}

void ext2Class::buildEntryMap() {
    status("clearing vector....");
    if (!superblock || entries.empty() || checkpoint.stopRequested()) return;
    const ExtSuperblock& sb = *superblock;
    // Inodes in use that no live name reaches (their directory was damaged or
    // lost): directories first, so their contents are listed below them.
    std::int32_t orphans = -1;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < m_inodes.size() && !checkpoint.stopRequested(); ++i) {
            const ExtInode& inode = m_inodes[i];
            const bool directory = inode.type() == ExtInodeField::kDirectory;
            if (m_named[i] || !inode.inUse() || m_inodeNumbers[i] < sb.firstInode || directory != (pass == 0)) continue;
            if (directory && m_listedFolders.count(m_inodeNumbers[i])) continue;
            if (orphans < 0) {
                ExtEntry folder;
                folder.name = kOrphanFolderName;
                folder.key = UINT32_MAX;
                folder.parent = 0;
                folder.folder = true;
                folder.mode = ExtInodeField::kDirectory;
                orphans = addEntry(std::move(folder));
                if (orphans < 0) return;
            }
            ExtEntry entry;
            entry.name = std::string(directory ? "OrphanDir-" : "OrphanFile-") + unsignedText(m_inodeNumbers[i]);
            entry.key = m_inodeNumbers[i] - 1;
            entry.parent = orphans;
            entry.folder = directory;
            const std::int32_t added = addEntry(std::move(entry));
            if (added < 0) return;
            if (directory) {
                claimFolder(added);
                listQueued();
            }
        }
    }
}

} // namespace imagrex
