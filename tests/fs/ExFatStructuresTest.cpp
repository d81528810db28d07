/*
 * Exercises the exFAT reader end to end on small images that ExfatTestVolume builds in memory and
 * writes into a temporary directory: boot-sector decoding and acceptance, splitting directory data
 * into entry sets, the plausibility and checksum verdicts on those sets, stamp formatting and
 * conversion to instants, walking folders along FAT chains or contiguous runs, and saving file
 * data. Most tests open a volume, call scan() on the Fat64Class reader, and only then query
 * listing(), recordAt() or writtenData(), which read the entries that scan() filled. Hostile
 * inputs such as looping chains, clusters past the heap, cut or overwritten sets and stop requests
 * are expected to end a walk or mark a save Damaged, not to fail the whole scan.
 */
#include "fs/ExFatTestVolume.h"

#include "core/VolumeRecord.h"
#include "core/BootSectorLayout.h"
#include "core/Sha256.h"
#include "core/TreeSink.h"
#include "fs/exfat/ExFatBootSector.h"
#include "fs/exfat/ExFatEntrySet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace imagrex::test {
namespace {

using Set = ExfatTestVolume::SetFields;

// Records every status text.
class StatusLog final : public ProgressSink {
public:
    // Range and position are ignored; only the status texts are kept, in arrival order, so tests
    // can check the first message or the whole sequence.
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t) override {}
    void setStatus(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// Each case changes one field of a fresh, valid volume; checkBootSector() and scan() must then
// agree on acceptance, and the geometry is checked only when the sector is accepted.
TEST(ExFatBootSector, WhatIsAcceptedAndTheGeometryTakenFromIt) {
    struct Case {
        const char* what;
        std::function<void(ExfatTestVolume&)> change;
        bool accepted;
        // Expected cluster count, taken from the sector or derived from the volume when the
        // sector's value is 0 or too large.
        std::uint32_t clusters; // when accepted
        std::uint64_t clusterBytes;
    } cases[] = {
        {"as made", [](ExfatTestVolume&) {}, true, ExfatTestVolume::kClusters, 512},
        {"4 KiB sectors", [](ExfatTestVolume& v) {
             // A shift of 12 gives 4096-byte sectors, so the other fields below are rewritten in
             // sectors of that size to keep the sector consistent.
             v.bytes[ExfatBootSector::kBytesPerSectorShift] = 12;
             // 256 sectors of 4096 bytes is a 1 MiB volume.
             v.le(ExfatBootSector::kVolumeLength, 256, 8);
             v.le(ExfatBootSector::kFatOffset, 1, 4);
             // FAT at sector 1 (byte 4096) and heap at sector 2 (byte 8192) leave 256 - 2 = 254
             // sectors; the cluster shift stays 0, so these are 254 clusters of 4096 bytes.
             v.le(ExfatBootSector::kClusterHeapOffset, 2, 4);
             v.le(ExfatBootSector::kClusterCount, 254, 4);
         }, true, 254, 4096},
        {"another file system's name", [](ExfatTestVolume& v) { std::memcpy(v.bytes.data() + 3, "NTFS    ", 8); }, false, 0, 0},
        {"sectors of 256 bytes", [](ExfatTestVolume& v) { v.bytes[ExfatBootSector::kBytesPerSectorShift] = 8; }, false, 0, 0},
        {"sectors of 8 KiB", [](ExfatTestVolume& v) { v.bytes[ExfatBootSector::kBytesPerSectorShift] = 13; }, false, 0, 0},
        {"clusters of 64 MiB", [](ExfatTestVolume& v) { v.bytes[ExfatBootSector::kSectorsPerClusterShift] = 17; }, false, 0, 0},
        {"clusters of 32 MiB, more than the volume", [](ExfatTestVolume& v) { v.bytes[ExfatBootSector::kSectorsPerClusterShift] = 16; }, false, 0, 0},
        {"no FAT offset", [](ExfatTestVolume& v) { v.le(ExfatBootSector::kFatOffset, 0, 4); }, false, 0, 0},
        {"heap past the volume", [](ExfatTestVolume& v) { v.le(ExfatBootSector::kClusterHeapOffset, 4096, 4); }, false, 0, 0},
        {"more clusters counted than the volume holds", [](ExfatTestVolume& v) { v.le(ExfatBootSector::kClusterCount, 0xFFFFFFFF, 4); },
         true, ExfatTestVolume::kClusters, 512},
        {"no cluster count: as many as fit", [](ExfatTestVolume& v) { v.le(ExfatBootSector::kClusterCount, 0, 4); },
         true, ExfatTestVolume::kClusters, 512},
        {"a volume length past the disk: the disk's end", [](ExfatTestVolume& v) { v.le(ExfatBootSector::kVolumeLength, ~0ull >> 8, 8); },
         true, ExfatTestVolume::kClusters, 512},
    };
    // One temporary directory serves every case; each case opens its own freshly built volume
    // inside it.
    TempDir dir;
    for (const Case& c : cases) {
        ExfatTestVolume volume;
        c.change(volume);
        auto opened = volume.open(dir);
        // A reader exists even for a refused sector: refusal shows up in checkBootSector() and
        // scan(), not in open().
        ASSERT_TRUE(opened->reader) << c.what;
        Fat64Class& reader = *opened->reader;
        EXPECT_EQ(reader.checkBootSector(), c.accepted) << c.what;
        EXPECT_EQ(reader.scan(), c.accepted) << c.what;
        // Geometry fields are left unchecked for a refused sector.
        if (!c.accepted) continue;
        EXPECT_EQ(reader.clusterCount, c.clusters) << c.what;
        EXPECT_EQ(reader.clusterBytes, c.clusterBytes) << c.what;
        // Even when the sector claims a length past the disk, the reader's volume size must not
        // exceed the image's bytes.
        EXPECT_LE(reader.volumeBytes, ExfatTestVolume::kVolumeBytes) << c.what;
    }
}

TEST(ExFatBootSector, AVolumeBeyondTheDiskCannotBeReadAndSaysSo) {
    TempDir dir;
    ExfatTestVolume volume;
    auto opened = volume.open(dir);
    StatusLog log;
    // Built by hand rather than through open() so the VolumeRecord can place the volume where the
    // image cannot supply it; its last field is 1u << 20.
    Fat64Class reader(Volume::of(*opened->image.reader, VolumeRecord{"FAT64", "0", "1   MB", 1u << 20}), opened->state.readerOptions(), log);
    EXPECT_FALSE(reader.scan());
    // The scan fails before the boot sector is ever accepted.
    EXPECT_FALSE(reader.bootSectorAccepted);
    ASSERT_FALSE(log.texts.empty());
    // The read failure is the first status text, so no other step is reported before it.
    EXPECT_EQ(log.texts.front(), "cant read file");
}

// Calls the decoder directly on a copy of the first 512 bytes, with no reader involved.
TEST(ExFatBootSector, DecodedGeometryAndEveryRuleItChecks) {
    const ExfatTestVolume valid;
    const std::vector<std::uint8_t> sector(valid.bytes.begin(), valid.bytes.begin() + 512);
    auto g = decodeExfatBootSector(ByteView(sector.data(), sector.size()));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytesPerSector, 512u);
    // Shift 0 means one sector per cluster, so a cluster is the 512-byte sector itself.
    EXPECT_EQ(g->sectorsPerClusterShift, 0u);
    EXPECT_EQ(g->clusterBytes, ExfatTestVolume::kCluster);
    EXPECT_EQ(g->volumeBytes, ExfatTestVolume::kVolumeBytes);
    EXPECT_EQ(g->fatOffset, ExfatTestVolume::kFatOffset);
    EXPECT_EQ(g->heapOffset, ExfatTestVolume::kHeapOffset);
    EXPECT_EQ(g->clusterCount, ExfatTestVolume::kClusters);
    // The root directory starts at cluster 2, the first cluster of the heap.
    EXPECT_EQ(g->rootCluster, 2u);
    // One byte short of a sector is refused outright.
    EXPECT_FALSE(decodeExfatBootSector(ByteView(sector.data(), 511))) << "a sector cut short";

    // One field changed at a time: the sector is refused, with a reason.
    struct Refused {
        // Names the rule broken; it must equal the decoder's reason text exactly.
        const char* what;
        // Byte offset in the sector where the value is written little-endian over width bytes.
        std::size_t offset;
        std::uint64_t value;
        int width;
    } refused[] = {
        {"the file-system name is not EXFAT", ExfatBootSector::kFileSystemName, 'N', 1},
        {"bytes per sector is not 512..4096", ExfatBootSector::kBytesPerSectorShift, 8, 1},
        {"bytes per sector is not 512..4096", ExfatBootSector::kBytesPerSectorShift, 13, 1},
        {"a cluster is larger than 32 MiB", ExfatBootSector::kSectorsPerClusterShift, 17, 1},
        {"no FAT offset", ExfatBootSector::kFatOffset, 0, 4},
        {"no cluster heap offset", ExfatBootSector::kClusterHeapOffset, 0, 4},
        {"the FAT starts past the volume's end", ExfatBootSector::kFatOffset, ExfatTestVolume::kVolumeBytes / 512, 4},
        {"the cluster heap starts past the volume's end", ExfatBootSector::kClusterHeapOffset, 4096, 4},
    };
    for (const Refused& r : refused) {
        auto changed = sector;
        // Byte i receives bits 8i to 8i+7 of the value, the little-endian layout the sector uses.
        for (int i = 0; i < r.width; ++i) changed[r.offset + std::size_t(i)] = static_cast<std::uint8_t>(r.value >> (8 * i));
        const auto decoded = decodeExfatBootSector(ByteView(changed.data(), changed.size()));
        EXPECT_FALSE(decoded) << r.what;
        // reason() is only read on a refusal; a wrongly accepted sector is already reported by the
        // line above.
        if (!decoded) {
            // Exact match: the two bytes-per-sector cases show that one reason text covers both
            // too small and too large a shift.
            EXPECT_EQ(std::string(decoded.reason()), r.what);
        }
    }

    // No volume length (or one past 64 bits of bytes) and no cluster count:
    // the volume the sector lies on gives them.
    for (std::uint64_t length : {std::uint64_t(0), ~std::uint64_t(0)}) {
        // A length of 0 or of all ones (that many 512-byte sectors overflows 64 bits of bytes) is
        // written together with a cluster count of 0.
        auto changed = sector;
        for (int i = 0; i < 8; ++i) changed[ExfatBootSector::kVolumeLength + std::size_t(i)] = static_cast<std::uint8_t>(length >> (8 * i));
        for (int i = 0; i < 4; ++i) changed[ExfatBootSector::kClusterCount + std::size_t(i)] = 0;
        // The decoder still accepts the sector and reports 0 for both values, leaving the caller
        // to take them from the volume the sector lies on.
        auto open = decodeExfatBootSector(ByteView(changed.data(), changed.size()));
        ASSERT_TRUE(open) << length;
        EXPECT_EQ(open->volumeBytes, 0u) << length;
        EXPECT_EQ(open->clusterCount, 0u) << length;
    }
}

// The slots of a set, put into a buffer of whole slots at slot 1 (slot 0 is unused).
std::vector<std::uint8_t> dataWith(const std::vector<std::vector<std::uint8_t>>& sets, std::size_t slots = 64) {
    // A zero-filled buffer of whole 32-byte slots; slot 0 stays zero because copying starts at
    // byte 32.
    std::vector<std::uint8_t> data(slots * 32, 0);
    std::size_t at = 32;
    for (const auto& set : sets) {
        // The copy is cut at the buffer's end, which lets a test place a set that runs past the
        // data.
        std::memcpy(data.data() + at, set.data(), std::min(set.size(), data.size() - at));
        // Advances by the set's full size even when it was cut, so the next set follows directly
        // after it.
        at += set.size();
    }
    return data;
}

std::vector<ExFatEntrySet> setsIn(const std::vector<std::uint8_t>& data) {
    std::vector<ExFatEntrySet> sets;
    // Collects each set forEachEntrySet reports, in the order it finds them.
    forEachEntrySet(data.data(), data.size(), [&](const ExFatEntrySet& s) { sets.push_back(s); });
    return sets;
}

// Each case builds slot data and lists, in order, the name, checksum verdict and deleted state of
// every set expected from it.
TEST(ExFatEntrySets, NamesChecksumsAndBounds) {
    const std::string name255(255, 'n');
    const std::string sixteen = "sixteen-units.xy";
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> data;
        std::vector<std::string> names;
        std::vector<bool> checksumsOk;
        std::vector<bool> deleted;
    } cases[] = {
        {"a live set and a deleted one (checksum over the in-use bits put back), an unused slot between",
         [] {
             // A live set: file entry, stream entry and one name entry.
             auto a = ExfatTestVolume::entrySet({.name = "report.txt", .firstCluster = 5, .dataLength = 10});
             auto b = ExfatTestVolume::entrySet({.name = "old.txt", .firstCluster = 9, .deleted = true});
             // One extra zero slot after the live set gives the unused slot the case describes,
             // before the deleted set.
             a.resize(a.size() + 32, 0);
             return dataWith({a, b});
         },
         {"report.txt", "old.txt"}, {true, true}, {false, true}},
        {"a changed byte breaks the checksum",
         [] {
             auto a = ExfatTestVolume::entrySet({.name = "report.txt", .firstCluster = 5, .dataLength = 10});
             // Slot 1 is the stream entry; flipping a bit of its byte 24 changes the set's content
             // but not its stored checksum, so the verdict fails while the name still reads.
             a[32 + 24] ^= 1; // DataLength
             return dataWith({a});
         },
         {"report.txt"}, {false}, {false}},
        {"16 units take two name entries; 255 units seventeen",
         [&] { return dataWith({ExfatTestVolume::entrySet({.name = sixteen}), ExfatTestVolume::entrySet({.name = name255})}); },
         {sixteen, name255}, {true, true}, {false, false}},
        {"characters outside the BMP, as surrogate pairs",
         [] { return dataWith({ExfatTestVolume::entrySet({.name = "emoji 😀 party 🎉.txt"})}); },
         {"emoji 😀 party 🎉.txt"}, {true}, {false}},
        {"a name whose entries were overwritten by a new set ends there",
         [] {
             // A 39-unit name needs three name entries, so the deleted set is five slots: file,
             // stream and three names.
             auto a = ExfatTestVolume::entrySet({.name = "a-longer-name-of-three-name-entries.txt", .deleted = true});
             auto b = ExfatTestVolume::entrySet({.name = "new.txt"});
             // Grown to six slots so the three-slot set copied at slot 3 fits.
             a.resize(6 * 32, 0);
             // The new set's file entry lands where the second name entry was, so the deleted name
             // stops after its first 15 units and its checksum fails.
             std::memcpy(a.data() + 3 * 32, b.data(), b.size()); // over the second and third name entries
             return dataWith({a});
         },
         {"a-longer-name-o", "new.txt"}, {false, true}, {true, false}},
        {"a set that runs past the data: its name ends with the data",
         [] {
             auto a = ExfatTestVolume::entrySet({.name = "cut-at-the-end-of-the-directory.txt"});
             // Slot 0 is unused, so only three of the set's slots fit: the name keeps its first 15
             // units and the checksum cannot match.
             return dataWith({a}, 4); // slot 1: file, 2: stream, 3: the first name entry
         },
         {"cut-at-the-end-"}, {false}, {false}},
        {"NameLength 0 and 20 name entries: at most 255 units are taken",
         [] {
             // 255 units fill 17 name entries.
             auto a = ExfatTestVolume::entrySet({.name = std::string(255, 'x')});
             // Byte 3 of the stream entry is its name length; setting it to 0 also breaks the
             // checksum.
             a[32 + 3] = 0;
             std::vector<std::uint8_t> more(3 * 32, 0);
             // Three more name entries (type 0xC1) holding 'y' make 20 in all; none of their units
             // appear because the name stops at 255 units.
             for (int s = 0; s < 3; ++s) more[std::size_t(s) * 32] = 0xC1, more[std::size_t(s) * 32 + 2] = 'y';
             a.insert(a.end(), more.begin(), more.end());
             return dataWith({a});
         },
         {std::string(255, 'x')}, {false}, {false}},
        {"a stream without a file entry and a file entry without a stream are stepped over",
         [] {
             auto a = ExfatTestVolume::entrySet({.name = "kept.txt"});
             std::vector<std::uint8_t> lone(64, 0);
             // 0xC0 is the stream entry type; with no file entry before it, it starts no set.
             lone[0] = 0xC0;  // a stray stream
             // 0x85 is the file entry type; the next slot is another file entry, not a stream, so
             // this one is skipped and the scan resumes at the next slot.
             lone[32] = 0x85; // a file entry followed by the set below, not by a stream
             lone.insert(lone.end(), a.begin(), a.end());
             return dataWith({lone});
         },
         {"kept.txt"}, {true}, {false}},
        {"bitmap, up-case and label entries are no sets",
         [] {
             std::vector<std::uint8_t> meta(3 * 32, 0);
             // Types 0x81, 0x82 and 0x83 are the allocation bitmap, up-case table and volume label
             // entries; none of them is reported as a set.
             meta[0] = 0x81, meta[32] = 0x82, meta[64] = 0x83;
             return dataWith({meta, ExfatTestVolume::entrySet({.name = "x"})});
         },
         {"x"}, {true}, {false}},
    };
    for (const Case& c : cases) {
        // The data is built once per case, then parsed.
        std::vector<ExFatEntrySet> sets = setsIn(c.data());
        // The count must match first, since the three expected vectors are indexed by the set's
        // position.
        ASSERT_EQ(sets.size(), c.names.size()) << c.what;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            EXPECT_EQ(sets[i].name, c.names[i]) << c.what;
            EXPECT_EQ(sets[i].checksumOk, c.checksumsOk[i]) << c.what;
            EXPECT_EQ(sets[i].deleted(), c.deleted[i]) << c.what;
        }
    }
}

