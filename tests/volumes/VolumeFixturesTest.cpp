#include "TestSupport.h"
#include "volumes/BootSectorSamples.h"

#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace imagrex::test {
namespace {

// Disks partitioned and formatted by sfdisk, sgdisk and the mkfs tools;
// tests/fixtures/VOLUMES.md gives their layouts.
struct ScanCase {
    const char* name;
    const char* image;
    VolumeScanOptions options;
    std::vector<VolumeRecord> expected;
};

VolumeScanOptions advanced(bool skip, std::int64_t start = 0, std::int64_t end = 0) {
    VolumeScanOptions o;
    o.advanced = true;
    o.skipVolumes = skip;
    o.startSector = start;
    o.endSector = end;
    return o;
}

VolumeScanOptions gptChosen() {
    VolumeScanOptions o;
    o.gpt = true;
    return o;
}

const std::vector<VolumeRecord> kMbrChain = {
    {"FAT32", "0", "36   MB", 2048},   {"FAT64", "1", "16   MB", 194560}, // primaries, the exFAT one after the extended entry
    {"extX", "2", "16   MB", 79872},   {"NTFS", "3", "16   MB", 114688},  // logicals in chain order
    {"FAT16", "4", "16   MB", 149504}, {"HFS+", "5", "4   MB", 184320},   // type 0xAF recognised by its volume header
};
// The GPT entries' partition names as sgdisk wrote them (the labels are read later, not by the scan).
const std::vector<VolumeRecord> kGpt = {
    {"NTFS", "0", "23   MB", 2048, "", "Basic data partition"},
    {"FAT32", "1", "36  MB", 51200, "", "EFI-ish data"},
    {"FAT64", "2", "16  MB", 157696, "", "exfat data"},
    {"extX", "3", "24  MB", 190464, "", "linux root"},
};

// Volumes made by mkfs.xfs, mkfs.btrfs, pvcreate and mkswap in partitions
// whose types and GPT names claim "Linux filesystem": each row says what its
// volume holds, sized by its entry.
const std::vector<VolumeRecord> kUnread = {
    {"XFS", "0", "32   MB", 2048},
    {"Btrfs", "1", "32   MB", 67584},
    {"LVM2 physical volume", "2", "8   MB", 133120},
    {"swap", "3", "8   MB", 151552},
    {"Unknown", "4", "200   MB", 169984},
    {"Unknown", "5", "1   MB", 581632},
};

// The same volumes in GPT entries, each named "Linux filesystem".
const std::vector<VolumeRecord> kUnreadGpt = [] {
    std::vector<VolumeRecord> named = kUnread;
    for (VolumeRecord& volume : named) volume.partitionName = "Linux filesystem";
    return named;
}();

const ScanCase kCases[] = {
    {"MbrChain", "mbr-chain.vdi", {}, kMbrChain},
    {"UnreadKindsInMbrPartitions", "unread-mbr.vdi", {}, kUnread},
    {"UnreadKindsInGptEntries", "unread-gpt.vdi", {}, kUnreadGpt},
    {"GptByProtectiveEntry", "gpt.vdi", {}, kGpt},
    {"GptChosen", "gpt.vdi", gptChosen(), kGpt},
    {"NoTablesStandard", "notables.vdi", {}, {}},
    {"NoTablesWithJump",
     "notables.vdi",
     advanced(true),
     {{"NTFS", "0", "23   MB", 2048}, {"FAT32", "1", "36  MB", 53248}, {"FAT64", "2", "16  MB", 129024}, {"extX", "3", "16  MB", 163840}}},
    {"NoTablesWithoutJump",
     "notables.vdi",
     advanced(false),
     {{"NTFS", "0", "23   MB", 2048},
      {"NTFS", "1", "23   MB", 51199}, // backup boot sector at the volume's end
      {"FAT32", "2", "36  MB", 53248},
      {"FAT32", "3", "36  MB", 53254}, // backup boot sector six sectors in
      {"FAT64", "4", "16  MB", 129024},
      {"FAT64", "5", "16  MB", 129036}, // backup boot region
      {"extX", "6", "16  MB", 163840}}},
    {"NoTablesCustomRange", "notables.vdi", advanced(true, 53248, 129024),
     {{"FAT32", "0", "36  MB", 53248}, {"FAT64", "1", "16  MB", 129024}}},
    {"MbrChainSectorScan",
     "mbr-chain.vdi",
     advanced(true),
     {{"FAT32", "0", "36  MB", 2048},
      {"extX", "1", "16  MB", 79872},
      {"NTFS", "2", "15   MB", 114688},
      {"FAT16", "3", "16  MB", 149504},
      {"FAT64", "4", "16  MB", 194560}}},
    // The volume's first sector is zeroed; its backup is the disk's last sector.
    {"NtfsBootSectorGoneWithJump", "ntfs-noboot.vmdk", advanced(true), {{"NTFS", "0", "31   MB", 2048}}},
    {"NtfsBootSectorGoneWithoutJump", "ntfs-noboot.vmdk", advanced(false), {{"NTFS", "0", "31   MB", 2048}}},
    // In the partition table: the backup boot sector in the partition's last
    // sector proves NTFS; with both boot sectors gone nothing does.
    {"NtfsBootSectorGoneInTheTable", "ntfs-noboot.vmdk", {}, {{"NTFS", "0", "32   MB", 2048}}},
    {"NtfsBothBootSectorsGoneInTheTable", "ntfs-noboot-both.vdi", {}, {{"Unknown", "0", "32   MB", 2048}}},
    // An intact volume up to the disk's end: its backup names the same volume.
    {"NtfsUpToTheDiskEndWithoutJump", "ntfs-basic.vdi", advanced(false), {{"NTFS", "0", "31   MB", 2048}}},
};

class FixtureScan : public ::testing::TestWithParam<ScanCase> {};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

TEST_P(FixtureScan, FindsTheLayoutTheDiskWasMadeWith) {
    const ScanCase& c = GetParam();
    WizardState state;
    OpenedImage image = openImage(fixture(c.image).string());
    ASSERT_TRUE(image.reader) << image.message;
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress progress;
    VolumeScanResult result = scanVolumes(*image.reader, state.totalSectors, c.options, progress);
    EXPECT_EQ(result.error, 0);
    ASSERT_EQ(result.volumes.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(result.volumes[i].fileSystem, c.expected[i].fileSystem) << i;
        EXPECT_EQ(result.volumes[i].volumeName, c.expected[i].volumeName) << i;
        EXPECT_EQ(result.volumes[i].sizeText, c.expected[i].sizeText) << i;
        EXPECT_EQ(result.volumes[i].startSector, c.expected[i].startSector) << i;
        EXPECT_EQ(result.volumes[i].partitionName, c.expected[i].partitionName) << i;
        EXPECT_EQ(result.volumes[i].label, "") << i;
    }
}

// A scan reads at absolute disk offsets only. It runs on a worker while this
// thread, as a file-system reader would, walks the disk with the reader's
// cursor from its own volumeBase: both read the right bytes, the scan finds
// the same volumes, and the cursor is where its user left it.
TEST_P(FixtureScan, RunsBesideACursorUserAndLeavesTheCursorAlone) {
    const ScanCase& c = GetParam();
    WizardState state;
    OpenedImage image = openImage(fixture(c.image).string());
    ASSERT_TRUE(image.reader) << image.message;
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    readWriteInterface& reader = *image.reader;
    const std::uint64_t base = 2048 * 512;
    reader.volumeBase = base;
    ASSERT_TRUE(reader.seek(0));

    VolumeScanResult result;
    std::jthread worker([&] {
        NullProgress progress;
        result = scanVolumes(reader, state.totalSectors, c.options, progress);
    });
    constexpr std::uint64_t kWalkSectors = 4096;
    std::vector<std::uint8_t> got(512), want(512);
    for (std::uint64_t sector = 0; sector < kWalkSectors; ++sector) {
        ASSERT_TRUE(reader.read(got.data(), 512)) << sector;
        ASSERT_TRUE(reader.readAt(base + sector * 512, want.data(), 512)) << sector;
        ASSERT_EQ(got, want) << sector;
    }
    worker.join();

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.volumes, c.expected);
    EXPECT_EQ(reader.volumeBase, base);
    EXPECT_EQ(reader.position, static_cast<std::int64_t>(kWalkSectors * 512));
    ASSERT_TRUE(reader.read(got.data(), 512));
    ASSERT_TRUE(reader.readAt(base + kWalkSectors * 512, want.data(), 512));
    EXPECT_EQ(got, want) << "the cursor read goes on where it stopped";
}

