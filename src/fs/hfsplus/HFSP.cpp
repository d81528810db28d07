#include "fs/hfsplus/HFSP.h"

#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/SaveOutput.h"
#include "core/TextFormat.h"
#include "fs/hfsplus/Decmpfs.h"
#include "core/Volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

namespace imagrex {

namespace {

constexpr const char* kOrphanName = "ORPHAN_ENTRY";
constexpr const char* kPrivateDataName = "^^^^HFS+ Private Data"; // four NULs, shown as "^"
constexpr std::uint16_t kSignatureHfsPlus = 0x482B; // "H+"
constexpr std::uint16_t kSignatureHfsx = 0x4858;    // "HX"
// Data is read and handed on in pieces of at most this many bytes.
constexpr std::uint64_t kPieceBytes = 4u << 20;
// The Deep path reads the volume in pieces of this many bytes (plus one node).
constexpr std::uint64_t kScanBytes = 8u << 20;
// The catalog node size the Deep path assumes when the catalog's header node is gone.
constexpr std::uint16_t kDefaultNodeSize = 4096;
// Leaf nodes of more records than this are not taken by the Deep path.
constexpr std::uint16_t kMaxLeafRecords = 999;
constexpr std::uint8_t kDataFork = 0x00;
constexpr std::uint8_t kResourceFork = 0xFF;

std::string nodeText(const char* format, long long position) {
    char text[64];
    std::snprintf(text, sizeof text, format, position);
    return text;
}

bool usableBlockSize(std::uint32_t size) { return size >= 512 && (size & (size - 1)) == 0; }

} // namespace

HFSP::HFSP(const Volume& volume, const ReaderOptions& options, ProgressSink& progress, TreeSink* tree,
           Mode mode)
    : VolumeReader(volume, options, progress, tree), m_mode(mode) {
}



bool HFSP::openVolume() {
    addRootItem(-1, true);
    return true;
}

bool HFSP::readVolumeHeader(std::uint64_t offset) {
    headerAccepted = false;
    if (offset > UINT64_MAX - HfsVolumeHeader::kOffset ||
        !readVolume(offset + HfsVolumeHeader::kOffset, m_header.data(), m_header.size()))
        return false;
    ByteView header(m_header.data(), m_header.size());
    const std::uint16_t signature = *header.be16(HfsVolumeHeader::kSignature);
    if (signature != kSignatureHfsPlus && signature != kSignatureHfsx) return false;
    caseSensitive = signature == kSignatureHfsx;
    // A block size that is no power of two from 512 on counts as none.
    const std::uint32_t size = *header.be32(HfsVolumeHeader::kBlockSize);
    blockSize = usableBlockSize(size) ? size : 0;
    volumeBlocks = *header.be32(HfsVolumeHeader::kTotalBlocks);
    // The volume's length: the header's, else the volume list's; never past the disk.
    volumeBytes = std::uint64_t(volumeBlocks) * blockSize;
    volumeBytes = m_volume.lengthFor(volumeBytes);
    if (blockSize != 0) volumeBlocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(volumeBlocks, volumeBytes / blockSize));
    m_extentsFork = *readHfsFork(header, HfsVolumeHeader::kExtentsFork);
    m_catalogFork = *readHfsFork(header, HfsVolumeHeader::kCatalogFork);
    m_attributesFork = *readHfsFork(header, HfsVolumeHeader::kAttributesFork);
    m_allocationFork = *readHfsFork(header, HfsVolumeHeader::kAllocationFork);
    m_blockBitmap.reset();
    headerAccepted = true;
    return true;
}

std::vector<HfsExtent> HFSP::forkExtents(std::uint32_t fileId, std::uint8_t forkType, const HfsFork& fork) const {
    std::vector<HfsExtent> extents = fork.extents;
    std::uint64_t blocks = 0;
    for (const HfsExtent& e : extents) blocks += e.blockCount;
    // Each overflow record goes on where the blocks listed so far end, so the
    // walk moves forward and ends.
    while (blocks < fork.totalBlocks && blocks <= UINT32_MAX) {
        auto at = overflowExtents.find({fileId, forkType, static_cast<std::uint32_t>(blocks)});
        if (at == overflowExtents.end()) break;
        std::uint64_t added = 0;
        for (const HfsExtent& e : at->second) {
            extents.push_back(e);
            added += e.blockCount;
        }
        if (added == 0) break;
        blocks += added;
    }
    return extents;
}

std::uint64_t HFSP::forkBytes(const std::vector<HfsExtent>& extents) const {
    std::uint64_t bytes = 0;
    for (const HfsExtent& e : extents) bytes += std::uint64_t(e.blockCount) * blockSize;
    return bytes;
}