TEST(ExFatEntrySets, TheFieldsOfASet) {
    // Every field is given a value that differs from its default so a field read from the wrong
    // offset shows up.
    auto data = dataWith({ExfatTestVolume::entrySet({.name = "f.bin", .attributes = 0x21, .firstCluster = 77, .flags = 0x03,
                                                      .validDataLength = 1000, .dataLength = 4096, .utcOffset = 0x84})});
    std::vector<ExFatEntrySet> sets = setsIn(data);
    ASSERT_EQ(sets.size(), 1u);
    const ExFatEntrySet& s = sets[0];
    // dataWith places the set at slot 1.
    EXPECT_EQ(s.slot, 1u);
    // File entry, stream entry and one name entry for the 5-unit name.
    EXPECT_EQ(s.slots, 3u);
    EXPECT_EQ(s.attributes, 0x21);
    EXPECT_EQ(s.firstCluster, 77u);
    EXPECT_EQ(s.streamFlags, 0x03);
    EXPECT_EQ(s.validDataLength, 1000u);
    EXPECT_EQ(s.dataLength, 4096u);
    EXPECT_EQ(s.modifyUtcOffset, 0x84);
    EXPECT_EQ(s.nameLength, 5);
    // The whole name was present in the data, unlike the cut sets of the previous test.
    EXPECT_TRUE(s.nameComplete);
}

