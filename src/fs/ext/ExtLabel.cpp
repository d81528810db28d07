/*
 * Reads the superblock from its fixed place in the volume, checks that it decodes, and returns the
 * volume name field up to its first zero byte (at most 16 bytes) as text, with bad UTF-8 replaced;
 * a failed read or a refused superblock gives no label at all.
 */
#include "core/Volume.h"
#include "fs/Openers.h"
#include "fs/ext/ExtStructures.h"

#include <array>

namespace imagrex {

namespace {
// s_volume_name: 16 bytes inside the superblock, NUL-padded, taken as UTF-8.
constexpr std::size_t kVolumeName = 0x78;
constexpr std::size_t kVolumeNameBytes = 16;
} // namespace

std::optional<std::string> extLabel(const Volume& volume) {
    std::array<std::uint8_t, ExtSuper::kBytes> bytes{};
    if (!volume.readAt(ExtSuperLayout::kOffsetInVolume, bytes.data(), bytes.size())) return std::nullopt;
    ByteView superblock(bytes.data(), bytes.size());
    if (!decodeExtSuperblock(superblock)) return std::nullopt;
    std::size_t length = 0;
    while (length < kVolumeNameBytes && bytes[kVolumeName + length] != 0) ++length;
    return extNameText(bytes.data() + kVolumeName, length);
}

} // namespace imagrex
