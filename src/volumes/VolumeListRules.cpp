/*
 * Holds the volume list's rules as plain functions: converting between MiB size texts and sector
 * ranges at 2048 sectors per MiB, mapping "Treat file system as:" entries to file-system texts,
 * building custom and filtered records, and naming the kinds that cannot be opened. Each function
 * reads only its arguments and fixed tables and returns a new value, except addCustomVolume, which
 * appends to the vector it is given. Case is ignored by upper-casing the text before comparing.
 */
#include "volumes/VolumeListRules.h"

#include "core/NumberText.h"

#include <algorithm>
#include <cctype>

namespace imagrex {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

} // namespace

std::int64_t customEndSector(std::int64_t startSector, const std::string& sizeText) {
    std::int64_t mib = leadingNumber(sizeText);
    if (mib <= 0) return 0;
    // 2048 sectors of 512 bytes make one MiB; e.g. start 100 with "10   MB" gives 100 + 20480 − 1
    // = 20579, the last sector of the range.
    return startSector + mib * 2048 - 1;
}

std::string customSizeText(std::uint64_t startSector, std::uint64_t endSector) {
    if (endSector <= startSector) return "0";
    // Integer division drops a partial MiB: sectors 0..2047 give "1", sectors 0..2046 give "0".
    return unsignedText((endSector - startSector + 1) / 2048);
}

const std::vector<std::string>& treatFileSystemEntries() {
    static const std::vector<std::string> entries = {"EXTX", "FAT64", "FAT32", "FAT16", "NTFS", "HFS+", "RAW"};
    return entries;
}

std::optional<std::string> treatFileSystemAs(const std::string& entry) {
    std::string key = upper(entry);
    if (key == "NTFS") return std::string("ntfs");
    if (key == "FAT16") return std::string("fat16");
    if (key == "FAT32") return std::string("fat32");
    if (key == "FAT64") return std::string("fat64");
    if (key == "EXTX") return std::string("extX");
    if (key == "HFS+") return std::string("HFS+");
    if (key == "RAW") return std::string("RAW");
    return std::nullopt;
}

std::optional<std::string> matchingTreatEntry(const std::string& fileSystem) {
    // A sorted copy, so when a text prefixes several entries the alphabetically first wins: "FAT"
    // gives FAT16 before FAT32 and FAT64.
    std::vector<std::string> sorted = treatFileSystemEntries();
    std::sort(sorted.begin(), sorted.end());
    std::string key = upper(fileSystem);
    // An empty text would prefix every entry and return EXTX, so it matches nothing instead.
    if (key.empty()) return std::nullopt;
    for (const std::string& entry : sorted)
        if (entry.compare(0, key.size(), key) == 0) return entry;
    return std::nullopt;
}

VolumeRecord& addCustomVolume(std::vector<VolumeRecord>& volumes) {
    // The number is the size before the push, which is the index the new record takes.
    volumes.push_back(VolumeRecord{"CUSTOM ", integerText(static_cast<std::int64_t>(volumes.size())), "0", 0});
    return volumes.back();
}

std::vector<VolumeRecord> filterEntries(const std::vector<VolumeRecord>& volumes) {
    std::vector<VolumeRecord> kept;
    for (std::size_t i = 1; i < volumes.size(); ++i) {
        // Compares each record with its neighbour in vector order, so record 0 is never kept and
        // the result depends on the order of the vector.
        if (volumes[i].startSector != volumes[i - 1].startSector + 1) continue;
        VolumeRecord record = volumes[i];
        record.volumeName = unsignedText(i);
        kept.push_back(std::move(record));
    }
    return kept;
}

std::optional<VolumeRecord> customVolume(std::uint64_t startSector, std::uint64_t sizeMiB, const std::string& kind) {
    // Every kind the volume list shows, the ones no reader reads included.
    static const char* const kKinds[] = {"NTFS", "FAT12", "FAT16", "FAT32", "FAT64", "exFAT", "extX", "HFS+", "RAW",
                                         "XFS", "Btrfs", "LVM2 physical volume", "swap", "Unknown"};
    std::string key = upper(kind);
    for (const char* known : kKinds) {
        if (upper(known) != key) continue;
        // exFAT is listed under FAT64; every other kind takes the list's own spelling whatever
        // case was given, e.g. "ntfs" gives "NTFS".
        std::string fileSystem = key == "EXFAT" ? std::string("FAT64") : std::string(known);
        return VolumeRecord{fileSystem, "0", unsignedText(sizeMiB), startSector};
    }
    return std::nullopt;
}

bool isUnknownFileSystem(const std::string& fileSystem) { return upper(fileSystem) == "UNKNOWN"; }

std::optional<std::string> unreadVolumeContents(const std::string& fileSystem) {
    static const std::pair<const char*, const char*> kContents[] = {
        {"XFS", "an XFS file system"},
        {"BTRFS", "a Btrfs file system"},
        {"LVM2 PHYSICAL VOLUME", "an LVM2 physical volume"},
        {"SWAP", "swap space"},
    };
    const std::string key = upper(fileSystem);
    // The table's keys are upper case so they compare with the upper-cased text.
    for (const auto& [kind, contents] : kContents)
        if (key == kind) return std::string(contents);
    return std::nullopt;
}

} // namespace imagrex
