#include "fs/ext/ext2Class.h"

#include "core/NumberText.h"
#include "core/OutputFile.h"
#include "core/ProgressSink.h"
#include "core/Volume.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

namespace imagrex {

namespace {

constexpr std::uint32_t kRootInode = 2;
constexpr const char* kOrphanFolderName = "ORPHAN_ENTRY";
// Data and inode tables are read in pieces of at most this many bytes.
constexpr std::uint64_t kPieceBytes = 4u << 20;
// Superblock copies are looked for in these groups when the first one is damaged.
constexpr std::uint32_t kBackupGroups[] = {1, 3, 5, 7, 9, 25, 27, 49};

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

UnixTime unixTimeOf(const ExtTime& t) { return {t.seconds, t.nanoseconds}; }

// The mode a directory entry's file type stands for, when its inode is gone.
std::uint16_t modeOfFileType(std::uint8_t type) {
    static constexpr std::uint16_t kModes[] = {0, ExtInodeField::kRegular, ExtInodeField::kDirectory,
                                               ExtInodeField::kCharDevice, ExtInodeField::kBlockDevice,
                                               ExtInodeField::kFifo, ExtInodeField::kSocket, ExtInodeField::kSymlink};
    return type < 8 ? kModes[type] : 0;
}

} // namespace

ext2Class::ext2Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
                     TreeSink* tree)
    : VolumeReader(volume, options, progress, tree) {
}

ext2Class::~ext2Class() = default;



bool ext2Class::readBlock(std::uint64_t block, std::vector<std::uint8_t>& buffer) const {
    buffer.resize(superblock->blockSize);
    if (block >= superblock->blocksCount || !readVolume(block * superblock->blockSize, buffer.data(), buffer.size())) {
        std::fill(buffer.begin(), buffer.end(), 0);
        return false;
    }
    return true;
}

bool ext2Class::openVolume() {
    entries.clear();
    m_diskLeft = m_volume.size();
    volumeBytes = m_volume.lengthFor(0);
    addRootItem(0, false);
    return true;
}

bool ext2Class::findSuperblock() {
    superblock.reset();
    std::array<std::uint8_t, ExtSuper::kBytes> bytes{};
    auto tryAt = [&](std::uint64_t offset) {
        if (offset + bytes.size() > volumeBytes || !readVolume(offset, bytes.data(), bytes.size())) return false;
        std::optional<ExtSuperblock> sb = decodeExtSuperblock(ByteView(bytes.data(), bytes.size()));
        if (!sb) return false;
        // A copy is taken only where its own geometry puts it.
        const std::uint64_t expected =
            sb->groupNumber == 0 ? 1024
                                 : (std::uint64_t(sb->groupNumber) * sb->blocksPerGroup + sb->firstDataBlock) * sb->blockSize;
        if (expected != offset) return false;
        superblock = sb;
        superblockOffset = offset;
        return true;
    };
    if (tryAt(1024)) return true;
    // The first copy is damaged: the copies in the first sparse groups, for
    // every block size with the default blocks per group.
    for (std::uint32_t log = 0; log <= 6; ++log) {
        const std::uint64_t blockSize = 1024u << log;
        for (std::uint32_t group : kBackupGroups) {
            if (!checkpoint.proceed()) return false;
            if (tryAt((group * 8 * blockSize + (log == 0 ? 1 : 0)) * blockSize)) return true;
        }
    }
    return false;
}

