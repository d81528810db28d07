/*
 * Checks the FAT-reading helpers against hand-built inputs. The areas covered are DOS date and
 * time texts and instants, attribute letters, FAT entry decoding and cluster-chain walking, short
 * and long directory names, and boot-sector validation. Most tests are table-driven: each Case row
 * pairs raw on-disk values with the decoded result expected, and a loop checks every row, echoing
 * it in the failure message. Byte images come from FatTestVolume, as whole volumes or single
 * directory slots, and the helpers table16, slotNamed, collect and validBootSector build the
 * smaller inputs. Failure reasons are compared as exact strings, so rewording a decoder message
 * breaks these tests.
 */
#include "fs/FatTestVolume.h"

#include "core/ByteView.h"
#include "fs/fat/FatBootSector.h"
#include "fs/fat/FatDirectory.h"
#include "fs/fat/FatTable.h"
#include "fs/fat/FatTexts.h"

#include <gtest/gtest.h>

#include <cstring>

namespace imagrex::test {
namespace {

TEST(FatTexts, DosDatesAndTimesAsTheyStand) {
    // TZ=UTC; the texts do not depend on it anyway.
    struct Case {
        // In the date word, bits 9..15 are years since 1980, bits 5..8 the month and bits 0..4 the
        // day; in the time word, bits 11..15 are the hour, 5..10 the minute and 0..4 the seconds
        // halved. So 0x4A21 is year 37, month 1, day 1, and 0x7A00 is 15:16:00.
        std::uint16_t date, time;
        // The date and the time are separated by two blanks, and the texts are compared byte for
        // byte.
        const char* dateTime;
        // The date-only text keeps a trailing blank, which the expected strings must include.
        const char* dateOnly;
    } cases[] = {
        {0x4A21, 0x7A00, "01/01/2017  03:16 PM", "01/01/2017 "},
        {0x4A21, 0x6000, "01/01/2017  12:00 PM", "01/01/2017 "}, // noon
        {0x4A21, 0x0000, "01/01/2017  12:00 AM", "01/01/2017 "}, // midnight
        {0x4A21, 0x0020, "01/01/2017  12:01 AM", "01/01/2017 "},
        {0x4A21, 0x5F7D, "01/01/2017  11:59 AM", "01/01/2017 "}, // 11:59:58, seconds not shown
        {0x4A21, 0xBF7D, "01/01/2017  11:59 PM", "01/01/2017 "},
        {0x0021, 0x0000, "01/01/1980  12:00 AM", "01/01/1980 "}, // the first day DOS dates know
        {0xFF9F, 0x0000, "12/31/2107  12:00 AM", "12/31/2107 "}, // the last one
        {0x5A5D, 0x0000, "", ""},             // no such day: 2025 is no leap year
        {0x585D, 0x0000, "02/29/2024  12:00 AM", "02/29/2024 "},
        {0x0000, 0x6000, "", ""},                                  // date 0: never set
        {0x4A01, 0x6000, "", ""},                                  // month 0
        {0x4BA1, 0x6000, "", ""},                                  // month 13
        {0x4A20, 0x6000, "", ""},                                  // day 0
        {0x4A21, 0xC000, "", "01/01/2017 "},                       // hour 24
        {0x4A21, 0x0780, "", "01/01/2017 "},                       // minute 60
        {0x4A21, 0x001E, "", "01/01/2017 "},                       // second 60
    };
    // The last rows show that a bad time empties only the combined text while the date alone still
    // prints, whereas any bad date, such as 29 February of year 45 (2025), empties both.
    for (const Case& c : cases) {
        EXPECT_EQ(dosDateTimeText(c.date, c.time), c.dateTime) << std::hex << c.date << " " << c.time;
        EXPECT_EQ(dosDateText(c.date), c.dateOnly) << std::hex << c.date;
    }
    // A real 12-hour clock: 00:05 reads 12:05 AM, 12:05 reads 12:05 PM.
    EXPECT_EQ(dosDateTimeText(0x4A21, 0x00A0), "01/01/2017  12:05 AM");
    // 0x60A0 is hour 12, minute 5: hour 12 keeps PM and hour 0 is shown as 12 AM, never as 0.
    EXPECT_EQ(dosDateTimeText(0x4A21, 0x60A0), "01/01/2017  12:05 PM");
}

TEST(FatTexts, InstantsAreLocalTimesWithTheirHundredths) {
    // ScopedEnvironment sets TZ for its scope; tzset must follow each change so the C library
    // rereads TZ before dosInstant converts local time.
    ScopedEnvironment utc("TZ", "UTC");
    tzset();
    // dosInstant reads the DOS fields as local time, so under UTC noon of 2017-01-01 maps straight
    // to its Unix seconds.
    auto noon = dosInstant(0x4A21, 0x6000);
    ASSERT_TRUE(noon);
    EXPECT_EQ(noon->seconds, 1483272000); // 2017-01-01T12:00:00Z
    // The third argument is hundredths added to the two-second field: time 0x6001 is 12:00:02, and
    // 150 hundredths make it 12:00:03 plus 500000000 ns.
    auto fine = dosInstant(0x4A21, 0x6001, 150); // 12:00:02 and 1.50 s
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->seconds, 1483272003);
    EXPECT_EQ(fine->nanoseconds, 500000000);
    // unixIsoText prints UTC with seven fraction digits, so the half second reads .5000000.
    EXPECT_EQ(unixIsoText(fine), "2017-01-01T12:00:03.5000000Z");
    // Date 0 yields no instant, like the never-set row of the text test.
    EXPECT_FALSE(dosInstant(0, 0));
    {
        ScopedEnvironment paris("TZ", "CET-1"); // one hour east of UTC, no summer time
        tzset();
        auto local = dosInstant(0x4A21, 0x6000);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->seconds, 1483272000 - 3600) << "noon there is 11:00 UTC";
        EXPECT_EQ(dosDateTimeText(0x4A21, 0x6000), "01/01/2017  12:00 PM") << "the text stays as it stands";
    }
    // TZ is read again after the inner block so that later conversions do not keep the rule read
    // while CET-1 was set.
    tzset();
}

