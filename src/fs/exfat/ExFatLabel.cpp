#include "core/TextConvert.h"
#include "core/Volume.h"
#include "fs/Openers.h"
#include "fs/exfat/ExFatBootSector.h"
#include "fs/exfat/ExFatEntrySet.h"

#include <algorithm>
#include <array>
#include <vector>

namespace imagrex {

namespace {
// Volume label entry: the character count (u8 at 1, at most 11), then that
// many UTF-16LE units from offset 2.
constexpr std::size_t kLabelLength = 1;
constexpr std::size_t kLabelUnits = 2;
constexpr std::uint8_t kMaxLabelUnits = 11;
// The label entry is written among the root directory's first entries; only
// its first cluster (at most this much of it) is looked at.
constexpr std::uint64_t kRootBytesRead = 64 * 1024;
} // namespace

std::optional<std::string> exFatLabel(const Volume& volume) {
    std::array<std::uint8_t, 512> boot{};
    if (!volume.readAt(0, boot.data(), boot.size())) return std::nullopt;
    Decoded<ExfatGeometry> geometry = decodeExfatBootSector(ByteView(boot.data(), boot.size()));
    if (!geometry || geometry->rootCluster < 2) return std::nullopt;
    const std::uint64_t index = geometry->rootCluster - 2;
    if (geometry->clusterBytes == 0 || index > (UINT64_MAX - geometry->heapOffset) / geometry->clusterBytes)
        return std::nullopt;
    const std::uint64_t rootAt = geometry->heapOffset + index * geometry->clusterBytes;
    std::vector<std::uint8_t> root(static_cast<std::size_t>(std::min(geometry->clusterBytes, kRootBytesRead)));
    if (!volume.readAt(rootAt, root.data(), root.size())) return std::nullopt;

    ByteView entries(root.data(), root.size());
    for (std::size_t at = 0; entries.contains(at, ExfatSlot::kBytes); at += ExfatSlot::kBytes) {
        const std::uint8_t type = *entries.u8(at);
        if (type == 0) return std::string(); // the directory's end: no label
        // The label entry with its in-use bit clear: the label was removed.
        if (type == (ExfatSlot::kVolumeLabel & ~ExfatSlot::kInUse)) return std::string();
        if (type != ExfatSlot::kVolumeLabel) continue;
        const std::uint8_t units = std::min(*entries.u8(at + kLabelLength), kMaxLabelUnits);
        return utf16leToUtf8(root.data() + at + kLabelUnits, units);
    }
    return std::nullopt;
}

} // namespace imagrex