bool ext2Class::readGroupDescriptorTable() {
    m_descriptors.clear();
    if (!superblock) return false;
    ExtSuperblock& sb = *superblock;
    // Groups that start past the end of the disk hold nothing that can be
    // read: a damaged block count must not make the table huge.
    const std::uint64_t groupBytes = std::uint64_t(sb.blocksPerGroup) * sb.blockSize;
    const std::uint64_t groupsOnDisk = ceilDiv(m_diskLeft, groupBytes) + 1;
    if (sb.groupCount > groupsOnDisk) {
        sb.groupCount = static_cast<std::uint32_t>(groupsOnDisk);
        sb.inodesCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(sb.inodesCount, groupsOnDisk * sb.inodesPerGroup));
    }
    // The table follows the superblock's own block: block 2 with 1 KiB blocks, else block 1.
    const std::uint64_t tableBlock =
        superblockOffset == 1024 ? std::uint64_t(sb.firstDataBlock) + 1 : superblockOffset / sb.blockSize + 1;
    const std::uint64_t length = std::uint64_t(sb.groupCount) * sb.descSize;
    const std::uint64_t at = tableBlock * sb.blockSize;
    if (length > m_diskLeft || at > m_diskLeft - length) return false;
    m_descriptors.resize(static_cast<std::size_t>(length));
    if (!readVolume(at, m_descriptors.data(), m_descriptors.size())) {
        m_descriptors.clear();
        return false;
    }
    return true;
}

bool ext2Class::collectInodes() {
    m_inodes.clear();
    m_inodeNumbers.clear();
    m_inodeIndex.clear();
    m_inodeTables.assign(superblock ? superblock->groupCount : 0, 0);
    if (!superblock || m_descriptors.empty()) return false;
    const ExtSuperblock& sb = *superblock;
    // Inode tables never overlap: together they are smaller than the volume.
    std::uint64_t budget = std::min<std::uint64_t>(m_diskLeft, sb.blocksCount * sb.blockSize);
    std::vector<std::uint8_t> table;
    m_progress.setRange(0, sb.groupCount);
    for (std::uint32_t g = 0; g < sb.groupCount; ++g) {
        if (!checkpoint.proceed(g)) break;
        if (g % 64 == 0 || g + 1 == sb.groupCount)
            status("parsing group " + unsignedText(g + 1) + "  of " + unsignedText(sb.groupCount) + " ");
        const ExtGroupDescriptor gd =
            decodeExtGroupDescriptor(ByteView(m_descriptors.data() + std::size_t(g) * sb.descSize, sb.descSize));
        std::uint64_t slots = sb.inodesPerGroup;
        const std::uint64_t firstInode = std::uint64_t(g) * sb.inodesPerGroup + 1;
        if (firstInode > sb.inodesCount) break;
        slots = std::min<std::uint64_t>(slots, sb.inodesCount - firstInode + 1);
        // Groups whose inode slots were never used hold nothing to read.
        if (sb.hasGroupChecksums()) {
            if (gd.flags & ExtGroup::kInodeUninit) continue;
            slots -= std::min<std::uint64_t>(slots, gd.itableUnused);
        }
        if (slots == 0 || gd.inodeTable == 0 || gd.inodeTable >= sb.blocksCount) continue;
        const std::uint64_t bytes = slots * sb.inodeSize;
        if (bytes > budget) break;
        budget -= bytes;
        m_inodeTables[g] = gd.inodeTable;
        for (std::uint64_t done = 0; done < bytes;) {
            const std::size_t piece = static_cast<std::size_t>(std::min(kPieceBytes, bytes - done));
            table.resize(piece);
            const bool read = readVolume(gd.inodeTable * sb.blockSize + done, table.data(), piece);
            for (std::size_t at = 0; read && at + sb.inodeSize <= piece; at += sb.inodeSize) {
                std::optional<ExtInode> inode = decodeExtInode(ByteView(table.data() + at, sb.inodeSize), sb.hasInlineData());
                if (!inode) continue;
                const std::uint32_t number = static_cast<std::uint32_t>(firstInode + (done + at) / sb.inodeSize);
                m_inodeIndex.emplace(number, static_cast<std::int32_t>(m_inodes.size()));
                m_inodeNumbers.push_back(number);
                m_inodes.push_back(std::move(*inode));
            }
            done += piece;
        }
    }
    m_named.assign(m_inodes.size(), false);
    return true;
}

