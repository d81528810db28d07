/*
 * Checks the VHDX reader against fixtures written from disk.raw, which serves as the reference for
 * every byte a fixture should return. Parameterized tests open each fixture and compare the
 * metadata and the whole disk. Table-driven damage cases patch one field of a valid fixture in a
 * temporary copy and then expect one of three results: the file is refused with a given message,
 * reads as before, or has some unreadable ranges. Further tests cover truncation, where the parent
 * image is found and how a bad parent is reported, the parent locator parser, the CRC-32C and GUID
 * helpers, and replaying inputs kept from fuzzing.
 */
#include "TestSupport.h"

#include "../fuzz/VhdxFuzzImage.h"

#include "core/WizardState.h"
#include "image/FileReadSeekVhdx.h"
#include "image/ImageOpener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;
// Binary units: a KiB is 1024 bytes, a MiB is 1024 KiB and a GiB is 1024 MiB.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Loaded once on first use and then shared by every test, so each comparison reads the reference
// file only one time.
const std::vector<std::uint8_t>& rawDisk() {
    static const std::vector<std::uint8_t> raw = readWholeFile(fixture("disk.raw"));
    return raw;
}

// Reads the whole disk in 1 MiB pieces: each piece either equals the same
// bytes of expected or fails. Returns the number of pieces that failed.
int unreadablePieces(const readWriteInterface& reader, const std::vector<std::uint8_t>& expected) {
    int failed = 0;
    std::vector<std::uint8_t> got(kMiB);
    for (std::uint64_t at = 0; at < reader.diskBytes(); at += kMiB) {
        // The last piece may be short. For the 20 MiB + 2560 byte fixtures, the piece at 20 MiB is
        // only 2560 bytes.
        const std::size_t n = static_cast<std::size_t>(std::min(kMiB, reader.diskBytes() - at));
        // A failed piece is counted and not compared, because the buffer then holds whatever the
        // previous piece left in it.
        if (!reader.readAt(at, got.data(), n)) {
            ++failed;
            continue;
        }
        // A piece that reads but differs is a test failure in its own right, apart from the count
        // that is returned.
        EXPECT_EQ(0, std::memcmp(got.data(), expected.data() + at, n)) << "piece at " << at;
    }
    return failed;
}

