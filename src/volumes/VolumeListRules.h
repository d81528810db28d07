#pragma once

#include "core/NumberText.h"

#include "core/VolumeRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// End sector shown for a selected volume: start + size × 2048 − 1, where size
// is the leading number of its size text; 0 when that number is 0 or less.
std::int64_t customEndSector(std::int64_t startSector, const std::string& sizeText);

// Size text of a custom volume: (end − start + 1) / 2048 MiB when end lies
// after start, else "0".
std::string customSizeText(std::uint64_t startSector, std::uint64_t endSector);

// The "Treat file system as:" entries, in the order they are added.
const std::vector<std::string>& treatFileSystemEntries();

// The file-system text a "Treat file system as:" entry gives a volume:
// "ntfs", "fat16", "fat32", "fat64", "extX", "HFS+" or "RAW" for the entry
// that equals it without regard to case; nothing for any other text.
std::optional<std::string> treatFileSystemAs(const std::string& entry);

// The "Treat file system as:" entry that begins with a row's file-system text
// (case-insensitive), searched in sorted order; nothing when none does.
std::optional<std::string> matchingTreatEntry(const std::string& fileSystem);

// Appends the hand-made volume: number n, "CUSTOM ", size "0", start 0.
VolumeRecord& addCustomVolume(std::vector<VolumeRecord>& volumes);

// Filter Entries: the records i >= 1 that start exactly one sector after
// record i − 1, each renumbered i. The records themselves are not removed.
std::vector<VolumeRecord> filterEntries(const std::vector<VolumeRecord>& volumes);

// A volume from explicit values (the command line's --start --size --fs):
// the size text is the bare MiB number, the file system as the volume list
// spells it when the text names (in any case) a kind the list shows.
std::optional<VolumeRecord> customVolume(std::uint64_t startSector, std::uint64_t sizeMiB, const std::string& kind);

// True when a file-system text names an unknown volume ("unknown" in any case).
bool isUnknownFileSystem(const std::string& fileSystem);

// What a volume the list names but no reader reads holds ("an XFS file
// system", "a Btrfs file system", "an LVM2 physical volume", "swap space"),
// for the message that refuses to open it; nothing for any other kind.
std::optional<std::string> unreadVolumeContents(const std::string& fileSystem);

} // namespace imagrex
