/*
 * Checks the HFS+ reader end to end against fixture disk images. Each test opens an image, finds
 * or is given its HFS+ volume, opens a view in Standard or Deep mode and scans it. It then
 * compares a sorted "KIND STATE SHA256 PATH" listing with the fixture's expected text, or saves
 * files and checks their outcomes. The DamagedVolume fixture copies the patched volume's first 2
 * MiB into memory and lets each test corrupt header, B-tree or bitmap bytes; every scan reads a
 * freshly written disk, so it sees only that test's damage. Further tests compare a third-party
 * image with a Sleuth Kit listing and drive the reader's tree linking on hand-built records over
 * an empty disk.
 */
#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/hfsplus/HfsPlusView.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace imagrex::test {
namespace {

// Keeps the status texts a scan sets.
class StatusLog final : public ProgressSink {
public:
    // Range and position updates are dropped; only the status texts matter to the tests.
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string& text) override { texts.push_back(text); }
    // Matches a whole text exactly against every status recorded so far, in any order; a status
    // that only contains the given text does not count.
    bool said(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
    std::vector<std::string> texts;
};

// Holds everything a scan needs in one heap object. The reader and the progress sink are passed to
// openFileSystem by reference, so keeping them here keeps their addresses fixed while the view
// exists.
struct Scanned {
    WizardState state;
    OpenedImage image;
    StatusLog progress;
    std::unique_ptr<FileSystemView> view;
    // False when the view was opened but scan() failed; the damaged-volume tests read this instead
    // of expecting a null result.
    bool scanned = false;
};

// Opens an image and its HFS+ volume (the only one, or the one at start) in a mode and scans it.
std::unique_ptr<Scanned> scanImage(const std::filesystem::path& path, RecoveryMode mode, bool gpt = false,
                                   std::optional<VolumeRecord> given = std::nullopt) {
    auto s = std::make_unique<Scanned>();
    s->image = openImage(path.string());
    // A null result means the image, the volume or the view could not be opened. A view whose scan
    // fails is still returned, with scanned left false.
    if (!s->image.reader) return nullptr;
    // Counts whole sectors only: a trailing partial sector is dropped by the integer division.
    s->state.totalSectors = s->image.reader->diskBytes() / kSectorSize;
    VolumeRecord volume;
    // A given volume skips the partition scan, which lets crafted disks with the volume at byte 0
    // be read directly.
    if (given) {
        volume = *given;
    } else {
        VolumeScanOptions options;
        options.gpt = gpt;
        std::vector<VolumeRecord> volumes = scanVolumes(*s->image.reader, s->state.totalSectors, options, s->progress).volumes;
        // Refuses images with no volume, several volumes or a non-HFS+ volume, so a test cannot
        // check the wrong one.
        if (volumes.size() != 1 || volumes[0].fileSystem != "HFS+") return nullptr;
        volume = volumes[0];
    }
    OpenedFileSystem opened = openFileSystem(s->state.readerOptions(), *s->image.reader, volume, mode, s->progress);
    if (!opened.view) return nullptr;
    s->view = std::move(opened.view);
    s->scanned = s->view->scan();
    return s;
}

// Returns the hex SHA-256 of the whole buffer, the digest form used in the expected.txt lines.
std::string shaOf(const std::vector<std::uint8_t>& bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.finishHex();
}

// The view's entries as "KIND STATE SHA256 PATH" lines (the fixtures'
// expected.txt form), sorted; a file whose data cannot be read whole gets "?".
std::vector<std::string> listing(FileSystemView& view) {
    std::vector<std::string> lines;
    // The walk starts at the top level with an empty prefix, so every step.path begins with "/";
    // substr(1) below drops it to match expected.txt.
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        const bool folder = view.isFolder(step.entry);
        std::string digest = "-";
        if (!folder) {
            // Reads at most 64 MiB (64 << 20). A read that yields no value puts "?" on the line in
            // place of a digest.
            auto data = view.read(step.entry, 64u << 20);
            digest = data ? shaOf(*data) : "?";
        }
        // For example, a live file docs/a.txt becomes "f live <digest> docs/a.txt" and its folder
        // becomes "d live - docs".
        lines.push_back(std::string(folder ? "d " : "f ") + (view.isDeleted(step.entry) ? "deleted " : "live ") + digest + " " +
                        step.path.substr(1));
        // Files have no children, so only folders are entered.
        return folder ? WalkChoice::Enter : WalkChoice::Skip;
    });
    // Sorted so that difference() can use std::set_difference.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// expected.txt, with the lines of the states a mode finds ("deep" counts as deleted).
