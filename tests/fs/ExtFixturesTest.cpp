/*
 * Tests the ext reader against fixture disks. Its listings are compared with The Sleuth Kit's fls
 * output, and saved files with a table of sizes and SHA-256 hashes. Further tests cover shown and
 * saved times, stopping a scan, refusing a non-ext volume, other projects' images, orphans, stale
 * names in slack, damaged extent trees, kept fuzz inputs and entry linking. scan finds a fixture's
 * volumes and hands one to scanVolume, which opens the image again, opens a FileSystemView and
 * scans it. Scanned holds the state, image and progress that the view was built from.
 */
#include "TestSupport.h"

#include "../fuzz/ExtFuzzDisk.h"

#include "browse/BrowseOperations.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/ext/ext2Class.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace imagrex::test {
namespace {

// These are three containers of the same disk. The content test reads volume v through
// kContainers[v % 3].
const char* const kContainers[] = {"ext-basic.vdi", "ext-basic.vhd", "ext-basic.vmdk"};
// scan refuses any fixture whose volume scan finds a different count.
constexpr std::size_t kVolumes = 5;

struct Scanned {
    WizardState state;
    OpenedImage image;
    NullProgress progress;
    // Declared last, the view is destroyed before the image and state it was built on.
    std::unique_ptr<FileSystemView> view;
};

std::unique_ptr<Scanned> scanVolume(const std::filesystem::path& path, const VolumeRecord& volume,
                                    ProgressSink* progress = nullptr) {
    auto s = std::make_unique<Scanned>();
    s->image = openImage(path.string());
    // A failed open, a missing view or a failed scan() all give nullptr, which the tests turn into
    // ASSERT_TRUE failures.
    if (!s->image.reader) return nullptr;
    OpenedFileSystem opened =
        openFileSystem(s->state.readerOptions(), *s->image.reader, volume, RecoveryMode::Standard, progress ? *progress : s->progress);
    if (!opened.view || !opened.view->scan()) return nullptr;
    s->view = std::move(opened.view);
    return s;
}

// Opens a fixture and scans volume n of its volume list.
std::unique_ptr<Scanned> scan(const std::string& name, std::size_t n) {
    WizardState state;
    OpenedImage image = openImage(fixture(name).string());
    if (!image.reader) return nullptr;
    // The sector count comes from the disk size, so scanVolumes sees the whole disk.
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress progress;
    std::vector<VolumeRecord> volumes = scanVolumes(*image.reader, state.totalSectors, {}, progress).volumes;
    // The fixture must show exactly five volumes, and volume n must be extX.
    if (volumes.size() != kVolumes || n >= volumes.size() || volumes[n].fileSystem != "extX") return nullptr;
    return scanVolume(fixture(name), volumes[n]);
}

// The entries of a view as fls lines without their types and numbers: "path",
// "* path" for a deleted entry; sorted.
std::vector<std::string> listing(FileSystemView& view) {
    std::vector<std::string> lines;
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        // step.path starts with "/", so "/Documents/note-100.txt" becomes
        // "Documents/note-100.txt", the form fls -p prints.
        lines.push_back((view.isDeleted(step.entry) ? "* " : "") + step.path.substr(1));
        // Entering every folder makes the walk cover the whole tree.
        return view.isFolder(step.entry) ? WalkChoice::Enter : WalkChoice::Skip;
    });
    // Sorting makes the comparison with the sorted fls lines independent of walk order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// An fls -r -p listing the same way, less what The Sleuth Kit makes up