// Packs a stamp the way exFAT stores it: year - 1980 from bit 25, month from bit 21, day from bit
// 16, hour from bit 11, minute from bit 5 and seconds / 2 in the low bits. No field is
// range-checked, which is how the tests build month 13, hour 24 or minute 60.
std::uint32_t stamp(int year, int month, int day, int hour, int minute, int second) {
    return std::uint32_t(year - 1980) << 25 | std::uint32_t(month) << 21 | std::uint32_t(day) << 16 |
           std::uint32_t(hour) << 11 | std::uint32_t(minute) << 5 | std::uint32_t(second / 2);
}

// plausibleScannedSet(set, clusters, clusterBytes) judges a set found by scanning against the
// volume's heap; here 1000 clusters of 4096 bytes.
TEST(ExFatEntrySets, TheAdvancedScanTakesOnlySetsThatFitTheVolume) {
    // A volume of 1000 clusters of 4 KiB.
    ExFatSetFields good;
    good.firstCluster = 10;
    good.dataLength = good.validDataLength = 5000;
    good.createTimestamp = good.modifyTimestamp = good.accessTimestamp = stamp(2024, 5, 20, 14, 0, 0);
    // Copies the good set and applies one change, so each case differs from it in only the fields
    // named.
    auto with = [&](auto change) {
        ExFatSetFields set = good;
        change(set);
        return set;
    };
    struct Case {
        const char* what;
        ExFatSetFields set;
        // Each reason is matched as a substring of the verdict's text.
        const char* reason; // nullptr: taken; else part of the refusal's reason
    } cases[] = {
        {"a file", good, nullptr},
        {"an empty file without a cluster", with([](auto& s) { s.firstCluster = 0, s.dataLength = s.validDataLength = 0; }), nullptr},
        {"stamps not recorded", with([](auto& s) { s.createTimestamp = s.accessTimestamp = 0; }), nullptr},
        {"as long as the heap", with([](auto& s) { s.firstCluster = 2, s.dataLength = 1000 * 4096; }), nullptr},
        {"longer than the heap", with([](auto& s) { s.dataLength = 1000 * 4096 + 1; }),
         "data length 4096001 is past the cluster heap's 4096000 bytes"},
        {"630 MB", with([](auto& s) { s.dataLength = s.validDataLength = 660000000; }), "data length 660000000"},
        {"valid length past the length", with([](auto& s) { s.validDataLength = 5001; }),
         "valid data length 5001 is past the data length 5000"},
        {"first cluster 1", with([](auto& s) { s.firstCluster = 1; }), "first cluster 1 is outside"},
        {"first cluster past the heap", with([](auto& s) { s.firstCluster = 1002; }), "first cluster 1002 is outside"},
        {"month 13", with([](auto& s) { s.modifyTimestamp = stamp(2024, 13, 1, 0, 0, 0); }), "modify time"},
        {"day 0", with([](auto& s) { s.createTimestamp = stamp(2024, 5, 0, 0, 0, 0); }), "create time 0x58a00000"},
        {"hour 24", with([](auto& s) { s.accessTimestamp = stamp(2024, 5, 1, 24, 0, 0); }), "access time"},
        {"minute 60", with([](auto& s) { s.accessTimestamp = stamp(2024, 5, 1, 10, 60, 0); }), "access time"},
        {"200 hundredths", with([](auto& s) { s.modify10ms = 200; }), "modify time hundredths 200 is past 199"},
        {"250 hundredths at creation", with([](auto& s) { s.create10ms = 250; }), "create time hundredths 250"},
    };
    for (const Case& c : cases) {
        Verdict v = plausibleScannedSet(c.set, 1000, 4096);
        EXPECT_EQ(bool(v), c.reason == nullptr) << c.what;
        if (c.reason) {
            EXPECT_NE(v.reason().find(c.reason), std::string_view::npos) << c.what << ": " << v.reason();
        }
    }
    // A cluster size of 0 is refused before anything else is judged.
    EXPECT_EQ(plausibleScannedSet(good, 1000, 0).reason(), "cluster size 0");
    // UINT64_MAX clusters of 4096 bytes overflow 64 bits, and the verdict says so instead of
    // wrapping.
    EXPECT_NE(plausibleScannedSet(good, UINT64_MAX, 4096).reason().find("past 2^64 bytes"), std::string_view::npos);
}

