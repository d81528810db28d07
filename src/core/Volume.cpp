/*
 * Maps a volume's byte offsets onto a list of disk extents and passes reads and unstored checks to
 * the disk piece by piece. The constructor drops empty extents and records where each kept one
 * starts in m_starts, which stays sorted and parallel to m_extents. locate searches it for the
 * extent holding an offset, and readAt and isUnstored walk forward from there across extent
 * boundaries. The factories build a single extent that runs from a start byte, or a volume-list
 * row's first sector, to the end of the disk.
 */
#include "core/Volume.h"

#include "core/NumberText.h"
#include "core/VolumeRecord.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace imagrex {

Volume::Volume(const ByteSource& disk, std::vector<Extent> extents, std::uint64_t listedBytes, std::string place)
    : m_disk(&disk), m_firstByte(extents.empty() ? 0 : extents.front().diskOffset), m_listedBytes(listedBytes),
      m_place(std::move(place)) {
    for (const Extent& extent : extents) {
        if (extent.length == 0) continue;
        // A volume never grows past UINT64_MAX bytes: a longer list is cut there.
        const std::uint64_t length = std::min(extent.length, UINT64_MAX - m_size);
        // Once m_size reaches UINT64_MAX, the extents that remain are dropped.
        if (length == 0) break;
        // Example: extents {100,50}, {0,0}, {500,30} give m_starts {0,50} and m_size 80.
        m_starts.push_back(m_size);
        m_extents.push_back({extent.diskOffset, length});
        m_size += length;
    }
}

Volume Volume::fromOffset(const ByteSource& disk, std::uint64_t firstByte, std::uint64_t listedBytes, std::string place) {
    const std::uint64_t diskBytes = disk.size();
    const std::uint64_t length = diskBytes > firstByte ? diskBytes - firstByte : 0;
    return Volume(disk, {{firstByte, length}}, listedBytes, std::move(place));
}

Volume Volume::of(const ByteSource& disk, const VolumeRecord& record) {
    // Sectors are 512 bytes; a start too large to multiply saturates at UINT64_MAX, which
    // fromOffset turns into an empty volume.
    const std::uint64_t firstByte = record.startSector <= UINT64_MAX / 512 ? record.startSector * 512 : UINT64_MAX;
    const std::int64_t mib = leadingNumber(record.sizeText);
    // Example: if the leading number of sizeText is 120, the listed size is 120 << 20 = 125829120
    // bytes; a zero, negative or too large number lists no size.
    const std::uint64_t listed = mib > 0 && std::uint64_t(mib) <= (UINT64_MAX >> 20) ? std::uint64_t(mib) << 20 : 0;
    return fromOffset(disk, firstByte, listed, record.volumeName.empty() ? std::string() : "volume " + record.volumeName);
}

std::uint64_t Volume::lengthFor(std::uint64_t declared) const {
    // Example: declared 0 and listed 0 on a 1 MiB volume give 1 MiB; a declared length larger than
    // the volume is cut to m_size, but an empty volume cuts nothing.
    std::uint64_t length = declared != 0 ? declared : m_listedBytes != 0 ? m_listedBytes : m_size;
    if (m_size > 0) length = std::min(length, m_size);
    return length;
}

bool Volume::locate(std::uint64_t offset, std::size_t& extent, std::uint64_t& within) const {
    if (offset >= m_size) return false;
    // m_starts begins at 0 and is sorted, so the entry before upper_bound is the extent holding
    // offset: offset 60 with starts {0,50} gives extent 1, within 10.
    auto after = std::upper_bound(m_starts.begin(), m_starts.end(), offset);
    extent = static_cast<std::size_t>(after - m_starts.begin()) - 1;
    within = offset - m_starts[extent];
    return within < m_extents[extent].length;
}

std::uint64_t Volume::diskOffsetOf(std::uint64_t offset) const {
    std::size_t extent = 0;
    std::uint64_t within = 0;
    if (!locate(offset, extent, within)) return UINT64_MAX;
    return m_extents[extent].diskOffset + within;
}

bool Volume::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
    // A read of zero bytes succeeds anywhere up to and including the end.
    if (length == 0) return offset <= m_size;
    if (offset >= m_size || length > m_size - offset) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t extent = 0;
    std::uint64_t within = 0;
    if (!locate(offset, extent, within)) return false;
    while (length > 0) {
        const Extent& piece = m_extents[extent];
        // Each pass reads at most to the end of the current extent, then goes on at the start of
        // the next; the length check above keeps the extents from running out before length does.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.length - within));
        if (piece.diskOffset > UINT64_MAX - within || !m_disk->readAt(piece.diskOffset + within, out, take)) return false;
        out += take;
        length -= take;
        ++extent;
        within = 0;
    }
    return true;
}

bool Volume::isUnstored(std::uint64_t offset, std::uint64_t length) const {
    // An empty or out-of-range span is never reported as unstored; otherwise every piece of it
    // must be unstored on the disk.
    if (length == 0 || offset >= m_size || length > m_size - offset) return false;
    std::size_t extent = 0;
    std::uint64_t within = 0;
    if (!locate(offset, extent, within)) return false;
    while (length > 0) {
        const Extent& piece = m_extents[extent];
        const std::uint64_t take = std::min(length, piece.length - within);
        if (!m_disk->isUnstored(piece.diskOffset + within, take)) return false;
        length -= take;
        ++extent;
        within = 0;
    }
    return true;
}

} // namespace imagrex