TEST(FatTexts, AttributeLettersInTheirOrder) {
    struct Case {
        std::uint8_t attributes;
        const char* text;
    } cases[] = {{0x00, ""}, {0x01, "-R"}, {0x02, "-H"}, {0x04, "-S"}, {0x20, "-A"}, {0x27, "-R-H-S-A"},
                 {0x10, ""}, {0x08, ""},   {0x31, "-R-A"}};
    // Only the read-only, hidden, system and archive bits give letters, in that order with a dash
    // each; the 0x10 and 0x08 bits print nothing, so 0x31 gives -R-A.
    for (const Case& c : cases) EXPECT_EQ(fatAttributeText(c.attributes), c.text) << int(c.attributes);
}

TEST(FatTable, TwelveBitEntriesArePackedTwoInThreeBytes) {
    // Entries 2 = 0x003, 3 = 0xFFF, 4 = 0x123, 5 = 0xABC.
    const std::uint8_t fat[] = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0x23, 0xC1, 0xAB};
    struct Case {
        std::uint32_t index, value;
    } cases[] = {{0, 0xFF8}, {1, 0xFFF}, {2, 0x003}, {3, 0xFFF}, {4, 0x123}, {5, 0xABC}};
    for (const Case& c : cases) {
        std::uint32_t value = 0;
        ASSERT_TRUE(fatEntryValue(fat, sizeof fat, 12, c.index, value)) << c.index;
        EXPECT_EQ(value, c.value) << c.index;
    }
    std::uint32_t value = 0;
    // Entry 6 would start at byte 9, which is the end of the nine-byte table.
    EXPECT_FALSE(fatEntryValue(fat, sizeof fat, 12, 6, value)) << "past the bytes";
    EXPECT_FALSE(fatEntryValue(fat, 8, 12, 5, value)) << "an odd entry needs its second byte";
}

