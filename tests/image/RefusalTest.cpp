/*
 * Checks that damaged, truncated or unsupported disk image files are refused with a message that
 * names the cause, and never read as wrong data. The table-driven test copies a valid fixture into
 * a temporary directory and overwrites one header field with patchField. It then opens the copy
 * with the reader that readerFor picks from the extension, and looks for a phrase in the refusal
 * message. Further tests call the header check functions directly, cut fixtures short, break
 * parent chains, and use openImage to check that the image kind comes from the content.
 */
#include "TestSupport.h"

#include "image/FileReadSeekQcow2.h"
#include "image/FileReadSeekVHD.h"
#include "image/FileReadSeekVdi.h"
#include "image/FileReadSeekVmdk.h"
#include "image/ImageOpener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace imagrex::test {
namespace {

// One field of a valid fixture changed to a damaged value. A negative offset
// counts from the end of the file (the VHD footer).
struct FieldPatch {
    const char* name;
    const char* fixture;
    // Byte position of the field's first byte; resolved by patchField against the file's length
    // when negative.
    std::int64_t offset;
    // Number of bytes written: only the low width bytes of value are stored.
    int width;
    // Byte order of the field: most significant byte first when true, least significant first when
    // false.
    bool bigEndian;
    std::uint64_t value;
    const char* expected; // part of the refusal message
};

// Overwrites width bytes at the resolved position. For offset -512 + 48 in a file of 10240 bytes,
// the position is 10240 - 464 = 9776. Writing 0x12345678 with width 4 big-endian stores 12 34 56
// 78, and little-endian stores 78 56 34 12. bytes.at throws std::out_of_range if the field runs
// past the buffer.
void patchField(std::vector<std::uint8_t>& bytes, const FieldPatch& patch) {
    std::size_t at = patch.offset >= 0 ? std::size_t(patch.offset) : bytes.size() - std::size_t(-patch.offset);
    for (int i = 0; i < patch.width; ++i) {
        int shift = 8 * (patch.bigEndian ? patch.width - 1 - i : i);
        bytes.at(at + std::size_t(i)) = static_cast<std::uint8_t>(patch.value >> shift);
    }
}

// Chooses the reader by a case-sensitive suffix of the fixture name. Any name that is not .vdi,
// .vhd or .qcow2 gets the VMDK reader.
std::unique_ptr<readWriteInterface> readerFor(const std::string& fixtureName) {
    if (fixtureName.ends_with(".vdi")) return std::make_unique<FileReadSeekVdi>();
    if (fixtureName.ends_with(".vhd")) return std::make_unique<FileReadSeekVHD>();
    if (fixtureName.ends_with(".qcow2")) return std::make_unique<FileReadSeekQcow2>();
    return std::make_unique<FileReadSeekVmdk>();
}

// Lets gtest print a failing parameter by its row name rather than as raw struct bytes.
void PrintTo(const FieldPatch& patch, std::ostream* out) { *out << patch.name; }

class DamagedHeader : public ::testing::TestWithParam<FieldPatch> {};

// The patched copy keeps the fixture's file name. That name selects the reader, and the temporary
// directory holds no other file, so a snapshot's search for a parent beside it finds nothing.
TEST_P(DamagedHeader, IsRefusedWithAReason) {
    const FieldPatch& patch = GetParam();
    TempDir dir;
    auto bytes = readWholeFile(fixture(patch.fixture));
    patchField(bytes, patch);
    auto path = dir / patch.fixture;
    writeWholeFile(path, bytes);

    auto reader = readerFor(patch.fixture);
    // The reader must refuse the file. The message only has to contain the expected phrase, so
    // surrounding text such as file paths may vary.
    EXPECT_FALSE(reader->open(path.string()));
    EXPECT_NE(reader->message().find(patch.expected), std::string::npos) << "message: " << reader->message();
}

// 18446744073709551615, the largest value an 8-byte field can hold.
constexpr std::uint64_t kAllOnes64 = ~std::uint64_t(0);

// Each row names a fixture, a field, the damaged value and a phrase of the refusal. For example,
// VdiBlockSizeHuge stores 0x80000000 little-endian at offset 376, and the message prints it in
// decimal as 2147483648. Rows with a negative offset patch the fixed VHD's footer in its last 512
// bytes. The same offset can serve two rows with different values, as 60 does for disk types 4 and
// 7.
const FieldPatch kDamagedHeaders[] = {
    // VDI header fields.
    {"VdiSignature", "vdi-dynamic.vdi", 64, 4, false, 0x12345678, "not a vdi file"},
    {"VdiVersionTwo", "vdi-dynamic.vdi", 68, 4, false, 0x00020000, "unsupported VDI version"},
    // A snapshot whose parent's UUID no VDI beside it has.
    {"VdiDifferencing", "vdi-dynamic.vdi", 76, 4, false, 4, "the parent image was not found: no VDI file in "},
    {"VdiUndo", "vdi-dynamic.vdi", 76, 4, false, 3, "has the UUID 00000000-0000-0000-0000-000000000000"},
    {"VdiHeaderSizeZero", "vdi-dynamic.vdi", 72, 4, false, 0, "the VDI header is damaged or the image holds no data"},
    {"VdiDiskSizeZero", "vdi-dynamic.vdi", 368, 8, false, 0, "the VDI header is damaged or the image holds no data"},
    {"VdiDiskSizeNegative", "vdi-dynamic.vdi", 368, 8, false, 0x8000000000000000ull, "the VDI header is damaged or the image holds no data"},
    {"VdiDiskSizeBeyondMap", "vdi-dynamic.vdi", 368, 8, false, 1ull << 40, "too small"},
    {"VdiBlockSizeZero", "vdi-dynamic.vdi", 376, 4, false, 0, "the VDI header is damaged or the image holds no data"},
    {"VdiBlockSizeOdd", "vdi-dynamic.vdi", 376, 4, false, 1000, "the VDI header is damaged (block size 1000)"},
    {"VdiBlockSizeHuge", "vdi-dynamic.vdi", 376, 4, false, 0x80000000u, "the VDI header is damaged (block size 2147483648)"},
    // The message names the block size even when the extra bytes per block are the damaged field.
    {"VdiBlockExtraHuge", "vdi-dynamic.vdi", 380, 4, false, 0xFFFFFFFFu, "the VDI header is damaged (block size 1048576)"},
    {"VdiBlockCountHuge", "vdi-dynamic.vdi", 384, 4, false, 0xFFFFFFFFu, "the VDI block map does not fit in the file"},
    {"VdiBlockMapPastFile", "vdi-dynamic.vdi", 340, 4, false, 0xFFFFFF00u, "the VDI block map does not fit in the file"},
    {"VdiNoAllocatedBlock", "vdi-dynamic.vdi", 388, 4, false, 0, "the VDI header is damaged or the image holds no data"},
    // VHD footer copy at the start and dynamic disk header at 512.
    // A differencing disk whose header names no parent at all.
    {"VhdDifferencing", "vhd-dynamic.vhd", 60, 4, true, 4, "the image names no parent file"},
    {"VhdCurrentSizeZero", "vhd-dynamic.vhd", 48, 8, true, 0, "the VHD footer is damaged (disk size 0)"},
    {"VhdDynamicHeaderPastFile", "vhd-dynamic.vhd", 16, 8, true, 0xFFFFFFFF00000000ull, "outside the file"},
    {"VhdDynamicCookie", "vhd-dynamic.vhd", 512, 8, true, 0x4141414141414141ull, "dynamic disk header is damaged"},
    {"VhdTablePastFile", "vhd-dynamic.vhd", 512 + 16, 8, true, 1ull << 40, "the VHD block allocation table does not fit"},
    {"VhdTableEntriesHuge", "vhd-dynamic.vhd", 512 + 28, 4, true, 0xFFFFFFFFu, "the VHD block allocation table does not fit"},
    {"VhdTableTooSmall", "vhd-dynamic.vhd", 512 + 28, 4, true, 1, "too small"},
    {"VhdBlockSizeZero", "vhd-dynamic.vhd", 512 + 32, 4, true, 0, "the VHD dynamic disk header is damaged (block size 0)"},
    {"VhdBlockSizeNotPowerOfTwo", "vhd-dynamic.vhd", 512 + 32, 4, true, 3 * 1024 * 1024, "header is damaged (block size 3145728)"},
    {"VhdBothFootersGone", "vhd-fixed.vhd", -512, 8, true, 0x4141414141414141ull, "not a vhd file"},
    {"VhdFixedLongerThanFile", "vhd-fixed.vhd", -512 + 48, 8, true, 1ull << 40, "truncated"},
    {"VhdFixedDifferencing", "vhd-fixed.vhd", -512 + 60, 4, true, 4, "dynamic disk header lies outside the file"},
    {"VhdUnknownType", "vhd-fixed.vhd", -512 + 60, 4, true, 7, "unsupported VHD disk type 7"},
    // VMDK sparse extent header.
    {"VmdkMagic", "vmdk-sparse.vmdk", 0, 4, false, 0x41414141, "not a vmdk file"},
    {"VmdkVersion", "vmdk-sparse.vmdk", 4, 4, false, 9, "unsupported VMDK sparse extent version"},
    // Compressed grains without a compression method.
    {"VmdkCompressedFlag", "vmdk-sparse.vmdk", 8, 4, false, 0x10003, "uses an unknown compression (0)"},
    {"VmdkCapacityZero", "vmdk-sparse.vmdk", 12, 8, false, 0, "the VMDK sparse extent header is damaged"},
    {"VmdkCapacityHuge", "vmdk-sparse.vmdk", 12, 8, false, 1ull << 60, "the VMDK sparse extent header is damaged"},
    {"VmdkGrainSizeZero", "vmdk-sparse.vmdk", 20, 8, false, 0, "the VMDK sparse extent header is damaged"},
    {"VmdkGrainSizeHuge", "vmdk-sparse.vmdk", 20, 8, false, kAllOnes64, "the VMDK sparse extent header is damaged"},
    {"VmdkTableEntriesZero", "vmdk-sparse.vmdk", 44, 4, false, 0, "the VMDK sparse extent header is damaged"},
    {"VmdkTableEntriesHuge", "vmdk-sparse.vmdk", 44, 4, false, 0xFFFFFFFFu, "the VMDK sparse extent header is damaged"},
    {"VmdkGrainDirectoryAtEnd", "vmdk-sparse.vmdk", 56, 8, false, kAllOnes64, "streamOptimized"},
    {"VmdkCapacityBeyondDirectory", "vmdk-sparse.vmdk", 12, 8, false, 1ull << 45, "grain directory lies outside"},
    // QCOW2 header (version 3: 112 bytes, L1 table of one entry at 0x30000).
    {"Qcow2Magic", "qcow2-v3.qcow2", 0, 4, true, 0x51464900, "not a qcow2 file"},
    {"Qcow2VersionOne", "qcow2-v3.qcow2", 4, 4, true, 1, "QCOW version 1 images are not supported"},
    {"Qcow2VersionFour", "qcow2-v3.qcow2", 4, 4, true, 4, "unsupported QCOW2 version 4"},
    {"Qcow2ClusterBitsBelow512Bytes", "qcow2-v3.qcow2", 20, 4, true, 8, "damaged (cluster bits 8)"},
    {"Qcow2ClusterBitsAbove2MiB", "qcow2-v2.qcow2", 20, 4, true, 22, "damaged (cluster bits 22)"},
    {"Qcow2ClusterBitsHuge", "qcow2-v3.qcow2", 20, 4, true, 0xFFFFFFFFu, "damaged (cluster bits 4294967295)"},
    {"Qcow2HeaderLengthShort", "qcow2-v3.qcow2", 100, 4, true, 96, "damaged (header length 96)"},
    {"Qcow2HeaderLengthPastTheCluster", "qcow2-v3.qcow2", 100, 4, true, 0x10008, "damaged (header length 65544)"},
    {"Qcow2ExtendedL2Entries", "qcow2-v3.qcow2", 72, 8, true, 1u << 4, "extended L2 entries are not supported"},
    {"Qcow2ExternalDataFile", "qcow2-v3.qcow2", 72, 8, true, 1u << 2, "external data file"},
    {"Qcow2UnknownIncompatibleFeature", "qcow2-v3.qcow2", 72, 8, true, 1ull << 40, "incompatible feature bits 0x10000000000"},
    {"Qcow2Zstd", "qcow2-v3.qcow2", 104, 1, true, 1, "compressed with zstd are not supported"},
    {"Qcow2UnknownCompressionType", "qcow2-v3.qcow2", 104, 1, true, 9, "unknown compression type 9"},
    {"Qcow2AesEncrypted", "qcow2-v3.qcow2", 32, 4, true, 1, "encrypted QCOW2 images are not supported"},
    {"Qcow2LuksEncrypted", "qcow2-v2.qcow2", 32, 4, true, 2, "encrypted QCOW2 images are not supported"},
    {"Qcow2DiskSizeZero", "qcow2-v3.qcow2", 24, 8, true, 0, "empty (disk size 0 bytes)"},
    {"Qcow2DiskSizeBeyondTheL1Table", "qcow2-v3.qcow2", 24, 8, true, 1ull << 62, "L1 table is too small"},
    {"Qcow2L1SizeZero", "qcow2-v3.qcow2", 36, 4, true, 0, "L1 table is too small"},
    {"Qcow2L1SizeHuge", "qcow2-v3.qcow2", 36, 4, true, 0xFFFFFFFFu, "damaged (L1 table of 4294967295 entries)"},
    {"Qcow2L1PastTheFile", "qcow2-v3.qcow2", 40, 8, true, 1ull << 40, "L1 table lies outside the file"},
    {"Qcow2L1AtTheHeader", "qcow2-v3.qcow2", 40, 8, true, 0, "damaged (L1 table offset 0)"},
    {"Qcow2L1Misaligned", "qcow2-v2.qcow2", 40, 8, true, 0x30200, "damaged (L1 table offset 197120)"},
    {"Qcow2BackingNameTooLong", "overlay.qcow2", 16, 4, true, 2000, "damaged (backing file name of 2000 bytes)"},
    {"Qcow2BackingNamePastTheFile", "overlay.qcow2", 8, 8, true, 1ull << 40, "backing file name lies outside the file"},
};

// The test name suffix is each row's name, so every name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, DamagedHeader, ::testing::ValuesIn(kDamagedHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows above that share one message: the checks behind it name the field.
TEST(DamagedHeaderChecks, NameTheFieldBehindASharedMessage) {
    // Inputs to checkVdiSizes with the reason it must give. Several table rows above share one
    // refusal message, so these cases tell them apart by the reason the check itself returns.
    struct VdiSizes {
        const char* name;
        std::uint32_t headerSize;
        std::uint64_t diskSize;
        std::uint32_t blockSize, allocated;
        bool snapshot;
        const char* reason; // nullptr: passed
    } vdiSizes[] = {
        {"sane", 400, 64ull << 20, 1u << 20, 10, false, nullptr},
        {"a snapshot with no block yet", 400, 64ull << 20, 1u << 20, 0, true, nullptr},
        {"VdiHeaderSizeZero", 0, 64ull << 20, 1u << 20, 10, false, "header size 0"},
        {"VdiDiskSizeZero", 400, 0, 1u << 20, 10, false, "disk size 0"},
        {"VdiDiskSizeNegative", 400, 0x8000000000000000ull, 1u << 20, 10, false, "disk size -9223372036854775808"},
        {"VdiBlockSizeZero", 400, 64ull << 20, 0, 10, false, "block size 0"},
        {"VdiNoAllocatedBlock", 400, 64ull << 20, 1u << 20, 0, false, "no allocated block"},
    };
    // A Verdict converts to true only when the check passes. A snapshot with no allocated block
    // passes, while the same count for a non-snapshot is refused. The disk size 0x8000000000000000
    // is reported as a signed value, -9223372036854775808.
    for (const VdiSizes& c : vdiSizes) {
        Verdict v = checkVdiSizes(c.headerSize, c.diskSize, c.blockSize, c.allocated, c.snapshot);
        EXPECT_EQ(bool(v), c.reason == nullptr) << c.name;
        if (c.reason) {
            EXPECT_EQ(v.reason(), c.reason) << c.name;
        }
    }

    // Inputs to checkVdiBlockLayout: the block size must be a whole number of 512-byte sectors,
    // and both it and the extra bytes per block stay within 256 MiB.
    struct Layout {
        const char* name;
        std::uint32_t blockSize, blockExtra;
        const char* reason;
    } vdiLayouts[] = {
        {"sane", 1u << 20, 0, nullptr},
        {"VdiBlockSizeOdd", 1000, 0, "block size 1000 is not a whole number of sectors"},
        {"VdiBlockSizeHuge", 0x80000000u, 0, "block size 2147483648 is past 256 MiB"},
        {"VdiBlockExtraHuge", 1u << 20, 0xFFFFFFFFu, "extra bytes per block 4294967295 are past 256 MiB"},
    };
    // The reason text is compared in full, so any change to its wording must change these strings
    // as well.
    for (const Layout& c : vdiLayouts) {
        Verdict v = checkVdiBlockLayout(c.blockSize, c.blockExtra);
        EXPECT_EQ(bool(v), c.reason == nullptr) << c.name;
        if (c.reason) {
            EXPECT_EQ(v.reason(), c.reason) << c.name;
        }
    }

    // Inputs to checkVmdkSparseGeometry. The capacity and grain size are in sectors; the sane case
    // is 131072 sectors with 128-sector grains. The reasons give the limits: a capacity up to 2^50
    // sectors, a grain up to 65536 sectors, and up to 4096 grain table entries.
    struct Sparse {
        const char* name;
        std::uint64_t capacity, grainSize;
        std::uint32_t perTable;
        const char* reason;
    } sparse[] = {
        {"sane", 131072, 128, 512, nullptr},
        {"VmdkCapacityZero", 0, 128, 512, "capacity 0"},
        {"VmdkCapacityHuge", 1ull << 60, 128, 512, "capacity of 1152921504606846976 sectors is past 2^50"},
        {"VmdkGrainSizeZero", 131072, 0, 512, "grain size 0"},
        {"VmdkGrainSizeHuge", 131072, kAllOnes64, 512, "grain of 18446744073709551615 sectors is past 65536"},
        {"VmdkTableEntriesZero", 131072, 128, 0, "no grain table entries"},
        {"VmdkTableEntriesHuge", 131072, 128, 0xFFFFFFFFu, "4294967295 grain table entries are past 4096"},
    };
    // Same pattern as the VDI loops: the verdict passes exactly when no reason is listed, and the
    // reason must match word for word.
    for (const Sparse& c : sparse) {
        Verdict v = checkVmdkSparseGeometry(c.capacity, c.grainSize, c.perTable);
        EXPECT_EQ(bool(v), c.reason == nullptr) << c.name;
        if (c.reason) {
            EXPECT_EQ(v.reason(), c.reason) << c.name;
        }
    }
}

// Moves both grain directory fields of the sparse header, at offsets 48 and 56, to 1 << 40. The
// open must then fail, naming the grain directory.
TEST(DamagedImage, BothVmdkGrainDirectoriesOutsideTheFileAreRefused) {
    TempDir dir;
    auto bytes = readWholeFile(fixture("vmdk-sparse.vmdk"));
    // Only the offset, width, byte order and value of a FieldPatch are used by patchField, so the
    // name and expected text stay empty here.
    patchField(bytes, {"", "", 48, 8, false, 1ull << 40, ""});
    patchField(bytes, {"", "", 56, 8, false, 1ull << 40, ""});
    writeWholeFile(dir / "x.vmdk", bytes);
    FileReadSeekVmdk reader;
    EXPECT_FALSE(reader.open((dir / "x.vmdk").string()));
    EXPECT_NE(reader.message().find("grain directory lies outside"), std::string::npos) << reader.message();
}

// Each fixture is cut to 0, 100 and 1000 bytes, to half its size, and to a last cut. A reader may
// refuse a cut file, but only with a message. If it opens the file, every readable chunk must
// equal the reference raw disk, and at least one chunk must fail.
TEST(DamagedImage, TruncatedFilesAreRefusedOrReadAsFailuresNeverAsGarbage) {
    const char* names[] = {"vdi-dynamic.vdi", "vdi-static.vdi", "vhd-dynamic.vhd", "vmdk-sparse.vmdk",
                           "qcow2-v3.qcow2", "qcow2-compressed.qcow2", "qcow2-4k.qcow2"};
    // disk.raw holds the disk content that every listed fixture encodes, so its bytes serve as the
    // expected data for each one.
    const auto raw = readWholeFile(fixture("disk.raw"));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto whole = readWholeFile(fixture(name));
        // The last cut drops 3 MiB, or a quarter of a file smaller than that.
        const std::size_t lastCut = whole.size() > 3 * 1024 * 1024 ? whole.size() - 3 * 1024 * 1024 : whole.size() * 3 / 4;
        for (std::size_t keep : {std::size_t(0), std::size_t(100), std::size_t(1000), whole.size() / 2, lastCut}) {
            SCOPED_TRACE(keep);
            TempDir dir;
            std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            writeWholeFile(dir / name, cut);
            auto reader = readerFor(name);
            if (!reader->open((dir / name).string())) {
                EXPECT_FALSE(reader->message().empty());
                continue;
            }
            // Every chunk either reads exactly the raw disk's bytes or fails.
            std::vector<std::uint8_t> got(1024 * 1024);
            int failures = 0;
            // Reads in 1 MiB chunks. The final chunk is shortened to what remains of diskBytes, so
            // no read goes past the disk's end.
            for (std::uint64_t at = 0; at < reader->diskBytes(); at += got.size()) {
                std::size_t n = std::min<std::uint64_t>(got.size(), reader->diskBytes() - at);
                // A mismatch ends the whole test at once through ASSERT_EQ. A failed read is only
                // counted.
                if (reader->readAt(at, got.data(), n))
                    ASSERT_EQ(0, std::memcmp(got.data(), raw.data() + at, n)) << "chunk at " << at;
                else
                    ++failures;
            }
            // The cut removed data that belongs to the disk, so an image that reads in full would
            // be showing bytes it does not hold.
            EXPECT_GT(failures, 0) << "data past the cut cannot have been read";
        }
    }
}

