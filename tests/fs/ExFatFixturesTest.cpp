/*
 * Checks exFAT reading on fixture images of the same volume held in three container formats. The
 * listing must match a reference fls listing in content and order, and saved files must match the
 * hashes in a markdown table. Times must show the stored local time and be applied to saved files
 * as UTC instants. Deleted and recycle-bin entries must be recognised, a cut-off image must still
 * be saved with zero-filled parts reported, and reading must leave the image unchanged.
 * `scanImage` is the common path: open the image, count its sectors, scan for volumes, require
 * exactly one exFAT volume, open it in Standard mode and scan it.
 */
#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/VolumeRecord.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace imagrex::test {
namespace {

// One volume in three containers, so every result must hold whatever the container format.
const char* const kContainers[] = {"exfat-basic.vdi", "exfat-basic.vhd", "exfat-basic.vmdk"};

// Keeps the state, the image and the progress sink alive together with the view opened from them.
struct Scanned {
    WizardState state;
    OpenedImage image;
    NullProgress progress;
    std::unique_ptr<FileSystemView> view;
};

// Opens an image, finds its one exFAT volume and scans it.
std::unique_ptr<Scanned> scanImage(const std::filesystem::path& path) {
    auto s = std::make_unique<Scanned>();
    s->image = openImage(path.string());
    if (!s->image.reader) return nullptr;
    // The sector count comes from the image's byte size divided by the sector size, and the volume
    // scan needs it.
    s->state.totalSectors = s->image.reader->diskBytes() / kSectorSize;
    std::vector<VolumeRecord> volumes = scanVolumes(*s->image.reader, s->state.totalSectors, {}, s->progress).volumes;
    // exFAT volumes are reported under the name "FAT64". Anything other than exactly one such
    // volume counts as failure.
    if (volumes.size() != 1 || volumes[0].fileSystem != "FAT64") return nullptr;
    OpenedFileSystem opened = openFileSystem(s->state.readerOptions(), *s->image.reader, volumes[0], RecoveryMode::Standard, s->progress);
    // Both an open that yields no view and a scan that fails return null.
    if (!opened.view || !opened.view->scan()) return nullptr;
    s->view = std::move(opened.view);
    return s;
}
std::unique_ptr<Scanned> scan(const std::string& name) { return scanImage(fixture(name)); }

// The entries of a view as fls lines without their numbers: "d/d path",
// "r/r * path" for a deleted file.
std::vector<std::string> flsLike(FileSystemView& view) {
    std::vector<std::string> lines;
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        bool folder = view.isFolder(step.entry);
        // The leading slash is dropped because fls prints paths relative to the root. Deleted
        // entries get "* " after the type, as fls prints them.
        lines.push_back(std::string(folder ? "d/d " : "r/r ") + (view.isDeleted(step.entry) ? "* " : "") + step.path.substr(1));
        return folder ? WalkChoice::Enter : WalkChoice::Skip;
    });
    return lines;
}

// The fls listing less what The Sleuth Kit makes up besides the entry sets:
// the volume label, the bitmap and up-case table, $MBR, $FAT1, $OrphanFiles.
std::vector<std::string> flsListing() {
    std::vector<std::string> lines;
    std::ifstream in(fixture("exfat-basic.fls.txt"));
    // Groups: the type token, an optional "* " deletion mark, then the entry number, a colon and a
    // tab, which are dropped, and finally the path.
    const std::regex line(R"(^(\S+) (\* )?\d+:\t(.*)$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            // A line that does not match is recorded as a test failure, and reading carries on so
            // the listing is still compared.
            ADD_FAILURE() << "fls line: " << text;
            continue;
        }
        const std::string path = m[3];
        if (m[1] == "v/v" || m[1] == "V/V" || path.rfind("$OrphanFiles", 0) == 0 || path == "$ALLOC_BITMAP" ||
            path == "$UPCASE_TABLE" || path.find("(Volume Label Entry)") != std::string::npos)
            continue;
        // The second group is either "* " or empty, so the result has the same shape as the lines
        // `flsLike` builds.
        lines.push_back(m[1].str() + " " + m[2].str() + path);
    }
    return lines;
}

