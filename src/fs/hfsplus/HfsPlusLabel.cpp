#include "core/Volume.h"
#include "fs/Openers.h"
#include "fs/hfsplus/HfsBTree.h"
#include "fs/hfsplus/HfsCatalogRecord.h"

#include <array>
#include <vector>

namespace imagrex {

namespace {
// The root folder's record is keyed by the parent ID 1, a folder no volume
// holds, and the root folder's name: the volume's name.
constexpr std::uint32_t kRootParentId = 1;
} // namespace

std::optional<std::string> hfsPlusLabel(const Volume& volume) {
    std::array<std::uint8_t, HfsVolumeHeader::kSize> header{};
    if (!volume.readAt(HfsVolumeHeader::kOffset, header.data(), header.size())) return std::nullopt;
    ByteView view(header.data(), header.size());
    if (!view.matches(HfsVolumeHeader::kSignature, "H+") && !view.matches(HfsVolumeHeader::kSignature, "HX"))
        return std::nullopt;
    const std::uint32_t blockSize = *view.be32(HfsVolumeHeader::kBlockSize);
    if (blockSize < 512 || (blockSize & (blockSize - 1)) != 0) return std::nullopt;
    Decoded<HfsFork> catalog = readHfsFork(view, HfsVolumeHeader::kCatalogFork);
    if (!catalog) return std::nullopt;

    // The catalog's bytes through the extents of its fork data only: the
    // first nodes lie there on any volume, and the label is not worth more reads.
    const std::vector<HfsExtent> extents = catalog->extents;
    HfsBTree::FileReader read = [&volume, &extents, blockSize](std::uint64_t offset, std::uint8_t* buffer,
                                                                std::size_t length) {
        std::uint64_t extentStart = 0;
        for (const HfsExtent& extent : extents) {
            const std::uint64_t extentBytes = std::uint64_t(extent.blockCount) * blockSize;
            if (offset >= extentStart && offset - extentStart < extentBytes) {
                if (length > extentBytes - (offset - extentStart)) return false;
                const std::uint64_t at = std::uint64_t(extent.startBlock) * blockSize + (offset - extentStart);
                return volume.readAt(at, buffer, length);
            }
            extentStart += extentBytes;
        }
        return false;
    };
    HfsBTree tree;
    if (!tree.readHeader(read, catalog->logicalSize)) return std::nullopt;
    if (tree.firstLeafNode == 0 || tree.firstLeafNode >= tree.totalNodes) return std::nullopt;
    std::vector<std::uint8_t> node(tree.nodeSize);
    if (!read(std::uint64_t(tree.firstLeafNode) * tree.nodeSize, node.data(), node.size())) return std::nullopt;
    ByteView leaf(node.data(), node.size());
    if (static_cast<std::int8_t>(*leaf.u8(HfsNode::kKind)) != HfsNode::kLeaf) return std::nullopt;
    // Keys sort by parent ID first, so the root folder's record leads the first leaf.
    for (const ByteView& record : hfsNodeRecords(leaf)) {
        Decoded<HfsCatalogFields> fields = parseHfsCatalogRecord(record);
        if (!fields) continue;
        if (fields->parentId != kRootParentId) break;
        if (fields->recordType == HfsCatalog::kFolder && fields->cnid == kHfsRootFolderId) return fields->name;
    }
    return std::nullopt;
}

} // namespace imagrex