// Breaks one grain table reference instead of the header. The open must still succeed, and only
// the range that table covers becomes unreadable.
TEST(DamagedImage, AGrainTableOutsideTheFileMakesItsRangeUnreadable) {
    TempDir dir;
    auto bytes = readWholeFile(fixture("vmdk-sparse.vmdk"));
    // Point the first grain directory entry past the end of the file.
    std::uint64_t gdSector = 0;
    // Assembles the little-endian 8-byte grain directory position at header offset 56; it counts
    // 512-byte sectors, hence the multiply on the next line.
    for (int i = 0; i < 8; ++i) gdSector |= std::uint64_t(bytes[56 + i]) << (8 * i);
    // Writes 0x7FFFFFF0 little-endian as the first directory entry, a grain table sector far past
    // the end of the file.
    patchField(bytes, {"", "", std::int64_t(gdSector * 512), 4, false, 0x7FFFFFF0u, ""});
    writeWholeFile(dir / "x.vmdk", bytes);

    FileReadSeekVmdk reader;
    ASSERT_TRUE(reader.open((dir / "x.vmdk").string())) << reader.message();
    std::vector<std::uint8_t> sector(512);
    // Uses the sequential seek and read calls rather than readAt, so this failure is checked
    // through that path as well.
    ASSERT_TRUE(reader.seek(0));
    EXPECT_FALSE(reader.read(sector.data(), 512));
}