bool HFSP::readFork(const std::vector<HfsExtent>& extents, std::uint64_t offset, std::uint8_t* buffer,
                    std::size_t length) const {
    std::uint64_t fileAt = 0; // the file offset where the extent begins
    for (const HfsExtent& e : extents) {
        if (length == 0) break;
        const std::uint64_t extentBytes = std::uint64_t(e.blockCount) * blockSize;
        if (offset < fileAt + extentBytes) {
            const std::uint64_t within = offset - fileAt;
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, extentBytes - within));
            const std::uint64_t volumeAt = std::uint64_t(e.startBlock) * blockSize + within;
            if (volumeAt > volumeBytes || piece > volumeBytes - volumeAt || !readVolume(volumeAt, buffer, piece)) return false;
            buffer += piece;
            length -= piece;
            offset += piece;
        }
        fileAt += extentBytes;
    }
    return length == 0;
}

bool HFSP::readExtentsNodes() {
    if (blockSize == 0) return false;
    const std::vector<HfsExtent> extents = m_extentsFork.extents;
    auto read = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return readFork(extents, offset, buffer, length);
    };
    HfsBTree tree;
    // A volume without a usable extents overflow file is read without it.
    if (!tree.readHeader(read, std::min(forkBytes(extents), volumeBytes))) return true;
    struct Found {
        std::tuple<std::uint32_t, std::uint8_t, std::uint32_t> key;
        std::vector<HfsExtent> extents;
        std::uint32_t node;
    };
    std::vector<Found> found;
    m_progress.setRange(0, tree.totalNodes);
    const bool whole = tree.readNodes(read, checkpoint, [&](std::uint32_t number, ByteView node) {
        if (static_cast<std::int8_t>(*node.u8(HfsNode::kKind)) != HfsNode::kLeaf) return;
        // Key: key length (u16, 10), fork type (u8 at 2), file ID (u32 at 4),
        // start block (u32 at 8); eight extents follow at 12.
        for (const ByteView& record : hfsNodeRecords(node)) {
            if (record.be16(0) != std::optional<std::uint16_t>(10) || !record.contains(12, 64)) continue;
            found.push_back({{*record.be32(4), *record.u8(2), *record.be32(8)}, readHfsExtents(record, 12), number});
        }
    });
    // Records of the tree's own nodes first; those of free nodes fill in only what is missing.
    std::stable_sort(found.begin(), found.end(),
                     [&](const Found& a, const Found& b) { return tree.rank(a.node) > tree.rank(b.node); });
    for (Found& f : found) overflowExtents.emplace(f.key, std::move(f.extents));
    extentsNodes = tree.nodes();
    return whole || checkpoint.stopRequested();
}

void HFSP::addLeafRecords(ByteView node, std::uint64_t nodeByte, std::uint8_t rank, const std::function<void(bool)>& taken) {
    for (const ByteView& record : hfsNodeRecords(node))
        if (addCandidate(record, nodeByte, static_cast<std::size_t>(record.data() - node.data()), rank)) taken(false);
    // Deleted records: what a record's removal left behind the node's live
    // records, at even offsets as records are laid out. A dated folder or
    // file record whose key and body fit is taken.
    const ByteView free = hfsNodeFreeSpace(node);
    const std::size_t start = free.size() ? static_cast<std::size_t>(free.data() - node.data()) : 0;
    for (std::size_t at = (start + 1) & ~std::size_t(1); free.size() && at + HfsCatalog::kFolderSize < start + free.size();) {
        const ByteView rest = *free.sub(at - start, free.size() - (at - start));
        std::optional<HfsCatalogFields> f = parseHfsCatalogRecord(rest);
        if (!f || f->createDate == 0 || f->cnid == 1 ||
            std::size_t(*rest.be16(0)) != 6 + 2 * std::size_t(*rest.be16(6))) {
            at += 2;
            continue;
        }
        addCandidate(rest, nodeByte, at, 0);
        taken(true);
        at += 2 + *rest.be16(0) + (f->recordType == HfsCatalog::kFolder ? HfsCatalog::kFolderSize : HfsCatalog::kFileSize);
    }
}

