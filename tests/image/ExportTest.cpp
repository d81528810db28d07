#include "TestSupport.h"
#include "image/ContainerFixtures.h"

#include "core/Checkpoint.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "image/DiskImageExport.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// Records every progress call.
class RecordingProgress : public ProgressSink {
public:
    void setRange(std::int64_t low, std::int64_t high) override { ranges.emplace_back(low, high); }
    void setPos(std::int64_t position) override { positions.push_back(position); }
    void setStatus(const std::string& text) override {
        statuses.push_back(text);
        if (stopAfterStatuses != 0 && statuses.size() == stopAfterStatuses && stop) stop->store(true);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::int64_t> positions;
    std::vector<std::string> statuses;
    std::size_t stopAfterStatuses = 0;
    std::atomic<bool>* stop = nullptr;
};

ExportOutcome exportFixture(const fs::path& image, const fs::path& out, RecordingProgress& progress,
                            std::atomic<bool>& stop, WizardState& state, bool replace = false) {
    state.imageSourcePage = kImagePageNumber;
    ImageKind kind = detectImageKind(image.string());
    ExportOptions options;
    options.replaceExisting = replace;
    Checkpoint checkpoint(stop);
    return exportDiskImage(state, kind, image.string(), out.string(), options, progress, checkpoint);
}

class ExportEveryContainer : public ::testing::TestWithParam<ContainerFixture> {};

TEST_P(ExportEveryContainer, WritesTheDiskByteForByteWithItsExactSize) {
    static const auto raw = readWholeFile(fixture("disk.raw"));
    TempDir dir;
    auto out = dir / "disk.img";
    RecordingProgress progress;
    std::atomic<bool> stop{false};
    WizardState state;
    ExportOutcome outcome = exportFixture(fixture(GetParam().file), out, progress, stop, state);

    ASSERT_EQ(outcome.result, ExportResult::Saved) << outcome.message << " " << outcome.status;
    EXPECT_EQ(outcome.status, "Image Saved,Choose any one of the mode and click next.");
    EXPECT_EQ(fs::file_size(out), raw.size());
    EXPECT_TRUE(readWholeFile(out) == raw);
    // The reader was the export's own: nothing is left in the wizard state.
    EXPECT_FALSE(state.imageReader);
    EXPECT_EQ(state.totalSectors, 0u);
    // Long zero runs stay holes.
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_LT(std::uint64_t(st.st_blocks) * 512, raw.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExportEveryContainer, ::testing::ValuesIn(containerFixtures()),
                         [](const auto& info) { return fixtureTestName(info.param); });

TEST(Export, ReportsProgressInChunksAndTheSavedStatus) {
    TempDir dir;
    RecordingProgress progress;
    std::atomic<bool> stop{false};
    WizardState state;
    ExportOutcome outcome = exportFixture(fixture("vdi-dynamic.vdi"), dir / "d.img", progress, stop, state);
    ASSERT_EQ(outcome.result, ExportResult::Saved);

    const std::int64_t sectors = static_cast<std::int64_t>(fs::file_size(fixture("disk.raw")) / 512);
    ASSERT_EQ(progress.ranges.size(), 1u);
    EXPECT_EQ(progress.ranges[0], std::make_pair(std::int64_t(0), sectors));
    // 20 MiB + 2560 bytes: four chunks of 5 MiB and one short one; the bar at 10 and 20 MiB, then full.
    std::vector<std::int64_t> positions = {0, 20480, 40960, sectors};
    EXPECT_EQ(progress.positions, positions);
    ASSERT_EQ(progress.statuses.size(), 6u);
    EXPECT_EQ(progress.statuses[0], "5 MB of 20 MB or 0.004883 GB of 0.019534 GB Saved");
    EXPECT_EQ(progress.statuses[3], "20 MB of 20 MB or 0.019531 GB of 0.019534 GB Saved");
    EXPECT_EQ(progress.statuses[4], "20 MB of 20 MB or 0.019534 GB of 0.019534 GB Saved");
    EXPECT_EQ(progress.statuses[5], "Image Saved,Choose any one of the mode and click next.");
}

TEST(Export, ProgressTextUsesWholeMegabytesAndSixDecimalGigabytes) {
    EXPECT_EQ(exportProgressText(1024ull << 20, 10240ull << 20),
              "1024 MB of 10240 MB or 1.000000 GB of 10.000000 GB Saved");
    EXPECT_EQ(exportProgressText(0, 512), "0 MB of 0 MB or 0.000000 GB of 0.000000 GB Saved");
}

TEST(Export, StopEndsTheCopyRemovesThePartialFileAndClearsTheFlag) {
    TempDir dir;
    auto out = dir / "d.img";
    RecordingProgress progress;
    std::atomic<bool> stop{false};
    progress.stop = &stop;
    progress.stopAfterStatuses = 2;
    WizardState state;
    ExportOutcome outcome = exportFixture(fixture("vdi-static.vdi"), out, progress, stop, state);

    EXPECT_EQ(outcome.result, ExportResult::Stopped);
    EXPECT_EQ(outcome.bytesCopied, 10u << 20);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(stop.load());
    EXPECT_NE(outcome.status.find("partial image file was removed"), std::string::npos);
    for (const auto& status : progress.statuses) EXPECT_NE(status, kImageSavedStatus);
    EXPECT_FALSE(state.imageReader);
}

TEST(Export, AReadFailureRemovesThePartialFileAndGivesTheErrorNumber) {
    TempDir dir;
    auto whole = readWholeFile(fixture("vdi-static.vdi"));
    whole.resize(whole.size() - 3 * 1024 * 1024);
    writeWholeFile(dir / "cut.vdi", whole);
    auto out = dir / "cut.img";
    RecordingProgress progress;
    std::atomic<bool> stop{false};
    WizardState state;
    ExportOutcome outcome = exportFixture(dir / "cut.vdi", out, progress, stop, state);

    EXPECT_EQ(outcome.result, ExportResult::Failed);
    EXPECT_TRUE(outcome.imageFault);
    EXPECT_EQ(outcome.status, "Exit with error number 5");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(progress.statuses.back(), "Exit with error number 5");
}

TEST(Export, WithoutTheImagePageChoiceTheInformationIsLost) {
    TempDir dir;
    RecordingProgress progress;
    std::atomic<bool> stop{false};
    WizardState state; // imageSourcePage is 0 and there is no reader
    ExportOptions options;
    Checkpoint checkpoint(stop);
    ExportOutcome outcome = exportDiskImage(state, ImageKind::VDI, fixture("vdi-dynamic.vdi").string(),
                                            (dir / "x.img").string(), options, progress, checkpoint);
    EXPECT_EQ(outcome.result, ExportResult::Failed);
    EXPECT_EQ(outcome.message, "Information lost, please click Back button and parse again");
    EXPECT_FALSE(fs::exists(dir / "x.img"));
}

TEST(Export, NamingRuleAppendsImgThenCountsInFront) {
    TempDir dir;
    std::string folder = dir.path().string();
    EXPECT_EQ(exportOutputPath(folder, "/images/disk.vdi"), folder + "/disk.vdi.img");
    writeWholeFile(dir / "disk.vdi.img", {1});
    EXPECT_EQ(exportOutputPath(folder + "/", "/images/disk.vdi"), folder + "/1disk.vdi.img");
    writeWholeFile(dir / "1disk.vdi.img", {1});
    EXPECT_EQ(exportOutputPath(folder, "disk.vdi"), folder + "/2disk.vdi.img");
    EXPECT_EQ(exportOutputPath(folder, "/images/"), folder + "/Recovered_diskimg.img");
    writeWholeFile(dir / "Recovered_diskimg.img", {1});
    EXPECT_EQ(exportOutputPath(folder, ""), folder + "/1Recovered_diskimg.img");
}

TEST(Export, AnExistingFileIsNeverReplacedUnlessAskedAndNeverByTheImageItself) {
    TempDir dir;
    auto out = dir / "exists.img";
    writeWholeFile(out, {7, 7, 7});
    RecordingProgress progress;
    std::atomic<bool> stop{false};
    WizardState state;

    ExportOutcome kept = exportFixture(fixture("vdi-dynamic.vdi"), out, progress, stop, state);
    EXPECT_EQ(kept.result, ExportResult::Failed);
    EXPECT_EQ(kept.message, "Disk Image file cannot be created");
    EXPECT_EQ(readWholeFile(out), (std::vector<std::uint8_t>{7, 7, 7}));

    ExportOutcome replaced = exportFixture(fixture("vdi-dynamic.vdi"), out, progress, stop, state, true);
    EXPECT_EQ(replaced.result, ExportResult::Saved) << replaced.message << replaced.detail;
    EXPECT_EQ(fs::file_size(out), fs::file_size(fixture("disk.raw")));

    // The image reached through a copy of itself, a hard link and a symbolic link.
    fs::copy_file(fixture("vmdk-flat.vmdk"), dir / "flat.vmdk");
    fs::copy_file(fixture("vmdk-flat-flat.vmdk"), dir / "vmdk-flat-flat.vmdk");
    fs::create_hard_link(dir / "vmdk-flat-flat.vmdk", dir / "hard.img");
    fs::create_symlink(dir / "vmdk-flat-flat.vmdk", dir / "soft.img");
    const auto extentBefore = readWholeFile(dir / "vmdk-flat-flat.vmdk");
    for (const char* target : {"flat.vmdk", "vmdk-flat-flat.vmdk", "hard.img", "soft.img"}) {
        ExportOutcome refused = exportFixture(dir / "flat.vmdk", dir / target, progress, stop, state, true);
        EXPECT_EQ(refused.result, ExportResult::Failed) << target;
        EXPECT_NE(refused.detail.find("disk image itself"), std::string::npos) << target << ": " << refused.detail;
    }
    EXPECT_TRUE(readWholeFile(dir / "vmdk-flat-flat.vmdk") == extentBefore);
    EXPECT_TRUE(fs::is_symlink(dir / "soft.img"));
}

TEST(Export, AFolderThatCannotTakeTheFileIsReportedForWhatItIsNotAsFull) {
    TempDir dir;
    writeWholeFile(dir / "plain-file", {1});
    ReadOnlyFolder readOnly;
    struct Case {
        const char* name;
        fs::path out;
        int error;
    };
    std::vector<Case> cases = {
        {"missing folder", dir / "no/such/folder/x.img", ENOENT},
        {"a file where the folder should be", dir / "plain-file/x.img", ENOTDIR},
        {"a special folder", "/sys/x.img", EACCES},
        {"a folder of the process table", "/proc/x.img", ENOENT},
    };
    if (readOnly.mounted()) cases.push_back({"read-only folder", readOnly.path() / "x.img", EROFS});
    else std::printf("read-only folder not tried: tmpfs could not be mounted (%s)\n", std::strerror(readOnly.error()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProgress progress;
        std::atomic<bool> stop{false};
        WizardState state;
        ExportOutcome outcome = exportFixture(fixture("vdi-dynamic.vdi"), c.out, progress, stop, state);
        EXPECT_EQ(outcome.result, ExportResult::Failed);
        EXPECT_FALSE(outcome.imageFault);
        EXPECT_EQ(outcome.errorNumber, c.error);
        EXPECT_EQ(outcome.message, "The image could not be saved: " + std::string(std::strerror(c.error)));
        EXPECT_EQ(exportMessageText(outcome), outcome.message) << "the reason is not said twice";
        EXPECT_FALSE(fs::exists(c.out));
    }
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(Export, OnlyAFullDiskOrQuotaIsReportedAsMissingSpace) {
    for (int error : {ENOSPC, EDQUOT}) EXPECT_EQ(exportFailureMessage(error), kInsufficientSpaceMessage) << error;
    for (int error : {EACCES, EROFS, EPERM, ENOENT, EISDIR, ENOTDIR, EIO, EFBIG}) {
        SCOPED_TRACE(error);
        EXPECT_EQ(exportFailureMessage(error), "The image could not be saved: " + std::string(std::strerror(error)));
    }
    EXPECT_EQ(exportFailureMessage(0), "The image could not be saved: " + std::string(std::strerror(EIO)));

    ExportOutcome full;
    full.message = kInsufficientSpaceMessage;
    full.detail = std::strerror(ENOSPC);
    EXPECT_EQ(exportMessageText(full), std::string(kInsufficientSpaceMessage) + "\n" + std::strerror(ENOSPC));
}

// Progress that counts the chunks a copy on another thread has passed.
class CountingProgress : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string&) override { ++statuses; }
    std::atomic<int> statuses{0};
};

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

TEST(Export, APausedCopyWaitsAtItsNextChunkThenGoesOnOrStops) {
    for (bool stopWhilePaused : {false, true}) {
        SCOPED_TRACE(stopWhilePaused ? "stopped while paused" : "resumed");
        TempDir dir;
        auto out = dir / "d.img";
        std::atomic<bool> stop{false};
        Checkpoint checkpoint(stop);
        CountingProgress progress;
        WizardState state;
        state.imageSourcePage = kImagePageNumber;
        checkpoint.pause();
        std::optional<ExportOutcome> outcome;
        std::thread copy([&] {
            outcome = exportDiskImage(state, ImageKind::VDI, fixture("vdi-static.vdi").string(), out.string(), {},
                                      progress, checkpoint);
        });
        // The first chunk is written; the copy then waits.
        ASSERT_TRUE(waitFor([&] { return progress.statuses.load() >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(progress.statuses.load(), 1);
        EXPECT_TRUE(fs::exists(out));
        if (stopWhilePaused) checkpoint.requestStop();
        checkpoint.resume();
        copy.join();
        ASSERT_TRUE(outcome.has_value());
        if (stopWhilePaused) {
            EXPECT_EQ(outcome->result, ExportResult::Stopped);
            EXPECT_EQ(outcome->bytesCopied, kExportChunkBytes);
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_EQ(outcome->result, ExportResult::Saved);
            EXPECT_TRUE(readWholeFile(out) == readWholeFile(fixture("disk.raw")));
        }
    }
}

// The image files' contents (hashed), times and open flags prove that nothing writes to them.
struct FileSnapshot {
    std::string sha256;
    struct timespec modified {};
    struct timespec changed {};
};

FileSnapshot snapshot(const fs::path& path) {
    FileSnapshot shot;
    shot.sha256 = sha256OfFile(path.string());
    struct stat st {};
    ::stat(path.c_str(), &st);
    shot.modified = st.st_mtim;
    shot.changed = st.st_ctim;
    return shot;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Access modes of this process's descriptors that lead to path.
std::vector<int> openModesOf(const fs::path& path) {
    std::vector<int> modes;
    fs::path wanted = fs::canonical(path);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target != wanted) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                modes.push_back(static_cast<int>(std::stoul(octal, nullptr, 8)) & O_ACCMODE);
                break;
            }
        }
    }
    return modes;
}

TEST(ReadOnly, OpeningReadingAndExportingNeverWriteTheImage) {
    // The containers with every extent file they name.
    TempDir dir;
    for (const auto& entry : fs::directory_iterator(fixture(""))) {
        std::string name = entry.path().filename().string();
        bool container = name.starts_with("vdi-") || name.starts_with("vhd-") || name.starts_with("vmdk-") ||
                         name.starts_with("qcow2-") || (name.starts_with("vhdx-") && name != "vhdx-big.vhdx");
        const bool otherChild = name.find("child") != std::string::npos && !name.starts_with("vhdx-");
        if (container && !otherChild && name.find("stream") == std::string::npos)
            fs::copy_file(entry.path(), dir / name);
    }
    // Each file is hashed once before every image is opened, read and
    // exported, and once after: a write through any of them shows.
    std::vector<std::pair<fs::path, FileSnapshot>> before;
    for (const auto& entry : fs::directory_iterator(dir.path())) before.emplace_back(entry.path(), snapshot(entry.path()));
    for (const auto& fixtureCase : containerFixtures()) {
        std::string name = fixtureCase.file;
        SCOPED_TRACE(name);
        auto path = dir / name;

        {
            WizardState state;
            OpenedImage image = openImage(path.string());
            ASSERT_TRUE(image.reader) << image.message;
            for (const ImageFile* file : image.reader->files()) {
                auto modes = openModesOf(file->path());
                ASSERT_FALSE(modes.empty()) << file->path();
                for (int mode : modes) EXPECT_EQ(mode, O_RDONLY) << file->path();
            }
            image.reader->information();
            std::vector<std::uint8_t> all(image.reader->diskBytes());
            ASSERT_TRUE(image.reader->readAt(0, all.data(), all.size()));
        }
        RecordingProgress progress;
        std::atomic<bool> stop{false};
        WizardState state;
        TempDir outDir;
        ASSERT_EQ(exportFixture(path, outDir / "x.img", progress, stop, state).result, ExportResult::Saved);
    }
    for (const auto& [file, shot] : before) {
        FileSnapshot after = snapshot(file);
        EXPECT_FALSE(shot.sha256.empty()) << file;
        EXPECT_EQ(after.sha256, shot.sha256) << file;
        EXPECT_TRUE(sameTime(after.modified, shot.modified)) << file;
        EXPECT_TRUE(sameTime(after.changed, shot.changed)) << file;
    }
}

} // namespace
} // namespace imagrex::test