TEST(FatTable, SixteenAndThirtyTwoBitEntries) {
    const std::uint8_t fat[] = {0x34, 0x12, 0x78, 0x56, 0xFF, 0xFF, 0xFF, 0xFF};
    std::uint32_t value = 0;
    // Entry 1 of a 16-bit table is bytes 2..3 read low byte first.
    ASSERT_TRUE(fatEntryValue(fat, sizeof fat, 16, 1, value));
    EXPECT_EQ(value, 0x5678u);
    // The first four bytes read 0x56781234, and masking to 28 bits leaves 0x06781234.
    ASSERT_TRUE(fatEntryValue(fat, sizeof fat, 32, 0, value));
    EXPECT_EQ(value, 0x06781234u) << "the top four bits of a FAT32 entry are not part of it";
    ASSERT_TRUE(fatEntryValue(fat, sizeof fat, 32, 1, value));
    EXPECT_EQ(value, 0x0FFFFFFFu);
    // Entry 2 would need bytes 8..11 of an eight-byte table.
    EXPECT_FALSE(fatEntryValue(fat, sizeof fat, 32, 2, value));
}

TEST(FatTable, ChainEndsAndMarksOfEachWidth) {
    // classifyFatValue takes the raw value, the width and the cluster count. With 100 clusters
    // only 2..0x65 are Next links, and values past that but below the bad mark are Invalid. The
    // bad and end marks depend on the width, so 0x0FF8 is Invalid as a 16-bit value.
    struct Case {
        int width;
        std::uint32_t value;
        FatLinkKind kind;
    } cases[] = {
        {12, 0x000, FatLinkKind::Free},       {12, 0x001, FatLinkKind::Invalid},    {12, 0x005, FatLinkKind::Next},
        {12, 0x065, FatLinkKind::Next},       {12, 0x066, FatLinkKind::Invalid},    {12, 0xFF0, FatLinkKind::Invalid},
        {12, 0xFF6, FatLinkKind::Invalid},    {12, 0xFF7, FatLinkKind::Bad},        {12, 0xFF8, FatLinkKind::End},
        {12, 0xFFF, FatLinkKind::End},        {16, 0xFFF7, FatLinkKind::Bad},       {16, 0xFFF8, FatLinkKind::End},
        {16, 0xFFFE, FatLinkKind::End},       {16, 0xFFFF, FatLinkKind::End},       {16, 0x0FF8, FatLinkKind::Invalid},
        {32, 0x0FFFFFF7, FatLinkKind::Bad},   {32, 0x0FFFFFF8, FatLinkKind::End},   {32, 0x0FFFFFFF, FatLinkKind::End},
        {32, 0x0000FFFF, FatLinkKind::Invalid}, {32, 0x00000065, FatLinkKind::Next},
    };
    // A volume of 100 clusters: 2 .. 101 (0x65).
    for (const Case& c : cases)
        EXPECT_EQ(classifyFatValue(c.value, c.width, 100).kind, c.kind) << c.width << " " << std::hex << c.value;
}

// A FAT16 table of 100 clusters in memory, with the given entries.
FatTable table16(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    // Entries 0 and 1 are reserved, so clusters 2..101 need 102 two-byte entries; entries not
    // listed stay 0, which classifies as free.
    std::vector<std::uint8_t> bytes(102 * 2, 0);
    // Each value is stored low byte first, as a 16-bit FAT keeps it.
    for (auto [cluster, value] : entries) bytes[cluster * 2] = std::uint8_t(value), bytes[cluster * 2 + 1] = std::uint8_t(value >> 8);
    // No sector flags are passed, unlike the unreadable-sector test, where they mark which
    // 512-byte sectors of the table failed.
    return FatTable(16, 100, bytes, 512, {});
}

