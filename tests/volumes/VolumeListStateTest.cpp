/*
 * Exercises VolumeListState, which turns scan records into rows, places custom volumes, checks
 * custom sector ranges and, through next(), makes the selected row and the custom controls into
 * the volume to recover. Labels read after a sector scan are matched back to their rows by volume.
 * The same file covers the helpers used around it: customRangeProblem, parseSectorText and
 * makeScanChoices for the scan controls, the recovery modes offered for a file-system prefix, and
 * the per-folder single-instance lock.
 */
#include "core/RecoveryModes.h"
#include "core/SingleInstance.h"
#include "fs/FileSystems.h"
#include "volumes/ScanChoices.h"
#include "volumes/VolumeListState.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace imagrex {
namespace {

// The records arrive without volume names, and the list supplies them. The Unknown record's 0 MB
// size gives it no end sector.
std::vector<VolumeRecord> tableScan() {
    return {{"NTFS", "", "100   MB", 2048}, {"FAT32", "", "36   MB", 206848}, {"Unknown", "", "0   MB", 300000}};
}

// The disk the table scan above lies on: 200 MiB.
constexpr std::uint64_t kDiskSectors = 409600;

std::vector<std::string> rowStarts(const VolumeListState& list) {
    std::vector<std::string> starts;
    for (const VolumeRow& row : list.rows()) starts.push_back(row.volume + "@" + row.startSector);
    return starts;
}

TEST(VolumeListState, TableScanRowsStandInRecordOrderAndSectorScanRowsArriveOnTop) {
    // The constructor's argument decides where rows go: with 1 they follow the records, and with 2
    // each found record goes on top.
    VolumeListState table(1);
    table.showScanResult(tableScan());
    // The rows are numbered 0, 1, 2 in record order, even though every record came with an empty
    // name.
    EXPECT_EQ(rowStarts(table), (std::vector<std::string>{"0@2048", "1@206848", "2@300000"}));
    EXPECT_EQ(table.rows()[0].sizeText, "100   MB");

    VolumeListState sectors(2);
    for (VolumeRecord record : tableScan()) {
        record.volumeName = std::to_string(sectors.volumes().size());
        sectors.addFound(record);
    }
    // Each found record is put above the earlier ones, so the newest is first. volumes() keeps the
    // order in which they were found.
    EXPECT_EQ(rowStarts(sectors), (std::vector<std::string>{"2@300000", "1@206848", "0@2048"}));
    EXPECT_EQ(sectors.volumes().front().startSector, 2048u);
}

TEST(VolumeListState, SelectionShowsStartAndEndOfTheVolume) {
    VolumeListState list(1);
    list.showScanResult(tableScan());
    VolumeSelectionTexts texts = VolumeListState::selectionTexts(list.rows()[0]);
    EXPECT_EQ(texts.volume, "0");
    EXPECT_EQ(texts.startSector, "2048");
    // The end is start + MB × 2048 - 1, so 2048 + 204800 - 1 = 206847.
    EXPECT_EQ(texts.endSector, "206847");
    EXPECT_EQ(VolumeListState::selectionTexts(list.rows()[2]).endSector, "0"); // no size, no end
}

TEST(VolumeListState, FilterEntriesShowsOnlyVolumesStartingRightAfterTheirPredecessor) {
    VolumeListState list(1);
    list.showScanResult({{"FAT32", "", "10  MB", 63}, {"FAT32", "", "10  MB", 64}, {"NTFS", "", "5   MB", 2048}});
    list.filter();
    // Only the record at 64 starts one sector after its predecessor at 63.
    EXPECT_EQ(rowStarts(list), (std::vector<std::string>{"1@64"}));
    EXPECT_EQ(list.volumes().size(), 3u); // the records stay
}

TEST(VolumeListState, AddCustomVolumeGoesOnTopForTheSectorScanAndAfterTheRecordsOtherwise) {
    VolumeListState sectors(2);
    sectors.setDiskSectors(kDiskSectors);
    sectors.addFound({"NTFS", "0", "100   MB", 2048});
    // In the sector-scan list the custom row goes on top. It is named after the number of volumes
    // so far (1), with kind CUSTOM and size 0.
    EXPECT_EQ(sectors.addCustom().row, 0u);
    EXPECT_EQ(sectors.rows()[0].fileSystem, "CUSTOM ");
    EXPECT_EQ(sectors.rows()[0].volume, "1");
    EXPECT_EQ(sectors.rows()[0].sizeText, "0");

    VolumeListState table(1);
    table.setDiskSectors(kDiskSectors);
    table.showScanResult(tableScan());
    // In the table-scan list the custom row comes after the three records and starts at sector 0.
    EXPECT_EQ(table.addCustom().row, 3u);
    EXPECT_EQ(table.rows()[3].startSector, "0");

    // A disk that could not be opened has no sector 0 to start at.
    VolumeListState unopened(2);
    // Without setDiskSectors the disk size is unknown, so addCustom adds nothing and returns only
    // the message.
    VolumeListState::CustomAdded none = unopened.addCustom();
    EXPECT_FALSE(none.row.has_value());
    EXPECT_EQ(none.message, kDiskSizeUnknownMessage);
    EXPECT_TRUE(unopened.rows().empty());
    EXPECT_TRUE(unopened.volumes().empty());
}

TEST(VolumeListState, CustomSectorsMustLieOnTheDiskInOrder) {
    struct Case {
        std::int64_t start, end;
        std::uint64_t diskSectors;
        std::optional<std::string> problem;
    };
    // Start and end are inclusive and may be equal, and the last sector is diskSectors - 1. A
    // start after the end is reported before an end past the disk. The largest int64 values still
    // give the past-end message, and a disk of 0 sectors rejects even 0..0.
    const Case cases[] = {
        {0, 0, 1, std::nullopt},
        {0, 409599, kDiskSectors, std::nullopt},
        {2048, 2048, kDiskSectors, std::nullopt},
        {409599, 409599, kDiskSectors, std::nullopt},
        {0, 409600, kDiskSectors, "The end sector is past the last sector of the disk (409599)."},
        {409600, 409600, kDiskSectors, "The end sector is past the last sector of the disk (409599)."},
        {0, 1, 1, "The end sector is past the last sector of the disk (0)."},
        {2049, 2048, kDiskSectors, kStartAfterEndMessage},
        {500000, 400000, kDiskSectors, kStartAfterEndMessage}, // both wrong: the order is named first
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), kDiskSectors,
         "The end sector is past the last sector of the disk (409599)."},
        {-1, 10, kDiskSectors, kNegativeStartMessage},
        {0, 0, 0, kDiskSizeUnknownMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + " of " + std::to_string(c.diskSectors));
        EXPECT_EQ(customRangeProblem(c.start, c.end, c.diskSectors), c.problem);
    }
}

