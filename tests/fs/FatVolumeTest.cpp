// Small FAT volumes built in memory, read through the file-system registry
// as the front ends read them: the folder tree, names, hostile FATs and
// folders, and the data of saved files.

#include "fs/FatTestVolume.h"

#include "browse/BrowseOperations.h"
#include "core/VolumeRecord.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/fat/Fat32Class.h"
#include "fs/fat/FatView.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace imagrex::test {
namespace {

// Keeps only the status texts a reader reports, in order, so a test can compare the exact messages
// of a scan.
class StatusLog final : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    std::vector<std::string> statuses;
};

// A volume opened and scanned as the command line does it.
struct Opened {
    // Members are destroyed in reverse order, so the view and image go before the temporary folder
    // that holds their disk file.
    TempDir dir;
    WizardState state;
    OpenedImage image;
    StatusLog progress;
    std::unique_ptr<FileSystemView> view;
    bool scanned = false;

    // Path -> entry of everything below the root ("dir/" before a folder's children).
    std::map<std::string, FileSystemView::Entry> entries() {
        std::map<std::string, FileSystemView::Entry> all;
        // Enter is returned for every step, so folders are walked all the way down. emplace keeps
        // the first entry when a path repeats.
        walkEntries(*view, view->topLevel(), "", [&](const WalkStep& step) {
            all.emplace(step.path, step.entry);
            return WalkChoice::Enter;
        });
        return all;
    }
    // Every path with its kind and state: "d " or "f ", then "* " when deleted.
    std::vector<std::string> listing() {
        std::vector<std::string> lines;
        // Lines follow the walk's order, and tests compare that order exactly.
        walkEntries(*view, view->topLevel(), "", [&](const WalkStep& step) {
            lines.push_back(std::string(view->isFolder(step.entry) ? "d " : "f ") + (view->isDeleted(step.entry) ? "* " : "") +
                            step.path);
            return WalkChoice::Enter;
        });
        return lines;
    }
    // A null pointer from writeData stands for n bytes with nothing to read, kept here as zeros.
    // The outcome must match expected, and the reported byte count must equal what arrived.
    std::vector<std::uint8_t> data(FileSystemView::Entry entry, FileOutcome expected = FileOutcome::Ok) {
        std::vector<std::uint8_t> bytes;
        FileWriteResult r = view->writeData(entry, [&](const std::uint8_t* p, std::uint64_t n) {
            if (p) bytes.insert(bytes.end(), p, p + n);
            else bytes.resize(bytes.size() + n, 0);
            return true;
        });
        EXPECT_EQ(r.outcome, expected) << r.reason;
        EXPECT_EQ(r.bytes, bytes.size());
        return bytes;
    }
};

// Writes the volume to a VHD in a fresh temporary folder, opens it, and builds a record whose
// file-system text is listedAs and whose size text is sizeText. A failed open or a refusal throws
// and ends the test; a failed scan only shows in scanned. formatted goes into driveFormatted.
std::unique_ptr<Opened> open(const FatTestVolume& volume, const char* listedAs = "FAT16", std::uint8_t formatted = 0,
                             const char* sizeText = "1") {
    auto o = std::make_unique<Opened>();
    o->state.driveFormatted = formatted;
    o->image = openImage(volume.writeVhd(o->dir).string());
    if (!o->image.reader) throw std::runtime_error(o->image.message);
    VolumeRecord record{listedAs, "0", sizeText, 0};
    OpenedFileSystem opened = openFileSystem(o->state.readerOptions(), *o->image.reader, record, RecoveryMode::Standard, o->progress);
    if (!opened.view) throw std::runtime_error(opened.refusal);
    o->view = std::move(opened.view);
    o->scanned = o->view->scan();
    return o;
}

// seed + i * 7 repeats every 256 bytes, but i / 251 moves on by at least one between positions
// 256, 512 or 1024 apart. A cluster read from the wrong place therefore fails the comparison.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

using V = FatTestVolume;

