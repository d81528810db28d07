/*
 * Checks the QCOW2 reader against byte-level truth: fixtures converted to raw by qemu-img, the raw
 * disk fixture, and copies of fixtures whose header or table bytes are patched here. The patches
 * go through be and putBe, which read and write big-endian fields at fixed header offsets, and
 * through Tables, which follows a header to the L1 and L2 entries that map a given cluster.
 * Overlays are opened through openImage and their parent chain is walked. Refused backing layouts
 * are checked by the text of their message. Damaged images are checked so that only the range a
 * broken entry maps fails to read. BoundedCache is also tested on its own, including under two
 * threads.
 */
#include "TestSupport.h"

#include "core/WizardState.h"
#include "image/BoundedCache.h"
#include "image/FileReadSeekQcow2.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;
// One mebibyte: most disk offsets and piece sizes below are written as multiples of it.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Reads width bytes at at, most significant byte first, as QCOW2 stores its header and table
// fields. bytes.at throws if the field runs past the buffer.
std::uint64_t be(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes.at(at + std::size_t(i));
    return value;
}
// Writes the low width bytes of value at at, most significant byte first. Higher bytes are
// dropped, so with width 4 only the low 32 bits are written.
void putBe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(at + std::size_t(i)) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// Where the tables of an image file lie, from its header.
struct Tables {
    // Reads cluster_bits from header offset 20 (4 bytes) and the L1 table's file offset from
    // header offset 40 (8 bytes).
    explicit Tables(const std::vector<std::uint8_t>& bytes)
        : clusterBits(static_cast<std::uint32_t>(be(bytes, 20, 4))), l1(be(bytes, 40, 8)) {}
    // L1 entries are 8 bytes each, so entry index lies at l1 + 8 * index.
    std::size_t l1Entry(std::uint64_t index) const { return static_cast<std::size_t>(l1 + 8 * index); }
    // The file offset of the L2 entry that maps one cluster of the disk.
    std::size_t l2Entry(const std::vector<std::uint8_t>& bytes, std::uint64_t cluster) const {
        // A cluster holds 2^clusterBits / 8 entries, so an L2 table covers 2^(clusterBits - 3)
        // clusters. With 64 KiB clusters (16 bits), cluster 1 gives L1 index 1 >> 13 = 0 and slot
        // 1, at table + 8.
        const std::uint32_t l2Bits = clusterBits - 3;
        // The flag bits of the L1 entry are masked off to leave the L2 table's file offset. The
        // entry is read from the bytes as they stand, so patch an L1 entry only after locating L2
        // entries through it.
        const std::uint64_t table = be(bytes, l1Entry(cluster >> l2Bits), 8) & Qcow2Entry::kOffsetMask;
        return static_cast<std::size_t>(table + 8 * (cluster & ((std::uint64_t(1) << l2Bits) - 1)));
    }
    std::uint32_t clusterBits;
    std::uint64_t l1;
};

// Reads the whole disk in 4 KiB pieces: pieces that overlap [badStart,
// badEnd) must fail with EIO (or read zeros when badReadsZeros), every other
// piece must read exactly what want holds.
void expectDisk(const readWriteInterface& reader, const std::vector<std::uint8_t>& want, std::uint64_t badStart,
                std::uint64_t badEnd, bool badReadsZeros = false) {
    // Stops the test before the loop if the reader's disk size differs from the reference.
    ASSERT_EQ(reader.diskBytes(), want.size());
    std::vector<std::uint8_t> got(4096);
    const std::vector<std::uint8_t> zeros(4096, 0);
    // Counts wrong pieces so the loop gives up after five, instead of flooding the log with one
    // failure per 4 KiB piece.
    int wrong = 0;
    for (std::uint64_t at = 0; at < want.size() && wrong < 5; at += got.size()) {
        // The last piece is shorter when the disk size is not a multiple of 4096.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), want.size() - at));
        // A piece is bad if it overlaps [badStart, badEnd) at all. With badStart == badEnd == 0 no
        // piece is bad, which is how callers ask for an intact disk.
        const bool bad = at < badEnd && at + n > badStart;
        // Cleared before each read so that an EIO left over from an earlier call cannot pass the
        // errno check.
        errno = 0;
        const bool read = reader.readAt(at, got.data(), n);
        if (bad && !badReadsZeros) {
            if (read || errno != EIO) ++wrong;
            EXPECT_FALSE(read) << "disk byte " << at << " lies in the damaged range";
            EXPECT_EQ(errno, EIO) << at;
            continue;
        }
        const std::uint8_t* expected = bad ? zeros.data() : want.data() + at;
        if (!read || std::memcmp(got.data(), expected, n) != 0) ++wrong;
        EXPECT_TRUE(read) << "disk byte " << at;
        EXPECT_EQ(0, std::memcmp(got.data(), expected, n)) << "disk byte " << at;
    }
}

