/*
 * Reads an ext2/3/4 volume into a flat list of entries. scan() runs its steps in a fixed order,
 * and each step rests on state the step before left behind. The superblock and the offset it was
 * found at place the group descriptor table. The descriptors locate the inode tables, whose
 * decoded inodes fill m_inodes and m_inodeIndex. Entries added afterwards through addEntry look
 * those inodes up, and linkEntries turns their parent indexes into the forest that children() and
 * fillRootLevel() read.
 */
#include "fs/ext/ext2Class.h"

#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/Volume.h"

#include <algorithm>
#include <utility>

namespace imagrex {

namespace {

// Superblock copies are looked for in these groups when the first one is damaged.
constexpr std::uint32_t kBackupGroups[] = {1, 3, 5, 7, 9, 25, 27, 49};

UnixTime unixTimeOf(const ExtTime& t) { return {t.seconds, t.nanoseconds}; }

} // namespace

ext2Class::ext2Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
                     TreeSink* tree)
    : VolumeReader(volume, options, progress, tree) {
}

ext2Class::~ext2Class() = default;



// A superblock must have been found before this is called. The buffer is always resized to one
// block, so on a block past the block count or a failed read the caller still gets a full,
// zero-filled buffer together with false.
bool ext2Class::readBlock(std::uint64_t block, std::vector<std::uint8_t>& buffer) const {
    buffer.resize(superblock->blockSize);
    if (block >= superblock->blocksCount || !readVolume(block * superblock->blockSize, buffer.data(), buffer.size())) {
        std::fill(buffer.begin(), buffer.end(), 0);
        return false;
    }
    return true;
}

// Clears what an earlier scan left, so scan() can run again on the same reader.
bool ext2Class::openVolume() {
    entries.clear();
    m_forest.clear();
    m_diskLeft = m_volume.size();
    volumeBytes = m_volume.lengthFor(0);
    addRootItem(0, false);
    return true;
}

bool ext2Class::findSuperblock() {
    superblock.reset();
    std::array<std::uint8_t, ExtSuper::kBytes> bytes{};
    // tryAt keeps a decoded copy only where its own fields place it: group 0 at byte 1024,
    // otherwise at (group × blocks per group + first data block) × block size. For example, group
    // 1 with 8192 blocks of 1 KiB and first data block 1 gives 8193 × 1024 = 8389632.
    auto tryAt = [&](std::uint64_t offset) {
        if (offset + bytes.size() > volumeBytes || !readVolume(offset, bytes.data(), bytes.size())) return false;
        std::optional<ExtSuperblock> sb = decodeExtSuperblock(ByteView(bytes.data(), bytes.size()));
        if (!sb) return false;
        // A copy is taken only where its own geometry puts it.
        const std::uint64_t expected =
            sb->groupNumber == 0 ? 1024
                                 : (std::uint64_t(sb->groupNumber) * sb->blocksPerGroup + sb->firstDataBlock) * sb->blockSize;
        if (expected != offset) return false;
        // The offset is kept because the descriptor table is read from the block after this copy.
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
            // Default geometry puts group g at g × 8 × block size blocks, plus the leading block
            // of 1 KiB volumes. With 4 KiB blocks, group 1 lies at block 32768, which is byte
            // 134217728.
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
    // The counts are clamped in place, so every later step sees them. For example, 1 GiB of disk
    // with 32768 blocks of 4 KiB per group gives 128 MiB per group and room for 8 + 1 = 9 groups,
    // so a claim of 1000 groups becomes 9.
    if (sb.groupCount > groupsOnDisk) {
        sb.groupCount = static_cast<std::uint32_t>(groupsOnDisk);
        sb.inodesCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(sb.inodesCount, groupsOnDisk * sb.inodesPerGroup));
    }
    // The table follows the superblock's own block: block 2 with 1 KiB blocks, else block 1.
    const std::uint64_t tableBlock =
        superblockOffset == 1024 ? std::uint64_t(sb.firstDataBlock) + 1 : superblockOffset / sb.blockSize + 1;
    // For a backup copy at byte 134217728 with 4 KiB blocks, the copy is block 32768 and the table
    // starts in block 32769.
    const std::uint64_t length = std::uint64_t(sb.groupCount) * sb.descSize;
    const std::uint64_t at = tableBlock * sb.blockSize;
    // length is tested first so that m_diskLeft - length cannot wrap.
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
        // A stop from the checkpoint ends the loop, but the method still returns true with the
        // inodes read so far.
        if (!checkpoint.proceed(g)) break;
        if (g % 64 == 0 || g + 1 == sb.groupCount)
            status("parsing group " + unsignedText(g + 1) + "  of " + unsignedText(sb.groupCount) + " ");
        const ExtGroupDescriptor gd =
            decodeExtGroupDescriptor(ByteView(m_descriptors.data() + std::size_t(g) * sb.descSize, sb.descSize));
        std::uint64_t slots = sb.inodesPerGroup;
        const std::uint64_t firstInode = std::uint64_t(g) * sb.inodesPerGroup + 1;
        // Later groups start even further past the inode count. The last group is cut short: 2000
        // inodes with 1024 per group leave group 1, which starts at inode 1025, with 976 slots.
        if (firstInode > sb.inodesCount) break;
        slots = std::min<std::uint64_t>(slots, sb.inodesCount - firstInode + 1);
        // Groups whose inode slots were never used hold nothing to read.
        if (sb.hasGroupChecksums()) {
            if (gd.flags & ExtGroup::kInodeUninit) continue;
            // The unused slots lie at the table's end, so they come off the count. The min keeps a
            // damaged count from wrapping it.
            slots -= std::min<std::uint64_t>(slots, gd.itableUnused);
        }
        if (slots == 0 || gd.inodeTable == 0 || gd.inodeTable >= sb.blocksCount) continue;
        const std::uint64_t bytes = slots * sb.inodeSize;
        // Tables that together exceed the volume mean damaged descriptors, so the remaining groups
        // are dropped.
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
                // The number follows from the slot's byte position: with 256-byte inodes, byte
                // 1024 of group 0 is inode 5.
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
    // The group is key / inodes per group and the slot is the remainder. Key 2500 with 1024 per
    // group gives group 2, slot 452. For groups collectInodes skipped, the table block recorded is
    // 0.
    if (const ExtSuperblock* sb = superblock ? &*superblock : nullptr; sb && entry.key / sb->inodesPerGroup < m_inodeTables.size()) {
        entry.inodeTableBlock = m_inodeTables[entry.key / sb->inodesPerGroup];
        entry.inodeSlot = entry.key % sb->inodesPerGroup;
    }
    // The inode is matched by inodeNumber(), not by key. Deleted names never mark an inode as
    // named.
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
    // Folders, entries without an inode and entries writable() refuses get size 0.
    added.size = !added.folder && inode && writable(added) ? inode->size : 0;
    return static_cast<std::int32_t>(entries.size() - 1);
}