// The same FAT16 volume read as "fat" gives Fat16 with four statuses in order, while the FAT32
// reader fails the scan with one status. A FAT32 volume given to the FAT12/16 reader fails in the
// same way.
TEST(FatVolume, ScanSaysWhatItDoesInOrderAndRefusesTheOtherKind) {
    V::Layout layout;
    V volume(layout);
    volume.writeSlots(0, 0, {V::shortSlot("A       TXT", 0x20, 0, 0)});
    auto fat16 = open(volume, "fat");
    ASSERT_TRUE(fat16->scanned);
    EXPECT_EQ(fat16->view->kind(), FileSystemKind::Fat16);
    EXPECT_EQ(fat16->progress.statuses,
              (std::vector<std::string>{"Finding Fat16 File And Directory entries recursively....", "maintaining tree Structure in vector...",
                                        "Creating Tree Structure....", "Tree Structure Created."}));
    auto asFat32 = open(volume, "FAT32");
    EXPECT_FALSE(asFat32->scanned);
    EXPECT_EQ(asFat32->progress.statuses, std::vector<std::string>{"Selected Drive is not in Fat32 Format"});

    // The layout is reused. A count-based rule would call 50 clusters FAT12, yet width 32 leaves
    // the FAT16 sizes zero and the volume reads as FAT32.
    layout.width = 32;
    layout.clusters = 50;
    V fat32(layout);
    auto asFat16 = open(fat32, "FAT12");
    EXPECT_FALSE(asFat16->scanned);
    EXPECT_EQ(asFat16->progress.statuses, std::vector<std::string>{"Selected Drive is not in Fat16 Format"});
    auto read32 = open(fat32, "FAT32");
    EXPECT_TRUE(read32->scanned);
    EXPECT_EQ(read32->view->kind(), FileSystemKind::Fat32) << "not NTFS: the recycle bin keeps its files in its own folder";
    EXPECT_TRUE(read32->view->topLevel().empty()) << "an empty volume is a volume";
}

TEST(FatVolume, FoldersFilesAndLabelsByTheirAttributes) {
    // Each width gets a cluster count in range for it, 1000 for FAT12 and 4200 for FAT16, while
    // FAT32 is marked by the zero FAT16 size.
    for (int width : {12, 16, 32}) {
        V::Layout layout;
        layout.width = width;
        layout.clusters = width == 12 ? 1000 : width == 16 ? 4200 : 200;
        V volume(layout);
        // Attributes: 0x08 label, 0x10 folder, 0x31 folder with read-only and archive, 0x20
        // archive, 0x27 read-only, hidden, system and archive, 0x00 none. The expected listing
        // shows folders by the 0x10 bit alone.
        volume.writeSlots(0, 0,
                          {V::shortSlot("LABEL      ", 0x08, 0, 0), V::shortSlot("DIR        ", 0x10, 5, 0),
                           V::shortSlot("ODDDIR     ", 0x31, 6, 0), V::shortSlot("PLAIN   TXT", 0x20, 0, 0),
                           V::shortSlot("SYSTEM  BIN", 0x27, 0, 0), V::shortSlot("NOBITS     ", 0x00, 0, 0)});
        volume.chain({5});
        volume.chain({6});
        // Both folders are one-cluster chains that begin with "." and "..", so ODDDIR's file goes
        // at slot 2, after them.
        volume.writeSlots(5, 0, V::dotSlots(5, 0));
        volume.writeSlots(6, 0, V::dotSlots(6, 0));
        volume.writeSlots(6, 2, {V::shortSlot("INNER   TXT", 0x20, 0, 0)});
        auto o = open(volume, width == 32 ? "FAT32" : width == 16 ? "FAT16" : "FAT12");
        ASSERT_TRUE(o->scanned) << width;
        EXPECT_EQ(o->listing(), (std::vector<std::string>{"d /DIR", "d /ODDDIR", "f /ODDDIR/INNER.TXT", "f /PLAIN.TXT",
                                                          "f /SYSTEM.BIN", "f /NOBITS"}))
            << width << ": the label is neither file nor folder; \".\" and \"..\" are not listed";
        // Every entry that is not a folder, including NOBITS with no attributes, counts as a
        // written file.
        for (auto& [path, entry] : o->entries())
            EXPECT_EQ(o->view->isWrittenFile(entry), !o->view->isFolder(entry)) << path;
    }
}