// Writes the low width bytes of value, least significant byte first. For example, width 2 with
// value 0x1234 stores 0x34 and then 0x12. bytes.at throws if the field runs past the end of the
// buffer.
void putLe(std::vector<std::uint8_t>& bytes, std::uint64_t offset, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i) bytes.at(offset + std::size_t(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets the checksum of the structure of length bytes at offset (its field at 4).
void fixChecksum(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::size_t length) {
    // The checksum field must be zero while the CRC is computed, since the stored sum covers the
    // structure with that field cleared.
    putLe(bytes, offset + 4, 4, 0);
    putLe(bytes, offset + 4, 4, crc32c(bytes.data() + offset, length));
}

// The fixtures written from disk.raw: each reads as its first diskBytes bytes.
struct ReadsAsTheRawDisk {
    const char* file;
    // Also the number of leading bytes of disk.raw the fixture must match.
    std::uint64_t diskBytes;
    std::uint64_t blockSize;
    std::uint32_t logicalSectorSize;
    // Compared against what chunkRatio() reports for the opened file.
    std::uint64_t chunkRatio;
    bool differencing;
    // Compared against leavesBlocksAllocated(). Only the fixed fixture expects true.
    bool leavesBlocksAllocated;
    bool warned; // the headers say a log was left to replay
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter, so a
// failure names the fixture file.
void PrintTo(const ReadsAsTheRawDisk& c, std::ostream* out) { *out << c.file; }

class VhdxFixture : public ::testing::TestWithParam<ReadsAsTheRawDisk> {};

TEST_P(VhdxFixture, ReadsAsTheRawDiskWithTheParametersItsMetadataGives) {
    const ReadsAsTheRawDisk& c = GetParam();
    WizardState state;
    OpenedImage image = openImage(fixture(c.file).string());
    ASSERT_TRUE(image.reader) << image.message;
    // Computed the same way the wizard computes its sector count, so the check below ties the
    // reader's size to what the wizard would show.
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    auto* vhdx = dynamic_cast<FileReadSeekVhdx*>(image.reader.get());
    ASSERT_NE(vhdx, nullptr);
    EXPECT_EQ(vhdx->kind(), ImageKind::VHDX);
    EXPECT_EQ(vhdx->diskBytes(), c.diskBytes);
    EXPECT_EQ(state.totalSectors, c.diskBytes / 512);
    EXPECT_EQ(vhdx->blockSize(), c.blockSize);
    EXPECT_EQ(vhdx->logicalSectorSize(), c.logicalSectorSize);
    EXPECT_EQ(vhdx->chunkRatio(), c.chunkRatio);
    EXPECT_EQ(vhdx->isDifferencing(), c.differencing);
    EXPECT_EQ(vhdx->parent() != nullptr, c.differencing);
    EXPECT_EQ(vhdx->leavesBlocksAllocated(), c.leavesBlocksAllocated);
    if (c.warned)
        EXPECT_NE(vhdx->warning().find("was not closed cleanly"), std::string::npos) << vhdx->warning();
    else
        EXPECT_EQ(vhdx->warning(), "");

    // The information panel has no cylinder, head or sector geometry for VHDX, so those fields
    // show "-". sizeMB truncates: 20 MiB + 2560 bytes gives 20.
    ImageInformation info = vhdx->information();
    EXPECT_EQ(info.kind, ImageKind::VHDX);
    EXPECT_EQ(info.version, "1");
    EXPECT_EQ(info.sizeMB, c.diskBytes / kMiB);
    EXPECT_EQ(info.sectorsPerTrack, "-");
    EXPECT_EQ(info.heads, "-");
    EXPECT_EQ(info.cylinders, "-");

    // Pre-filled with 0xAA so that any byte readAt left unwritten shows up as a mismatch.
    std::vector<std::uint8_t> got(c.diskBytes, 0xAA);
    ASSERT_TRUE(vhdx->readAt(0, got.data(), got.size()));
    EXPECT_EQ(0, std::memcmp(got.data(), rawDisk().data(), got.size()));
}

// 20 MiB + 2560 bytes is 20974080 bytes, a whole number of 512-byte sectors but not of MiB. This
// exercises the short last piece and the size check for DiskSizeNotWholeSectors.
const std::uint64_t kRawBytes = 20 * kMiB + 2560;
const ReadsAsTheRawDisk kReadsAsTheRawDisk[] = {
    {"vhdx-dynamic.vhdx", kRawBytes, 8 * kMiB, 512, 512, false, false, false},
    {"vhdx-small-blocks.vhdx", kRawBytes, kMiB, 512, 4096, false, false, false},
    {"vhdx-fixed.vhdx", 3 * kMiB + 2560, 8 * kMiB, 512, 512, false, true, false},
    {"vhdx-log.vhdx", kRawBytes, kMiB, 512, 4096, false, false, true},
    {"vhdx-child.vhdx", kRawBytes, kMiB, 512, 4096, true, false, false},
    {"vhdx-4k-child.vhdx", 4 * kMiB, kMiB, 4096, 32768, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, VhdxFixture, ::testing::ValuesIn(kReadsAsTheRawDisk), [](const auto& info) {
    std::string name;
    // gtest parameter names may hold only letters, digits and underscores, so "vhdx-dynamic.vhdx"
    // becomes "vhdx_dynamic_vhdx". The cast avoids passing a negative char to isalnum.
    for (const char* p = info.param.file; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// A sector of vhdx-big.vhdx's data runs: "IMAGREX BIG SECTOR n\n", then bytes from n.
std::vector<std::uint8_t> bigSector(std::uint64_t n) {
    char head[40];
    // The header is 19 characters, then 8 zero-padded digits, then a newline: 28 bytes for any n
    // below 10^8.
    const int length = std::snprintf(head, sizeof head, "IMAGREX BIG SECTOR %08llu\n", static_cast<unsigned long long>(n));
    std::vector<std::uint8_t> sector(head, head + length);
    // Fills the rest of the 512 bytes with values from 1 to 251, never 0, so a sector read back as
    // zeros from an unstored block cannot match. For n = 0 and j = 28 the byte is 29.
    for (std::uint64_t j = sector.size(); j < 512; ++j) sector.push_back(static_cast<std::uint8_t>(1 + (n * 13 + j) % 251));
    return sector;
}

TEST(VhdxChunks, BlocksPastTheFirstSectorBitmapChunkAreFoundBehindItsEntry) {
    // 256 MiB blocks: 16 to a chunk, so the table holds 16 block entries, the
    // chunk's bitmap entry, then the entries of blocks 16 and 17.
    OpenedImage image = openImage(fixture("vhdx-big.vhdx").string());
    ASSERT_TRUE(image.reader) << image.message;
    auto* vhdx = dynamic_cast<FileReadSeekVhdx*>(image.reader.get());
    ASSERT_NE(vhdx, nullptr);
    EXPECT_EQ(vhdx->blockSize(), 256 * kMiB);
    EXPECT_EQ(vhdx->chunkRatio(), 16u);
    // 4.5 GiB with 256 MiB blocks makes 18 blocks, so blocks 16 and 17 fall past the first chunk
    // of 16.
    const std::uint64_t size = 4 * kGiB + 512 * kMiB;
    ASSERT_EQ(vhdx->diskBytes(), size);

    // Three 2 MiB windows are checked: the start of block 0, a window across the 4 GiB boundary
    // between blocks 15 and 16, and the last 2 MiB of block 17.
    for (std::uint64_t start : {std::uint64_t(0), 4 * kGiB - kMiB, size - 2 * kMiB}) {
        SCOPED_TRACE(start);
        std::vector<std::uint8_t> got(2 * kMiB);
        ASSERT_TRUE(vhdx->readAt(start, got.data(), got.size()));
        for (std::uint64_t at = 0; at < got.size(); at += 512)
            ASSERT_EQ(0, std::memcmp(got.data() + at, bigSector((start + at) / 512).data(), 512)) << "sector " << (start + at) / 512;
    }
    std::vector<std::uint8_t> got(kMiB, 0xAA);
    // 2 GiB is inside block 8, which has no stored data and must read back as zeros.
    ASSERT_TRUE(vhdx->readAt(2 * kGiB, got.data(), got.size()));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0; }));
    // The range from 256 MiB up to 3.75 GiB covers blocks 1 to 14, all unstored. Block 16, at 4
    // GiB, holds data.
    EXPECT_TRUE(vhdx->isUnstored(256 * kMiB, 4 * kGiB - 512 * kMiB));
    EXPECT_FALSE(vhdx->isUnstored(4 * kGiB, 512));
}

// Where one patch of a valid fixture goes.
enum class Where {
    File,             // the absolute offset
    BothHeaders,      // the offset in each of the two headers
    CurrentHeader,    // the offset in the header with the higher sequence number (the second, in these fixtures)
    BothRegionTables, // the offset in each of the two region tables
    FirstRegionTable,
};
struct Field {
    // Offset relative to the base chosen by Where.
    std::uint64_t offset;
    int width;
    std::uint64_t value;
};
enum class Outcome {
    Refused,           // open fails with a message holding `expected`
    ReadsTheDisk,      // opens and reads every byte as before
    UnreadableRanges,  // opens; every piece reads as before or fails, and some fail
};
struct Damage {
    const char* name;
    const char* fixture; // the fixture damaged (vhdx-child.vhdx is copied with its parent)
    Where where;
    std::vector<Field> fields;
    bool fixChecksums; // recompute the checksum of the structures patched, so only the value is wrong
    Outcome outcome;
    const char* expected = "";
};

void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

// Works out the bases and, for checksummed structures, their lengths. It then writes every field
// at each base, so a damage applied to both copies leaves no good copy to fall back on.
void applyDamage(std::vector<std::uint8_t>& bytes, const Damage& damage) {
    std::vector<std::uint64_t> bases;
    std::size_t length = 0;
    switch (damage.where) {
    // Where::File has length 0, so checksums are never recomputed for absolute patches even when
    // fixChecksums is set.
    case Where::File: bases = {0}; break;
    // Headers are at 64 KiB and 128 KiB, each checksummed over 4096 bytes. The region tables are
    // at 192 KiB and 256 KiB, each checksummed over 64 KiB.
    case Where::BothHeaders: bases = {64 * kKiB, 128 * kKiB}, length = 4096; break;
    case Where::CurrentHeader: bases = {128 * kKiB}, length = 4096; break;
    case Where::BothRegionTables: bases = {192 * kKiB, 256 * kKiB}, length = 64 * kKiB; break;
    case Where::FirstRegionTable: bases = {192 * kKiB}, length = 64 * kKiB; break;
    }
    for (std::uint64_t base : bases) {
        for (const Field& field : damage.fields) putLe(bytes, base + field.offset, field.width, field.value);
        if (damage.fixChecksums && length != 0) fixChecksum(bytes, base, length);
    }
}

class DamagedVhdx : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedVhdx, IsRefusedWithAReasonOrReadsOnlyWhatItCan) {
    const Damage& damage = GetParam();
    // Each case works on a copy in its own temporary folder, so the fixtures themselves are never
    // changed.
    TempDir dir;
    auto bytes = readWholeFile(fixture(damage.fixture));
    applyDamage(bytes, damage);
    writeWholeFile(dir / damage.fixture, bytes);
    // The child finds its parent beside itself, so the parent fixture must sit next to the damaged
    // copy.
    if (std::string(damage.fixture) == "vhdx-child.vhdx") fs::copy_file(fixture("vhdx-parent.vhdx"), dir / "vhdx-parent.vhdx");

    FileReadSeekVhdx reader;
    const bool opened = reader.open((dir / damage.fixture).string());
    switch (damage.outcome) {
    case Outcome::Refused:
        EXPECT_FALSE(opened);
        EXPECT_NE(reader.message().find(damage.expected), std::string::npos) << "message: " << reader.message();
        break;
    case Outcome::ReadsTheDisk:
        ASSERT_TRUE(opened) << reader.message();
        // Every piece must read and match, which means the damage was ignored or recovered from,
        // for example by using the other header or region table.
        EXPECT_EQ(unreadablePieces(reader, rawDisk()), 0);
        break;
    case Outcome::UnreadableRanges:
        ASSERT_TRUE(opened) << reader.message();
        // At least one piece must fail. Any piece that reads must still match, as unreadablePieces
        // checks.
        EXPECT_GT(unreadablePieces(reader, rawDisk()), 0);
        break;
    }
}

// vhdx-small-blocks.vhdx as qemu-img lays it out: the block allocation table
// at 2 MiB, the metadata region at 3 MiB with its items from 3 MiB + 64 KiB
// (file parameters, disk size, disk ID, logical and physical sector size).
// vhdx-child.vhdx: the table at 2 MiB (its sector bitmap entry is entry
// 4096), the metadata at 3 MiB with the parent locator at 3 MiB + 64 KiB + 40.
constexpr const char* kSmall = "vhdx-small-blocks.vhdx";
constexpr const char* kChild = "vhdx-child.vhdx";
constexpr std::uint64_t kBat = 2 * kMiB;
constexpr std::uint64_t kMeta = 3 * kMiB;
constexpr std::uint64_t kItems = kMeta + 64 * kKiB;
constexpr std::uint64_t kLocator = kItems + 40;
// Each identifier is written as two 8-byte little-endian halves, at field offsets 16 and 24 for a
// region entry or 64 and 72 for a metadata entry, to copy the identifier of another entry.
constexpr std::uint64_t kMetadataGuidLow = 0x4b9a47908b7ca206ull, kMetadataGuidHigh = 0x6e880f055f57feb8ull;
constexpr std::uint64_t kParametersGuidLow = 0x4d43fa36caa16737ull, kParametersGuidHigh = 0x6be744aaf033b6b3ull;
// (2^20 − 1) × 2^20 is about 1 TiB minus 1 MiB, an offset far beyond the end of any fixture. The
// low bits are left free for the entry's state.
constexpr std::uint64_t kPastAnyFile = 0xFFFFFull << 20;

// Offsets used below, as the patches show them. A region table keeps its entry count at 8, then
// 32-byte entries from 16: the first, the allocation table, has its ID at 16, offset at 32, length
// at 40 and required flag at 44; the second, metadata, has its ID at 48, offset at 64 and length
// at 72. Metadata entries start at kMeta + 32, 32 bytes each, with the ID first and then offset,
// length and flags. Allocation table entries are 8 bytes.
const Damage kDamages[] = {
    // File type identifier and headers.
    {"Signature", kSmall, Where::File, {{0, 8, 0x4141414141414141}}, false, Outcome::Refused, "not a vhdx file"},
    {"BothHeaderChecksums", kSmall, Where::BothHeaders, {{4, 4, 0xDEADBEEF}}, false, Outcome::Refused, "both VHDX headers are damaged"},
    {"BothHeaderSignatures", kSmall, Where::BothHeaders, {{0, 4, 0x41414141}}, true, Outcome::Refused, "both VHDX headers are damaged"},
    {"VersionTwo", kSmall, Where::BothHeaders, {{66, 2, 2}}, true, Outcome::Refused, "unsupported VHDX version 2"},
    {"CurrentHeaderChecksum", kSmall, Where::CurrentHeader, {{4, 4, 0}}, false, Outcome::ReadsTheDisk},
    {"CurrentHeaderOfAnotherVersion", kSmall, Where::CurrentHeader, {{66, 2, 3}}, true, Outcome::Refused, "version 3"},
    // Region tables.
    {"BothRegionTableChecksums", kSmall, Where::BothRegionTables, {{4, 4, 0}}, false, Outcome::Refused, "both VHDX region tables are damaged"},
    {"RegionEntryCountHuge", kSmall, Where::BothRegionTables, {{8, 4, 0xFFFFFFFF}}, true, Outcome::Refused, "region tables are damaged"},
    {"FirstRegionTableSignature", kSmall, Where::FirstRegionTable, {{0, 4, 0x41414141}}, false, Outcome::ReadsTheDisk},
    {"UnknownRequiredRegion", kSmall, Where::BothRegionTables, {{16, 8, 0x1122334455667788}, {44, 4, 1}}, true, Outcome::Refused, "needs a region this reader does not know"},
    {"UnknownOptionalRegionInPlaceOfTheTable", kSmall, Where::BothRegionTables, {{16, 8, 0x1122334455667788}}, true, Outcome::Refused, "names no block allocation table"},
    {"RegionTwice", kSmall, Where::BothRegionTables, {{16, 8, kMetadataGuidLow}, {24, 8, kMetadataGuidHigh}}, true, Outcome::Refused, "names a region twice"},
    {"TableInTheHeaderSection", kSmall, Where::BothRegionTables, {{32, 8, 0}}, true, Outcome::Refused, "overlaps the header section"},
    {"TablePastTheFile", kSmall, Where::BothRegionTables, {{32, 8, 1ull << 40}}, true, Outcome::Refused, "allocation table lies outside the file"},
    {"TableTooSmall", kSmall, Where::BothRegionTables, {{40, 4, 8}}, true, Outcome::Refused, "too small for the disk size"},
    {"MetadataPastTheFile", kSmall, Where::BothRegionTables, {{64, 8, 1ull << 40}}, true, Outcome::Refused, "metadata region lies outside the file"},
    {"MetadataRegionTooShort", kSmall, Where::BothRegionTables, {{72, 4, 4096}}, true, Outcome::Refused, "metadata region is damaged"},
    // Metadata table and items.
    {"MetadataSignature", kSmall, Where::File, {{kMeta, 8, 0x4141414141414141}}, false, Outcome::Refused, "no signature"},
    {"MetadataEntryCountHuge", kSmall, Where::File, {{kMeta + 10, 2, 5000}}, false, Outcome::Refused, "5000 entries"},
    {"ItemPastTheRegion", kSmall, Where::File, {{kMeta + 48, 4, 0xFFFFFF00}}, false, Outcome::Refused, "lies outside the metadata region"},
    {"ItemInsideTheTable", kSmall, Where::File, {{kMeta + 48, 4, 16}}, false, Outcome::Refused, "lies outside the metadata region"},
    {"ItemLongerThanAnyItem", kSmall, Where::File, {{kMeta + 52, 4, 2 * kMiB}}, false, Outcome::Refused, "lies outside the metadata region"},
    {"ItemTooShort", kSmall, Where::File, {{kMeta + 52, 4, 2}}, false, Outcome::Refused, "file parameters is damaged (length 2)"},
    {"ItemTwice", kSmall, Where::File, {{kMeta + 64, 8, kParametersGuidLow}, {kMeta + 72, 8, kParametersGuidHigh}}, false, Outcome::Refused, "listed twice"},
    {"UnknownRequiredItem", kSmall, Where::File, {{kMeta + 64, 8, 0x1122334455667788}}, false, Outcome::Refused, "needs a metadata item this reader does not know"},
    {"NoDiskSize", kSmall, Where::File, {{kMeta + 64, 8, 0x1122334455667788}, {kMeta + 88, 4, 0}}, false, Outcome::Refused, "has no virtual disk size"},
    {"BlockSizeZero", kSmall, Where::File, {{kItems, 4, 0}}, false, Outcome::Refused, "block size 0"},
    {"BlockSizeNotAPowerOfTwo", kSmall, Where::File, {{kItems, 4, 3 * kMiB}}, false, Outcome::Refused, "block size 3145728"},
    {"BlockSizeBelowOneMiB", kSmall, Where::File, {{kItems, 4, 512 * kKiB}}, false, Outcome::Refused, "(block size 524288)"},
    {"BlockSizeHuge", kSmall, Where::File, {{kItems, 4, 0x80000000u}}, false, Outcome::Refused, "(block size 2147483648)"},
    {"HasParentWithoutLocator", kSmall, Where::File, {{kItems + 4, 4, 2}}, false, Outcome::Refused, "has no parent locator"},
    {"DiskSizeZero", kSmall, Where::File, {{kItems + 8, 8, 0}}, false, Outcome::Refused, "disk size 0"},
    {"DiskSizeHuge", kSmall, Where::File, {{kItems + 8, 8, 1ull << 50}}, false, Outcome::Refused, "(disk size 1125899906842624)"},
    {"DiskSizeNotWholeSectors", kSmall, Where::File, {{kItems + 8, 8, kRawBytes + 1}}, false, Outcome::Refused, "(disk size 20974081)"},
    {"DiskSizeBeyondTheTable", kSmall, Where::File, {{kItems + 8, 8, 1ull << 40}}, false, Outcome::Refused, "too small for the disk size"},
    {"LogicalSectorSize", kSmall, Where::File, {{kItems + 32, 4, 1000}}, false, Outcome::Refused, "logical sector size 1000"},
    {"PhysicalSectorSize", kSmall, Where::File, {{kItems + 36, 4, 7}}, false, Outcome::Refused, "physical sector size 7"},
    // Block allocation table entries: the block is unreadable, the rest reads.
    {"BlockPastTheFile", kSmall, Where::File, {{kBat, 8, kPastAnyFile | 6}}, false, Outcome::UnreadableRanges},
    {"BlockInTheHeaderSection", kSmall, Where::File, {{kBat + 8, 8, 6}}, false, Outcome::UnreadableRanges},
    // 8 MiB blocks: an offset a whole block below the top of the range would
    // wrap past zero into the header section for reads inside the block.
    {"BlockOffsetWrappingAround", "vhdx-dynamic.vhdx", Where::File, {{kBat, 8, (0xFFFFFFFFFFFull << 20) | 6}}, false, Outcome::UnreadableRanges},
    {"BlockOfAReservedState", kSmall, Where::File, {{kBat, 8, (8ull << 20) | 4}}, false, Outcome::UnreadableRanges},
    {"PartlyPresentBlockWithoutParent", kSmall, Where::File, {{kBat, 8, (8ull << 20) | 7}}, false, Outcome::UnreadableRanges},
    // A differencing disk's sector bitmap entry and parent locator.
    {"BitmapNotPresent", kChild, Where::File, {{kBat + 4096 * 8, 8, 0}}, false, Outcome::UnreadableRanges},
    {"BitmapPastTheFile", kChild, Where::File, {{kBat + 4096 * 8, 8, kPastAnyFile | 6}}, false, Outcome::UnreadableRanges},
    {"LocatorOfAnotherType", kChild, Where::File, {{kLocator, 8, 0}}, false, Outcome::Refused, "of a kind this reader does not know"},
    {"LocatorEntriesPastItsEnd", kChild, Where::File, {{kLocator + 18, 2, 0xFFFF}}, false, Outcome::Refused, "run past the locator's end"},
    {"LocatorEntryPointingOutside", kChild, Where::File, {{kLocator + 20, 4, 0xFFFFFF}}, false, Outcome::Refused, "points outside the locator"},
    {"LocatorWithoutPaths", kChild, Where::File, {{kLocator + 18, 2, 1}}, false, Outcome::Refused, "names no parent file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedVhdx, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedVhdx, TruncatedFilesAreRefusedOrReadAsFailuresNeverAsGarbage) {
    for (const char* name : {kSmall, kChild}) {
        const auto whole = readWholeFile(fixture(name));
        // The cut points are: the whole file gone, inside the file identifier, between the two
        // headers, inside each region table, inside the allocation table, inside the metadata,
        // halfway, and 1 MiB before the end.
        for (std::size_t keep : {std::size_t(0), std::size_t(100), std::size_t(70000), std::size_t(200000),
                                 std::size_t(300000), std::size_t(2 * kMiB + 100), std::size_t(3 * kMiB + 100),
                                 whole.size() / 2, whole.size() - kMiB}) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(keep));
            TempDir dir;
            // Keeps only the first keep bytes of the fixture.
            writeWholeFile(dir / name, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)));
            // The parent is copied for both fixtures, but only the child uses it.
            fs::copy_file(fixture("vhdx-parent.vhdx"), dir / "vhdx-parent.vhdx");
            FileReadSeekVhdx reader;
            if (!reader.open((dir / name).string())) {
                EXPECT_FALSE(reader.message().empty());
                continue;
            }
            // A file cut this short cannot hold every block, so at least one piece must fail
            // instead of reading as zeros or stale data.
            EXPECT_GT(unreadablePieces(reader, rawDisk()), 0) << "data past the cut cannot have been read";
        }
    }
}

