// What a save of a whole volume promises and what it then reports: the
// question's count is the number of files the save tries to write, and the
// ending names every file it passed by, with the reason.

#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/ProgressSink.h"
#include "core/UserDialogs.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

class Answers final : public UserDialogs {
public:
    void showMessage(const std::string&, MessageIcon) override {}
    bool askYesNo(const std::string& text, MessageIcon) override {
        questions.push_back(text);
        return true;
    }
    std::string chooseFolder(const std::string&) override { return {}; }
    std::string chooseFile(const std::string&, const std::string&) override { return {}; }
    void openUrl(const std::string&) override {}
    void endApplication(int) override {}
    std::vector<std::string> questions;
};

class Progress final : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t high) override { range = high; }
    void setPos(std::int64_t position) override { last = position; }
    void setStatus(const std::string& text) override { status = text; }
    std::int64_t range = -1, last = -1;
    std::string status;
};

// The number a save question ends its count with.
std::uint64_t countIn(const std::string& question) {
    const std::string tail = " .do u want to continue dumping these files..?";
    const std::string head = kFolderCountQuestion;
    if (question.rfind(head, 0) != 0 || question.size() < head.size() + tail.size()) return UINT64_MAX;
    return std::stoull(question.substr(head.size(), question.size() - head.size() - tail.size()));
}

std::uint64_t regularFilesBelow(const fs::path& folder) {
    std::uint64_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) ++files;
    return files;
}

TEST(SaveCount, TheQuestionCountsWhatIsWrittenAndTheEndingNamesWhatWasSkipped) {
    struct Case {
        const char* image;
        VolumeRecord volume;
        std::vector<std::string> skipped; // paths the save passes by, in the reader's order
        const char* reason;
    };
    const Case cases[] = {
        // Named streams, hard links in three folders, $Extend files, a deleted
        // file that had two names: all written but $BadClus and its stream,
        // as large as the volume.
        {"ntfs-links.vhd", {"NTFS", "0", "8", 2048}, {"/$BadClus", "/$BadClus:$Bad"},
         "not written: a file-system metadata file"},
        // A FIFO beside symbolic links and a hard link.
        {"ext-basic.vhd", {"extX", "0", "16", 2048}, {"/Links/fifo"}, "not written: a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        WizardState state;
        OpenedImage image = openImage(fixture(c.image).string());
        ASSERT_TRUE(image.reader) << image.message;
        state.totalSectors = image.reader->diskBytes() / 512;
        NullProgress quiet;
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), *image.reader, c.volume, RecoveryMode::Standard, quiet);
        ASSERT_TRUE(opened.view) << opened.refusal;
        ASSERT_TRUE(opened.view->scan());
        FileSystemView& view = *opened.view;

        TempDir out;
        Progress progress;
        Answers answers;
        RecoveryWriter writer(view, progress, &answers);
        const std::uint64_t counted = writer.countFiles(view.topLevel());
        SaveSummary summary = writer.saveEntries(view.topLevel(), out.path().string(), "");

        ASSERT_EQ(answers.questions.size(), 1u);
        EXPECT_EQ(countIn(answers.questions[0]), counted);
        EXPECT_GT(counted, 10u);
        EXPECT_EQ(summary.ok + summary.damaged + summary.failed, counted) << "every file counted was tried, no other";
        EXPECT_EQ(summary.files, counted + summary.skipped);
        EXPECT_EQ(progress.range, static_cast<std::int64_t>(counted));
        EXPECT_EQ(progress.last, static_cast<std::int64_t>(counted)) << "the bar ends full, not past its end";
        EXPECT_EQ(regularFilesBelow(out.path()), summary.ok + summary.damaged);

        std::vector<std::string> skipped;
        for (const FileReport& report : summary.reports)
            if (report.outcome == FileOutcome::Skipped) {
                skipped.push_back(report.path);
                EXPECT_EQ(report.reason, c.reason);
                EXPECT_TRUE(report.savedAs.empty());
            }
        EXPECT_EQ(skipped, c.skipped);

        EXPECT_EQ(summary.failed, 0u);
        const std::string ending = "work done: " + std::to_string(summary.ok) + " written, " +
                                   std::to_string(summary.damaged) + " damaged, 0 failed, " +
                                   std::to_string(c.skipped.size()) + " skipped (" + c.reason + ")";
        EXPECT_EQ(saveOutcomeText(summary), ending);
        EXPECT_EQ(progress.status, ending);
    }
}

TEST(SaveCount, TheEndingIsWorkDoneOnlyWhenEveryFileWasWrittenWhole) {
    auto report = [](FileOutcome outcome, std::string reason) {
        FileReport r;
        r.outcome = outcome;
        r.reason = std::move(reason);
        return r;
    };
    struct Case {
        SaveSummary summary;
        const char* text;
    };
    SaveSummary allWritten;
    allWritten.files = allWritten.ok = 3;

    SaveSummary skippedTwice; // one reason, given once
    skippedTwice.files = 4;
    skippedTwice.ok = 2;
    skippedTwice.skipped = 2;
    skippedTwice.reports = {report(FileOutcome::Skipped, "not written: a FIFO"), report(FileOutcome::Ok, ""),
                            report(FileOutcome::Skipped, "not written: a FIFO"), report(FileOutcome::Ok, "")};

    SaveSummary skippedForTwoReasons;
    skippedForTwoReasons.files = 3;
    skippedForTwoReasons.ok = 1;
    skippedForTwoReasons.skipped = 2;
    skippedForTwoReasons.reports = {report(FileOutcome::Skipped, "not written: a socket"),
                                    report(FileOutcome::Skipped, "not written: a FIFO"), report(FileOutcome::Ok, "")};

    SaveSummary damagedAndStopped;
    damagedAndStopped.files = 2;
    damagedAndStopped.ok = 1;
    damagedAndStopped.damaged = 1;
    damagedAndStopped.stopped = true;
    damagedAndStopped.reports = {report(FileOutcome::Ok, ""), report(FileOutcome::Damaged, "a cluster was unreadable")};

    const Case cases[] = {
        {SaveSummary{}, "work done"},
        {allWritten, "work done"},
        {skippedTwice, "work done: 2 written, 0 damaged, 0 failed, 2 skipped (not written: a FIFO)"},
        {skippedForTwoReasons,
         "work done: 1 written, 0 damaged, 0 failed, 2 skipped (not written: a socket; not written: a FIFO)"},
        {damagedAndStopped, "work done: 1 written, 1 damaged, 0 failed, 0 skipped, stopped"},
    };
    for (const Case& c : cases) EXPECT_EQ(saveOutcomeText(c.summary), c.text);
}

} // namespace
} // namespace imagrex::test
