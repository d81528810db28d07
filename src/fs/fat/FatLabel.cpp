#include "core/Volume.h"
#include "fs/Openers.h"
#include "fs/fat/FatBootSector.h"
#include "fs/fat/FatDirectory.h"

#include <algorithm>
#include <array>
#include <vector>

namespace imagrex {

namespace {

// The label copy of the extended boot record (11 bytes, OEM code page),
// present when the signature byte before the serial number is 0x29.
constexpr std::size_t kSignature16 = 38, kLabel16 = 43; // FAT12/16
constexpr std::size_t kSignature32 = 66, kLabel32 = 71; // FAT32
constexpr std::uint8_t kExtendedSignature = 0x29;
constexpr std::size_t kLabelBytes = 11;
// The first part of the root directory read for its label entry: the label
// is written among the first entries, so a damaged size never costs more.
constexpr std::uint64_t kRootBytesRead = 64 * 1024;

// The label entry of the root directory's first bytes: its text, "" when the
// directory ends without one, nothing when these bytes do not tell.
std::optional<std::string> rootDirectoryLabel(ByteView root) {
    for (std::size_t at = 0; root.contains(at, FatSlot::kBytes); at += FatSlot::kBytes) {
        const std::uint8_t first = *root.u8(at);
        if (first == 0) return std::string();
        if (first == FatSlot::kDeleted) continue;
        const std::uint8_t attributes = *root.u8(at + FatSlot::kAttributes);
        if (!isVolumeLabel(attributes)) continue;
        std::array<std::uint8_t, kLabelBytes> name{};
        std::copy_n(root.data() + at, kLabelBytes, name.begin());
        if (name[0] == FatSlot::kLeadE5) name[0] = 0xE5;
        return oemLabelText(name.data(), name.size());
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> fatLabel(const Volume& volume) {
    std::array<std::uint8_t, 512> boot{};
    if (!volume.readAt(0, boot.data(), boot.size())) return std::nullopt;
    ByteView sector(boot.data(), boot.size());
    Decoded<FatGeometry> geometry = decodeFatBootSector(sector);
    if (!geometry) return std::nullopt;

    // Systems read and write the label in the root directory; the boot
    // sector's copy is the answer only when the directory cannot tell.
    std::uint64_t rootAt = 0, rootBytes = 0;
    if (geometry->isFat32()) {
        if (geometry->validCluster(geometry->rootCluster)) {
            rootAt = geometry->clusterOffset(geometry->rootCluster);
            rootBytes = geometry->clusterBytes;
        }
    } else {
        rootAt = geometry->rootOffset;
        rootBytes = geometry->rootBytes;
    }
    rootBytes = std::min(rootBytes, kRootBytesRead);
    if (rootBytes >= FatSlot::kBytes) {
        std::vector<std::uint8_t> root(static_cast<std::size_t>(rootBytes));
        if (volume.readAt(rootAt, root.data(), root.size()))
            if (std::optional<std::string> label = rootDirectoryLabel(ByteView(root.data(), root.size()))) return label;
    }

    const std::size_t signature = geometry->isFat32() ? kSignature32 : kSignature16;
    const std::size_t labelAt = geometry->isFat32() ? kLabel32 : kLabel16;
    if (sector.u8(signature) != kExtendedSignature) return std::nullopt;
    std::string label = oemLabelText(boot.data() + labelAt, kLabelBytes);
    // What formatting tools write when no label was given.
    if (label == "NO NAME") return std::string();
    return label;
}

} // namespace imagrex