// The child and its parent laid out in folders of their own.
struct ChildAndParent {
    // dir is declared before child, so it exists when child's initializer builds a path inside it.
    TempDir dir;
    fs::path child = dir / "disks" / "vhdx-child.vhdx";
    ChildAndParent() { fs::create_directories(dir / "disks"); fs::copy_file(fixture(kChild), child); }
    // The default argument reads the parent fixture anew on each call that does not pass bytes.
    void parentAt(const fs::path& at, const std::vector<std::uint8_t>& bytes = readWholeFile(fixture("vhdx-parent.vhdx"))) {
        fs::create_directories(at.parent_path());
        writeWholeFile(at, bytes);
    }
};

TEST(VhdxParent, TheRelativePathIsTakenFromTheChildsFolder) {
    ChildAndParent layout;
    layout.parentAt(layout.dir / "base" / "vhdx-parent.vhdx");
    WizardState state;
    OpenedImage image = openImage(layout.child.string());
    ASSERT_TRUE(image.reader) << image.message;
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    ASSERT_NE(image.reader->parent(), nullptr);
    // The child sits in dir/disks and its parent is found in dir/base, a path taken relative to
    // the child's folder.
    EXPECT_EQ(image.reader->parent()->files().front()->path(), (layout.dir / "base" / "vhdx-parent.vhdx").string());
    EXPECT_EQ(image.reader->warning(), "");
    EXPECT_EQ(state.totalSectors, kRawBytes / 512);
    // Every byte must match, so blocks the child does not hold come from the parent.
    EXPECT_EQ(unreadablePieces(*image.reader, rawDisk()), 0);
    // Every file the disk reads from: the child's and the parent's.
    EXPECT_EQ(image.reader->allFiles().size(), 2u);
}

