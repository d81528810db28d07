/*
 * Checks that volume labels come out of each file system on the fixture disk images. The first
 * test scans the volumes of each image, reads their labels into the records and compares them in
 * list order. The second calls volumeLabel on rows whose kind has no reader, or whose start holds
 * no such file system, and expects empty text. The third copies each volume's first 8 MiB from
 * mbr-chain.vdi and changes one field, using helpers that find the structure from the copied
 * bytes. It then calls the kind's label function on the copy, which must give another copy's
 * label, an empty label, or none.
 */
#include "TestSupport.h"

#include "core/ProgressSink.h"
#include "core/Volume.h"
#include "core/VolumeRecord.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imagrex::test {
namespace {

// Labels as fsstat (The Sleuth Kit) and blkid read them on the same disks:
// tests/fixtures/VOLUMES.md keeps fsstat's output for every volume.
struct LabelCase {
    const char* image;
    std::vector<std::string> labels; // in list order
};

// Each vector lists the labels in the order scanVolumes returns the volumes, so a reordered scan
// fails here even when every label is right.
const LabelCase kLabelCases[] = {
    // FAT32, exFAT, ext4, NTFS, FAT16, HFS+ (the list's order: primaries, then the logicals)
    {"mbr-chain.vdi", {"MBR_FAT32", "MBR_EXFAT", "mbr_ext4", "MBR_NTFS", "MBR_FAT16", "MBR_HFSPLUS"}},
    {"gpt.vdi", {"GPT_NTFS", "GPT_FAT32", "GPT_EXFAT", "gpt_ext4"}},
};

TEST(VolumeLabels, EveryFileSystemOfTheFixturesGivesItsLabel) {
    for (const LabelCase& c : kLabelCases) {
        SCOPED_TRACE(c.image);
        OpenedImage image = openImage(fixture(c.image).string());
        ASSERT_TRUE(image.reader) << image.message;
        NullProgress progress;
        // The sector count is the image's byte size over 512. Labels are read only after the scan,
        // and each is then taken from the record's label field.
        VolumeScanResult result = scanVolumes(*image.reader, image.reader->diskBytes() / 512, {}, progress);
        readVolumeLabels(*image.reader, result.volumes);
        std::vector<std::string> labels;
        for (const VolumeRecord& volume : result.volumes) labels.push_back(volume.label);
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(VolumeLabels, KindsWithoutAReaderAndVolumesOfNoFileSystemHaveNone) {
    OpenedImage image = openImage(fixture("mbr-chain.vdi").string());
    ASSERT_TRUE(image.reader) << image.message;
    for (const char* kind : {"RAW", "Unknown", "CUSTOM ", "XFS"}) {
        SCOPED_TRACE(kind);
        // These kinds are expected to give empty text even though the row points at a real volume,
        // so the kind alone must decide that nothing is read.
        EXPECT_EQ(volumeLabel(*image.reader, VolumeRecord{kind, "0", "16", 114688}), "");
    }
    // The kind named, but no such file system where the row starts: nothing read, nothing made up.
    for (const char* kind : {"NTFS", "FAT32", "FAT16", "FAT64", "extX", "HFS+"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(volumeLabel(*image.reader, VolumeRecord{kind, "0", "1", 1}), "");
    }
}

// A volume held in memory, so that one field can be changed per case.
class MemoryDisk final : public ByteSource {
public:
    explicit MemoryDisk(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    // Checking offset against the size first keeps size - offset from wrapping. Comparing length
    // with the remainder, not offset + length with the size, avoids an overflowing sum. Reading 0
    // bytes at offset == size succeeds.
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override {
        if (offset > m_bytes.size() || length > m_bytes.size() - offset) return false;
        std::memcpy(buffer, m_bytes.data() + offset, length);
        return true;
    }
    std::uint64_t size() const override { return m_bytes.size(); }
    std::vector<std::uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Reads width bytes least significant first; at() throws past the end, so a helper that points
// outside the copy fails the case.
std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t(b.at(at + i)) << (8 * i);
    return v;
}
// HFS+ fields are big-endian, unlike the other file systems here.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b.at(at)) << 24 | std::uint32_t(b.at(at + 1)) << 16 | std::uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
// Writes through at() as well, so damage aimed outside the 8 MiB copy throws instead of writing
// elsewhere.
void putLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.at(at + i) = std::uint8_t(v >> (8 * i));
}
void putBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = std::uint8_t(v >> (24 - 8 * i));
}

// Where the structures of the fixtures' volumes lie, worked out from the bytes.
std::size_t ntfsRecordThree(const std::vector<std::uint8_t>& v, std::size_t clusterField) {
    // Cluster size is bytes per sector (0x0B) times sectors per cluster (0x0D), e.g. 512 * 8 =
    // 4096. The MFT or mirror cluster number at clusterField (0x30 or 0x38) times that, plus three
    // 1024-byte records, gives record 3.
    const std::uint64_t cluster = le(v, 0x0B, 2) * v.at(0x0D);
    return std::size_t(le(v, clusterField, 8) * cluster + 3 * 1024); // mkntfs: records of 1024 bytes
}
std::size_t fat16LabelEntry(const std::vector<std::uint8_t>& v) {
    const std::uint64_t sector = le(v, 11, 2);
    // Reserved sectors (14) plus FAT count (16) times sectors per FAT (22), in bytes: with 4 + 2 *
    // 32 sectors of 512 bytes that is 34816.
    return std::size_t((le(v, 14, 2) + v.at(16) * le(v, 22, 2)) * sector); // the root directory's first slot
}
std::size_t exfatRoot(const std::vector<std::uint8_t>& v) {
    // Sector and cluster sizes are stored as shifts (108, 109); the cluster heap starts at the
    // sector at 88, and clusters are numbered from 2. So with shifts 9 and 3, heap 2048 and root
    // cluster 5, the root lies at 2048 * 512 + 3 * 4096.
    const std::uint64_t sector = std::uint64_t(1) << v.at(108), cluster = sector << v.at(109);
    return std::size_t(le(v, 88, 4) * sector + (le(v, 96, 4) - 2) * cluster);
}
std::size_t exfatLabelEntry(const std::vector<std::uint8_t>& v) {
    // Walks 32-byte entries until type 0x83, an in-use label entry; there is no end test, so at()
    // ends the walk if none lies in the copy.
    for (std::size_t at = exfatRoot(v);; at += 32)
        if (v.at(at) == 0x83) return at;
}
std::size_t hfsCatalog(const std::vector<std::uint8_t>& v) {
    // The volume header sits at 1024. The catalog fork's first extent start block (272 + 16) times
    // the block size (40) gives the catalog's byte offset.
    return std::size_t(be32(v, 1024 + 272 + 16)) * be32(v, 1024 + 40);
}

struct DamageCase {
    const char* name;
    std::uint64_t startSector; // the volume on mbr-chain.vdi
    const char* fileSystem;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // nullopt means the reader gave up on the volume; an empty string means it read the volume and
    // found no name there.
    std::optional<std::string> label; // what is read after the damage
};

const DamageCase kDamage[] = {
    {"NtfsIntact", 114688, "NTFS", [](auto&) {}, "MBR_NTFS"},
    {"NtfsBytesPerSectorZero", 114688, "NTFS", [](auto& v) { putLe(v, 0x0B, 0, 2); }, std::nullopt},
    {"NtfsRecordSizeZero", 114688, "NTFS", [](auto& v) { v.at(0x40) = 0; }, std::nullopt},
    {"NtfsMftPastTheVolumeReadsTheMirror", 114688, "NTFS", [](auto& v) { putLe(v, 0x30, 1ull << 40, 8); }, "MBR_NTFS"},
    {"NtfsTornRecordThreeReadsTheMirror", 114688, "NTFS",
     [](auto& v) { std::memcpy(&v.at(ntfsRecordThree(v, 0x30)), "BAAD", 4); }, "MBR_NTFS"},
    {"NtfsBothTablesGone", 114688, "NTFS",
     [](auto& v) {
         // Both record 3 of the MFT and that of its mirror lose their signature, so no copy is
         // left to fall back on.
         std::memcpy(&v.at(ntfsRecordThree(v, 0x30)), "BAAD", 4);
         std::memcpy(&v.at(ntfsRecordThree(v, 0x38)), "BAAD", 4);
     },
     std::nullopt},
    {"NtfsClusterNumbersThatOverflow", 114688, "NTFS",
     [](auto& v) { putLe(v, 0x30, ~0ull, 8), putLe(v, 0x38, ~0ull / 2, 8); }, std::nullopt},
    {"Fat16Intact", 149504, "FAT16", [](auto&) {}, "MBR_FAT16"},
    {"Fat16LabelEntryDeleted", 149504, "FAT16", [](auto& v) { v.at(fat16LabelEntry(v)) = 0xE5; }, ""},
    {"Fat16RootOfNoEntries", 149504, "FAT16", [](auto& v) { putLe(v, 17, 0, 2); }, "MBR_FAT16"},
    {"Fat16NoBootLabelAndNoRoot", 149504, "FAT16", [](auto& v) { putLe(v, 17, 0, 2), v.at(38) = 0; }, std::nullopt},
    {"Fat32RootClusterInvalidReadsTheBootSector", 2048, "FAT32", [](auto& v) { putLe(v, 44, 0x0FFFFFFF, 4); },
     "MBR_FAT32"},
    {"Fat32BootLabelNoName", 2048, "FAT32",
     [](auto& v) { putLe(v, 44, 1, 4), std::memcpy(&v.at(71), "NO NAME    ", 11); }, ""},
    {"Fat32NotAFatVolume", 2048, "FAT32", [](auto& v) { v.at(13) = 3; }, std::nullopt},
    {"ExfatIntact", 194560, "FAT64", [](auto&) {}, "MBR_EXFAT"},
    {"ExfatLabelLengthPastEleven", 194560, "FAT64", [](auto& v) { v.at(exfatLabelEntry(v) + 1) = 0xFF; }, "MBR_EXFAT"},
    {"ExfatLabelRemoved", 194560, "FAT64", [](auto& v) { v.at(exfatLabelEntry(v)) = 0x03; }, ""},
    {"ExfatRootClusterZero", 194560, "FAT64", [](auto& v) { putLe(v, 96, 0, 4); }, std::nullopt},
    {"ExfatRootClusterPastTheVolume", 194560, "FAT64", [](auto& v) { putLe(v, 96, 0xFFFFFFFF, 4); }, std::nullopt},
    {"ExtIntact", 79872, "extX", [](auto&) {}, "mbr_ext4"},
    {"ExtBadMagic", 79872, "extX", [](auto& v) { v.at(1024 + 0x38) = 0; }, std::nullopt},
    {"ExtNameOfSixteenBytesWithAnInvalidByte", 79872, "extX",
     [](auto& v) { std::memcpy(&v.at(1024 + 0x78), "0123456789abcde\xFF", 16); }, "0123456789abcde\xEF\xBF\xBD"},
    {"HfsPlusIntact", 184320, "HFS+", [](auto&) {}, "MBR_HFSPLUS"},
    {"HfsPlusBadSignature", 184320, "HFS+", [](auto& v) { v.at(1024) = 'X'; }, std::nullopt},
    {"HfsPlusCatalogPastTheVolume", 184320, "HFS+", [](auto& v) { putBe32(v, 1024 + 272 + 16, 0xFFFFFF00); }, std::nullopt},
    {"HfsPlusFirstLeafOutOfTheTree", 184320, "HFS+", [](auto& v) { putBe32(v, hfsCatalog(v) + 14 + 10, 0xFFFFFFFF); },
     std::nullopt},
    {"HfsPlusFirstLeafIsTheHeader", 184320, "HFS+", [](auto& v) { putBe32(v, hfsCatalog(v) + 14 + 10, 0); }, std::nullopt},
    {"HfsPlusNodeSizeZero", 184320, "HFS+", [](auto& v) { v.at(hfsCatalog(v) + 14 + 18) = 0, v.at(hfsCatalog(v) + 14 + 19) = 0; },
     std::nullopt},
};

// One field changed per case: a damaged volume gives its label from another
// copy, or no label, and never a read outside the volume.
TEST(VolumeLabels, DamagedStructuresGiveAnotherCopyOrNothing) {
    OpenedImage image = openImage(fixture("mbr-chain.vdi").string());
    ASSERT_TRUE(image.reader) << image.message;
    for (const DamageCase& c : kDamage) {
        SCOPED_TRACE(c.name);
        // The 8 MiB copy bounds every read: MemoryDisk fails a read past it, so a reader that
        // strays beyond the volume's structures cannot reach the next volume.
        std::vector<std::uint8_t> bytes(8u << 20); // every volume's structures lie in its first 8 MiB
        ASSERT_TRUE(image.reader->readAt(c.startSector * 512, bytes.data(), bytes.size()));
        // Only the copy is damaged; each case starts again from the unchanged image.
        c.damage(bytes);
        MemoryDisk volume(std::move(bytes));
        // The kind name maps to a table row whose label function is called directly, with the
        // volume at offset 0 of the copy.
        const std::optional<FileSystemKind> kind = fileSystemKind(c.fileSystem);
        ASSERT_TRUE(kind);
        ASSERT_NE(rowOf(*kind).label, nullptr);
        EXPECT_EQ(rowOf(*kind).label(Volume::fromOffset(volume, 0)), c.label);
    }
}

} // namespace
} // namespace imagrex::test
