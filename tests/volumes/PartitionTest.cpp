/*
 * Drives the partition scanner over small crafted VHD disks: each test writes table sectors and
 * volume headers with CraftedDisk, opens the image and runs either the standard scan, which reads
 * MBR, extended-chain and GPT tables or a file system starting at sector zero, or the advanced
 * scan, which walks sectors looking for boot sectors and headers. Partition reports progress
 * through a ProgressSink, recorded here by StatusLog, and each find through an optional
 * VolumeSink, recorded by Collected, which can ask the scan to stop. Results are compared row by
 * row as VolumeRecord lists. The last tests cover the scanVolumes and runVolumeScan wrappers and
 * the end-of-scan status text.
 */
#include "TestSupport.h"
#include "volumes/BootSectorSamples.h"

#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/Partition.h"
#include "volumes/VolumeScan.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>

namespace imagrex::test {
namespace {

// Keeps every progress call in order so tests can check the range given, the last position and
// which statuses appeared.
class StatusLog : public ProgressSink {
public:
    void setRange(std::int64_t low, std::int64_t high) override { ranges.emplace_back(low, high); }
    void setPos(std::int64_t p) override { positions.push_back(p); }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    // Exact match against any status seen so far, not a substring.
    bool saw(const std::string& text) const { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::int64_t> positions;
    std::vector<std::string> statuses;
};

// Keeps each record passed to volumeFound; with stopAfterFirst it sets the scanner's stop flag
// from inside the first callback, so partition must point at the running Partition before such a
// scan starts, as SectorScan::scan arranges.
struct Collected : VolumeSink {
    void volumeFound(const VolumeRecord& v) override {
        found.push_back(v);
        if (stopAfterFirst) partition->stopRequested = true;
    }
    std::vector<VolumeRecord> found;
    bool stopAfterFirst = false;
    Partition* partition = nullptr;
};

// Writes one 16-byte entry of the table in sector tableSector: slot 2 of sector 0 starts at byte
// 446 + 32 = 478, with the type at +4, the first sector at +8 and the count at +12, all
// little-endian. It also writes 55 AA, so any sector given an entry becomes a table; tests zero
// byte 510 afterwards when they need a sector without it.
void mbrEntry(CraftedDisk& disk, std::uint64_t tableSector, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::uint64_t at = tableSector * 512 + 446 + std::uint64_t(slot) * 16;
    disk.writeLe(at + 4, type, 1);
    disk.writeLe(at + 8, first, 4);
    disk.writeLe(at + 12, count, 4);
    disk.writeLe(tableSector * 512 + 510, 0xAA55, 2);
}

struct Opened {
    WizardState state;
    OpenedImage image;
};

// Throws with the opener's message when no reader comes back, so a broken crafted disk fails the
// test at once; totalSectors is the disk size in whole sectors.
std::unique_ptr<Opened> open(const std::filesystem::path& path) {
    auto o = std::make_unique<Opened>();
    o->image = openImage(path.string());
    if (!o->image.reader) throw std::runtime_error(o->image.message);
    o->state.totalSectors = o->image.reader->diskBytes() / kSectorSize;
    return o;
}

// Wraps a brace list in a call so its commas stay inside one EXPECT_EQ argument and the list gets
// the vector type.
std::vector<VolumeRecord> records(std::initializer_list<VolumeRecord> list) { return list; }

// Slot 0 is empty, slot 1 a FAT32 primary, slot 2 the extended entry at 100000 and slot 3 an NTFS
// primary; the primaries are listed first, the logicals after. Logical entries count from their
// own EBR, links from the extended start: 100000 + 2048 = 102048 for the ext volume, whose
// superblock is 1024 bytes in at 102050, and the link 20000 leads to the EBR at 120000 with its
// volume at 120063. That EBR's link of 0 points back to 100000, and the scan must end there rather
// than list those volumes again.
TEST(StandardScan, MbrListsEveryPrimaryThenTheLogicalsAndEndsALoopingChain) {
    TempDir dir;
    CraftedDisk disk(dir / "mbr.vhd", 300ull << 20);
    mbrEntry(disk, 0, 1, 0x0C, 2048, 40960);   // after an empty first entry
    mbrEntry(disk, 0, 2, 0x05, 100000, 50000); // extended
    mbrEntry(disk, 0, 3, 0x07, 200000, 20480); // a primary after the extended entry
    disk.write(200000ull * 512, ntfsBoot(20479).bytes);
    disk.write(2048ull * 512, fat32Boot(40960).bytes);
    mbrEntry(disk, 100000, 0, 0x83, 2048, 10240);
    disk.write(102050ull * 512, extSuperblock(5120, 0).bytes);
    mbrEntry(disk, 100000, 1, 0x05, 20000, 30000);
    mbrEntry(disk, 120000, 0, 0x06, 63, 4096);
    disk.write(120063ull * 512, fat16Boot(0, 40960, 200, 1).bytes);
    mbrEntry(disk, 120000, 1, 0x05, 0, 30000); // back to the first EBR
    // Rewriting slot 0 with zeros leaves it unused while the signature stays.
    mbrEntry(disk, 0, 0, 0x00, 0, 0);
    disk.finish();

    auto o = open(disk.path());
    StatusLog log;
    Partition partition(log);
    EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
    // The FAT16 row shows 2 MB, the entry's 4096 sectors, though its boot sector claims 40960.
    EXPECT_EQ(partition.volumes, records({{"FAT32", "0", "20   MB", 2048},
                                          {"NTFS", "1", "10   MB", 200000},
                                          {"extX", "2", "5   MB", 102048},
                                          {"FAT16", "3", "2   MB", 120063}}));
    EXPECT_TRUE(log.saw("found FAT 32..."));
    EXPECT_TRUE(log.saw("found NTFS 1..."));
    EXPECT_TRUE(log.saw("found extx..."));
    EXPECT_TRUE(log.saw("found FAT 16..."));
}

TEST(StandardScan, WithoutTheBootSignatureThereIsNoTable) {
    // Entries in a sector that does not end with 55 AA are noise; a logical
    // volume's record without it ends the chain.
    TempDir dir;
    CraftedDisk disk(dir / "noise.vhd", 300ull << 20);
    mbrEntry(disk, 0, 0, 0x0C, 2048, 40960);
    disk.write(2048ull * 512, fat32Boot(40960).bytes);
    mbrEntry(disk, 0, 1, 0x05, 100000, 50000);
    mbrEntry(disk, 100000, 0, 0x83, 2048, 10240);
    disk.write(102050ull * 512, extSuperblock(5120, 0).bytes);
    mbrEntry(disk, 100000, 1, 0x05, 20000, 30000);
    mbrEntry(disk, 120000, 0, 0x06, 63, 4096);
    // mbrEntry wrote 55 AA into the second EBR; clearing it makes that record end the chain, so
    // its FAT16 logical is not listed.
    disk.writeLe(120000ull * 512 + 510, 0, 2);
    disk.finish();
    auto o = open(disk.path());
    StatusLog log;
    Partition chain(log);
    EXPECT_EQ(chain.scanStandard(*o->image.reader), 0);
    EXPECT_EQ(chain.volumes, records({{"FAT32", "0", "20   MB", 2048}, {"extX", "1", "5   MB", 102048}}));

    // Here the only table sector loses its signature and no file system starts at sector 0, so the
    // entry is ignored and the list stays empty.
    CraftedDisk noise(dir / "no-table.vhd", 300ull << 20);
    mbrEntry(noise, 0, 0, 0x0C, 2048, 40960);
    noise.writeLe(510, 0, 2);
    noise.finish();
    auto n = open(noise.path());
    Partition none(log);
    EXPECT_EQ(none.scanStandard(*n->image.reader), 0);
    EXPECT_TRUE(none.volumes.empty());
}

// Sixty EBRs, EBR k at 1000 + 100k, each hold a logical 50 sectors past themselves and a link to
// the next; only the first 50 are listed, so the last row starts at 1000 + 49 × 100 + 50 = 5950.
TEST(StandardScan, TheExtendedChainStopsAfterFiftyRecords) {
    TempDir dir;
    CraftedDisk disk(dir / "chain.vhd", 64ull << 20);
    mbrEntry(disk, 0, 0, 0x0F, 1000, 100000);
    for (std::uint32_t k = 0; k < 60; ++k) {
        mbrEntry(disk, 1000 + k * 100, 0, 0x83, 50, 2048);
        mbrEntry(disk, 1000 + k * 100, 1, 0x05, (k + 1) * 100, 100);
    }
    disk.finish();
    auto o = open(disk.path());
    StatusLog log;
    Partition partition(log);
    EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
    ASSERT_EQ(partition.volumes.size(), 50u);
    EXPECT_EQ(partition.volumes.back().startSector, 1000u + 49 * 100 + 50);
}

// The first entry's count of 0xFFFFFFFF sectors is 2199023255040 bytes, 2097151.9995 MiB, shown as
// 2097151 MB on an 8 MiB disk; listing it must not stop the scan from reading slot 1.
TEST(StandardScan, EntriesOutsideTheDiskAreListedAndTheScanGoesOn) {
    TempDir dir;
    CraftedDisk disk(dir / "far.vhd", 8ull << 20);
    mbrEntry(disk, 0, 0, 0x07, 0xFFFFFF00u, 0xFFFFFFFFu); // 32-bit values read unsigned
    mbrEntry(disk, 0, 1, 0x0B, 2048, 4096);
    disk.write(2048ull * 512, fat32Boot(4096).bytes);
    disk.finish();
    auto o = open(disk.path());
    StatusLog log;
    Partition partition(log);
    EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
    // Nothing can be read where the first entry points: nothing proves its kind.
    EXPECT_EQ(partition.volumes, records({{"Unknown", "0", "2097151   MB", 0xFFFFFF00u}, {"FAT32", "1", "2   MB", 2048}}));
}

// Builds a 128-byte GPT entry: bytes 0 and 15 of the type GUID are set only when used, the first
// and last sectors go at 32 and 40 with the last one included, and the name's letters become the
// low bytes of 16-bit units from 56, cut at 36 units.
std::vector<std::uint8_t> gptEntry(const std::string& name, std::uint64_t first, std::uint64_t last, bool used = true,
                                   std::uint8_t guidByte = 0xA2) {
    std::vector<std::uint8_t> e(128, 0);
    if (used) e[0] = guidByte, e[15] = 0x11;
    for (int i = 0; i < 8; ++i) e[32 + i] = std::uint8_t(first >> (8 * i)), e[40 + i] = std::uint8_t(last >> (8 * i));
    for (std::size_t i = 0; i < name.size() && i < 36; ++i) e[56 + 2 * i] = std::uint8_t(name[i]);
    return e;
}

// Puts a protective 0xEE entry covering the disk in sector 0 and a header in sector 1 whose entry
// array starts at sector 2, so entry i lies at byte 1024 + 128 i.
void gptDisk(CraftedDisk& disk, std::uint32_t entryCount, std::uint32_t entrySize = 128) {
    mbrEntry(disk, 0, 0, 0xEE, 1, 0xFFFFFFFFu);
    SectorBytes header;
    header.text(0, "EFI PART").le(72, 2, 8).le(80, entryCount, 4).le(84, entrySize, 4);
    disk.write(512, header.bytes);
}

// Eight entries in an array of 128: the unused second one, the reserved one with nothing written
// in it and the one past the disk's last sector give no rows, so five remain, numbered 0 to 4 in
// array order. Each header sits where its kind keeps it: ext and HFS+ two sectors in, the swap
// signature in the partition's eighth sector, which ends its first 4 KiB page.
TEST(StandardScan, GptEntriesAreNamedByTheirFirstSectors) {
    TempDir dir;
    const std::uint64_t sectors = (300ull << 20) / 512;
    CraftedDisk disk(dir / "gpt.vhd", sectors * 512);
    gptDisk(disk, 128);
    const std::vector<std::vector<std::uint8_t>> entries = {
        gptEntry("Basic data partition", 2048, 67583),
        gptEntry("", 0, 0, false),
        gptEntry("data", 100000, 140959),
        gptEntry("Microsoft reserved partition", 150000, 180000),
        gptEntry("beyond", sectors + 10, sectors + 5000),
        gptEntry("linux root", 200000, 220479),
        gptEntry("linux swap", 230000, 250479),
        gptEntry("mac", 260000, 280479),
    };
    for (std::size_t i = 0; i < entries.size(); ++i) disk.write(2 * 512 + i * 128, entries[i]);
    disk.write(2048ull * 512, fat32Boot(65536).bytes);
    disk.write(100000ull * 512, ntfsBoot(40959).bytes);
    disk.write(200002ull * 512, extSuperblock(10240, 0).bytes);
    disk.write(230007ull * 512, swapPageEnd().bytes);
    disk.write(260002ull * 512, hfsPlusHeader(4096, 2560).bytes);
    disk.finish();

    auto o = open(disk.path());
    StatusLog log;
    Partition partition(log); // not asked for GPT: the protective entry leads there
    EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
    // Each record carries its entry's partition name, whatever its kind.
    EXPECT_EQ(partition.volumes, records({{"FAT32", "0", "32  MB", 2048, "", "Basic data partition"},
                                          {"NTFS", "1", "19   MB", 100000, "", "data"},
                                          {"extX", "2", "10  MB", 200000, "", "linux root"},
                                          {"swap", "3", "10   MB", 230000, "", "linux swap"},
                                          {"HFS+", "4", "10   MB", 260000, "", "mac"}}));
    EXPECT_TRUE(log.saw("found NTFS 1..."));
}

// Partition names are 36 UTF-16LE units: read up to the first NUL or all 36,
// with pairs of surrogates joined and a lone one replaced.
TEST(StandardScan, GptPartitionNamesAreDecodedFromTheirThirtySixUnits) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> units;
        std::string expected;
    };
    std::vector<std::uint16_t> full(36, u'x');
    full[35] = u'Z';
    const Case cases[] = {
        {"AllThirtySixUnitsWithoutATerminator", full, std::string(35, 'x') + "Z"},
        {"NonAscii", {u'D', 0x00E9, u'j', 0x00E0, u' ', 0x6570, 0x636E}, "D\xC3\xA9j\xC3\xA0 \xE6\x95\xB0\xE6\x8D\xAE"},
        {"SurrogatePair", {0xD83D, 0xDCBE, u'!'}, "\xF0\x9F\x92\xBE!"},
        {"LoneSurrogate", {u'a', 0xDC00, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"Empty", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CraftedDisk disk(dir / "gpt.vhd", 8ull << 20);
        gptDisk(disk, 4);
        std::vector<std::uint8_t> entry = gptEntry("", 2048, 10239);
        // Units are stored little-endian over the name field, replacing the empty name gptEntry
        // wrote.
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            entry[56 + 2 * i] = std::uint8_t(c.units[i]);
            entry[57 + 2 * i] = std::uint8_t(c.units[i] >> 8);
        }
        disk.write(2 * 512, entry);
        // The unit after the name field is the next entry's, never part of the name.
        disk.write(2 * 512 + 128, std::vector<std::uint8_t>(128, 'Q'));
        disk.write(2048ull * 512, fat32Boot(8192).bytes);
        disk.finish();
        auto o = open(disk.path());
        StatusLog log;
        Partition partition(log);
        EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
        ASSERT_FALSE(partition.volumes.empty());
        EXPECT_EQ(partition.volumes[0].partitionName, c.expected);
    }
}

// An array claiming 0xFFFFFFFF entries of 0xFFFFFFF0 bytes each yields no volumes and a return of
// 0; a header is present, so readMbrForGpt stays false.
TEST(StandardScan, AbsurdGptArraysAreBoundedAndAMissingHeaderFallsBackToTheMbr) {
    TempDir dir;
    {
        CraftedDisk disk(dir / "huge.vhd", 8ull << 20);
        gptDisk(disk, 0xFFFFFFFFu, 0xFFFFFFF0u);
        disk.finish();
        auto o = open(disk.path());
        StatusLog log;
        Partition partition(log);
        partition.gptFormat = 1;
        EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
        EXPECT_TRUE(partition.volumes.empty());
        EXPECT_FALSE(partition.readMbrForGpt());
    }
    {
        // With GPT asked for but no EFI PART header, the MBR is read, a status line says so and
        // the fall-back flag is raised, without counting as a stop.
        CraftedDisk disk(dir / "mbr.vhd", 8ull << 20);
        mbrEntry(disk, 0, 0, 0x0C, 2048, 8192);
        disk.write(2048ull * 512, fat32Boot(8192).bytes);
        disk.finish();
        auto o = open(disk.path());
        StatusLog log;
        Partition partition(log);
        partition.gptFormat = 1;
        EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
        EXPECT_EQ(partition.volumes, records({{"FAT32", "0", "4   MB", 2048}}));
        EXPECT_TRUE(log.saw("No GPT header found; the MBR partition table was read instead."));
        EXPECT_TRUE(partition.readMbrForGpt());
        EXPECT_FALSE(partition.stoppedEarly());
        // The next scan without the GPT choice does not carry the fall-back over.
        partition.gptFormat = 0;
        partition.volumes.clear();
        EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
        EXPECT_FALSE(partition.readMbrForGpt());
    }
}

// A partition is named by what its first sectors hold, never by its type
// code or its GPT name; one whose first sectors prove nothing is "Unknown"
// and keeps the size its entry gives, with the unit every row carries.
struct ContentsCase {
    const char* name;
    std::uint8_t type;                  // MBR type; 0: a GPT entry instead
    std::uint32_t sectors;
    std::function<void(CraftedDisk&, std::uint64_t)> lay; // writes the volume's first sectors at the given sector
    const char* fileSystem;
    const char* sizeText;
};

// Every partition starts at sector 2048. Headers go where each kind keeps them: Btrfs 64 KiB in,
// LVM2 in the second sector, ext and HFS+ 1024 bytes in, the swap signature at the end of a 4 KiB
// page (sector 7) or a 64 KiB page (sector 127). The HFS+ row shows 6 MB, the entry's 12288
// sectors, though its header gives only 17 blocks of 4096 bytes.
TEST(StandardScan, APartitionIsNamedByWhatItsFirstSectorsHold) {
    const std::uint64_t at = 2048;
    const ContentsCase cases[] = {
        {"XfsIn0x83", 0x83, 40960, [](CraftedDisk& d, std::uint64_t s) { d.write(s * 512, xfsSuperblock(4096, 5120).bytes); },
         "XFS", "20   MB"},
        {"BtrfsIn0x83", 0x83, 40960,
         [](CraftedDisk& d, std::uint64_t s) { d.write(s * 512 + 65536, btrfsSuperblock(20ull << 20).bytes); }, "Btrfs",
         "20   MB"},
        {"Lvm2In0x8E", 0x8E, 40960, [](CraftedDisk& d, std::uint64_t s) { d.write((s + 1) * 512, lvm2Label().bytes); },
         "LVM2 physical volume", "20   MB"},
        {"SwapIn0x82", 0x82, 40960, [](CraftedDisk& d, std::uint64_t s) { d.write((s + 7) * 512, swapPageEnd().bytes); },
         "swap", "20   MB"},
        {"SwapOf64KiBPages", 0x82, 40960,
         [](CraftedDisk& d, std::uint64_t s) { d.write((s + 127) * 512, swapPageEnd().bytes); }, "swap", "20   MB"},
        {"NothingIn0x83", 0x83, 40960, [](CraftedDisk&, std::uint64_t) {}, "Unknown", "20   MB"},
        {"NothingIn0x07", 0x07, 40960, [](CraftedDisk&, std::uint64_t) {}, "Unknown", "20   MB"},
        {"Fat32In0x07", 0x07, 40960, [](CraftedDisk& d, std::uint64_t s) { d.write(s * 512, fat32Boot(40960).bytes); },
         "FAT32", "20   MB"},
        {"ExtIn0x0C", 0x0C, 40960, [](CraftedDisk& d, std::uint64_t s) { d.write((s + 2) * 512, extSuperblock(20480, 0).bytes); },
         "extX", "20   MB"},
        {"GptXfsNamedLinuxFilesystem", 0, 40960,
         [](CraftedDisk& d, std::uint64_t s) { d.write(s * 512, xfsSuperblock(4096, 5120).bytes); }, "XFS", "20   MB"},
        {"GptLvm2", 0, 40960, [](CraftedDisk& d, std::uint64_t s) { d.write((s + 1) * 512, lvm2Label().bytes); },
         "LVM2 physical volume", "20   MB"},
        {"GptUnknownOf200MiB", 0, 409600, [](CraftedDisk&, std::uint64_t) {}, "Unknown", "200   MB"},
        {"GptUnknownOf1MiB", 0, 2048, [](CraftedDisk&, std::uint64_t) {}, "Unknown", "1   MB"},
        {"GptHfsPlus", 0, 12288, [](CraftedDisk& d, std::uint64_t s) { d.write((s + 2) * 512, hfsPlusHeader(4096, 17).bytes); },
         "HFS+", "6   MB"},
    };
    for (const ContentsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 256 MiB, doubled to 512 MiB when the partition exceeds 100000 sectors, which only the
        // 409600-sector case does.
        CraftedDisk disk(dir / "disk.vhd", 256ull << 20 << (c.sectors > 100000 ? 1 : 0));
        if (c.type != 0) {
            mbrEntry(disk, 0, 0, c.type, at, c.sectors);
        } else {
            gptDisk(disk, 4);
            // The last sector is inclusive, so the entry spans exactly c.sectors sectors.
            disk.write(2 * 512, gptEntry("Linux filesystem", at, at + c.sectors - 1));
        }
        c.lay(disk, at);
        disk.finish();
        auto o = open(disk.path());
        StatusLog log;
        Partition partition(log);
        EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
        // Only GPT rows carry a partition name; MBR rows have an empty one.
        EXPECT_EQ(partition.volumes, records({{c.fileSystem, "0", c.sizeText, at, "", c.type == 0 ? "Linux filesystem" : ""}}));
    }
}

// Sector 0 of a disk that holds one file system from its start is that file
// system's boot sector (or the sector before its superblock), and its bytes
// at 446 are boot code or zeros, not partition entries.
struct SectorZeroCase {
    const char* name;
    std::function<void(CraftedDisk&)> lay;
    std::vector<VolumeRecord> expected;
};

// The disk is 16 MiB. 32767 NTFS sectors are 15.9995 MiB, shown as 15; ext with log block size 1
// has 8192 blocks of 2048 bytes, 16 MiB; a FAT16 claiming 1048576 sectors is capped at the disk's
// 32768, and the LVM2 label, which gives no size, runs to the disk's end.
TEST(StandardScan, AFileSystemFromSectorZeroIsOneVolumeUnlessTheEntriesFormATable) {
    const std::uint64_t sectors = 32768; // 16 MiB
    const SectorZeroCase cases[] = {
        {"NtfsWhoseBootMessagesReadAsEntriesPastTheDisk", [](CraftedDisk& d) { d.write(0, ntfsBootWithMessages(32767).bytes); },
         {{"NTFS", "0", "15   MB", 0}}},
        {"Fat32WithoutEntries", [](CraftedDisk& d) { d.write(0, fat32Boot(32768).bytes); }, {{"FAT32", "0", "16  MB", 0}}},
        {"Fat16ClaimingMoreThanTheDiskIsCappedAtIt",
         [](CraftedDisk& d) { d.write(0, fat16Boot(0, 1048576, 256).bytes); },
         {{"FAT16", "0", "16  MB", 0}}},
        {"ExfatWithoutEntries", [](CraftedDisk& d) { d.write(0, exfatBoot(16384).bytes); }, {{"FAT64", "0", "8  MB", 0}}},
        {"ExtSuperblockAt1024", [](CraftedDisk& d) { d.write(1024, extSuperblock(8192, 1).bytes); }, {{"extX", "0", "16  MB", 0}}},
        {"HfsPlusHeaderAt1024", [](CraftedDisk& d) { d.write(1024, hfsPlusHeader(4096, 1024).bytes); }, {{"HFS+", "0", "4  MB", 0}}},
        {"XfsSuperblockAt0", [](CraftedDisk& d) { d.write(0, xfsSuperblock(4096, 2048).bytes); }, {{"XFS", "0", "8  MB", 0}}},
        {"Lvm2LabelWithoutASizeRunsToTheDiskEnd", [](CraftedDisk& d) { d.write(512, lvm2Label().bytes); },
         {{"LVM2 physical volume", "0", "16  MB", 0}}},
        {"FatWhoseEntriesOverlap",
         [](CraftedDisk& d) {
             // Entries 2048–10239 and 8000–16191 overlap, so they are not taken as a table and the
             // FAT32 boot sector stands as the one volume.
             d.write(0, fat32Boot(32768).bytes);
             mbrEntry(d, 0, 0, 0x0C, 2048, 8192);
             mbrEntry(d, 0, 1, 0x07, 8000, 8192);
         },
         {{"FAT32", "0", "16  MB", 0}}},
        {"BootSectorWithAPlausibleTableIsReadAsTheTable",
         [](CraftedDisk& d) {
             // These two entries, 2048–10239 and 10240–30719, meet end to end within the disk and
             // point at volumes, and the list expects them read as a table over the boot sector
             // that holds them.
             d.write(0, fat32Boot(32768).bytes);
             mbrEntry(d, 0, 0, 0x0C, 2048, 8192);
             d.write(2048ull * 512, fat32Boot(8192).bytes);
             mbrEntry(d, 0, 1, 0x83, 10240, 20480);
             d.write(10242ull * 512, extSuperblock(10240, 0).bytes);
         },
         {{"FAT32", "0", "4   MB", 2048}, {"extX", "1", "10   MB", 10240}}},
        {"ProtectiveEntryStillLeadsToTheGpt",
         [](CraftedDisk& d) {
             // gptDisk writes the 0xEE entry into the NTFS boot sector, and that entry is still
             // followed to the GPT.
             d.write(0, ntfsBoot(32767).bytes);
             gptDisk(d, 4);
             d.write(2 * 512, gptEntry("data", 2048, 10239));
             d.write(2048ull * 512, fat32Boot(8192).bytes);
         },
         {{"FAT32", "0", "4  MB", 2048, "", "data"}}},
    };
    for (const SectorZeroCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CraftedDisk disk(dir / "disk.vhd", sectors * 512);
        c.lay(disk);
        disk.finish();
        auto o = open(disk.path());
        StatusLog log;
        Partition partition(log);
        EXPECT_EQ(partition.scanStandard(*o->image.reader), 0);
        EXPECT_EQ(partition.volumes, c.expected);
    }
}

// A disk without tables: volumes at known sectors, and a backup boot sector
// at the end of the NTFS volume and six sectors into the FAT32 one.
class SectorScan : public ::testing::Test {
protected:
    // Built once for the whole suite; the TempDir is held through a static pointer so the image
    // outlives each test until TearDownTestSuite. NTFS at 2048 has total 204800, so its backup
    // lies at 2048 + 204800 = 206848; the FAT32 backup is at 260000 + 6; the HFS+ header at 411650
    // and the ext superblock at 450002 belong to volumes starting two sectors earlier; the last
    // HFS+ header claims 65536 × 335544320 bytes, 20 TiB, far past the 300 MiB disk.
    static void SetUpTestSuite() {
        dir = new TempDir;
        CraftedDisk disk(*dir / "bare.vhd", kSectors * 512);
        disk.write(2048ull * 512, ntfsBoot(204800).bytes);
        disk.write(206848ull * 512, ntfsBoot(204800).bytes);
        disk.write(206849ull * 512, fat16Boot(0, 20480, 256, 1).bytes);
        disk.write(260000ull * 512, fat32Boot(65536).bytes);
        disk.write(260006ull * 512, fat32Boot(65536).bytes);
        disk.write(340000ull * 512, exfatBoot(32768).bytes);
        disk.write(411650ull * 512, hfsPlusHeader(4096, 2560).bytes);
        disk.write(450002ull * 512, extSuperblock(10240, 0).bytes);
        disk.write(500002ull * 512, hfsPlusHeader(65536, 335544320).bytes); // 20 TiB: not listed
        disk.finish();
    }
    static void TearDownTestSuite() { delete dir; }