TEST(VolumeListState, NextRefusesCustomSectorsOffTheDiskAndKeepsTheRow) {
    VolumeListState list(1);
    list.setDiskSectors(kDiskSectors);
    list.showScanResult(tableScan());
    // Each pair breaks one rule: 4096..4095 ends before it starts, and 2048..409600 ends past
    // sector 409599.
    for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{4096, 4095}, {2048, 409600}}) {
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
        VolumeNextResult refused = list.next(0, true, start, end, std::string("FAT32"));
        EXPECT_EQ(refused.action, VolumeNextAction::Stay);
        EXPECT_EQ(refused.message, *customRangeProblem(start, end, kDiskSectors));
        // A refused next leaves the row's record and the custom-used flag as they were.
        EXPECT_EQ(list.rows()[0].record, (VolumeRecord{"NTFS", "0", "100   MB", 2048}));
        EXPECT_FALSE(list.customUsed());
    }
    // The same sectors without the custom box are not looked at.
    EXPECT_EQ(list.next(0, false, 4096, 4095, {}).action, VolumeNextAction::RecoveryMode);
}

struct NextCase {
    const char* name;
    int row;
    bool custom;
    std::int64_t start, end;
    std::optional<std::string> treat;
    VolumeNextAction action;
    std::string message;
    VolumeRecord volume;
};