std::int32_t ext2Class::addEntry(ExtEntry entry) {
    if (entries.size() >= std::size_t(INT32_MAX)) return -1;
    if (const ExtSuperblock* sb = superblock ? &*superblock : nullptr; sb && entry.key / sb->inodesPerGroup < m_inodeTables.size()) {
        entry.inodeTableBlock = m_inodeTables[entry.key / sb->inodesPerGroup];
        entry.inodeSlot = entry.key % sb->inodesPerGroup;
    }
    auto at = m_inodeIndex.find(entry.inodeNumber());
    if (at != m_inodeIndex.end()) {
        entry.inode = at->second;
        const ExtInode& inode = m_inodes[std::size_t(at->second)];
        entry.mode = inode.mode;
        if (!entry.deleted) m_named[std::size_t(at->second)] = true;
    }
    entries.push_back(std::move(entry));
    ExtEntry& added = entries.back();
    const ExtInode* inode = inodeOf(added);
    added.size = !added.folder && inode && writable(added) ? inode->size : 0;
    return static_cast<std::int32_t>(entries.size() - 1);
}

const ExtInode* ext2Class::inodeOf(const ExtEntry& entry) const {
    return entry.inode >= 0 && std::size_t(entry.inode) < m_inodes.size() ? &m_inodes[std::size_t(entry.inode)] : nullptr;
}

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

bool ext2Class::linkEntries() {
    status("Maintaining Parent Child....");
    m_progress.setRange(0, static_cast<std::int64_t>(entries.size()));
    std::vector<std::int32_t> last(entries.size(), -1);
    for (ExtEntry& e : entries) e.firstChild = e.nextSibling = -1;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (i % 4096 == 0) checkpoint.report(static_cast<std::int64_t>(i));
        const std::int32_t p = entries[i].parent;
        if (p < 0 || std::size_t(p) >= i) continue; // parents always come first
        if (entries[std::size_t(p)].firstChild < 0) entries[std::size_t(p)].firstChild = static_cast<std::int32_t>(i);
        else entries[std::size_t(last[std::size_t(p)])].nextSibling = static_cast<std::int32_t>(i);
        last[std::size_t(p)] = static_cast<std::int32_t>(i);
    }
    checkpoint.report(static_cast<std::int64_t>(entries.size()));
    return true;
}

std::vector<std::int32_t> ext2Class::children(std::int32_t index) const {
    std::vector<std::int32_t> list;
    if (index < 0 || std::size_t(index) >= entries.size()) return list;
    for (std::int32_t c = entries[std::size_t(index)].firstChild; c > 0 && std::size_t(c) < entries.size();
         c = entries[std::size_t(c)].nextSibling) {
        list.push_back(c);
        if (list.size() > entries.size()) break;
    }
    return list;
}

void ext2Class::fillRootLevel() {
    status("filling root entries in  tree....");
    if (!m_tree || entries.empty()) return;
    for (std::int32_t child : children(0)) {
        const ExtEntry& e = entries[std::size_t(child)];
        m_tree->insertItem(rootItem, e.name, e.folder, child, e.deleted);
    }
    m_tree->expandItem(rootItem);
}

bool ext2Class::scan() {
    openVolume();
    if (volumeBytes == 0 || !findSuperblock() || !readGroupDescriptorTable()) return false;
    collectInodes();
    parseDirectories();
    buildEntryMap();
    linkEntries();
    fillRootLevel();
    return true;
}

EntryTimes ext2Class::formatEntryTexts(const ExtEntry& entry) const {
    EntryTimes texts;
    if (const ExtInode* inode = inodeOf(entry)) {
        texts.created = unixTimeText(unixTimeOf(inode->ctime));
        texts.accessed = unixTimeText(unixTimeOf(inode->atime));
        texts.modified = unixTimeText(unixTimeOf(inode->mtime));
    }
    texts.attributes = extPermissionText(entry.mode);
    return texts;
}

std::string ext2Class::formatSizeText(const ExtEntry& entry) const {
    return imagrex::formatSizeText(static_cast<std::int64_t>(std::min<std::uint64_t>(savedLength(entry), INT64_MAX)));
}

