/*
 * Scans the NTFS volume of the sample VDI image in standard and deep modes and checks that every
 * file of the sample table, live or deleted, is found at its path and saves with the expected
 * size, SHA-256 and modification time. scanSample opens the image, runs an ntfs reader over the
 * first volume scanVolumes finds, and walks the resulting BrowseTree into a path-to-entry map that
 * the tests look files up in. expectSavedAsWritten saves one entry through saveEntryAs and checks
 * the written file against its table row. Further tests cover folders as save targets, a copy of
 * the image whose volume boot sector is zeroed, and a stop set before the scan starts.
 */
#include "TestSupport.h"

#include "browse/BrowseTree.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "fs/NtfsSaveSupport.h"
#include "fs/ntfs/ntfs.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace imagrex::test {
namespace {

// The NTFS volume of samples/sample.vdi, as samples/README.md lists it
// (written and deleted through ntfs-3g).
struct SampleFile {
    const char* path;
    std::int64_t size;
    const char* sha256;
    // Compared with the saved file's st_mtime, so the save must set the modification time from the
    // entry.
    std::int64_t modifiedUtc; // seconds since 1970
    // Expected value of NtfsEntry::deleted(); deleted files must still be found at their old paths
    // and save whole.
    bool deleted;
};

// Every row is looked up by path in each scan mode, so a row whose path is missing fails that test
// at the first ASSERT.
const SampleFile kSampleFiles[] = {
    {"Documents/readme.txt", 420, "726aff882ebbdebd27b789b69ced3d8074c9f0f397f5949214b02c84026022b4", 1693815322, false},
    {"Documents/Résumé.txt", 2310, "3c2e22b1cdad843014a7b2f047df46f0d77946e1f17a1b3aeee87eae1210e297", 1700502126, false},
    {"Documents/Reports/Quarterly Report Q3.txt", 14022, "fe723b21736d068ce9ad07a652d792850a95db5a43d9a273c2eb3aedb50f08d9", 1696244748, false},
    {"Documents/Reports/budget-2023.csv", 3517, "1e58de6d7569e44a6f160c8e79cd42078282b32567f6636431739f7afb2c6589", 1703754750, false},
    {"Documents/Reports/annual-ledger.txt", 307200, "71959a39cde22af78191b840f30fd0dce4859e23e7aef37ea0c7f6b51500f971", 1706718014, false},
    {"Pictures/logo.bmp", 3654, "b7ac6b61ec8f24fb3cf49e79f3648051851718c9737bd6777d330afdeafd80bf", 1686578590, false},
    {"My Project Files/notes on the plan.txt", 1234, "f7f471773692749a41d3454b3607f6458dc6b9956cf8bbbb232b3b8baf6b4af1", 1707904800, false},
    {"Documents/old draft.txt", 5120, "6cb5245c4337b78801ae2613f8e305c61244dd48bca74af07b52d81a544c029c", 1692625020, true},
    {"Pictures/deleted-photo.bmp", 7254, "255408281f0699784dd1bf62070280395e5d8350fb5c9ac4f182cac4771b0bc1", 1688930564, true},
    {"Temp Files/cache-001.tmp", 3000, "68ec0a7b496d55067ec81db32f51d5f5d2a66330e5124362cf56a0ecbb5b6787", 1709280002, true},
    {"Temp Files/Übersicht.txt", 1536, "5c274cf1409cabc431005068e3b3cb030ea8a4ddb9fc49c9762c4c6d9d15891f", 1709382640, true},
};

// Keeps each status text so tests can search for the messages a scan mode or a damaged boot sector
// produces; range and position are dropped.
class RecordingStatus : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    std::vector<std::string> statuses;
};

// Owns everything one scan needs, so the reader's progress sink and tree stay alive as long as the
// reader does.
struct ScannedSample {
    WizardState state;
    OpenedImage image;
    RecordingStatus progress;
    BrowseTree tree;
    std::unique_ptr<ntfs> reader;
    // Filled by emplace, so if two entries share a path the first one reached keeps it.
    std::map<std::string, std::int64_t> byPath; // "/"-separated from the root

    // Depth-first over the reader's own child lists; prefix already ends in "/", so a child of
    // "Documents/" becomes "Documents/readme.txt".
    void walk(std::int64_t index, const std::string& prefix) {
        for (std::int64_t child : reader->children(index)) {
            const NtfsEntry& e = reader->entries[std::size_t(child)];
            std::string path = prefix + e.name;
            byPath.emplace(path, child);
            // Only folders are descended into; there is no guard against an entry that lists
            // itself below itself.
            if (e.isFolder()) walk(child, path + "/");
        }
    }
};

