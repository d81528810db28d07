// The FAT fixtures (tests/fixtures/FAT.md), made with mkfs.fat and mtools,
// read through the file-system registry and compared with The Sleuth Kit's
// listings of them and with the tables of what was written.
//
// Where this reader and fls differ, on purpose:
// - A deleted entry without a long name shows U+FFE5 for its lost first
//   letter where fls shows "_"; the comparisons read one for the other.
// - fls lists the volume label entry and its virtual $MBR, $FAT1, $FAT2 and
//   $OrphanFiles entries; the label is neither a file nor a folder and the
//   virtual entries are no entries of the volume, so they are not listed.
// - fls does not always list a folder in the order of its slots (fat32's
//   root: "Users" first); this reader does, so listings are compared as sets.
// - Recycle-bin files are shown under their former names once the scan's
//   renaming ran (as every front end runs it); the listings here are taken
//   before that, and the renaming is checked on its own.

#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace imagrex::test {
namespace {

constexpr const char* kFixtures[] = {"fat12.vdi", "fat16.vhd", "fat32.vmdk", "fat32-4k.vdi", "fat32-rootmoved.vhd"};
const std::string kDeletedMark = "\xEF\xBF\xA5"; // U+FFE5

std::string stem(const std::string& image) { return image.substr(0, image.find('.')); }

// The first-letter mark of deleted 8.3 names as fls writes it.
std::string asFls(std::string path) {
    for (std::size_t at; (at = path.find(kDeletedMark)) != std::string::npos;) path.replace(at, kDeletedMark.size(), "_");
    return path;
}

struct Volume {
    WizardState state;
    OpenedImage image;
    NullProgress progress;
    std::unique_ptr<FileSystemView> view;
    // fls-style path (no leading "/") -> entry.
    std::map<std::string, FileSystemView::Entry> byPath;
    // "d " or "r ", "* " when deleted, then the fls-style path: as fls -r -p lines read.
    std::multiset<std::string> lines;
};

std::unique_ptr<Volume> scanFixture(const std::string& image, std::uint8_t formatted = 0) {
    auto v = std::make_unique<Volume>();
    v->state.driveFormatted = formatted;
    v->image = openImage(fixture(image).string());
    if (!v->image.reader) throw std::runtime_error(v->image.message);
    v->state.totalSectors = v->image.reader->diskBytes() / kSectorSize;
    VolumeScanResult volumes = scanVolumes(*v->image.reader, v->state.totalSectors, {}, v->progress);
    OpenedFileSystem opened = openFileSystem(v->state.readerOptions(), *v->image.reader, volumes.volumes.at(0), RecoveryMode::Standard, v->progress);
    if (!opened.view) throw std::runtime_error(opened.refusal);
    v->view = std::move(opened.view);
    if (!v->view->scan()) throw std::runtime_error("no FAT volume in " + image);
    walkEntries(*v->view, v->view->topLevel(), "", [&](const WalkStep& step) {
        std::string path = asFls(step.path.substr(1));
        v->byPath.emplace(path, step.entry);
        v->lines.insert(std::string(v->view->isFolder(step.entry) ? "d " : "r ") + (v->view->isDeleted(step.entry) ? "* " : "") + path);
        return WalkChoice::Enter;
    });
    return v;
}

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// fls -r -p lines without the label and the virtual entries, in the form above.
std::multiset<std::string> flsLines(const std::string& image) {
    static const std::regex line(R"(^([dr])/[dr] (\* )?\d+:\t(.*)$)");
    std::multiset<std::string> out;
    for (const std::string& text : linesOf(fixture(stem(image) + ".fls.txt"))) {
        std::smatch m;
        if (!std::regex_match(text, m, line) || text.find("(Volume Label Entry)") != std::string::npos) continue;
        out.insert(m[1].str() + " " + m[2].str() + m[3].str());
    }
    return out;
}

// One row of a fixture's "Every file and folder" table.
struct Row {
    std::string path;    // as fls lists it
    bool folder = false;
    std::int64_t size = 0;
    bool deleted = false;
    std::string attributes; // "RHSA" letters, "D" for folders, "-" for none
    std::string sha256;     // what icat gives; for files only
    bool overwritten = false; // "written; icat gives other bytes": the data is gone
    std::string created, written, accessed;
};

// fat32's 600 invoices, one row for all in the table: file N holds the
// first 100 + (N x 37) % 400 bytes of its title line and twelve item lines;
// its times are 2021-08-01 00:00:00 plus N x 2 minutes.
void expandInvoices(const Row& pattern, std::vector<Row>& rows) {
    for (int n = 1; n <= 600; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", n);
        Row row = pattern;
        row.path.replace(row.path.find("NNNN"), 4, number);
        std::string text = "Invoice 2023-" + std::string(number) + " for customer Northwind Traders\r\n";
        for (int i = 0; i < 12; ++i) text += "Item: consulting services, 1 hour, EUR 95.00\r\n";
        row.size = 100 + (n * 37) % 400;
        Sha256 sha;
        sha.update(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::size_t>(row.size));
        row.sha256 = sha.finishHex();
        const int minutes = n * 2;
        char time[32];
        std::snprintf(time, sizeof time, "2021-08-%02d %02d:%02d:00", 1 + minutes / 1440, minutes / 60 % 24, minutes % 60);
        row.created = row.written = time;
        row.accessed = std::string(time).substr(0, 10);
        rows.push_back(row);
    }
}

std::vector<Row> tableOf(const std::string& image) {
    static const std::regex cell(R"(\s*\|\s*)");
    static const std::regex quoted("`([^`]*)`");
    std::vector<Row> rows;
    bool inSection = false, inTable = false;
    for (const std::string& text : linesOf(IMAGREX_FIXTURE_NOTES)) {
        if (text.rfind("## ", 0) == 0) inSection = text.find("(`" + image + "`)") != std::string::npos;
        if (!inSection) continue;
        if (text.rfind("### Every file and folder", 0) == 0) inTable = true;
        else if (text.rfind("### ", 0) == 0) inTable = false;
        if (!inTable || text.rfind("| ", 0) != 0 || text.rfind("| fls", 0) == 0 || text.rfind("| --", 0) == 0) continue;
        std::vector<std::string> cells(std::sregex_token_iterator(text.begin() + 1, text.end(), cell, -1), std::sregex_token_iterator());
        // inode, path, type, size, deleted, attr, 8.3 name, slots, first cluster, clusters, SHA-256, created, last write, access
        if (cells.size() < 14) continue;
        Row row;
        std::smatch m;
        std::regex_search(cells[1], m, quoted);
        row.path = m[1];
        if (std::size_t fls = cells[1].find("(fls: `"); fls != std::string::npos) {
            std::string rest = cells[1].substr(fls);
            std::regex_search(rest, m, quoted);
            row.path = m[1];
        }
        row.folder = cells[2] == "folder";
        row.size = cells[3].empty() ? 0 : std::stoll(cells[3]);
        row.deleted = cells[4] != "no";
        row.attributes = cells[5];
        if (std::regex_search(cells[10], m, quoted)) row.sha256 = m[1];
        row.overwritten = cells[10].find("icat gives other bytes") != std::string::npos;
        row.created = cells[11];
        row.written = cells[12];
        row.accessed = cells[13];
        if (row.path.find("NNNN") != std::string::npos) {
            expandInvoices(row, rows);
            continue;
        }
        rows.push_back(row);
    }
    return rows;
}

// "2019-03-05 08:37:13.17" -> "03/05/2019  08:37 AM" (the list's text); "" stays "".
std::string listText(const std::string& time) {
    if (time.size() < 16) return "";
    int year = std::stoi(time.substr(0, 4)), month = std::stoi(time.substr(5, 2)), day = std::stoi(time.substr(8, 2));
    int hour = std::stoi(time.substr(11, 2)), minute = std::stoi(time.substr(14, 2));
    char text[40];
    std::snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d %s", month, day, year, hour % 12 == 0 ? 12 : hour % 12, minute,
                  hour < 12 ? "AM" : "PM");
    return text;
}