TEST(FatTable, ChainsBecomeRunsAndEndWhereTheFatSaysOrLoops) {
    struct Case {
        const char* what;
        // Each row gives the FAT entries, the first cluster, the most clusters to walk, the runs
        // of consecutive clusters expected and why the walk stopped.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fat;
        std::uint32_t first;
        std::uint64_t limit;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        ChainEnd end;
    } cases[] = {
        {"one cluster", {{5, 0xFFFF}}, 5, 100, {{5, 1}}, ChainEnd::EndMark},
        {"fragmented", {{5, 6}, {6, 7}, {7, 20}, {20, 21}, {21, 0xFFF8}}, 5, 100, {{5, 3}, {20, 2}}, ChainEnd::EndMark},
        {"loop back to the first", {{5, 6}, {6, 5}}, 5, 100, {{5, 2}}, ChainEnd::Loop},
        {"loop into an earlier run", {{5, 6}, {6, 30}, {30, 31}, {31, 6}}, 5, 100, {{5, 2}, {30, 2}}, ChainEnd::Loop},
        {"run that grows into an earlier one", {{10, 11}, {11, 3}, {3, 4}, {4, 9}, {9, 10}}, 10, 100, {{10, 2}, {3, 2}, {9, 1}}, ChainEnd::Loop},
        {"points to itself", {{5, 5}}, 5, 100, {{5, 1}}, ChainEnd::Loop},
        {"leaves the volume", {{5, 6}, {6, 102}}, 5, 100, {{5, 2}}, ChainEnd::OutOfRange},
        {"reserved value", {{5, 1}}, 5, 100, {{5, 1}}, ChainEnd::OutOfRange},
        {"freed", {{5, 0}}, 5, 100, {{5, 1}}, ChainEnd::Free},
        {"bad cluster", {{5, 6}, {6, 0xFFF7}}, 5, 100, {{5, 2}}, ChainEnd::BadCluster},
        {"enough clusters", {{5, 6}, {6, 7}, {7, 8}}, 5, 2, {{5, 2}}, ChainEnd::Enough},
        {"first cluster not on the volume", {}, 1, 100, {}, ChainEnd::OutOfRange},
        {"first cluster past the volume", {}, 102, 100, {}, ChainEnd::OutOfRange},
    };
    for (const Case& c : cases) {
        // followChain merges consecutive clusters into one run, so 5,6,7,20,21 becomes (5,3) and
        // (20,2). A cluster met before ends the walk as Loop without being added again. In
        // 10,11,3,4,9 the 9 starts its own run because runs only grow forward, and its link back
        // to 10 ends the walk.
        ClusterChain chain = followChain(table16(c.fat), c.first, c.limit);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        // Runs are flattened to (first, count) pairs so a whole row compares at once.
        for (const ClusterRun& r : chain.runs) runs.emplace_back(r.first, r.count);
        EXPECT_EQ(runs, c.runs) << c.what;
        // A first cluster outside 2..101 yields no runs and OutOfRange, and a reserved link such
        // as 1 keeps the clusters walked so far. With a limit of 2 the walk stops as Enough after
        // two clusters.
        EXPECT_EQ(chain.end, c.end) << c.what;
    }
}

TEST(FatTable, AChainEndsWhereItJoinsClustersWalkedBefore) {
    // A folder's chain that runs into another folder's clusters is not walked
    // along them again: many such folders would each walk the whole volume.
    FatTable fat = table16({{5, 6}, {6, 50}, {50, 51}, {51, 52}, {52, 0xFFFF}});
    // One flag per entry 0..101; the clusters set here stand for ones another chain already
    // claimed.
    std::vector<bool> taken(102, false);
    taken[51] = taken[52] = true;
    // The fourth argument is left null. With taken given, the walk stops on reaching 51, the first
    // flagged cluster, so it keeps 5, 6 and 50 and ends as Joined.
    ClusterChain chain = followChain(fat, 5, 100, nullptr, &taken);
    ASSERT_EQ(chain.runs.size(), 2u);
    EXPECT_EQ(chain.runs[1].first, 50u);
    EXPECT_EQ(chain.runs[1].count, 1u);
    EXPECT_EQ(chain.end, ChainEnd::Joined);
    // clusters counts the clusters walked, three, not the two runs.
    EXPECT_EQ(chain.clusters, 3u);
}

TEST(FatTable, EntriesInUnreadableSectorsAreUnknown) {
    // Two 512-byte sectors of 16-bit entries: the first holds entries 0..255 and the second
    // entries 256..511.
    std::vector<std::uint8_t> bytes(1024, 0);
    bytes[10] = 6;   // cluster 5 -> 6
    bytes[12] = 0xFF, bytes[13] = 0xFF;
    // Entry 255 sits in bytes 510..511 and reads as 0x0100; it is the last entry of the readable
    // sector.
    bytes[511] = 0x01; // cluster 255 -> 256, whose entry lies in the unreadable sector
    // 400 clusters need entries up to 401, so entries 256..401 fall in the flagged sector.
    FatTable fat(16, 400, bytes, 512, {false, true}); // the second sector could not be read
    EXPECT_EQ(fat.nextCluster(5).kind, FatLinkKind::Next);
    // Entry 300 lies at byte 600, inside the flagged sector, so its kind is Unknown and not what
    // its zero bytes would say.
    EXPECT_EQ(fat.nextCluster(300).kind, FatLinkKind::Unknown);
    // The walk takes 255 and then needs entry 256 to go on, which it cannot read.
    EXPECT_EQ(followChain(fat, 255, 10).end, ChainEnd::Unreadable) << "entry 255 is the first past the readable sector";
}

