/*
 * Tests the Advanced mode search, which looks sector by sector for file-system structures on a
 * volume whose boot sector is lost or that was reformatted. It covers how the candidate limit is
 * read from text, how `searchSectors` walks a volume in chunks, and how 32-byte FAT directory
 * slots are classified. It then runs the locator on fixture images: the candidate offsets it
 * offers, whether files recovered through a chosen candidate hash as recorded, and whether a
 * stopped search can run again. The fixture tests share `search()`, which opens an image, builds a
 * locator and runs `search` before `offer()` or `view()` is called.
 */
#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/Checkpoint.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/advanced/StructureSearch.h"
#include "fs/fat/FatDirectory.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace imagrex::test {
namespace {

TEST(AdvancedSearch, MaxFileSystemsIsThreeUnlessAPositiveNumberIsGiven) {
    // Empty, zero, negative and non-numeric text all fall back to 3. Leading blanks and trailing
    // junk are tolerated and the leading digits are used, so " 7" gives 7 and "5x" gives 5. A
    // twenty-digit string must come back as eighteen nines: overlong input yields a bounded value
    // instead of failing.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"", 3}, {"0", 3}, {"-4", 3}, {"abc", 3}, {"12", 12}, {" 7", 7}, {"5x", 5}, {"99999999999999999999", 999999999999999999LL},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(maxFileSystemsFrom(text), expected) << '"' << text << '"';
}

// A volume in memory for the sector search: every read is recorded.
struct MemoryVolume final : ByteSource {
    std::vector<std::uint8_t> bytes;
    // Mutable because `readAt` is const. Each (offset, length) pair is kept so the test can count
    // how many chunk reads a search made.
    mutable std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override {
        reads.emplace_back(offset, length);
        // A read running past the end copies nothing and reports failure, so a search that asked
        // for bytes beyond `size()` would see false here.
        if (offset + length > bytes.size()) return false;
        std::memcpy(buffer, bytes.data() + offset, length);
        return true;
    }
    std::uint64_t size() const override { return bytes.size(); }
};

TEST(AdvancedSearch, EverySectorIsSeenOnceInChunksAndTheTestEndsTheSearch) {
    // 21 MiB and a half sector: three chunks, the last one short.
    MemoryVolume volume;
    // 21 MiB plus 256 bytes is 22020352 bytes: 43008 whole sectors followed by a half sector.
    volume.bytes.assign(21 * 1024 * 1024 + 256, 0);
    // Marks sit at the first sector, at the sectors on either side of the 10485760-byte (10 MiB)
    // boundary, and at the start of the trailing half sector. The pair at the boundary shows that
    // no sector is lost or repeated at a chunk edge.
    for (std::uint64_t at : {0ull, 10485760ull - 512, 10485760ull, 21ull * 1024 * 1024})
        std::memcpy(volume.bytes.data() + at, "MARK", 4);
    std::atomic<bool> stop{false};
    Checkpoint checkpoint(stop);
    NullProgress progress;
    std::vector<std::uint64_t> marks;
    std::uint64_t seen = 0;
    EXPECT_TRUE(searchSectors(volume, volume.bytes.size(), checkpoint, progress,
                              [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t available) {
                                  // Every call, even the one for the trailing half sector, must be
                                  // handed at least a full 512-byte sector.
                                  EXPECT_GE(available, 512u);
                                  ++seen;
                                  if (std::memcmp(bytes, "MARK", 4) == 0) marks.push_back(offset);
                                  return true;
                              }));
    // 43008 whole sectors plus one call for the half sector gives 43009.
    EXPECT_EQ(seen, volume.bytes.size() / 512 + 1);
    EXPECT_EQ(marks, (std::vector<std::uint64_t>{0, 10485760 - 512, 10485760, 21 * 1024 * 1024}));
    // Three reads for three chunks means every byte was fetched exactly once.
    EXPECT_EQ(volume.reads.size(), 3u);

    // The test ends it at the second mark: the third chunk is never read.
    volume.reads.clear();
    marks.clear();
    searchSectors(volume, volume.bytes.size(), checkpoint, progress,
                  [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t) {
                      if (std::memcmp(bytes, "MARK", 4) == 0) marks.push_back(offset);
                      // Returning false after the second mark ends the search. Both of the first
                      // two marks lie in the first chunk, so only one read is made.
                      return marks.size() < 2;
                  });
    EXPECT_EQ(marks.size(), 2u);
    EXPECT_EQ(volume.reads.size(), 1u);

    // A stop ends it within the chunk.
    seen = 0;
    EXPECT_FALSE(searchSectors(volume, volume.bytes.size(), checkpoint, progress,
                               [&](std::uint64_t, const std::uint8_t*, std::size_t) {
                                   // The stop comes from inside the callback through the
                                   // checkpoint the search polls. `searchSectors` then returns
                                   // false.
                                   if (++seen == 10) checkpoint.requestStop();
                                   return true;
                               }));
    // The first chunk alone holds 20480 sectors, so fewer than 200 calls shows the checkpoint is
    // checked between sectors, not only between chunks.
    EXPECT_LT(seen, 200u);
}

// A short-name slot with the given name, attributes, first cluster and size,
// stamped 2024-05-20 14:00:00.
std::array<std::uint8_t, 32> slot(const char* name11, std::uint8_t attributes, std::uint32_t cluster, std::uint32_t size) {
    std::array<std::uint8_t, 32> s{};
    std::memcpy(s.data(), name11, 11);
    s[11] = attributes;
    // FAT packs a date as years since 1980 in bits 9–15, the month in bits 5–8 and the day in bits
    // 0–4, and a time with the hour in bits 11–15. Here the date is (44 << 9) | (5 << 5) | 20 =
    // 0x58B4 and the time is 14 << 11 = 0x7000.
    const std::uint16_t date = ((2024 - 1980) << 9) | (5 << 5) | 20, time = 14 << 11;
    // Offsets 16, 18 and 24 are the creation, access and write dates, and 14 and 22 are the
    // creation and write times, all little-endian.
    for (std::size_t at : {16u, 18u, 24u}) s[at] = date & 0xFF, s[at + 1] = date >> 8;
    for (std::size_t at : {14u, 22u}) s[at] = time & 0xFF, s[at + 1] = time >> 8;
    // Byte 13 is the creation time's hundredths field.
    s[13] = 100;
    // The first cluster is split in two: the high 16 bits go to bytes 20–21 and the low 16 bits to
    // bytes 26–27. The size goes to bytes 28–31, little-endian.
    s[20] = cluster >> 16 & 0xFF, s[21] = cluster >> 24;
    s[26] = cluster & 0xFF, s[27] = cluster >> 8 & 0xFF;
    for (int i = 0; i < 4; ++i) s[28 + i] = size >> (8 * i) & 0xFF;
    return s;
}

TEST(AdvancedSearch, SlotsAreToldFromOtherDataByNamesStampsAndClusters) {
    // Copies a slot and changes one byte, so each case differs from its base in exactly one field.
    auto with = [](std::array<std::uint8_t, 32> s, std::size_t at, std::uint8_t value) {
        s[at] = value;
        return s;
    };
    // Every case is classified against a volume of 1000 clusters of 4096 bytes (4096000 bytes),
    // which sets the size and cluster limits below.
    const auto file = slot("REPORT01BIN", 0x20, 100, 5000);
    const auto folder = slot("DOCS       ", 0x10, 7, 0);
    std::array<std::uint8_t, 32> longName{};
    // 0x0F in byte 11 is the long-name attribute combination. Byte 0 is its sequence byte, and a
    // long-name slot must leave the cluster field at bytes 26–27 zero.
    longName[0] = 0x41, longName[1] = 'A', longName[11] = 0x0F;
    struct Case {
        const char* what;
        std::array<std::uint8_t, 32> slot;
        ScannedSlot fat32, fat16;
    } cases[] = {
        {"file", file, ScannedSlot::File, ScannedSlot::File},
        {"empty file without cluster", slot("EMPTY   TXT", 0x20, 0, 0), ScannedSlot::File, ScannedSlot::File},
        {"read-only archived file", with(file, 11, 0x21), ScannedSlot::File, ScannedSlot::File},
        {"deleted file", with(file, 0, 0xE5), ScannedSlot::File, ScannedSlot::File},
        {"file of lower-case name", with(file, 12, 0x18), ScannedSlot::File, ScannedSlot::File},
        {"file with hundredths 0 (mtools)", with(file, 13, 0), ScannedSlot::File, ScannedSlot::File},
        {"file past the volume", slot("REPORT01BIN", 0x20, 5000, 10), ScannedSlot::None, ScannedSlot::None},
        {"file of size but no cluster", slot("REPORT01BIN", 0x20, 0, 10), ScannedSlot::None, ScannedSlot::None},
        {"file filling the volume", slot("REPORT01BIN", 0x20, 2, 1000 * 4096), ScannedSlot::File, ScannedSlot::File},
        {"file larger than the volume", slot("REPORT01BIN", 0x20, 2, 1000 * 4096 + 1), ScannedSlot::None, ScannedSlot::None},
        {"file of 630 MB", slot("REPORT01BIN", 0x20, 100, 660000000), ScannedSlot::None, ScannedSlot::None},
        {"file with month 13", with(file, 25, 0x5B), ScannedSlot::None, ScannedSlot::None},
        {"file with hour 25", with(file, 23, 25 << 3), ScannedSlot::None, ScannedSlot::None},
        {"file with a control character", with(file, 4, 0x01), ScannedSlot::None, ScannedSlot::None},
        {"file with odd case flags", with(file, 12, 0x20), ScannedSlot::None, ScannedSlot::None},
        {"folder", folder, ScannedSlot::Folder, ScannedSlot::Folder},
        {"live folder with a size", with(folder, 28, 1), ScannedSlot::None, ScannedSlot::None},
        {"deleted folder", with(folder, 0, 0xE5), ScannedSlot::Folder, ScannedSlot::Folder},
        {"long-name slot", longName, ScannedSlot::LongName, ScannedSlot::LongName},
        {"long-name slot with a cluster", with(longName, 26, 3), ScannedSlot::None, ScannedSlot::None},
        {"volume label", slot("OLDFAT32   ", 0x08, 0, 0), ScannedSlot::None, ScannedSlot::None},
        {"zeros", std::array<std::uint8_t, 32>{}, ScannedSlot::None, ScannedSlot::None},
    };
    // On FAT32 the high half of the cluster counts: 0x10064 is past 1000 clusters.
    EXPECT_EQ(classifyScannedSlot(with(file, 20, 1).data(), true, 1000, 4096), ScannedSlot::None);
    // FAT12/16 ignores bytes 20–21, so the same slot still points at cluster 100 and stays a file.
    EXPECT_EQ(classifyScannedSlot(with(file, 20, 1).data(), false, 1000, 4096), ScannedSlot::File);
    // A few traced cases: byte 25 set to 0x5B makes the write month (1 << 3) | 5 = 13. Byte 23 set
    // to 200 makes the write hour 200 >> 3 = 25. Case flags 0x18 (lower-case base and extension)
    // pass, while 0x20 does not.
    for (const Case& c : cases) {
        EXPECT_EQ(classifyScannedSlot(c.slot.data(), true, 1000, 4096), c.fat32) << c.what << " (FAT32)";
        EXPECT_EQ(classifyScannedSlot(c.slot.data(), false, 1000, 4096), c.fat16) << c.what << " (FAT12/16)";
    }
    // A volume label and a hidden system folder slot (0x16) count as root markers. An ordinary
    // folder does not.
    EXPECT_TRUE(isRootMarkerSlot(slot("OLDFAT32   ", 0x08, 0, 0).data()));
    EXPECT_TRUE(isRootMarkerSlot(slot("$RECYCLEBIN", 0x16, 9, 0).data()));
    EXPECT_FALSE(isRootMarkerSlot(folder.data()));
}

// The tree every fixture volume held: path -> SHA-256.
std::map<std::string, std::string> writtenFiles() {
    // Each line holds a path, size and SHA-256, separated by tabs. The size is read only to step
    // past it. Paths get a leading slash so they match the paths `walkEntries` reports.
    std::map<std::string, std::string> files;
    std::ifstream in(fixture("advanced-files.txt"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string path, size, sha;
        std::getline(fields, path, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, sha, '\t');
        files["/" + path] = sha;
    }
    return files;
}

// Hashes a file's data as the view delivers it, so the result can be compared with the recorded
// SHA-256.
std::string dataSha(FileSystemView& view, FileSystemView::Entry entry) {
    Sha256 sha;
    std::vector<std::uint8_t> zeros;
    view.writeData(entry, [&](const std::uint8_t* bytes, std::uint64_t length) {
        // A null pointer stands for a run of `length` zero bytes. A zero buffer is filled in so
        // those bytes still enter the hash.
        if (!bytes) zeros.assign(static_cast<std::size_t>(length), 0), bytes = zeros.data();
        sha.update(bytes, static_cast<std::size_t>(length));
        return true;
    });
    return sha.finishHex();
}

// Keeps the wizard state, the image and the progress sink in one heap object together with the
// locator built from them, so their addresses stay fixed after the result is returned.
struct Opened {
    WizardState state;
    OpenedImage image;
    NullProgress progress;
    std::unique_ptr<StructureLocator> locator;
};

// Returns null if the image will not open or no locator exists for the volume. Otherwise it runs
// the search for up to `max` candidates, so `offer()` is ready to read.
std::unique_ptr<Opened> search(const std::string& name, const VolumeRecord& volume, std::int64_t max = 3) {
    auto o = std::make_unique<Opened>();
    o->image = openImage(fixture(name).string());
    if (!o->image.reader) return nullptr;
    OpenedLocator opened = openStructureLocator(o->state.readerOptions(), *o->image.reader, volume, o->progress);
    if (!opened.locator) return nullptr;
    o->locator = std::move(opened.locator);
    o->locator->search(max);
    return o;
}

TEST(AdvancedFixtures, TheSearchOffersWhatEachVolumeHolds) {
    struct Case {
        const char* image;
        VolumeRecord volume;
        std::vector<std::int64_t> candidates;
        std::vector<std::string> firstClusterChoices;
        std::vector<std::int64_t> heaps;
        const char* countMessage;
    } cases[] = {
        // The new $MFT, the old one, and the old one's copy in its mirror cluster.
        {"ntfs-reformatted.vdi", {"NTFS", "0", "64", 0}, {16384, 131072, 33488896}, {"8", "4"}, {},
         "Number of MFT-ENTRY found = 3 . Please select the choice from combo box and click Next button to proceed."},
        {"ntfs-noboot.vdi", {"NTFS", "0", "64", 0}, {131072, 33488896}, {"8"}, {}, nullptr},
        // The boot sector's 2 KiB clusters first; without it, what the folders prove.
        {"fat32-reformatted.vdi", {"FAT32", "0", "160", 0}, {16384, 344064}, {"4", "2"}, {}, nullptr},
        {"fat32-noboot.vdi", {"FAT32", "0", "160", 0}, {16384, 344064}, {"4", "2"}, {}, nullptr},
        {"fat16-reformatted.vdi", {"FAT16", "0", "24", 0}, {2048, 26624}, {"4", "8"}, {},
         "Number of FAT-ENTRY found = 2 . Please select the choice from combo box and click Next button to proceed."},
        // FAT12 tables begin with three bytes only.
        {"fat12-noboot.vdi", {"FAT12", "0", "6", 0}, {2048, 8192}, {"4"}, {}, nullptr},
        // No boot sector: the heap and the 4 KiB clusters the up-case table proves.
        {"exfat-noboot.vdi", {"FAT64", "0", "32", 0}, {1048576}, {"3", "8"}, {2097152},
         "Number of FAT64-ENTRY found = 1 and Number of HeapOffset-ENTRY found =  1  . Please select the choice "
         "from ( Entry and Heap ) Combobox and click Next button to proceed."},
    };
    // Candidate offsets are compared whole. Cluster choices are compared only as a prefix, since
    // the offer may list more sizes after the expected first ones. The count message is checked
    // only where a case gives one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        auto o = search(c.image, c.volume);
        ASSERT_TRUE(o);
        const StructureOffer& offer = o->locator->offer();
        EXPECT_EQ(offer.candidateOffsets, c.candidates);
        ASSERT_EQ(offer.candidates.size(), c.candidates.size());
        ASSERT_GE(offer.clusterChoices.size(), c.firstClusterChoices.size());
        EXPECT_TRUE(std::equal(c.firstClusterChoices.begin(), c.firstClusterChoices.end(), offer.clusterChoices.begin()));
        EXPECT_EQ(offer.heapOffsets, c.heaps);
        if (c.countMessage) {
            EXPECT_EQ(offer.countMessage, c.countMessage);
        }
    }
    // One candidate asked for: the search ends at the first.
    auto one = search("ntfs-reformatted.vdi", {"NTFS", "0", "64", 0}, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->locator->offer().candidates, std::vector<std::string>{"MFT_ENTRY:0"});
    // ext volumes have no Advanced mode.
    WizardState state;
    OpenedImage image = openImage(fixture("ntfs-noboot.vdi").string());
    NullProgress progress;
    // The image is an NTFS fixture but the record says extX: the refusal depends on the record's
    // file-system name, not on what the image holds.
    OpenedLocator ext = openStructureLocator(state.readerOptions(), *image.reader, {"extX", "0", "64", 0}, progress);
    EXPECT_FALSE(ext.locator);
    EXPECT_EQ(ext.refusal, "there is no Advanced mode for extX volumes");
}

TEST(AdvancedFixtures, FilesWrittenBeforeTheDamageComeBackWhole) {
    const std::map<std::string, std::string> written = writtenFiles();
    // The fixture list must hold 17 files, or every comparison below would be against a short
    // list.
    ASSERT_EQ(written.size(), 17u);
    struct Case {
        const char* image;
        VolumeRecord volume;
        // Only the `candidate` member, an index into the offer's candidates, is read by name in
        // this test.
        StructureChoice choice;
        const char* prefix;    // where the old tree's folders hang
        bool rootLost;         // the format cleared the old root: its own files and folder names are gone
    } cases[] = {
        {"ntfs-reformatted.vdi", {"NTFS", "0", "64", 0}, {1, "8", 0}, "", false},
        {"ntfs-reformatted.vdi", {"NTFS", "0", "64", 0}, {2, "8", 0}, "", false}, // the mirror's copy
        {"ntfs-noboot.vdi", {"NTFS", "0", "64", 0}, {0, "8", 0}, "", false},
        {"fat32-noboot.vdi", {"FAT32", "0", "160", 0}, {0, "4", 0}, "", false},
        {"fat32-reformatted.vdi", {"FAT32", "0", "160", 0}, {0, "4", 0}, "/ORPHAN ENTRY", true},
        {"fat16-reformatted.vdi", {"FAT16", "0", "24", 0}, {0, "4", 0}, "/ORPHAN ENTRY", true},
        {"fat12-noboot.vdi", {"FAT12", "0", "6", 0}, {1, "4", 0}, "", false}, // through the second FAT's 12-bit chains
        {"exfat-noboot.vdi", {"FAT64", "0", "32", 0}, {0, "3", 0}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " candidate " + std::to_string(c.choice.candidate));
        auto o = search(c.image, c.volume);
        ASSERT_TRUE(o);
        std::unique_ptr<FileSystemView> view = o->locator->view(c.choice, o->progress, nullptr);
        ASSERT_TRUE(view->scan());
        std::map<std::string, std::string> found;
        // Folders are entered and files hashed, so `found` maps every file path in the recovered
        // tree to its data hash.
        walkEntries(*view, view->topLevel(), "", [&](const WalkStep& step) {
            if (view->isFolder(step.entry)) return WalkChoice::Enter;
            found[step.path] = dataSha(*view, step.entry);
            return WalkChoice::Skip;
        });
        // Every written file must turn up under its expected path with the same hash.
        for (const auto& [path, sha] : written) {
            std::string expected = path;
            if (c.rootLost) {
                // What the old folders held hangs under the orphans, one level up.
                if (path.rfind("/docs/deep/", 0) == 0) expected = c.prefix + path.substr(5);
                else if (path.find('/', 1) != std::string::npos) expected = c.prefix + path.substr(path.find('/', 1));
                else {
                    EXPECT_EQ(found.count(path), 0u) << path;
                    continue;
                }
            }
            auto at = found.find(expected);
            ASSERT_NE(at, found.end()) << expected;
            EXPECT_EQ(at->second, sha) << expected;
        }
    }
}

// Runs the search with a progress sink that stops it, then checks that the locator can search and
// parse again afterwards.
TEST(AdvancedFixtures, AStoppedSearchOffersWhatItFoundAndTheNextScanStartsAfresh) {
    // Stop, as the page's button gives it, as soon as the search reports progress.
    struct StopAtOnce final : ProgressSink {
        // Stays null while the locator is opened, so that opening is never stopped. It is set only
        // around the first search.
        Checkpoint* checkpoint = nullptr;
        void setRange(std::int64_t, std::int64_t) override {}
        void setPos(std::int64_t) override {
            // Each call to `setPos` asks the locator's own checkpoint to stop.
            if (checkpoint) checkpoint->requestStop();
        }
        void setStatus(const std::string&) override {}
    } stopping;
    WizardState state;
    OpenedImage image = openImage(fixture("fat32-noboot.vdi").string());
    ASSERT_TRUE(image.reader);
    NullProgress progress;
    OpenedLocator opened = openStructureLocator(state.readerOptions(), *image.reader, {"FAT32", "0", "160", 0}, stopping);
    ASSERT_TRUE(opened.locator);
    stopping.checkpoint = &opened.locator->checkpoint();
    opened.locator->search(3);
    // Cleared so the second search and the views below run to the end.
    stopping.checkpoint = nullptr;
    // Stopped before the first chunk: nothing found, but sizes to choose from.
    EXPECT_TRUE(opened.locator->offer().candidates.empty());
    EXPECT_FALSE(opened.locator->offer().clusterChoices.empty());
    // The count message for a search that found nothing.
    EXPECT_EQ(opened.locator->offer().countMessage, "NO FAT  FAT32-ENTRY found ..");
    // The same reader searches and parses again.
    opened.locator->search(3);
    EXPECT_EQ(opened.locator->offer().candidates.size(), 2u);
    // Two views built from the same choice must each list all 17 files, so building a second view
    // and scanning it must give the same tree as the first.
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<FileSystemView> view = opened.locator->view({0, "4", 0}, progress, nullptr);
        ASSERT_TRUE(view->scan());
        std::size_t files = 0;
        walkEntries(*view, view->topLevel(), "", [&](const WalkStep& step) {
            if (view->isFolder(step.entry)) return WalkChoice::Enter;
            ++files;
            return WalkChoice::Skip;
        });
        EXPECT_EQ(files, 17u) << "run " << run;
    }
}

} // namespace
} // namespace imagrex::test