bool HFSP::addCandidate(ByteView bytes, std::uint64_t nodeByte, std::size_t recordOffset, std::uint8_t rank) {
    std::optional<HfsCatalogFields> f = parseHfsCatalogRecord(bytes);
    if (!f || f->cnid == 1) return false;
    HfsEntryRecord r;
    r.recordType = f->recordType;
    r.parentId = f->parentId;
    r.cnid = f->cnid;
    r.name = std::move(f->name);
    r.nodeBlock = blockSize ? nodeByte / blockSize : 0;
    r.recordOffset = static_cast<std::uint32_t>(recordOffset);
    r.createDate = f->createDate;
    r.contentModDate = f->contentModDate;
    r.accessDate = f->accessDate;
    r.fileMode = f->fileMode;
    r.rank = rank;
    if (f->recordType == HfsCatalog::kFile) {
        r.totalBlocks = f->dataFork.totalBlocks;
        r.logicalSize = f->dataFork.logicalSize;
        r.extents = std::move(f->dataFork.extents);
        r.compressed = (f->ownerFlags & HfsCatalog::kCompressedFlag) != 0 && r.logicalSize == 0;
        if (r.compressed) r.resourceFork = std::move(f->resourceFork);
        if (f->fileType == HfsCatalog::kHardLinkType && f->creator == HfsCatalog::kHardLinkCreator) r.linkId = f->special;
    }
    m_candidates.push_back(std::move(r));
    return true;
}

bool HFSP::readCatalogNodes() {
    if (blockSize == 0) return false;
    m_catalogExtents = forkExtents(kHfsCatalogFileId, kDataFork, m_catalogFork);
    auto read = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return readFork(m_catalogExtents, offset, buffer, length);
    };
    HfsBTree tree;
    if (!tree.readHeader(read, std::min(forkBytes(m_catalogExtents), volumeBytes))) return false;
    nodeSize = tree.nodeSize;
    // The volume byte of each node's first byte, for the records' nodeBlock.
    auto nodeByte = [&](std::uint32_t number) {
        std::uint64_t offset = std::uint64_t(number) * nodeSize, fileAt = 0;
        for (const HfsExtent& e : m_catalogExtents) {
            const std::uint64_t bytes = std::uint64_t(e.blockCount) * blockSize;
            if (offset < fileAt + bytes) return std::uint64_t(e.startBlock) * blockSize + (offset - fileAt);
            fileAt += bytes;
        }
        return std::uint64_t(0);
    };
    // Each record's node, or none for a deleted record left in a node's free space.
    constexpr std::uint32_t kLeftover = 0xFFFFFFFF;
    std::vector<std::uint32_t> candidateNodes;
    m_progress.setRange(0, tree.totalNodes);
    tree.readNodes(read, checkpoint, [&](std::uint32_t number, ByteView node) {
        if (static_cast<std::int8_t>(*node.u8(HfsNode::kKind)) != HfsNode::kLeaf) return;
        addLeafRecords(node, nodeByte(number), 0, [&](bool leftover) { candidateNodes.push_back(leftover ? kLeftover : number); });
    });
    for (std::size_t i = 0; i < m_candidates.size() && i < candidateNodes.size(); ++i)
        m_candidates[i].rank = candidateNodes[i] == kLeftover ? 0 : tree.rank(candidateNodes[i]);
    catalogNodes = tree.nodes();
    if (m_mode == Mode::Deep) {
        // The Deep path takes the catalog's own nodes as read through its
        // extents (a node may straddle two of them), and notes where they lie
        // and whether the tree uses them for the nodes it finds elsewhere.
        for (std::uint32_t n = 0; n < tree.totalNodes; ++n) m_nodeRanks[nodeByte(n)] = tree.rank(n);
        for (HfsNodeInfo& info : catalogNodes) info.number = nodeByte(static_cast<std::uint32_t>(info.number));
        m_catalogRanked = true;
    }
    return true;
}