// Opens a fixture as the front ends do: the state takes the disk's size.
OpenedImage openFixture(const std::string& name, WizardState& state) {
    OpenedImage image = openImage(fixture(name).string());
    // The wizard's sector count comes from the disk size the reader reports; the overlay tests
    // check it against the raw size.
    if (image.reader) state.totalSectors = image.reader->diskBytes() / kSectorSize;
    return image;
}

// ---------------------------------------------------------------------------
// Overlays read through their backing files.

struct OverlayCase {
    const char* file;
    // The fixture holding the expected guest disk bytes.
    const char* raw; // what qemu-img convert -O raw made of it
    // The kinds expected when walking parent() from the overlay, nearest parent first.
    std::vector<ImageKind> parents;
};
// Lets gtest print a case by its file name instead of dumping its bytes.
void PrintTo(const OverlayCase& c, std::ostream* out) { *out << c.file; }

class Qcow2Overlay : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(Qcow2Overlay, ReadsTheDiskQemuReadsThroughTheBackingChain) {
    const OverlayCase& c = GetParam();
    const auto raw = readWholeFile(fixture(c.raw));
    WizardState state;
    OpenedImage image = openFixture(c.file, state);
    ASSERT_TRUE(image.reader) << image.message;
    EXPECT_EQ(image.reader->kind(), ImageKind::QCOW2);
    EXPECT_EQ(image.reader->diskBytes(), raw.size());
    EXPECT_EQ(state.totalSectors, raw.size() / 512) << "the overlay's size, not the last parent's";
    EXPECT_EQ(image.reader->warning(), "");

    std::vector<ImageKind> parents;
    // Walks the chain until parent() returns null, recording each layer's kind.
    for (const readWriteInterface* p = image.reader->parent(); p; p = p->parent()) parents.push_back(p->kind());
    EXPECT_EQ(parents, c.parents);
    // allFiles lists the overlay plus one file per parent.
    EXPECT_EQ(image.reader->allFiles().size(), 1 + c.parents.size());

    // In pieces that straddle clusters, tables and the parent's end.
    std::vector<std::uint8_t> got(raw.size(), 0xAA);
    // 1 MiB + 7 makes the pieces drift across cluster, table and parent-end boundaries instead of
    // lining up with them.
    const std::uint64_t piece = kMiB + 7;
    for (std::uint64_t at = 0; at < raw.size(); at += piece) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, raw.size() - at));
        ASSERT_TRUE(image.reader->readAt(at, got.data() + at, n)) << at;
    }
    EXPECT_TRUE(got == raw);

    // A range said to be unstored reads as zeros.
    for (std::uint64_t at = 0; at < raw.size(); at += 64 * 1024) {
        const std::uint64_t n = std::min<std::uint64_t>(64 * 1024, raw.size() - at);
        // Only one direction is checked: a range reported unstored must be all zero in the raw
        // disk. Data ranges that happen to be zero may still be reported as stored.
        if (image.reader->isUnstored(at, n)) {
            EXPECT_TRUE(std::all_of(raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n),
                                    [](std::uint8_t b) { return b == 0; }))
                << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Qcow2Overlay,
                         ::testing::Values(OverlayCase{"overlay.qcow2", "overlay.raw", {ImageKind::QCOW2}},
                                           OverlayCase{"zero.qcow2", "zero.raw", {ImageKind::QCOW2}},
                                           OverlayCase{"chain.qcow2", "chain.raw", {ImageKind::QCOW2, ImageKind::QCOW2}},
                                           OverlayCase{"raw-backed.qcow2", "raw-backed.raw", {ImageKind::RAW}}),
                         [](const auto& info) {
                             // gtest parameter names allow only letters, digits and underscores,
                             // so "raw-backed.qcow2" becomes "raw_backed_qcow2".
                             std::string name = info.param.file;
                             std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             return name;
                         });

