/*
 * End-to-end tests of the ntfs reader on disk-image fixtures. scanFile opens an image, finds its
 * volumes, builds an ntfs reader on the first, scans it in the chosen mode, then walks the folder
 * tree into path maps. Tests compare the listed paths, sizes, deleted marks, record numbers and
 * saved-content SHA-256 with tables taken from The Sleuth Kit and with its fls listings. Further
 * cases cover time, size and attribute texts, list rows built without image reads, Deep paths
 * matching Standard ones, MFT records straddling runs, stop and pause through the reader's
 * checkpoint, two readers of one image on two threads, and deleted files whose clusters a patched
 * $Bitmap marks in use.
 */
#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/ByteSource.h"
#include "core/VolumeRecord.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "fs/NtfsSaveSupport.h"
#include "fs/ntfs/ntfs.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace imagrex::test {
namespace {

// Files of the NTFS fixtures as The Sleuth Kit lists them (tests/fixtures/NTFS.md):
// MFT record, path, size, deleted, SHA-256 of the content icat gives.
struct NtfsFile {
    std::int64_t record;
    const char* path;
    std::int64_t size;
    bool deleted;
    const char* sha256;
};

// One record can appear under several paths: a named stream as "file:stream", and a hard link as a
// second path with the same record and hash (records 71 and 72).
const NtfsFile kBasicFiles[] = {
    {65, "Pictures/scan-0001.txt", 200, false, "ba7f66f1b4c44c46da18423afa2ae6eabb8ffe1681a6407286206b8ce8aad9d6"},
    {66, "empty.txt", 0, false, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {67, "Documents/one-byte.txt", 1, false, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
    {68, "Documents/note-100.txt", 100, false, "0363352c46cf55a4fd418f706ca5bb028497efd8818385c92d184753cd58e7ed"},
    {69, "Documents/memo-600.txt", 600, false, "09464fc1b6c77cf82dbac4f29132675b82672ad369a545216bc928d15a4c0a80"},
    {70, "Documents/letter-4096.txt", 4096, false, "af5f90ffc7507d34c69fa8af86f8091dccaee60452d83176ee819e8196784aca"},
    {71, "Documents/streams.txt", 1500, false, "7164cebdc94e605c5ff313a3498157abb5fb3883b617e874211258adb44b4723"},
    {71, "Documents/streams.txt:Zone.Identifier", 65, false, "ae6820e541d001bac3e85072c7bf17616b552c1aa177f0fcc4a80171152357fa"},
    {71, "Documents/streams.txt:secret", 34, false, "9b03f8fabf85b826e2dda117aca95822ea0f46c143d960bd3f5521dea85807f4"},
    {71, "Documents/streams.txt:thumbnail", 6000, false, "9aafeb93484a084937c224af09e1cae7291cc5996ade2cba9bb34512946e2d8f"},
    {72, "Documents/shared-notes.txt", 2500, false, "eb282c0bb4cf0de642e6ff2d647009cf95c28bb6a6aee70a5df6b634323bb61b"},
    {72, "Données/notes partagées.txt", 2500, false, "eb282c0bb4cf0de642e6ff2d647009cf95c28bb6a6aee70a5df6b634323bb61b"},
    {73, "Documents/This is a deliberately long file name, used to check how long names are kept in NTFS file records and in directory indexes.txt", 3000, false, "24774fc4029f8a78d6df219c9f12276c6cae660174d9a98a8a835b462e12537c"},
    {74, "Documents/old-draft.txt", 8192, true, "03830e22251431d7f655b97f5183dd18a38619b1b6bbcc4765ca0f8207d4a32b"},
    {75, "Documents/tiny-deleted.txt", 50, true, "3dbf77101929a156c35dbb6316b3cbca14ddfb2eb2226460d09b44b0d16c4734"},
    {77, "Documents/Reports/Quarterly Report Final Version.docx", 12000, false, "5690991e716b707e2354b36b4b23d21e1ba07ebe35f28f58c2ff01ba31e5688a"},
    {78, "Documents/Reports/README.TXT", 300, false, "d9c526349df86a72e5c951da03bfb57af4ca108e93afc92a76e58e458e64c4fe"},
    {80, "Documents/Reports/2024/annual-ledger.txt", 102400, false, "cfbd43a2a00c25efd6bbc4ad7a0c31026a1f4f497f5e893a837a204bfda959d0"},
    {81, "Documents/Reports/2024/budget-2024.csv", 20000, false, "64f2590242bffaec8daf17791afa1155da055ae0ff246b33825d1dfebcb8ce4c"},
    {82, "Documents/Reports/2024/q1-figures.csv", 3000, true, "19bd3fb39b355ac229ca77b777d83f9aa7ec09bbff0815cb4d7bca1dd688d06f"},
    {84, "Pictures/holiday-panorama.bmp", 1572918, false, "f8ddfcebceb8908d4debc296a6352747def368d1ef4b6753a84cbe0ffa406fe4"},
    {85, "Pictures/logo.bmp", 3654, false, "972cd4ae3eb24298117e5bb179c03707d6999636984550413e80e05c75852006"},
    {86, "Pictures/deleted-photo.bmp", 12342, true, "6b1d68650be6fbc0d2d3bbe7f68c79087f82812c0b12e7ddb05fa777077d9daf"},
    {88, "Données/Résumé café.txt", 2000, false, "72272c8133beb7f71711e68fc86c3d9b8f061de5f89e6093b1419a06d4e638a7"},
    {89, "Données/日本語のメモ.txt", 416, false, "ebc1cdcfbdb3b7aef81c3d7bfa72761dfa9009b73adeb51f88c369b7b79ab010"},
    {90, "Données/supprimé.txt", 1200, true, "8c28cf201ae213847de92561bd210db84f4817357f400344e2f9d743317097a5"},
    {92, "Old Projects/plan.txt", 400, true, "aaec7c91d82ec26f2db4bd3d969216d5e666ebf8189efb82bec8be649f9ea81a"},
    {93, "Old Projects/budget-old.csv", 10000, true, "6e8e3539e7a6f9f4162510b51fac42b70ad49dbee582ccf59d3f4f83d9e55ead"},
    {95, "Old Projects/archive/notes-2019.txt", 5000, true, "b128430f50ae17e3eec8993481e9751396c904e882cd8f3d35c41c199177c535"},
};
// Record 82 has 41 names in all; only the first and two extension-record names are listed, since
// byPath needs exact paths.
const NtfsFile kFeatureFiles[] = {
    {65, "Fragmented/fragmented.bin", 409600, false, "903dffd70038d631ba99cc85eb5c0b3fd411065668513dd7bde082b5d799c5f6"},
    {66, "Fragmented/partner-deleted.bin", 409600, true, "10d3e9e2c752960087e805c21a0ec270a4d029b290ae171ffc0ab617fa6e08f1"},
    {67, "Fragmented/many-runs.bin", 2457600, false, "a48736e5c747c645cb040e46101c9c8be0c2450b2c7489fce20c82f19dfe6a1d"},
    {68, "Fragmented/many-runs-partner.bin", 2457600, false, "ec52bc90939ac970edb95f91df806e171dc9b77042c0c729d7dca8e565284c9e"},
    {69, "filler.tmp", 0, true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {77, "Compressed/compressible.txt", 372736, false, "08ce9a5b0bca719132a7f7448ebec16a7caef20e1791cbff83fb9882cb578c5c"},
    {78, "Compressed/small.txt", 51, false, "c04eee4b2a874297d6744dbec578228036356ffdc9849d2275530ec97a94ccdd"},
    {80, "Sparse/sparse.bin", 5242880, false, "06ad7db44006e72d87a702587f55fd035445fda51f25ad335c12e7eb478db2c9"},
    {82, "Links/original.txt", 2000, false, "2582f91b2ed38bb98f9b2e65b274a8ed166a4cb43ba411e16830237931ac5955"},
    // Two of its 40 further names, which live in extension records.
    {82, "Links/hard link 01 of original.txt, with a long name so that every name takes up almost half of an MFT record --------------------------------------------------------------------------------------------.txt", 2000, false, "2582f91b2ed38bb98f9b2e65b274a8ed166a4cb43ba411e16830237931ac5955"},
    {82, "Links/hard link 40 of original.txt, with a long name so that every name takes up almost half of an MFT record --------------------------------------------------------------------------------------------.txt", 2000, false, "2582f91b2ed38bb98f9b2e65b274a8ed166a4cb43ba411e16830237931ac5955"},
    {124, "$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001/$RA1B2C3D.txt", 3210, false, "21c7e50d6afbd51f2533cc34d2a57ad11aec9f48cd21683219ff9d580632ac53"},
    {125, "$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001/$IA1B2C3D.txt", 96, false, "116cd4059b6a121cdf5f3718946badd8b051134959e46a26a01d491053a3cf53"},
    {126, "$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001/$RX9Y8Z7W.docx", 5432, false, "f71dfdfa126e262e67626ee8928b2fa4d4bbe4d29fa37955cf1df553c1b19145"},
    {127, "$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001/$IX9Y8Z7W.docx", 544, false, "8970fb50f349bd8b6540b98a68bef5e10a10ab29fda7140f350986bd07f07d70"},
};

// The small volume of hard links, named streams and a folder tree whose late
// records lie 300 records past their folders'.
const NtfsFile kLinksFiles[] = {
    {68, "alpha/shared.txt", 5000, false, "645652c7e3504a6eb3ec1401329628781c74affc7caf4366dd47659d16118646"},
    {68, "beta/linked copy.txt", 5000, false, "645652c7e3504a6eb3ec1401329628781c74affc7caf4366dd47659d16118646"},
    {68, "gamma/deep/also-shared.txt", 5000, false, "645652c7e3504a6eb3ec1401329628781c74affc7caf4366dd47659d16118646"},
    {69, "alpha/two-names-deleted.txt", 6000, true, "8ac5af1f5a7981bce3ba37e3cd9b5148a9b0eb50bdabf3410aa7734986007da2"},
    {71, "streams/carrier.txt", 300, false, "b85e6633b383648856e3571b503fbb5a7090b247fb14d28c7a486cebf5201f78"},
    {71, "streams/carrier.txt:alpha", 61, false, "48b6c5ee4d042433dccad5f2d7dbf2b7674903f792008f0e7decff1f020f3a9f"},
    {71, "streams/carrier.txt:beta", 20480, false, "c6520cc9ba95bdc23e30ba6af9b45291727a997ce86f34cc23a8b629af2b43fc"},
    {72, "streams/folder with note:note", 29, false, "fbfcead172f7429612a75aae0f7d3241c2d268a090a3fb719ad3998646c5b46d"},
    {74, "names/Ünïcödé Résumé.txt", 400, false, "29e4fe3ee6a5bc2ec06435f3542f361a1273c1f43b555fba3cb65d7757de5c4b"},
    {75, "names/RÉSUMÉ-upper.txt", 400, false, "cb1df69bd93ccf3807e50a4bac47547dd38383ae134603aa2b73917181c1745f"},
    {380, "tree/a/report-a.txt", 3000, false, "412abe545a718074c00b12dbb90b216c3756f31c2f9788a8e737d565a68bcfe4"},
    {381, "tree/b/report-b.txt", 700, false, "6b54307ea413ced51c52df57fd26a62cb5216dfa22a106fdfd68b4b8a3ba74b9"},
    {383, "tree/a/late/late-note.txt", 1500, false, "a6c2c9b87e44cf7746842793c07737155a2fb42966c1ed7cbbf9f442ad1bd6d5"},
    {385, "tree/b/discarded/old-notes.txt", 2500, true, "21d7e0be6fabaa5f96ef7b3fe9bf952c0f5933c0e72b64f4bc77a522b4b57b95"},
};

// Holds everything one scan needs. The reader is built from image and progress and, being declared
// after them, is destroyed before them.
struct Scanned {
    WizardState state;
    OpenedImage image;
    NullProgress progress;
    std::unique_ptr<ntfs> reader;
    // First entry met at each path: emplace never overwrites, so walk order decides.
    std::map<std::string, std::int64_t> byPath;
    // Every entry at each path, e.g. a live and a deleted file with the same name.
    std::multimap<std::string, std::int64_t> byPathAll;

    // Records each child's path with no leading slash and recurses into folders; the depth bound
    // of 64 stops a folder cycle from recursing forever.
    void walk(std::int64_t index, const std::string& prefix, int depth) {
        if (depth > 64) return;
        for (std::int64_t child : reader->children(index)) {
            const NtfsEntry& e = reader->entries[std::size_t(child)];
            byPath.emplace(prefix + e.name, child);
            byPathAll.emplace(prefix + e.name, child);
            if (e.isFolder()) walk(child, prefix + e.name + "/", depth + 1);
        }
    }
};

// Scans the first volume of an image; the Advanced mode from the first $MFT its search finds.
std::unique_ptr<Scanned> scanFile(const std::filesystem::path& image, ntfs::Mode mode) {
    // Heap-allocated, so the reader's references into image and progress stay put when the pointer
    // is returned.
    auto s = std::make_unique<Scanned>();
    s->image = openImage(image.string());
    if (!s->image.reader) throw std::runtime_error(s->image.message);
    // Sector count of the whole disk, which scanVolumes searches.
    s->state.totalSectors = s->image.reader->diskBytes() / kSectorSize;
    VolumeScanResult volumes = scanVolumes(*s->image.reader, s->state.totalSectors, {}, s->progress);
    // Only the first volume found is read; at(0) throws when there is none.
    s->reader = std::make_unique<ntfs>(imagrex::Volume::of(*s->image.reader, volumes.volumes.at(0)), s->state.readerOptions(), s->progress);
    // Advanced mode is driven by hand: boot sector, then an MFT candidate search, then a scan from
    // candidate 0.
    if (mode == ntfs::Mode::Advanced) {
        s->reader->readBootSector();
        s->reader->findMftCandidates(4);
        s->reader->scanAdvanced(0, 0);
    } else {
        s->reader->scan(mode);
    }
    // Paths are filled only after the scan, from the root the reader reports.
    s->walk(s->reader->rootIndex, "", 0);
    return s;
}

// Resolves a fixture file name to its path before scanning.
std::unique_ptr<Scanned> scan(const char* image, ntfs::Mode mode) { return scanFile(fixture(image), mode); }

// Saving must succeed, write exactly the listed size, and produce a file whose SHA-256 equals the
// fixture table's.
void expectSaved(ntfs& reader, std::int64_t index, const NtfsFile& file, const std::filesystem::path& out) {
    FileWriteResult saved = saveEntryAs(reader, index, out);
    EXPECT_EQ(saved.outcome, FileOutcome::Ok) << file.path << ": " << saved.reason;
    EXPECT_EQ(saved.bytes, std::uint64_t(file.size)) << file.path;
    EXPECT_EQ(sha256OfFile(out.string()), file.sha256) << file.path;
}

// Inside this namespace Volume names this enum, which is why the reader's volume type is spelled
// imagrex::Volume.
enum class Volume { Basic, Features, Links };

struct DiskCase {
    const char* image;
    ntfs::Mode mode;
    Volume volume;
};

// Copies the chosen table; the final return is reached only for a value outside the enum, giving
// an empty list.
std::vector<NtfsFile> filesOf(Volume volume) {
    switch (volume) {
    case Volume::Basic: return {std::begin(kBasicFiles), std::end(kBasicFiles)};
    case Volume::Features: return {std::begin(kFeatureFiles), std::end(kFeatureFiles)};
    case Volume::Links: return {std::begin(kLinksFiles), std::end(kLinksFiles)};
    }
    return {};
}

// Maps each volume to its stored `fls -r -p -l` listing.
const char* flsListingOf(Volume volume) {
    return volume == Volume::Basic ? "ntfs-basic.fls-l.txt" : volume == Volume::Features ? "ntfs-features.fls-l.txt"
                                                                                          : "ntfs-links.fls-l.txt";
}

class NtfsFixture : public ::testing::TestWithParam<DiskCase> {};

// Shows the image and the Deep mark in failure messages instead of raw bytes.
void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.image << (c.mode == ntfs::Mode::Deep ? " deep" : ""); }

// Each file must be found at its path with its deleted mark, size and record number, and saved
// with its expected hash.
TEST_P(NtfsFixture, EveryFileIsListedWhereItWasAndSavedAsTheSleuthKitReadsIt) {
    const DiskCase& c = GetParam();
    auto s = scan(c.image, c.mode);
    EXPECT_EQ(s->reader->clusterBytes, 4096u);
    TempDir out;
    int n = 0;
    auto check = [&](const NtfsFile& file) {
        // Deep mode links found records by their parents too: every file is at its path.
        auto found = s->byPath.find(file.path);
        ASSERT_NE(found, s->byPath.end()) << file.path;
        std::int64_t index = found->second;
        const NtfsEntry& e = s->reader->entries[std::size_t(index)];
        EXPECT_EQ(e.deleted(), file.deleted) << file.path;
        EXPECT_EQ(e.size, file.size) << file.path;
        EXPECT_EQ(e.recordNumber, std::uint64_t(file.record)) << file.path;
        // In non-Deep modes a record's first name has recordIndex equal to its own index, which
        // must then be the record number; further names and streams get other indexes.
        if (c.mode != ntfs::Mode::Deep && e.recordIndex == index) {
            EXPECT_EQ(index, file.record) << file.path << ": a record's first name has its record number as index";
        }
        // Each save goes to a fresh numbered file, so two entries never write the same output.
        expectSaved(*s->reader, index, file, out / std::to_string(n++));
    };
    for (const NtfsFile& file : filesOf(c.volume)) check(file);
}

const DiskCase kDisks[] = {
    {"ntfs-basic.vdi", ntfs::Mode::Standard, Volume::Basic},
    {"ntfs-basic.vhd", ntfs::Mode::Standard, Volume::Basic},
    {"ntfs-basic.vmdk", ntfs::Mode::Standard, Volume::Basic},
    {"ntfs-noboot.vmdk", ntfs::Mode::Standard, Volume::Basic},
    {"ntfs-noboot-both.vdi", ntfs::Mode::Standard, Volume::Basic},
    {"ntfs-basic.vdi", ntfs::Mode::Deep, Volume::Basic},
    {"ntfs-features.vhd", ntfs::Mode::Standard, Volume::Features},
    {"ntfs-features.vhd", ntfs::Mode::Deep, Volume::Features},
    {"ntfs-links.vhd", ntfs::Mode::Standard, Volume::Links},
    {"ntfs-links.vhd", ntfs::Mode::Deep, Volume::Links},
};

// gtest names allow only letters, digits and underscores, so other characters become '_'; "_deep"
// separates the two modes of one image.
INSTANTIATE_TEST_SUITE_P(Disks, NtfsFixture, ::testing::ValuesIn(kDisks), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.image; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name + (info.param.mode == ntfs::Mode::Deep ? "_deep" : "");
});

// One line of `fls -r -p -l`: type, deleted mark, path and size.
struct FlsName {
    std::string path;
    bool folder = false;
    bool deleted = false;
    std::int64_t size = 0;
};

// Splits the listing into lines and each line into tab fields: field 0 is the type with a '*' when
// deleted, field 1 the path, field 6 the size.
std::vector<FlsName> readFlsListing(const std::filesystem::path& file) {
    std::vector<FlsName> names;
    auto bytes = readWholeFile(file);
    std::string text(bytes.begin(), bytes.end());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Steps past the newline; a last line without one ends the loop through npos.
        start = end + 1;
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // The Sleuth Kit's own entries: the orphan folder and what it holds,
        // virtual files, and the streams of a folder listed again under its "." entry.
        if (fields.size() < 7 || fields[1].rfind("$OrphanFiles", 0) == 0 || line.rfind("V/V", 0) == 0 ||
            line.rfind("v/v", 0) == 0 || fields[1].find("/.:") != std::string::npos)
            continue;
        FlsName name;
        name.path = fields[1];
        // The third character is the metadata type letter of the "x/y" type column.
        name.folder = line[2] == 'd';
        name.deleted = fields[0].find('*') != std::string::npos;
        // stoll throws on a non-numeric size, which fails the test rather than comparing garbage.
        name.size = std::stoll(fields[6]);
        names.push_back(name);
    }
    return names;
}

// Every name fls lists must exist here with matching folder flag and deleted mark, and for files
// the same size.
TEST_P(NtfsFixture, EveryNameTheSleuthKitListsIsListedWithItsSizeAndDeletedMark) {
    const DiskCase& c = GetParam();
    auto s = scan(c.image, c.mode);
    std::vector<FlsName> expected = readFlsListing(fixture(flsListingOf(c.volume)));
    // A floor on the count, so an empty or misread listing cannot pass vacuously.
    ASSERT_GT(expected.size(), 50u);
    // Taken by value, so the filler adjustment changes only this copy.
    for (FlsName name : expected) {
        // fls reads 16 freed index blocks of filler/ whose stale entries name
        // freed records: it shows those files live, the records say deleted.
        if (c.volume == Volume::Links && name.path.rfind("filler/filler-", 0) == 0) name.deleted = true;
        auto [first, last] = s->byPathAll.equal_range(name.path);
        ASSERT_NE(first, last) << name.path;
        bool match = false;
        for (auto it = first; it != last; ++it) {
            const NtfsEntry& e = s->reader->entries[std::size_t(it->second)];
            // Any one entry at the path may match, since byPathAll can hold several; folder sizes
            // are not compared.
            match = match || (e.isFolder() == name.folder && e.deleted() == name.deleted && (name.folder || e.size == name.size));
        }
        EXPECT_TRUE(match) << name.path << " size " << name.size << (name.deleted ? " deleted" : "");
    }
}

// Checks name choice, empty and deleted folders, a reused record, and where the orphan folder
// sits.
TEST(NtfsFixtureDetails, NamesFoldersAndTheReusedRecord) {
    auto s = scan("ntfs-basic.vdi", ntfs::Mode::Standard);
    // The long name wins over its 8.3 alias; a folder made empty stays a folder.
    EXPECT_TRUE(s->byPath.count("Documents/Reports/Quarterly Report Final Version.docx"));
    EXPECT_FALSE(s->byPath.count("Documents/Reports/QUARTE~1.DOC"));
    ASSERT_TRUE(s->byPath.count("Empty Folder"));
    EXPECT_TRUE(s->reader->entries[std::size_t(s->byPath.at("Empty Folder"))].isFolder());
    // A deleted folder keeps its deleted children.
    ASSERT_TRUE(s->byPath.count("Old Projects/archive"));
    const NtfsEntry& archive = s->reader->entries[std::size_t(s->byPath.at("Old Projects/archive"))];
    EXPECT_TRUE(archive.isFolder());
    EXPECT_TRUE(archive.deleted());
    // Record 65 was freed and reused: only its new file is listed.
    EXPECT_FALSE(s->byPath.count("Documents/draft-v1.txt"));
    // The record now holding the new file carries sequence 2.
    EXPECT_EQ(s->reader->entries[65].sequence, 2);
    // The orphan folder is the root's last child.
    EXPECT_EQ(s->reader->children(s->reader->rootIndex).back(), s->reader->orphanIndex);
}

// List texts and saved-file times must agree; saveEntryAs is expected to set the output file's
// modified and accessed times.
TEST(NtfsFixtureDetails, TimesOfTheListAndOfSavedFiles) {
    auto s = scan("ntfs-basic.vdi", ntfs::Mode::Standard);
    const NtfsEntry& ledger = s->reader->entries[80];
    EntryTimes texts = s->reader->formatEntryTexts(ledger); // TZ=UTC
    EXPECT_EQ(texts.created, "01/27/2023  06:29 PM");
    EXPECT_EQ(texts.modified, "02/17/2023  11:46 AM");
    EXPECT_EQ(texts.accessed, "02/20/2023  02:53 PM");
    TempDir out;
    ASSERT_EQ(saveEntryAs(*s->reader, 80, out / "ledger").outcome, FileOutcome::Ok);
    struct stat st {};
    ASSERT_EQ(::stat((out / "ledger").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1676634360); // 2023-02-17 11:46:00 UTC
    EXPECT_EQ(st.st_atime, 1676904780); // 2023-02-20 14:53:00 UTC
}

// A byte source that counts the reads that reach it and, once closed, fails them.
class CountingSource final : public ByteSource {
public:
    // Wraps another source and passes calls through while counting them.
    explicit CountingSource(const ByteSource& inner) : m_inner(inner) {}
    // Counts the read even when closed, so a read tried after closing is still seen.
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override {
        ++reads;
        return !closed && m_inner.readAt(offset, buffer, length);
    }
    std::uint64_t size() const override { return m_inner.size(); }
    bool isUnstored(std::uint64_t offset, std::uint64_t length) const override {
        ++reads;
        return !closed && m_inner.isUnstored(offset, length);
    }
    // Atomic and mutable, so const reads can count it and the test can reset it.
    mutable std::atomic<std::uint64_t> reads{0};
    std::atomic<bool> closed{false};

private:
    const ByteSource& m_inner;
};

// List rows must come from what the scan kept: after the source is closed, rows, times and sizes
// are unchanged and no read is tried, while reading data fails.
TEST(NtfsFixtureDetails, TheFileListIsMadeFromWhatTheScanKeptWithoutReadingTheImage) {
    struct Case {
        const char* image;
        ntfs::Mode mode;
        const char* path; // an entry whose row is known
        EntryListTexts row;
    };
    const Case cases[] = {
        {"ntfs-basic.vdi", ntfs::Mode::Standard, "Documents/Reports/2024/annual-ledger.txt",
         {"01/27/2023  06:29 PM", "02/20/2023  02:53 PM", "02/17/2023  11:46 AM", "100.00 KB", "-A",
          "2023-01-27T18:29:00Z", "2023-02-20T14:53:00Z", "2023-02-17T11:46:00Z"}},
        {"ntfs-features.vhd", ntfs::Mode::Deep, "Compressed/compressible.txt",
         {"06/09/2023  04:56 PM", "07/03/2023  02:32 AM", "06/30/2023  01:04 AM", "364.00 KB", "-A-C",
          "2023-06-09T16:56:00Z", "2023-07-03T02:32:00Z", "2023-06-30T01:04:00Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        WizardState state;
        OpenedImage image = openImage(fixture(c.image).string());
        ASSERT_TRUE(image.reader) << image.message;
        NullProgress progress;
        // Volumes are searched over the whole disk in 512-byte sectors.
        VolumeScanResult volumes = scanVolumes(*image.reader, image.reader->diskBytes() / 512, {}, progress);
        // The reader reads through the counting wrapper, so every read it makes is seen.
        CountingSource source(*image.reader);
        ntfs reader(imagrex::Volume::of(source, volumes.volumes.at(0)), state.readerOptions(), progress);
        ASSERT_TRUE(reader.scan(c.mode));
        NtfsView view(reader);
        auto known = locatePath(view, std::string("/") + c.path);
        ASSERT_TRUE(known) << c.path;

        // Every row once more with the image gone: the same texts, times and
        // sizes, and no read tried.
        std::vector<EntryListTexts> rows;
        std::vector<EntryInstants> instants;
        std::vector<std::int64_t> sizes;
        for (std::size_t e = 0; e < reader.entries.size(); ++e) {
            rows.push_back(view.texts(std::int64_t(e)));
            instants.push_back(view.instants(std::int64_t(e)));
            sizes.push_back(view.size(std::int64_t(e)));
        }
        // Closing comes before resetting the count, so nothing read in between goes uncounted.
        source.closed = true;
        source.reads = 0;
        std::size_t timed = 0;
        for (std::size_t e = 0; e < reader.entries.size(); ++e) {
            const EntryListTexts row = view.texts(std::int64_t(e));
            EXPECT_EQ(std::tie(row.created, row.accessed, row.modified, row.size, row.attributes, row.createdUtc,
                               row.accessedUtc, row.modifiedUtc),
                      std::tie(rows[e].created, rows[e].accessed, rows[e].modified, rows[e].size, rows[e].attributes,
                               rows[e].createdUtc, rows[e].accessedUtc, rows[e].modifiedUtc))
                << "entry " << e;
            const EntryInstants times = view.instants(std::int64_t(e));
            auto seconds = [](const std::optional<UnixTime>& t) {
                return t ? std::optional<std::pair<std::int64_t, std::int64_t>>({t->seconds, t->nanoseconds}) : std::nullopt;
            };
            EXPECT_EQ(seconds(times.modified), seconds(instants[e].modified)) << "entry " << e;
            EXPECT_EQ(seconds(times.accessed), seconds(instants[e].accessed)) << "entry " << e;
            EXPECT_EQ(view.size(std::int64_t(e)), sizes[e]) << "entry " << e;
            // Counts rows with a modified time, so a view that returned empty texts cannot pass.
            timed += !row.modified.empty();
        }
        EXPECT_EQ(source.reads.load(), 0u) << "a row reads nothing from the image";
        EXPECT_GT(timed, 40u) << "the rows have their times";
        // One known row is compared with fixed texts, not just with itself.
        const EntryListTexts row = view.texts(known->entry);
        EXPECT_EQ(std::tie(row.created, row.accessed, row.modified, row.size, row.attributes, row.createdUtc,
                           row.accessedUtc, row.modifiedUtc),
                  std::tie(c.row.created, c.row.accessed, c.row.modified, c.row.size, c.row.attributes,
                           c.row.createdUtc, c.row.accessedUtc, c.row.modifiedUtc));
        ASSERT_TRUE(view.instants(known->entry).modified);
        // With the source closed, reading the data must fail, which shows the rows above never
        // needed it.
        EXPECT_FALSE(view.read(known->entry, 1 << 20)) << "the data itself is read from the image";
    }
}

// Size texts switch units with magnitude (Bytes, KB, MB); the attribute text shows C for a
// compressed file.
TEST(NtfsFixtureDetails, SizeAndAttributeTexts) {
    auto s = scan("ntfs-features.vhd", ntfs::Mode::Standard);
    EXPECT_EQ(s->reader->formatSizeText(s->byPath.at("Compressed/compressible.txt")), "364.00 KB");
    EXPECT_EQ(s->reader->formatSizeText(s->byPath.at("Fragmented/many-runs.bin")), "2.34 MB");
    EXPECT_EQ(s->reader->formatSizeText(s->byPath.at("Compressed/small.txt")), "51 Bytes");
    EntryTimes compressed = s->reader->formatEntryTexts(s->reader->entries[77]);
    EXPECT_EQ(compressed.attributes, "-A-C");
    EntryTimes listed = s->reader->formatEntryTexts(s->reader->entries[67]);
    EXPECT_EQ(listed.attributes, "-A") << "from the record's own flags when its name lives elsewhere";
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// Compares the sets of path and deleted mark, so differing entry ids between the modes do not
// matter.
TEST(NtfsDeepMode, FoundRecordsKeepTheirFoldersSoDeepPathsEqualStandardPaths) {
    // The late records of tree/ lie 300 records past their folders: linked by
    // MFT order they would land in the wrong folders.
    auto standard = scan("ntfs-links.vhd", ntfs::Mode::Standard);
    auto deep = scan("ntfs-links.vhd", ntfs::Mode::Deep);
    auto listing = [](const Scanned& s) {
        std::set<std::pair<std::string, bool>> paths;
        for (const auto& [path, index] : s.byPathAll) paths.emplace(path, s.reader->entries[std::size_t(index)].deleted());
        return paths;
    };
    EXPECT_EQ(listing(*deep), listing(*standard));
    EXPECT_TRUE(deep->reader->children(deep->reader->orphanIndex).empty()) << "nothing is lost on an intact volume";
    // Ids in Deep mode are the places of the records found, in disk order
    // (records without a name are not kept); each entry knows its record number.
    EXPECT_EQ(deep->byPath.at("$MFT"), 0);
    std::int64_t late = deep->byPath.at("tree/a/late/late-note.txt");
    // In Deep mode the id is the place among records found, so it is below the record number 383.
    EXPECT_LT(late, 383);
    EXPECT_EQ(deep->reader->entries[std::size_t(late)].recordNumber, 383u);
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// The Sleuth Kit's listing of a third-party image: the names after the "fls"
// heading, with their deleted marks.
std::vector<FlsName> readCorpusListing(const std::filesystem::path& file) {
    std::vector<FlsName> names;
    auto bytes = readWholeFile(file);
    std::string text(bytes.begin(), bytes.end());
    std::size_t at = text.find("## fls");
    if (at == std::string::npos) return names;
    at = text.find('\n', at);
    // at always points at the newline before the line being read.
    while (at != std::string::npos && at + 1 < text.size()) {
        std::size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        std::size_t tab = line.find('\t');
        // The heading check comes before the tab check, because a heading has no tab.
        if (line.rfind("##", 0) == 0) break;
        if (tab == std::string::npos || line.rfind("V/V", 0) == 0) continue;
        FlsName name;
        name.path = line.substr(tab + 1);
        name.folder = line[2] == 'd';
        name.deleted = line.substr(0, tab).find('*') != std::string::npos;
        names.push_back(name);
    }
    return names;
}

class NtfsCorpus : public ::testing::TestWithParam<const char*> {};

// Runs only when the compressed third-party corpus is present; its fls listing gives names and
// deleted marks, but no sizes.
TEST_P(NtfsCorpus, AVolumeFromSectorZeroIsListedWithTheNamesTheSleuthKitFinds) {
    auto gz = corpus(std::string("derived-vdi/") + GetParam() + ".gz");
    if (!std::filesystem::exists(gz)) GTEST_SKIP() << "third-party corpus not present";
    std::vector<FlsName> expected = readCorpusListing(corpus("tsk-listings/tsk_7-ntfs-undel.dd.txt"));
    ASSERT_GT(expected.size(), 20u);
    TempDir dir;
    // The image is unpacked into a temporary directory that the test removes.
    std::filesystem::path image = gunzipInto(gz, dir);
    for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep}) {
        // A fresh scan per mode, built by hand because the image is not a fixture file.
        Scanned s;
        s.image = openImage(image.string());
        ASSERT_TRUE(s.image.reader) << s.image.message;
        s.state.totalSectors = s.image.reader->diskBytes() / kSectorSize;
        VolumeScanResult volumes = scanVolumes(*s.image.reader, s.state.totalSectors, {}, s.progress);
        // The image must be one volume starting at sector 0, with no partition table.
        ASSERT_EQ(volumes.volumes.size(), 1u);
        ASSERT_EQ(volumes.volumes[0].startSector, 0u);
        s.reader = std::make_unique<ntfs>(imagrex::Volume::of(*s.image.reader, volumes.volumes[0]), s.state.readerOptions(), s.progress);
        s.reader->scan(mode);
        s.walk(s.reader->rootIndex, "", 0);
        for (FlsName name : expected) {
            // What The Sleuth Kit finds no folder for is an orphan here too.
            if (name.path.rfind("$OrphanFiles/", 0) == 0) name.path = "ORPHAN_ENTRY/" + name.path.substr(13);
            auto [first, last] = s.byPathAll.equal_range(name.path);
            bool match = false;
            for (auto it = first; it != last; ++it) {
                const NtfsEntry& e = s.reader->entries[std::size_t(it->second)];
                match = match || (e.isFolder() == name.folder && e.deleted() == name.deleted);
            }
            EXPECT_TRUE(match) << name.path << (mode == ntfs::Mode::Deep ? " (deep)" : "");
        }
    }
}

// The volume of 512-byte clusters whose $MFT grew into holes of three
// clusters, so some records begin in one run of $MFT and end in the next
// (tests/fixtures/NTFS-MFT.md). Every regular file fls lists is at its path
// with its record number and saved as icat gives it; a record that straddles
// two runs is read whole.
class NtfsMftRuns : public ::testing::TestWithParam<ntfs::Mode> {};

// The volume uses 512-byte clusters and 1024-byte records, so one record spans two clusters and
// can be split across two MFT runs.
TEST_P(NtfsMftRuns, RecordsAcrossRunsOfTheMftKeepTheirNumbersParentsAndData) {
    const ntfs::Mode mode = GetParam();
    auto s = scan("ntfs-mft.vhd", mode);
    ASSERT_EQ(s->reader->clusterBytes, 512u);
    ASSERT_EQ(s->reader->recordBytes, 1024u);

    auto text = readWholeFile(fixture("ntfs-mft.straddle.txt"));
    std::istringstream straddling(std::string(text.begin(), text.end()));
    int straddles = 0;
    // Each listed record that straddles runs must appear as an entry with a name whose recordIndex
    // equals its own index.
    for (std::uint64_t number; straddling >> number; ++straddles) {
        bool found = std::any_of(s->reader->entries.begin(), s->reader->entries.end(), [&](const NtfsEntry& e) {
            return e.recordNumber == number && e.hasName && e.recordIndex == e.self;
        });
        EXPECT_TRUE(found) << "record " << number << " straddles two runs";
    }
    EXPECT_GE(straddles, 2);

    // $MFT's name lies in an extension record of its own; the record is 0.
    auto mft = s->byPath.find("$MFT");
    ASSERT_NE(mft, s->byPath.end());
    EXPECT_EQ(s->reader->entries[std::size_t(mft->second)].recordNumber, 0u);
    // One $MFT path only: the extension record holding its name must not list as a second $MFT.
    EXPECT_EQ(s->byPathAll.count("$MFT"), 1u) << "its extension record is no second $MFT";
    if (mode != ntfs::Mode::Deep) {
        EXPECT_EQ(mft->second, 0);
    }

    // Each line: record number, state, size, SHA-256, then the path to the end of the line, spaces
    // included.
    text = readWholeFile(fixture("ntfs-mft.files.txt"));
    std::istringstream lines(std::string(text.begin(), text.end()));
    int files = 0, deleted = 0;
    for (std::string line; std::getline(lines, line); ++files) {
        std::istringstream fields(line);
        NtfsFile file{};
        std::string state, sha, path;
        fields >> file.record >> state >> file.size >> sha;
        std::getline(fields >> std::ws, path);
        file.deleted = state == "deleted";
        // These pointers into path and sha stay valid only for this loop pass, which is all they
        // are used for.
        file.path = path.c_str();
        file.sha256 = sha.c_str();
        deleted += file.deleted;
        auto found = s->byPath.find(path);
        ASSERT_NE(found, s->byPath.end()) << path;
        const NtfsEntry& e = s->reader->entries[std::size_t(found->second)];
        EXPECT_EQ(e.recordNumber, std::uint64_t(file.record)) << path;
        if (mode != ntfs::Mode::Deep) {
            EXPECT_EQ(found->second, file.record) << path << ": its id is its record number";
        }
        EXPECT_EQ(e.deleted(), file.deleted) << path;
        // The data as a save writes it, hashed on the way (holes as zeros).
        Sha256 hash;
        const std::vector<std::uint8_t> zeros(64 * 1024, 0);
        // Data comes in chunks; a null pointer means a hole of length bytes, hashed as zeros 64
        // KiB at a time, e.g. 100 KiB as 64 then 36. Returning true asks for more.
        FileWriteResult result = s->reader->writeEntryData(found->second, [&](const std::uint8_t* data, std::uint64_t length) {
            for (std::uint64_t done = 0; !data && done < length; done += zeros.size())
                hash.update(zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done)));
            if (data) hash.update(data, static_cast<std::size_t>(length));
            return true;
        });
        // A deleted filler's clusters may hold the grown MFT now: it is
        // written as its runs give it (as icat does), reported damaged.
        if (!file.deleted) {
            EXPECT_EQ(result.outcome, FileOutcome::Ok) << path << ": " << result.reason;
        }
        // Size and hash are checked even for a damaged deleted file.
        EXPECT_EQ(result.bytes, std::uint64_t(file.size)) << path;
        EXPECT_EQ(hash.finishHex(), file.sha256) << path;
    }
    EXPECT_GT(files, 4000);
    EXPECT_GT(deleted, 100);
}

INSTANTIATE_TEST_SUITE_P(Modes, NtfsMftRuns,
                         ::testing::Values(ntfs::Mode::Standard, ntfs::Mode::Deep, ntfs::Mode::Advanced),
                         [](const auto& info) {
                             // Readable instance names for the three modes.
                             return info.param == ntfs::Mode::Standard ? "Standard"
                                    : info.param == ntfs::Mode::Deep   ? "Deep"
                                                                       : "Advanced";
                         });

INSTANTIATE_TEST_SUITE_P(Containers, NtfsCorpus,
                         ::testing::Values("dftt-7-ntfs-undel-fixed.vdi", "dftt-7-ntfs-undel-dynamic.vhd",
                                           "dftt-7-ntfs-undel.vmdk"),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// Passes each chunk position of a scan to a test's hook.
class ChunkHook final : public ProgressSink {
public:
    // Called on the scan's thread after last is stored.
    std::function<void(std::int64_t)> onPosition;
    // Starts at -1, so a wait for position 1 cannot pass before any position arrives.
    std::atomic<std::int64_t> last{-1};
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t position) override {
        last = position;
        if (onPosition) onPosition(position);
    }
    void setStatus(const std::string&) override {}
};

// A full scan sets the entry count; a stop must keep fewer, but more than one; a pause must hold
// the scan at its chunk until resumed, then finish with the full count.
TEST(NtfsCheckpoint, AStopPartWayEndsTheScanWithWhatWasFoundAndAPauseHoldsIt) {
    WizardState state;
    OpenedImage image = openImage(fixture("ntfs-features.vhd").string());
    ASSERT_TRUE(image.reader);
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress quiet;
    VolumeRecord volume = scanVolumes(*image.reader, state.totalSectors, {}, quiet).volumes.at(0);
    ChunkHook hook;
    std::size_t whole = 0;
    {
        ntfs reader(imagrex::Volume::of(*image.reader, volume), state.readerOptions(), hook);
        reader.scan(ntfs::Mode::Deep);
        // The reader is destroyed at the end of this block; the hook outlives all three readers.
        whole = reader.entries.size();
    }
    // Stopped once the second of the volume's four 10 MiB chunks is reached.
    {
        ntfs reader(imagrex::Volume::of(*image.reader, volume), state.readerOptions(), hook);
        hook.onPosition = [&](std::int64_t chunk) {
            // Stopping from the scan's own thread at position 2.
            if (chunk == 2) reader.checkpoint.requestStop();
        };
        reader.scan(ntfs::Mode::Deep);
        EXPECT_GT(reader.entries.size(), 1u) << "the records of the chunks read are kept";
        EXPECT_LT(reader.entries.size(), whole);
    }
    // Paused at the second chunk from the scan's own thread, resumed from here.
    {
        ntfs reader(imagrex::Volume::of(*image.reader, volume), state.readerOptions(), hook);
        hook.onPosition = [&](std::int64_t chunk) {
            if (chunk == 1) reader.checkpoint.pause();
        };
        // The scan runs on a worker so this thread can watch the pause and resume it.
        std::thread worker([&] { reader.scan(ntfs::Mode::Deep); });
        while (!reader.checkpoint.paused() || hook.last.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Extra time in which a scan that ignored the pause would have moved on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(hook.last.load(), 1) << "a paused scan goes no further";
        hook.onPosition = nullptr; // (the worker is held; nothing reads the hook meanwhile)
        reader.checkpoint.resume();
        worker.join();
        EXPECT_EQ(reader.entries.size(), whole) << "and finishes whole after resume";
    }
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// Both readers share one opened image; their results and the image's volumeBase must stay as if
// each were alone.
TEST(NtfsReaders, TwoReadersOfOneImageReadAtOnceWithoutMovingEachOther) {
    // A Standard and a Deep reader of the same volume of one opened image,
    // saving on two threads at once (the grain tables of a sparse VMDK).
    WizardState state;
    OpenedImage image = openImage(fixture("ntfs-basic.vmdk").string());
    ASSERT_TRUE(image.reader);
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress quiet;
    VolumeRecord volume = scanVolumes(*image.reader, state.totalSectors, {}, quiet).volumes.at(0);
    NullProgress progressA, progressB;
    ntfs standard(imagrex::Volume::of(*image.reader, volume), state.readerOptions(), progressA);
    ntfs deep(imagrex::Volume::of(*image.reader, volume), state.readerOptions(), progressB);
    standard.scan(ntfs::Mode::Standard);
    deep.scan(ntfs::Mode::Deep);
    // Checked after both scans, before any save.
    EXPECT_EQ(image.reader->volumeBase, 0u) << "no reader moves the image's shared base";
    auto hashesOf = [](ntfs& reader) {
        std::map<std::string, std::string> hashes;
        // Hashes every regular file under its path, skipping "." and the ORPHAN_ENTRY folder and
        // names starting with '$'.
        std::function<void(std::int64_t, const std::string&)> walk = [&](std::int64_t folder, const std::string& prefix) {
            for (std::int64_t child : reader.children(folder)) {
                const NtfsEntry& e = reader.entries[std::size_t(child)];
                if (e.isFolder()) {
                    if (e.name != "." && e.name != "ORPHAN_ENTRY") walk(child, prefix + e.name + "/");
                } else if (e.name.rfind("$", 0) != 0) {
                    Sha256 sha;
                    // Reads at most 4 MiB; a failed read is stored as "unreadable" so the two maps
                    // still differ.
                    auto bytes = reader.readEntryData(child, 4u << 20);
                    if (bytes) sha.update(bytes->data(), bytes->size());
                    hashes[prefix + e.name] = bytes ? sha.finishHex() : "unreadable";
                }
            }
        };
        // Five rounds keep both threads reading at once for longer; each round overwrites the same
        // keys.
        for (int round = 0; round < 5; ++round) walk(reader.rootIndex, "");
        return hashes;
    };
    std::map<std::string, std::string> fromStandard, fromDeep;
    // The Deep reader hashes on another thread while this one hashes with the Standard reader.
    std::thread other([&] { fromDeep = hashesOf(deep); });
    fromStandard = hashesOf(standard);
    other.join();
    EXPECT_EQ(fromStandard, fromDeep);
    // Only files both walks hashed are checked against the table; the size floor below keeps that
    // set from being empty.
    for (const NtfsFile& file : kBasicFiles) {
        if (fromStandard.count(file.path)) {
            EXPECT_EQ(fromStandard.at(file.path), file.sha256) << file.path;
        }
    }
    EXPECT_GT(fromStandard.size(), 25u);
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// Deleted files of ntfs-basic whose clusters a copy of the disk marks in use
// in $Bitmap, as if other files had been given them since.
class NtfsReusedClusters : public ::testing::Test {
protected:
    // The volume starts at sector 2048 of the disk, in bytes.
    static constexpr std::uint64_t kVolumeStart = 2048 * 512;
    static constexpr const char* kReused = "some of its clusters belong to other files now; the data there may not be its own";

    // Reads the whole disk into memory and the data runs of $Bitmap, which is expected at entry 6
    // and asserted so.
    void SetUp() override {
        original = scan("ntfs-basic.vhd", ntfs::Mode::Standard);
        ntfs& reader = *original->reader;
        disk.resize(static_cast<std::size_t>(original->state.totalSectors * 512));
        ASSERT_TRUE(original->image.reader->readAt(0, disk.data(), disk.size()));
        bitmapRuns = reader.readDataRuns(std::uint64_t(reader.entries[6].recordOffset), NtfsAttributeType::kData);
        ASSERT_EQ(reader.entries[6].name, "$Bitmap");
        ASSERT_FALSE(bitmapRuns.empty());
    }

    // The clusters the unnamed $DATA of a file names.
    std::vector<std::uint64_t> clustersOf(const std::string& path) const {
        const ntfs& reader = *original->reader;
        const NtfsEntry& e = reader.entries[std::size_t(original->byPath.at(path))];
        std::vector<std::uint64_t> clusters;
        for (const DataRun& run : reader.readDataRuns(std::uint64_t(e.recordOffset), NtfsAttributeType::kData))
            for (std::uint64_t c = 0; run.startCluster && c < run.clusterCount; ++c) clusters.push_back(*run.startCluster + c);
        return clusters;
    }

    // The disk byte of a cluster's bit in $Bitmap.
    std::size_t bitmapByte(std::uint64_t cluster) const {
        const std::uint64_t clusterBytes = original->reader->clusterBytes;
        std::uint64_t byte = cluster / 8;
        for (const DataRun& run : bitmapRuns) {
            if (byte < run.clusterCount * clusterBytes) return std::size_t(kVolumeStart + *run.startCluster * clusterBytes + byte);
            byte -= run.clusterCount * clusterBytes;
        }
        throw std::runtime_error("cluster past the bitmap");
    }
    // Bit cluster % 8 of that byte, lowest bit first.
    bool inUse(std::uint64_t cluster) const { return (disk[bitmapByte(cluster)] >> (cluster % 8)) & 1; }
    void mark(std::uint64_t cluster, bool used) {
        std::uint8_t& byte = disk[bitmapByte(cluster)];
        byte = std::uint8_t(used ? byte | (1u << (cluster % 8)) : byte & ~(1u << (cluster % 8)));
    }

    std::unique_ptr<Scanned> original;
    std::vector<std::uint8_t> disk;
    std::vector<DataRun> bitmapRuns;
    TempDir dir;
};

// Each case patches the in-memory disk, writes a copy, and restores it. Then in every mode, every
// listed file must save with its own size and hash, and only the files in damaged are reported
// Damaged with the reuse reason.
TEST_F(NtfsReusedClusters, ADeletedFileWithAClusterInUseIsWrittenAsItIsAndReportedDamaged) {
    ASSERT_EQ(clustersOf("Documents/old-draft.txt"), (std::vector<std::uint64_t>{4615, 4616})); // istat
    // The cluster marked in use: none, the file's first or last, or 4608, which
    // held the deleted Documents/draft-v1.txt whose record another file took.
    enum Pick { None, First, Last, OldDraft };
    struct Case {
        const char* what;
        const char* file;
        Pick pick;
        bool freeBootCluster; // the bitmap marks cluster 0 free: it is not this volume's
        bool zeroBootSectors; // both boot sectors zeroed
        std::set<std::string> damaged;
    };
    const Case cases[] = {
        {"nothing marked", nullptr, None, false, false, {}},
        {"first cluster", "Documents/old-draft.txt", First, false, false, {"Documents/old-draft.txt"}},
        {"last cluster, a deleted folder's file", "Old Projects/archive/notes-2019.txt", Last, false, false,
         {"Old Projects/archive/notes-2019.txt"}},
        {"a cluster of a larger file", "Pictures/deleted-photo.bmp", Last, false, false, {"Pictures/deleted-photo.bmp"}},
        {"a free cluster no listed file names", nullptr, OldDraft, false, false, {}},
        {"a bitmap that does not mark the boot sector's cluster", "Documents/old-draft.txt", First, true, false, {}},
        {"no boot sector", "Documents/old-draft.txt", First, false, true, {"Documents/old-draft.txt"}},
    };
    for (const Case& c : cases) {
        // Saved so every case starts from the unpatched fixture.
        std::vector<std::uint8_t> kept = disk;
        if (c.pick != None) {
            std::vector<std::uint64_t> own = c.file ? clustersOf(c.file) : std::vector<std::uint64_t>{4608};
            ASSERT_FALSE(own.empty()) << c.what;
            std::uint64_t cluster = c.pick == Last ? own.back() : own.front();
            // The cluster must start free, so marking it is a real change.
            ASSERT_FALSE(inUse(cluster)) << c.what << ": free on the fixture";
            mark(cluster, true);
        }
        // Cluster 0 holds the boot sector, so a bitmap with it free is taken as not matching this
        // volume and reports nothing damaged.
        if (c.freeBootCluster) mark(0, false);
        if (c.zeroBootSectors) {
            // Zeroes the volume's first sector and the disk's last 512 bytes.
            std::fill_n(disk.begin() + kVolumeStart, 512, 0);
            std::fill_n(disk.end() - 512, 512, 0);
        }
        const std::filesystem::path copy = dir / "patched.img";
        writeWholeFile(copy, disk);
        // Restores the fixture bytes once the patched copy is on disk.
        disk = kept;
        for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep, ntfs::Mode::Advanced}) {
            SCOPED_TRACE(std::string(c.what) + (mode == ntfs::Mode::Deep ? " (Deep)" : mode == ntfs::Mode::Advanced ? " (Advanced)" : ""));
            auto s = scanFile(copy, mode);
            int n = 0;
            // Every file, live or deleted: only the ones named come out damaged, and
            // they too hold the bytes their clusters hold (here still their own).
            for (const NtfsFile& file : kBasicFiles) {
                auto found = s->byPath.find(file.path);
                ASSERT_NE(found, s->byPath.end()) << file.path;
                const std::filesystem::path out = dir / std::to_string(n++);
                FileWriteResult saved = saveEntryAs(*s->reader, found->second, out);
                // Damaged files still hold their own bytes here, so the size and hash checks below
                // apply to them too.
                if (c.damaged.count(file.path)) {
                    EXPECT_EQ(saved.outcome, FileOutcome::Damaged) << file.path;
                    EXPECT_EQ(saved.reason, kReused) << file.path;
                } else {
                    EXPECT_EQ(saved.outcome, FileOutcome::Ok) << file.path << ": " << saved.reason;
                }
                EXPECT_EQ(saved.bytes, std::uint64_t(file.size)) << file.path;
                EXPECT_EQ(sha256OfFile(out.string()), file.sha256) << file.path;
                // Removes each output once checked, so one temporary directory serves every case
                // and mode.
                std::filesystem::remove(out);
            }
        }
    }
}

} // namespace
} // namespace imagrex::test