    // Opens the image anew for each call, sets the range and the skip-volume-size jump, and
    // expects the advanced scan to return 1; an end of 0 reaches the disk's end, as the full-disk
    // tests show.
    std::vector<VolumeRecord> scan(std::int64_t start, std::int64_t end, bool skip, StatusLog& log, Collected* sink = nullptr) {
        auto o = open(*dir / "bare.vhd");
        Partition partition(log, sink);
        if (sink) sink->partition = &partition;
        partition.rangeStart = start;
        partition.rangeEnd = end;
        partition.skipVolumeSize = skip ? 1 : 0;
        EXPECT_EQ(partition.scanAdvanced(*o->image.reader, o->state.totalSectors), 1);
        lastStopped = partition.stoppedEarly();
        return partition.volumes;
    }

    bool lastStopped = false; // the last scan() ended on a stop request

    // 614400 sectors of 512 bytes, 300 MiB.
    static constexpr std::uint64_t kSectors = 614400;
    static TempDir* dir;
};
TempDir* SectorScan::dir = nullptr;

// With the jump the backups are stepped over: the NTFS length is 204801, one past its total, so a
// jump from 2048 lands on 206849, past the backup at 206848, and the 65536-sector FAT32 jump
// passes 260006. Progress uses one range of 0 to 1000 and finishes at 1000.
TEST_F(SectorScan, WithTheJumpEachVolumeIsListedOnce) {
    StatusLog log;
    Collected sink;
    auto found = scan(0, 0, true, log, &sink);
    EXPECT_EQ(found, records({{"NTFS", "0", "100   MB", 2048},
                              {"FAT16", "1", "10  MB", 206849},
                              {"FAT32", "2", "32  MB", 260000},
                              {"FAT64", "3", "16  MB", 340000},
                              {"HFS+", "4", "10  MB", 411648},
                              {"extX", "5", "10  MB", 450000}}));
    EXPECT_EQ(sink.found, found) << "each volume reaches the sink as it is found";
    EXPECT_TRUE(log.saw("Scanning partition....."));
    EXPECT_TRUE(log.saw("found NTFS 1..."));
    EXPECT_TRUE(log.saw("found HFS+..."));
    EXPECT_EQ(std::count(log.statuses.begin(), log.statuses.end(), "found HFS+..."), 1) << "not for the 20 TiB one";
    ASSERT_EQ(log.ranges.size(), 1u);
    EXPECT_EQ(log.ranges[0], std::make_pair(std::int64_t(0), std::int64_t(1000)));
    EXPECT_EQ(log.positions.back(), 1000);
}

// Without the jump each backup sector is read as a volume of its own, so 206848 and 260006 join
// the list and a second NTFS find is logged.
TEST_F(SectorScan, WithoutTheJumpBackupBootSectorsAreListedToo) {
    StatusLog log;
    auto found = scan(0, 0, false, log);
    std::vector<std::uint64_t> starts;
    for (const auto& v : found) starts.push_back(v.startSector);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{2048, 206848, 206849, 260000, 260006, 340000, 411648, 450000}));
    EXPECT_TRUE(log.saw("found NTFS 2..."));
}

