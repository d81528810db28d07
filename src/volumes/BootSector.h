#pragma once

#include "core/BootSectorLayout.h"
#include "core/ByteView.h"

#include <cstdint>
#include <optional>

namespace imagrex {

enum class VolumeKind { NTFS, FAT12, FAT16, FAT32, ExFAT, Ext, HfsPlus };

// What the first sectors of a volume say about it.
struct VolumeIdentity {
    VolumeKind kind;
    std::uint64_t sizeBytes = 0;    // the volume's length as its own header gives it
    std::uint64_t lengthSectors = 0; // 512-byte sectors the volume covers (for the scan's jump)
};

// Identifies a boot sector of the NTFS, FAT or exFAT kind (the volume's first
// sector). FAT volumes are told by a sane parameter block, never by their
// OEM name: FAT32 by a zero 16-bit FAT size, FAT12 and FAT16 by their cluster count.
std::optional<VolumeIdentity> identifyBootSector(ByteView sector);
bool isExfatBootSectorBytes(ByteView sector);

// Identifies an ext superblock; superblock starts at the superblock (volume byte 1024).
std::optional<VolumeIdentity> identifyExtSuperblock(ByteView superblock);

// Identifies an HFS+ volume header; header starts at the header (volume byte 1024).
std::optional<VolumeIdentity> identifyHfsPlusHeader(ByteView header);

const char* volumeKindText(VolumeKind kind); // "NTFS", "FAT12", ..., "FAT64", "extX", "HFS+"

} // namespace imagrex