// ($OrphanFiles) and names whose inode number is gone (0).
std::vector<std::string> flsListing(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // The groups are the type, "* " when deleted, the inode number, an optional "(realloc)" and
    // the path after the tab. "r/r * 12(realloc):\tTrash/a.txt" becomes "* Trash/a.txt".
    const std::regex line(R"(^(\S+) (\* )?(\d+)(?:\(realloc\))?:\t(.*)$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        // rfind with position 0 tests for a prefix.
        if (m[4].str().rfind("$OrphanFiles", 0) == 0 || m[3] == "0") continue;
        lines.push_back(m[2].str() + m[4].str());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(ExtFixtures, EveryVolumeOfEveryContainerListsWhatTheSleuthKitLists) {
    for (const char* name : kContainers) {
        for (std::size_t v = 0; v < kVolumes; ++v) {
            SCOPED_TRACE(std::string(name) + " volume " + std::to_string(v));
            auto s = scan(name, v);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->view->kind(), FileSystemKind::Ext);
            EXPECT_FALSE(s->view->namesIgnoreCase());
            const std::vector<std::string> fls = flsListing(fixture("ext-basic.fls-" + std::to_string(v) + ".txt"));
            // This floor keeps a missing or empty listing file from passing as a match.
            ASSERT_GE(fls.size(), 7u);
            EXPECT_EQ(listing(*s->view), fls);
        }
    }
}

// A row of ext-basic.files.txt: every file written, its size and SHA-256.
struct Row {
    std::int64_t size = 0;
    std::string sha256, state;
};

// Reads tab-separated fields: volume, path, size, SHA-256 and state. Only rows of the given volume
// are kept, and a repeated path overwrites the earlier row.
std::map<std::string, Row> writtenFiles(std::size_t volume) {
    std::map<std::string, Row> rows;
    std::ifstream in(fixture("ext-basic.files.txt"));
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        std::string v, path, size, sha, state;
        std::getline(fields, v, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, sha, '\t');
        std::getline(fields, state, '\t');
        if (v == std::to_string(volume)) rows[path] = Row{std::stoll(size), sha, state};
    }
    return rows;
}

TEST(ExtFixtures, RecoveredFilesHoldWhatWasWrittenDeletedOnesIncluded) {
    for (std::size_t v = 0; v < kVolumes; ++v) {
        SCOPED_TRACE("volume " + std::to_string(v));
        const std::map<std::string, Row> rows = writtenFiles(v);
        ASSERT_GE(rows.size(), 5u);
        // Volumes 0 to 4 are read from vdi, vhd, vmdk, vdi and vhd in turn.
        auto s = scan(kContainers[v % 3], v);
        ASSERT_TRUE(s);
        TempDir dir;
        NullProgress progress;
        RecoveryWriter writer(*s->view, progress);
        SaveSummary summary = writer.saveEntries(s->view->topLevel(), dir.path().string(), "");
        EXPECT_EQ(summary.damaged + summary.failed, 0u) << saveOutcomeText(summary);
        std::size_t checked = 0;
        for (const FileReport& report : summary.reports) {
            SCOPED_TRACE(report.path);
            // The FIFO has no data to write, so it is expected as skipped with this reason.
            if (report.path == "/Links/fifo") {
                EXPECT_EQ(report.outcome, FileOutcome::Skipped);
                EXPECT_EQ(report.reason, "not written: a FIFO");
                continue;
            }
            EXPECT_EQ(report.outcome, FileOutcome::Ok) << report.reason;
            auto row = rows.find(report.path);
            // The file of 5 GiB is mostly hole: too much to hash (its end is checked below).
            if (report.path != "/Big/huge-5g.bin") {
                // The hash of the saved file on disk must match the one the writer reported.
                EXPECT_EQ(sha256OfFile((dir.path() / report.savedAs).string()), report.sha256);
                if (row != rows.end()) {
                    EXPECT_EQ(report.sha256, row->second.sha256);
                }
            }
            // Reports with no row in the table are checked only for their outcome.
            if (row == rows.end()) continue;
            EXPECT_EQ(report.size, row->second.size);
            EXPECT_EQ(report.deleted, row->second.state == "deleted");
            ++checked;
        }
        std::size_t kept = 0;
        // Rows marked "erased" must produce no report. Every other row must be matched by exactly
        // one report.
        for (const auto& [path, row] : rows) kept += row.state != "erased";
        EXPECT_EQ(checked, kept);
        if (v == 4) continue; // the inline volume has no links
        // A symbolic link is saved as a file holding its target, whether the
        // target lies in the inode or in a block.
        std::vector<std::uint8_t> target = readWholeFile(dir / "Links/short-link");
        EXPECT_EQ(std::string(target.begin(), target.end()), "../Documents/note-100.txt");
        target = readWholeFile(dir / "Links/long-link");
        // A 116-byte target.
        EXPECT_EQ(target.size(), 1u + 14 * 8 + 3);
        // Holes stay holes: 18000 bytes of data in a file of 5 MiB.
        struct stat st{};
        ASSERT_EQ(::stat((dir / "Big/sparse.bin").c_str(), &st), 0);
        // 5 << 20 is 5242880 bytes of apparent size.
        EXPECT_EQ(st.st_size, 5 << 20);
        // st_blocks counts 512-byte units. Less than 1 MiB allocated for a 5 MiB file shows that
        // the holes were kept.
        EXPECT_LT(st.st_blocks * 512, 1 << 20);
    }
}