// The end sector counts: 340000 holds the exFAT boot sector and is listed. A start of kSectors
// lies past the last sector, and the one-sector range 339999 holds no header.
TEST_F(SectorScan, ACustomRangeIncludesItsEndSector) {
    StatusLog log;
    auto found = scan(206849, 340000, true, log);
    std::vector<std::uint64_t> starts;
    for (const auto& v : found) starts.push_back(v.startSector);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{206849, 260000, 340000}));
    EXPECT_TRUE(scan(kSectors, 0, true, log).empty()) << "a start at the disk's end lists nothing";
    EXPECT_TRUE(scan(339999, 339999, true, log).empty());
}

TEST_F(SectorScan, ACustomRangeListsOnlyTheVolumesThatStartInsideIt) {
    StatusLog log;
    auto startsOf = [&](std::int64_t start, std::int64_t end) {
        std::vector<std::uint64_t> starts;
        for (const auto& v : scan(start, end, true, log)) starts.push_back(v.startSector);
        return starts;
    };
    // The ext and HFS+ headers lie two sectors into their volumes.
    EXPECT_EQ(startsOf(411649, 450001), (std::vector<std::uint64_t>{}));
    // From 411648 the HFS+ volume starts inside; ext starts at 450000, also inside, but its header
    // at 450002 is past the end, so it is not found.
    EXPECT_EQ(startsOf(411648, 450000), (std::vector<std::uint64_t>{411648}));
}

