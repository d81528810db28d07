#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "fs/NtfsSaveSupport.h"
#include "fs/ntfs/NtfsView.h"
#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "core/VolumeRecord.h"
#include "fs/ntfs/ntfs.h"
#include "image/FileReadSeekVHD.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/BootSector.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace imagrex::test {
namespace {

// The address sanitizer reserves far more address space than it uses: a limit
// on the address space cannot measure what a build with it allocates.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The boot-sector fields the NTFS fuzz target takes from the front of its
// input (u16 bytes per sector, u8 sectors per cluster, s8 clusters per
// record, u16 MFT cluster; little-endian); the rest of the input is the MFT.
struct BootFields {
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 8;
    std::uint8_t clustersPerRecord = 0xF6; // 1 KiB records
    std::uint16_t mftCluster = 4;
};
constexpr std::size_t kBootFieldBytes = 6;
constexpr std::uint64_t kFuzzVolumeBytes = 2u << 20;

// Where the fuzz target puts the MFT: at the cluster the fields name when that
// lies past the boot sector and inside the volume, else at 16 KiB.
std::uint64_t mftOffsetOf(const BootFields& fields) {
    const std::uint8_t perCluster = fields.sectorsPerCluster;
    std::uint64_t sectors = perCluster <= 0x80 ? perCluster : std::uint64_t(1) << std::min(256 - perCluster, 40);
    std::uint64_t cluster = sectors * fields.bytesPerSector;
    if (cluster == 0 || cluster > kFuzzVolumeBytes || fields.mftCluster == 0) return 16384;
    std::uint64_t offset = fields.mftCluster * cluster;
    return offset >= 512 && offset < kFuzzVolumeBytes ? offset : 16384;
}

// A 2 MiB NTFS volume (by default 4 KiB clusters, 1 KiB records, $MFT at
// cluster 4) whose MFT holds the given bytes, as a fixed VHD: the layout the
// NTFS fuzz target builds, so its findings replay here.
std::filesystem::path volumeWithMft(const TempDir& dir, const std::vector<std::uint8_t>& mft, const BootFields& fields = {}) {
    constexpr std::uint64_t kVolume = kFuzzVolumeBytes;
    const std::uint64_t kMft = mftOffsetOf(fields);
    CraftedDisk disk(dir / "volume.vhd", kVolume);
    std::vector<std::uint8_t> boot(512, 0);
    boot[NtfsBoot::kJump] = 0xEB, boot[1] = 0x52, boot[2] = 0x90;
    std::memcpy(boot.data() + NtfsBoot::kOemName, "NTFS    ", 8);
    auto put = [&](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) boot[at + std::size_t(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(NtfsBoot::kBytesPerSector, fields.bytesPerSector, 2);
    put(NtfsBoot::kSectorsPerCluster, fields.sectorsPerCluster, 1);
    put(NtfsBoot::kTotalSectors, kVolume / std::max<std::uint16_t>(fields.bytesPerSector, 1) - 1, 8);
    put(NtfsBoot::kMftCluster, fields.mftCluster, 8);
    put(NtfsBoot::kClustersPerRecord, fields.clustersPerRecord, 1);
    disk.write(0, boot);
    std::vector<std::uint8_t> body(mft.begin(), mft.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(mft.size(), kVolume - kMft)));
    disk.write(kMft, body);
    disk.finish();
    return dir / "volume.vhd";
}

// The volume the NTFS fuzz target builds from one of its inputs.
std::filesystem::path volumeFromFuzzInput(const TempDir& dir, const std::vector<std::uint8_t>& input) {
    if (input.size() < kBootFieldBytes) throw std::runtime_error("a fuzz input starts with the boot fields");
    BootFields fields;
    fields.bytesPerSector = static_cast<std::uint16_t>(input[0] | input[1] << 8);
    fields.sectorsPerCluster = input[2];
    fields.clustersPerRecord = input[3];
    fields.mftCluster = static_cast<std::uint16_t>(input[4] | input[5] << 8);
    return volumeWithMft(dir, std::vector<std::uint8_t>(input.begin() + kBootFieldBytes, input.end()), fields);
}

// The entry of a file by name (-1 when there is none).
std::int64_t entryNamed(const ntfs& volume, const std::string& name) {
    for (std::size_t i = 0; i < volume.entries.size(); ++i)
        if (volume.entries[i].hasName && volume.entries[i].name == name) return static_cast<std::int64_t>(i);
    return -1;
}

// The bytes of address space the process has mapped now.
std::uint64_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// An input of the NTFS fuzz target from the regression folder, replayed as
// the target builds its volume and scanned in standard mode.
struct ReplayedVolume {
    explicit ReplayedVolume(const std::string& inputName) {
        auto input = readWholeFile(std::filesystem::path(IMAGREX_FUZZ_REGRESSION_DIR) / inputName);
        opened = reader.open(volumeFromFuzzInput(dir, input).string());
        volume = std::make_unique<ntfs>(Volume::of(reader, VolumeRecord{"NTFS", "0", "2", 0}), state.readerOptions(), progress);
        if (opened) volume->scan(ntfs::Mode::Standard);
    }

    TempDir dir;
    WizardState state;
    FileReadSeekVHD reader;
    NullProgress progress;
    bool opened = false;
    std::unique_ptr<ntfs> volume;
};

TEST(NtfsRegression, AFileClaimingAHugeSparseSizeIsWrittenQuicklyAsAHole) {
    auto mft = readWholeFile(std::filesystem::path(IMAGREX_FUZZ_REGRESSION_DIR) / "ntfs-huge-sparse-file.mft");
    TempDir dir;
    auto path = volumeWithMft(dir, mft);
    WizardState state;
    FileReadSeekVHD reader;
    ASSERT_TRUE(reader.open(path.string()));
    NullProgress progress;
    auto started = std::chrono::steady_clock::now();
    int saved = 0;
    for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep}) {
        ntfs volume(Volume::of(reader, VolumeRecord{"NTFS", "0", "2", 0}), state.readerOptions(), progress);
        volume.scan(mode);
        int n = 0;
        for (std::size_t i = 0; i < volume.entries.size(); ++i) {
            if (!volume.entries[i].hasName) continue;
            auto out = dir / ("saved-" + std::to_string(n++));
            saveEntryAs(volume, static_cast<std::int64_t>(i), out);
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

TEST(NtfsRegression, ACompressionUnitOfHugeClustersIsRefusedAndItsFileWrittenAsZeros) {
    // 512 KiB clusters and a compressed file whose unit is 2^15 clusters:
    // decoding it would hold 16 GiB.
    ReplayedVolume replay("ntfs-huge-compression-unit.boot-mft");
    ASSERT_TRUE(replay.opened);
    ntfs& volume = *replay.volume;
    ASSERT_EQ(volume.clusterBytes, 512u * 1024) << "the boot fields of the input reach the reader";
    const std::int64_t file = entryNamed(volume, "unit-of-32768-clusters.bin");
    ASSERT_GE(file, 0);
    ASSERT_EQ(volume.entries[std::size_t(file)].size, 70000);

    // The save runs in a child whose address space may grow by 256 MiB at most.
    auto bounded = replay.dir / "bounded";
    auto started = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!kAddressSanitizer) {
            std::uint64_t limit = mappedBytes() + (256u << 20);
            struct rlimit rl {limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
        }
        try {
            FileWriteResult saved = saveEntryAs(volume, file, bounded);
            ::_exit(saved.outcome == FileOutcome::Damaged ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the save was killed";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1: not reported damaged, 2: out of memory, 3: no limit could be set";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    auto written = readWholeFile(bounded);
    EXPECT_EQ(written.size(), 70000u) << "the file keeps its size";
    EXPECT_EQ(std::count(written.begin(), written.end(), 0), 70000) << "its data is zeros";

    // The reason the file list and the report show.
    FileWriteResult saved = saveEntryAs(volume, file, replay.dir / "again");
    EXPECT_EQ(saved.outcome, FileOutcome::Damaged);
    EXPECT_NE(saved.reason.find("compression unit"), std::string::npos) << saved.reason;
}

TEST(NtfsRegression, ASparseRunStartingInsideACompressionUnitIsWrittenQuicklyAsAHole) {
    // A compressed file of 2^50 bytes in units of 16 clusters: one stored
    // cluster, then a sparse run of 2^40 clusters that begins inside the
    // first unit. The units after the first are zeros, passed on as a hole.
    ReplayedVolume replay("ntfs-sparse-run-inside-a-compression-unit.boot-mft");
    ASSERT_TRUE(replay.opened);
    ntfs& volume = *replay.volume;
    const std::int64_t file = entryNamed(volume, "sparse-after-one-cluster.bin");
    ASSERT_GE(file, 0);

    auto started = std::chrono::steady_clock::now();
    std::uint64_t dataBytes = 0, holeBytes = 0;
    FileWriteResult saved = volume.writeEntryData(file, [&](const std::uint8_t* bytes, std::uint64_t length) {
        (bytes ? dataBytes : holeBytes) += length;
        return true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(saved.outcome, FileOutcome::Ok) << saved.reason;
    EXPECT_EQ(dataBytes, 16u * 4096) << "the first unit, decoded";
    EXPECT_EQ(dataBytes + holeBytes, std::uint64_t(1) << 50);
}

TEST(NtfsRegression, AnMftRunListRepeatingTheVolumeIsReadOnce) {
    // The $MFT's run list names its own clusters, then the whole 2 MiB volume
    // over and over: read as written, more than 140,000 records of 1 KiB.
    ReplayedVolume replay("ntfs-mft-runs-repeating-the-volume.boot-mft");
    ASSERT_TRUE(replay.opened);
    const ntfs& volume = *replay.volume;
    std::uint64_t clusters = 0;
    for (const DataRun& run : volume.mftRuns) clusters += run.clusterCount;
    EXPECT_EQ(clusters, volume.volumeBytes / volume.clusterBytes) << "no more clusters than the volume has";
    EXPECT_LE(volume.entries.size(), volume.volumeBytes / volume.recordBytes + 1) << "one entry per record, and the orphans";
    EXPECT_GE(entryNamed(volume, "$MFT"), 0);
    EXPECT_GE(entryNamed(volume, "."), 0);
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

TEST(NtfsDamage, AClusterSizeOfTwoToTheHundredSectorsIsNoSize) {
    // 0x85 names 2^123 sectors per cluster: no size at all, so the usual
    // 4 KiB stands (a shift of 123 on a 64-bit value made it 16 bytes).
    BootFields fields;
    fields.sectorsPerCluster = 0x85;
    TempDir dir;
    auto path = volumeWithMft(dir, std::vector<std::uint8_t>(4096, 0), fields);
    WizardState state;
    FileReadSeekVHD reader;
    ASSERT_TRUE(reader.open(path.string()));
    NullProgress progress;
    ntfs volume(Volume::of(reader, VolumeRecord{"NTFS", "0", "2", 0}), state.readerOptions(), progress);
    ASSERT_TRUE(volume.readBootSector());
    EXPECT_EQ(volume.clusterBytes, 4096u);
}

TEST(NtfsDamage, AParentLoopSendsItsMembersToTheOrphansAndEveryWalkEnds) {
    // The MFT of the links fixture with tree/a (record 77) made a child of its
    // own child tree/a/late (382): a loop no parent chain leaves.
    OpenedImage fixtureImage = openImage(fixture("ntfs-links.vhd").string());
    ASSERT_TRUE(fixtureImage.reader);
    std::vector<std::uint8_t> mft(400 * 1024);
    ASSERT_TRUE(fixtureImage.reader->readAt(2048 * 512 + 16384, mft.data(), mft.size()));
    setParent(mft, 77, 382, 1);
    TempDir dir;
    auto path = volumeWithMft(dir, mft);
    WizardState state;
    FileReadSeekVHD reader;
    ASSERT_TRUE(reader.open(path.string()));
    NullProgress progress;
    for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep}) {
        ntfs volume(Volume::of(reader, VolumeRecord{"NTFS", "0", "2", 0}), state.readerOptions(), progress);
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