TEST(ExtFixtures, ExtentTreesHtreesAndFilesPastFourGiB) {
    auto s = scan("ext-basic.vhd", 2);
    ASSERT_TRUE(s);
    auto many = locatePath(*s->view, "/Many");
    ASSERT_TRUE(many);
    // The 3000 children confirm the whole hashed folder was read.
    EXPECT_EQ(s->view->children(many->entry).size(), 3000u);
    auto huge = locatePath(*s->view, "/Big/huge-5g.bin");
    ASSERT_TRUE(huge);
    // (5 << 30) + 29 = 5368709149 bytes.
    EXPECT_EQ(s->view->size(huge->entry), (std::int64_t(5) << 30) + 29);
    EXPECT_EQ(s->view->texts(huge->entry).size, "5.00 GB");
    // Its last bytes after 5 GiB of hole.
    std::uint64_t at = 0;
    std::string tail;
    // at advances over data and hole pieces alike, and only real data reaching past 5 GiB is kept.
    FileWriteResult r = s->view->writeData(huge->entry, [&](const std::uint8_t* bytes, std::uint64_t n) {
        if (bytes && at + n > (std::uint64_t(5) << 30)) tail.append(reinterpret_cast<const char*>(bytes), n);
        at += n;
        return true;
    });
    EXPECT_EQ(r.outcome, FileOutcome::Ok) << r.reason;
    EXPECT_NE(tail.find("the end of a file past 4 GiB\n"), std::string::npos);
    // The kernel cleared the deleted file's extents and its directory entry's
    // inode number: nothing of it is listed.
    EXPECT_FALSE(locatePath(*s->view, "/Kernel/erased.txt"));
}

TEST(ExtFixtures, TextsShowPermissionsTimesAndSizes) {
    auto s = scan("ext-basic.vmdk", 0);
    ASSERT_TRUE(s);
    auto note = locatePath(*s->view, "/Documents/note-100.txt");
    ASSERT_TRUE(note);
    EntryListTexts t = s->view->texts(note->entry);
    EXPECT_EQ(t.attributes, "-OR-GR-UW-UR");
    EXPECT_EQ(t.size, "100 Bytes");
    EXPECT_EQ(t.modified, "11/14/2023  10:13 PM"); // 1700000000, TZ=UTC
    // The access time is 1700003600, one hour after the modification time.
    EXPECT_EQ(t.accessed, "11/14/2023  11:13 PM");
    EXPECT_EQ(t.modifiedUtc, "2023-11-14T22:13:20Z");
    EXPECT_FALSE(t.createdUtc.empty());
    auto hardLink = locatePath(*s->view, "/Links/hard-link.txt");
    ASSERT_TRUE(hardLink);
    // The hard link is its own entry yet reports the same size.
    EXPECT_NE(hardLink->entry, note->entry);
    EXPECT_EQ(s->view->size(hardLink->entry), 100);
    auto deleted = locatePath(*s->view, "/Trash/Gone/inner.txt");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(s->view->isDeleted(deleted->entry));

    TempDir dir;
    NullProgress progress;
    RecoveryWriter writer(*s->view, progress);
    // With note->path given, the file is saved at the top of dir under its own name.
    SaveSummary summary = writer.saveFile(note->entry, dir.path().string(), note->path);
    ASSERT_TRUE(summary.allWritten()) << saveOutcomeText(summary);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "note-100.txt").c_str(), &st), 0);
    // The saved file's times are set from the inode's times.
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1700003600);
}

// The times of ext-times-N.img (make-ext-times-fixtures.sh): modification
// and access time of each file, seconds since 1970 and nanoseconds.
struct FixtureTimes {
    const char* name;
    std::int64_t modified;
    std::int64_t modifiedNs;
    std::int64_t accessed;
    std::int64_t accessedNs;
};