std::string attributeText(const std::string& letters) {
    std::string text;
    for (char c : std::string("RHSA"))
        if (letters.find(c) != std::string::npos) text += std::string("-") + c;
    return text;
}

struct Data {
    FileWriteResult result;
    std::string sha256;
};
Data dataOf(FileSystemView& view, FileSystemView::Entry entry) {
    Sha256 sha;
    Data d;
    d.result = view.writeData(entry, [&](const std::uint8_t* bytes, std::uint64_t length) {
        std::vector<std::uint8_t> zeros;
        if (!bytes) zeros.assign(length, 0), bytes = zeros.data();
        sha.update(bytes, static_cast<std::size_t>(length));
        return true;
    });
    d.sha256 = sha.finishHex();
    return d;
}

TEST(FatFixtures, ListingsAreTheSleuthKits) {
    for (const char* image : kFixtures) {
        auto v = scanFixture(image);
        EXPECT_EQ(v->lines, flsLines(image)) << image;
    }
}

TEST(FatFixtures, EveryEntryWithItsTimesAttributesAndData) {
    ScopedEnvironment utc("TZ", "UTC");
    tzset();
    for (const char* image : kFixtures) {
        auto v = scanFixture(image);
        std::vector<Row> rows = tableOf(image);
        ASSERT_FALSE(rows.empty()) << image;
        EXPECT_EQ(rows.size(), v->byPath.size()) << image << ": the table lists every entry";
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(image) + ": " + row.path);
            auto found = v->byPath.find(row.path);
            ASSERT_NE(found, v->byPath.end());
            FileSystemView& view = *v->view;
            const FileSystemView::Entry entry = found->second;
            EXPECT_EQ(view.isFolder(entry), row.folder);
            EXPECT_EQ(view.isDeleted(entry), row.deleted);
            EntryListTexts texts = view.texts(entry);
            EXPECT_EQ(texts.created, listText(row.created));
            EXPECT_EQ(texts.modified, listText(row.written));
            EXPECT_EQ(texts.accessed, row.accessed.substr(5, 2) + "/" + row.accessed.substr(8, 2) + "/" + row.accessed.substr(0, 4) + " ");
            // The creation time's hundredths are kept: "2019-03-05 08:37:13.17" -> "...T08:37:13.1700000Z".
            const std::string hundredths = row.created.size() > 20 ? row.created.substr(20) : "00";
            EXPECT_EQ(texts.createdUtc,
                      row.created.substr(0, 10) + "T" + row.created.substr(11, 8) + (hundredths == "00" ? "" : "." + hundredths + "00000") + "Z");
            EXPECT_EQ(texts.attributes, attributeText(row.attributes));
            if (row.folder) continue;
            EXPECT_EQ(view.size(entry), row.size);
            Data data = dataOf(view, entry);
            EXPECT_EQ(data.result.bytes, std::uint64_t(row.size));
            if (row.overwritten) {
                // Its clusters hold other files' data now: never passed off as the file.
                EXPECT_EQ(data.result.outcome, FileOutcome::Damaged);
                EXPECT_EQ(data.result.reason, "some of its clusters belong to other files now; they were written as they are");
                continue;
            }
            EXPECT_EQ(data.result.outcome, FileOutcome::Ok) << data.result.reason;
            EXPECT_EQ(data.sha256, row.sha256);
        }
    }
    tzset();
}

