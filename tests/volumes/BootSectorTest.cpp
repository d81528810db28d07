/*
 * Checks the single-header readers against the crafted samples: each test builds a valid sector,
 * identifies it, then rewrites one field at a time and expects a refusal whose reason contains a
 * given phrase. identifyBootSector chooses among NTFS, exFAT and the FAT kinds from one 512-byte
 * sector, while the ext, HFS+, XFS, Btrfs, LVM2 and swap readers each take their own header. Each
 * reader returns a Decoded value that converts to false when refused and then carries the reason
 * text.
 */
#include "volumes/BootSectorSamples.h"

#include "volumes/BootSector.h"

#include <gtest/gtest.h>

#include <functional>

namespace imagrex::test {
namespace {

// Every sample is 512 bytes, so the view always spans one whole sector.
Decoded<VolumeIdentity> identify(const SectorBytes& s) { return identifyBootSector(ByteView(s.bytes.data(), 512)); }

// Reasons are matched by substring, so a case quotes only the part of the message that names the
// refused field.
bool hasReason(std::string_view reason, const char* part) { return reason.find(part) != std::string_view::npos; }

// FAT12 against FAT16 follows the cluster count: the 8192-sector sample leaves 8192 − 4 reserved −
// 12 FAT − 32 root-directory sectors, 8144 sectors or 2036 clusters of 4, while the 1048576-sector
// FAT16 one leaves 1048028 sectors or 65501 clusters of 16. The NTFS length is one sector more
// than its total-sectors field, while its size in bytes is that field times 512.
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
        // A refused case ends the test here, since the checks below dereference the result.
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
        const char* reason;
    } cases[] = {
        {"no jump", 0, 0x00, 1, "FAT: jump 0x0 is neither 0xeb nor 0xe9"},
        {"bytes per sector 256", 11, 256, 2, "FAT: bytes per sector 256 is not a power of two between 512 and 4096"},
        {"bytes per sector 1000", 11, 1000, 2, "FAT: bytes per sector 1000"},
        {"bytes per sector 8192", 11, 8192, 2, "FAT: bytes per sector 8192"},
        {"sectors per cluster 3", 13, 3, 1, "FAT: sectors per cluster 3 is not a power of two"},
        {"sectors per cluster 0", 13, 0, 1, "FAT: sectors per cluster 0"},
        {"no reserved sector", 14, 0, 2, "FAT: no reserved sectors"},
        {"no FAT", 16, 0, 1, "FAT: no FAT"},
    };
    for (const Case& c : cases) {
        // A fresh sample per case, so only the one field written next differs from an accepted
        // FAT32 sector.
        SectorBytes s = fat32Boot(1048576);
        s.le(c.offset, c.value, c.width);
        auto id = identify(s);
        EXPECT_FALSE(id) << c.name;
        EXPECT_TRUE(hasReason(id.reason(), c.reason)) << c.name << ": " << id.reason();
    }
    // Only the jump's first byte changes from EB to E9, and the FAT path still accepts the sector.
    SectorBytes jumpE9 = fat32Boot(1048576);
    jumpE9.le(0, 0xE9, 1);
    EXPECT_TRUE(identify(jumpE9)) << "a near jump is a jump too";

    // A sector named NTFS or exFAT is refused for that kind's reason.
    struct Named {
        const char* name;
        SectorBytes sector;
        std::size_t offset;
        std::uint64_t value;
        int width;
        const char* reason;
    } named[] = {
        {"NTFS with 100 bytes per sector", ntfsBoot(100), 11, 100, 2, "NTFS: bytes per sector 100"},
        {"NTFS with a near jump", ntfsBoot(100), 0, 0xE9, 1, "NTFS: jump 0xe9 is not 0xeb"},
        {"NTFS past 2^51 sectors", ntfsBoot(100), 40, 1ull << 52, 8, "NTFS: total sectors 4503599627370496 is past 2^51"},
        {"exFAT past 2^51 sectors", exfatBoot(100), 72, 1ull << 52, 8, "exFAT: volume length 4503599627370496 sectors"},
        {"exFAT with a jump of another form", exfatBoot(100), 1, 0x3D, 1, "exFAT: no exFAT jump and name"},
    };
    // 1 << 52 is 4503599627370496 sectors, the figure both reasons quote; the exFAT jump case
    // rewrites only the jump's second byte, so the EB, the 90 and the EXFAT name all stay.
    for (const Named& c : named) {
        SectorBytes s = c.sector;
        s.le(c.offset, c.value, c.width);
        auto id = identify(s);
        EXPECT_FALSE(id) << c.name;
        EXPECT_TRUE(hasReason(id.reason(), c.reason)) << c.name << ": " << id.reason();
    }
    // One byte short of a sector is refused as cut short, even for the near-jump sample accepted
    // above.
    EXPECT_TRUE(hasReason(identifyBootSector(ByteView(jumpE9.bytes.data(), 511)).reason(), "boot sector cut short"));
}

