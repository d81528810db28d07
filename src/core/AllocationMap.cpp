/*
 * Answers whether allocation units are in use from a packed bitmap, reading the bits of each byte
 * low-first or high-first. The range questions go through holds(), which skips whole bytes that
 * cannot hold the state looked for. LazyAllocationMap reads such a map at most once, under a
 * mutex, and gives every caller the same instance.
 */
#include "core/AllocationMap.h"

#include <algorithm>

namespace imagrex {

AllocationMap::AllocationMap(std::vector<std::uint8_t> bytes, std::uint64_t units, BitOrder order)
    : m_bytes(std::move(bytes)), m_units(std::min<std::uint64_t>(units, std::uint64_t(m_bytes.size()) * 8)), m_order(order) {
    // units is clamped to the bits given and the bytes trimmed to ceil(units/8): with 4 bytes,
    // units 20 keeps 3 bytes and 20 units, while units 100 keeps 4 bytes and 32 units.
    m_bytes.resize(static_cast<std::size_t>((m_units + 7) / 8));
}

bool AllocationMap::inUse(std::uint64_t unit) const {
    if (unit >= m_units) return false;
    const unsigned bit = static_cast<unsigned>(unit % 8);
    // Unit 10 is bit 2 of byte 1: LowFirst shifts by 2, HighFirst by 5.
    return (m_bytes[static_cast<std::size_t>(unit / 8)] >> (m_order == BitOrder::LowFirst ? bit : 7 - bit)) & 1;
}

bool AllocationMap::anyInUse(std::uint64_t first, std::uint64_t count) const {
    if (first >= m_units) return false;
    // count is cut at the map's end, because units past it count as free.
    return holds(first, first + std::min(count, m_units - first), true);
}

bool AllocationMap::allInUse(std::uint64_t first, std::uint64_t count) const {
    if (count == 0) return true;
    // A range that reaches past the map is not all in use, because the units there count as free.
    if (first >= m_units || count > m_units - first) return false;
    return !holds(first, first + count, false);
}

bool AllocationMap::holds(std::uint64_t first, std::uint64_t end, bool used) const {
    // A byte none of whose units is in the state looked for is passed whole.
    const std::uint8_t other = used ? 0x00 : 0xFF;
    for (std::uint64_t unit = first; unit < end;) {
        // The test end - unit >= 8 keeps the whole-byte skip inside [first, end), so last-byte
        // bits beyond m_units are never taken in as a byte.
        if (unit % 8 == 0 && end - unit >= 8 && m_bytes[static_cast<std::size_t>(unit / 8)] == other) {
            unit += 8;
            continue;
        }
        if (inUse(unit) == used) return true;
        ++unit;
    }
    return false;
}

const AllocationMap* LazyAllocationMap::get(const Loader& load) {
    std::lock_guard lock(m_mutex);
    if (!m_loaded) {
        // The loader runs under the lock, so other threads wait for it; an empty optional leaves
        // m_loaded false, and the next call reads again.
        if (std::optional<AllocationMap> read = load()) {
            m_map = std::move(*read);
            m_loaded = true;
        }
    }
    // A map of no units stays loaded and is not read again, yet callers get null for it.
    return m_loaded && m_map.units() > 0 ? &m_map : nullptr;
}

void LazyAllocationMap::reset() {
    std::lock_guard lock(m_mutex);
    m_loaded = false;
    m_map = AllocationMap();
}

} // namespace imagrex