TEST(FatVolume, LongNamesShortNamesAndDeletedNames) {
    V volume(V::Layout{});
    // Clusters and sizes here are never read; this test only checks names.
    auto quarterly = V::shortSlot("QUARTE~1DOC", 0x20, 10, 5);
    auto gone = V::shortSlot("REPORT~1TXT", 0x20, 11, 5);
    // The long-name checksum is taken while gone still starts with 'R'. Setting 0xE5 afterwards
    // makes the short slot deleted, and the reader must still give the long name.
    auto goneSlots = V::deleted(V::longNameSlots(u"Report of last year.txt", gone));
    gone[0] = 0xE5;
    auto plainGone = V::shortSlot("\xE5" "EST    TXT", 0x20, 12, 5);
    std::vector<std::vector<std::uint8_t>> root = V::longNameSlots(u"Quarterly report.docx", quarterly);
    root.push_back(quarterly);
    root.insert(root.end(), goneSlots.begin(), goneSlots.end());
    root.push_back(gone);
    root.push_back(plainGone);
    // Case flags 0x18 ask for both the base name and the extension in lower case, so it lists as
    // readme.txt.
    root.push_back(V::shortSlot("README  TXT", 0x20, 13, 5, 0x18));
    root.push_back(V::shortSlot("CAF\x82    TXT", 0x20, 14, 5));
    // Long-name slots of another short name: the short name stands.
    auto broken = V::shortSlot("BROKEN~1TXT", 0x20, 15, 5);
    // The foreign slots sit right before broken, as a real long name would; only the checksum,
    // taken from ELSEWH~1TXT, differs.
    auto foreign = V::longNameSlots(u"A name that belongs elsewhere.txt", V::shortSlot("ELSEWH~1TXT", 0x20, 0, 0));
    root.insert(root.end(), foreign.begin(), foreign.end());
    root.push_back(broken);
    volume.writeSlots(0, 0, root);
    auto o = open(volume);
    EXPECT_EQ(o->listing(), (std::vector<std::string>{"f /Quarterly report.docx", "f * /Report of last year.txt",
                                                      "f * /\xEF\xBF\xA5" "EST.TXT", "f /readme.txt", "f /CAF\xC3\xA9.TXT",
                                                      "f /BROKEN~1.TXT"}));
}