// Snapshots whose parents are not where their headers say, a parent chain
// that loops back, a streamOptimized image without its footer.
TEST(RefusedSubKinds, MissingParentsLoopsAndCutStreamsAreRefusedNamingTheFile) {
    // Snapshots are copied into the temporary directory without their parents, so each lookup of a
    // parent fails and the message shows the path that was searched.
    TempDir dir;
    std::filesystem::copy_file(fixture("vmdk-child.vmdk"), dir / "vmdk-child.vmdk");
    std::filesystem::copy_file(fixture("vhd-snap.vhd"), dir / "vhd-snap.vhd");
    std::filesystem::create_directories(dir / "loop");
    // A snapshot named as its own parent.
    std::filesystem::copy_file(fixture("vmdk-child.vmdk"), dir / "loop" / "vmdk-sparse.vmdk");
    // A header that leaves the grain directory to the footer, and no footer.
    auto stream = readWholeFile(fixture("vmdk-stream.vmdk"));
    // All-ones in the grain directory field at offset 56 sends the reader to the footer for the
    // directory's position.
    std::fill_n(stream.begin() + 56, 8, 0xFF);
    // Removes the last 1024 bytes, so no footer can be found.
    stream.resize(stream.size() - 1024);
    writeWholeFile(dir / "cut-stream.vmdk", stream);
    struct Case {
        std::filesystem::path file;
        std::string expected;
    } cases[] = {
        {dir / "vmdk-child.vmdk", "the parent image was not found (looked for " + (dir / "vmdk-sparse.vmdk").string() + ")"},
        {dir / "vhd-snap.vhd", "looked for " + (dir / "vhd-base.vhd").string()},
        {dir / "loop" / "vmdk-sparse.vmdk", "is the image itself or one of its snapshots: the chain loops"},
        {dir / "cut-stream.vmdk", "has no footer: the image is truncated"},
    };
    // openImage reports a refusal as a null reader plus a message that must contain the
    // file-specific phrase.
    for (const Case& c : cases) {
        OpenedImage image = openImage(c.file.string());
        EXPECT_FALSE(image.reader) << c.file;
        EXPECT_NE(image.message.find(c.expected), std::string::npos) << c.file << ": " << image.message;
    }
}

