#include "volumes/BootSectorSamples.h"

#include "volumes/BootSector.h"

#include <gtest/gtest.h>

namespace imagrex::test {
namespace {

std::optional<VolumeIdentity> identify(const SectorBytes& s) { return identifyBootSector(ByteView(s.bytes.data(), 512)); }

TEST(BootSector, KindsAndSizesOfTheFormattingToolsSectors) {
    struct Case {
        const char* name;
        SectorBytes sector;
        FileSystemKind kind;
        std::uint64_t sizeBytes;
        std::uint64_t lengthSectors;
    } cases[] = {
        {"ntfs", ntfsBoot(204800), FileSystemKind::Ntfs, 204800ull * 512, 204801},
        {"fat32 named by mkfs.fat", fat32Boot(1048576), FileSystemKind::Fat32, 1048576ull * 512, 1048576},
        {"fat16 with 32-bit total", fat16Boot(0, 1048576, 256, 16), FileSystemKind::Fat16, 1048576ull * 512, 1048576},
        {"fat16 with 16-bit total", fat16Boot(40960, 0, 40), FileSystemKind::Fat16, 40960ull * 512, 40960},
        {"fat12 by its cluster count", fat16Boot(8192, 0, 6), FileSystemKind::Fat12, 8192ull * 512, 8192},
        {"exfat", exfatBoot(32768), FileSystemKind::ExFat, 32768ull * 512, 32768},
    };
    for (const Case& c : cases) {
        auto id = identify(c.sector);
        ASSERT_TRUE(id) << c.name;
        EXPECT_EQ(id->kind, c.kind) << c.name;
        EXPECT_EQ(id->sizeBytes, c.sizeBytes) << c.name;
        EXPECT_EQ(id->lengthSectors, c.lengthSectors) << c.name;
    }
}

TEST(BootSector, ParameterBlocksThatAreNotSaneAreNoVolume) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint64_t value;
        int width;
    } cases[] = {
        {"no jump", 0, 0x00, 1},          {"bytes per sector 256", 11, 256, 2}, {"bytes per sector 1000", 11, 1000, 2},
        {"bytes per sector 8192", 11, 8192, 2}, {"sectors per cluster 3", 13, 3, 1}, {"sectors per cluster 0", 13, 0, 1},
        {"no reserved sector", 14, 0, 2}, {"no FAT", 16, 0, 1},
    };
    for (const Case& c : cases) {
        SectorBytes s = fat32Boot(1048576);
        s.le(c.offset, c.value, c.width);
        EXPECT_FALSE(identify(s)) << c.name;
    }
    SectorBytes jumpE9 = fat32Boot(1048576);
    jumpE9.le(0, 0xE9, 1);
    EXPECT_TRUE(identify(jumpE9)) << "a near jump is a jump too";
    SectorBytes notNtfs = ntfsBoot(100);
    notNtfs.le(11, 100, 2);
    EXPECT_FALSE(identify(notNtfs));
}

TEST(BootSector, ExtAndHfsPlusHeaders) {
    SectorBytes ext = extSuperblock(10240, 0);
    auto id = identifyExtSuperblock(ByteView(ext.bytes.data(), 512));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->kind, FileSystemKind::Ext);
    EXPECT_EQ(id->sizeBytes, 10240ull * 1024);

    struct Case {
        const char* name;
        std::size_t offset;
        std::uint64_t value;
        int width;
    } refused[] = {{"magic", 56, 0xEF54, 2},         {"log block size 7", 24, 7, 4}, {"no blocks per group", 32, 0, 4},
                   {"no inodes per group", 40, 0, 4}, {"first data block", 20, 0, 4}, {"no blocks", 4, 0, 4}};
    for (const Case& c : refused) {
        SectorBytes s = extSuperblock(10240, 0);
        s.le(c.offset, c.value, c.width);
        EXPECT_FALSE(identifyExtSuperblock(ByteView(s.bytes.data(), 512))) << c.name;
    }

    SectorBytes hfs = hfsPlusHeader(4096, 25600);
    auto h = identifyHfsPlusHeader(ByteView(hfs.bytes.data(), 512));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sizeBytes, 4096ull * 25600);
    SectorBytes hfsx = hfsPlusHeader(4096, 25600);
    hfsx.text(0, "HX");
    EXPECT_FALSE(identifyHfsPlusHeader(ByteView(hfsx.bytes.data(), 512)));
}

} // namespace
} // namespace imagrex::test