TEST(FatVolume, FilesAlongTheirChainsAndFreedChainsFromConsecutiveClusters) {
    V::Layout layout;
    layout.sectorsPerCluster = 2; // 1 KiB clusters
    V volume(layout);
    // 3000 and 2500 bytes each need three 1 KiB clusters, and tail fills exactly one.
    const auto fragmented = pattern(3000, 1), freed = pattern(2500, 2), tail = pattern(1024, 3);
    // Fragmented: clusters 10, 11, 40.
    volume.writeAt(volume.clusterOffset(10), {fragmented.begin(), fragmented.begin() + 2048});
    // The last 952 bytes of fragmented land in cluster 40. Cluster 12 stays zero, which the
    // formatted read below relies on.
    volume.writeAt(volume.clusterOffset(40), {fragmented.begin() + 2048, fragmented.end()});
    volume.chain({10, 11, 40});
    // Deleted, its chain freed: clusters 20, 21, 22 still hold it.
    volume.writeAt(volume.clusterOffset(20), freed);
    // A live file whose chain ends one cluster early: the rest is zeros, and it says so.
    volume.writeAt(volume.clusterOffset(30), tail);
    volume.chain({30});
    // FREED's slot starts with 0xE5 and its FAT entries are zero, so its data comes from clusters
    // 20 to 22 in order. NOWHERE starts at cluster 60000, beyond the volume's 4200 clusters.
    volume.writeSlots(0, 0,
                      {V::shortSlot("FRAG    BIN", 0x20, 10, 3000), V::shortSlot("\xE5" "REED   BIN", 0x20, 20, 2500),
                       V::shortSlot("SHORT   BIN", 0x20, 30, 2048), V::shortSlot("EMPTY   BIN", 0x20, 0, 0),
                       V::shortSlot("NOWHERE BIN", 0x20, 60000, 100)});
    auto o = open(volume);
    auto e = o->entries();
    EXPECT_EQ(o->data(e.at("/FRAG.BIN")), fragmented);
    EXPECT_EQ(o->data(e.at("/\xEF\xBF\xA5REED.BIN")), freed);
    std::vector<std::uint8_t> shortened = tail;
    shortened.resize(2048, 0);
    // SHORT claims 2048 bytes but has one cluster of chain, so it gives 1024 real bytes, 1024
    // zeros, and Damaged.
    EXPECT_EQ(o->data(e.at("/SHORT.BIN"), FileOutcome::Damaged), shortened);
    EXPECT_TRUE(o->data(e.at("/EMPTY.BIN")).empty());
    // None of NOWHERE can be read, so all 100 bytes come back as zeros with Damaged.
    EXPECT_EQ(o->data(e.at("/NOWHERE.BIN"), FileOutcome::Damaged), std::vector<std::uint8_t>(100, 0));

    // Formatted: the FAT is not asked; the fragmented file reads from 10, 11, 12.
    auto formatted = open(volume, "FAT16", 1);
    auto f = formatted->entries();
    auto consecutive = formatted->data(f.at("/FRAG.BIN"));
    EXPECT_TRUE(std::equal(consecutive.begin(), consecutive.begin() + 2048, fragmented.begin()));
    // The last 3000 - 2048 = 952 bytes come from cluster 12, which holds zeros.
    EXPECT_EQ(std::vector<std::uint8_t>(consecutive.begin() + 2048, consecutive.end()), std::vector<std::uint8_t>(952, 0));
}

TEST(FatVolume, HostileFatsEndChainsWithoutHangingOrLeavingTheVolume) {
    V::Layout layout;
    layout.width = 32;
    // A FAT32 volume with 100 clusters of 512 bytes; the chains below loop back, leave the cluster
    // range, or carry top bits.
    layout.clusters = 100;
    V volume(layout);
    volume.fillCluster(10, 'a');
    volume.fillCluster(11, 'b');
    volume.setFat(10, 11);
    volume.setFat(11, 10); // a loop
    volume.fillCluster(20, 'c');
    volume.setFat(20, 0x0ABCDEF0); // out of range
    volume.fillCluster(30, 'd');
    volume.setFat(30, 0xF0000000 | 31); // the top bits do not count: 30 -> 31
    volume.fillCluster(31, 'e');
    // 0xFFFFFFF8 with its top four bits dropped is an end mark, so MASKED ends after cluster 31.
    volume.setFat(31, 0xFFFFFFF8);
    volume.writeSlots(0, 0,
                      {V::shortSlot("LOOP    BIN", 0x20, 10, 512 * 5), V::shortSlot("RANGE   BIN", 0x20, 20, 1024),
                       V::shortSlot("MASKED  BIN", 0x20, 30, 1024)});
    auto o = open(volume, "FAT32");
    auto e = o->entries();
    // The time bound fails the test if the loop is walked round and round instead of stopping.
    auto start = std::chrono::steady_clock::now();
    auto loop = o->data(e.at("/LOOP.BIN"), FileOutcome::Damaged);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // LOOP claims five clusters. Clusters 10 and 11 are read once each, and the remaining 3 * 512
    // bytes are zeros.
    std::vector<std::uint8_t> expected(512, 'a');
    expected.resize(1024, 'b');
    expected.resize(512 * 5, 0);
    EXPECT_EQ(loop, expected) << "the loop is not followed round again";
    // RANGE reads cluster 20 and stops at the out-of-range next cluster, giving 512 'c' bytes and
    // 512 zeros.
    expected.assign(512, 'c');
    expected.resize(1024, 0);
    EXPECT_EQ(o->data(e.at("/RANGE.BIN"), FileOutcome::Damaged), expected);
    expected.assign(512, 'd');
    expected.resize(1024, 'e');
    EXPECT_EQ(o->data(e.at("/MASKED.BIN")), expected);
}