// Only the descriptor is copied, so the extent file it names does not exist next to it.
TEST(RefusedSubKinds, DescriptorWhoseExtentFileIsMissingSaysWhichFile) {
    TempDir dir;
    std::filesystem::copy_file(fixture("vmdk-flat.vmdk"), dir / "vmdk-flat.vmdk");
    OpenedImage image = openImage((dir / "vmdk-flat.vmdk").string());
    EXPECT_FALSE(image.reader);
    EXPECT_NE(image.message.find("extent file cannot be opened"), std::string::npos) << image.message;
}

TEST(ImageKinds, FilesOfNoSupportedKindAreRefusedByTheNameTheirExtensionGives) {
    TempDir dir;
    std::vector<std::uint8_t> junk(4096, 0x5A);
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {{"junk.vdi", "not a vdi file"},
                 {"junk.VDI", "not a vdi file"},
                 {"junk.vhd", "not a vhd file"},
                 {"junk.vhdx", "not a supported disk image"},
                 {"junk.vmdk", "not a supported disk image"},
                 {"junk", "not a supported disk image"}};
    for (const Case& c : cases) {
        writeWholeFile(dir / c.name, junk);
        OpenedImage image = openImage((dir / c.name).string());
        EXPECT_FALSE(image.reader) << c.name;
        EXPECT_EQ(image.message, c.expected) << c.name;
    }
    // A file that does not exist gives a fixed message, and the OS error is kept as ENOENT.
    OpenedImage missing = openImage((dir / "missing.vdi").string());
    EXPECT_EQ(missing.message, "invalid handle ...");
    EXPECT_EQ(missing.systemError, ENOENT);
}

// Each valid fixture is renamed to another format's extension or to no extension. openImage must
// still open it, and report the kind read from the content.
TEST(ImageKinds, KindIsTakenFromTheContentNotTheName) {
    TempDir dir;
    struct Case {
        const char* source;
        const char* renamed;
        ImageKind kind;
    } cases[] = {{"vdi-dynamic.vdi", "disk.img", ImageKind::VDI},
                 {"vhd-fixed.vhd", "disk.vdi", ImageKind::VHD},
                 {"vhd-dynamic.vhd", "disk", ImageKind::VHD},
                 {"vmdk-sparse.vmdk", "disk.vhd", ImageKind::VMDK}};
    for (const Case& c : cases) {
        std::filesystem::copy_file(fixture(c.source), dir / c.renamed);
        OpenedImage image = openImage((dir / c.renamed).string());
        ASSERT_TRUE(image.reader) << c.renamed << ": " << image.message;
        EXPECT_EQ(image.reader->kind(), c.kind) << c.renamed;
    }
}

} // namespace
} // namespace imagrex::test
