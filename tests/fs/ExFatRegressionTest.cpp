/*
 * Replays every kept exFAT fuzz input as a full disk image through the normal pipeline: the input
 * is laid out by the same function the fuzz target uses, written as a VHD, opened with a fixed
 * exFAT volume record, scanned, and, if the scan succeeds, saved in full with recycle-bin names
 * restored.
 */
#include "TestSupport.h"

#include "../fuzz/ExfatFuzzDisk.h"
#include "browse/BrowseOperations.h"
#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace imagrex::test {
namespace {

// Every exFAT input the fuzz target kept (tests/fuzz-regressions/exfat-*) is
// laid out as the target lays it out, scanned, listed and saved whole: each
// must end, within seconds, without a fault.
TEST(ExFatRegression, EveryKeptFuzzInputIsScannedListedAndSaved) {
    std::vector<std::filesystem::path> inputs;
    // Only files whose names start with "exfat-" are taken from the shared regression directory.
    for (const auto& item : std::filesystem::directory_iterator(IMAGREX_FUZZ_REGRESSION_DIR))
        if (item.path().filename().string().rfind("exfat-", 0) == 0) inputs.push_back(item.path());
    // An empty directory fails the test instead of passing with nothing checked.
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        std::vector<std::uint8_t> bytes = readWholeFile(input);
        std::vector<std::uint8_t> disk = fuzzing::exfatFuzzDisk(bytes.data(), bytes.size());
        ASSERT_FALSE(disk.empty());
        TempDir dir;
        writeWholeFile(dir / "disk.vhd", disk);
        const auto start = std::chrono::steady_clock::now();
        WizardState state;
        OpenedImage image = openImage((dir / "disk.vhd").string());
        ASSERT_TRUE(image.reader);
        NullProgress progress;
        // The same volume record is used for every input, whatever the bytes hold, so opening must
        // not depend on the content being sensible.
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), *image.reader, VolumeRecord{"exFAT", "0", "2", 0},
                                                 RecoveryMode::Standard, progress);
        ASSERT_TRUE(opened.view);
        // A malformed input may fail to scan; that is accepted, and only opening has to succeed.
        if (opened.view->scan()) {
            std::filesystem::create_directories(dir / "out");
            RecoveryWriter writer(*opened.view, progress);
            SaveSummary summary = writer.saveEntries(opened.view->topLevel(), (dir / "out").string(), "");
            // Every file must fall into exactly one of the four outcomes, so the counts add up to
            // the total.
            EXPECT_EQ(summary.files, summary.ok + summary.damaged + summary.failed + summary.skipped);
            restoreRecycleBinNames(*opened.view);
        }
        // The timer covers everything from opening through saving.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

} // namespace
} // namespace imagrex::test
