/*
 * Tests parts of the job layer: the remaining-time text, the adapter that turns a writer's
 * progress into byte counts, report files written beside recovered files without overwriting them,
 * and a carving job run over a test image. RecordingProgress keeps every call a ProgressSink
 * receives, so tests can compare exactly what a display would have been told and in what order.
 * The carve test checks that each find reaches the callback as soon as the engine adds it. It also
 * checks that the find matches the names the view shows once the scan has ended.
 */
#include "TestSupport.h"

#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "jobs/CarveJob.h"
#include "jobs/RecoverJob.h"
#include "jobs/SaveReport.h"
#include "jobs/ScanJob.h"
#include "raw/SignatureFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

namespace imagrex::test {
namespace {

using namespace std::chrono_literals;

// The cases fit elapsed × (total − done) / done. For example, 10 of 100 done in 20 s leaves 90 × 2
// = 180 s, shown as 3 min. 1 of 100 done in 120 s leaves 99 × 120 = 11880 s, shown as 3 h 18 min.
// Nothing is shown with no work done, all work done, or after only one second.
TEST(TimeLeft, IsToldOnceThePaceIsKnownInTheUnitThatFits) {
    struct Case {
        std::uint64_t done, total;
        std::chrono::seconds elapsed;
        const char* text;
    } cases[] = {
        {0, 100, 10s, ""},                   // nothing done yet: no pace
        {50, 100, 1s, ""},                   // too early to tell
        {100, 100, 10s, ""},                 // done
        {50, 100, 10s, "about 10 s left"},
        {99, 100, 99s, "about 1 s left"},
        {10, 100, 20s, "about 3 min left"},  // 180 s
        {1, 100, 120s, "about 3 h 18 min left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timeLeftText(c.done, c.total, c.elapsed), c.text) << c.done << "/" << c.total << " in " << c.elapsed.count();
}

// Records what a sink was told.
class RecordingProgress final : public ProgressSink {
public:
    // Each override appends its arguments, so a test sees every call in order, repeats included.
    void setRange(std::int64_t low, std::int64_t high) override { ranges.emplace_back(low, high); }
    void setPos(std::int64_t position) override { positions.push_back(position); }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void setDetail(const std::string& text) override { details.push_back(text); }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::int64_t> positions;
    std::vector<std::string> statuses, details;
};

// While there are bytes to count, start sets the range to the total bytes and a position of 0, and
// each add moves the position on by its bytes. The writer's own setRange and setPos are dropped.
// Here start(3 MiB), add(1 MiB) and add(2 MiB) give positions 0, 1 MiB and 3 MiB, and setPos(1)
// never shows.
TEST(ByteProgress, CountsBytesAndTellsTheWholeBesideTheFilesSize) {
    RecordingProgress shown;
    ByteProgress progress(shown);
    progress.start(3 << 20);
    progress.setRange(0, 2); // the writer's file count is not shown
    progress.setDetail("File size: 1024 kb");
    progress.add(1 << 20);
    progress.setPos(1);
    progress.add(2 << 20);
    ASSERT_EQ(shown.ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3 << 20}}));
    EXPECT_EQ(shown.positions, (std::vector<std::int64_t>{0, 1 << 20, 3 << 20}));
    // The detail was set before any add, so the byte text appended after three spaces reads 0 of 3
    // MiB, printed as 3.00 MB.
    EXPECT_EQ(shown.details.front(), "File size: 1024 kb   0 Bytes of 3.00 MB");

    // Nothing but empty files: the writer's file count is the bar.
    RecordingProgress empty;
    ByteProgress files(empty);
    // A total of zero tells the sink nothing, and the writer's range and position then pass
    // through unchanged.
    files.start(0);
    files.setRange(0, 4);
    files.setPos(4);
    EXPECT_EQ(empty.ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}}));
    EXPECT_EQ(empty.positions, std::vector<std::int64_t>{4});
}

