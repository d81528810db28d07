#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace imagrex {

class Checkpoint;

// Node descriptor, 14 bytes at the start of every node (big-endian).
namespace HfsNode {
inline constexpr std::size_t kForwardLink = 0; // u32; next node of the same kind
inline constexpr std::size_t kKind = 8;        // s8; -1 leaf, 0 index, 1 header, 2 map
inline constexpr std::size_t kHeight = 9;      // u8; 1 for leaves
inline constexpr std::size_t kRecordCount = 10; // u16
inline constexpr std::size_t kDescriptorSize = 14;
inline constexpr std::int8_t kLeaf = -1;
inline constexpr std::int8_t kIndex = 0;
inline constexpr std::int8_t kHeader = 1;
inline constexpr std::int8_t kMap = 2;
// Header record of node 0, from node offset 14.
inline constexpr std::size_t kRootNode = 16;     // u32
inline constexpr std::size_t kFirstLeafNode = 24; // u32
inline constexpr std::size_t kNodeSize = 32;     // u16; 512..32768, power of two
inline constexpr std::size_t kMaxKeyLength = 34; // u16
inline constexpr std::size_t kTotalNodes = 36;   // u32
inline constexpr std::size_t kAttributes = 52;   // u32; 4: index keys of variable length
inline constexpr std::uint32_t kVariableIndexKeys = 4;
} // namespace HfsNode

// A node's description: where it is, its kind, and how far the reader trusts
// it (rank 2: part of the tree from its root or its leaf chain; 1: marked in
// use by the tree's map only; 0: a free node, what it holds is deleted).
struct HfsNodeInfo {
    std::uint64_t number = 0; // node number in its file, or the volume byte of the node (Deep)
    std::int8_t kind = 0;
    std::uint8_t height = 0;
    std::uint16_t recordCount = 0;
    std::uint8_t rank = 0;
};

// The records of a node: each a view from its offset to where the next
// record (or the offset table) begins. Offsets outside the node's record
// area are left out.
std::vector<ByteView> hfsNodeRecords(ByteView node);
// The node's free space: from the end of its records (the offset the table
// keeps after the last record's) to the offset table. Records deleted from
// the node may be left there. Empty when the node does not say.
ByteView hfsNodeFreeSpace(ByteView node);

// One B-tree file (catalog, extents overflow, attributes), read node by node
// through a reader of the file's bytes (its fork's extents). Loops and links
// out of the file end a walk, never the reader.
class HfsBTree {
public:
    using FileReader = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t length)>;
    // Called for every node that could be read, with its number and bytes.
    using NodeVisitor = std::function<void(std::uint32_t number, ByteView node)>;

    // Reads the header node; refused when it cannot be read, is not a header
    // node, or its node size is not usable.
    Verdict readHeader(const FileReader& read, std::uint64_t fileBytes);
    // Reads every node in order (stop and progress through checkpoint), hands
    // each to visit, and ranks them. False when stopped.
    bool readNodes(const FileReader& read, Checkpoint& checkpoint, const NodeVisitor& visit);
    std::uint8_t rank(std::uint32_t node) const { return node < m_rank.size() ? m_rank[node] : 0; }
    const std::vector<HfsNodeInfo>& nodes() const { return m_nodes; }

    std::uint16_t nodeSize = 0;
    std::uint32_t totalNodes = 0;
    std::uint32_t rootNode = 0;
    std::uint32_t firstLeafNode = 0;
    std::uint16_t maxKeyLength = 0;
    bool variableIndexKeys = true;

private:
    void note(std::uint32_t number, ByteView node);
    void rankNodes();

    std::vector<HfsNodeInfo> m_nodes;       // the nodes with records, in order
    std::vector<std::int8_t> m_kinds;       // per node number; 0x7F: unreadable or empty
    std::vector<std::uint32_t> m_links;     // forward link per node number
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> m_children; // index node -> child nodes
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> m_maps;      // header/map node -> its bitmap
    std::vector<std::uint8_t> m_rank;
};

} // namespace imagrex