// The set's checksumRefusal carries the reason text whenever checksumOk is false.
TEST(ExFatEntrySets, AChecksumThatFailsSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        // Number of 32-byte slots kept, cutting the set short when not 0.
        std::size_t cut; // slots of the data kept, 0: all
        const char* reason;
    } cases[] = {
        {"a matching set", [](auto&) {}, 0, ""},
        {"a changed byte", [](auto& a) { a[32 + 24] ^= 1; }, 0, "set checksum 0x"},
        {"no secondary entries", [](auto& a) { a[1] = 0; }, 0, "secondary count 0"},
        {"a set past the data", [](auto&) {}, 3, "a set of 4 slots runs past the data's 3 slots left"},
    };
    for (const Case& c : cases) {
        auto a = ExfatTestVolume::entrySet({.name = "eighteen-units.txt", .firstCluster = 5, .dataLength = 10});
        c.change(a);
        if (c.cut != 0) a.resize(c.cut * 32);
        std::vector<ExFatEntrySet> sets;
        // The set starts at slot 0 here, since dataWith is not used.
        forEachEntrySet(a.data(), a.size(), [&](const ExFatEntrySet& s) { sets.push_back(s); });
        ASSERT_EQ(sets.size(), 1u) << c.what;
        // checksumOk must be true exactly when the expected reason is empty.
        EXPECT_EQ(sets[0].checksumOk, *c.reason == 0) << c.what;
        EXPECT_NE(sets[0].checksumRefusal.reason().find(c.reason), std::string_view::npos)
            << c.what << ": " << sets[0].checksumRefusal.reason();
    }
}

// exfatTimeText shows the stored date and time as MM/DD/YYYY, two spaces, then a 12-hour clock
// with AM or PM; seconds are dropped.
TEST(ExFatTimes, ListTextsShowTheStoredLocalTime) {
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {stamp(2017, 1, 1, 15, 16, 0), "01/01/2017  03:16 PM"},
        {stamp(2017, 1, 1, 0, 5, 0), "01/01/2017  12:05 AM"},
        {stamp(2017, 1, 1, 12, 0, 0), "01/01/2017  12:00 PM"},
        {stamp(2017, 1, 1, 13, 1, 58), "01/01/2017  01:01 PM"},
        {stamp(2024, 2, 29, 23, 59, 58), "02/29/2024  11:59 PM"},
        {stamp(2107, 12, 31, 11, 59, 0), "12/31/2107  11:59 AM"},
        {0, "00/00/1980  12:00 AM"}, // no date at all: the fields as they stand
    };
    // Printed in hex on failure so the packed fields can be read from the message.
    for (const Case& c : cases) EXPECT_EQ(exfatTimeText(c.value), c.text) << std::hex << c.value;

    // The access time keeps its hour and minute, and the UTC offset does not move the text.
    ExFatEntryRecord r;
    r.createTimestamp = stamp(2020, 7, 4, 9, 7, 0);
    r.accessTimestamp = stamp(2021, 3, 9, 18, 45, 30);
    r.modifyTimestamp = stamp(2022, 11, 30, 0, 0, 0);
    // 0x80 marks the offset valid; the low seven bits 0x6C = 108 are -20 in seven-bit two's
    // complement, -20 quarter hours, that is -05:00.
    r.accessUtcOffset = 0xEC; // -05:00
    // 0x27 sets the read-only, hidden, system and archive bits, giving "-R-H-S-A".
    r.attributes = 0x27;
    TempDir dir;
    auto opened = ExfatTestVolume().open(dir);
    // formatEntryTexts needs an opened reader but no scan.
    EntryTimes texts = opened->reader->formatEntryTexts(r);
    EXPECT_EQ(texts.created, "07/04/2020  09:07 AM");
    // 18:45 shows as 06:45 PM despite the -05:00 offset, and the 30 seconds are dropped.
    EXPECT_EQ(texts.accessed, "03/09/2021  06:45 PM");
    EXPECT_EQ(texts.modified, "11/30/2022  12:00 AM");
    EXPECT_EQ(texts.attributes, "-R-H-S-A");
}