INSTANTIATE_TEST_SUITE_P(Disks, FixtureScan, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

// Third-party images (see the corpus manifest). Most hold one file system
// from sector 0 without any partition table; mmls finds no volume system on
// them and fsstat on the whole disk names the file system. The last two carry
// real MBRs, which are read as tables.
struct CorpusCase {
    const char* name;
    const char* image; // relative to the corpus; ".gz" ones are unpacked first
    std::vector<VolumeRecord> expected;
};

const CorpusCase kCorpus[] = {
    {"NtfsFixedVdi", "derived-vdi/dftt-7-ntfs-undel-fixed.vdi.gz", {{"NTFS", "0", "5   MB", 0}}},
    {"NtfsDynamicVhd", "derived-vdi/dftt-7-ntfs-undel-dynamic.vhd.gz", {{"NTFS", "0", "5   MB", 0}}},
    {"NtfsSparseVmdk", "derived-vdi/dftt-7-ntfs-undel.vmdk.gz", {{"NTFS", "0", "5   MB", 0}}},
    // The boot sector counts 12033 sectors; the disk holds 12032.
    {"Fat16", "derived-vdi/dftt-6-fat-undel.vdi.gz", {{"FAT16", "0", "5  MB", 0}}},
    {"Fat32", "derived-vdi/fatcat-deleted.vdi.gz", {{"FAT32", "0", "50  MB", 0}}},
    {"Exfat", "derived-vdi/exfat-rawtools-exfat.vdi.gz", {{"FAT64", "0", "128  MB", 0}}},
    {"Ext2Vhd", "dfvfs/ext2.vhd", {{"extX", "0", "4  MB", 0}}},
    {"Ext2Vmdk", "dfvfs/ext2.vmdk", {{"extX", "0", "4  MB", 0}}},
    {"HfsPlus", "derived-vdi/dfvfs-hfsplus.vdi.gz", {{"HFS+", "0", "3  MB", 0}}},
    {"MbrWithExtendedPartition", "derived-vdi/dfvfs-mbr.vdi.gz", {{"extX", "0", "0   MB", 1}, {"extX", "1", "0   MB", 131}}},
    {"MbrWithEbrChain",
     "derived-vdi/dftt-1-ext-part-test-2.vdi.gz",
     {{"FAT16", "0", "25   MB", 63},
      {"FAT16", "1", "25   MB", 52416},
      {"FAT16", "2", "25   MB", 104832},
      {"FAT16", "3", "25   MB", 157311},
      {"FAT16", "4", "25   MB", 209727},
      {"FAT16", "5", "24   MB", 262143}}},
};

class CorpusScan : public ::testing::TestWithParam<CorpusCase> {};

void PrintTo(const CorpusCase& c, std::ostream* out) { *out << c.name; }

TEST_P(CorpusScan, TheStandardScanListsWhatTheDiskHolds) {
    const CorpusCase& c = GetParam();
    std::filesystem::path path = corpus(c.image);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "third-party corpus not present";
    TempDir dir;
    if (path.extension() == ".gz") path = gunzipInto(path, dir);
    WizardState state;
    OpenedImage image = openImage(path.string());
    ASSERT_TRUE(image.reader) << image.message;
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    NullProgress progress;
    VolumeScanResult result = scanVolumes(*image.reader, state.totalSectors, VolumeScanOptions{}, progress);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.volumes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Images, CorpusScan, ::testing::ValuesIn(kCorpus), [](const auto& info) { return std::string(info.param.name); });

CommandResult cli(const std::string& arguments) { return runCommand(shellQuote(IMAGREX_CLI) + " " + arguments); }

TEST(CliVolumes, ADiskHoldingOneNtfsVolumeFromSectorZeroIsOneRow) {
    TempDir dir;
    CraftedDisk disk(dir / "stick.vhd", 16ull << 20);
    disk.write(0, ntfsBootWithMessages(32767).bytes);
    disk.finish();

    CommandResult r = cli("volumes --quiet " + shellQuote(disk.path().string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\tNTFS\t15   MB\t0\n");
}

TEST(CliVolumes, RowsAreTabSeparatedAndJsonCarriesTheSameValues) {
    std::string image = shellQuote(fixture("mbr-chain.vdi").string());
    CommandResult text = cli("volumes " + image);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "0\tFAT32\t36   MB\t2048\n1\tFAT64\t16   MB\t194560\n2\textX\t16   MB\t79872\n"
              "3\tNTFS\t16   MB\t114688\n4\tFAT16\t16   MB\t149504\n5\tHFS+\t4   MB\t184320\n");
    CommandResult json = cli("volumes --json " + image);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with(
        "{\"volume\":\"0\",\"fileSystem\":\"FAT32\",\"sizeText\":\"36   MB\",\"sizeMB\":36,\"startSector\":2048,"
        "\"label\":\"MBR_FAT32\",\"partitionName\":null}\n"))
        << json.out;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 6);
}

