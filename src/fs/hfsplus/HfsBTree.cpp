/*
 * Reads an HFS+ B-tree file and ranks its nodes by how surely the tree still uses them. readHeader
 * must run first, because readNodes sizes its per-node tables from totalNodes and nodeSize.
 * readNodes then notes each node's kind, forward link, index children and map bytes, and calls
 * rankNodes once every node is seen, since ranking follows links between nodes. Rank 2 means
 * reached from the root or along the leaf chain, 1 means marked in the map, and 0 means neither.
 * hfsNodeRecords and hfsNodeFreeSpace split a single node using the offset table at its end.
 */
#include "fs/hfsplus/HfsBTree.h"

#include "core/Checkpoint.h"

#include <algorithm>
#include <deque>

namespace imagrex {

namespace {
// The kind kept for a node whose read failed, so isKind never matches it.
constexpr std::int8_t kNoNode = 0x7F;
// Bounds the per-node vectors, whatever node count the header claims.
constexpr std::uint32_t kMaxNodes = 1u << 26; // 64 Mi nodes: a 2 TiB catalog of 32 KiB nodes

// size & (size - 1) is zero only for powers of two, for example 4096 & 4095.
bool usableNodeSize(std::uint32_t size) { return size >= 512 && size <= 32768 && (size & (size - 1)) == 0; }
} // namespace

std::vector<ByteView> hfsNodeRecords(ByteView node) {
    std::vector<ByteView> records;
    auto count = node.be16(HfsNode::kRecordCount);
    if (!count || *count == 0) return records;
    // The offset table grows backwards from the node's end: record 0's offset
    // in the last two bytes, then one more for the start of the free space.
    const std::size_t tableBytes = std::size_t(*count) * 2;
    // Refuses a count whose table would reach into the descriptor, which also keeps limit from
    // wrapping below zero.
    if (tableBytes > node.size() - HfsNode::kDescriptorSize) return records;
    const std::size_t limit = node.size() - tableBytes;
    std::vector<std::size_t> offsets;
    offsets.reserve(*count);
    // Entry i sits 2 * (i + 1) bytes from the end: in a 4096-byte node, record 0's offset is at
    // 4094 and record 1's at 4092.
    for (std::size_t i = 0; i < *count; ++i) offsets.push_back(*node.be16(node.size() - 2 * (i + 1)));
    std::vector<std::size_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    // Records keep table order, and each ends at the next larger offset or at limit. With offsets
    // 14, 100 and 60 and a limit of 4090, the records are 14..60, 100..4090 and 60..100. Offsets
    // outside the usable range are skipped.
    for (std::size_t offset : offsets) {
        if (offset < HfsNode::kDescriptorSize || offset >= limit) continue;
        auto next = std::upper_bound(sorted.begin(), sorted.end(), offset);
        const std::size_t end = next != sorted.end() && *next < limit ? *next : limit;
        records.push_back(*node.sub(offset, end - offset));
    }
    return records;
}

ByteView hfsNodeFreeSpace(ByteView node) {
    auto count = node.be16(HfsNode::kRecordCount);
    if (!count) return {};
    // Counts the one extra entry after the record offsets, which gives the start of the free
    // space. With 3 records in a 512-byte node, limit is 504 and the free offset is read at 504.
    const std::size_t tableBytes = (std::size_t(*count) + 1) * 2;
    if (tableBytes > node.size() - HfsNode::kDescriptorSize) return {};
    const std::size_t limit = node.size() - tableBytes;
    const std::size_t free = *node.be16(node.size() - tableBytes);
    if (free < HfsNode::kDescriptorSize || free > limit) return {};
    return *node.sub(free, limit - free);
}

Verdict HfsBTree::readHeader(const FileReader& read, std::uint64_t fileBytes) {
    std::vector<std::uint8_t> head(512);
    if (fileBytes < head.size()) return refusal("B-tree file of ", fileBytes, " bytes, shorter than a 512-byte header node");
    if (!read(0, head.data(), head.size())) return Refusal("the header node cannot be read");
    ByteView view(head.data(), head.size());
    if (const auto kind = static_cast<std::int8_t>(*view.u8(HfsNode::kKind)); kind != HfsNode::kHeader)
        return refusal("node 0 is of kind ", kind, ", not a header node (1)");
    nodeSize = *view.be16(HfsNode::kNodeSize);
    if (!usableNodeSize(nodeSize)) return refusal("node size ", nodeSize, " is not a power of two between 512 and 32768");
    // Counts the whole nodes in the file, so a short file bounds the node count.
    const std::uint64_t fits = fileBytes / nodeSize;
    const std::uint32_t counted = *view.be32(HfsNode::kTotalNodes);
    // A count of 0 falls back to what fits. A 1 MiB file of 4096-byte nodes fits 256, so a claimed
    // 1000 becomes 256.
    totalNodes = static_cast<std::uint32_t>(std::min<std::uint64_t>({counted != 0 ? counted : fits, fits, kMaxNodes}));
    rootNode = *view.be32(HfsNode::kRootNode);
    firstLeafNode = *view.be32(HfsNode::kFirstLeafNode);
    maxKeyLength = *view.be16(HfsNode::kMaxKeyLength);
    variableIndexKeys = (*view.be32(HfsNode::kAttributes) & HfsNode::kVariableIndexKeys) != 0;
    if (totalNodes == 0) return refusal("no whole node of ", nodeSize, " bytes in a file of ", fileBytes, " bytes");
    return {};
}

void HfsBTree::note(std::uint32_t number, ByteView node) {
    const std::int8_t kind = static_cast<std::int8_t>(*node.u8(HfsNode::kKind));
    // Kind and link are kept even for nodes without records, so rankNodes can still follow the
    // link.
    m_kinds[number] = kind;
    m_links[number] = *node.be32(HfsNode::kForwardLink);
    const std::vector<ByteView> records = hfsNodeRecords(node);
    if (records.empty()) return;
    // The rank starts at 0 and is set by rankNodes.
    m_nodes.push_back({number, kind, *node.u8(HfsNode::kHeight), *node.be16(HfsNode::kRecordCount), 0});
    if (kind == HfsNode::kIndex) {
        // Index records: a key, then the child's node number.
        std::vector<std::uint32_t>& children = m_children[number];
        for (const ByteView& record : records) {
            auto keyLength = record.be16(0);
            if (!keyLength) continue;
            // The child number follows the key, using the key's own length or the fixed maximum. A
            // key length of 6 with variable keys puts the child at byte 8.
            const std::size_t at = 2 + std::size_t(variableIndexKeys ? *keyLength : maxKeyLength);
            if (auto child = record.be32(at); child && *child < totalNodes) children.push_back(*child);
        }
    } else if (kind == HfsNode::kHeader && records.size() >= 3) {
        // The header node's third record is its map record.
        m_maps[number].assign(records[2].data(), records[2].data() + records[2].size());
    } else if (kind == HfsNode::kMap) {
        m_maps[number].assign(records[0].data(), records[0].data() + records[0].size());
    }
}

void HfsBTree::rankNodes() {
    m_rank.assign(totalNodes, 0);
    auto isKind = [&](std::uint32_t n, std::int8_t kind) { return n < totalNodes && m_kinds[n] == kind; };
    // From the root down through the index nodes; each node is taken once.
    std::vector<bool> seen(totalNodes, false);
    std::deque<std::uint32_t> queue;
    if (isKind(rootNode, HfsNode::kIndex) || isKind(rootNode, HfsNode::kLeaf)) queue.push_back(rootNode);
    bool reached = false;
    while (!queue.empty()) {
        const std::uint32_t n = queue.front();
        queue.pop_front();
        // Marking a node seen on first visit stops child lists that loop back on themselves.
        if (seen[n]) continue;
        seen[n] = true;
        m_rank[n] = 2;
        reached = true;
        if (auto at = m_children.find(n); at != m_children.end())
            for (std::uint32_t child : at->second)
                if (!seen[child] && (isKind(child, HfsNode::kIndex) || isKind(child, HfsNode::kLeaf))) queue.push_back(child);
    }
    // The leaf chain from the first leaf.
    std::vector<bool> chained(totalNodes, false);
    // The chain stops at link 0, at a node that is not a leaf, or at a node already visited.
    for (std::uint32_t n = firstLeafNode; n != 0 && isKind(n, HfsNode::kLeaf) && !chained[n]; n = m_links[n]) {
        chained[n] = true;
        m_rank[n] = 2;
        reached = true;
    }
    // The map: the header's map record, then the map nodes it links to.
    std::vector<std::uint8_t> bits;
    std::vector<bool> mapSeen(totalNodes, false);
    // Begins at header node 0 and follows forward links through map nodes only, joining their bits
    // in chain order.
    for (std::uint32_t n = 0; n < totalNodes && !mapSeen[n] && (n == 0 || isKind(n, HfsNode::kMap)); n = m_links[n]) {
        mapSeen[n] = true;
        if (auto at = m_maps.find(n); at != m_maps.end()) bits.insert(bits.end(), at->second.begin(), at->second.end());
        if (m_links[n] == 0) break;
    }
    bool anyBit = false;
    // Node n's bit is bit 7 - n % 8 of byte n / 8, counting from the high bit: node 9 is byte 1,
    // mask 0x40.
    for (std::uint32_t n = 0; n < totalNodes && std::size_t(n / 8) < bits.size(); ++n)
        if ((bits[n / 8] >> (7 - n % 8)) & 1) {
            anyBit = true;
            // max keeps a rank of 2 already given by the walks.
            m_rank[n] = std::max<std::uint8_t>(m_rank[n], 1);
        }
    // Nothing tells used nodes from free ones: every node is taken as in use.
    if (!reached && !anyBit)
        for (std::uint8_t& r : m_rank) r = 1;
    for (HfsNodeInfo& info : m_nodes) info.rank = rank(static_cast<std::uint32_t>(info.number));
}

bool HfsBTree::readNodes(const FileReader& read, Checkpoint& checkpoint, const NodeVisitor& visit) {
    m_nodes.clear();
    m_children.clear();
    m_maps.clear();
    m_kinds.assign(totalNodes, kNoNode);
    m_links.assign(totalNodes, 0);
    std::vector<std::uint8_t> buffer(nodeSize);
    bool whole = true;
    for (std::uint32_t n = 0; n < totalNodes; ++n) {
        if (!checkpoint.proceed(n)) {
            whole = false;
            break;
        }
        // An unreadable node is skipped and keeps kind kNoNode.
        if (!read(std::uint64_t(n) * nodeSize, buffer.data(), buffer.size())) continue;
        ByteView node(buffer.data(), buffer.size());
        note(n, node);
        if (visit) visit(n, node);
    }
    checkpoint.report(totalNodes);
    // Ranking also runs after a stopped read, using only the nodes noted so far.
    rankNodes();
    return whole;
}

} // namespace imagrex