// exfatInstant(stamp, hundredths, offset) gives a Unix instant, or nothing when the stamp is not a
// real date and time.
TEST(ExFatTimes, InstantsThroughTheUtcOffsetOrTheLocalZone) {
    const std::int64_t noon = 1710504000; // 2024-03-15 12:00:00 UTC
    struct Case {
        const char* what;
        std::uint32_t value;
        std::uint8_t hundredths;
        std::uint8_t offset;
        std::optional<std::int64_t> seconds;
        std::int64_t nanoseconds;
    } cases[] = {
        {"offset +01:00", stamp(2024, 3, 15, 13, 0, 0), 0, 0x84, noon, 0},
        {"offset -05:00", stamp(2024, 3, 15, 7, 0, 0), 0, 0x80 | (128 - 20), noon, 0},
        {"offset +05:45", stamp(2024, 3, 15, 17, 45, 0), 0, 0x80 | 23, noon, 0},
        {"no valid offset: local time (TZ=UTC in the tests)", stamp(2024, 3, 15, 12, 0, 0), 0, 0x04, noon, 0},
        {"199 hundredths", stamp(2024, 3, 15, 12, 0, 0), 199, 0x80, noon + 1, 990'000'000},
        {"a leap day", stamp(2024, 2, 29, 0, 0, 0), 0, 0x80, 1709164800, 0},
        {"29 February of a common year", stamp(2023, 2, 29, 0, 0, 0), 0, 0x80, std::nullopt, 0},
        {"month 13", stamp(2024, 13, 1, 0, 0, 0), 0, 0x80, std::nullopt, 0},
        {"day 0", stamp(2024, 3, 0, 0, 0, 0), 0, 0x80, std::nullopt, 0},
        {"hour 24", stamp(2024, 3, 1, 24, 0, 0), 0, 0x80, std::nullopt, 0},
        {"minute 60", stamp(2024, 3, 1, 1, 60, 0), 0, 0x80, std::nullopt, 0},
        {"seconds 60", stamp(2024, 3, 1, 1, 1, 60), 0, 0x80, std::nullopt, 0},
        {"200 hundredths", stamp(2024, 3, 15, 12, 0, 0), 200, 0x80, std::nullopt, 0},
        {"zero", 0, 0, 0, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        std::optional<UnixTime> t = exfatInstant(c.value, c.hundredths, c.offset);
        // The presence of an instant is checked first so the fields below are only read when there
        // is one.
        ASSERT_EQ(t.has_value(), c.seconds.has_value()) << c.what;
        if (!t) continue;
        EXPECT_EQ(t->seconds, *c.seconds) << c.what;
        EXPECT_EQ(t->nanoseconds, c.nanoseconds) << c.what;
    }
}

// A root directory of two clusters (2 -> 40) with a chained folder of three
// clusters (10 -> 30 -> 11) and a contiguous one of three (20..22) whose FAT
// entries are 0; each holds one file per cluster, and one set of the chained
// folder goes on from the last slot of cluster 30 into cluster 11.
ExfatTestVolume foldersVolume() {
    // Starts from the default volume, whose clusters are 512 bytes, 16 slots of 32 bytes each.
    ExfatTestVolume v;
    // The root chain 2 -> 40 is written into the FAT; cluster 40 is not next to 2, so reading it
    // needs the FAT.
    v.chain({2, 40});
    // Attribute 0x10 marks a folder; flags 0x01 without the 0x02 bit means its clusters are found
    // through the FAT.
    v.put(2, ExfatTestVolume::entrySet({.name = "chained", .attributes = 0x10, .firstCluster = 10, .flags = 0x01,
                                        .validDataLength = 3 * 512, .dataLength = 3 * 512}));
    // Flags 0x03 set the no-FAT-chain bit, so clusters 20 to 22 are read as a contiguous run
    // despite their FAT entries being 0.
    v.put(40, ExfatTestVolume::entrySet({.name = "contiguous", .attributes = 0x30, .firstCluster = 20, .flags = 0x03,
                                         .validDataLength = 3 * 512, .dataLength = 3 * 512}));
    // Out of numeric order on purpose, so a walk in cluster order would list the files wrongly.
    v.chain({10, 30, 11});
    for (std::uint32_t c : {10u, 30u, 11u, 20u, 21u, 22u})
        v.put(c, ExfatTestVolume::entrySet({.name = "in-" + std::to_string(c) + ".txt"}), 2);
    auto spans = ExfatTestVolume::entrySet({.name = "spans.txt"});
    // Only the file entry goes into slot 15, the last slot of cluster 30.
    v.put(30, std::vector<std::uint8_t>(spans.begin(), spans.begin() + 32), 15);
    // The stream and name entries continue at slot 0 of cluster 11, the next cluster in the chain.
    v.put(11, std::vector<std::uint8_t>(spans.begin() + 32, spans.end()), 0);
    return v;
}

TEST(ExFatFolders, TheRootAndFoldersAreReadWholeAlongChainsOrContiguousRuns) {
    TempDir dir;
    auto opened = foldersVolume().open(dir);
    ASSERT_TRUE(opened->reader->scan());
    // Order follows the chain 10 -> 30 -> 11; spans.txt comes after in-30.txt because its set
    // starts in cluster 30, and before in-11.txt, which starts at slot 2.
    EXPECT_EQ(listing(*opened->reader), (std::vector<std::string>{"chained/", "chained/in-10.txt", "chained/in-30.txt",
                                                                  "chained/spans.txt", "chained/in-11.txt", "contiguous/", "contiguous/in-20.txt",
                                                                  "contiguous/in-21.txt", "contiguous/in-22.txt"}));
}

// Records the items a scan puts into the tree.
class TreeLog final : public TreeSink {
public:
    // Item ids are 1-based positions in items, so the root, inserted first, is item 1 and its
    // children show parent 1; entry is the record index, -1 for the root.
    TreeItemId insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry, bool deleted) override {
        items.push_back(std::to_string(parent) + "|" + text + "|" + (folder ? "folder" : "file") + "|" + std::to_string(entry) +
                        (deleted ? "|deleted" : ""));
        // Returns the id of the item just added, its position after the push.
        return TreeItemId(items.size());
    }
    void expandItem(TreeItemId item) override { expanded.push_back(item); }
    std::vector<std::string> items;
    std::vector<TreeItemId> expanded;
};

TEST(ExFatFolders, AScanSaysWhatItDoesAndFillsTheRootItemAndTheFirstLevel) {
    ExfatTestVolume v = foldersVolume();
    auto deleted = ExfatTestVolume::entrySet({.name = "gone.txt", .deleted = true});
    // The contiguous folder's set fills slots 0 to 2 of cluster 40, so the deleted set goes right
    // after it.
    v.put(40, deleted, 3);
    TempDir dir;
    auto opened = v.open(dir);
    StatusLog log;
    TreeLog tree;
    // rootName is the text of the root tree item.
    opened->state.rootName = "ROOT";
    // Built by hand to attach the status log and the tree sink.
    Fat64Class reader(Volume::of(*opened->image.reader, VolumeRecord{"FAT64", "0", "1   MB", 0}), opened->state.readerOptions(), log, &tree);
    ASSERT_TRUE(reader.scan());
    std::vector<std::string> steps;
    for (const std::string& text : log.texts)
        if (text.rfind("filling entry =", 0) != 0) steps.push_back(text);
    EXPECT_EQ(steps, (std::vector<std::string>{"processing file and directory entries...",
                                               "Finding Fat64 File And Directory entries recursively....",
                                               "creating tree Structure..."}));
    // Only the root and the first level are inserted; the folders' contents are not added to the
    // tree by the scan.
    EXPECT_EQ(tree.items, (std::vector<std::string>{"0|ROOT|folder|-1", "1|chained|folder|1", "1|contiguous|folder|2",
                                                    "1|gone.txt|file|3|deleted"}));
    // Only the root item is expanded.
    EXPECT_EQ(tree.expanded, (std::vector<TreeItemId>{1}));

    // A volume that is no exFAT volume: the root item, nothing else, and no steps.
    ExfatTestVolume other;
    // Offset 3 holds the file-system name, so another name makes the sector no exFAT sector.
    std::memcpy(other.bytes.data() + 3, "MSDOS5.0", 8);
    // A second file name keeps this image apart from the first one in the shared directory.
    auto refused = other.open(dir, "other.vhd");
    StatusLog quiet;
    TreeLog only;
    Fat64Class notExfat(Volume::of(*refused->image.reader, VolumeRecord{"FAT64", "0", "1   MB", 0}), refused->state.readerOptions(), quiet, &only);
    EXPECT_FALSE(notExfat.scan());
    EXPECT_FALSE(notExfat.bootSectorAccepted);
    // A refused volume reports no steps at all and gets only its root item.
    EXPECT_TRUE(quiet.texts.empty());
    EXPECT_EQ(only.items, (std::vector<std::string>{"0|ROOT|folder|-1"}));
}

TEST(ExFatFolders, AStopEndsTheScanWithWhatWasFoundAndASaveWithWhatWasWritten) {
    ExfatTestVolume v = foldersVolume();
    // 600 clusters of 512 bytes, a file large enough that a save under a stop ends early.
    v.put(40, ExfatTestVolume::entrySet({.name = "big.bin", .firstCluster = 100, .flags = 0x03, .validDataLength = 600 * 512,
                                         .dataLength = 600 * 512}), 3);
    TempDir dir;
    auto opened = v.open(dir);
    Fat64Class& reader = *opened->reader;
    // The stop is requested before the scan and stays in force until clearStop().
    reader.checkpoint.requestStop();
    // A stopped scan still succeeds, keeping what it found so far.
    ASSERT_TRUE(reader.scan());
    // The root's own entries, none of the folders' below.
    EXPECT_EQ(listing(reader), (std::vector<std::string>{"chained/", "contiguous/", "big.bin"}));
    Written w = writtenData(reader, recordAt(reader, "big.bin"));
    // Saving under the same stop writes only part of the file and reports it Damaged.
    EXPECT_EQ(w.result.outcome, FileOutcome::Damaged);
    EXPECT_EQ(w.result.reason, "stopped before the end of the file");
    EXPECT_LT(w.bytes.size(), 600u * 512);
    // Once the stop is cleared, saving the same record completes.
    reader.checkpoint.clearStop();
    EXPECT_EQ(writtenData(reader, recordAt(reader, "big.bin")).result.outcome, FileOutcome::Ok);
}

