#include "TestSupport.h"

#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "fs/ntfs/ntfs.h"
#include "image/FileReadSeekVHD.h"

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

} // namespace
} // namespace imagrex::test