// Collected stops the scan from inside the first find; the list keeps that one volume, the final
// status is still written and stoppedEarly reports the stop.
TEST_F(SectorScan, StopEndsTheScanWithWhatWasFound) {
    StatusLog log;
    Collected sink;
    sink.stopAfterFirst = true;
    auto found = scan(0, 0, true, log, &sink);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(log.statuses.back(), "Scanned Partitions");
    EXPECT_TRUE(lastStopped);
    scan(0, 0, true, log);
    EXPECT_FALSE(lastStopped) << "a scan that reaches the disk's end was not stopped";

    // A Stop that comes while the scan is being started is not lost.
    auto o = open(*dir / "bare.vhd");
    StatusLog early;
    Partition partition(early);
    partition.stopRequested = true;
    EXPECT_EQ(partition.scanAdvanced(*o->image.reader, o->state.totalSectors), 1);
    EXPECT_TRUE(partition.volumes.empty());
    EXPECT_EQ(early.statuses.back(), "Scanned Partitions");
    EXPECT_TRUE(partition.stoppedEarly());
}

// NTFS volumes whose boot sector, or only its backup at the volume's end
// (start + total sectors), the sector scan meets.
struct BackupCase {
    const char* name;
    std::uint64_t diskSectors;
    std::vector<std::pair<std::uint64_t, SectorBytes>> sectors;
    bool skip;
    std::vector<VolumeRecord> expected;
};