TEST(VhdxParent, WithoutTheRelativePathTheFileNameBesideTheChildIsTried) {
    OpenedImage image = openImage(fixture(kChild).string());
    ASSERT_TRUE(image.reader) << image.message;
    ASSERT_NE(image.reader->parent(), nullptr);
    // In the fixtures folder there is no base folder, so the parent is found by its file name
    // beside the child.
    EXPECT_EQ(fs::path(image.reader->parent()->files().front()->path()), fixture("vhdx-parent.vhdx"));
    // Not-present blocks come from the parent, zero and unmapped blocks are zeros of the child's own.
    EXPECT_FALSE(image.reader->isUnstored(2 * kMiB, kMiB));
    // With 1 MiB blocks, the 2 MiB block is served by the parent and so is not unstored. The
    // blocks at 6–9 MiB and 10–12 MiB read as the child's own zeros.
    EXPECT_TRUE(image.reader->isUnstored(6 * kMiB, 3 * kMiB));
    EXPECT_TRUE(image.reader->isUnstored(10 * kMiB, 2 * kMiB));
}

TEST(VhdxParent, AMissingParentIsRefusedNamingTheFilesLookedFor) {
    ChildAndParent layout;
    OpenedImage image = openImage(layout.child.string());
    ASSERT_FALSE(image.reader);
    // Both candidates are listed in the order they are tried: first the relative path, then the
    // file name beside the child.
    EXPECT_NE(image.message.find("the parent image was not found (looked for " + (layout.dir / "base" / "vhdx-parent.vhdx").string() +
                                 ", " + (layout.dir / "disks" / "vhdx-parent.vhdx").string() + ")"),
              std::string::npos)
        << image.message;
}