// 11-byte short names with the fields a slot needs for its name.
std::vector<std::uint8_t> slotNamed(const char* name11, std::uint8_t caseFlags = 0) {
    // Builds one directory slot for the 11-byte name and case flags, passing 0x20 and zeros for
    // its other fields, since only the name bytes and case flags matter to these tests.
    return FatTestVolume::shortSlot(name11, 0x20, 0, 0, caseFlags);
}

TEST(FatNames, ShortNamesWithCaseFlagsAndTheOemCodePage) {
    struct Case {
        // The name is split at byte 8, trailing blanks are dropped and a dot is put only when the
        // extension is not empty. Flag 0x08 lowers the base name and 0x10 the extension.
        const char* name11;
        std::uint8_t caseFlags;
        const char* text;
    } cases[] = {
        {"README  TXT", 0x00, "README.TXT"},
        {"README  TXT", 0x08, "readme.TXT"},
        {"README  TXT", 0x10, "README.txt"},
        {"README  TXT", 0x18, "readme.txt"},
        {"DOCS       ", 0x00, "DOCS"},
        {"A       B  ", 0x00, "A.B"},
        {"MY_FILE1C  ", 0x18, "my_file1.c"},
        {"\xE5" "EST    TXT", 0x00, "\xEF\xBF\xA5" "EST.TXT"}, // deleted: U+FFE5 for the lost first byte
        {"\x05" "BC     TXT", 0x00, "\xCF\x83" "BC.TXT"},      // 0x05 stands for 0xE5 (σ in code page 437)
        {"CAF\x82    TXT", 0x00, "CAF\xC3\xA9.TXT"},           // é
        {"\x80\x9A\xE1     DAT", 0x08, "\xC3\x87\xC3\x9C\xC3\x9F.DAT"}, // ÇÜß: not letters of ASCII, so kept as they are
        {"A\x01" "B     BIN", 0x00, "A\xEF\xBF\xBD" "B.BIN"},   // a control byte never passes into a name
    };
    // Bytes above 0x7F go through code page 437 into UTF-8, and case flags lower ASCII letters
    // only.
    for (const Case& c : cases) EXPECT_EQ(shortNameText(slotNamed(c.name11, c.caseFlags).data()), c.text) << c.text;
    // isDotEntry accepts only . and .. padded with blanks; a name that merely begins with a dot is
    // an ordinary entry.
    EXPECT_TRUE(isDotEntry(slotNamed(".          ").data()));
    EXPECT_TRUE(isDotEntry(slotNamed("..         ").data()));
    EXPECT_FALSE(isDotEntry(slotNamed(".HIDDEN    ").data()));
}

TEST(FatNames, AttributesMakeFoldersFilesAndLabels) {
    struct Case {
        std::uint8_t attributes;
        // From the rows: 0x10 makes a folder even with the label bit set, and 0x08 makes a label
        // only without 0x10. A long-name slot has the low bits 0x0F with neither 0x10 nor 0x20,
        // bit 0x40 not counting, and it is neither folder nor label.
        bool folder, label, longName;
    } cases[] = {
        {0x10, true, false, false},  {0x30, true, false, false}, {0x31, true, false, false}, {0x18, true, false, false},
        {0x16, true, false, false},  {0x20, false, false, false}, {0x00, false, false, false}, {0x27, false, false, false},
        {0x08, false, true, false},  {0x28, false, true, false}, {0x0F, false, false, true}, {0x4F, false, false, true}, {0x3F, true, false, false},
        {0x1F, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFolderAttribute(c.attributes), c.folder) << int(c.attributes);
        EXPECT_EQ(isVolumeLabel(c.attributes), c.label) << int(c.attributes);
        EXPECT_EQ(isLongNameSlot(c.attributes), c.longName) << int(c.attributes);
    }
}