std::unique_ptr<ScannedSample> scanSample(const std::filesystem::path& image, ntfs::Mode mode) {
    // Heap-allocated so that returning it moves only the pointer; the progress and tree members
    // handed to the reader by address stay where they were.
    auto s = std::make_unique<ScannedSample>();
    s->image = openImage(image.string());
    // A failed open turns into an exception carrying the opener's message, which fails the calling
    // test.
    if (!s->image.reader) throw std::runtime_error(s->image.message);
    // A 512-byte sector size would turn a 64 MiB disk into 131072 sectors; any partial sector at
    // the end is dropped by the integer division.
    s->state.totalSectors = s->image.reader->diskBytes() / kSectorSize;
    NullProgress quiet;
    VolumeScanResult volumes = scanVolumes(*s->image.reader, s->state.totalSectors, {}, quiet);
    // volumes.at(0) throws if the scan found no volume, so an image without one fails instead of
    // reading past the list.
    s->reader = std::make_unique<ntfs>(Volume::of(*s->image.reader, volumes.volumes.at(0)), s->state.readerOptions(), s->progress, &s->tree);
    s->reader->scan(mode);
    // The tree's single top-level item is taken as the volume root; its children become paths with
    // no prefix, and every deeper path is built by walk.
    for (TreeItemId id : s->tree.children(s->tree.topLevel().at(0))) {
        const auto item = s->tree.item(id);
        const NtfsEntry& e = s->reader->entries[std::size_t(item->entry)];
        s->byPath.emplace(e.name, item->entry);
        if (e.isFolder()) s->walk(item->entry, e.name + "/");
    }
    return s;
}

void expectSavedAsWritten(ntfs& reader, std::int64_t index, const SampleFile& file, const std::filesystem::path& out) {
    FileWriteResult saved = saveEntryAs(reader, index, out);
    // ASSERT returns from this helper on failure, so a failed save skips the size, hash and time
    // checks for that file only.
    ASSERT_EQ(saved.outcome, FileOutcome::Ok) << file.path << ": " << saved.reason;
    EXPECT_EQ(saved.bytes, std::uint64_t(file.size)) << file.path;
    EXPECT_EQ(sha256OfFile(out.string()), file.sha256) << file.path;
    struct stat st {};
    // Reads the time back from the file system, so the check covers what the save actually set on
    // disk.
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, file.modifiedUtc) << file.path;
}

TEST(NtfsSample, StandardModeFindsLiveAndDeletedFilesWhereTheyWereAndSavesThemWhole) {
    auto s = scanSample(fixture("sample.vdi"), ntfs::Mode::Standard);
    EXPECT_EQ(s->reader->clusterBytes, 4096u);
    EXPECT_EQ(s->reader->recordBytes, 1024u);
    // The orphan folder must exist even on this volume, alongside the sample files.
    EXPECT_TRUE(s->byPath.count("ORPHAN_ENTRY"));
    ASSERT_TRUE(s->byPath.count("$MFT")) << "record 0 is listed like the other system files";
    EXPECT_EQ(s->byPath.at("$MFT"), 0);
    TempDir out;
    int n = 0;
    for (const SampleFile& file : kSampleFiles) {
        auto found = s->byPath.find(file.path);
        ASSERT_NE(found, s->byPath.end()) << file.path;
        const NtfsEntry& e = s->reader->entries[std::size_t(found->second)];
        EXPECT_EQ(e.deleted(), file.deleted) << file.path;
        EXPECT_EQ(e.size, file.size) << file.path;
        // Each file is saved under its own number so no save overwrites an earlier one.
        expectSavedAsWritten(*s->reader, found->second, file, out / std::to_string(n++));
    }
    // The texts of the file list.
    const NtfsEntry& readme = s->reader->entries[std::size_t(s->byPath.at("Documents/readme.txt"))];
    EntryTimes texts = s->reader->formatEntryTexts(readme);
    EXPECT_EQ(texts.modified, "09/04/2023  08:15 AM"); // TZ=UTC
    EXPECT_EQ(texts.attributes, "-A");
    // 307200 bytes divided by 1024 gives 300, shown with two decimals and a KB unit.
    EXPECT_EQ(s->reader->formatSizeText(s->byPath.at("Documents/Reports/annual-ledger.txt")), "300.00 KB");
    EXPECT_EQ(s->reader->formatSizeText(s->byPath.at("Documents/readme.txt")), "420 Bytes") << "resident data has its size";
}

