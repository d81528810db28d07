// The ext reader's data step: which entries a save writes, a file's block
// map (extent tree or block pointers) as runs of blocks, and the file's data
// handed on through those runs.

#include "fs/ext/ext2Class.h"

#include "core/Volume.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace imagrex {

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
    return out.result(checkpoint.stopRequested(), length);
}

} // namespace imagrex
