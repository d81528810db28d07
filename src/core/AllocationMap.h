#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace imagrex {

// Which clusters (or allocation blocks) of a volume are in use, as the file
// system's own allocation bitmap records it: one bit each. A unit past the
// bits that were read counts as free, so nothing is claimed that the map does
// not show.
class AllocationMap {
public:
    // Which bit of a byte stands for the byte's first unit: bit 0 (NTFS,
    // exFAT) or bit 7 (HFS+).
    enum class BitOrder { LowFirst, HighFirst };

    AllocationMap() = default;
    // The first units bits of bytes (fewer when bytes hold fewer).
    AllocationMap(std::vector<std::uint8_t> bytes, std::uint64_t units, BitOrder order);

    std::uint64_t units() const { return m_units; }
    bool inUse(std::uint64_t unit) const;
    // Whether any of count units from first is in use.
    bool anyInUse(std::uint64_t first, std::uint64_t count) const;
    // Whether all of count units from first are in use (none past the map is).
    bool allInUse(std::uint64_t first, std::uint64_t count) const;

private:
    // Whether a unit in [first, end), all inside the map, is in use (used) or free.
    bool holds(std::uint64_t first, std::uint64_t end, bool used) const;

    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_units = 0;
    BitOrder m_order = BitOrder::LowFirst;
};

// An allocation map read once, by the first save that asks for it; saves on
// other threads wait for that read and share its map.
class LazyAllocationMap {
public:
    // What a read gives: a map (of no units when the volume's bitmap cannot
    // be read or does not fit the volume), or nothing when the read was cut
    // short (a stop) and is to be tried again by the next save.
    using Loader = std::function<std::optional<AllocationMap>()>;

    // The map, read through load the first time; null when it has no units.
    const AllocationMap* get(const Loader& load);
    // Forgets the map (a new scan of the volume).
    void reset();

private:
    std::mutex m_mutex;
    bool m_loaded = false;
    AllocationMap m_map;
};

} // namespace imagrex