TEST(BootSector, ExtAndHfsPlusHeaders) {
    // Log block size 0 means 1024-byte blocks, so 10240 blocks are 10240 × 1024 bytes; the sample
    // sets first data block 1 to match.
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
        const char* reason;
    } refused[] = {
        {"magic", 56, 0xEF54, 2, "bad magic 0xef54"},
        {"log block size 7", 24, 7, 4, "block size 1024 << 7 is past 64 KiB"},
        {"no blocks per group", 32, 0, 4, "no blocks per group"},
        {"no inodes per group", 40, 0, 4, "no inodes per group"},
        {"first data block", 20, 0, 4, "first data block 0 where blocks of 1024 bytes start at 1"},
        {"no blocks", 4, 0, 4, "block count 0"},
        {"a block count past 2^47", 336, 0x10000, 4, "block count 281474976720896 is past 2^47"},
    };
    // The block-count case puts 0x10000 in the high half at 336; with the low half's 10240 that is
    // 0x10000 × 2^32 + 10240 = 281474976720896 blocks.
    for (const Case& c : refused) {
        SectorBytes s = extSuperblock(10240, 0);
        if (c.offset == 336) s.le(96, 0x80, 4); // the high half counts with the 64bit feature only
        s.le(c.offset, c.value, c.width);
        auto refusedId = identifyExtSuperblock(ByteView(s.bytes.data(), 512));
        EXPECT_FALSE(refusedId) << c.name;
        EXPECT_TRUE(hasReason(refusedId.reason(), c.reason)) << c.name << ": " << refusedId.reason();
    }

    SectorBytes hfs = hfsPlusHeader(4096, 25600);
    auto h = identifyHfsPlusHeader(ByteView(hfs.bytes.data(), 512));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sizeBytes, 4096ull * 25600);
    SectorBytes hfsx = hfsPlusHeader(4096, 25600);
    // Only the two signature bytes change; block size and count stay valid, so the signature check
    // alone refuses it.
    hfsx.text(0, "HX");
    EXPECT_EQ(identifyHfsPlusHeader(ByteView(hfsx.bytes.data(), 512)).reason(), "no H+ signature of version 4");
    // A 100-byte view holds the signature and both size fields, and is still refused as cut short.
    EXPECT_TRUE(hasReason(identifyHfsPlusHeader(ByteView(hfs.bytes.data(), 100)).reason(), "volume header cut short"));
}

// Each case pairs a reader with a sample and a damage step; the empty lambdas leave the sample as
// built.
TEST(BootSector, KindsWithoutAReaderSayWhyTheyAreRefused) {
    struct Case {
        const char* name;
        SectorBytes sector;
        std::function<Decoded<VolumeIdentity>(ByteView)> identifyKind;
        std::function<void(SectorBytes&)> damage;
        const char* reason; // nullptr: identified
    } cases[] = {
        {"xfs", xfsSuperblock(4096, 1000), identifyXfsSuperblock, [](SectorBytes&) {}, nullptr},
        {"xfs magic", xfsSuperblock(4096, 1000), identifyXfsSuperblock, [](SectorBytes& s) { s.text(0, "XFSC"); }, "no XFSB magic"},
        {"xfs block size 1000", xfsSuperblock(4096, 1000), identifyXfsSuperblock, [](SectorBytes& s) { s.be(4, 1000, 4); },
         "block size 1000 is not a power of two between 512 and 65536"},
        {"xfs past 2^64 bytes", xfsSuperblock(4096, 1000), identifyXfsSuperblock, [](SectorBytes& s) { s.be(8, 1ull << 60, 8); },
         "blocks of 4096 bytes are past 2^64 bytes"},
        {"btrfs", btrfsSuperblock(1 << 30), identifyBtrfsSuperblock, [](SectorBytes&) {}, nullptr},
        {"btrfs magic", btrfsSuperblock(1 << 30), identifyBtrfsSuperblock, [](SectorBytes& s) { s.text(0x40, "_BHRfS_N"); },
         "no _BHRfS_M magic"},
        {"lvm2", lvm2Label(), identifyLvm2Label, [](SectorBytes&) {}, nullptr},
        {"lvm2 id", lvm2Label(), identifyLvm2Label, [](SectorBytes& s) { s.text(0, "LABELTWO"); }, "no LABELONE label"},
        {"lvm2 type", lvm2Label(), identifyLvm2Label, [](SectorBytes& s) { s.text(24, "LVM1 001"); }, "other than LVM2 001"},
    };
    for (const Case& c : cases) {
        SectorBytes s = c.sector;
        c.damage(s);
        auto id = c.identifyKind(ByteView(s.bytes.data(), s.bytes.size()));
        // Success must match a null reason exactly, so an accepted damaged sample and a refused
        // valid one both fail here; the XFS case is refused because 2^60 blocks of 4096 bytes are
        // 2^72 bytes.
        EXPECT_EQ(bool(id), c.reason == nullptr) << c.name << ": " << id.reason();
        if (c.reason) {
            EXPECT_TRUE(hasReason(id.reason(), c.reason)) << c.name << ": " << id.reason();
        }
    }
    // The view takes the ten letters without the array's NUL; changing the last digit is enough
    // for a refusal, while the hyphenated form is accepted.
    const char swap[] = "SWAPSPACE3";
    EXPECT_EQ(identifySwapSignature(ByteView(reinterpret_cast<const std::uint8_t*>(swap), 10)).reason(), "no swap signature");
    EXPECT_TRUE(identifySwapSignature(ByteView(reinterpret_cast<const std::uint8_t*>("SWAP-SPACE"), 10)));
}

} // namespace
} // namespace imagrex::test