bool HFSP::scanLeafNodes() {
    if (blockSize == 0 || volumeBytes < blockSize) {
        status("BlockSize not valid .Aborting..");
        return false;
    }
    // The catalog, where it can still be read, gives its nodes and tells
    // which of them are in use.
    if (!readExtentsNodes()) return false;
    if (!readCatalogNodes()) nodeSize = kDefaultNodeSize;
    deep = true;
    // Nodes start at block boundaries, or at node boundaries inside a larger block.
    const std::uint64_t step = std::min<std::uint64_t>(blockSize, nodeSize);
    const std::uint64_t positions = volumeBytes / step;
    if (volumeBytes < nodeSize) {
        status("BlockSize not valid .Aborting..");
        return false;
    }
    m_progress.setRange(0, static_cast<std::int64_t>(positions));
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t start = 0; start + nodeSize <= volumeBytes; start += kScanBytes) {
        if (!checkpoint.proceed(static_cast<std::int64_t>(start / step))) break;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kScanBytes + nodeSize, volumeBytes - start));
        buffer.resize(length);
        if (!readVolume(start, buffer.data(), length)) continue;
        for (std::size_t at = 0; at < kScanBytes && at + nodeSize <= length; at += step) {
            ByteView node(buffer.data() + at, nodeSize);
            // A leaf node: kind -1, a height, record 0 right after the descriptor.
            const std::uint16_t count = *node.be16(HfsNode::kRecordCount);
            if (*node.u8(HfsNode::kKind) != 0xFF || *node.u8(HfsNode::kHeight) == 0 || count == 0 || count > kMaxLeafRecords ||
                *node.be16(nodeSize - 2) != HfsNode::kDescriptorSize)
                continue;
            const std::uint64_t volumeAt = start + at;
            // The catalog's own nodes were read already; a leaf node anywhere
            // else is no longer part of it.
            if (m_nodeRanks.count(volumeAt)) continue;
            const std::uint8_t rank = m_catalogRanked ? 0 : 1;
            const std::size_t before = m_candidates.size();
            addLeafRecords(node, volumeAt, rank, [](bool) {});
            if (m_candidates.size() > before)
                catalogNodes.push_back({volumeAt, HfsNode::kLeaf, *node.u8(HfsNode::kHeight), count, rank});
        }
    }
    checkpoint.report(static_cast<std::int64_t>(positions));
    return true;
}

void HFSP::collectRecords() {
    records.clear();
    // Records of the tree's own nodes first: a CNID found again in a free or
    // stale node keeps its live record.
    std::stable_sort(m_candidates.begin(), m_candidates.end(),
                     [](const HfsEntryRecord& a, const HfsEntryRecord& b) { return a.rank > b.rank; });
    for (HfsEntryRecord& r : m_candidates) {
        r.deleted = r.rank == 0;
        records.emplace(r.cnid, std::move(r));
    }
    m_candidates.clear();
    m_candidates.shrink_to_fit();
    m_nodeRanks.clear();
    resolveHardLinks();
}

void HFSP::readAttributesNodes() {
    std::unordered_set<std::uint32_t> compressed;
    for (const auto& [cnid, r] : records)
        if (r.compressed) compressed.insert(cnid);
    if (compressed.empty() || blockSize == 0) return;
    const std::vector<HfsExtent> extents = forkExtents(kHfsAttributesFileId, kDataFork, m_attributesFork);
    auto read = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        return readFork(extents, offset, buffer, length);
    };
    HfsBTree tree;
    if (!tree.readHeader(read, std::min(forkBytes(extents), volumeBytes))) return;
    struct Found {
        std::uint32_t cnid;
        std::vector<std::uint8_t> data;
        std::uint32_t node;
    };
    std::vector<Found> found;
    const std::string wanted = Decmpfs::kAttributeName;
    m_progress.setRange(0, tree.totalNodes);
    tree.readNodes(read, checkpoint, [&](std::uint32_t number, ByteView node) {
        if (static_cast<std::int8_t>(*node.u8(HfsNode::kKind)) != HfsNode::kLeaf) return;
        // Key: key length (u16), pad (u16), file ID (u32 at 4), start block
        // (u32 at 8), name length (u16 at 12), name (UTF-16BE from 14). An
        // inline record follows: type 0x10 (u32), 8 reserved bytes, size (u32
        // at 12), data from 16.
        for (const ByteView& record : hfsNodeRecords(node)) {
            auto keyLength = record.be16(0);
            auto fileId = record.be32(4);
            auto nameUnits = record.be16(12);
            if (!keyLength || !fileId || !nameUnits || !compressed.count(*fileId) || *nameUnits != wanted.size() ||
                14 + std::size_t(*nameUnits) * 2 > std::size_t(2) + *keyLength)
                continue;
            bool same = true;
            for (std::size_t i = 0; i < wanted.size() && same; ++i)
                same = record.be16(14 + 2 * i) == std::optional<std::uint16_t>(static_cast<unsigned char>(wanted[i]));
            const std::size_t body = std::size_t(2) + *keyLength;
            auto type = record.be32(body);
            auto size = record.be32(body + 12);
            if (!same || type != std::optional<std::uint32_t>(0x10) || !size) continue;
            auto data = record.sub(body + 16, *size);
            if (!data) continue;
            found.push_back({*fileId, std::vector<std::uint8_t>(data->data(), data->data() + data->size()), number});
        }
    });
    std::stable_sort(found.begin(), found.end(),
                     [&](const Found& a, const Found& b) { return tree.rank(a.node) > tree.rank(b.node); });
    for (Found& f : found) {
        if (m_decmpfs.count(f.cnid)) continue;
        auto header = readDecmpfsHeader(ByteView(f.data.data(), f.data.size()));
        if (!header) continue;
        HfsEntryRecord& r = records.at(f.cnid);
        r.compression = header->type;
        r.uncompressedSize = header->size;
        m_decmpfs.emplace(f.cnid, std::move(f.data));
    }
}