std::vector<std::string> expected(const std::string& name, bool deep) {
    std::vector<std::string> lines;
    std::ifstream in(fixture(name));
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a prefix test. "deep" lines are records that only the Deep mode
        // finds.
        if (line.rfind("d deep ", 0) == 0 || line.rfind("f deep ", 0) == 0) {
            if (!deep) continue;
            // Replaces the four letters of "deep" at index 2, so "f deep x" becomes "f deleted x",
            // the state the view reports.
            line.replace(2, 4, "deleted");
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines only one of two sorted listings holds, marked "+" (ours) or "-" (expected).
std::vector<std::string> difference(const std::vector<std::string>& ours, const std::vector<std::string>& want) {
    std::vector<std::string> out;
    // Both inputs must be sorted. Duplicates count by multiplicity, so a line we list twice but
    // expected.txt lists once appears once with "+".
    std::set_difference(ours.begin(), ours.end(), want.begin(), want.end(), std::back_inserter(out));
    for (std::string& line : out) line = "+" + line;
    std::vector<std::string> missing;
    // An empty result means both listings hold exactly the same lines.
    std::set_difference(want.begin(), want.end(), ours.begin(), ours.end(), std::back_inserter(missing));
    for (const std::string& line : missing) out.push_back("-" + line);
    return out;
}

const HfsEntryRecord* findByPath(Scanned& s, const std::string& path) {
    // A reference dynamic_cast throws std::bad_cast if the view is not the HFS+ view, which fails
    // the test instead of yielding null.
    auto& view = dynamic_cast<HfsPlusView&>(*s.view);
    const HfsEntryRecord* found = nullptr;
    walkEntries(*s.view, s.view->topLevel(), "", [&](const WalkStep& step) {
        // The walk's entry is the catalog node ID, narrowed to 32 bits for the reader's record
        // lookup; the compared path keeps its leading "/".
        if (step.path == path) found = view.reader().find(static_cast<std::uint32_t>(step.entry));
        // Stops the walk at the first match; until then every folder is entered.
        return found ? WalkChoice::Stop : WalkChoice::Enter;
    });
    // Points into the reader's records, so it is valid only while the Scanned object lives.
    return found;
}

TEST(HfsPlusFixtures, EveryContainerListsAndSavesWhatWasWritten) {
    // Lines in the deep state are dropped, since the basic volume is read in Standard mode.
    const std::vector<std::string> want = expected("hfsplus-basic.expected.txt", false);
    // Guards against an empty or missing expected file, which would let an empty listing pass.
    ASSERT_GT(want.size(), 400u);
    // The same volume, wrapped in three container formats, must list identically.
    for (const char* name : {"hfsplus-basic.vdi", "hfsplus-basic.vhd", "hfsplus-basic.vmdk"}) {
        SCOPED_TRACE(name);
        auto s = scanImage(fixture(name), RecoveryMode::Standard);
        ASSERT_TRUE(s && s->scanned);
        EXPECT_EQ(s->view->kind(), FileSystemKind::HfsPlus);
        EXPECT_TRUE(s->view->namesIgnoreCase());
        EXPECT_EQ(difference(listing(*s->view), want), std::vector<std::string>{});
    }
}

TEST(HfsPlusFixtures, ListTextsShowDatesModesAndSizes) {
    auto s = scanImage(fixture("hfsplus-basic.vhd"), RecoveryMode::Standard);
    ASSERT_TRUE(s && s->scanned);
    const HfsEntryRecord* big = findByPath(*s, "/big.bin");
    ASSERT_TRUE(big);
    // List texts are looked up by the record's CNID.
    EntryListTexts t = s->view->texts(big->cnid);
    // The files were written with the time 2023-07-22 04:26:40 UTC, mode 0644.
    EXPECT_EQ(t.modifiedUtc, "2023-07-22T04:26:40Z");
    EXPECT_EQ(t.modified, "07/22/2023  04:26 AM");
    // Mode 0644 shows as owner write and read plus other and group read, in the order
    // hfsPermissionText uses.
    EXPECT_EQ(t.attributes, "-Owner:W-Owner:R-OR-GR");
    EXPECT_EQ(t.size, "1.14 MB");
    ASSERT_TRUE(s->view->instants(big->cnid).modified);
    // The formatted times above must come from this raw count of seconds.
    EXPECT_EQ(s->view->instants(big->cnid).modified->seconds, 1690000000);
    // The first level: the folders and files under the root, no root of its own.
    std::vector<std::string> top;
    // The top-level entries are the root's children; the root itself is not among them.
    for (auto e : s->view->topLevel()) top.push_back(s->view->name(e));
    std::vector<std::string> want{"big.bin", "docs", "empty.txt", "link", "many", "Ελληνικα", "Ünïcödé", "日本語", "한국어"};
    // Both sides are sorted, so the comparison ignores the order in which the view returns
    // entries.
    std::sort(top.begin(), top.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(top, want);
}

TEST(HfsPlusFixtures, PatchedVolumeListsDeletedRecordsAndReadsThroughOverflowExtents) {
    // Standard lists the deleted records as well; Deep also finds the expected file's "deep"
    // lines.
    for (bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "Deep" : "Standard");
        // gpt is set so that the volume scan reads the patched image's partition table.
        auto s = scanImage(fixture("hfsplus-patched.vhd"), deep ? RecoveryMode::Deep : RecoveryMode::Standard, true);
        ASSERT_TRUE(s && s->scanned);
        std::vector<std::string> want = expected("hfsplus-patched.expected.txt", deep);
        // Records whose parent folder is gone hang under the orphan folder.
        want.push_back("d live - ORPHAN_ENTRY");
        std::sort(want.begin(), want.end());
        // The older copy of docs/a.txt's record, in a free node, is not listed:
        // the live record of that file wins.
        EXPECT_EQ(difference(listing(*s->view), want), std::vector<std::string>{});
    }
}

TEST(HfsPlusFixtures, SavedFilesKeepTheirTimes) {
    auto s = scanImage(fixture("hfsplus-patched.vhd"), RecoveryMode::Standard, true);
    ASSERT_TRUE(s && s->scanned);
    TempDir dir;
    // Writes every top-level entry and its contents into the temp dir; the saved files are then
    // checked with stat().
    RecoveryWriter writer(*s->view, s->progress);
    SaveSummary summary = writer.saveEntries(s->view->topLevel(), dir.path().string(), "");
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(summary.damaged, 0u);
    struct stat st {};
    ASSERT_EQ(stat((dir / "big.bin").c_str(), &st), 0);
    // The saved file's mtime equals the catalog time checked in ListTextsShowDatesModesAndSizes.
    EXPECT_EQ(st.st_mtime, 1690000000);
    EXPECT_EQ(st.st_size, 400000);
    // gone/lost.txt is a deleted file in the patched image, and it is saved at its full size.
    ASSERT_EQ(stat((dir / "gone/lost.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3000);
}

// The patched volume's raw bytes, to damage in memory and read from a disk of its own.
class DamagedVolume : public ::testing::Test {
protected:
    void SetUp() override {
        OpenedImage image = openImage(fixture("hfsplus-patched.vhd").string());
        ASSERT_TRUE(image.reader);
        // Copies 2 MiB (2 << 20) from byte 1 MiB, which is sector 2048 of 512 bytes, where the
        // volume starts in the patched image.
        bytes.resize(2u << 20);
        ASSERT_TRUE(image.reader->readAt(2048 * 512, bytes.data(), bytes.size()));
        // The HFS+ volume header sits 1024 bytes into the volume and begins with its signature, so
        // 'H' confirms the offset.
        ASSERT_EQ(bytes[1024], 'H');
        // The block size is the big-endian 32-bit field at header offset 40. The block-based
        // offsets below are all in units of this size.
        blockSize = be32(1024 + 40);
    }
    // Big-endian read, as all HFS+ on-disk integers are; bytes 00 00 10 00 give 4096.
    std::uint32_t be32(std::size_t at) const {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    }
    // Writes v most significant byte first, the inverse of be32.
    void setBe32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
    // Byte offset of the catalog file's first extent, whose first node is the B-tree header node:
    // the start block at header offset 288 times the block size.
    std::size_t catalogHeader() const { return std::size_t(be32(1024 + 288)) * blockSize; }
    // The same for the extents overflow file, whose start block is at header offset 208.
    std::size_t extentsFile() const { return std::size_t(be32(1024 + 208)) * blockSize; }
    // keep cuts the written bytes short to model a truncated image; SIZE_MAX writes all 2 MiB.
    std::unique_ptr<Scanned> scanDamaged(RecoveryMode mode, std::size_t keep = SIZE_MAX) {
        // A fresh disk per call, so each scan sees the bytes exactly as patched at that moment.
        CraftedDisk disk(dir / "damaged.vhd", 2u << 20);
        disk.write(0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::min(keep, bytes.size())));
        disk.finish();
        // The copied volume starts at byte 0 of the new disk, so it is given directly instead of
        // being searched for.
        return scanImage(disk.path(), mode, false, VolumeRecord{"HFS+", "0", "2  MB", 0});
    }
    TempDir dir;
    std::vector<std::uint8_t> bytes;
    std::uint32_t blockSize = 0;
};

TEST_F(DamagedVolume, AnotherSignatureEndsTheScan) {
    // Corrupts the first signature byte. Both modes must still return a view but fail the scan.
    bytes[1024] = 'X';
    for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
        auto s = scanDamaged(mode);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->scanned);
        EXPECT_TRUE(s->progress.said("Running process Aborted...."));
    }
}

TEST_F(DamagedVolume, CaseSensitiveVolumesAreReadTheSameWay) {
    // Changes only the second signature byte. The view must then compare names case-sensitively,
    // yet list the same tree as the unpatched image.
    bytes[1025] = 'X';
    auto s = scanImage(fixture("hfsplus-patched.vhd"), RecoveryMode::Standard, true);
    auto x = scanDamaged(RecoveryMode::Standard);
    ASSERT_TRUE(s && x && x->scanned);
    EXPECT_FALSE(x->view->namesIgnoreCase());
    EXPECT_EQ(listing(*x->view), listing(*s->view));
}

TEST_F(DamagedVolume, NoBlockSizeAbortsBothPaths) {
    // A block size of zero makes every block-based offset meaningless. Deep logs its own reason
    // before the general abort text.
    setBe32(1024 + 40, 0);
    auto standard = scanDamaged(RecoveryMode::Standard);
    ASSERT_TRUE(standard);
    EXPECT_FALSE(standard->scanned);
    EXPECT_TRUE(standard->progress.said("Running process Aborted...."));
    auto deep = scanDamaged(RecoveryMode::Deep);
    ASSERT_TRUE(deep);
    EXPECT_FALSE(deep->scanned);
    EXPECT_TRUE(deep->progress.said("BlockSize not valid .Aborting.."));
    EXPECT_TRUE(deep->progress.said("Running process Aborted...."));
}

TEST_F(DamagedVolume, MissingOverflowRecordsLeaveTheRestOfTheCatalogAndFileOut) {
    // The extents overflow file's leaf node (node 1) emptied.
    const std::size_t nodeSize = std::size_t(bytes[extentsFile() + 32]) << 8 | bytes[extentsFile() + 33];
    // Zeroes node 1, the bytes from nodeSize to 2 * nodeSize, so big.bin's extra extents cannot be
    // found.
    std::fill(bytes.begin() + extentsFile() + nodeSize, bytes.begin() + extentsFile() + 2 * nodeSize, 0);
    auto s = scanDamaged(RecoveryMode::Standard);
    ASSERT_TRUE(s && s->scanned);
    const HfsEntryRecord* big = findByPath(*s, "/big.bin");
    ASSERT_TRUE(big);
    // The sink accepts everything; only the outcome, the reason and the byte count are checked.
    FileWriteResult r = s->view->writeData(big->cnid, [](const std::uint8_t*, std::uint64_t) { return true; });
    EXPECT_EQ(r.outcome, FileOutcome::Damaged);
    EXPECT_NE(r.reason.find("extents end before its data does"), std::string::npos) << r.reason;
    // The byte count still covers the file's full 400000 bytes, even though part of its data could
    // not be located.
    EXPECT_EQ(r.bytes, 400000u);
}

TEST_F(DamagedVolume, CatalogLinksOutOfTheFileOrInLoopsEndTheirNodeOnly) {
    // The header record's fields follow the 14-byte node descriptor; each patch below points a
    // link or a count outside the real file.
    const std::size_t header = catalogHeader();
    setBe32(header + 36, 0xFFFFFFFF); // total nodes far past the file
    setBe32(header + 16, 0xFFFFFFF0); // a root outside the file
    setBe32(header + 24, 1);          // the leaf chain from node 1 ...
    setBe32(header + 0, 0);
    // The scan must still succeed and reach a file three folders deep despite these header values.
    auto s = scanDamaged(RecoveryMode::Standard);
    ASSERT_TRUE(s && s->scanned);
    EXPECT_TRUE(findByPath(*s, "/docs/deep/deeper/n.txt"));
    // Every node's forward link pointing at itself and its records at offsets past it.
    const std::size_t nodeSize = std::size_t(bytes[header + 32]) << 8 | bytes[header + 33];
    // Visits nodes 1, 2 and 3: the loop stops once the next node would end past header + 4 *
    // nodeSize.
    for (std::size_t at = header + nodeSize; at + nodeSize <= header + 4 * nodeSize; at += nodeSize) {
        // Sets the forward link at offset 0 to the node's own number, so following the link loops.
        setBe32(at, static_cast<std::uint32_t>((at - header) / nodeSize));
        // The node's last byte is the low byte of record 0's offset entry, which is set to 0xF0.
        bytes[at + nodeSize - 1] = 0xF0;
    }
    for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
        auto d = scanDamaged(mode);
        ASSERT_TRUE(d && d->scanned);
        // Only checks that listing returns: neither mode may hang or crash on these nodes.
        listing(*d->view);
    }
}

TEST_F(DamagedVolume, CutOffImageIsListedAndItsMissingDataReported) {
    auto whole = scanDamaged(RecoveryMode::Standard);
    ASSERT_TRUE(whole && whole->scanned);
    const HfsEntryRecord* big = findByPath(*whole, "/big.bin");
    // The extents list must not be empty for back() below.
    ASSERT_TRUE(big && !big->extents.empty());
    // The image ends inside big.bin's last extent in the record.
    const std::size_t cut = std::size_t(big->extents.back().startBlock) * blockSize + 512;
    auto s = scanDamaged(RecoveryMode::Standard, cut);
    ASSERT_TRUE(s);
    // When the catalog itself is cut off the scan fails; that outcome is accepted and nothing more
    // is checked.
    if (!s->scanned) return; // the catalog lay past the cut
    const HfsEntryRecord* cutBig = findByPath(*s, "/big.bin");
    ASSERT_TRUE(cutBig);
    FileWriteResult r = s->view->writeData(cutBig->cnid, [](const std::uint8_t*, std::uint64_t) { return true; });
    // Data past the cut is missing, so the file must be reported damaged.
    EXPECT_EQ(r.outcome, FileOutcome::Damaged);
}

// Every file of a view, saved: its outcome, reason and the SHA-256 of what was written.
struct SavedFile {
    FileOutcome outcome;
    std::string reason;
    std::string sha256;
    // Lets the damage cases check that every file reported as reused is a deleted record.
    bool deleted;
};
std::map<std::string, SavedFile> saveAll(FileSystemView& view) {
    std::map<std::string, SavedFile> saved;
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        if (view.isFolder(step.entry)) return WalkChoice::Enter;
        Sha256 sha;
        // The sink may receive a null pointer for a run with no data; that run is hashed as zeros
        // so the digests stay comparable.
        FileWriteResult r = view.writeData(step.entry, [&](const std::uint8_t* data, std::uint64_t length) {
            std::vector<std::uint8_t> zeros;
            if (!data) zeros.assign(static_cast<std::size_t>(length), 0);
            sha.update(data ? data : zeros.data(), static_cast<std::size_t>(length));
            return true;
        });
        // Every write must account for the file's full size, whether its data was read or filled.
        EXPECT_EQ(r.bytes, std::uint64_t(view.size(step.entry))) << step.path;
        // Keyed by path with its leading "/", the form in which the damage cases name files.
        saved[step.path] = {r.outcome, r.reason, sha.finishHex(), view.isDeleted(step.entry)};
        return WalkChoice::Skip;
    });
    return saved;
}