TEST(FatVolume, AFat32ThatKeepsOneFatReadsThatOne) {
    V::Layout layout;
    layout.width = 32;
    layout.clusters = 100;
    V volume(layout);
    const auto content = pattern(1536, 5);
    volume.writeAt(volume.clusterOffset(10), content);
    volume.chain({10, 11, 12});
    // onlyCopy 0 frees entry 11 in the first FAT alone. In copy 0 the chain stops after cluster
    // 11, while copy 1 still runs 10, 11, 12.
    volume.setFat(11, 0, 0); // the first FAT is stale: its chain ends early
    volume.writeSlots(0, 0, {V::shortSlot("DATA    BIN", 0x20, 10, 1536)});
    auto mirrored = open(volume, "FAT32");
    // With the extended flags at zero, the stale first FAT is read and the file comes back
    // Damaged.
    mirrored->data(mirrored->entries().at("/DATA.BIN"), FileOutcome::Damaged);
    volume.writeAt(FatBootSector::kExtendedFlags, {0x81, 0x00}); // no mirroring; FAT 1 is the one in use
    auto second = open(volume, "FAT32");
    EXPECT_EQ(second->data(second->entries().at("/DATA.BIN")), content);
}

TEST(FatVolume, FoldersThatContainThemselvesOrLoopAreListedOnce) {
    V::Layout layout;
    layout.width = 32;
    layout.clusters = 100;
    layout.rootCluster = 7; // the root need not start at cluster 2
    V volume(layout);
    // /A (cluster 10) holds itself, the root, and B (11), whose chain loops 11 -> 12 -> 11.
    volume.writeSlots(0, 0, {V::shortSlot("A          ", 0x10, 10, 0), V::shortSlot("F       TXT", 0x20, 0, 0)});
    volume.chain({10});
    volume.writeSlots(10, 0, V::dotSlots(10, 0));
    // SELF points back at A's own cluster and ROOT at root cluster 7. Both are listed as folders,
    // but the listing shows nothing below them.
    volume.writeSlots(10, 2,
                      {V::shortSlot("SELF       ", 0x10, 10, 0), V::shortSlot("ROOT       ", 0x10, 7, 0),
                       V::shortSlot("B          ", 0x10, 11, 0)});
    // B's chain runs 11 -> 12 -> 11, so reading its directory must stop after cluster 12.
    volume.setFat(11, 12);
    volume.setFat(12, 11);
    volume.writeSlots(11, 0, V::dotSlots(11, 10));
    // Cluster 11 is full of files, so the folder goes on in 12.
    std::vector<std::vector<std::uint8_t>> names;
    for (int i = 0; i < 14; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "FILE%02d  TXT", i);
        names.push_back(V::shortSlot(name, 0x20, 0, 0));
    }
    // Slots 2 to 15 hold the 14 files, so 16 slots of 32 bytes fill all 512 bytes of cluster 11.
    volume.writeSlots(11, 2, names);
    // AGAIN points back at B's first cluster; it is listed but adds no children.
    volume.writeSlots(12, 0, {V::shortSlot("LAST    TXT", 0x20, 0, 0), V::shortSlot("AGAIN      ", 0x10, 11, 0)});
    auto o = open(volume, "FAT32");
    ASSERT_TRUE(o->scanned);
    auto listing = o->listing();
    // The count is 2 in the root (A, F), 3 in A, and 16 in B (14 files, LAST, AGAIN). The files
    // are at indices 4 to 17, LAST at 18, AGAIN at 19, and F.TXT comes at 20, after A's subtree.
    EXPECT_EQ(listing.size(), 2u + 3 + 14 + 2) << ::testing::PrintToString(listing);
    EXPECT_EQ(listing[0], "d /A");
    EXPECT_EQ(listing[1], "d /A/SELF");
    EXPECT_EQ(listing[2], "d /A/ROOT");
    EXPECT_EQ(listing[3], "d /A/B");
    EXPECT_EQ(listing[4], "f /A/B/FILE00.TXT");
    EXPECT_EQ(listing[18], "f /A/B/LAST.TXT");
    EXPECT_EQ(listing[19], "d /A/B/AGAIN");
    EXPECT_EQ(listing[20], "f /F.TXT");
}