void HFSP::writeCompressed(const HfsEntryRecord& data, SaveOutput& out) {
    const std::uint64_t size = data.uncompressedSize;
    std::uint64_t given = 0;
    auto sink = [&](const std::uint8_t* bytes, std::size_t length) { out.put(bytes, length); };
    bool whole = true;
    auto attribute = m_decmpfs.find(data.cnid);
    const std::vector<std::uint8_t>& attr = attribute->second;
    const ByteView payload = ByteView(attr.data(), attr.size()).sub(Decmpfs::kHeaderSize, attr.size() - Decmpfs::kHeaderSize).value_or(ByteView());
    if (data.compression == Decmpfs::kInlineRaw) {
        given = std::min<std::uint64_t>(payload.size(), size);
        out.put(payload.data(), given);
        whole = given == payload.size();
    } else if (data.compression == Decmpfs::kInlineZlib) {
        DecmpfsInflated r = inflateDecmpfsChunk(payload, size, sink);
        given = r.given;
        whole = r.whole;
    } else {
        const auto stored = storedExtents(data);
        const std::vector<HfsExtent>& extents = stored.first;
        const std::uint64_t forkSize = stored.second;
        auto read = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
            return readFork(extents, offset, buffer, length);
        };
        auto blocks = readDecmpfsBlockTable(read, forkSize, size);
        if (!blocks) {
            out.markDamaged("the block table of its compressed data cannot be read; its data was written as zeros");
            whole = false;
        } else {
            std::vector<std::uint8_t> chunk;
            for (const DecmpfsBlock& block : *blocks) {
                if (!checkpoint.proceed() || out.writeFailed) break;
                chunk.resize(block.length);
                const std::uint64_t want = std::min<std::uint64_t>(Decmpfs::kBlockBytes, size - given);
                DecmpfsInflated r{};
                if (read(block.offset, chunk.data(), chunk.size()))
                    r = inflateDecmpfsChunk(ByteView(chunk.data(), chunk.size()), want, sink);
                // A block that does not unpack keeps its place as zeros.
                if (!r.whole || r.given != want) {
                    whole = false;
                    out.put(nullptr, want - r.given);
                }
                given += want;
            }
        }
    }
    if (!whole) out.markDamaged("some of its compressed data does not unpack; that part was written as zeros");
    if (given < size && !out.writeFailed && !checkpoint.stopRequested()) {
        if (whole) out.markDamaged("its compressed data ends before its size; the rest was written as zeros");
        out.put(nullptr, size - given);
    }
}

void HFSP::resolveHardLinks() {
    std::uint32_t privateFolder = 0;
    for (const auto& [cnid, r] : records)
        if (r.isFolder() && r.parentId == kHfsRootFolderId && r.name == kPrivateDataName && !r.deleted) privateFolder = cnid;
    std::unordered_map<std::string, std::uint32_t> inodes;
    if (privateFolder != 0)
        for (const auto& [cnid, r] : records)
            if (!r.isFolder() && r.parentId == privateFolder && r.linkId == 0) inodes.emplace(r.name, cnid);
    for (auto& [cnid, r] : records) {
        if (r.linkId == 0) continue;
        // The file holding the data is "iNode<link ID>" in the private folder.
        if (auto at = inodes.find("iNode" + unsignedText(r.linkId)); at != inodes.end()) {
            r.linkTarget = at->second;
        } else if (auto same = records.find(r.linkId);
                   same != records.end() && !same->second.isFolder() && same->second.linkId == 0) {
            r.linkTarget = r.linkId;
        }
    }
}