// Scans each case's crafted disk and compares the volume list.
void expectScansList(std::span<const BackupCase> cases) {
    for (const BackupCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CraftedDisk disk(dir / "disk.vhd", c.diskSectors * 512);
        for (const auto& [sector, bytes] : c.sectors) disk.write(sector * 512, bytes.bytes);
        disk.finish();
        auto o = open(disk.path());
        StatusLog log;
        Partition partition(log);
        partition.skipVolumeSize = c.skip ? 1 : 0;
        EXPECT_EQ(partition.scanAdvanced(*o->image.reader, o->state.totalSectors), 1);
        EXPECT_EQ(partition.volumes, c.expected);
    }
}

TEST(SectorScanBackups, ARangeThatMeetsOnlyTheBackupOfAVolumeBeforeItListsNothing) {
    // The volume at 100000 is known only by its backup, the disk's last
    // sector; a range from 200000 holds the backup but not the volume.
    TempDir dir;
    CraftedDisk disk(dir / "disk.vhd", 300000ull * 512);
    // A total of 199999 at sector 299999 puts the volume's start at 299999 − 199999 = 100000.
    disk.write(299999ull * 512, ntfsBoot(199999).bytes);
    disk.finish();
    auto o = open(disk.path());
    for (std::int64_t start : {0, 100000, 200000}) {
        StatusLog log;
        Partition partition(log);
        partition.rangeStart = start;
        partition.skipVolumeSize = 1;
        EXPECT_EQ(partition.scanAdvanced(*o->image.reader, o->state.totalSectors), 1);
        // Ranges from 0 and 100000 hold that start and list it; from 200000 only the backup is
        // inside.
        EXPECT_EQ(partition.volumes.size(), start <= 100000 ? 1u : 0u) << "from sector " << start;
    }
}