TEST(NtfsSample, FoldersAndDeletedFoldersAreFoldersAndSavingOneSaysSo) {
    auto s = scanSample(fixture("sample.vdi"), ntfs::Mode::Standard);
    const NtfsEntry& temp = s->reader->entries[std::size_t(s->byPath.at("Temp Files"))];
    EXPECT_TRUE(temp.isFolder());
    // A deleted folder must still report itself as a folder, so it can hold the deleted files
    // below it.
    EXPECT_TRUE(temp.deleted());
    TempDir out;
    FileWriteResult saved = saveEntryAs(*s->reader, s->byPath.at("Documents"), out / "d");
    EXPECT_EQ(saved.outcome, FileOutcome::Failed);
    // The reason text is compared byte for byte, spacing included.
    EXPECT_EQ(saved.reason, "This is  Documents directory .Please specify file names ");
    // A refused save must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(out / "d"));
}

TEST(NtfsSample, DeepModeFindsEveryFileWhereItWasAndSavesItWhole) {
    auto s = scanSample(fixture("sample.vdi"), ntfs::Mode::Deep);
    TempDir out;
    int n = 0;
    for (const SampleFile& file : kSampleFiles) {
        auto found = s->byPath.find(file.path);
        ASSERT_NE(found, s->byPath.end()) << file.path;
        expectSavedAsWritten(*s->reader, found->second, file, out / std::to_string(n++));
    }
    // Deep mode is told apart by the status text it reports, since the file results match those of
    // standard mode.
    EXPECT_TRUE(std::find(s->progress.statuses.begin(), s->progress.statuses.end(),
                          " scanning for mft entries in deep mode ....") != s->progress.statuses.end());
}

TEST(NtfsSample, AZeroedBootSectorIsOvercomeByScanningForTheMft) {
    // Zero the volume's first sector inside a copy of the VDI (volume at
    // sector 2048 = block 1 of 1 MiB blocks).
    TempDir dir;
    auto bytes = readWholeFile(fixture("sample.vdi"));
    // Reads a little-endian 32-bit value at a byte offset in the copied image.
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
               std::uint32_t(bytes[at + 3]) << 24;
    };
    // The value at 340 is used as a file offset of a table of 32-bit entries; reading 4 bytes
    // further takes the table's second entry, block 1, which holds that block's slot in the file.
    std::size_t entry = le32(le32(340) + 4);
    // An all-ones entry gives no slot, so there would be no bytes to zero.
    ASSERT_NE(entry, 0xFFFFFFFFu);
    // The file offset is the value at 344 plus slot times 1 MiB; slot 3, for example, lands
    // 3145728 bytes past it.
    std::size_t boot = le32(344) + entry * (1 << 20);
    // Zeroes only the first 512-byte sector of the volume, leaving the MFT itself untouched for
    // the reader to find.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(boot), bytes.begin() + static_cast<std::ptrdiff_t>(boot + 512), 0);
    writeWholeFile(dir / "noboot.vdi", bytes);

    auto s = scanSample(dir / "noboot.vdi", ntfs::Mode::Standard);
    // Checks that the reader noticed the damage and fell back to searching for the MFT, not that
    // it read a boot sector.
    EXPECT_TRUE(std::find(s->progress.statuses.begin(), s->progress.statuses.end(),
                          "boot sector corrupt.Scanning for first mft entry...") != s->progress.statuses.end());
    EXPECT_EQ(s->reader->clusterBytes, 4096u) << "told by where the $MFT lies";
    TempDir out;
    int n = 0;
    for (const SampleFile& file : kSampleFiles) {
        auto found = s->byPath.find(file.path);
        ASSERT_NE(found, s->byPath.end()) << file.path;
        expectSavedAsWritten(*s->reader, found->second, file, out / std::to_string(n++));
    }
}

TEST(NtfsSample, StopEndsTheScanEarly) {
    WizardState state;
    OpenedImage image = openImage(fixture("sample.vdi").string());
    ASSERT_TRUE(image.reader);
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress quiet;
    VolumeScanResult volumes = scanVolumes(*image.reader, state.totalSectors, {}, quiet);
    ntfs reader(Volume::of(*image.reader, volumes.volumes.at(0)), state.readerOptions(), quiet);
    // Set before scan, so the deep scan stops at its first check and keeps only what it creates
    // before that.
    reader.stopRequested = true;
    reader.scan(ntfs::Mode::Deep);
    EXPECT_EQ(reader.entries.size(), 1u) << "the orphan node only";
}

} // namespace
} // namespace imagrex::test