TEST(VolumeListState, NextTurnsTheSelectedRowAndTheCustomControlsIntoTheChosenVolume) {
    // A custom result takes its kind as treatFileSystemAs spells it and its size from
    // customSizeText; for example, 300000..302047 is 2048 sectors, so 1 MB. Without a treat entry
    // the row's kind stays. An Unknown row is refused unless it is retyped. RAW is ignored when
    // the box is unchecked and leads to raw recovery when it is checked.
    const NextCase cases[] = {
        {"no row selected", -1, false, 0, 0, {}, VolumeNextAction::Stay, kSelectValidVolumeMessage, {}},
        {"a plain row", 0, false, 0, 0, {}, VolumeNextAction::RecoveryMode, "", {"NTFS", "0", "100   MB", 2048}},
        {"custom range treated as NTFS", 1, true, 2048, 206847, std::string("NTFS"), VolumeNextAction::RecoveryMode,
         "", {"ntfs", "1", "100", 2048}},
        {"custom without a treat entry keeps the kind", 1, true, 4096, 4096, {}, VolumeNextAction::RecoveryMode, "",
         {"FAT32", "1", "0", 4096}},
        {"custom end past the disk", 1, true, 4096, 409600, std::string("NTFS"), VolumeNextAction::Stay,
         "The end sector is past the last sector of the disk (409599).", {}},
        {"unknown volume", 2, false, 0, 0, {}, VolumeNextAction::Stay, kUnknownVolumeMessage, {"Unknown", "2", "0   MB", 300000}},
        {"unknown volume treated as FAT16", 2, true, 300000, 302047, std::string("fat16"),
         VolumeNextAction::RecoveryMode, "", {"fat16", "2", "1", 300000}},
        {"RAW needs the custom box", 0, false, 0, 0, std::string("RAW"), VolumeNextAction::RecoveryMode, "",
         {"NTFS", "0", "100   MB", 2048}},
        {"RAW", 0, true, 2048, 206847, std::string("RAW"), VolumeNextAction::RawRecovery, "", {"RAW", "0", "100", 2048}},
    };
    for (const NextCase& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeListState list(1);
        list.setDiskSectors(kDiskSectors);
        list.showScanResult(tableScan());
        VolumeNextResult result = list.next(c.row, c.custom, c.start, c.end, c.treat);
        EXPECT_EQ(result.action, c.action);
        EXPECT_EQ(result.message, c.message);
        if (c.row >= 0) {
            EXPECT_EQ(result.volume, c.volume);
        }
    }
}

TEST(VolumeListState, NextRefusesVolumesNoReaderReadsAndSaysWhatTheyHold) {
    const std::pair<const char*, const char*> cases[] = {
        {"XFS", "an XFS file system"},
        {"Btrfs", "a Btrfs file system"},
        {"LVM2 physical volume", "an LVM2 physical volume"},
        {"swap", "swap space"},
    };
    for (const auto& [kind, contents] : cases) {
        SCOPED_TRACE(kind);
        VolumeListState list(1);
        list.setDiskSectors(kDiskSectors);
        list.showScanResult({{kind, "", "100   MB", 2048}});
        VolumeNextResult refused = list.next(0, false, 0, 0, {});
        // Each of these kinds is refused with a message naming what the volume holds. Checking the
        // box and treating the volume as RAW over the same row leads to raw recovery.
        EXPECT_EQ(refused.action, VolumeNextAction::Stay);
        EXPECT_EQ(refused.message, "This volume holds " + std::string(contents) +
                                       ", which cannot be read. To carve files from it, check Custom Settings For "
                                       "Selected Volume and treat its file system as RAW.");
        EXPECT_EQ(list.next(0, true, 2048, 206847, std::string("RAW")).action, VolumeNextAction::RawRecovery);
    }
}

TEST(VolumeListState, NextWithoutTheCustomBoxUndoesAnEarlierCustomChange) {
    VolumeListState list(1);
    list.setDiskSectors(kDiskSectors);
    list.showScanResult(tableScan());
    VolumeNextResult custom = list.next(0, true, 4096, 8191, std::string("FAT32"));
    // 4096..8191 is 4096 sectors, so 2 MB, and the volume keeps the row's name 0. next then
    // reports that a custom change is in use.
    EXPECT_EQ(custom.volume, (VolumeRecord{"fat32", "0", "2", 4096}));
    EXPECT_TRUE(list.customUsed());
    // Back on the list, box unchecked: the row's own texts count again.
    VolumeNextResult plain = list.next(0, false, 4096, 8191, std::string("FAT32"));
    // With the box unchecked the row's kind and start return, but the size comes back as the plain
    // number "100", not the row's "100   MB".
    EXPECT_EQ(plain.volume, (VolumeRecord{"NTFS", "0", "100", 2048}));
    EXPECT_EQ(plain.action, VolumeNextAction::RecoveryMode);
}