// The first volume's backup is at 2048 + 20479 = 22527; the second starts at 299999 − 199999 =
// 100000 and has 199999 sectors, 97.66 MiB, shown as 97. On a 32768-sector disk a volume at 2048
// of 30719 sectors ends at its backup on the last sector and is listed once even without the jump.
// A boot sector at 16 claiming 20000 sectors has no room for a volume ending there, so it stays at
// 16 with 20000 sectors, 9.77 MiB.
TEST(SectorScanBackups, ABackupBootSectorWhoseVolumeWouldRunPastTheDiskListsTheVolumeAtItsStart) {
    // An intact volume at 2048 with its backup at 22527, and one at 100000
    // whose first sector is gone; its backup is the disk's last sector.
    const std::vector<std::pair<std::uint64_t, SectorBytes>> twoVolumes = {
        {2048, ntfsBoot(20479)}, {22527, ntfsBoot(20479)}, {299999, ntfsBoot(199999)}};
    const BackupCase cases[] = {
        {"WithTheJump", 300000, twoVolumes, true, {{"NTFS", "0", "9   MB", 2048}, {"NTFS", "1", "97   MB", 100000}}},
        {"WithoutTheJump",
         300000,
         twoVolumes,
         false,
         {{"NTFS", "0", "9   MB", 2048}, {"NTFS", "1", "9   MB", 22527}, {"NTFS", "2", "97   MB", 100000}}},
        {"IntactVolumeUpToTheDiskEndIsListedOnceWithoutTheJump",
         32768,
         {{2048, ntfsBoot(30719)}, {32767, ntfsBoot(30719)}},
         false,
         {{"NTFS", "0", "14   MB", 2048}}},
        {"TruncatedVolumeWithNoRoomBeforeItStaysAtItsSector", 8192, {{16, ntfsBoot(20000)}}, true, {{"NTFS", "0", "9   MB", 16}}},
    };
    expectScansList(cases);
}