// Feeds the slots to one LongNameCollector in order, as a directory scan meets them, then asks for
// the name that belongs to the short slot; nullopt means the long name was refused.
std::optional<std::string> collect(const std::vector<std::vector<std::uint8_t>>& slots, const std::vector<std::uint8_t>& shortSlot) {
    LongNameCollector names;
    for (const auto& s : slots) names.add(s.data());
    return names.take(shortSlot.data());
}

TEST(FatNames, LongNamesJoinedFromTheirPieces) {
    const auto slot = slotNamed("QUARTE~1DOC");
    const std::u16string name = u"Quarterly report.docx"; // two pieces: 13 + 8 units, a NUL and 0xFFFF padding
    // The slots come in on-disk order, with the piece holding the name's end first and carrying
    // the 0x40 mark in byte 0.
    auto slots = FatTestVolume::longNameSlots(name, slot);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(collect(slots, slot), "Quarterly report.docx");
    // Exactly 13 units: no NUL, no padding.
    auto thirteen = FatTestVolume::longNameSlots(u"Exactly13.txt", slot);
    ASSERT_EQ(thirteen.size(), 1u);
    EXPECT_EQ(collect(thirteen, slot), "Exactly13.txt");
    // Unicode beyond the BMP comes as a surrogate pair.
    EXPECT_EQ(collect(FatTestVolume::longNameSlots(u"R\u00e9sum\u00e9 \U0001F600.txt", slot), slot), "Résumé 😀.txt");

    struct Broken {
        const char* what;
        // Each entry damages a copy of the good slots in one way the collector must reject.
        std::function<void(std::vector<std::vector<std::uint8_t>>&)> change;
    } broken[] = {
        {"checksum of another name", [](auto& s) { for (auto& x : s) x[13] ^= 1; }},
        {"pieces in the wrong order", [](auto& s) { std::swap(s[0], s[1]); }},
        {"the last piece lost its mark", [](auto& s) { s[0][0] &= 0x3F; }},
        {"a piece missing", [](auto& s) { s.erase(s.begin()); }},
        {"a piece number skipped", [](auto& s) { s[1][0] = 3; }},
    };
    // Byte 13 of a long-name slot holds the short name's checksum and byte 0 the piece number, so
    // each change breaks one rule: checksum, order, last-piece mark, count or numbering.
    for (const Broken& b : broken) {
        auto changed = slots;
        b.change(changed);
        EXPECT_EQ(collect(changed, slot), std::nullopt) << b.what << ": the short name stands";
    }
    // Slots of an earlier name that never got its short slot are dropped when a new name starts.
    auto stale = FatTestVolume::longNameSlots(u"Stale name of something else.txt", slotNamed("STALEN~1TXT"));
    stale.insert(stale.end(), slots.begin(), slots.end());
    EXPECT_EQ(collect(stale, slot), "Quarterly report.docx");
}