// Each case damages the folders volume; the walk must end on a loop or a bad cluster while keeping
// whatever was read before it.
TEST(ExFatFolders, HostileChainsAndClusterNumbersEndTheWalk) {
    struct Case {
        const char* what;
        std::function<void(ExfatTestVolume&)> change;
        std::vector<std::string> listed;
    } cases[] = {
        {"a chain that loops back to its first cluster", [](ExfatTestVolume& v) { v.fat(11, 10); },
         {"chained/", "chained/in-10.txt", "chained/in-30.txt", "chained/spans.txt", "chained/in-11.txt", "contiguous/", "contiguous/in-20.txt",
          "contiguous/in-21.txt", "contiguous/in-22.txt"}},
        {"a chain that names a cluster past the heap", [](ExfatTestVolume& v) { v.fat(30, 0x7FFFFFF0); },
         {"chained/", "chained/in-10.txt", "chained/in-30.txt", "contiguous/", "contiguous/in-20.txt", "contiguous/in-21.txt",
          "contiguous/in-22.txt"}},
        {"the root's chain loops onto itself", [](ExfatTestVolume& v) { v.fat(40, 2); },
         {"chained/", "chained/in-10.txt", "chained/in-30.txt", "chained/spans.txt", "chained/in-11.txt", "contiguous/", "contiguous/in-20.txt",
          "contiguous/in-21.txt", "contiguous/in-22.txt"}},
        {"a folder whose first cluster is the root's", [](ExfatTestVolume& v) {
             // The folder is listed but not descended into, so the root's entries do not appear a
             // second time under it.
             v.put(10, ExfatTestVolume::entrySet({.name = "back to root", .attributes = 0x10, .firstCluster = 2,
                                                  .validDataLength = 512, .dataLength = 512}), 5);
         },
         {"chained/", "chained/in-10.txt", "chained/back to root/", "chained/in-30.txt", "chained/spans.txt", "chained/in-11.txt", "contiguous/",
          "contiguous/in-20.txt", "contiguous/in-21.txt", "contiguous/in-22.txt"}},
        {"a folder that holds itself", [](ExfatTestVolume& v) {
             // A folder inside contiguous cluster 20 that names cluster 20 itself: listed, but its
             // contents are not read again.
             v.put(20, ExfatTestVolume::entrySet({.name = "itself", .attributes = 0x10, .firstCluster = 20, .flags = 0x03,
                                                  .validDataLength = 512, .dataLength = 512}), 5);
         },
         {"chained/", "chained/in-10.txt", "chained/in-30.txt", "chained/spans.txt", "chained/in-11.txt", "contiguous/",
          "contiguous/in-20.txt", "contiguous/itself/", "contiguous/in-21.txt", "contiguous/in-22.txt"}},
        {"a contiguous folder longer than the heap", [](ExfatTestVolume& v) {
             // Replaces the contiguous folder's set with one claiming 2^64 - 1 bytes; the run is
             // still read only as far as its entries go.
             v.put(40, ExfatTestVolume::entrySet({.name = "contiguous", .attributes = 0x10, .firstCluster = 20, .flags = 0x03,
                                                  .validDataLength = ~0ull, .dataLength = ~0ull}));
         },
         {"chained/", "chained/in-10.txt", "chained/in-30.txt", "chained/spans.txt", "chained/in-11.txt", "contiguous/", "contiguous/in-20.txt",
          "contiguous/in-21.txt", "contiguous/in-22.txt"}},
        {"folders whose first cluster is 0, 1 or past the heap", [](ExfatTestVolume& v) {
             std::vector<std::uint8_t> sets;
             // kClusters + 2 is the first cluster past the heap, shown as f2034 in the listing; 0
             // and 1 are below the heap's first cluster.
             for (std::uint32_t c : {0u, 1u, ExfatTestVolume::kClusters + 2, 0xFFFFFFFFu}) {
                 auto s = ExfatTestVolume::entrySet({.name = "f" + std::to_string(c), .attributes = 0x10, .firstCluster = c,
                                                     .validDataLength = 512, .dataLength = 512});
                 sets.insert(sets.end(), s.begin(), s.end());
             }
             // These sets overwrite cluster 40, so the contiguous folder disappears and the four
             // bad folders are listed empty.
             v.put(40, sets);
         },
         {"chained/", "chained/in-10.txt", "chained/in-30.txt", "chained/spans.txt", "chained/in-11.txt", "f0/", "f1/", "f2034/", "f4294967295/"}},
        {"the root's first cluster past the heap: nothing to read", [](ExfatTestVolume& v) { v.le(ExfatBootSector::kRootDirectoryCluster, 99999, 4); },
         {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ExfatTestVolume volume = foldersVolume();
        c.change(volume);
        auto opened = volume.open(dir);
        Fat64Class& reader = *opened->reader;
        bool scanned = reader.scan();
        // A scan succeeds exactly when something was listed.
        EXPECT_EQ(scanned, !c.listed.empty()) << c.what;
        EXPECT_EQ(listing(reader), c.listed) << c.what;
    }
}

TEST(ExFatFolders, FoldersClaimingHugeRunsOfUnusedClustersAreReadUpToTheirLastUsedCluster) {
    // A 4 GiB volume of 4 KiB clusters, stored sparsely: 64 contiguous folders
    // each claim 256 MiB, the most a folder holds, and have one used cluster.
    // Reading what they claim would mean 16 GiB of zeros.
    constexpr std::uint64_t kVolume = 4ull << 30;
    ExfatTestVolume base;
    // The boot region up to the heap is taken from a valid volume and then edited.
    std::vector<std::uint8_t> head(base.bytes.begin(), base.bytes.begin() + ExfatTestVolume::kHeapOffset);
    auto le = [&](std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) head[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // 4 GiB in 512-byte sectors.
    le(ExfatBootSector::kVolumeLength, kVolume / 512, 8);
    // No cluster count, so it is derived from the volume length.
    le(ExfatBootSector::kClusterCount, 0, 4);
    // Shift 3 gives 2^3 sectors of 512 bytes, 4096-byte clusters.
    head[ExfatBootSector::kSectorsPerClusterShift] = 3;
    TempDir dir;
    {
        // Scoped so finish() completes the disk before it is opened below.
        CraftedDisk disk(dir / "huge.vhd", kVolume);
        disk.write(0, head);
        std::vector<std::uint8_t> root;
        for (std::uint32_t f = 0; f < 64; ++f) {
            // Folders start 16000 clusters apart but each claims 256 MiB = 65536 clusters, so each
            // run covers the next folders' first clusters.
            const std::uint32_t first = 1000 + f * 16000; // each claims the next ones' first clusters too
            auto set = ExfatTestVolume::entrySet({.name = "f" + std::to_string(f), .attributes = 0x10, .firstCluster = first,
                                                  .flags = 0x03, .validDataLength = 256u << 20, .dataLength = 256u << 20});
            root.insert(root.end(), set.begin(), set.end());
            // Cluster n starts at the heap plus (n - 2) * 4096 bytes; each folder's one used
            // cluster holds a single set.
            disk.write(ExfatTestVolume::kHeapOffset + std::uint64_t(first - 2) * 4096, ExfatTestVolume::entrySet({.name = "inside.txt"}));
        }
        // The root directory: clusters 2 to 4, chained.
        disk.write(ExfatTestVolume::kHeapOffset, root);
        // FAT entries are 4 bytes, so entry n is at fatOffset + 4n: clusters 2 -> 3 -> 4 -> end.
        disk.writeLe(ExfatTestVolume::kFatOffset + 8, 3, 4);
        disk.writeLe(ExfatTestVolume::kFatOffset + 12, 4, 4);
        disk.writeLe(ExfatTestVolume::kFatOffset + 16, ExfatTestVolume::kEnd, 4);
        disk.finish();
    }
    WizardState state;
    OpenedImage image = openImage((dir / "huge.vhd").string());
    ASSERT_TRUE(image.reader) << image.message;
    NullProgress progress;
    Fat64Class reader(Volume::of(*image.reader, VolumeRecord{"FAT64", "0", "4096   MB", 0}), state.readerOptions(), progress);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.scan());
    // The time bound fails if the claimed runs are read in full.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The root record, 64 folders and one inside.txt each: a folder does not pick up the next
    // folders' files from its claimed run.
    EXPECT_EQ(reader.entries.size(), 1u + 64 + 64);
    // Index 0 is f0/ itself; its file follows it.
    EXPECT_EQ(listing(reader).at(1), "f0/inside.txt");
}

TEST(ExFatFolders, ADeletedFolderNeverTakesWhatALiveFolderHoldsNow) {
    // The deleted folder comes first on disk and names the cluster the live
    // one holds now; the live one keeps its entries. Below the deleted
    // folder's own cluster, only whole sets are taken: a file's data there
    // that looks like a set with a wrong checksum is not listed.
    ExfatTestVolume v;
    // Deleted folder listed first, naming cluster 10, which the live folder "now" uses.
    auto old = ExfatTestVolume::entrySet({.name = "old", .attributes = 0x10, .firstCluster = 10, .validDataLength = 512,
                                          .dataLength = 512, .deleted = true});
    // Deleted folder whose cluster 12 is not claimed by any live folder.
    auto gone = ExfatTestVolume::entrySet({.name = "gone", .attributes = 0x10, .firstCluster = 12, .validDataLength = 512,
                                           .dataLength = 512, .deleted = true});
    auto now = ExfatTestVolume::entrySet({.name = "now", .attributes = 0x10, .firstCluster = 10, .validDataLength = 512,
                                          .dataLength = 512});
    std::vector<std::uint8_t> root = old;
    root.insert(root.end(), gone.begin(), gone.end());
    root.insert(root.end(), now.begin(), now.end());
    v.put(2, root);
    v.put(10, ExfatTestVolume::entrySet({.name = "current.txt"}));
    auto whole = ExfatTestVolume::entrySet({.name = "was-here.txt", .deleted = true});
    auto broken = ExfatTestVolume::entrySet({.name = "noise.txt"});
    // Byte 40 lies in the second set's stream entry, so its checksum fails.
    broken[40] ^= 0xFF;
    whole.insert(whole.end(), broken.begin(), broken.end());
    // Cluster 12: a whole deleted set, then the damaged one.
    v.put(12, whole);
    TempDir dir;
    auto opened = v.open(dir);
    ASSERT_TRUE(opened->reader->scan());
    // A trailing * marks a deleted item. "old" shows no contents, since its cluster belongs to
    // "now", and "gone" keeps only the set with a good checksum.
    EXPECT_EQ(listing(*opened->reader),
              (std::vector<std::string>{"old/*", "gone/*", "gone/was-here.txt*", "now/", "now/current.txt"}));
}

TEST(ExFatFiles, DataFollowsTheChainOrTheRunUpToTheValidDataLength) {
    ExfatTestVolume v;
    std::vector<std::uint8_t> content(2048);
    // The i / 512 term makes each 512-byte piece differ, so bytes from the wrong cluster are
    // detected.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 512 + 1);
    std::vector<std::uint8_t> sets;
    auto add = [&](const Set& s) {
        auto b = ExfatTestVolume::entrySet(s);
        sets.insert(sets.end(), b.begin(), b.end());
    };
    // 1200 bytes over the chain 50 -> 70 -> 60: 512 + 512 + 176.
    add({.name = "chained.bin", .firstCluster = 50, .flags = 0x01, .validDataLength = 1200, .dataLength = 1200});
    add({.name = "short-valid.bin", .firstCluster = 80, .flags = 0x03, .validDataLength = 700, .dataLength = 1500});
    // Claims 2000 bytes but its chain is the single cluster 90.
    add({.name = "chain-ends-early.bin", .firstCluster = 90, .flags = 0x01, .validDataLength = 2000, .dataLength = 2000});
    add({.name = "first-cluster-0.bin", .firstCluster = 0, .flags = 0x01, .validDataLength = 10, .dataLength = 10});
    add({.name = "past-the-heap.bin", .firstCluster = ExfatTestVolume::kClusters, .flags = 0x03, .validDataLength = 2048,
         .dataLength = 2048});
    add({.name = "empty.txt", .flags = 0x01});
    // 3 + 3 + 4 + 4 + 4 + 3 = 21 slots starting at slot 0, more than the 16 of one cluster, hence
    // the chain 2 -> 3 below.
    v.put(2, sets); // 21 slots: on into cluster 3
    v.chain({2, 3});
    v.chain({50, 70, 60});
    // A one-cluster chain: 90 ends at once.
    v.chain({90});
    auto at = [&](std::uint32_t c, std::size_t n, std::size_t from) {
        // Copies n bytes of the pattern, starting at index from, to the start of cluster c.
        std::memcpy(v.bytes.data() + v.clusterOffset(c), content.data() + from, n);
    };
    // The three chained clusters hold the pattern in chain order, not cluster order.
    at(50, 512, 0), at(70, 512, 512), at(60, 512, 1024);
    // The contiguous file holds the same pattern in clusters 80 to 82.
    at(80, 512, 0), at(81, 512, 512), at(82, 512, 1024);
    at(90, 512, 0);
    TempDir dir;
    auto opened = v.open(dir);
    Fat64Class& reader = *opened->reader;
    ASSERT_TRUE(reader.scan());
    auto first = [&](std::size_t n) { return std::vector<std::uint8_t>(content.begin(), content.begin() + std::ptrdiff_t(n)); };

    Written chained = writtenData(reader, recordAt(reader, "chained.bin"));
    EXPECT_EQ(chained.result.outcome, FileOutcome::Ok);
    EXPECT_EQ(chained.bytes, first(1200));

    // The bytes past the valid data length were never written by the file
    // system: they are not saved, and the size says so.
    std::int32_t shortValid = recordAt(reader, "short-valid.bin");
    Written valid = writtenData(reader, shortValid);
    EXPECT_EQ(valid.result.outcome, FileOutcome::Ok);
    EXPECT_EQ(valid.bytes, first(700));
    EXPECT_NE(valid.result.reason.find("valid data length, 700 of its 1500 bytes"), std::string::npos) << valid.result.reason;
    // The size text uses the valid data length, not the 1500 bytes claimed.
    EXPECT_EQ(reader.formatSizeText(reader.entries[std::size_t(shortValid)]), "700 Bytes");

    Written early = writtenData(reader, recordAt(reader, "chain-ends-early.bin"));
    EXPECT_EQ(early.result.outcome, FileOutcome::Damaged);
    // The full claimed length is still written: 512 bytes from cluster 90, then zeros for the 1488
    // bytes the chain does not reach.
    ASSERT_EQ(early.bytes.size(), 2000u);
    EXPECT_TRUE(std::equal(early.bytes.begin(), early.bytes.begin() + 512, content.begin()));
    EXPECT_EQ(std::count(early.bytes.begin() + 512, early.bytes.end(), 0), 2000 - 512);
    EXPECT_NE(early.result.reason.find("chain ends before"), std::string::npos);

    for (const char* name : {"first-cluster-0.bin", "past-the-heap.bin"}) {
        Written w = writtenData(reader, recordAt(reader, name));
        EXPECT_EQ(w.result.outcome, FileOutcome::Damaged) << name;
        // Files with no readable first cluster are still written at their full data length and
        // reported Damaged.
        EXPECT_EQ(w.bytes.size(), reader.entries[std::size_t(recordAt(reader, name))].dataLength) << name;
    }
    Written empty = writtenData(reader, recordAt(reader, "empty.txt"));
    EXPECT_EQ(empty.result.outcome, FileOutcome::Ok);
    // A file with no data saves as empty and Ok.
    EXPECT_TRUE(empty.bytes.empty());
}

TEST(ExFatFiles, ALargeContiguousFileIsCopiedInBoundedPieces) {
    // An 8 MiB volume of 4 KiB clusters with one 6 MiB contiguous file.
    ExfatTestVolume v;
    // The image is replaced by 8 MiB of zeros, then the boot region is copied back and edited.
    v.bytes.assign(8u << 20, 0);
    ExfatTestVolume base;
    std::memcpy(v.bytes.data(), base.bytes.data(), ExfatTestVolume::kHeapOffset);
    v.le(ExfatBootSector::kVolumeLength, (8u << 20) / 512, 8);
    v.bytes[ExfatBootSector::kSectorsPerClusterShift] = 3;
    // Clusters fill what lies after the heap offset, in 4096-byte units.
    v.le(ExfatBootSector::kClusterCount, ((8u << 20) - ExfatTestVolume::kHeapOffset) / 4096, 4);
    const std::uint64_t size = (6u << 20) + 123;
    std::vector<std::uint8_t> root = ExfatTestVolume::entrySet(
        {.name = "big.bin", .firstCluster = 3, .flags = 0x03, .validDataLength = size, .dataLength = size});
    std::memcpy(v.bytes.data() + ExfatTestVolume::kHeapOffset, root.data(), root.size());
    // The value depends on both the cluster index and the byte index, so a misplaced piece shows.
    for (std::uint64_t i = 0; i < size; ++i) v.bytes[ExfatTestVolume::kHeapOffset + 4096 + i] = static_cast<std::uint8_t>(i / 4096 + i);
    TempDir dir;
    {
        // Written to a disk image file so the reader reads it like any other image.
        CraftedDisk disk(dir / "big.vhd", v.bytes.size());
        disk.write(0, v.bytes);
        disk.finish();
    }
    WizardState state;
    OpenedImage image = openImage((dir / "big.vhd").string());
    NullProgress progress;
    Fat64Class reader(Volume::of(*image.reader, VolumeRecord{"FAT64", "0", "8   MB", 0}), state.readerOptions(), progress);
    ASSERT_TRUE(reader.scan());
    Written w = writtenData(reader, recordAt(reader, "big.bin"));
    EXPECT_EQ(w.result.outcome, FileOutcome::Ok);
    ASSERT_EQ(w.bytes.size(), size);
    EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.end(), v.bytes.begin() + ExfatTestVolume::kHeapOffset + 4096));
    // No single read or write exceeds 4 MiB while copying the 6 MiB file.
    EXPECT_LE(w.largestPiece, 4u << 20);
}

