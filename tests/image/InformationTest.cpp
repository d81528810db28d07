#include "TestSupport.h"
#include "volumes/BootSectorSamples.h"

#include "core/Checkpoint.h"
#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "image/DiskImageExport.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace imagrex::test {
namespace {

TEST(ImageInformation, TheFiveValuesOfEachKind) {
    // As qemu-img wrote them: no legacy geometry in a VDI, the largest CHS
    // geometry in a VHD made with force_size, the descriptor's geometry in a VMDK.
    struct Case {
        const char* file;
        const char* version;
        std::uint64_t sizeMB;
        const char* sectors;
        const char* heads;
        const char* cylinders;
    } cases[] = {
        {"vdi-dynamic.vdi", "65537", 20, "0", "0", "0"},       {"vdi-static.vdi", "65537", 20, "0", "0", "0"},
        {"vhd-dynamic.vhd", "65536", 20, "255", "16", "65535"}, {"vhd-fixed.vhd", "65536", 20, "255", "16", "65535"},
        {"vmdk-sparse.vmdk", "1", 20, "63", "16", "40"},       {"vmdk-flat.vmdk", "1", 20, "63", "16", "40"},
        {"vmdk-split.vmdk", "1", 20, "63", "16", "40"},
        // A QCOW2 header records no geometry; an overlay has a size of its own.
        {"qcow2-v3.qcow2", "3", 20, "-", "-", "-"},            {"qcow2-v2.qcow2", "2", 20, "-", "-", "-"},
        {"raw-backed.qcow2", "3", 24, "-", "-", "-"},
    };
    for (const Case& c : cases) {
        OpenedImage image = openImage(fixture(c.file).string());
        ASSERT_TRUE(image.reader) << c.file << ": " << image.message;
        ImageInformation info = image.reader->information();
        EXPECT_EQ(info.version, c.version) << c.file;
        EXPECT_EQ(info.sizeMB, c.sizeMB) << c.file;
        EXPECT_EQ(info.sectorsPerTrack, c.sectors) << c.file;
        EXPECT_EQ(info.heads, c.heads) << c.file;
        EXPECT_EQ(info.cylinders, c.cylinders) << c.file;
    }
}

// A 10 GiB dynamic VDI with legacy geometry whose only stored block is the first.
std::filesystem::path tenGibVdi(const TempDir& dir) {
    constexpr std::uint32_t kBlocks = 10240;
    constexpr std::uint64_t kMapOffset = 512, kDataOffset = 512 + kBlocks * 4;
    SectorBytes header;
    header.text(0, "<<< Oracle VM VirtualBox Disk Image >>>\n").le(64, 0xBEDA107F, 4).le(68, 0x00010001, 4);
    header.le(72, 400, 4).le(76, 1, 4).le(340, kMapOffset, 4).le(344, kDataOffset, 4);
    header.le(348, 1024, 4).le(352, 255, 4).le(356, 63, 4).le(360, 512, 4);
    header.le(368, 10ull << 30, 8).le(376, 1 << 20, 4).le(384, kBlocks, 4).le(388, 1, 4);
    std::vector<std::uint8_t> bytes = header.bytes;
    std::vector<std::uint8_t> map(kBlocks * 4, 0xFF);
    map[0] = map[1] = map[2] = map[3] = 0; // block 0 stored in slot 0
    bytes.insert(bytes.end(), map.begin(), map.end());
    bytes.insert(bytes.end(), 1 << 20, 0x41);
    auto path = dir / "ten.vdi";
    writeWholeFile(path, bytes);
    return path;
}

TEST(ImageInformation, ATenGibVdiShowsItsSizeAndGeometryAndExportsToItsExactSize) {
    TempDir dir;
    auto path = tenGibVdi(dir);
    WizardState state;
    OpenedImage image = openImage(path.string());
    ASSERT_TRUE(image.reader) << image.message;
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    ImageInformation info = image.reader->information();
    EXPECT_EQ(info.version, "65537");
    EXPECT_EQ(info.sizeMB, 10240u);
    EXPECT_EQ(info.sectorsPerTrack, "63");
    EXPECT_EQ(info.heads, "255");
    EXPECT_EQ(info.cylinders, "1024");
    EXPECT_EQ(state.totalSectors, 20971520u);
    EXPECT_TRUE(image.reader->isUnstored(1 << 20, 10ull << 30 >> 1));
    EXPECT_FALSE(image.reader->isUnstored(0, 512));

    NullProgress progress;
    std::atomic<bool> stop{false};
    Checkpoint checkpoint(stop);
    auto out = dir / "ten.img";
    ExportOutcome outcome = copyDiskImage(*image.reader, state.totalSectors, out.string(), {}, progress, checkpoint);
    ASSERT_EQ(outcome.result, ExportResult::Saved) << outcome.message;
    EXPECT_EQ(std::filesystem::file_size(out), 10737418240ull);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_LE(std::uint64_t(st.st_blocks) * 512, 2u << 20) << "the unstored blocks stay holes";
    std::vector<std::uint8_t> head(1 << 20);
    std::ifstream in(out, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0x41; }));
}

} // namespace
} // namespace imagrex::test