TEST(FatNames, DeletedLongNamesRebuiltWhenTheirChecksumFits) {
    const auto live = slotNamed("QUARTE~1DOC");
    auto deletedShort = live;
    // 0xE5 in byte 0 marks the entry deleted and overwrites the first character the checksum was
    // computed over.
    deletedShort[0] = 0xE5;
    // The long-name slots are built for the live short name and passed through
    // FatTestVolume::deleted, so their checksums still match the live first byte Q.
    auto slots = FatTestVolume::deleted(FatTestVolume::longNameSlots(u"Quarterly report.docx", live));
    // The collector tries the upper case of the long name's first letter, Q, as the lost byte, and
    // accepts the name only when the checksum then matches.
    EXPECT_EQ(collect(slots, deletedShort), "Quarterly report.docx");
    // Lower-case first letters, leading dots and blanks: the short name's first byte is the upper-case letter.
    const auto dotted = slotNamed("HIDDEN~1TXT");
    auto dottedDeleted = dotted;
    dottedDeleted[0] = 0xE5;
    // In .hidden notes.txt the leading dot is skipped, so the byte tried is H.
    EXPECT_EQ(collect(FatTestVolume::deleted(FatTestVolume::longNameSlots(u".hidden notes.txt", dotted)), dottedDeleted),
              ".hidden notes.txt");

    struct Broken {
        const char* what;
        std::function<void(std::vector<std::vector<std::uint8_t>>&, std::vector<std::uint8_t>&)> change;
    } broken[] = {
        {"checksum of another short name", [](auto& s, auto&) { for (auto& x : s) x[13] += 7; }},
        {"the short slot was reused for another name", [](auto&, auto& sh) { std::memcpy(sh.data() + 1, "THER~1  DOC", 10); }},
        {"only the short slot is deleted", [](auto& s, auto&) { s = FatTestVolume::longNameSlots(u"Quarterly report.docx", slotNamed("QUARTE~1DOC")); }},
        {"the name's end lies in the wrong piece", [](auto& s, auto&) { std::swap(s[0], s[1]); }},
        {"a control character", [](auto& s, auto&) { s[1][1] = 0x07; }},
    };
    // Each case must yield nullopt: a checksum changed by 7, a short slot reused under another
    // name, live long-name slots beside a deleted short slot, pieces out of order, and byte 1 of
    // the second piece, the low byte of the name's first unit, set to 0x07.
    for (const Broken& b : broken) {
        auto changed = slots;
        auto shortSlot = deletedShort;
        b.change(changed, shortSlot);
        EXPECT_EQ(collect(changed, shortSlot), std::nullopt) << b.what;
    }
    // The checksum fits only with a first byte that is not the long name's first letter.
    auto other = live;
    // The slots' checksums are now computed with X, so rebuilding the deleted short name with Q
    // gives another checksum.
    other[0] = 'X';
    auto mismatch = FatTestVolume::deleted(FatTestVolume::longNameSlots(u"Quarterly report.docx", other));
    EXPECT_EQ(collect(mismatch, deletedShort), std::nullopt) << "X does not start \"Quarterly\"";
}

// A FAT16 boot sector that is accepted, to change one field at a time.
std::vector<std::uint8_t> validBootSector() {
    // The default layout decodes as FAT16 with 4200 clusters, as the next test asserts; only the
    // first 512 bytes, the boot sector, are kept.
    FatTestVolume::Layout layout;
    layout.oem = "mkfs.fat";
    FatTestVolume volume(layout);
    return std::vector<std::uint8_t>(volume.bytes.begin(), volume.bytes.begin() + 512);
}