void HFSP::linkTree() {
    status("Maintaining Parent Child....");
    // The root folder anchors the first level even when its record was not found.
    if (records.find(kHfsRootFolderId) == records.end()) {
        HfsEntryRecord root;
        root.recordType = HfsCatalog::kFolder;
        root.parentId = 1;
        root.cnid = kHfsRootFolderId;
        records.emplace(kHfsRootFolderId, std::move(root));
    }
    if (orphanId != 0) records.erase(orphanId);
    orphanId = 0;
    m_cnids.clear();
    m_forest.clear();

    // Each record's place: its parent folder when the parent chain reaches the
    // root; else the topmost record of the chain (or the one that closes a
    // loop) goes under the orphan folder. A parent that is no folder never
    // holds a record, whether it was placed before or not.
    std::unordered_map<std::uint32_t, std::uint32_t> place;
    std::unordered_set<std::uint32_t> onPath;
    std::vector<std::uint32_t> path;
    bool orphans = false;
    constexpr std::uint32_t kOrphanPlace = 0;
    const std::int64_t count = static_cast<std::int64_t>(records.size());
    m_progress.setRange(0, count);
    std::int64_t index = 0;
    for (const auto& [cnid, record] : records) {
        if (index % 4096 == 0) {
            status("Maintaining Parent Child for record " + integerText(index) + " of " + integerText(count) + "....");
            m_progress.setPos(index);
        }
        ++index;
        if (cnid == kHfsRootFolderId || place.count(cnid)) continue;
        path.clear();
        onPath.clear();
        bool toOrphans = false;
        for (std::uint32_t at = cnid;;) {
            path.push_back(at);
            onPath.insert(at);
            const std::uint32_t parent = records.at(at).parentId;
            if (parent == kHfsRootFolderId) break;
            auto p = records.find(parent);
            if (p == records.end() || !p->second.isFolder() || onPath.count(parent)) {
                toOrphans = true;
                break;
            }
            if (place.count(parent)) break;
            at = parent;
        }
        for (std::uint32_t x : path) place[x] = records.at(x).parentId;
        if (toOrphans) {
            place[path.back()] = kOrphanPlace;
            orphans = true;
        }
    }
    m_progress.setPos(count);

    if (orphans) {
        const std::uint32_t largest = records.rbegin()->first;
        orphanId = largest + 1 < UINT32_MAX ? largest + 1 : 1;
        HfsEntryRecord orphan;
        orphan.recordType = HfsCatalog::kFolder;
        orphan.parentId = kHfsRootFolderId;
        orphan.cnid = orphanId;
        orphan.name = kOrphanName;
        records.emplace(orphanId, std::move(orphan));
        place[orphanId] = kHfsRootFolderId;
    }
    // Children come in ascending CNID order: the order the volume gave out
    // the IDs, which (until the IDs wrap round) is the order the files and
    // folders were made. The other readers list that way too: NTFS by record
    // number, FAT, exFAT and ext in the order of their folders' entries. The
    // orphan folder, numbered past every record (where the IDs leave room),
    // comes last among the root's children, as on NTFS.
    m_cnids.reserve(records.size());
    for (const auto& entry : records) m_cnids.push_back(entry.first);
    m_forest.link(m_cnids.size(), [&](EntryForest::Index entry) {
        const std::uint32_t cnid = m_cnids[std::size_t(entry)];
        if (cnid == kHfsRootFolderId) return EntryForest::kNone;
        const std::uint32_t parent = place[cnid];
        return indexOf(parent == kOrphanPlace ? orphanId : parent);
    });
}

EntryForest::Index HFSP::indexOf(std::uint32_t cnid) const {
    auto at = std::lower_bound(m_cnids.begin(), m_cnids.end(), cnid);
    return at != m_cnids.end() && *at == cnid ? EntryForest::Index(at - m_cnids.begin()) : EntryForest::kNone;
}

std::vector<std::uint32_t> HFSP::children(std::uint32_t cnid) const {
    std::vector<std::uint32_t> list;
    const HfsEntryRecord* folder = find(cnid);
    if (!folder || !folder->isFolder()) return list;
    m_forest.forEachChild(indexOf(cnid), [&](EntryForest::Index child) { list.push_back(m_cnids[std::size_t(child)]); });
    return list;
}

bool HFSP::hasChildren(std::uint32_t cnid) const {
    const HfsEntryRecord* folder = find(cnid);
    return folder && folder->isFolder() && m_forest.hasChildren(indexOf(cnid));
}

const HfsEntryRecord* HFSP::find(std::uint32_t cnid) const {
    auto at = records.find(cnid);
    return at == records.end() ? nullptr : &at->second;
}

void HFSP::fillTree() {
    const std::vector<std::uint32_t> top = children(kHfsRootFolderId);
    if (m_tree) {
        for (std::size_t i = 0; i < top.size(); ++i) {
            const HfsEntryRecord& r = records.at(top[i]);
            // The status names a record by its place in CNID order.
            if (i % 1024 == 0 || i + 1 == top.size())
                status(nodeText(r.isFolder() ? "found folder at Node %lld" : "found file at Node %lld", indexOf(top[i])));
            m_tree->insertItem(rootItem, r.name, r.isFolder(), top[i], r.deleted);
        }
        m_tree->expandItem(rootItem);
    }
}