std::array<std::string, 3> ext2Class::instantTexts(const ExtEntry& entry) const {
    const ExtInode* inode = inodeOf(entry);
    if (!inode) return {};
    return {unixIsoText(unixTimeOf(inode->ctime)), unixIsoText(unixTimeOf(inode->atime)),
            unixIsoText(unixTimeOf(inode->mtime))};
}

EntryInstants ext2Class::entryInstants(std::int32_t index) const {
    EntryInstants times;
    if (index < 0 || std::size_t(index) >= entries.size()) return times;
    if (const ExtInode* inode = inodeOf(entries[std::size_t(index)])) {
        times.accessed = unixTimeOf(inode->atime);
        times.modified = unixTimeOf(inode->mtime);
    }
    return times;
}

bool ext2Class::writable(const ExtEntry& entry) const { return !entry.folder && notWrittenReason(entry).empty(); }

std::string ext2Class::notWrittenReason(const ExtEntry& entry) const {
    switch (entry.mode & ExtInodeField::kTypeMask) {
    case ExtInodeField::kCharDevice: return "not written: a character device";
    case ExtInodeField::kBlockDevice: return "not written: a block device";
    case ExtInodeField::kFifo: return "not written: a FIFO";
    case ExtInodeField::kSocket: return "not written: a socket";
    default: return {};
    }
}

std::uint64_t ext2Class::savedLength(const ExtEntry& entry) const {
    if (entry.folder || !writable(entry)) return 0;
    const ExtInode* inode = inodeOf(entry);
    if (!inode) return 0;
    // A deleted inode whose blocks were freed with it keeps nothing to save.
    if (entry.deleted && !inode->inUse() && !inode->mapsData() && !inode->fastSymlink(superblock->blockSize)) return 0;
    return entry.size;
}

void ext2Class::mapBlocks(const ExtInode& inode, std::uint64_t limit, const std::function<bool(const Run&)>& take,
                          SaveOutput* out) const {
    if (!superblock || limit == 0) return;
    if (inode.usesExtents()) mapExtents(inode, limit, take, out);
    else mapBlockPointers(inode, limit, take, out);
}

void ext2Class::mapExtents(const ExtInode& inode, std::uint64_t limit, const std::function<bool(const Run&)>& take,
                           SaveOutput* out) const {
    const ExtSuperblock& sb = *superblock;
    std::vector<ExtExtentNode::Leaf> leaves;
    // Each node block is read once: a tree that names a block twice is damaged.
    std::unordered_set<std::uint64_t> visited;
    bool damaged = false;
    std::vector<std::uint8_t> block;
    std::function<void(ByteView, int)> walk = [&](ByteView bytes, int depth) {
        std::optional<ExtExtentNode> node = decodeExtExtentNode(bytes);
        if (!node || (depth >= 0 && node->depth != depth)) {
            damaged = true;
            return;
        }
        if (node->depth == 0) {
            for (const ExtExtentNode::Leaf& leaf : node->leaves)
                if (leaf.logical < limit && leaf.length > 0) leaves.push_back(leaf);
            return;
        }
        for (const ExtExtentNode::Index& index : node->indexes) {
            if (index.logical >= limit) break;
            if (index.child >= sb.blocksCount || !visited.insert(index.child).second || visited.size() > sb.blocksCount) {
                damaged = true;
                continue;
            }
            if (!readBlock(index.child, block)) {
                damaged = true;
                continue;
            }
            std::vector<std::uint8_t> child = block;
            walk(ByteView(child.data(), child.size()), node->depth - 1);
        }
    };
    walk(ByteView(inode.block.data(), inode.block.size()), -1);
    if (damaged && out) out->markDamaged("its extent tree is damaged; what it does not map was written as zeros");
    std::stable_sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.logical < b.logical; });
    std::uint64_t next = 0;
    for (const ExtExtentNode::Leaf& leaf : leaves) {
        Run run{leaf.logical, leaf.physical, leaf.length, leaf.uninitialised};
        if (run.logical < next) { // overlaps the one before: only the rest counts
            const std::uint64_t skip = next - run.logical;
            if (skip >= run.count) continue;
            run.logical += skip;
            run.physical += skip;
            run.count -= skip;
        }
        run.count = std::min(run.count, limit - run.logical);
        next = run.logical + run.count;
        if (!take(run)) return;
        if (next >= limit) return;
    }
}

