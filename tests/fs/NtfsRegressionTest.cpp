#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "fs/ntfs/NtfsView.h"
#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "fs/ntfs/ntfs.h"
#include "image/FileReadSeekVHD.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace imagrex::test {
namespace {

// A 2 MiB NTFS volume (4 KiB clusters, 1 KiB records, $MFT at cluster 4)
// whose MFT holds the given bytes, as a fixed VHD: the layout the NTFS fuzz
// target builds, so its findings replay here.
std::filesystem::path volumeWithMft(const TempDir& dir, const std::vector<std::uint8_t>& mft) {
    constexpr std::uint64_t kVolume = 2u << 20, kMft = 16384;
    CraftedDisk disk(dir / "volume.vhd", kVolume);
    std::vector<std::uint8_t> boot(512, 0);
    boot[0] = 0xEB, boot[1] = 0x52, boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    boot[0x0B] = 0x00, boot[0x0C] = 0x02, boot[0x0D] = 8;
    for (int i = 0; i < 8; ++i) boot[0x28 + i] = static_cast<std::uint8_t>((kVolume / 512 - 1) >> (8 * i));
    boot[0x30] = 4;
    boot[0x40] = 0xF6;
    disk.write(0, boot);
    std::vector<std::uint8_t> body(mft.begin(), mft.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(mft.size(), kVolume - kMft)));
    disk.write(kMft, body);
    disk.finish();
    return dir / "volume.vhd";
}

TEST(NtfsRegression, AFileClaimingAHugeSparseSizeIsWrittenQuicklyAsAHole) {
    auto mft = readWholeFile(std::filesystem::path(IMAGREX_FUZZ_REGRESSION_DIR) / "ntfs-huge-sparse-file.mft");
    TempDir dir;
    auto path = volumeWithMft(dir, mft);
    WizardState state;
    FileReadSeekVHD reader(state);
    ASSERT_TRUE(reader.open(path.string()));
    NullProgress progress;
    auto started = std::chrono::steady_clock::now();
    int saved = 0;
    for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep}) {
        ntfs volume(state, reader, VolumeRecord{"NTFS", "0", "2", 0}, progress);
        volume.scan(mode);
        int n = 0;
        for (std::size_t i = 0; i < volume.entries.size(); ++i) {
            if (!volume.entries[i].hasName) continue;
            auto out = dir / ("saved-" + std::to_string(n++));
            volume.saveEntry(static_cast<std::int64_t>(i), out.string());
            ++saved;
            struct stat st {};
            if (::stat(out.c_str(), &st) == 0) {
                EXPECT_LE(std::uint64_t(st.st_blocks) * 512, 64u << 20) << "zeros of a sparse range take no space";
                std::filesystem::remove(out);
            }
        }
    }
    EXPECT_GT(saved, 0) << "the replayed volume has entries to save";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The parent reference of the first $FILE_NAME of an MFT record, set to another record.
void setParent(std::vector<std::uint8_t>& mft, std::uint64_t record, std::uint64_t parent, std::uint16_t sequence) {
    std::size_t base = record * 1024;
    auto le16 = [&](std::size_t at) { return std::size_t(mft[at] | mft[at + 1] << 8); };
    auto le32 = [&](std::size_t at) { return std::size_t(le16(at) | le16(at + 2) << 16); };
    for (std::size_t at = base + le16(base + 0x14); at + 16 < base + 1024 && le32(at) != 0xFFFFFFFF;) {
        if (le32(at) == 0x30) {
            std::size_t value = at + le16(at + 0x14);
            std::uint64_t reference = parent | std::uint64_t(sequence) << 48;
            for (int i = 0; i < 8; ++i) mft[value + std::size_t(i)] = static_cast<std::uint8_t>(reference >> (8 * i));
            return;
        }
        at += le32(at + 4);
    }
    FAIL() << "record " << record << " has no name";
}

TEST(NtfsDamage, AParentLoopSendsItsMembersToTheOrphansAndEveryWalkEnds) {
    // The MFT of the links fixture with tree/a (record 77) made a child of its
    // own child tree/a/late (382): a loop no parent chain leaves.
    WizardState fixtureState;
    OpenedImage fixtureImage = openImage(fixture("ntfs-links.vhd").string(), fixtureState);
    ASSERT_TRUE(fixtureImage.reader);
    std::vector<std::uint8_t> mft(400 * 1024);
    ASSERT_TRUE(fixtureImage.reader->readAt(2048 * 512 + 16384, mft.data(), mft.size()));
    setParent(mft, 77, 382, 1);
    TempDir dir;
    auto path = volumeWithMft(dir, mft);
    WizardState state;
    FileReadSeekVHD reader(state);
    ASSERT_TRUE(reader.open(path.string()));
    NullProgress progress;
    for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep}) {
        ntfs volume(state, reader, VolumeRecord{"NTFS", "0", "2", 0}, progress);
        volume.scan(mode);
        NtfsView view(volume);
        ASSERT_TRUE(locatePath(view, "/tree/b/report-b.txt")) << "the rest of the tree stays where it was";
        EXPECT_FALSE(locatePath(view, "/tree/a"));
        for (const char* lost : {"/ORPHAN_ENTRY/a", "/ORPHAN_ENTRY/late", "/ORPHAN_ENTRY/report-a.txt", "/ORPHAN_ENTRY/late-note.txt"})
            EXPECT_TRUE(locatePath(view, lost)) << lost;
        // Saving everything and searching everything both come to an end.
        RecoveryWriter writer(view, progress);
        SaveSummary saved = writer.saveEntries(view.topLevel(), dir.path().string(), "");
        EXPECT_GT(saved.files, 300u);
        EXPECT_EQ(searchFiles(view, "late-note", progress).hits.size(), 1u);
    }
}

} // namespace
} // namespace imagrex::test
