/*
 * Checks the file-system registry against its own tables. Each kind text and its other spellings
 * must map to one kind, and each row's offers must agree with what offeredRecoveryModes reports.
 * openFileSystem must give either a view or a stated refusal. Nothing is read before scan(), which
 * is why an empty disk still opens.
 */
#include "TestSupport.h"

#include "core/VolumeRecord.h"
#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace imagrex::test {
namespace {

// A disk of nothing: opening a reader reads nothing yet.
struct NullDisk final : ByteSource {
    // Every read fails and the size is zero, so any reader that read on opening would show it.
    bool readAt(std::uint64_t, void*, std::size_t) const override { return false; }
    std::uint64_t size() const override { return 0; }
};

// Matching ignores case: "fat" means FAT16, "FAT64" means exFAT, and partition-type names or
// unknown texts give no kind.
TEST(FileSystemRegistry, KindTextsAndTheirOtherSpellings) {
    struct Case {
        const char* text;
        std::optional<FileSystemKind> kind;
    } cases[] = {
        {"NTFS", FileSystemKind::Ntfs},      {"ntfs", FileSystemKind::Ntfs},       {"FAT32", FileSystemKind::Fat32},
        {"fat32", FileSystemKind::Fat32},    {"FAT16", FileSystemKind::Fat16},     {"fat16", FileSystemKind::Fat16},
        {"fat", FileSystemKind::Fat16},      {"FAT12", FileSystemKind::Fat12},     {"FAT64", FileSystemKind::ExFat},
        {"fat64", FileSystemKind::ExFat},    {"exFat", FileSystemKind::ExFat},     {"EXFAT", FileSystemKind::ExFat},
        {"extX", FileSystemKind::Ext},       {"EXTX", FileSystemKind::Ext},        {"HFS+", FileSystemKind::HfsPlus},
        {"hfs+", FileSystemKind::HfsPlus},   {"RAW", std::nullopt},                {"Unknown", std::nullopt},
        {"UNKNOWN", std::nullopt},           {"Basic data partition", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(fileSystemKind(c.text), c.kind) << c.text;
}

TEST(FileSystemRegistry, EveryKindHasOneCompleteRow) {
    const std::vector<FileSystemRow>& rows = fileSystemRows();
    // Rows and spellings are parallel tables indexed by kind value, so their sizes and positions
    // must agree.
    ASSERT_EQ(rows.size(), kindSpellings().size());
    std::set<std::string> listTexts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FileSystemRow& row = rows[i];
        const KindSpelling& spelling = kindSpellings()[i];
        SCOPED_TRACE(spelling.listText);
        EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
        EXPECT_EQ(spelling.kind, row.kind);
        EXPECT_NE(spelling.displayName, std::string());
        // List texts must be unique, or fileSystemKind could not map each one back to a single
        // kind.
        EXPECT_TRUE(listTexts.insert(spelling.listText).second) << "two kinds share a list text";
        EXPECT_EQ(fileSystemKind(spelling.listText), row.kind);
        for (std::string_view other : spelling.otherSpellings) EXPECT_EQ(fileSystemKind(std::string(other)), row.kind);
        EXPECT_NE(row.identify, nullptr) << "the volume list cannot name a kind it has no test for";
        if (!row.open) {
            // A kind that is only named offers nothing and is never read.
            EXPECT_FALSE(row.deep);
            EXPECT_EQ(row.advanced, nullptr);
            EXPECT_FALSE(row.formattedChoice);
            EXPECT_EQ(row.recycle, RecycleLayout::None);
            continue;
        }
        if (row.formattedChoice) {
            EXPECT_NE(row.advanced, nullptr) << "formatted is a choice of the Advanced mode";
        }
        // The reader's view names a kind whose row opens the same reader.
        WizardState state;
        NullProgress progress;
        NullDisk disk;
        OpenedFileSystem opened =
            openFileSystem(state.readerOptions(), disk, VolumeRecord{spelling.listText, "0", "1", 0}, RecoveryMode::Standard, progress);
        ASSERT_TRUE(opened.view) << opened.refusal;
        ASSERT_TRUE(opened.view->kind());
        EXPECT_EQ(rowOf(*opened.view->kind()).open, row.open);
        // offeredRecoveryModes, looked up by list text, must match the row's deep, advanced and
        // formatted flags.
        const RecoveryModeOffer offer = offeredRecoveryModes(spelling.listText);
        EXPECT_EQ(offer.deep, row.deep);
        EXPECT_EQ(offer.advanced, row.advanced != nullptr);
        EXPECT_EQ(offer.formattedChoice, row.formattedChoice);
    }
}

TEST(FileSystemRegistry, OpensNtfsInItsModesAndRefusesWhatItCannotRead) {
    WizardState state;
    OpenedImage image = openImage(fixture("ntfs-basic.vdi").string());
    ASSERT_TRUE(image.reader);
    // totalSectors comes from the disk size for the volume scan, and the first volume found is the
    // one opened in both modes.
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress progress;
    VolumeRecord volume = scanVolumes(*image.reader, state.totalSectors, {}, progress).volumes.at(0);
    for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), *image.reader, volume, mode, progress);
        ASSERT_TRUE(opened.view) << opened.refusal;
        EXPECT_TRUE(opened.view->topLevel().empty()) << "nothing is read before scan()";
        ASSERT_TRUE(opened.view->scan());
        EXPECT_EQ(opened.view->kind(), FileSystemKind::Ntfs);
        EXPECT_FALSE(opened.view->topLevel().empty());
    }
    // Each case reuses the NTFS volume with another file-system text, so the refusal comes from
    // the mode or the text alone.
    struct Refusal {
        const char* fileSystem;
        RecoveryMode mode;
        const char* reason;
    } refusals[] = {
        {"NTFS", RecoveryMode::Advanced, "the Advanced mode is not available yet"},
        {"NTFS", RecoveryMode::None, "no recovery mode was chosen"},
        {"FAT32", RecoveryMode::Deep, "there is no Deep mode for FAT32 volumes"},
        {"FAT12", RecoveryMode::Deep, "there is no Deep mode for FAT12/16 volumes"},
        {"exFat", RecoveryMode::Deep, "there is no Deep mode for exFAT volumes"},
        {"HFS+", RecoveryMode::Advanced, "the Advanced mode is not available yet"},
        {"RAW", RecoveryMode::Standard, "the file system \"RAW\" cannot be read"},
        {"Unknown", RecoveryMode::Standard, "the file system \"Unknown\" cannot be read"},
    };
    for (const Refusal& r : refusals) {
        VolumeRecord other = volume;
        other.fileSystem = r.fileSystem;
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), *image.reader, other, r.mode, progress);
        EXPECT_FALSE(opened.view) << r.fileSystem;
        EXPECT_EQ(opened.refusal, r.reason) << r.fileSystem;
    }
}

} // namespace
} // namespace imagrex::test