void ext2Class::mapBlockPointers(const ExtInode& inode, std::uint64_t limit, const std::function<bool(const Run&)>& take,
                                 SaveOutput* out) const {
    const ExtSuperblock& sb = *superblock;
    const std::uint64_t perBlock = sb.blockSize / 4;
    ByteView area(inode.block.data(), inode.block.size());
    std::unordered_set<std::uint64_t> visited;
    bool damaged = false;
    bool go = true;
    Run pending;
    auto emit = [&](std::uint64_t logical, std::uint64_t physical) {
        if (pending.count > 0 && logical == pending.logical + pending.count && physical == pending.physical + pending.count) {
            ++pending.count;
            return;
        }
        if (pending.count > 0) go = take(pending);
        pending = Run{logical, physical, 1, false};
    };
    // level 1: pointer names a block of data pointers; 2 and 3: of pointers one level down.
    std::function<void(std::uint64_t, int, std::uint64_t)> indirect = [&](std::uint64_t pointer, int level, std::uint64_t base) {
        if (pointer >= sb.blocksCount || !visited.insert(pointer).second) {
            damaged = true;
            return;
        }
        std::vector<std::uint8_t> block;
        if (!readBlock(pointer, block)) {
            damaged = true;
            return;
        }
        std::uint64_t span = 1;
        for (int l = 1; l < level; ++l) span *= perBlock;
        for (std::uint64_t i = 0; i < perBlock && go; ++i) {
            const std::uint64_t logical = base + i * span;
            if (logical >= limit) break;
            const std::uint32_t value = loadLe32(block.data() + i * 4);
            if (value == 0) continue; // a hole
            if (level == 1) emit(logical, value);
            else indirect(value, level - 1, logical);
        }
    };
    for (std::uint64_t i = 0; i < 12 && i < limit && go; ++i)
        if (std::uint32_t value = *area.le32(i * 4)) emit(i, value);
    std::uint64_t base = 12, span = perBlock;
    // Each of the three indirect pointers, zero or not, covers its own range.
    for (int level = 1; level <= 3 && base < limit && go; ++level) {
        if (std::uint32_t pointer = *area.le32(std::size_t(11 + level) * 4)) indirect(pointer, level, base);
        base += span;
        span *= perBlock;
    }
    if (go && pending.count > 0) take(pending);
    if (damaged && out) out->markDamaged("a block of its block map lies outside the volume, repeats or cannot be read; what it maps was written as zeros");
}