const ExtInode* ext2Class::inodeOf(const ExtEntry& entry) const {
    return entry.inode >= 0 && std::size_t(entry.inode) < m_inodes.size() ? &m_inodes[std::size_t(entry.inode)] : nullptr;
}

bool ext2Class::linkEntries() {
    status("Maintaining Parent Child....");
    m_progress.setRange(0, static_cast<std::int64_t>(entries.size()));
    // Parents always come first: a link to a later entry (or the entry
    // itself) is damage and hangs the entry nowhere. Siblings keep the order
    // their names were found in.
    m_forest.link(entries.size(), [&](EntryForest::Index i) {
        if (i % 4096 == 0) checkpoint.report(i);
        const std::int32_t p = entries[std::size_t(i)].parent;
        return p >= 0 && p < i ? EntryForest::Index(p) : EntryForest::kNone;
    });
    checkpoint.report(static_cast<std::int64_t>(entries.size()));
    return true;
}

std::vector<std::int32_t> ext2Class::children(std::int32_t index) const {
    return m_forest.children<std::int32_t>(index);
}

void ext2Class::fillRootLevel() {
    status("filling root entries in  tree....");
    if (!m_tree || entries.empty()) return;
    // Only the top level goes into the tree here, and each item carries its entry index.
    for (std::int32_t child : children(0)) {
        const ExtEntry& e = entries[std::size_t(child)];
        m_tree->insertItem(rootItem, e.name, e.folder, child, e.deleted);
    }
    m_tree->expandItem(rootItem);
}

bool ext2Class::scan() {
    openVolume();
    // Only a missing volume, superblock or descriptor table fails the scan. The later steps'
    // results are not checked.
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
        // The inode's ctime fills the created text. Without an inode, only the attributes are set.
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
    // The order is ctime, atime, mtime. An entry without an inode gets three empty strings.
    return {unixIsoText(unixTimeOf(inode->ctime)), unixIsoText(unixTimeOf(inode->atime)),
            unixIsoText(unixTimeOf(inode->mtime))};
}

EntryInstants ext2Class::entryInstants(std::int32_t index) const {
    EntryInstants times;
    // Only the accessed and modified instants are filled. A bad index or a missing inode leaves
    // them at their defaults.
    if (index < 0 || std::size_t(index) >= entries.size()) return times;
    if (const ExtInode* inode = inodeOf(entries[std::size_t(index)])) {
        times.accessed = unixTimeOf(inode->atime);
        times.modified = unixTimeOf(inode->mtime);
    }
    return times;
}

} // namespace imagrex
