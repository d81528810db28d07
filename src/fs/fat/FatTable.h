#pragma once

#include <cstdint>
#include <vector>

namespace imagrex {

class Checkpoint;

// What a FAT entry says about the cluster after a cluster.
enum class FatLinkKind {
    Next,    // the chain goes on at `cluster`
    End,     // end-of-chain mark (0xFF8.. of each width)
    Free,    // 0: the cluster is free (a deleted file's freed chain)
    Bad,     // the bad-cluster mark (0xFF7, 0xFFF7, 0x0FFFFFF7)
    Invalid, // 1, a reserved value, or a cluster the volume does not have
    Unknown, // the FAT sector holding the entry could not be read
};
struct FatLink {
    FatLinkKind kind = FatLinkKind::Invalid;
    std::uint32_t cluster = 0;
};

// The value of FAT entry `index` in a FAT's bytes: 12-bit entries packed
// two into three bytes (an even index takes the low 12 bits of its 16-bit
// word, an odd one the high 12), 16-bit entries, or 32-bit entries of which
// the low 28 bits count. False when the entry lies past the bytes.
bool fatEntryValue(const std::uint8_t* fat, std::size_t fatBytes, int width, std::uint32_t index, std::uint32_t& value);

// What an entry's value means on a volume of clusterCount clusters.
FatLink classifyFatValue(std::uint32_t value, int width, std::uint32_t clusterCount);

// One FAT held in memory (its entries for the volume's clusters only), with
// the sectors of it that could not be read.
class FatTable {
public:
    FatTable() = default;
    FatTable(int width, std::uint32_t clusterCount, std::vector<std::uint8_t> bytes, std::uint32_t sectorBytes,
             std::vector<bool> unreadableSectors);

    // The link from a cluster to the next one; Invalid for a cluster the volume does not have.
    FatLink nextCluster(std::uint32_t cluster) const;
    int width() const { return m_width; }
    std::uint32_t clusterCount() const { return m_clusterCount; }
    bool empty() const { return m_bytes.empty(); }

private:
    int m_width = 0;
    std::uint32_t m_clusterCount = 0;
    std::vector<std::uint8_t> m_bytes;
    std::uint32_t m_sectorBytes = 512;
    std::vector<bool> m_unreadable; // by FAT sector; empty when all of it was read
};

// A run of clusters that follow one another on the volume.
struct ClusterRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// Why a chain walk ended.
enum class ChainEnd { EndMark, Free, BadCluster, OutOfRange, Loop, Unreadable, Enough, Stopped, Joined };

// A cluster chain as runs of neighbouring clusters, in chain order.
struct ClusterChain {
    std::vector<ClusterRun> runs;
    std::uint64_t clusters = 0;
    ChainEnd end = ChainEnd::OutOfRange;
};

// Follows the chain from its first cluster for at most maxClusters clusters.
// A value that leaves the volume, a free or bad cluster, an end mark, or a
// cluster the chain has already passed (a loop) ends it; the clusters before
// are kept. So does a cluster marked in `taken` (by cluster number), when
// given: the chain has joined one walked before (Joined). The checkpoint,
// when given, can stop a long walk.
ClusterChain followChain(const FatTable& fat, std::uint32_t first, std::uint64_t maxClusters,
                         Checkpoint* checkpoint = nullptr, const std::vector<bool>* taken = nullptr);

} // namespace imagrex
