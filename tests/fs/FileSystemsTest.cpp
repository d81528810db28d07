#include "TestSupport.h"

#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

namespace imagrex::test {
namespace {

TEST(FileSystemRegistry, KindTextsAndTheirOtherSpellings) {
    struct Case {
        const char* text;
        std::optional<FileSystemKind> kind;
    } cases[] = {
        {"NTFS", FileSystemKind::Ntfs},      {"ntfs", FileSystemKind::Ntfs},       {"FAT32", FileSystemKind::Fat32},
        {"fat32", FileSystemKind::Fat32},    {"FAT16", FileSystemKind::Fat16},     {"fat16", FileSystemKind::Fat16},
        {"fat", FileSystemKind::Fat16},      {"FAT12", FileSystemKind::Fat16},     {"FAT64", FileSystemKind::ExFat},
        {"fat64", FileSystemKind::ExFat},    {"exFat", FileSystemKind::ExFat},     {"EXFAT", FileSystemKind::ExFat},
        {"extX", FileSystemKind::Ext},       {"EXTX", FileSystemKind::Ext},        {"HFS+", FileSystemKind::HfsPlus},
        {"hfs+", FileSystemKind::HfsPlus},   {"RAW", std::nullopt},                {"Unknown", std::nullopt},
        {"UNKNOWN", std::nullopt},           {"Basic data partition", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(fileSystemKind(c.text), c.kind) << c.text;
}

TEST(FileSystemRegistry, OpensNtfsInItsModesAndRefusesWhatItCannotRead) {
    WizardState state;
    OpenedImage image = openImage(fixture("ntfs-basic.vdi").string());
    ASSERT_TRUE(image.reader);
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress progress;
    VolumeRecord volume = scanVolumes(*image.reader, state.totalSectors, {}, progress).volumes.at(0);
    for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
        OpenedFileSystem opened = openFileSystem(state, *image.reader, volume, mode, progress);
        ASSERT_TRUE(opened.view) << opened.refusal;
        EXPECT_TRUE(opened.view->topLevel().empty()) << "nothing is read before scan()";
        ASSERT_TRUE(opened.view->scan());
        EXPECT_EQ(opened.view->kind(), "NTFS");
        EXPECT_FALSE(opened.view->topLevel().empty());
    }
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
        OpenedFileSystem opened = openFileSystem(state, *image.reader, other, r.mode, progress);
        EXPECT_FALSE(opened.view) << r.fileSystem;
        EXPECT_EQ(opened.refusal, r.reason) << r.fileSystem;
    }
}

} // namespace
} // namespace imagrex::test