TEST_F(DamagedVolume, ADeletedFileWithABlockInUseIsWrittenAsItIsAndReportedDamaged) {
    constexpr const char* kReused = "some of its blocks belong to other files now; the data there may not be its own";
    // Used only to look up records and their extents; every case scans the volume again in each
    // mode.
    auto original = scanDamaged(RecoveryMode::Deep); // it finds every record Standard finds, and more
    ASSERT_TRUE(original && original->scanned);
    // The allocation file: one extent (volume header fork data at 112), one bit a block, the first block's the high bit.
    const std::size_t bitmap = std::size_t(be32(1024 + 112 + 16)) * blockSize;
    // The first extent must span one block, so the bitmap bytes indexed below are contiguous in
    // the copy.
    ASSERT_EQ(be32(1024 + 112 + 20), 1u);
    auto bit = [&](std::uint32_t block) -> std::pair<std::uint8_t&, std::uint8_t> {
        // For block 10, this gives byte 1 of the bitmap with mask 0x20.
        return {bytes[bitmap + block / 8], std::uint8_t(0x80 >> (block % 8))};
    };
    auto mark = [&](std::uint32_t block, bool used) {
        auto [byte, mask] = bit(block);
        // Asserts that the bit is not already in the wanted state, so each patch really changes
        // the bitmap.
        ASSERT_NE(bool(byte & mask), used) << "block " << block;
        byte = std::uint8_t(used ? byte | mask : byte & ~mask);
    };
    auto extentsOf = [&](const char* path) {
        const HfsEntryRecord* r = findByPath(*original, path);
        EXPECT_TRUE(r) << path;
        // Returns an empty list for a missing record; at(0) below then throws, which fails the
        // case.
        return r ? r->extents : std::vector<HfsExtent>{};
    };
    auto firstBlock = [&](const char* path) { return extentsOf(path).at(0).startBlock; };
    auto lastBlock = [&](const char* path) {
        const HfsExtent e = extentsOf(path).back();
        // Inclusive last block: an extent that starts at 40 with 3 blocks ends at 42.
        return e.startBlock + e.blockCount - 1;
    };
    // packed/large.txt, compressed into its resource fork, made a deleted
    // record: the last record of its leaf node, left behind the node's records
    // as a removal leaves it. Its resource fork's blocks stay marked in use.
    const HfsEntryRecord* large = findByPath(*original, "/packed/large.txt");
    ASSERT_TRUE(large && large->compressed && !large->resourceFork.extents.empty());
    const std::vector<HfsExtent> largeBlocks = large->resourceFork.extents;
    auto dropLarge = [&] {
        // The record's node is found at its block number times the block size.
        const std::size_t node = std::size_t(large->nodeBlock) * blockSize;
        const std::size_t nodeSize = dynamic_cast<HfsPlusView&>(*original->view).reader().nodeSize;
        const std::uint16_t count = std::uint16_t(bytes[node + 10] << 8 | bytes[node + 11]);
        // The offset table grows back from the node's end, two bytes a record, so this is the
        // entry of the last record.
        const std::size_t last = node + nodeSize - 2 * count;
        // The patch is only valid when the dropped record is the node's last; otherwise lowering
        // the count would drop a different record.
        ASSERT_EQ(std::size_t(bytes[last] << 8 | bytes[last + 1]), large->recordOffset) << "its node's last record";
        // Lowering the record count leaves the record's bytes in the node's free space, where only
        // the search for deleted records can find them.
        bytes[node + 11] = std::uint8_t(count - 1);
    };
    struct Case {
        const char* what;
        std::function<void()> patch;
        std::set<std::string> damaged;
    };
    // Each case names the files that must come out damaged; every other file must save as Ok.
    const Case cases[] = {
        {"nothing marked", [] {}, {}},
        {"first block of a file in a free node", [&] { mark(firstBlock("/gone/lost.txt"), true); }, {"/gone/lost.txt"}},
        {"last block of a record in a node's free space", [&] { mark(lastBlock("/docs/slack.txt"), true); }, {"/docs/slack.txt"}},
        {"a record left only in free space outside the catalog", [&] { mark(firstBlock("/deep-only/found.txt"), true); },
         {"/deep-only/found.txt"}},
        {"a compressed file's resource fork still in use", dropLarge, {"/packed/large.txt"}},
        {"a compressed file's resource fork freed",
         [&] {
             dropLarge();
             // Freeing the resource fork's blocks leaves nothing in use under them, so no damage
             // is expected.
             for (const HfsExtent& e : largeBlocks)
                 for (std::uint32_t b = 0; b < e.blockCount; ++b) mark(e.startBlock + b, false);
         },
         {}},
        {"a bitmap that does not mark the volume header's block",
         [&] {
             mark(firstBlock("/gone/lost.txt"), true);
             // Clears the bit of the block that holds the volume header. The expected empty set
             // shows that the mark on lost.txt is then not reported as reuse.
             mark(1024 / blockSize, false);
         },
         {}},
    };
    for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
        // A baseline for each mode: the file count and digests before any patch.
        auto unpatched = scanDamaged(mode);
        ASSERT_TRUE(unpatched && unpatched->scanned);
        const std::map<std::string, SavedFile> before = saveAll(*unpatched->view);
        ASSERT_GT(before.size(), 10u);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mode == RecoveryMode::Deep ? " (Deep)" : ""));
            // Each case patches the shared bytes, and they are restored right after the scan so
            // the next case starts from the unpatched volume.
            const std::vector<std::uint8_t> kept = bytes;
            c.patch();
            // scanDamaged copies the bytes to a new disk, so restoring them afterwards does not
            // affect this scan.
            auto s = scanDamaged(mode);
            bytes = kept;
            ASSERT_TRUE(s && s->scanned);
            const std::map<std::string, SavedFile> after = saveAll(*s->view);
            EXPECT_EQ(after.size(), before.size());
            // Every file holds the bytes it held before (its blocks still hold its
            // data); only the ones named are damaged, and for that reason.
            for (const auto& [path, file] : after) {
                ASSERT_TRUE(before.count(path)) << path;
                // Damage is reported, but the data written is unchanged, because the reused blocks
                // still hold the file's own bytes.
                EXPECT_EQ(file.sha256, before.at(path).sha256) << path;
                if (c.damaged.count(path)) {
                    EXPECT_TRUE(file.deleted) << path;
                    EXPECT_EQ(file.outcome, FileOutcome::Damaged) << path;
                    EXPECT_EQ(file.reason, kReused) << path;
                } else {
                    EXPECT_EQ(file.outcome, FileOutcome::Ok) << path << ": " << file.reason;
                }
            }
            // What it should find damaged was listed (the Deep path's own file in Deep mode only).
            for (const std::string& path : c.damaged) {
                // That file is only listed in Deep mode, so its presence is checked only there.
                if (path != "/deep-only/found.txt" || mode == RecoveryMode::Deep) {
                    EXPECT_TRUE(after.count(path)) << path;
                }
            }
        }
    }
}