// The file already holding the report's name is left alone. Each new report takes the next free
// number in parentheses before the extension.
TEST(ReportBeside, NeverWritesOverAFileAndNumbersTheNextName) {
    TempDir out;
    std::ofstream(out.path() / "recovery-report.csv") << "a recovered file of that name";
    std::string error;
    const std::string first = writeReportBeside(out.path().string(), "recovery-report.csv", "one\n", error);
    EXPECT_EQ(first, (out.path() / "recovery-report (1).csv").string()) << error;
    const std::string second = writeReportBeside(out.path().string(), "recovery-report.csv", "two\n", error);
    EXPECT_EQ(second, (out.path() / "recovery-report (2).csv").string()) << error;
    // 29 bytes is the length of the text first written there, so the existing file is unchanged.
    EXPECT_EQ(readWholeFile(out.path() / "recovery-report.csv").size(), 29u);
    EXPECT_EQ(readWholeFile(first), (std::vector<std::uint8_t>{'o', 'n', 'e', '\n'}));
    // A folder that does not exist gives an empty path and leaves a message in error.
    EXPECT_EQ(writeReportBeside((out.path() / "missing").string(), "r.csv", "x", error), "");
    EXPECT_NE(error.find("could not be written"), std::string::npos) << error;
}

// The carving announces each file the moment it is found, with what the
// tree and the list show of it when the scan has ended.
TEST(CarveJob, AnnouncesEachFindAsItIsFound) {
    OpenedImage image = openImage(fixture("carve.vdi").string());
    ASSERT_TRUE(image.reader) << image.message;
    RecordingProgress progress;
    // wholeDisk makes the job cover the whole image, so the volume's size equals the disk's.
    CarveJob job(*image.reader, CarveJob::wholeDisk(*image.reader), progress);
    EXPECT_EQ(job.volumeBytes(), std::int64_t(image.reader->diskBytes()));
    // The defaults path is given both as the defaults and again in the extra list, yet one load
    // comes back for it.
    std::vector<DefinitionsLoad> loads = job.loadDefinitions(defaultSignaturePath(), {defaultSignaturePath()});
    ASSERT_EQ(loads.size(), 1u) << "the defaults named again are loaded once";
    ASSERT_TRUE(loads[0].load.ok) << loads[0].load.message;
    ASSERT_FALSE(job.categories().empty());

    std::vector<CarvedFind> finds;
    std::vector<std::size_t> foundSoFar;
    // The callback records the engine's found count at each call. A count equal to the find's
    // index plus one shows the find was announced right after the engine added it, before any
    // later find.
    const bool stopped = job.run([&](const CarvedFind& find) {
        finds.push_back(find);
        foundSoFar.push_back(job.view().engine().found.size());
    });
    EXPECT_FALSE(stopped);
    const auto& found = job.view().engine().found;
    ASSERT_EQ(finds.size(), found.size());
    ASSERT_GE(finds.size(), 9u);
    std::map<FileSystemView::Entry, int> perCategory;
    for (std::size_t i = 0; i < finds.size(); ++i) {
        SCOPED_TRACE(finds[i].name);
        EXPECT_EQ(foundSoFar[i], i + 1) << "announced before the next file was found";
        EXPECT_EQ(finds[i].name, job.view().name(finds[i].entry));
        EXPECT_EQ(finds[i].offset, found[i].start);
        EXPECT_EQ(finds[i].size, found[i].size);
        // The category's text counts the finds so far; the file is saved as its sector and extension.
        const std::string count = "(" + std::to_string(++perCategory[finds[i].category]) + ")";
        EXPECT_TRUE(finds[i].categoryText.ends_with(count)) << finds[i].categoryText;
        // For example, a jpg find at offset 1048576 would be saved as 2048.jpg, since 1048576 /
        // 512 = 2048.
        EXPECT_EQ(job.view().fileName(finds[i].entry), std::to_string(finds[i].offset / 512) + "." + finds[i].type);
    }
    // After the scan, the last category's name equals the text its last find was announced with,
    // because by then that text holds the category's full count.
    EXPECT_EQ(job.view().name(finds.back().category), finds.back().categoryText);
}

} // namespace
} // namespace imagrex::test
