/*
 * Checks the free functions behind the volume list: the MB-and-sector arithmetic of custom
 * volumes, which treat-as entries exist and how their kinds are spelled, the filter on start
 * sectors, and how custom and command-line volumes are built. They work on plain strings and
 * VolumeRecord values, so no disk is needed.
 */
#include "volumes/VolumeListRules.h"

#include <gtest/gtest.h>

#include <cctype>

namespace imagrex {
namespace {

TEST(VolumeListRules, CustomVolumeArithmetic) {
    // 100 MB is 100 × 2048 = 204800 sectors, so the last one is 2048 + 204800 - 1 = 206847. The
    // number of spaces before MB does not matter.
    EXPECT_EQ(customEndSector(2048, "100   MB"), 206847);
    EXPECT_EQ(customEndSector(2048, "100  MB"), 206847);
    EXPECT_EQ(customEndSector(2048, "0"), 0);
    EXPECT_EQ(customEndSector(2048, "-5"), 0);
    EXPECT_EQ(customEndSector(2048, "junk"), 0);
    // The reverse: (206847 - 2048 + 1) / 2048 = 100. A single sector rounds down to 0, and an end
    // before the start also gives 0.
    EXPECT_EQ(customSizeText(2048, 206847), "100");
    EXPECT_EQ(customSizeText(2048, 2048), "0");
    EXPECT_EQ(customSizeText(2048, 100), "0");
    EXPECT_EQ(leadingNumber("  42   MB"), 42);
    EXPECT_EQ(leadingNumber("99999999999999999999999"), 999999999999999999);
}

TEST(VolumeListRules, TreatFileSystemAs) {
    struct Case {
        const char* entry;
        const char* fileSystem;
    } cases[] = {{"NTFS", "ntfs"}, {"ntfs", "ntfs"}, {"FAT16", "fat16"}, {"FAT32", "fat32"}, {"FAT64", "fat64"},
                 {"EXTX", "extX"}, {"HFS+", "HFS+"}, {"RAW", "RAW"}};
    // NTFS and the FAT kinds come back lowercase in any input case. EXTX becomes extX, and HFS+
    // and RAW pass unchanged.
    for (const Case& c : cases) EXPECT_EQ(treatFileSystemAs(c.entry), std::string(c.fileSystem)) << c.entry;
    EXPECT_FALSE(treatFileSystemAs("FAT12"));
    EXPECT_EQ(treatFileSystemEntries(), (std::vector<std::string>{"EXTX", "FAT64", "FAT32", "FAT16", "NTFS", "HFS+", "RAW"}));

    EXPECT_EQ(matchingTreatEntry("NTFS"), std::string("NTFS"));
    EXPECT_EQ(matchingTreatEntry("extX"), std::string("EXTX"));
    EXPECT_EQ(matchingTreatEntry("FAT"), std::string("FAT16")) << "the first of the sorted entries";
    EXPECT_FALSE(matchingTreatEntry("Unknown"));
    EXPECT_FALSE(matchingTreatEntry(""));
}

TEST(VolumeListRules, FilterEntriesKeepsRecordsThatStartOneSectorAfterTheirPredecessor) {
    std::vector<VolumeRecord> volumes = {{"NTFS", "0", "1", 63}, {"NTFS", "1", "1", 64}, {"FAT32", "2", "1", 2048}};
    // Only 64 is exactly one sector after its predecessor's start (63). The first record has no
    // predecessor, so a single record always drops out.
    EXPECT_EQ(filterEntries(volumes), (std::vector<VolumeRecord>{{"NTFS", "1", "1", 64}}));
    EXPECT_TRUE(filterEntries({volumes[0]}).empty());
    EXPECT_EQ(volumes.size(), 3u);
}

TEST(VolumeListRules, AddCustomVolumeAndCommandLineVolumes) {
    std::vector<VolumeRecord> volumes(2);
    VolumeRecord& added = addCustomVolume(volumes);
    EXPECT_EQ(added, (VolumeRecord{"CUSTOM ", "2", "0", 0}));
    // The kind is matched without regard to case and stored the way the list spells it, with exfat
    // as FAT64. A kind the list never shows gives no volume.
    EXPECT_EQ(customVolume(2048, 100, "ntfs"), (VolumeRecord{"NTFS", "0", "100", 2048}));
    EXPECT_EQ(customVolume(2048, 100, "exfat")->fileSystem, "FAT64");
    EXPECT_EQ(customVolume(2048, 100, "EXTX")->fileSystem, "extX");
    EXPECT_FALSE(customVolume(2048, 100, "zfs"));
    // Every kind the volume list can show is accepted, spelled as the list spells it.
    for (const char* kind : {"NTFS", "FAT12", "FAT16", "FAT32", "FAT64", "extX", "HFS+", "XFS", "Btrfs",
                             "LVM2 physical volume", "swap", "Unknown"}) {
        std::string lower = kind;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_TRUE(customVolume(2048, 100, lower)) << kind;
        EXPECT_EQ(customVolume(2048, 100, lower)->fileSystem, kind);
        EXPECT_EQ(unreadVolumeContents(kind).has_value(),
                  std::string(kind) == "XFS" || std::string(kind) == "Btrfs" || std::string(kind) == "LVM2 physical volume" ||
                      std::string(kind) == "swap")
            << kind;
    }
    for (const char* unknown : {"unknown", "Unknown", "UNKNOWN"}) EXPECT_TRUE(isUnknownFileSystem(unknown));
    EXPECT_FALSE(isUnknownFileSystem("CUSTOM "));
}

} // namespace
} // namespace imagrex