TEST(CliVolumes, RowsOfKindsNoReaderReadsAreNamedAcceptedByFsAndRefusedWithAMessage) {
    const std::string image = shellQuote(fixture("unread-mbr.vdi").string());
    CommandResult rows = cli("volumes --quiet " + image);
    ASSERT_EQ(rows.status, 0) << rows.err;
    EXPECT_EQ(rows.out, "0\tXFS\t32   MB\t2048\n1\tBtrfs\t32   MB\t67584\n2\tLVM2 physical volume\t8   MB\t133120\n"
                        "3\tswap\t8   MB\t151552\n4\tUnknown\t200   MB\t169984\n5\tUnknown\t1   MB\t581632\n");
    struct Case {
        const char* selection;
        const char* error;
    } cases[] = {
        {"--volume 0", "volume 0 holds an XFS file system, which cannot be read"},
        {"--volume 1", "volume 1 holds a Btrfs file system, which cannot be read"},
        {"--volume 2", "volume 2 holds an LVM2 physical volume, which cannot be read"},
        {"--volume 3", "volume 3 holds swap space, which cannot be read"},
        {"--volume 4", "the file system of volume 4 is not known"},
        {"--start 2048 --size 32 --fs xfs", "volume 0 holds an XFS file system, which cannot be read"},
        {"--start 133120 --size 8 --fs 'LVM2 physical volume'", "holds an LVM2 physical volume"},
        {"--start 151552 --size 8 --fs SWAP", "holds swap space"},
        {"--start 169984 --size 200 --fs unknown", "is not known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        CommandResult listed = cli("ls " + image + " " + c.selection);
        EXPECT_EQ(listed.status, 2);
        EXPECT_EQ(listed.out, "");
        EXPECT_NE(listed.err.find(c.error), std::string::npos) << listed.err;
    }
    // Carving takes any volume.
    TempDir out;
    CommandResult carved = cli("carve --quiet " + image + " --volume 0 --out " + shellQuote((out / "c").string()));
    EXPECT_EQ(carved.status, 0) << carved.err;
}

TEST(CliVolumes, SectorScanOptions) {
    std::string image = shellQuote(fixture("notables.vdi").string());
    CommandResult r = cli("volumes --quiet --advanced --start 53248 --end 129024 " + image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\tFAT32\t36  MB\t53248\n1\tFAT64\t16  MB\t129024\n");
    EXPECT_EQ(r.err, "");
    r = cli("volumes --quiet --advanced --no-skip --end 60000 " + image);
    EXPECT_EQ(r.out, "0\tNTFS\t23   MB\t2048\n1\tNTFS\t23   MB\t51199\n2\tFAT32\t36  MB\t53248\n3\tFAT32\t36  MB\t53254\n");
    for (const char* wrong : {"--gpt --advanced", "--start 5", "--advanced --start x", "--no-skip"}) {
        CommandResult bad = cli(std::string("volumes ") + wrong + " " + image);
        EXPECT_EQ(bad.status, 1) << wrong;
    }
}

} // namespace
} // namespace imagrex::test