bool HFSP::scan() {
    openVolume();
    bool read = readVolumeHeader(0);
    if (read) {
        if (m_mode == Mode::Standard) read = readExtentsNodes() && readCatalogNodes();
        else read = scanLeafNodes();
    }
    if (!read) {
        status("Running process Aborted....");
        return false;
    }
    collectRecords();
    readAttributesNodes();
    linkTree();
    fillTree();
    return true;
}

std::uint64_t HFSP::savedLength(const HfsEntryRecord& record) const {
    const HfsEntryRecord* data = record.linkId ? find(record.linkTarget) : &record;
    if (!data || data->isFolder()) return 0;
    if (data->compressed) return data->compression != 0 ? data->uncompressedSize : 0;
    // No more than its blocks hold and the volume holds.
    std::uint64_t blocks = data->totalBlocks;
    std::uint64_t listed = 0;
    for (const HfsExtent& e : data->extents) listed += e.blockCount;
    blocks = std::max(blocks, listed);
    return std::min({data->logicalSize, blocks * blockSize, volumeBytes});
}

EntryTimes HFSP::formatEntryTexts(const HfsEntryRecord& record) const {
    const HfsEntryRecord* data = record.linkTarget ? find(record.linkTarget) : &record;
    if (!data) data = &record;
    EntryTimes texts;
    texts.created = unixTimeText(hfsInstant(data->createDate));
    texts.accessed = unixTimeText(hfsInstant(data->accessDate));
    texts.modified = unixTimeText(hfsInstant(data->contentModDate));
    texts.attributes = hfsPermissionText(data->fileMode);
    return texts;
}

std::string HFSP::formatSizeText(const HfsEntryRecord& record) const {
    return imagrex::formatSizeText(static_cast<std::int64_t>(std::min<std::uint64_t>(savedLength(record), INT64_MAX)));
}

std::array<std::string, 3> HFSP::instantTexts(const HfsEntryRecord& record) const {
    const HfsEntryRecord* data = record.linkTarget ? find(record.linkTarget) : &record;
    if (!data) data = &record;
    return {unixIsoText(hfsInstant(data->createDate)), unixIsoText(hfsInstant(data->accessDate)),
            unixIsoText(hfsInstant(data->contentModDate))};
}

EntryInstants HFSP::entryInstants(std::uint32_t cnid) const {
    EntryInstants times;
    const HfsEntryRecord* record = find(cnid);
    if (!record) return times;
    const HfsEntryRecord* data = record->linkTarget ? find(record->linkTarget) : record;
    if (!data) data = record;
    times.accessed = hfsInstant(data->accessDate);
    times.modified = hfsInstant(data->contentModDate);
    return times;
}

FileWriteResult HFSP::writeFileData(std::uint32_t cnid, const ByteWriter& write) {
    FileWriteResult result;
    const HfsEntryRecord* record = find(cnid);
    if (!record || cnid == kHfsRootFolderId) {
        result.reason = "no such entry";
        return result;
    }
    if (record->isFolder()) {
        result.reason = "This is  " + record->name + " directory .Please specify file names ";
        return result;
    }
    const HfsEntryRecord* data = record;
    if (record->linkId != 0) {
        data = find(record->linkTarget);
        if (!data) {
            result.reason = "the file this hard link points to was not found";
            return result;
        }
    }
    SaveOutput out(write);
    if (data->compressed) {
        if (data->compression == 0) {
            result.reason = "its content is compressed, and the attribute that holds or describes it was not found";
            return result;
        }
        if (data->compression != Decmpfs::kInlineRaw && data->compression != Decmpfs::kInlineZlib &&
            data->compression != Decmpfs::kResourceZlib) {
            result.reason = "its content is compressed with a method this reader does not unpack (decmpfs type " +
                            unsignedText(data->compression) + ")";
            return result;
        }
        writeCompressed(*data, out);
    } else {
        writeForkData(*data, out);
    }
    // A deleted file's blocks were freed with it; those the volume has given
    // to other files since may hold their data now. The file stays as its
    // extents give it, reported as damaged.
    if (data->deleted && !out.writeFailed && !checkpoint.stopRequested()) {
        const auto [extents, bytes] = storedExtents(*data);
        if (blocksInUse(extents, bytes))
            out.markDamaged("some of its blocks belong to other files now; the data there may not be its own");
    }
    return out.result(checkpoint.stopRequested(), savedLength(*record));
}

