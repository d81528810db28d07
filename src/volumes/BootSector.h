#pragma once

#include "core/BootSectorLayout.h"
#include "core/ByteView.h"
#include "core/FileSystemKind.h"
#include "core/Decoded.h"

#include <cstdint>
#include <optional>

namespace imagrex {


// What the first sectors of a volume say about it.
struct VolumeIdentity {
    FileSystemKind kind;
    std::uint64_t sizeBytes = 0;    // the volume's length as its own header gives it (0: it gives none)
    std::uint64_t lengthSectors = 0; // 512-byte sectors the volume covers (for the scan's jump)
};

// Identifies a boot sector of the NTFS, FAT or exFAT kind (the volume's first
// sector). FAT volumes are told by a sane parameter block, never by their
// OEM name: FAT32 by a zero 16-bit FAT size, FAT12 and FAT16 by their cluster count.
// A refused sector's reason is that of the kind its signature names ("NTFS: ",
// "exFAT: "), else that of the FAT parameter block ("FAT: ").
Decoded<VolumeIdentity> identifyBootSector(ByteView sector);
bool isExfatBootSectorBytes(ByteView sector);

// Each identify function below is refused, with the check that failed as the
// reason, when the bytes are not that kind's header or not a sane one.
// Identifies an ext superblock; superblock starts at the superblock (volume byte 1024).
Decoded<VolumeIdentity> identifyExtSuperblock(ByteView superblock);

// Identifies an HFS+ volume header; header starts at the header (volume byte 1024).
Decoded<VolumeIdentity> identifyHfsPlusHeader(ByteView header);

// Identifies an XFS superblock; bytes start at the volume's first byte.
Decoded<VolumeIdentity> identifyXfsSuperblock(ByteView bytes);
// Identifies a Btrfs superblock; superblock starts 64 KiB into the volume.
Decoded<VolumeIdentity> identifyBtrfsSuperblock(ByteView superblock);
// Identifies an LVM2 physical volume label in one sector.
Decoded<VolumeIdentity> identifyLvm2Label(ByteView sector);
// Identifies swap space by the last bytes of its first page (SwapHeader::kSignatureLength of them).
Decoded<VolumeIdentity> identifySwapSignature(ByteView pageEnd);


} // namespace imagrex