TEST(VhdxParent, ParentsThatCannotServeAreRefusedNamingThem) {
    auto brokenHeaders = readWholeFile(fixture("vhdx-parent.vhdx"));
    // Both header checksums are zeroed without being recomputed, so neither header of the parent
    // can be used.
    putLe(brokenHeaders, 64 * kKiB + 4, 4, 0);
    putLe(brokenHeaders, 128 * kKiB + 4, 4, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> parent; // empty: the child itself, under the parent's name
        const char* expected;
    } cases[] = {
        {"the child itself", {}, "is the image itself or one of its snapshots: the chain loops"},
        {"no image", std::vector<std::uint8_t>(4096, 0x5A), "is not a supported disk image"},
        {"damaged headers", brokenHeaders, "cannot be read: both VHDX headers are damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildAndParent layout;
        const fs::path parent = layout.dir / "disks" / "vhdx-parent.vhdx";
        // An empty parent means the child's own bytes are written under the parent's name.
        layout.parentAt(parent, c.parent.empty() ? readWholeFile(fixture(kChild)) : c.parent);
        // For that case the copy named as the parent is opened. Its parent lookup finds the same
        // file beside it, which makes the chain loop. The message must still name that path.
        OpenedImage image = openImage((c.parent.empty() ? parent : layout.child).string());
        ASSERT_FALSE(image.reader);
        EXPECT_NE(image.message.find("the parent image " + parent.string() + " "), std::string::npos) << image.message;
        EXPECT_NE(image.message.find(c.expected), std::string::npos) << image.message;
    }
}

// The parent's header with another data write GUID: its contents changed
// after the child was made from it.
std::vector<std::uint8_t> changedParent() {
    auto bytes = readWholeFile(fixture("vhdx-parent.vhdx"));
    for (std::uint64_t header : {64 * kKiB, 128 * kKiB}) {
        // Only the 8 bytes at offset 32 of each header change. The checksum is then fixed so the
        // header stays valid, and only the comparison with the child's record fails.
        putLe(bytes, header + 32, 8, 0x0123456789ABCDEFull);
        fixChecksum(bytes, header, 4096);
    }
    return bytes;
}

TEST(VhdxParent, AParentChangedSinceIsReadWithAWarning) {
    ChildAndParent layout;
    layout.parentAt(layout.dir / "base" / "vhdx-parent.vhdx", changedParent());
    OpenedImage image = openImage(layout.child.string());
    ASSERT_TRUE(image.reader) << image.message;
    EXPECT_NE(image.reader->warning().find("the parent image " + (layout.dir / "base" / "vhdx-parent.vhdx").string() +
                                           " is not the disk this differencing image was made from"),
              std::string::npos)
        << image.reader->warning();
}

TEST(VhdxParent, AParentsUnfinishedLogIsToldTooNamingIt) {
    auto bytes = readWholeFile(fixture("vhdx-parent.vhdx"));
    for (std::uint64_t header : {64 * kKiB, 128 * kKiB}) {
        // A nonzero value at offset 48 of both headers makes the reader report the parent as not
        // closed cleanly. The warning must carry the parent's path, not the child's.
        putLe(bytes, header + 48, 8, 0x1111111111111111ull);
        fixChecksum(bytes, header, 4096);
    }
    ChildAndParent layout;
    layout.parentAt(layout.dir / "base" / "vhdx-parent.vhdx", bytes);
    OpenedImage image = openImage(layout.child.string());
    ASSERT_TRUE(image.reader) << image.message;
    EXPECT_NE(image.reader->warning().find((layout.dir / "base" / "vhdx-parent.vhdx").string() + " was not closed cleanly"),
              std::string::npos)
        << image.reader->warning();
}

TEST(VhdxParent, AParentOfAnotherKindIsReadThrough) {
    // The VHD holds disk.raw whole, so the child reads as disk.raw over it too.
    ChildAndParent layout;
    // A VHD file is put under the VHDX parent's name. The parent is opened by its content, not by
    // its extension.
    layout.parentAt(layout.dir / "base" / "vhdx-parent.vhdx", readWholeFile(fixture("vhd-dynamic.vhd")));
    OpenedImage image = openImage(layout.child.string());
    ASSERT_TRUE(image.reader) << image.message;
    ASSERT_NE(image.reader->parent(), nullptr);
    EXPECT_EQ(image.reader->parent()->kind(), ImageKind::VHD);
    EXPECT_EQ(unreadablePieces(*image.reader, rawDisk()), 0);
}

// A parent locator item: the VHDX locator type, then the entries and their texts.
std::vector<std::uint8_t> locatorItem(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    // The first 16 bytes hold the type GUID. Bytes 16–17 stay zero and bytes 18–19 hold the entry
    // count. 12-byte entries follow, each with a key offset (4), a value offset (4), a key length
    // (2) and a value length (2).
    std::vector<std::uint8_t> item(20);
    const Guid type = *guidFromText("B04AEFB7-D19E-4A81-B789-25B8E9445913");
    std::copy(type.begin(), type.end(), item.begin());
    putLe(item, 18, 2, entries.size());
    item.resize(20 + 12 * entries.size());
    // Appends the text as UTF-16 little-endian and returns where it starts. Offsets are counted
    // from the start of the item.
    auto append = [&](const std::u16string& text) {
        const std::size_t at = item.size();
        for (char16_t c : text) {
            item.push_back(static_cast<std::uint8_t>(c));
            item.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        return at;
    };
    // The key and value texts are appended after all entries. Lengths are in bytes, two per UTF-16
    // unit. For {"relative_path", "p.vhdx"} the key is at 32 with length 26, the value is at 58
    // with length 12, and the item is 70 bytes long.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t key = append(entries[i].first), value = append(entries[i].second);
        putLe(item, 20 + 12 * i, 4, key);
        putLe(item, 24 + 12 * i, 4, value);
        putLe(item, 28 + 12 * i, 2, entries[i].first.size() * 2);
        putLe(item, 30 + 12 * i, 2, entries[i].second.size() * 2);
    }
    return item;
}

TEST(VhdxParentLocator, KeysAndValuesAreDecodedFromUtf16) {
    const auto item = locatorItem({{u"parent_linkage", u"{83ed0ec3-24c8-49a6-a959-5e4bf1288bfb}"},
                                   {u"relative_path", u"..\\base\\p\u00e4rent \U0001F4BE.vhdx"},
                                   {u"absolute_win32_path", u"\\\\?\\D:\\VMs\\p.vhdx"}});
    // The emoji in the relative path is a surrogate pair in UTF-16. Decoding must join the pair,
    // so the value comes back as the same UTF-8 text.
    auto decoded = parseVhdxParentLocator(ByteView(item.data(), item.size()));
    ASSERT_TRUE(decoded) << decoded.reason();
    const VhdxParentLocator& locator = *decoded;
    ASSERT_EQ(locator.entries.size(), 3u);
    EXPECT_EQ(locator.value("parent_linkage"), "{83ed0ec3-24c8-49a6-a959-5e4bf1288bfb}");
    EXPECT_EQ(locator.value("relative_path"), "..\\base\\p\u00e4rent \U0001F4BE.vhdx");
    EXPECT_EQ(locator.value("absolute_win32_path"), "\\\\?\\D:\\VMs\\p.vhdx");
    // A key that is not present yields an empty string, not a failure.
    EXPECT_EQ(locator.value("volume_path"), "");
}

TEST(VhdxParentLocator, ItemsThatCannotBeReadAreRefusedWithAReason) {
    const auto good = locatorItem({{u"relative_path", u"p.vhdx"}});
    struct Case {
        const char* name;
        std::vector<Field> fields;
        std::size_t keep; // bytes of the item kept
        const char* expected;
    } cases[] = {
        {"cut short", {}, 19, "cut short"},
        {"another locator type", {{0, 4, 0}}, good.size(), "of a kind this reader does not know"},
        {"more entries than fit", {{18, 2, 5}}, good.size(), "run past the locator's end"},
        {"a key outside", {{20, 4, 1000}}, good.size(), "entry 0 points outside"},
        {"a value running past the end", {{30, 2, 200}}, good.size(), "entry 0 points outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Truncates the item to keep bytes before patching. The 19-byte cut stops inside the entry
        // count.
        std::vector<std::uint8_t> item(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.keep));
        // In order: 5 entries need 20 + 60 = 80 bytes against 70; a key offset of 1000 lies past
        // the item; a value of 200 bytes from offset 58 ends at 258.
        for (const Field& field : c.fields) putLe(item, field.offset, field.width, field.value);
        auto locator = parseVhdxParentLocator(ByteView(item.data(), item.size()));
        EXPECT_FALSE(locator);
        EXPECT_NE(locator.reason().find(c.expected), std::string_view::npos) << locator.reason();
    }
    // Entries with an empty key or value say nothing and are passed over.
    auto empty = locatorItem({{u"relative_path", u""}, {u"volume_path", u"\\\\?\\Volume{x}\\p.vhdx"}});
    // The empty relative path entry is skipped and does not make the item fail. The entry after it
    // is still read.
    auto locator = parseVhdxParentLocator(ByteView(empty.data(), empty.size()));
    ASSERT_TRUE(locator) << locator.reason();
    EXPECT_EQ(locator->value("relative_path"), "");
    EXPECT_EQ(locator->value("volume_path"), "\\\\?\\Volume{x}\\p.vhdx");
}

TEST(VhdxChecksums, Crc32cAndGuidTextsFollowTheirDefinitions) {
    const std::string check = "123456789";
    // "123456789" is the usual check input for CRC-32C, and an empty input gives 0.
    EXPECT_EQ(crc32c(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xE3069283u);
    EXPECT_EQ(crc32c(nullptr, 0), 0u);

    const auto bat = guidFromText("{2DC27766-F623-4200-9D64-115E9BFD4A08}");
    ASSERT_TRUE(bat);
    // In the stored form, the first three groups of the GUID text are stored least significant
    // byte first and the last eight bytes are kept as written: 2DC27766 becomes 66 77 C2 2D.
    const Guid stored = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
    EXPECT_EQ(*bat, stored);
    // guidText writes lower case without braces, and guidFromText accepts that form as well as the
    // braced upper-case one.
    EXPECT_EQ(guidText(bat->data()), "2dc27766-f623-4200-9d64-115e9bfd4a08");
    EXPECT_EQ(guidFromText("2dc27766-f623-4200-9d64-115e9bfd4a08"), bat);
    // These are refused: an empty text, an unclosed brace, misplaced dashes, a non-hex digit, and
    // text after the closing brace.
    for (const char* bad : {"", "{2DC27766-F623-4200-9D64-115E9BFD4A08", "2DC27766F6234200-9D64-115E9BFD4A08xx",
                            "2DC27766-F623-4200-9D64-115E9BFD4A0G", "{2DC27766-F623-4200-9D64-115E9BFD4A08}x"})
        EXPECT_FALSE(guidFromText(bad)) << bad;
}

// Every VHDX input the fuzz target kept (tests/fuzz-regressions/vhdx-*) is
// laid out as the target lays it out, beside the target's parent, opened and
// read whole: each must end, within seconds, without a fault. The seeds (the
// fixtures in that form, their payload blocks left out) open.
TEST(VhdxRegression, EveryKeptFuzzInputIsOpenedAndReadWhole) {
    std::vector<fs::path> inputs;
    // Only the files whose names start with "vhdx-" are taken from the regression folder.
    for (const auto& item : fs::directory_iterator(IMAGREX_FUZZ_REGRESSION_DIR))
        if (item.path().filename().string().starts_with("vhdx-")) inputs.push_back(item.path());
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        TempDir dir;
        writeWholeFile(dir / "vhdx-parent.vhdx", fuzzing::vhdxFuzzParent());
        const std::vector<std::uint8_t> bytes = readWholeFile(input);
        // The image is written through a raw descriptor because writeVhdxFuzzImage takes one. The
        // descriptor is closed before the check, so a failed write does not leak it.
        const int fd = ::open((dir / "image.vhdx").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The kept bytes are turned into an image the same way the fuzz target builds it, next to
        // the same generated parent.
        const bool written = fuzzing::writeVhdxFuzzImage(fd, fuzzing::vhdxFuzzImage(bytes.data(), bytes.size()));
        ::close(fd);
        ASSERT_TRUE(written);

        const auto start = std::chrono::steady_clock::now();
        FileReadSeekVhdx reader;
        const bool opened = reader.open((dir / "image.vhdx").string());
        // Seed inputs come from valid fixtures and must open. Other inputs may be refused, but
        // only with a message.
        if (input.filename().string().starts_with("vhdx-seed-")) {
            EXPECT_TRUE(opened) << reader.message();
        }
        if (opened) {
            std::vector<std::uint8_t> piece(kMiB);
            // At most the first 64 MiB is read, and readAt's results are ignored. Only finishing
            // without a fault counts here.
            const std::uint64_t end = std::min<std::uint64_t>(reader.diskBytes(), 64 * kMiB);
            for (std::uint64_t at = 0; at < end; at += piece.size())
                reader.readAt(at, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at)));
        } else {
            EXPECT_FALSE(reader.message().empty());
        }
        // Opening and reading each input must finish within 20 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

} // namespace
} // namespace imagrex::test