// The instant debugfs shows for a time field ("mtime: 0x...:... -- Wed Jan 20
// 03:14:08 2038") of each file in a `debugfs -R "stat /NAME"` listing, as
// "2038-01-20T03:14:08".
std::map<std::string, std::string> debugfsTimes(const std::filesystem::path& path, const std::string& field) {
    std::map<std::string, std::string> times;
    std::ifstream in(path);
    std::string line, name;
    while (std::getline(in, line)) {
        // Each "== /NAME" header names the file whose fields follow, until the next header.
        if (line.rfind("== /", 0) == 0) name = line.substr(4);
        std::size_t at = line.find(field + ": ");
        std::size_t text = line.find(" -- ");
        // The field must be the first word on its line, so a field name found inside another
        // field's text does not count. A second match for the same file replaces the first.
        if (at == std::string::npos || text == std::string::npos || line.find_first_not_of(' ') != at) continue;
        std::tm tm{};
        // Only the text after " -- " is parsed. Lines it does not fit are skipped.
        if (!strptime(line.c_str() + text + 4, "%a %b %d %H:%M:%S %Y", &tm)) continue;
        char iso[80]; // room for any int the fields may hold
        std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        times[name] = iso;
    }
    return times;
}

// The file list's text of "2038-01-20T03:14:08": "01/20/2038  03:14 AM".
std::string listTimeText(const std::string& iso) {
    // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 01 PM. "03" gives "01/20/2038  03:14 AM".
    const int hour = std::stoi(iso.substr(11, 2));
    char text[32];
    std::snprintf(text, sizeof text, "%s/%s/%s  %02d:%s %s", iso.substr(5, 2).c_str(), iso.substr(8, 2).c_str(),
                  iso.substr(0, 4).c_str(), hour % 12 == 0 ? 12 : hour % 12, iso.substr(14, 2).c_str(), hour < 12 ? "AM" : "PM");
    return text;
}