TEST(Qcow2Clusters, ZeroClustersReadAsZerosNotAsTheBackingFile) {
    WizardState state;
    OpenedImage zero = openFixture("zero.qcow2", state);
    ASSERT_TRUE(zero.reader) << zero.message;
    // zero.qcow2's parent holds this disk, so the zero clusters are checked against data they must
    // hide.
    const auto base = readWholeFile(fixture("disk.raw"));
    // 3 MiB to 3 MiB + 128 KiB is the range the assertion below requires to hold non-zero bytes in
    // the base.
    const std::uint64_t at = 3 * kMiB, length = 128 * 1024;
    ASSERT_TRUE(std::any_of(base.begin() + std::ptrdiff_t(at), base.begin() + std::ptrdiff_t(at + length),
                            [](std::uint8_t b) { return b != 0; }))
        << "the base holds data there";
    EXPECT_TRUE(zero.reader->isUnstored(at, length));
    std::vector<std::uint8_t> got(length, 0xAA);
    ASSERT_TRUE(zero.reader->readAt(at, got.data(), got.size()));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0; }));
    // Next to them, the base's data shows through.
    EXPECT_FALSE(zero.reader->isUnstored(at + length, 512));

    // The overlay's own write is stored; unwritten clusters where the base
    // stores nothing are unstored through the whole chain.
    OpenedImage overlay = openFixture("overlay.qcow2", state);
    ASSERT_TRUE(overlay.reader) << overlay.message;
    EXPECT_FALSE(overlay.reader->isUnstored(kMiB, 64 * 1024));
    // 7 MiB to 8 MiB is unwritten in the overlay and unstored in its base too, so it reads
    // unstored through the whole chain.
    EXPECT_TRUE(overlay.reader->isUnstored(7 * kMiB, kMiB));
}

TEST(Qcow2Backing, ARawBackingFileIsReadAsRawWhateverItsBytesLookLike) {
    // The guest wrote a QCOW2 header onto its raw disk: the backing file,
    // recorded as raw, starts with the QCOW2 magic and must not be taken for
    // an image of its own.
    TempDir dir;
    fs::copy_file(fixture("raw-backed.qcow2"), dir / "raw-backed.qcow2");
    // A QCOW2 image is copied under the name the overlay records as its raw backing file, so the
    // backing file's bytes begin with the QCOW2 magic.
    fs::copy_file(fixture("qcow2-v3.qcow2"), dir / "disk.raw");
    OpenedImage image = openImage((dir / "raw-backed.qcow2").string());
    ASSERT_TRUE(image.reader) << image.message;
    ASSERT_NE(image.reader->parent(), nullptr);
    EXPECT_EQ(image.reader->parent()->kind(), ImageKind::RAW);
    const auto backing = readWholeFile(dir / "disk.raw");
    std::vector<std::uint8_t> got(backing.size());
    ASSERT_TRUE(image.reader->readAt(0, got.data(), got.size()));
    // The bytes must come back exactly as in the file, header included, not as the disk that
    // header describes.
    EXPECT_TRUE(got == backing);
}

// A copy of overlay.qcow2 whose header names another backing file.
void writeOverlayNaming(const fs::path& to, const std::string& backing) {
    auto bytes = readWholeFile(fixture("overlay.qcow2"));
    // The backing file name's offset is read from header offset 8, and the new name is written
    // there.
    const std::size_t at = static_cast<std::size_t>(be(bytes, 8, 8));
    // Clears 1024 bytes first so nothing of the old name is left behind. Names must fit in that
    // space, and the fixture must extend 1024 bytes past the offset.
    std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 1024), 0);
    std::copy(backing.begin(), backing.end(), bytes.begin() + std::ptrdiff_t(at));
    // The name's length goes in the 4-byte field at header offset 16; the name is stored without a
    // terminator.
    putBe(bytes, 16, backing.size(), 4);
    writeWholeFile(to, bytes);
}