TEST(VolumeListState, TheLabelColumnShowsTheLabelAndThePartitionName) {
    struct Case {
        const char* label;
        const char* partitionName;
        const char* shown;
    };
    // The column shows the label, the partition name, or "label (name)" when both are set and
    // differ. Equal texts appear once.
    for (const Case& c : {Case{"", "", ""}, Case{"DATA", "", "DATA"}, Case{"", "Basic data partition", "Basic data partition"},
                          Case{"DATA", "Basic data partition", "DATA (Basic data partition)"}, Case{"EFI", "EFI", "EFI"}}) {
        VolumeRecord volume{"NTFS", "0", "100   MB", 2048, c.label, c.partitionName};
        EXPECT_EQ(volumeLabelText(volume), c.shown) << c.label << "|" << c.partitionName;
        VolumeListState list(1);
        list.showScanResult({volume});
        EXPECT_EQ(list.rows()[0].label, c.shown);
    }
}

// The sector scan's rows arrive before their labels are read: the labels
// then reach the rows of the same volumes, whatever their order on the list.
TEST(VolumeListState, LabelsReadAfterTheSectorScanReachTheirRows) {
    VolumeListState sectors(2);
    for (VolumeRecord record : tableScan()) {
        record.volumeName = std::to_string(sectors.volumes().size());
        sectors.addFound(record);
    }
    // Labels go by position in volumes(), which keeps the found order, not by row. The surplus
    // fourth label is ignored.
    sectors.setLabels({"SYSTEM", "", "DATA", "more labels than volumes"});
    std::vector<std::string> shown;
    for (const VolumeRow& row : sectors.rows()) shown.push_back(row.volume + ":" + row.label + ":" + row.record.label);
    // Row 2 is on top yet gets DATA, the third label, and both the row text and its record are
    // updated.
    EXPECT_EQ(shown, (std::vector<std::string>{"2:DATA:DATA", "1::", "0:SYSTEM:SYSTEM"}));
    EXPECT_EQ(sectors.volumes()[0].label, "SYSTEM");
}

// The label belongs to the volume the scan found: a custom volume elsewhere
// has none, and going back to the row's own volume brings it back.
TEST(VolumeListState, NextKeepsTheLabelOnlyForTheScannedVolume) {
    VolumeListState list(1);
    list.setDiskSectors(kDiskSectors);
    std::vector<VolumeRecord> scanned = tableScan();
    scanned[0].label = "SYSTEM";
    scanned[0].partitionName = "Basic data partition";
    list.showScanResult(scanned);
    VolumeNextResult plain = list.next(0, false, 0, 0, std::nullopt);
    EXPECT_EQ(plain.volume.label, "SYSTEM");
    EXPECT_EQ(plain.volume.partitionName, "Basic data partition");
    // A custom range starting somewhere other than the scanned volume carries neither its label
    // nor its partition name.
    VolumeNextResult moved = list.next(0, true, 4096, 8191, std::string("FAT32"));
    EXPECT_EQ(moved.volume.label, "");
    EXPECT_EQ(moved.volume.partitionName, "");
    // A custom range covering exactly the scanned volume's sectors keeps its label, even under
    // another kind.
    VolumeNextResult retyped = list.next(0, true, 2048, 206847, std::string("NTFS"));
    EXPECT_EQ(retyped.volume.label, "SYSTEM");
    list.next(0, true, 4096, 8191, std::string("FAT32"));
    // Unchecking the box brings back both texts, and the row's shown label was never changed.
    VolumeNextResult undone = list.next(0, false, 0, 0, std::nullopt);
    EXPECT_EQ(undone.volume.label, "SYSTEM");
    EXPECT_EQ(undone.volume.partitionName, "Basic data partition");
    EXPECT_EQ(list.rows()[0].label, "SYSTEM (Basic data partition)");
}