TEST(ExFatFixtures, EveryContainerListsWhatTheSleuthKitListsInItsOrder) {
    const std::vector<std::string> fls = flsListing();
    ASSERT_GT(fls.size(), 250u);
    for (const char* name : kContainers) {
        auto s = scan(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->view->kind(), FileSystemKind::ExFat);
        EXPECT_TRUE(s->view->namesIgnoreCase());
        // Compared as vectors, so order counts as well as content.
        EXPECT_EQ(flsLike(*s->view), fls) << name;
    }
}

// A row of the table in EXFAT.md.
struct Row {
    // The table's type, state, note and SHA-256 columns. The size is 0 when its column is empty.
    std::string type, state, note, sha256;
    std::int64_t size = 0;
};

std::map<std::string, Row> fixtureTable() {
    std::map<std::string, Row> rows;
    // The table is found relative to the golden-data directory.
    std::ifstream in(std::string(IMAGREX_GOLDEN_DIR) + "/../fixtures/EXFAT.md");
    // Columns: a back-quoted path, a type, a state, a possibly empty size, an optional back-quoted
    // 64-digit hex SHA-256, any further columns, and the note in the last column.
    const std::regex row(R"(^\| `([^`]*)` \| (\w+) \| (\w+) \| (\d*) \| (?:`([0-9a-f]{64})`)? \|.*\| ([^|]*) \|$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        // Lines that do not match are skipped without failing. Rows whose names are shortened with
        // an ellipsis are skipped too, since they name no real path.
        if (!std::regex_match(text, m, row) || m[1].str().find("…") != std::string::npos) continue;
        // The aggregate takes its fields in declaration order, so the size group (4) goes last and
        // an empty size becomes 0.
        rows[m[1]] = Row{m[2], m[3], m[6], m[5], m[4].length() ? std::stoll(m[4]) : 0};
    }
    return rows;
}

TEST(ExFatFixtures, RecoveredFilesHoldWhatWasWritten) {
    const std::map<std::string, Row> table = fixtureTable();
    ASSERT_GT(table.size(), 250u);
    auto s = scan("exfat-basic.vhd");
    ASSERT_TRUE(s);
    // Restoring names first makes the recycled file be saved under its original name, which the
    // check further down expects.
    restoreRecycleBinNames(*s->view);
    TempDir dir;
    NullProgress progress;
    RecoveryWriter writer(*s->view, progress);
    SaveSummary summary = writer.saveEntries(s->view->topLevel(), dir.path().string(), "");
    // Deleted files whose clusters other files took since, and the deleted
    // fragmented file whose chain is gone, are written and reported damaged.
    const std::map<std::string, std::string> damaged = {
        {"/Fragmented/filler-04.bin", "belong to other files now"},
        {"/Fragmented/filler-06.bin", "belong to other files now"},
        {"/Fragmented/filler-08.bin", "belong to other files now"},
        {"/Fragmented/filler-10.bin", "belong to other files now"},
        {"/Fragmented/deleted-fragmented.bin", "its data was taken from the free clusters that follow"},
    };
    EXPECT_EQ(summary.damaged, damaged.size());
    EXPECT_EQ(summary.failed, 0u);
    std::size_t checked = 0;
    for (const FileReport& report : summary.reports) {
        SCOPED_TRACE(report.path);
        auto special = damaged.find(report.path);
        if (special != damaged.end()) {
            EXPECT_EQ(report.outcome, FileOutcome::Damaged);
            EXPECT_NE(report.reason.find(special->second), std::string::npos) << report.reason;
        } else {
            EXPECT_EQ(report.outcome, FileOutcome::Ok) << report.reason;
        }
        // Whatever the outcome, the file written to disk must hash to what its report says.
        EXPECT_EQ(sha256OfFile((dir.path() / report.savedAs).string()), report.sha256);
        if (report.path == "/valid-data-short.bin") {
            // Only the valid data: the first 12000 of its 20000 bytes.
            EXPECT_EQ(report.size, 12000);
            EXPECT_EQ(report.sha256, "f7b177c4518e1817e5e38398a07558075982b9d147303f42b149227dddfd5f3c");
            ++checked;
            continue;
        }
        if (report.path == "/$RECYCLE.BIN/quarterly plan.txt") {
            EXPECT_EQ(report.sha256, table.at("$RECYCLE.BIN/$RQ7XW2A.txt").sha256);
            ++checked;
            continue;
        }
        auto row = table.find(report.path.substr(1));
        // The table drops the leading slash that report paths carry.
        if (row == table.end()) continue; // the 255-unit name, shortened in the table
        EXPECT_EQ(report.size, row->second.size);
        EXPECT_EQ(report.deleted, row->second.state == "deleted");
        // Deleted filler files are not hash-checked, because other files have taken their clusters
        // since.
        if (report.path.rfind("/Fragmented/filler-", 0) != 0 || !report.deleted) {
            EXPECT_EQ(report.sha256, row->second.sha256);
        }
        ++checked;
    }
    // Every file of the table but the two whose entry sets were overwritten (and the long name).
    std::size_t files = 0;
    // Counts the files the table lists whose note does not say the entry was overwritten. Each
    // must have been checked exactly once above.
    for (const auto& [path, row] : table)
        if (row.type == "file" && row.note.find("overwritten") == std::string::npos) ++files;
    EXPECT_EQ(checked, files);
}