TEST(Qcow2Backing, AnAbsoluteBackingNameIsTakenAsItIsOrByItsFileNameBesideTheImage) {
    const auto want = readWholeFile(fixture("overlay.raw"));
    struct Case {
        const char* name;
        std::string backing;
        // When true, the path in the header does not exist here, so the overlay can open only by
        // finding a file of the same base name in its own folder.
        bool copyBase; // base.qcow2 beside the overlay
    } cases[] = {
        {"absolute", fs::absolute(fixture("base.qcow2")).string(), false},
        {"absolute from another machine", "/var/lib/images/elsewhere/base.qcow2", true},
        {"written on Windows", "C:\\VMs\\base.qcow2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeOverlayNaming(dir / "overlay.qcow2", c.backing);
        if (c.copyBase) fs::copy_file(fixture("base.qcow2"), dir / "base.qcow2");
        OpenedImage image = openImage((dir / "overlay.qcow2").string());
        ASSERT_TRUE(image.reader) << image.message;
        // backingFileName must return the name exactly as the header holds it, Windows separators
        // included, not the path that was resolved.
        EXPECT_EQ(dynamic_cast<FileReadSeekQcow2&>(*image.reader).backingFileName(), c.backing);
        // A zero-length bad range: the whole disk must read as overlay.raw.
        expectDisk(*image.reader, want, 0, 0);
    }
}

struct BackingCase {
    const char* name;
    // Lays the files out in dir; returns the image to open.
    std::function<fs::path(const TempDir&)> layout;
    // Returns a substring that the refusal message must contain; it is given dir because most
    // messages name files inside it.
    std::function<std::string(const TempDir&)> expected; // part of the refusal
    // No case in kBackingCases sets this, so each refusal is expected to carry no system error
    // code.
    int systemError = 0;
};
void PrintTo(const BackingCase& c, std::ostream* out) { *out << c.name; }

class Qcow2BackingRefusal : public ::testing::TestWithParam<BackingCase> {};

TEST_P(Qcow2BackingRefusal, IsRefusedWithAMessageNamingTheFile) {
    const BackingCase& c = GetParam();
    TempDir dir;
    const fs::path image = c.layout(dir);
    OpenedImage opened = openImage(image.string());
    EXPECT_FALSE(opened.reader);
    // Matches by find rather than equality, so wording around the expected part may change.
    EXPECT_NE(opened.message.find(c.expected(dir)), std::string::npos) << opened.message;
    EXPECT_EQ(opened.systemError, c.systemError) << opened.message;
}

const BackingCase kBackingCases[] = {
    {"Missing",
     [](const TempDir& dir) {
         fs::copy_file(fixture("overlay.qcow2"), dir / "overlay.qcow2");
         return dir / "overlay.qcow2";
     },
     [](const TempDir& dir) { return "the parent image was not found (looked for " + (dir / "base.qcow2").string() + ")"; }},
    {"ItsOwnFile",
     [](const TempDir& dir) {
         writeOverlayNaming(dir / "self.qcow2", "self.qcow2");
         return dir / "self.qcow2";
     },
     [](const TempDir& dir) { return (dir / "self.qcow2").string() + " is the image itself or one of its snapshots: the chain loops"; }},
    {"TwoOverlaysNamingEachOther",
     [](const TempDir& dir) {
         writeOverlayNaming(dir / "a.qcow2", "b.qcow2");
         // The "./" spelling still resolves to a.qcow2, and the loop is reported under the name of
         // the image that was opened.
         writeOverlayNaming(dir / "b.qcow2", "./a.qcow2");
         return dir / "a.qcow2";
     },
     [](const TempDir& dir) { return (dir / "a.qcow2").string() + " is the image itself or one of its snapshots: the chain loops"; }},
    {"AFolder",
     [](const TempDir& dir) {
         fs::create_directory(dir / "folder");
         writeOverlayNaming(dir / "x.qcow2", "folder");
         return dir / "x.qcow2";
     },
     [](const TempDir& dir) { return "the parent image " + (dir / "folder").string() + " is a folder, not a file"; }},
    {"APipe",
     [](const TempDir& dir) {
         ::mkfifo((dir / "pipe").c_str(), 0600);
         writeOverlayNaming(dir / "x.qcow2", "pipe");
         return dir / "x.qcow2";
     },
     [](const TempDir& dir) {
         return "the parent image " + (dir / "pipe").string() + " is a pipe: reading an image from a pipe is not supported";
     }},
    {"NoImage",
     [](const TempDir& dir) {
         writeWholeFile(dir / "junk", std::vector<std::uint8_t>(4096, 0x11));
         writeOverlayNaming(dir / "x.qcow2", "junk");
         return dir / "x.qcow2";
     },
     [](const TempDir& dir) { return "the parent image " + (dir / "junk").string() + " is not a supported disk image"; }},
    {"ChainLongerThan32Images",
     [](const TempDir& dir) {
         // l0 through l33 each name the next file, and l34 is a real image, so the chain from l0
         // has 34 parents (35 images), past the limit of 32.
         for (int i = 0; i < 34; ++i) writeOverlayNaming(dir / ("l" + std::to_string(i)), "l" + std::to_string(i + 1));
         fs::copy_file(fixture("base.qcow2"), dir / "l34");
         return dir / "l0";
     },
     [](const TempDir&) { return std::string("the chain of parent images is longer than 32 images"); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Qcow2BackingRefusal, ::testing::ValuesIn(kBackingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Damaged tables: the ranges they map are unreadable, the rest reads as before.

struct TableDamage {
    const char* name;
    const char* fixture;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // With badStart and badEnd in disk bytes: half-open, and aligned to what the damaged entry
    // maps.
    std::uint64_t badStart, badEnd; // the disk range that no longer reads
    // Set when the damage leaves the range unallocated rather than broken, so it reads as zeros
    // instead of failing.
    bool badReadsZeros = false;
};
void PrintTo(const TableDamage& c, std::ostream* out) { *out << c.name; }

// The compressed image's descriptor of cluster 0: offset and additional sectors (64 KiB clusters: 54 offset bits).
constexpr std::uint64_t kOffsetBits64K = 62 - (16 - 8);

const TableDamage kTableDamage[] = {
    // 4 KiB clusters: one L2 table maps 2 MiB.
    {"L1EntryPastTheFile", "qcow2-4k.qcow2",
     [](auto& b) { putBe(b, Tables(b).l1Entry(1), (1ull << 40) | (1ull << 63), 8); }, 2 * kMiB, 4 * kMiB},
    {"L1EntryMisaligned", "qcow2-4k.qcow2",
     [](auto& b) { putBe(b, Tables(b).l1Entry(1), be(b, Tables(b).l1Entry(1), 8) + 512, 8); }, 2 * kMiB, 4 * kMiB},
    {"L1EntryCleared", "qcow2-4k.qcow2", [](auto& b) { putBe(b, Tables(b).l1Entry(1), 0, 8); }, 2 * kMiB, 4 * kMiB, true},
    {"L2EntryPastTheFile", "qcow2-v3.qcow2",
     [](auto& b) { putBe(b, Tables(b).l2Entry(b, 1), (1ull << 40) | (1ull << 63), 8); }, 64 * 1024, 128 * 1024},
    {"L2EntryMisaligned", "qcow2-v3.qcow2",
     [](auto& b) { putBe(b, Tables(b).l2Entry(b, 2), be(b, Tables(b).l2Entry(b, 2), 8) + 4096, 8); }, 128 * 1024, 192 * 1024},
    {"CompressedDataPastTheFile", "qcow2-compressed.qcow2",
     [](auto& b) {
         const std::size_t at = Tables(b).l2Entry(b, 0);
         // Keeps the compressed flag but places the data 4 KiB past the end of the file.
         putBe(b, at, Qcow2Entry::kCompressed | (b.size() + 4096), 8);
     },
     0, 64 * 1024},
    {"CompressedDataAtTheHeader", "qcow2-compressed.qcow2",
     [](auto& b) { putBe(b, Tables(b).l2Entry(b, 0), Qcow2Entry::kCompressed, 8); }, 0, 64 * 1024},
    {"CompressedStreamDamaged", "qcow2-compressed.qcow2",
     [](auto& b) {
         const std::uint64_t entry = be(b, Tables(b).l2Entry(b, 0), 8);
         // The low 54 bits of the descriptor are the host offset of the compressed stream; 16
         // bytes of 0xFF overwrite its start.
         const std::size_t data = static_cast<std::size_t>(entry & ((1ull << kOffsetBits64K) - 1));
         std::fill(b.begin() + std::ptrdiff_t(data), b.begin() + std::ptrdiff_t(data + 16), 0xFF);
     },
     0, 64 * 1024},
    {"CompressedStreamCutShort", "qcow2-compressed.qcow2",
     [](auto& b) {
         // No sectors past the first: the stream ends before a whole cluster.
         const std::size_t at = Tables(b).l2Entry(b, 0);
         const std::uint64_t entry = be(b, at, 8);
         // Fails the test if the fixture's cluster 0 already fits in one sector, since then
         // clearing the count would change nothing.
         ASSERT_GT((entry & Qcow2Entry::kDescriptorMask) >> kOffsetBits64K, 0u) << "cluster 0 spans several sectors";
         // Clears the 8-bit extra-sector count above the offset bits, so only one sector of the
         // stream remains to inflate.
         putBe(b, at, entry & ~(((1ull << 8) - 1) << kOffsetBits64K), 8);
     },
     0, 64 * 1024},
};

class Qcow2DamagedTables : public ::testing::TestWithParam<TableDamage> {};

TEST_P(Qcow2DamagedTables, MakeTheirRangeUnreadableAndNothingElse) {
    const TableDamage& c = GetParam();
    TempDir dir;
    auto bytes = readWholeFile(fixture(c.fixture));
    c.damage(bytes);
    writeWholeFile(dir / c.fixture, bytes);
    FileReadSeekQcow2 reader;
    // Opened directly rather than through openImage, so the damaged file is read without any
    // parent lookup.
    ASSERT_TRUE(reader.open((dir / c.fixture).string())) << reader.message();
    // Every fixture here holds the contents of disk.raw, so the undamaged ranges are compared to
    // it.
    expectDisk(reader, readWholeFile(fixture("disk.raw")), c.badStart, c.badEnd, c.badReadsZeros);
    // The cursor reports the same: the damaged range is stored, not a hole.
    if (!c.badReadsZeros) {
        // Only checked for damage that fails; a cleared entry is a hole and would report
        // unallocated.
        ASSERT_TRUE(reader.seek(static_cast<std::int64_t>(c.badStart)));
        // The cursor reports the damaged range as allocated, so callers that skip holes still try
        // it and meet the error.
        EXPECT_EQ(reader.blockAllocated, 1);
        std::vector<std::uint8_t> sector(512);
        EXPECT_FALSE(reader.read(sector.data(), 512));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Qcow2DamagedTables, ::testing::ValuesIn(kTableDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Feature bits that are read with a note.

TEST(Qcow2Features, DirtyAndCorruptImagesAreReadWithANote) {
    struct Case {
        const char* name;
        // The value written to the incompatible-features field at header offset 72: bit 0 is dirty
        // and bit 1 is corrupt.
        std::uint64_t bits;
        // Each note must appear somewhere in warning(); their order is not checked here.
        std::vector<const char*> notes;
    } cases[] = {
        {"dirty", 1, {"was not closed cleanly"}},
        {"corrupt", 2, {"marked corrupt"}},
        {"both", 3, {"was not closed cleanly", "marked corrupt"}},
    };
    const auto raw = readWholeFile(fixture("disk.raw"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto bytes = readWholeFile(fixture("qcow2-v3.qcow2"));
        putBe(bytes, 72, c.bits, 8);
        writeWholeFile(dir / "x.qcow2", bytes);
        OpenedImage image = openImage((dir / "x.qcow2").string());
        ASSERT_TRUE(image.reader) << image.message;
        for (const char* note : c.notes) EXPECT_NE(image.reader->warning().find(note), std::string::npos) << image.reader->warning();
        // Neither bit stops the read: the whole disk must still come out as disk.raw.
        expectDisk(*image.reader, raw, 0, 0);
    }
}

TEST(Qcow2Features, AnOverlaysNoteComesFirstAndItsBackingFilesNoteFollows) {
    TempDir dir;
    auto overlay = readWholeFile(fixture("overlay.qcow2"));
    auto base = readWholeFile(fixture("base.qcow2"));
    // The overlay is marked dirty and its base corrupt, and both are written under the names the
    // overlay's header already uses.
    putBe(overlay, 72, 1, 8);
    putBe(base, 72, 2, 8);
    writeWholeFile(dir / "overlay.qcow2", overlay);
    writeWholeFile(dir / "base.qcow2", base);
    OpenedImage image = openImage((dir / "overlay.qcow2").string());
    ASSERT_TRUE(image.reader) << image.message;
    const std::string& note = image.reader->warning();
    const std::string own = (dir / "overlay.qcow2").string() + " was not closed cleanly";
    const std::string backing = (dir / "base.qcow2").string() + " is marked corrupt";
    ASSERT_NE(note.find(own), std::string::npos) << note;
    ASSERT_NE(note.find(backing), std::string::npos) << note;
    // The overlay's own note must come before its backing file's note.
    EXPECT_LT(note.find(own), note.find(backing)) << note;
    expectDisk(*image.reader, readWholeFile(fixture("overlay.raw")), 0, 0);
}

// ---------------------------------------------------------------------------
// The bounded cache behind the L2 tables and the inflated clusters.

TEST(BoundedCache, KeepsItsBoundAndLetsTheLeastRecentlyUsedGo) {
    // The bound is 100 byte-units, counted from the sizes given to insert, not from the values'
    // real sizes.
    BoundedCache<int> cache(100);
    cache.insert(1, std::make_shared<int>(10), 40);
    cache.insert(2, std::make_shared<int>(20), 40);
    ASSERT_TRUE(cache.find(1)); // 1 is now the most recently used
    // 40 + 40 + 40 would pass 100, so the least recently used key, 2, is evicted, leaving 80.
    cache.insert(3, std::make_shared<int>(30), 40);
    EXPECT_EQ(cache.bytes(), 80u);
    EXPECT_FALSE(cache.find(2));
    ASSERT_TRUE(cache.find(1));
    EXPECT_EQ(*cache.find(3), 30);

    // A second insert under a key keeps the first value.
    auto kept = cache.insert(3, std::make_shared<int>(99), 40);
    EXPECT_EQ(*kept, 30);
    EXPECT_EQ(cache.bytes(), 80u);

    // A value in use outlives its eviction.
    std::shared_ptr<const int> held = cache.find(1);
    // An entry of size 100 fills the whole bound, so both older entries go and the count is
    // exactly 100.
    cache.insert(4, std::make_shared<int>(40), 100);
    EXPECT_FALSE(cache.find(1));
    // The shared_ptr from find keeps the evicted value alive.
    EXPECT_EQ(*held, 10);
    EXPECT_EQ(cache.bytes(), 100u);
}

TEST(BoundedCache, ThreadsFindingAndInsertingAtOnceStayWithinTheBound) {
    // Room for eight 64-unit entries while 200 keys are drawn, so entries are evicted and
    // reinserted constantly from both threads.
    BoundedCache<std::vector<std::uint64_t>> cache(64 * 8);
    auto run = [&](std::uint64_t seed, std::uint64_t& wrong) {
        std::mt19937_64 random(seed);
        for (int i = 0; i < 20000; ++i) {
            const std::uint64_t key = random() % 200;
            auto value = cache.find(key);
            // If the other thread inserted the key first, insert returns that value, which holds
            // the same contents.
            if (!value) value = cache.insert(key, std::make_shared<std::vector<std::uint64_t>>(8, key), 64);
            // Each value is eight copies of its key, so a wrong or torn value shows in its last
            // element.
            if (value->size() != 8 || (*value)[7] != key) ++wrong;
        }
    };
    std::uint64_t wrongA = 0, wrongB = 0;
    // The second thread runs with a different seed while this thread runs the first; join comes
    // before wrongB is read.
    std::jthread other(run, 1, std::ref(wrongB));
    run(2, wrongA);
    other.join();
    EXPECT_EQ(wrongA + wrongB, 0u);
    // The bound must hold even after concurrent inserts.
    EXPECT_LE(cache.bytes(), 64u * 8);
}

} // namespace
} // namespace imagrex::test