TEST(FatFixtures, RecycleBinFilesTakeTheirFormerNames) {
    auto v = scanFixture("fat32.vmdk");
    EXPECT_EQ(restoreRecycleBinNames(*v->view), 3u);
    std::set<std::string> names;
    walkEntries(*v->view, v->view->topLevel(), "", [&](const WalkStep& step) {
        if (step.path.rfind("/$RECYCLE.BIN/", 0) == 0) names.insert(step.path);
        return WalkChoice::Enter;
    });
    const std::string user = "/$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001";
    EXPECT_EQ(names, (std::set<std::string>{"/$RECYCLE.BIN/budget.xlsx", "/$RECYCLE.BIN/$IAB12CD.xlsx",
                                            "/$RECYCLE.BIN/Project Plan.docx", "/$RECYCLE.BIN/$IX9Y8Z7.docx",
                                            "/$RECYCLE.BIN/$RQW34ER.txt", user, user + "/Ferienhaus Müller.jpg",
                                            user + "/$IR4T5Y6.jpg"}))
        << "a $R file without its $I keeps its name";
}

TEST(FatFixtures, SavedFilesKeepTheirBytesAndTimes) {
    ScopedEnvironment utc("TZ", "UTC");
    tzset();
    auto v = scanFixture("fat16.vhd");
    TempDir out;
    NullProgress progress;
    RecoveryWriter writer(*v->view, progress);
    SaveSummary saved = writer.saveEntries(v->view->topLevel(), out.path().string(), "");
    std::map<std::string, const FileReport*> byPath;
    for (const FileReport& r : saved.reports) byPath[asFls(r.path.substr(1))] = &r;
    for (const Row& row : tableOf("fat16.vhd")) {
        if (row.folder || row.overwritten) continue;
        SCOPED_TRACE(row.path);
        ASSERT_TRUE(byPath.count(row.path));
        const FileReport& report = *byPath[row.path];
        EXPECT_EQ(report.outcome, FileOutcome::Ok) << report.reason;
        EXPECT_EQ(report.sha256, row.sha256);
        struct stat st{};
        ASSERT_EQ(::stat((out / report.savedAs).c_str(), &st), 0);
        std::tm written{};
        time_t modified = st.st_mtim.tv_sec;
        gmtime_r(&modified, &written);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &written);
        EXPECT_EQ(text, row.written);
    }
    tzset();
}

TEST(FatFixtures, AFormattedVolumeReadsEveryFileFromItsFirstClusterOn) {
    // Marked formatted, the FAT is not asked: contiguous files come back as
    // they are, a fragmented one takes the clusters after its first.
    auto v = scanFixture("fat16.vhd", 1);
    std::map<std::string, Row> rows;
    for (const Row& row : tableOf("fat16.vhd")) rows[row.path] = row;
    Data contiguous = dataOf(*v->view, v->byPath.at("Pictures/panorama.bmp"));
    EXPECT_EQ(contiguous.result.outcome, FileOutcome::Ok);
    EXPECT_EQ(contiguous.sha256, rows.at("Pictures/panorama.bmp").sha256);
    Data fragmented = dataOf(*v->view, v->byPath.at("Fragmented/fragmented.bin"));
    EXPECT_EQ(fragmented.result.bytes, 30000u);
    EXPECT_NE(fragmented.sha256, rows.at("Fragmented/fragmented.bin").sha256);
}

} // namespace
} // namespace imagrex::test