TEST(ExFatFixtures, TimesShowTheStoredLocalTimeAndSavedFilesGetTheirInstants) {
    auto s = scan("exfat-basic.vmdk");
    ASSERT_TRUE(s);
    // Looked up in upper case but saved further down under its stored lower-case name, so path
    // lookup ignores case.
    auto note = locatePath(*s->view, "/documents/NOTE-100.TXT");
    ASSERT_TRUE(note);
    // Written by a driver in Berlin (UTC+01:00): the texts show the stored local time.
    EntryListTexts t = s->view->texts(note->entry);
    EXPECT_EQ(t.created, "03/15/2024  10:30 AM");
    EXPECT_EQ(t.modified, "06/07/2023  01:08 PM");
    EXPECT_EQ(t.accessed, "06/12/2023  05:08 PM");
    EXPECT_EQ(t.size, "100 Bytes");
    EXPECT_EQ(t.attributes, "-A");
    // The UTC texts are the local times less the one-hour offset: 10:30 local becomes 09:30Z.
    EXPECT_EQ(t.createdUtc, "2024-03-15T09:30:00Z");
    EXPECT_EQ(t.modifiedUtc, "2023-06-07T12:08:08Z");
    EXPECT_EQ(t.accessedUtc, "2023-06-12T16:08:08Z");

    TempDir dir;
    NullProgress progress;
    RecoveryWriter writer(*s->view, progress);
    // Written as "Documents" while the earlier lookup used "documents": the lookup matches either
    // spelling.
    auto documents = locatePath(*s->view, "/Documents");
    ASSERT_TRUE(documents);
    SaveSummary summary = writer.saveEntries({documents->entry}, dir.path().string(), "");
    EXPECT_TRUE(summary.allWritten()) << saveOutcomeText(summary);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "Documents/note-100.txt").c_str(), &st), 0);
    // A saved file gets its modification and access instants from the entry's UTC times. Its
    // folder gets the folder's own modification time.
    EXPECT_EQ(st.st_mtim.tv_sec, 1686139688); // 2023-06-07 12:08:08 UTC
    EXPECT_EQ(st.st_atim.tv_sec, 1686586088); // 2023-06-12 16:08:08 UTC
    ASSERT_EQ(::stat((dir / "Documents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1685873044); // 2023-06-04 10:04:04 UTC
}

TEST(ExFatFixtures, DeletedEntriesAndTheRecycleBin) {
    auto s = scan("exfat-basic.vdi");
    ASSERT_TRUE(s);
    auto project = locatePath(*s->view, "/Old Projects/archive/notes-2019.txt");
    ASSERT_TRUE(project);
    EXPECT_TRUE(s->view->isDeleted(project->entry));
    auto bin = locatePath(*s->view, "/$RECYCLE.BIN");
    ASSERT_TRUE(bin);
    // Exactly one recycled file has its original name restored.
    EXPECT_EQ(restoreRecycleBinNames(*s->view), 1u);
    std::vector<std::string> names;
    for (FileSystemView::Entry e : s->view->children(bin->entry)) names.push_back(s->view->name(e));
    // The renamed data file comes first. The companion "$I" entry keeps its own name.
    EXPECT_EQ(names, (std::vector<std::string>{"quarterly plan.txt", "$IQ7XW2A.txt"}));
}

TEST(ExFatFixtures, ACutOffImageIsListedAndWhatCannotBeReadIsWrittenAsZerosAndReported) {
    // The VDI's last 2 MiB are gone: the blocks of the volume's last written
    // clusters (the recycle bin folder and its files among them) cannot be read.
    TempDir dir;
    writeCutCopy("exfat-basic.vdi", 2 * 1024 * 1024, dir / "cut.vdi");
    // The cut copy must still open and scan, and its listing must still hold files whose data lies
    // outside the lost tail.
    auto s = scanImage(dir / "cut.vdi");
    ASSERT_TRUE(s);
    EXPECT_TRUE(locatePath(*s->view, "/Documents/Reports/2024/ledger.csv"));
    std::filesystem::create_directories(dir / "out");
    RecoveryWriter writer(*s->view, s->progress);
    SaveSummary summary = writer.saveEntries(s->view->topLevel(), (dir / "out").string(), "");
    // Unreadable ranges do not fail a file: they are written as zeros and the file is reported
    // damaged.
    EXPECT_EQ(summary.failed, 0u);
    bool unreadable = false;
    for (const FileReport& report : summary.reports) {
        if (report.reason.find("could not be read and was written as zeros") == std::string::npos) continue;
        unreadable = true;
        EXPECT_EQ(report.outcome, FileOutcome::Damaged) << report.path;
        // A zero-filled file still has its full recorded size on disk.
        EXPECT_EQ(std::int64_t(std::filesystem::file_size(dir / "out" / report.savedAs)), report.size) << report.path;
    }
    EXPECT_TRUE(unreadable);
}

TEST(ExFatFixtures, ReadingAndRecoveringLeaveTheImageAsItWas) {
    TempDir dir;
    // Works on a copy, so the fixture itself is never opened for this test.
    std::filesystem::copy_file(fixture("exfat-basic.vmdk"), dir / "copy.vmdk");
    const std::string before = sha256OfFile((dir / "copy.vmdk").string());
    struct stat was{};
    ASSERT_EQ(::stat((dir / "copy.vmdk").c_str(), &was), 0);
    {
        auto s = scanImage(dir / "copy.vmdk");
        ASSERT_TRUE(s);
        RecoveryWriter writer(*s->view, s->progress);
        std::filesystem::create_directories(dir / "out");
        SaveSummary summary = writer.saveEntries(s->view->topLevel(), (dir / "out").string(), "");
        EXPECT_GT(summary.ok, 240u);
    }
    struct stat now{};
    ASSERT_EQ(::stat((dir / "copy.vmdk").c_str(), &now), 0);
    EXPECT_EQ(sha256OfFile((dir / "copy.vmdk").string()), before);
    // The modification time must match to the nanosecond, so even a write of unchanged bytes would
    // be caught.
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

} // namespace
} // namespace imagrex::test