std::pair<std::vector<HfsExtent>, std::uint64_t> HFSP::storedExtents(const HfsEntryRecord& data) const {
    if (!data.compressed) {
        HfsFork fork{data.logicalSize, data.totalBlocks, data.extents};
        return {forkExtents(data.cnid, kDataFork, fork), savedLength(data)};
    }
    // Content kept in the decmpfs attribute itself takes no blocks.
    if (data.compression == Decmpfs::kInlineRaw || data.compression == Decmpfs::kInlineZlib) return {};
    std::vector<HfsExtent> extents = forkExtents(data.cnid, kResourceFork, data.resourceFork);
    const std::uint64_t bytes = std::min(data.resourceFork.logicalSize, forkBytes(extents));
    return {std::move(extents), bytes};
}

const AllocationMap* HFSP::blockBitmap() {
    return m_blockBitmap.get([this] { return readBlockBitmap(); });
}

AllocationMap HFSP::readBlockBitmap() const {
    if (blockSize == 0 || volumeBlocks == 0) return {};
    const std::vector<HfsExtent> extents = forkExtents(kHfsAllocationFileId, kDataFork, m_allocationFork);
    const std::uint64_t bytes = std::min({(std::uint64_t(volumeBlocks) + 7) / 8, m_allocationFork.logicalSize, forkBytes(extents)});
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(bytes));
    if (bytes == 0 || !readFork(extents, 0, bits.data(), bits.size())) return {};
    AllocationMap map(std::move(bits), volumeBlocks, AllocationMap::BitOrder::HighFirst);
    // This volume's bitmap marks in use the block of the volume header, the
    // catalog's blocks and its own. One that does not proves nothing.
    auto marksInUse = [&](const std::vector<HfsExtent>& list) {
        return std::all_of(list.begin(), list.end(),
                           [&](const HfsExtent& e) { return map.allInUse(e.startBlock, e.blockCount); });
    };
    if (!map.inUse(HfsVolumeHeader::kOffset / blockSize) || !marksInUse(extents) || !marksInUse(m_catalogExtents)) return {};
    return map;
}

bool HFSP::blocksInUse(const std::vector<HfsExtent>& extents, std::uint64_t bytes) {
    if (bytes == 0 || blockSize == 0) return false;
    const AllocationMap* bitmap = blockBitmap();
    if (!bitmap) return false;
    const std::uint64_t blocks = (bytes + blockSize - 1) / blockSize;
    std::uint64_t done = 0;
    for (const HfsExtent& e : extents) {
        if (done >= blocks) break;
        const std::uint64_t count = std::min<std::uint64_t>(e.blockCount, blocks - done);
        if (bitmap->anyInUse(e.startBlock, count)) return true;
        done += count;
    }
    return false;
}

void HFSP::writeForkData(const HfsEntryRecord& data, SaveOutput& out) {
    const std::uint64_t length = savedLength(data);
    if (length < data.logicalSize)
        out.markDamaged("its size is larger than the blocks it owns; it was written as far as they go");
    const std::vector<HfsExtent> extents = storedExtents(data).first;
    std::uint64_t left = length;
    std::vector<std::uint8_t> buffer;
    bool unreadable = false, outside = false;
    for (const HfsExtent& e : extents) {
        const std::uint64_t extentBytes = std::uint64_t(e.blockCount) * blockSize;
        const std::uint64_t first = std::uint64_t(e.startBlock) * blockSize;
        for (std::uint64_t done = 0; done < extentBytes && left > 0 && !out.writeFailed;) {
            if (!checkpoint.proceed()) break;
            const std::size_t piece = static_cast<std::size_t>(std::min({kPieceBytes, extentBytes - done, left}));
            const std::uint64_t at = first + done;
            if (at > volumeBytes || piece > volumeBytes - at) {
                outside = true;
                out.put(nullptr, piece);
            } else {
                buffer.resize(piece);
                if (!readVolume(at, buffer.data(), piece)) {
                    std::memset(buffer.data(), 0, piece);
                    unreadable = true;
                }
                out.put(buffer.data(), piece);
            }
            left -= piece;
            done += piece;
        }
        if (left == 0 || out.writeFailed || checkpoint.stopRequested()) break;
    }
    if (unreadable) out.markDamaged("a block could not be read and was written as zeros");
    if (outside) out.markDamaged("some of its blocks lie outside the volume; they were written as zeros");
    if (left > 0 && !out.writeFailed && !checkpoint.stopRequested()) {
        out.markDamaged("its extents end before its data does; the rest was written as zeros");
        out.put(nullptr, left);
    }
}

} // namespace imagrex