TEST(SectorScanBackups, AVolumeWhoseFirstSectorIsGoneIsListedAtItsStartWhereItsMftProvesIt) {
    // An NTFS volume at 2048 (its $MFT in cluster 4, sector 2080) whose first
    // sector is wiped, so only its backup at 22527 is left, and a FAT32 volume
    // right behind it. Listed at the backup's own sector, the jump over the
    // "volume" would hide the FAT32 one, and reading from there finds nothing.
    SectorBytes mftRecord;
    mftRecord.text(0, "FILE0");
    SectorBytes backup = ntfsBoot(20479);
    // Offset 0x30 holds the $MFT cluster number; 4 clusters of 8 sectors put the record at 2048 +
    // 32 = 2080.
    backup.le(0x30, 4, 8);
    const std::vector<std::pair<std::uint64_t, SectorBytes>> sectors = {
        {2080, mftRecord}, {22527, backup}, {22528, fat32Boot(20000)}};
    // Without its $MFT where the boot sector says, the backup proves nothing:
    // it is listed where it stands, as before.
    const std::vector<std::pair<std::uint64_t, SectorBytes>> unproven = {{22527, backup}, {22528, fat32Boot(20000)}};
    // With the record present the start moves back to 2048 whether or not the jump is used;
    // without it the row stays at 22527.
    const BackupCase cases[] = {
        {"WithTheJump", 300000, sectors, true, {{"NTFS", "0", "9   MB", 2048}, {"FAT32", "1", "9  MB", 22528}}},
        {"WithoutTheJump", 300000, sectors, false, {{"NTFS", "0", "9   MB", 2048}, {"FAT32", "1", "9  MB", 22528}}},
        {"NoMftNoMove", 300000, unproven, false, {{"NTFS", "0", "9   MB", 22527}, {"FAT32", "1", "9  MB", 22528}}},
    };
    expectScansList(cases);
}