TEST(FatVolume, ADeletedFolderAndItsLiveSuccessorShareOneRecord) {
    V volume(V::Layout{});
    // A folder renamed in place: the old entry deleted, the new one live, both at cluster 10.
    auto oldName = V::shortSlot("\xE5" "LD        ", 0x10, 10, 0);
    auto newName = V::shortSlot("NEW        ", 0x10, 10, 0);
    // A deleted folder whose cluster now holds a file's data: listed, without children.
    auto reused = V::shortSlot("\xE5" "EUSED     ", 0x10, 20, 0);
    // A deleted folder still intact in its freed cluster: its files are listed, as deleted.
    auto intact = V::shortSlot("\xE5" "NTACT     ", 0x10, 30, 0);
    // OLD comes first in the root, yet the listing names only NEW for cluster 10.
    volume.writeSlots(0, 0, {oldName, newName, reused, intact});
    volume.chain({10});
    volume.writeSlots(10, 0, V::dotSlots(10, 0));
    volume.writeSlots(10, 2, {V::shortSlot("KEPT    TXT", 0x20, 0, 0)});
    volume.fillCluster(20, 'x');
    // Cluster 20 holds 'x' bytes and a live chain; REUSED is expected to have no children.
    volume.chain({20});
    // Cluster 30 has no chain but keeps its slots, so INTACT and INSIDE are both listed as
    // deleted.
    volume.writeSlots(30, 0, V::dotSlots(30, 0));
    volume.writeSlots(30, 2, {V::shortSlot("INSIDE  TXT", 0x20, 0, 0)});
    auto o = open(volume);
    EXPECT_EQ(o->listing(), (std::vector<std::string>{"d /NEW", "f /NEW/KEPT.TXT", "d * /\xEF\xBF\xA5" "EUSED",
                                                      "d * /\xEF\xBF\xA5NTACT", "f * /\xEF\xBF\xA5NTACT/INSIDE.TXT"}));
}

TEST(FatVolume, FourKibSectorsAndLargeClusters) {
    // Cluster sizes of 4 KiB, 64 KiB and 256 KiB at 4096-byte sectors. Eight reserved sectors put
    // the FAT at byte 32768.
    for (std::uint32_t perCluster : {1u, 16u, 64u}) {
        V::Layout layout;
        layout.width = 32;
        layout.bytesPerSector = 4096;
        layout.sectorsPerCluster = perCluster;
        layout.clusters = 20;
        layout.reserved = 8;
        V volume(layout);
        const std::uint32_t cluster = volume.clusterBytes();
        // Two full clusters plus 100 bytes of a third, so all three clusters of the chain 5, 6, 7
        // are read.
        const auto content = pattern(cluster * 2 + 100, 9);
        volume.writeAt(volume.clusterOffset(5), content);
        volume.chain({5, 6, 7});
        volume.writeSlots(0, 0, {V::shortSlot("BIG     BIN", 0x20, 5, static_cast<std::uint32_t>(content.size()))});
        auto o = open(volume, "FAT32");
        ASSERT_TRUE(o->scanned) << cluster;
        EXPECT_EQ(o->data(o->entries().at("/BIG.BIN")), content) << cluster;
    }
}