TEST(FatBootSector, AcceptedByItsParameterBlockWhateverItsOemName) {
    // Bytes 3..10 hold the OEM name; decoding must not depend on them, even when they are all
    // blank or all zero.
    for (const char* oem : {"MSDOS5.0", "MSWIN4.1", "mkfs.fat", "BSD  4.4", "IBM  3.3", "        ", "\0\0\0\0\0\0\0\0"}) {
        auto sector = validBootSector();
        std::memcpy(sector.data() + 3, oem, 8);
        auto g = decodeFatBootSector(ByteView(sector.data(), sector.size()));
        ASSERT_TRUE(g) << oem;
        EXPECT_EQ(g->width, 16);
        EXPECT_EQ(g->clusterCount, 4200u);
    }
    auto jumpE9 = validBootSector();
    // 0xE9 is also taken as a jump instruction, while 0x00 and 0xEA below are refused.
    jumpE9[0] = 0xE9;
    EXPECT_TRUE(decodeFatBootSector(ByteView(jumpE9.data(), jumpE9.size())));

    struct Patch {
        std::size_t offset;
        std::uint32_t value;
        int width; // 0: no patch
    };
    struct Refused {
        const char* what;
        Patch patch;
        const char* reason;
        // Most rows patch one field; the default second patch has width 0 and writes nothing.
        Patch second = {0, 0, 0};
    } refused[] = {
        {"no jump", {0, 0x00, 1}, "no jump instruction at the start"},
        {"a jump of another kind", {0, 0xEA, 1}, "no jump instruction at the start"},
        {"256 bytes per sector", {11, 256, 2}, "bytes per sector is not 512..4096 and a power of two"},
        {"8192 bytes per sector", {11, 8192, 2}, "bytes per sector is not 512..4096 and a power of two"},
        {"1000 bytes per sector", {11, 1000, 2}, "bytes per sector is not 512..4096 and a power of two"},
        {"0 sectors per cluster", {13, 0, 1}, "sectors per cluster is not a power of two"},
        {"3 sectors per cluster", {13, 3, 1}, "sectors per cluster is not a power of two"},
        {"no reserved sector", {14, 0, 2}, "no reserved sectors"},
        {"no FAT", {16, 0, 1}, "no FAT"},
        {"no total sectors", {19, 0, 2}, "no total sector count"},
        {"FATs larger than the volume", {22, 0xF000, 2}, "the data area starts past the volume's end"},
        // A zero 16-bit FAT size makes it FAT32, whose 32-bit FAT size is zero here.
        {"no FAT size in either field", {22, 0, 2}, "no FAT size"},
        // 1 reserved + 2 x 17 FAT + 32 root sectors, then 100 sectors: less than one cluster of 128.
        {"a data area shorter than a cluster", {19, 167, 2}, "the volume holds no cluster", {13, 128, 1}},
    };
    for (const Refused& r : refused) {
        auto sector = validBootSector();
        // Each patch is written low byte first over width bytes at its offset. The offsets are the
        // parameter-block fields: 11 bytes per sector, 13 sectors per cluster, 14 reserved
        // sectors, 16 FAT count, 19 the 16-bit total sectors and 22 the 16-bit FAT size.
        for (const Patch& p : {r.patch, r.second})
            for (int i = 0; i < p.width; ++i) sector[p.offset + std::size_t(i)] = static_cast<std::uint8_t>(p.value >> (8 * i));
        auto g = decodeFatBootSector(ByteView(sector.data(), sector.size()));
        EXPECT_FALSE(g) << r.what;
        // Reasons are compared verbatim, so each refusal rule is pinned to its message.
        EXPECT_EQ(g.reason(), r.reason) << r.what;
    }
    // A 511-byte view is refused for its size with its own reason, although its bytes form an
    // accepted sector.
    EXPECT_EQ(decodeFatBootSector(ByteView(jumpE9.data(), 511)).reason(), "the boot sector could not be read");
}

TEST(FatBootSector, WidthFromTheFatSizeFieldAndTheClusterCount) {
    struct Case {
        int width;
        std::uint32_t clusters;
        std::uint32_t bytesPerSector, sectorsPerCluster;
        // decoded is the width the decoder must infer from the built image; the border between
        // FAT12 and FAT16 lies between 4084 and 4085 clusters.
        int decoded;
    } cases[] = {
        {12, 4084, 512, 1, 12},  // the most clusters FAT12 has
        {16, 4085, 512, 1, 16},  // the fewest FAT16 has
        {32, 100, 512, 1, 32},    // FAT32 by its zero 16-bit FAT size, however few clusters
        {32, 1000, 4096, 1, 32},  // 4 KiB sectors
        {32, 60, 4096, 16, 32},   // 64 KiB clusters
        {32, 20, 4096, 64, 32},   // 256 KiB clusters
    };
    for (const Case& c : cases) {
        FatTestVolume::Layout layout;
        layout.width = c.width;
        layout.clusters = c.clusters;
        layout.bytesPerSector = c.bytesPerSector;
        layout.sectorsPerCluster = c.sectorsPerCluster;
        FatTestVolume volume(layout);
        // Only the boot sector is passed, so every size must come from its fields.
        auto g = decodeFatBootSector(ByteView(volume.bytes.data(), 512));
        ASSERT_TRUE(g) << c.width << " " << c.clusters;
        EXPECT_EQ(g->width, c.decoded);
        EXPECT_EQ(g->clusterCount, c.clusters);
        EXPECT_EQ(g->clusterBytes, c.bytesPerSector * c.sectorsPerCluster);
        EXPECT_EQ(g->volumeBytes, volume.bytes.size());
        // Cluster 2 is the first data cluster, so its offset plus the bytes of all clusters must
        // land exactly on the image's end.
        EXPECT_EQ(g->clusterOffset(2) + std::uint64_t(c.clusters) * g->clusterBytes, volume.bytes.size());
    }
}

} // namespace
} // namespace imagrex::test