void ext2Class::writeRuns(const ExtInode& inode, std::uint64_t length, SaveOutput& out) {
    const ExtSuperblock& sb = *superblock;
    std::uint64_t at = 0;
    bool outside = false, unreadable = false;
    // A file maps no more blocks than the volume holds.
    std::uint64_t blocksLeft = sb.blocksCount;
    // Blocks past the end of the disk (a cut-off image) are not there to read.
    const std::uint64_t diskBlocks = ceilDiv(m_diskLeft, sb.blockSize);
    std::vector<std::uint8_t> buffer;
    mapBlocks(inode, ceilDiv(length, sb.blockSize), [&](const Run& run) {
        const std::uint64_t start = run.logical * sb.blockSize;
        if (start >= length) return false;
        if (start > at) out.put(nullptr, start - at); // a hole keeps its place
        at = start;
        const std::uint64_t bytes = std::min(run.count * sb.blockSize, length - at);
        const std::uint64_t blocks = ceilDiv(bytes, sb.blockSize);
        if (blocks > blocksLeft) {
            out.markDamaged("its block map names more blocks than the volume holds; the rest was written as zeros");
            return false;
        }
        blocksLeft -= blocks;
        if (run.uninitialised) {
            out.put(nullptr, bytes);
        } else if (run.physical >= sb.blocksCount || blocks > sb.blocksCount - run.physical ||
                   run.physical >= diskBlocks || blocks > diskBlocks - run.physical) {
            outside = true;
            out.put(nullptr, bytes);
        } else {
            for (std::uint64_t done = 0; done < bytes && !out.writeFailed;) {
                if (!checkpoint.proceed()) return false;
                const std::size_t piece = static_cast<std::size_t>(std::min(kPieceBytes, bytes - done));
                buffer.resize(piece);
                if (!readVolume(run.physical * sb.blockSize + done, buffer.data(), piece)) {
                    std::memset(buffer.data(), 0, piece);
                    unreadable = true;
                }
                out.put(buffer.data(), piece);
                done += piece;
            }
        }
        at += bytes;
        return !out.writeFailed && !checkpoint.stopRequested();
    }, &out);
    if (outside) out.markDamaged("a block of it lies outside the volume or the image and was written as zeros");
    if (unreadable) out.markDamaged("a block could not be read and was written as zeros");
    if (at < length && !out.writeFailed && !checkpoint.stopRequested()) out.put(nullptr, length - at);
}

FileWriteResult ext2Class::writeFileData(std::int32_t index, const ByteWriter& write) {
    FileWriteResult result;
    if (index <= 0 || std::size_t(index) >= entries.size() || !superblock) {
        result.reason = "no such entry";
        return result;
    }
    const ExtEntry& entry = entries[std::size_t(index)];
    if (entry.folder) {
        result.reason = "This is  " + entry.name + " directory .Please specify file names ";
        return result;
    }
    if (!writable(entry)) {
        result.outcome = FileOutcome::Skipped;
        result.reason = notWrittenReason(entry);
        return result;
    }
    SaveOutput out(write);
    const ExtInode* inode = inodeOf(entry);
    const std::uint64_t length = savedLength(entry);
    if (!inode) {
        out.markDamaged("its inode lies outside the inode tables that could be read; nothing of it was found");
    } else {
        if (entry.deleted && inode->inUse())
            out.markDamaged("its inode belongs to a file in use now; the data may not be its own");
        else if (entry.deleted && length == 0 && inode->size > 0)
            out.markDamaged("its blocks were freed with it; nothing of its data is left");
        if (inode->fastSymlink(superblock->blockSize)) {
            out.put(inode->block.data(), length);
        } else if (inode->hasInlineData() && superblock->hasInlineData()) {
            const std::uint64_t stored = std::min<std::uint64_t>(length, inode->inlineData.size());
            out.put(reinterpret_cast<const std::uint8_t*>(inode->inlineData.data()), stored);
            if (stored < length) {
                out.markDamaged("its inline data ends before its size; the rest was written as zeros");
                out.put(nullptr, length - stored);
            }
        } else {
            writeRuns(*inode, length, out);
        }
    }
    result.bytes = out.written;
    if (out.writeFailed) {
        result.outcome = FileOutcome::Failed;
        result.reason = "the output did not take the data";
        return result;
    }
    if (checkpoint.stopRequested() && out.written < length) {
        result.outcome = FileOutcome::Damaged;
        result.reason = "stopped before the end of the file";
        return result;
    }
    result.outcome = out.damaged ? FileOutcome::Damaged : FileOutcome::Ok;
    result.reason = out.damage;
    return result;
}

FileWriteResult ext2Class::saveFile(const std::string& outputPath, std::int32_t index) {
    if (index <= 0 || std::size_t(index) >= entries.size()) return {FileOutcome::Failed, "no such entry", 0};
    if (!writable(entries[std::size_t(index)])) return writeFileData(index, {});
    return writeNewFile(
        outputPath, [&](const ByteWriter& write) { return writeFileData(index, write); }, entryInstants(index));
}

} // namespace imagrex