TEST(ExtTimes, TimesBefore1970AndAfter2038AreShownAndSetOnSavedFiles) {
    // With 256-byte inodes, times carry nanoseconds and reach past 2038.
    const std::vector<FixtureTimes> wide = {
        {"min-1901.txt", -2147483648, 0, -2147483647, 0},
        {"y1960.txt", -301233600, 250000000, -301233599, 0},
        {"before-1970.txt", -1, 500000000, -2, 999999999},
        {"epoch-1970.txt", 0, 0, 1, 1},
        {"last-32bit.txt", 2147483647, 0, 2147483646, 0},
        {"y2038-after.txt", 2147570048, 123456789, 2147483648, 0},
        {"y2106.txt", 4294967296, 0, 4294967295, 0},
        {"max-2446.txt", 15032385535, 999999999, 15032385534, 0},
    };
    // With 128-byte inodes, times are whole seconds within the signed 32-bit range, so every
    // nanosecond here is 0.
    const std::vector<FixtureTimes> narrow = {
        {"min-1901.txt", -2147483648, 0, -2147483647, 0},
        {"y1960.txt", -301233600, 0, -301233599, 0},
        {"before-1970.txt", -1, 0, -2, 0},
        {"epoch-1970.txt", 0, 0, 1, 0},
        {"last-32bit.txt", 2147483647, 0, 2147483646, 0},
    };
    const std::pair<const char*, const std::vector<FixtureTimes>*> volumes[] = {{"256", &wide}, {"128", &narrow}};
    for (const auto& [inodeSize, files] : volumes) {
        const std::string base = std::string("ext-times-") + inodeSize;
        SCOPED_TRACE(base);
        WizardState state;
        OpenedImage image = openImage(fixture(base + ".img").string());
        ASSERT_TRUE(image.reader) << image.message;
        state.totalSectors = image.reader->diskBytes() / kSectorSize;
        NullProgress progress;
        std::vector<VolumeRecord> list = scanVolumes(*image.reader, state.totalSectors, {}, progress).volumes;
        // Each ext-times image holds exactly one volume.
        ASSERT_EQ(list.size(), 1u);
        auto s = scanVolume(fixture(base + ".img"), list[0]);
        ASSERT_TRUE(s);
        const auto modifiedByDebugfs = debugfsTimes(fixture(base + ".debugfs.txt"), "mtime");
        const auto accessedByDebugfs = debugfsTimes(fixture(base + ".debugfs.txt"), "atime");
        // The debugfs listing must cover exactly the files this table checks.
        ASSERT_EQ(modifiedByDebugfs.size(), files->size());

        TempDir dir;
        RecoveryWriter writer(*s->view, progress);
        SaveSummary summary = writer.saveEntries(s->view->topLevel(), dir.path().string(), "");
        ASSERT_TRUE(summary.allWritten()) << saveOutcomeText(summary);
        for (const FixtureTimes& f : *files) {
            SCOPED_TRACE(f.name);
            auto found = locatePath(*s->view, std::string("/") + f.name);
            ASSERT_TRUE(found);
            const EntryListTexts t = s->view->texts(found->entry);
            // debugfs gives whole seconds; the ISO text adds the fraction (in 100 ns) when there is one.
            auto fraction = [](std::int64_t ns) {
                // The fraction is cut to 100 ns. 250000000 gives "1250000000".substr(1, 7) =
                // ".2500000Z", while 1 ns is under 100 and gives "Z".
                return ns / 100 == 0 ? std::string("Z") : "." + std::to_string(1'000'000'000 + ns).substr(1, 7) + "Z";
            };
            EXPECT_EQ(t.modifiedUtc, modifiedByDebugfs.at(f.name) + fraction(f.modifiedNs));
            EXPECT_EQ(t.accessedUtc, accessedByDebugfs.at(f.name) + fraction(f.accessedNs));
            EXPECT_EQ(t.modified, listTimeText(modifiedByDebugfs.at(f.name))) << "the list shows local time: UTC here";
            if (!folderHoldsTime(dir.path(), f.modified, f.modifiedNs)) continue; // the machine's limit, not ours
            struct stat st {};
            ASSERT_EQ(::stat((dir / f.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, f.modified);
            // On the saved copy the nanoseconds must match exactly, not only to 100 ns.
            EXPECT_EQ(st.st_mtim.tv_nsec, f.modifiedNs);
            EXPECT_EQ(st.st_atim.tv_sec, f.accessed);
            EXPECT_EQ(st.st_atim.tv_nsec, f.accessedNs);
        }
    }
}

// Stops the scan when it starts reading folders.
class StopAtFolders final : public ProgressSink {
public:
    // The checkpoint stays null until the view exists, so statuses before then are ignored.
    Checkpoint* checkpoint = nullptr;
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string& text) override {
        // A stop is requested at the first status that starts with "parsing inode entry ".
        if (text.rfind("parsing inode entry ", 0) == 0 && checkpoint) checkpoint->requestStop();
    }
};

TEST(ExtFixtures, AStopEndsTheScanWithWhatWasFound) {
    WizardState state;
    OpenedImage image = openImage(fixture("ext-basic.vhd").string());
    ASSERT_TRUE(image.reader);
    StopAtFolders progress;
    VolumeRecord volume{"extX", "2", "32", 71680};
    OpenedFileSystem opened = openFileSystem(state.readerOptions(), *image.reader, volume, RecoveryMode::Standard, progress);
    ASSERT_TRUE(opened.view);
    // The checkpoint belongs to the view, so it is wired in between opening and scanning.
    progress.checkpoint = &opened.view->checkpoint();
    const auto start = std::chrono::steady_clock::now();
    // A stopped scan still succeeds. The checks below show it ended early with a partial tree.
    EXPECT_TRUE(opened.view->scan());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(opened.view->checkpoint().stopRequested());
    // Fewer than 100 names shows the folders were not read.
    EXPECT_LT(listing(*opened.view).size(), 100u);
}

TEST(ExtFixtures, AVolumeWithoutASuperblockIsRefused) {
    WizardState state;
    OpenedImage image = openImage(fixture("exfat-basic.vhd").string());
    ASSERT_TRUE(image.reader);
    NullProgress progress;
    OpenedFileSystem opened =
        openFileSystem(state.readerOptions(), *image.reader, VolumeRecord{"extX", "0", "24", 2048}, RecoveryMode::Standard, progress);
    ASSERT_TRUE(opened.view);
    EXPECT_FALSE(opened.view->scan());
    EXPECT_TRUE(opened.view->topLevel().empty());
    // In Deep mode the same volume gives no view at all.
    EXPECT_FALSE(openFileSystem(state.readerOptions(), *image.reader, VolumeRecord{"extX", "0", "24", 2048}, RecoveryMode::Deep, progress).view);
}

// A raw volume as a fixed VHD, as the fuzz target lays out its input.
std::filesystem::path rawAsVhd(const std::vector<std::uint8_t>& bytes, const TempDir& dir) {
    // Each call overwrites raw.vhd in dir.
    writeWholeFile(dir / "raw.vhd", fuzzing::extFuzzDisk(bytes.data(), bytes.size(), SIZE_MAX));
    return dir / "raw.vhd";
}

// Other projects' ext images: what we list is what The Sleuth Kit lists.
TEST(ExtCorpus, ImagesListWhatTheSleuthKitLists) {
    // The test is skipped, not failed, when the corpus is absent.
    if (!std::filesystem::exists(corpus("tsk-listings"))) GTEST_SKIP() << "no corpus";
    struct Case {
        const char* image;
        const char* listing;
        bool gzipped;
    };
    const Case cases[] = {
        {"dfvfs/ext2.vhd", "dfvfs_ext2.vhd.txt", false},
        {"dfvfs/ext2.vmdk", "dfvfs_ext2.vmdk.txt", false},
        {"dfvfs/image.vmdk", "dfvfs_image.vmdk.txt", false},
        {"dissect.extfs/ext4.bin.gz", "dext_ext4.bin.txt", true},
        {"dissect.extfs/ext4_symlink_test.bin.gz", "dext_ext4_symlink_test.bin.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        TempDir dir;
        std::filesystem::path path = corpus(c.image);
        // Gzipped raw volumes are unpacked and then wrapped as a VHD, since scanVolume opens disk
        // images.
        if (c.gzipped) path = rawAsVhd(readWholeFile(gunzipInto(path, dir)), dir);
        auto s = scanVolume(path, VolumeRecord{"extX", "0", "1", 0});
        ASSERT_TRUE(s);
        const std::vector<std::string> fls = flsListing(corpus(std::string("tsk-listings/") + c.listing));
        ASSERT_GE(fls.size(), 3u);
        EXPECT_EQ(listing(*s->view), fls);
        NullProgress progress;
        RecoveryWriter writer(*s->view, progress);
        std::filesystem::create_directories(dir / "out");
        SaveSummary summary = writer.saveEntries(s->view->topLevel(), (dir / "out").string(), "");
        // Every file of each corpus image must save without damage or failure.
        EXPECT_EQ(summary.damaged + summary.failed, 0u) << saveOutcomeText(summary);
    }
}

// A folder whose block is wiped: what it named is still in use, and is
// listed under ORPHAN_ENTRY, a folder with what it holds.
TEST(ExtOrphans, InodesInUseThatNoNameReachesAreListedAsOrphans) {
    const std::filesystem::path seed =
        std::filesystem::path(IMAGREX_FUZZ_REGRESSION_DIR) / "ext-seed-extent-tree-symlinks-deleted-file.fuzz";
    std::vector<std::uint8_t> bytes = readWholeFile(seed);
    // The seed must reach 24 KiB so that block 23 exists to be wiped.
    ASSERT_GE(bytes.size(), 24u * 1024);
    std::fill(bytes.begin() + 23 * 1024, bytes.begin() + 24 * 1024, 0); // the block of /dir (1 KiB blocks)
    TempDir dir;
    writeWholeFile(dir / "disk.vhd", fuzzing::extFuzzDisk(bytes.data(), bytes.size()));
    auto s = scanVolume(dir / "disk.vhd", VolumeRecord{"extX", "0", "4", 0});
    ASSERT_TRUE(s);
    const std::vector<std::string> all = listing(*s->view);
    // Listing lines carry no leading slash, unlike the paths locatePath takes.
    for (const char* path : {"dir", "ORPHAN_ENTRY", "ORPHAN_ENTRY/OrphanFile-14", "ORPHAN_ENTRY/OrphanDir-15",
                             "ORPHAN_ENTRY/OrphanDir-15/b.txt"})
        EXPECT_NE(std::find(all.begin(), all.end(), path), all.end()) << path;
    auto a = locatePath(*s->view, "/ORPHAN_ENTRY/OrphanFile-14");
    ASSERT_TRUE(a);
    EXPECT_EQ(s->view->size(a->entry), 160);
    // An orphan's inode is still in use, so it is not marked deleted.
    EXPECT_FALSE(s->view->isDeleted(a->entry));
}

// When an htree leaf splits or a block is compacted, the kernel moves names
// and leaves their old bytes in the slack behind the last record. Such a copy
// of a live name (same name, same inode) is no deleted file; an old name of
// a live inode (a rename) is.
TEST(ExtDeletedNames, StaleCopiesOfLiveNamesAreNotListedRenamedOnesAre) {
    std::vector<std::uint8_t> bytes =
        readWholeFile(std::filesystem::path(IMAGREX_FUZZ_REGRESSION_DIR) / "ext-seed-extent-tree-symlinks-deleted-file.fuzz");
    const std::size_t block = 5 * 1024; // the root folder (1 KiB blocks)
    ASSERT_GE(bytes.size(), block + 1024);
    // Little-endian 16-bit read.
    auto le16 = [&](std::size_t at) { return std::size_t(bytes[at] | bytes[at + 1] << 8); };
    std::size_t last = block, keep = 0;
    // Walks the directory records by rec_len at offset 4, with name_len at 6 and the name at 8. A
    // rec_len below 12 ends the walk, which also stops a zero length from looping forever.
    for (std::size_t at = block; at < block + 1024 && le16(at + 4) >= 12; at += le16(at + 4)) {
        if (bytes[at + 6] == 0) continue; // the checksum tail
        // last ends at the final record that has a name, whose rec_len reaches to the end of the
        // block.
        last = at;
        if (std::string(reinterpret_cast<const char*>(&bytes[at + 8]), bytes[at + 6]) == "keep") keep = at;
    }
    ASSERT_NE(keep, 0u);
    // A record uses 8 bytes plus its name, rounded up to 4. A 4-byte name uses 12.
    const std::size_t used = (8 + bytes[last + 6] + 3) / 4 * 4;
    // There must be room for two 12-byte records in the slack after the last record's used bytes.
    ASSERT_GE(le16(last + 4), used + 24);
    // Behind the last record: a copy of "keep"'s record, then the same inode as "kept".
    std::size_t slack = last + used;
    // Each copy takes "keep"'s first 12 bytes: inode, rec_len, name_len, type and the 4-byte name.
    std::copy_n(bytes.begin() + std::ptrdiff_t(keep), 12, bytes.begin() + std::ptrdiff_t(slack));
    std::copy_n(bytes.begin() + std::ptrdiff_t(keep), 12, bytes.begin() + std::ptrdiff_t(slack + 12));
    // The second copy gets a rec_len of 12.
    bytes[slack + 12 + 4] = 12;
    bytes[slack + 12 + 5] = 0;
    // Name bytes 2 and 3 change "keep" into "kept", so the same inode now carries an older,
    // different name.
    bytes[slack + 12 + 10] = 'p';
    bytes[slack + 12 + 11] = 't';
    TempDir dir;
    writeWholeFile(dir / "disk.vhd", fuzzing::extFuzzDisk(bytes.data(), bytes.size()));
    auto s = scanVolume(dir / "disk.vhd", VolumeRecord{"extX", "0", "4", 0});
    ASSERT_TRUE(s);
    const std::vector<std::string> all = listing(*s->view);
    EXPECT_EQ(std::count(all.begin(), all.end(), "keep"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "* keep"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "* kept"), 1) << testing::PrintToString(all);
}

// The seed's /sparse (inode 21, at block 41 of 1 KiB blocks): 1024 bytes of
// "x" at every 8 KiB, 41984 bytes, mapped by an extent tree of depth 1 whose
// leaf is block 44.
struct SparseCase {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    FileOutcome outcome;
    std::size_t dataBytes; // bytes of "x" in the saved file
};

TEST(ExtExtents, UninitialisedExtentsReadAsZerosAndADamagedTreeKeepsTheSize) {
    // Offsets follow the ext4 extent layout. A leaf's second extent length at 44 KiB + 24 + 4 set
    // to 32769 marks one block uninitialised. The root index in the inode's block map at offset 40
    // gets its child block at +12 + 4. Depth is at header offset 6.
    const SparseCase cases[] = {
        {"as made", 0, 0, FileOutcome::Ok, 6 * 1024},
        {"the second leaf uninitialised", 44 * 1024 + 12 + 12 + 4, 32768 + 1, FileOutcome::Ok, 5 * 1024},
        {"the root's child outside the volume", 41 * 1024 + 40 + 12 + 4, 0xFFFFFF, FileOutcome::Damaged, 0},
        {"the leaf claims depth 1", 44 * 1024 + 6, 1, FileOutcome::Damaged, 0},
    };
    const std::vector<std::uint8_t> seed =
        readWholeFile(std::filesystem::path(IMAGREX_FUZZ_REGRESSION_DIR) / "ext-seed-extent-tree-symlinks-deleted-file.fuzz");
    for (const SparseCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = seed;
        if (c.offset != 0)
            for (int i = 0; i < (c.value > 0xFFFF ? 4 : 2); ++i) bytes[c.offset + std::size_t(i)] = std::uint8_t(c.value >> (8 * i));
        TempDir dir;
        writeWholeFile(dir / "disk.vhd", fuzzing::extFuzzDisk(bytes.data(), bytes.size()));
        auto s = scanVolume(dir / "disk.vhd", VolumeRecord{"extX", "0", "4", 0});
        ASSERT_TRUE(s);
        auto sparse = locatePath(*s->view, "/sparse");
        ASSERT_TRUE(sparse);
        std::string data;
        FileWriteResult r = s->view->writeData(sparse->entry, [&](const std::uint8_t* p, std::uint64_t n) {
            if (p) data.append(reinterpret_cast<const char*>(p), n);
            else data.append(n, '\0');
            return true;
        });
        EXPECT_EQ(r.outcome, c.outcome) << r.reason;
        // 41984 = 41 × 1024 in every case, even when the tree is damaged.
        EXPECT_EQ(data.size(), 41984u);
        // "x" at 0, 8, 16, 24, 32 and 40 KiB gives 6 KiB. The uninitialised block reads as zeros,
        // which leaves 5 KiB.
        EXPECT_EQ(std::size_t(std::count(data.begin(), data.end(), 'x')), c.dataBytes);
        if (c.dataBytes > 0) {
            // The block at 16 KiB stays data in both undamaged trees.
            EXPECT_EQ(data.substr(16384, 1024), std::string(1024, 'x'));
        }
    }
}

// Every ext input the fuzz target kept (tests/fuzz-regressions/ext-*) is laid
// out as the target lays it out, scanned, listed and saved whole: each must
// end, within seconds, without a fault.
TEST(ExtRegression, EveryKeptFuzzInputIsScannedListedAndSaved) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& item : std::filesystem::directory_iterator(IMAGREX_FUZZ_REGRESSION_DIR))
        if (item.path().filename().string().rfind("ext-", 0) == 0) inputs.push_back(item.path());
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        TempDir dir;
        const std::vector<std::uint8_t> bytes = readWholeFile(input);
        writeWholeFile(dir / "disk.vhd", fuzzing::extFuzzDisk(bytes.data(), bytes.size()));
        const auto start = std::chrono::steady_clock::now();
        auto s = scanVolume(dir / "disk.vhd", VolumeRecord{"extX", "0", "4", 0});
        // An input whose scan fails is allowed. The only limit is the time.
        if (s) {
            std::filesystem::create_directories(dir / "out");
            RecoveryWriter writer(*s->view, s->progress);
            SaveSummary summary = writer.saveEntries(s->view->topLevel(), (dir / "out").string(), "");
            // Every file counted must land in exactly one outcome.
            EXPECT_EQ(summary.files, summary.ok + summary.damaged + summary.failed + summary.skipped);
            // The texts of each top-level entry are built for their side effects, and the results
            // are discarded.
            for (const FileSystemView::Entry entry : s->view->topLevel()) s->view->texts(entry);
        }
        // The timer covers the scan and the save alike.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

// A disk without bytes: the reader's linking reads nothing.
struct NoBytes final : ByteSource {
    // Every read fails and the size is 0, so only entries pushed by hand exist.
    bool readAt(std::uint64_t, void*, std::size_t) const override { return false; }
    std::uint64_t size() const override { return 0; }
};

TEST(ExtLinking, EntriesHangOnlyUnderAnEarlierParentInTheOrderTheyWereFound) {
    NoBytes disk;
    NullProgress progress;
    ext2Class reader(Volume::fromOffset(disk, 0), ReaderOptions{}, progress);
    // index: parent
    const std::int32_t parents[] = {-1, 0, 1, 0, 5, 1, 6, 1, 3};
    for (std::int32_t parent : parents) {
        ExtEntry entry;
        entry.parent = parent;
        entry.folder = true;
        reader.entries.push_back(entry);
    }
    ASSERT_TRUE(reader.linkEntries());
    using List = std::vector<std::int32_t>;
    EXPECT_EQ(reader.children(0), (List{1, 3}));
    // Children come back in index order: 2, 5 and then 7.
    EXPECT_EQ(reader.children(1), (List{2, 5, 7}));
    EXPECT_EQ(reader.children(3), (List{8}));
    // A later parent (4 under 5) or the entry itself (6) hangs it nowhere.
    for (std::int32_t lone : {2, 4, 5, 6, 7, 8}) {
        EXPECT_TRUE(reader.children(lone).empty()) << lone;
        EXPECT_FALSE(reader.hasChildren(lone)) << lone;
    }
    // -1 and 9, the latter past the last entry, give empty lists.
    for (std::int32_t entry : {-1, 9}) EXPECT_TRUE(reader.children(entry).empty()) << entry;
}

} // namespace
} // namespace imagrex::test