TEST(ExFatFiles, DeletedFilesSayWhatTheirDataMayNotBe) {
    // The allocation bitmap in clusters 3 and 4; clusters 31 and 32 belong to a live file.
    ExfatTestVolume v;
    // Marks clusters 31, 32 and 40 as in use in the allocation bitmap placed at cluster 3.
    v.allocationBitmap(3, {31, 32, 40});
    std::vector<std::uint8_t> sets;
    auto add = [&](const Set& s) {
        auto b = ExfatTestVolume::entrySet(s);
        sets.insert(sets.end(), b.begin(), b.end());
    };
    add({.name = "live.bin", .firstCluster = 31, .flags = 0x03, .validDataLength = 1024, .dataLength = 1024});
    // Deleted, chained: its chain was freed (FAT entries 0). Its data goes on
    // in the free clusters after the live file: 30, then 33 and 34.
    add({.name = "freed-chain.bin", .firstCluster = 30, .flags = 0x01, .validDataLength = 1500, .dataLength = 1500, .deleted = true});
    // Deleted, contiguous, its clusters free: as it was.
    add({.name = "intact.bin", .firstCluster = 50, .flags = 0x03, .validDataLength = 600, .dataLength = 600, .deleted = true});
    // Deleted, contiguous, a cluster taken by another file since.
    add({.name = "reused.bin", .firstCluster = 39, .flags = 0x03, .validDataLength = 1024, .dataLength = 1024, .deleted = true});
    // Four three-slot sets from slot 1 fill slots 1 to 12 of the root's cluster.
    v.put(2, sets, 1);
    for (std::uint32_t c : {30u, 31u, 32u, 33u, 34u, 39u, 40u, 50u, 51u})
        std::memset(v.bytes.data() + v.clusterOffset(c), static_cast<int>(c), 512);
    TempDir dir;
    auto opened = v.open(dir);
    Fat64Class& reader = *opened->reader;
    ASSERT_TRUE(reader.scan());
    // Builds the expected bytes as runs of (cluster number, count).
    auto filled = [](std::vector<std::pair<int, std::size_t>> pieces) {
        std::vector<std::uint8_t> b;
        for (auto [value, n] : pieces) b.insert(b.end(), n, static_cast<std::uint8_t>(value));
        return b;
    };

    Written freed = writtenData(reader, recordAt(reader, "freed-chain.bin"));
    EXPECT_EQ(freed.result.outcome, FileOutcome::Damaged);
    EXPECT_EQ(freed.bytes, filled({{30, 512}, {33, 512}, {34, 476}}));
    EXPECT_NE(freed.result.reason.find("free clusters that follow"), std::string::npos) << freed.result.reason;

    Written intact = writtenData(reader, recordAt(reader, "intact.bin"));
    EXPECT_EQ(intact.result.outcome, FileOutcome::Ok) << intact.result.reason;
    EXPECT_EQ(intact.bytes, filled({{50, 512}, {51, 88}}));

    Written reused = writtenData(reader, recordAt(reader, "reused.bin"));
    EXPECT_EQ(reused.result.outcome, FileOutcome::Damaged);
    // The bytes of the reused cluster are still saved, but the save is reported Damaged.
    EXPECT_EQ(reused.bytes, filled({{39, 512}, {40, 512}}));
    EXPECT_NE(reused.result.reason.find("belong to other files now"), std::string::npos) << reused.result.reason;

    Written live = writtenData(reader, recordAt(reader, "live.bin"));
    // The live file reads clusters 31 and 32 normally despite the deleted files around it.
    EXPECT_EQ(live.result.outcome, FileOutcome::Ok);
}

TEST(ExFatFiles, ASetWithAWrongChecksumIsListedAndItsSaveReportedDamaged) {
    ExfatTestVolume v;
    auto set = ExfatTestVolume::entrySet({.name = "changed.txt", .firstCluster = 9, .flags = 0x03, .validDataLength = 5, .dataLength = 5});
    // Bytes 2 and 3 of the file entry hold the stored set checksum, so changing one makes it
    // disagree with the set.
    set[2] ^= 0x55;
    v.put(2, set);
    std::memcpy(v.bytes.data() + v.clusterOffset(9), "hello", 5);
    TempDir dir;
    auto opened = v.open(dir);
    ASSERT_TRUE(opened->reader->scan());
    Written w = writtenData(*opened->reader, recordAt(*opened->reader, "changed.txt"));
    EXPECT_EQ(w.result.outcome, FileOutcome::Damaged);
    // The data is saved in full even though the checksum failed.
    EXPECT_EQ(std::string(w.bytes.begin(), w.bytes.end()), "hello");
    // The Damaged result names the checksum as its reason.
    EXPECT_NE(w.result.reason.find("checksum"), std::string::npos);
}

} // namespace
} // namespace imagrex::test