// No file system is written, so every row is Unknown and only its table position tells the rows
// apart.
TEST(VolumeScan, StandardRowsAreNumberedInTableOrder) {
    TempDir dir;
    CraftedDisk disk(dir / "four.vhd", 64ull << 20);
    for (int i = 0; i < 4; ++i) mbrEntry(disk, 0, i, 0x83, 2048 + i * 20000, 20000);
    disk.finish();
    auto o = open(disk.path());
    StatusLog log;
    VolumeScanResult result = scanVolumes(*o->image.reader, o->state.totalSectors, VolumeScanOptions{}, log);
    ASSERT_EQ(result.volumes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(result.volumes[i].volumeName, std::to_string(i));
        EXPECT_EQ(result.volumes[i].startSector, 2048 + i * 20000);
    }
}

// scanEndStatus gives no text for an unstopped scan with rows; otherwise it names the stop with
// its count, the empty result or the GPT fall-back, joining the last two with a newline.
TEST(VolumeScan, TheEndStatusSaysWhenAScanWasStoppedFoundNothingOrReadTheMbrForTheGpt) {
    const std::vector<VolumeRecord> two = {{"NTFS", "0", "100   MB", 2048}, {"FAT32", "1", "36   MB", 206848}};
    const std::vector<VolumeRecord> one = {two.front()};
    struct Case {
        const char* name;
        std::vector<VolumeRecord> volumes;
        bool stopped, readMbrForGpt;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {"volumes listed", two, false, false, std::nullopt},
        {"nothing found", {}, false, false, "No volume was found"},
        {"stopped with two", two, true, false, "Scan stopped: 2 volumes found"},
        {"stopped with one", one, true, false, "Scan stopped: 1 volumes found"},
        {"stopped with none", {}, true, false, "Scan stopped: 0 volumes found"},
        {"MBR read for the GPT", two, false, true, "No GPT header found; the MBR partition table was read instead."},
        {"MBR read for the GPT, nothing found", {}, false, true,
         "No GPT header found; the MBR partition table was read instead.\nNo volume was found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeScanResult result;
        result.volumes = c.volumes;
        result.stopped = c.stopped;
        result.readMbrForGpt = c.readMbrForGpt;
        EXPECT_EQ(scanEndStatus(result), c.status);
    }
}

// An MBR-only disk scanned with gpt set reports the fall-back and no stop. The second part hands
// runVolumeScan its own Partition, already stopped, with advanced set, so the result reports the
// stop with zero volumes.
TEST(VolumeScan, TheResultCarriesTheStopAndTheGptFallBack) {
    TempDir dir;
    CraftedDisk disk(dir / "mbr.vhd", 8ull << 20);
    mbrEntry(disk, 0, 0, 0x0C, 2048, 8192);
    disk.finish();
    auto o = open(disk.path());
    StatusLog log;
    VolumeScanOptions gpt;
    gpt.gpt = true;
    VolumeScanResult table = scanVolumes(*o->image.reader, o->state.totalSectors, gpt, log);
    EXPECT_TRUE(table.readMbrForGpt);
    EXPECT_FALSE(table.stopped);

    VolumeScanOptions sectors;
    sectors.advanced = true;
    Partition partition(log);
    partition.stopRequested = true;
    VolumeScanResult stopped = runVolumeScan(partition, *o->image.reader, o->state.totalSectors, sectors);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.readMbrForGpt);
    EXPECT_EQ(scanEndStatus(stopped), "Scan stopped: 0 volumes found");
}

} // namespace
} // namespace imagrex::test
