/*
 * Reads the entries of a FAT held in memory, says what each value means, and walks cluster chains.
 * fatEntryValue pulls the raw value of one entry at a 12-, 16- or 32-bit width, and
 * classifyFatValue sorts that value into free, end mark, bad, next cluster or invalid against the
 * volume's cluster count. FatTable::nextCluster chains the two, after first making sure the FAT
 * sectors holding the entry were read. followChain calls nextCluster over and over, packs the
 * clusters into runs of consecutive numbers and stops at the first link that is not Next, at a
 * loop, at a joined chain, at the cluster limit or when the checkpoint says stop.
 */
#include "fs/fat/FatTable.h"

#include "core/Checkpoint.h"

#include <map>

namespace imagrex {

bool fatEntryValue(const std::uint8_t* fat, std::size_t fatBytes, int width, std::uint32_t index, std::uint32_t& value) {
    switch (width) {
    case 12: {
        // Entries n and n + 1 (n even) share three bytes: n takes the low
        // 12 bits of the little-endian word at 3n/2, n + 1 the high 12 bits
        // of the word one byte further.
        std::uint64_t at = std::uint64_t(index) + index / 2;
        // Worked example: index 5 gives at = 7, so bytes 7 and 8 form the word and, the index
        // being odd, value = word >> 4; index 4 gives at = 6 and the low 12 bits of bytes 6 and 7.
        if (at + 2 > fatBytes) return false;
        std::uint32_t word = std::uint32_t(fat[at]) | std::uint32_t(fat[at + 1]) << 8;
        value = (index & 1) ? word >> 4 : word & 0x0FFF;
        return true;
    }
    case 16: {
        std::uint64_t at = std::uint64_t(index) * 2;
        if (at + 2 > fatBytes) return false;
        value = std::uint32_t(fat[at]) | std::uint32_t(fat[at + 1]) << 8;
        return true;
    }
    case 32: {
        std::uint64_t at = std::uint64_t(index) * 4;
        if (at + 4 > fatBytes) return false;
        value = (std::uint32_t(fat[at]) | std::uint32_t(fat[at + 1]) << 8 | std::uint32_t(fat[at + 2]) << 16 |
                 std::uint32_t(fat[at + 3]) << 24) &
                0x0FFFFFFF; // the top four bits are reserved
        return true;
    }
    default: return false;
    }
}

FatLink classifyFatValue(std::uint32_t value, int width, std::uint32_t clusterCount) {
    // Each width's values above the bad mark are end marks, e.g. 0xFF8 to 0xFFF at 12 bits; the
    // value 1 and any cluster past the volume fall through to Invalid.
    const std::uint32_t bad = width == 12 ? 0xFF7 : width == 16 ? 0xFFF7 : 0x0FFFFFF7;
    if (value == 0) return {FatLinkKind::Free, 0};
    if (value > bad) return {FatLinkKind::End, 0};
    if (value == bad) return {FatLinkKind::Bad, 0};
    // Clusters are numbered from 2, so with clusterCount 100 only values 2 to 101 are Next.
    if (value >= 2 && value - 2 < clusterCount) return {FatLinkKind::Next, value};
    return {FatLinkKind::Invalid, 0};
}

FatTable::FatTable(int width, std::uint32_t clusterCount, std::vector<std::uint8_t> bytes, std::uint32_t sectorBytes,
                   std::vector<bool> unreadableSectors)
    : m_width(width), m_clusterCount(clusterCount), m_bytes(std::move(bytes)), m_sectorBytes(sectorBytes ? sectorBytes : 512),
      m_unreadable(std::move(unreadableSectors)) {}

FatLink FatTable::nextCluster(std::uint32_t cluster) const {
    if (cluster < 2 || cluster - 2 >= m_clusterCount) return {FatLinkKind::Invalid, 0};
    if (!m_unreadable.empty()) {
        // A 12-bit entry may straddle two sectors: either one unread makes it unknown.
        std::uint64_t first = m_width == 12 ? std::uint64_t(cluster) + cluster / 2 : std::uint64_t(cluster) * (m_width / 8);
        std::uint64_t last = first + (m_width == 32 ? 3 : 1);
        for (std::uint64_t sector = first / m_sectorBytes; sector <= last / m_sectorBytes; ++sector)
            if (sector < m_unreadable.size() && m_unreadable[sector]) return {FatLinkKind::Unknown, 0};
    }
    std::uint32_t value = 0;
    // An entry lying past the bytes held is Unknown as well, not Invalid.
    if (!fatEntryValue(m_bytes.data(), m_bytes.size(), m_width, cluster, value)) return {FatLinkKind::Unknown, 0};
    return classifyFatValue(value, m_width, m_clusterCount);
}

ClusterChain followChain(const FatTable& fat, std::uint32_t first, std::uint64_t maxClusters, Checkpoint* checkpoint,
                         const std::vector<bool>* taken) {
    ClusterChain chain;
    // The chain comes back with no runs, 0 clusters and its default end, OutOfRange.
    if (first < 2 || first - 2 >= fat.clusterCount()) return chain; // OutOfRange
    if (maxClusters == 0) {
        chain.end = ChainEnd::Enough;
        return chain;
    }
    // The runs before the current one, by first cluster: a cluster inside one
    // of them, or inside the current run, means the chain has looped.
    std::map<std::uint32_t, std::uint32_t> passed; // first -> one past the last
    ClusterRun run{first, 1};
    chain.clusters = 1;
    // passed maps each closed run's first cluster to one past its last; the run just before
    // upper_bound is the only one that can hold the cluster. E.g. passed {10 -> 14}: cluster 12
    // finds that run and 12 < 14, so the chain has looped.
    auto seen = [&](std::uint32_t cluster) {
        if (cluster >= run.first && cluster - run.first < run.count) return true;
        auto after = passed.upper_bound(cluster);
        return after != passed.begin() && cluster < std::prev(after)->second;
    };
    std::uint32_t at = first;
    for (;;) {
        // The first cluster is already counted, so the chain never holds more than maxClusters
        // clusters.
        if (chain.clusters >= maxClusters) {
            chain.end = ChainEnd::Enough;
            break;
        }
        // The checkpoint is only consulted once every 65536 clusters.
        if (checkpoint && (chain.clusters & 0xFFFF) == 0 && !checkpoint->proceed()) {
            chain.end = ChainEnd::Stopped;
            break;
        }
        FatLink link = fat.nextCluster(at);
        if (link.kind != FatLinkKind::Next) {
            chain.end = link.kind == FatLinkKind::End    ? ChainEnd::EndMark
                        : link.kind == FatLinkKind::Free ? ChainEnd::Free
                        : link.kind == FatLinkKind::Bad  ? ChainEnd::BadCluster
                        : link.kind == FatLinkKind::Unknown ? ChainEnd::Unreadable
                                                            : ChainEnd::OutOfRange;
            break;
        }
        if (seen(link.cluster)) {
            chain.end = ChainEnd::Loop;
            break;
        }
        if (taken && link.cluster < taken->size() && (*taken)[link.cluster]) {
            chain.end = ChainEnd::Joined;
            break;
        }
        // E.g. the clusters 5, 6, 7, 20 give the runs {5, 3} and {20, 1}.
        if (link.cluster == run.first + run.count) {
            ++run.count;
        } else {
            passed.emplace(run.first, run.first + run.count);
            chain.runs.push_back(run);
            run = ClusterRun{link.cluster, 1};
        }
        at = link.cluster;
        ++chain.clusters;
    }
    // The run still open when the loop ends is added here, so a chain from a valid first cluster
    // always has at least one run.
    chain.runs.push_back(run);
    return chain;
}

} // namespace imagrex