TEST(FatVolume, VolumeSizeFromTheBootSectorNotTheListedMegabytes) {
    V::Layout layout;
    layout.clusters = 6000; // 3 MiB of clusters
    V volume(layout);
    const auto content = pattern(1000, 4);
    // Cluster 5900 lies nearly 3 MiB into the volume, far past the listed 1 MB, so the read shows
    // that the boot sector's size is what counts.
    volume.writeAt(volume.clusterOffset(5900), content);
    volume.chain({5900, 5901});
    volume.writeSlots(0, 0, {V::shortSlot("FAR     BIN", 0x20, 5900, 1000)});
    auto o = open(volume, "FAT16", 0, "1   MB");
    EXPECT_EQ(o->data(o->entries().at("/FAR.BIN")), content);
}

TEST(FatVolume, SavedFilesGetTheirLocalTimesAndRecycleBinNames) {
    // UTC makes local time equal UTC, so the saved file times below do not depend on the machine.
    ScopedEnvironment utc("TZ", "UTC");
    tzset();
    V volume(V::Layout{});
    // 0x16 is folder, system and hidden. The 11-byte name lists as $RECYCLE.BIN once it is split
    // into 8 and 3.
    volume.writeSlots(0, 0, {V::shortSlot("$RECYCLEBIN", 0x16, 10, 0), V::shortSlot("NOTE    TXT", 0x20, 11, 5)});
    volume.chain({10});
    volume.chain({11});
    volume.writeAt(volume.clusterOffset(11), {'h', 'e', 'l', 'l', 'o'});
    // "$I" record: version 1, size, deletion time, then the UTF-16 path.
    std::vector<std::uint8_t> record(24, 0);
    record[0] = 1;
    // Each path character is stored as its low byte followed by a zero, and two zero bytes end the
    // path.
    for (char16_t c : std::u16string(u"C:\\Users\\me\\Letter.docx")) record.push_back(std::uint8_t(c)), record.push_back(0);
    record.push_back(0), record.push_back(0);
    volume.writeAt(volume.clusterOffset(12), record);
    volume.chain({12});
    volume.writeAt(volume.clusterOffset(13), {'d', 'o', 'c'});
    volume.chain({13});
    volume.writeSlots(10, 0, V::dotSlots(10, 0));
    // $IAB12 holds the record and $RAB12 the data. The expected listing shows $RAB12.DOC under the
    // file name taken from the record.
    volume.writeSlots(10, 2,
                      {V::shortSlot("$IAB12  DOC", 0x20, 12, static_cast<std::uint32_t>(record.size())),
                       V::shortSlot("$RAB12  DOC", 0x20, 13, 3)});
    auto o = open(volume);
    // One name is restored: $RAB12.DOC becomes Letter.docx.
    EXPECT_EQ(restoreRecycleBinNames(*o->view), 1u);
    EXPECT_EQ(o->listing(), (std::vector<std::string>{"d /$RECYCLE.BIN", "f /$RECYCLE.BIN/$IAB12.DOC",
                                                      "f /$RECYCLE.BIN/Letter.docx", "f /NOTE.TXT"}));
    TempDir out;
    NullProgress progress;
    RecoveryWriter writer(*o->view, progress);
    SaveSummary saved = writer.saveEntries(o->view->topLevel(), out.path().string(), "");
    // Three saved files: $IAB12.DOC, Letter.docx and NOTE.TXT.
    EXPECT_EQ(saved.ok, 3u);
    EXPECT_EQ(readWholeFile(out / "$RECYCLE.BIN/Letter.docx"), (std::vector<std::uint8_t>{'d', 'o', 'c'}));
    struct stat st{};
    ASSERT_EQ(::stat((out / "NOTE.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1483272000) << "2017-01-01 12:00 taken as local time (UTC here)";
    EXPECT_EQ(st.st_atim.tv_sec, 1483228800) << "the access date at midnight";
    auto texts = o->view->texts(o->entries().at("/NOTE.TXT"));
    EXPECT_EQ(texts.modified, "01/01/2017  12:00 PM");
    // The access field has no time of day, so its text is the date followed by a trailing space.
    EXPECT_EQ(texts.accessed, "01/01/2017 ");
    EXPECT_EQ(texts.modifiedUtc, "2017-01-01T12:00:00Z");
    EXPECT_EQ(texts.size, "5 Bytes");
    // Attribute 0x20, archive alone, shows as "-A".
    EXPECT_EQ(texts.attributes, "-A");
    tzset();
}

TEST(FatVolume, AStopEndsTheScanPromptlyWithWhatWasFound) {
    V::Layout layout;
    layout.width = 32;
    layout.clusters = 3000;
    V volume(layout);
    // A chain of 2500 nested folders: each is parsed on its own.
    for (std::uint32_t c = 10; c < 2510; ++c) {
        volume.chain({c});
        volume.writeSlots(c, 0, V::dotSlots(c, c - 1));
        // Each folder c holds SUB pointing at c + 1. The last one, in cluster 2509, points at
        // 2510, which holds no slots.
        volume.writeSlots(c, 2, {V::shortSlot("SUB        ", 0x10, c + 1, 0)});
    }
    volume.writeSlots(0, 0, {V::shortSlot("SUB        ", 0x10, 10, 0)});
    TempDir dir;
    WizardState state;
    OpenedImage image = openImage(volume.writeVhd(dir).string());
    ASSERT_TRUE(image.reader);
    NullProgress progress;
    // Fat32Class is used directly, not through openFileSystem, so its stopRequested flag can be
    // set around collectEntries and its records counted.
    Fat32Class reader(Volume::of(*image.reader, VolumeRecord{"FAT32", "0", "2", 0}), state.readerOptions(), progress);
    ASSERT_TRUE(reader.checkBootSector());
    // The root is the single cluster that the constructor ended.
    EXPECT_EQ(reader.countRootClusters(), 1u);
    reader.stopRequested = true;
    reader.collectEntries();
    // A stop set before collecting leaves at most the root's few records.
    EXPECT_LT(reader.records.size(), 10u) << "the root's entries, and no folder below";
    reader.stopRequested = false;
    reader.collectEntries();
    // The count is 2501 SUB entries, one in the root and one in each of the 2500 folders, plus one
    // more record.
    EXPECT_EQ(reader.records.size(), 1u + 2501) << "a folder nested 2500 deep is no trouble without recursion";
}

// A stop during a save leaves what was written and says so; a stop that
// comes with the last piece leaves the file whole.
TEST(FatVolume, AStoppedSaveSaysSoUnlessTheFileIsWhole) {
    // 11000 clusters of 512 bytes give kBytes = 5632000, chained from cluster 10 to 11009.
    constexpr std::uint64_t kBytes = 11000u * 512; // more than one block of a copy
    V::Layout layout;
    layout.width = 32;
    layout.clusters = 12000;
    V volume(layout);
    std::vector<std::uint32_t> clusters;
    for (std::uint32_t c = 10; c < 11010; ++c) clusters.push_back(c);
    volume.chain(clusters);
    volume.writeSlots(0, 0, {V::shortSlot("LARGE   BIN", 0x20, 10, kBytes)});
    for (const bool atTheEnd : {false, true}) {
        SCOPED_TRACE(atTheEnd ? "stop with the last piece" : "stop after the first block");
        auto o = open(volume, "FAT32");
        std::uint64_t written = 0;
        FileWriteResult r = o->view->writeData(o->entries().at("/LARGE.BIN"), [&](const std::uint8_t*, std::uint64_t n) {
            written += n;
            // Without atTheEnd the stop is requested with the first piece; with it, the stop comes
            // only once written reaches kBytes, after the last piece has arrived.
            if (!atTheEnd || written == kBytes) o->view->checkpoint().requestStop();
            return true;
        });
        EXPECT_EQ(r.bytes, written);
        if (atTheEnd) {
            EXPECT_EQ(r.outcome, FileOutcome::Ok) << r.reason;
            EXPECT_EQ(written, kBytes);
        } else {
            EXPECT_EQ(r.outcome, FileOutcome::Damaged);
            EXPECT_EQ(r.reason, "stopped before the end of the file");
            EXPECT_LT(written, kBytes);
        }
    }
}

} // namespace
} // namespace imagrex::test