TEST(HfsPlusFixtures, AStopEndsTheScanWithWhatWasFound) {
    WizardState state;
    OpenedImage image = openImage(fixture("hfsplus-basic.vhd").string());
    ASSERT_TRUE(image.reader);
    StatusLog progress;
    OpenedFileSystem opened =
        openFileSystem(state.readerOptions(), *image.reader, VolumeRecord{"HFS+", "0", "2  MB", 2048}, RecoveryMode::Deep, progress);
    ASSERT_TRUE(opened.view);
    // A stop requested before scan() makes the scan end at once, leaving no entries.
    opened.view->checkpoint().requestStop();
    opened.view->scan();
    EXPECT_TRUE(opened.view->topLevel().empty());
}

// Third-party HFS+ volumes: the same tree as The Sleuth Kit's, and every file saved whole.
TEST(HfsPlusCorpus, DfvfsVolumeListsWhatTheSleuthKitLists) {
    const auto gz = corpus("derived-vdi/dfvfs-hfsplus.vdi.gz");
    const auto tsk = corpus("tsk-listings/dfvfs_hfsplus.raw.txt");
    // The corpus is optional; without it the test is skipped instead of failed.
    if (!std::filesystem::exists(gz) || !std::filesystem::exists(tsk)) GTEST_SKIP() << "no corpus";
    TempDir dir;
    // The decompressed image holds the volume at sector 0, so the volume is given directly.
    auto s = scanImage(gunzipInto(gz, dir), RecoveryMode::Standard, false, VolumeRecord{"HFS+", "0", "3  MB", 0});
    ASSERT_TRUE(s && s->scanned);
    std::vector<std::string> ours, theirs;
    walkEntries(*s->view, s->view->topLevel(), "", [&](const WalkStep& step) {
        ours.push_back(step.path.substr(1));
        if (!s->view->isFolder(step.entry)) {
            // Every file must be readable whole; the sink discards the data.
            FileWriteResult r = s->view->writeData(step.entry, [](const std::uint8_t*, std::uint64_t) { return true; });
            EXPECT_EQ(r.outcome, FileOutcome::Ok) << step.path << ": " << r.reason;
        }
        return WalkChoice::Enter;
    });
    std::ifstream in(tsk);
    bool inFls = false;
    for (std::string line; std::getline(in, line);) {
        // Paths are taken only from the "## fls" section, up to the next "##" heading.
        if (line.rfind("## fls", 0) == 0) inFls = true;
        else if (line.rfind("##", 0) == 0) inFls = false;
        else if (inFls && line.find(":\t") != std::string::npos) {
            // The path follows the first ":\t" on the line.
            std::string path = line.substr(line.find(":\t") + 2);
            // Names beginning with '$' are dropped, since the view must match the rest exactly.
            if (path[0] != '$') theirs.push_back(path);
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    // A symlink's data is its target path. findByPath must find the link, because its result is
    // dereferenced here.
    auto link = s->view->read(findByPath(*s, "/a_link")->cnid, 1024);
    ASSERT_TRUE(link);
    EXPECT_EQ(std::string(link->begin(), link->end()), "a_directory/another_file");
}

// A disk without bytes: the reader's linking reads nothing.
struct NoBytes final : ByteSource {
    // Every read fails, so the reader can work only from the records inserted by hand.
    bool readAt(std::uint64_t, void*, std::size_t) const override { return false; }
    std::uint64_t size() const override { return 0; }
};

TEST(HfsPlusLinking, ChildrenComeInAscendingCnidOrderAndChainsThatMissTheRootHangUnderTheOrphanFolder) {
    NoBytes disk;
    NullProgress progress;
    // A reader over an empty disk; only its records map and linkTree are used.
    HFSP reader(Volume::fromOffset(disk, 0), ReaderOptions{}, progress);
    struct Record {
        std::uint32_t cnid, parent;
        bool folder;
    };
    const Record given[] = {
        {2, 1, true},   {16, 2, true},  {17, 16, true}, {18, 16, false}, {20, 16, false},
        {30, 999, false},                // its parent is not there
        {21, 2, false}, {40, 21, false}, // under a file placed before it
        {25, 45, false}, {45, 2, false}, // under a file placed after it
        {50, 51, true}, {51, 50, true},  // a loop
    };
    for (const Record& r : given) {
        HfsEntryRecord record;
        // Type 1 is a folder record and 2 a file record, as in the catalog.
        record.recordType = r.folder ? 1 : 2;
        record.cnid = r.cnid;
        record.parentId = r.parent;
        record.name = "n" + std::to_string(r.cnid);
        reader.records.emplace(r.cnid, record);
    }
    // Links every record to its parent. Records whose chain does not reach the root go under a
    // newly made orphan folder.
    reader.linkTree();
    ASSERT_EQ(reader.orphanId, 52u) << "one past the largest CNID";
    EXPECT_EQ(reader.find(52)->name, "ORPHAN_ENTRY");
    using List = std::vector<std::uint32_t>;
    // Children are ordered by CNID, not by insertion order; 52 is the orphan folder.
    EXPECT_EQ(reader.children(2), (List{16, 21, 45, 52}));
    EXPECT_EQ(reader.children(16), (List{17, 18, 20}));
    // 30's parent is absent, while 40 and 25 hang under files. The 50-51 loop is broken at 51,
    // which keeps 50 as its child.
    EXPECT_EQ(reader.children(52), (List{25, 30, 40, 51})) << "the loop enters at the record that closes it";
    EXPECT_EQ(reader.children(51), (List{50}));
    // Files, the now childless folder 50 and an ID with no record all report no children.
    for (std::uint32_t leaf : {17u, 18u, 21u, 45u, 50u, 999u}) {
        EXPECT_TRUE(reader.children(leaf).empty()) << leaf;
        EXPECT_FALSE(reader.hasChildren(leaf)) << leaf;
    }
    for (std::uint32_t folder : {2u, 16u, 51u, 52u}) EXPECT_TRUE(reader.hasChildren(folder)) << folder;
    // Every record is reached once from the root.
    std::multiset<std::uint32_t> reached;
    std::vector<std::uint32_t> pending{2};
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        for (std::uint32_t child : reader.children(at)) reached.insert(child), pending.push_back(child);
    }
    // Every record but the root is reached. The orphan folder is itself a record, so 12 given
    // records plus it make 13, and 12 are reached.
    EXPECT_EQ(reached.size(), reader.records.size() - 1);
    // No CNID is reached twice, so no record is listed under two parents.
    EXPECT_EQ(std::set<std::uint32_t>(reached.begin(), reached.end()).size(), reached.size());

    // Linked again without the records that needed it, the orphan folder goes.
    for (std::uint32_t lost : {25u, 30u, 40u, 50u, 51u}) reader.records.erase(lost);
    reader.linkTree();
    // An orphanId of 0 means that no orphan folder exists.
    EXPECT_EQ(reader.orphanId, 0u);
    EXPECT_EQ(reader.children(2), (List{16, 21, 45}));
}

} // namespace
} // namespace imagrex::test