TEST(ScanChoices, SectorTextsReadAsSignedNumbersAndAnythingElseAsZero) {
    // Leading blanks and a sign are accepted, and reading stops at the first non-digit. Text
    // without a number gives 0, and too many digits clamp to the int64 maximum.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2048", 2048}, {"", 0}, {"abc", 0}, {"  77x", 77}, {"-5", -5}, {"+9", 9},
        {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()}};
    for (const auto& [text, value] : cases) EXPECT_EQ(parseSectorText(text), value) << text;
}

TEST(ScanChoices, EachScanGetsOnlyTheChoicesThatConcernIt) {
    // Start after end is still handed on as it stands.
    ScanChoices custom = makeScanChoices(true, true, true, true, "5000", "1000");
    EXPECT_EQ(custom.partitionScanMode, 2);
    EXPECT_EQ(custom.rangeStart, 5000);
    EXPECT_EQ(custom.rangeEnd, 1000);
    VolumeScanOptions sector = scanOptionsFor(custom);
    EXPECT_TRUE(sector.advanced);
    EXPECT_FALSE(sector.gpt);
    EXPECT_FALSE(sector.skipVolumes);
    EXPECT_EQ(sector.startSector, 5000);
    EXPECT_EQ(sector.endSector, 1000);

    // With the other choices cleared the typed range is dropped, and skipVolumes comes back set.
    ScanChoices unchecked = makeScanChoices(true, false, false, false, "5000", "1000");
    EXPECT_EQ(unchecked.rangeStart, 0);
    EXPECT_EQ(unchecked.rangeEnd, 0);
    EXPECT_TRUE(scanOptionsFor(unchecked).skipVolumes);

    ScanChoices negativeEnd = makeScanChoices(true, false, false, true, "10", "-1");
    EXPECT_EQ(negativeEnd.rangeStart, 0);

    // The table scan keeps only the GPT choice, and its range stays 0.
    VolumeScanOptions table = scanOptionsFor(makeScanChoices(false, true, true, true, "10", "20"));
    EXPECT_FALSE(table.advanced);
    EXPECT_TRUE(table.gpt);
    EXPECT_EQ(table.startSector, 0);
}

TEST(RecoveryModes, OfferedModesFollowTheFileSystemPrefix) {
    struct Case {
        const char* fileSystem;
        const char* prefix;
        bool advanced, deep, formatted;
    };
    // fsPrefix takes the first three characters after leading blanks and keeps their case. The
    // offer is chosen by prefix in any case. NTF gives advanced and deep; FAT and exF give
    // advanced with the formatted choice; ext gives nothing; and HFS gives deep only. Any other
    // prefix, including the empty one, is offered what NTFS is.
    const Case cases[] = {
        {"NTFS", "NTF", true, true, false},   {"ntfs", "ntf", true, true, false},
        {"FAT32", "FAT", true, false, true},  {"fat16", "fat", true, false, true},
        {"FAT64", "FAT", true, false, true},  {"exFAT", "exF", true, false, true},
        {"extX", "ext", false, false, false}, {"HFS+", "HFS", false, true, false},
        {"  FAT12", "FAT", true, false, true}, {"CUSTOM ", "CUS", true, true, false},
        {"", "", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        EXPECT_EQ(fsPrefix(c.fileSystem), c.prefix);
        RecoveryModeOffer offer = offeredRecoveryModes(c.fileSystem);
        EXPECT_EQ(offer.advanced, c.advanced);
        EXPECT_EQ(offer.deep, c.deep);
        EXPECT_EQ(offer.formattedChoice, c.formatted);
    }
}

TEST(SingleInstance, SecondHolderOfTheLockFolderSeesTheFirstUntilItEnds) {
    test::TempDir folder;
    {
        // The lock is per folder and lasts as long as its holder. A second holder in the same
        // folder sees the first, one in another folder does not, and once both are destroyed the
        // folder is free again.
        SingleInstance first(folder.path().string());
        EXPECT_FALSE(first.anotherRunning());
        SingleInstance second(folder.path().string());
        EXPECT_TRUE(second.anotherRunning());
        test::TempDir other;
        EXPECT_FALSE(SingleInstance(other.path().string()).anotherRunning());
    }
    EXPECT_FALSE(SingleInstance(folder.path().string()).anotherRunning());
}

} // namespace
} // namespace imagrex
