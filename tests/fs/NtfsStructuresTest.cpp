/*
 * Unit tests for the NTFS decoding helpers on hand-built byte buffers: LZNT1 unit decompression,
 * run-list decoding, MFT record decoding with update-sequence fixups, $FILE_NAME and
 * $STANDARD_INFORMATION values, and attribute-header bounds. Most tests are tables: a good buffer
 * is built first, then each row damages one field and expects the decoder either to refuse with a
 * reason containing the row's words or to stop with what it had decoded so far. Reason texts carry
 * offsets and lengths, so a changed message format shows up here.
 */
#include "fs/ntfs/Lznt1.h"
#include "fs/ntfs/NtfsRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace imagrex {
namespace {

// Turns decoded bytes into a string so that expected output can be written as text.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Lznt1, LiteralsAndBackReferences) {
    // "abc", then 9 bytes copied from 3 back: "abcabcabcabc".
    const std::uint8_t unit[] = {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20, 0x00, 0x00};
    // The third argument caps the output size; 4096 leaves room for the whole 12 bytes.
    Lznt1Result out = decompressUnit(unit, sizeof unit, 4096);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(text(out.bytes), "abcabcabcabc");
    // The output never grows past the capacity.
    Lznt1Result cut = decompressUnit(unit, sizeof unit, 5);
    // With a cap of 5 the back-reference stops mid-copy, after "ab" of its second repeat.
    EXPECT_EQ(text(cut.bytes), "abcab");
}

TEST(Lznt1, StoredChunksAreCopiedAsTheyAre) {
    std::vector<std::uint8_t> unit = {0xFF, 0x3F};
    // Fills exactly 4096 raw bytes after the two header bytes; i * 7 is truncated to a byte.
    for (int i = 0; i < 4096; ++i) unit.push_back(static_cast<std::uint8_t>(i * 7));
    Lznt1Result out = decompressUnit(unit.data(), unit.size(), 4096);
    EXPECT_TRUE(out.ok);
    ASSERT_EQ(out.bytes.size(), 4096u);
    // 700 truncated to a byte is 188, the value the fill loop wrote at index 100, showing the
    // bytes were copied unchanged.
    EXPECT_EQ(out.bytes[100], static_cast<std::uint8_t>(700));
}

TEST(Lznt1, DamagedInputStopsWithWhatWasDecoded) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> unit;
        const char* decoded;
    } cases[] = {
        {"reference before any byte", {0x02, 0xB0, 0x01, 0x06, 0x20}, ""},
        {"displacement past the output", {0x03, 0xB0, 0x02, 'a', 0x06, 0x70}, "a"},
        {"chunk longer than the input", {0x40, 0xB0, 0x00, 'a', 'b'}, ""},
        {"token cut by the chunk end", {0x02, 0xB0, 0x02, 'a', 0x06}, "a"},
    };
    // Every row must report failure and still return the bytes decoded before the damage, so a
    // caller can keep a partial result.
    for (const Case& c : cases) {
        Lznt1Result out = decompressUnit(c.unit.data(), c.unit.size(), 4096);
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_EQ(text(out.bytes), c.decoded) << c.name;
    }
    // A null pointer with zero length must give empty output.
    EXPECT_TRUE(decompressUnit(nullptr, 0, 4096).bytes.empty());
}

TEST(NtfsRunList, DecodesSignedOffsetsSparseRunsAndCutsAtTheVolume) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t volumeClusters;
        std::uint64_t maxClusters;
        // The expected runs; -1 stands for a run with no start cluster.
        std::vector<std::pair<std::int64_t, std::uint64_t>> runs; // start (-1: sparse), count
    } cases[] = {
        {"one run", {0x21, 0x10, 0x00, 0x01, 0x00}, 1000, 100, {{256, 16}}},
        {"a negative offset", {0x11, 0x04, 0x64, 0x11, 0x02, 0xF6, 0x00}, 1000, 100, {{100, 4}, {90, 2}}},
        {"a sparse run between", {0x11, 0x04, 0x64, 0x01, 0x08, 0x11, 0x02, 0x0A, 0x00}, 1000, 100, {{100, 4}, {-1, 8}, {110, 2}}},
        {"eight-byte fields", {0x88, 5, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x00}, 1ull << 40, 100, {{4096, 5}}},
        {"cut at the file's cluster count", {0x11, 0x30, 0x0A, 0x00}, 1000, 20, {{10, 20}}},
        {"cut at the volume's end", {0x11, 0x30, 0x0A, 0x00}, 30, 100, {{10, 20}}},
        {"a start outside the volume ends the list", {0x11, 0x04, 0x0A, 0x21, 0x04, 0x00, 0x10, 0x00}, 1000, 100, {{10, 4}}},
        {"a start before the volume ends the list", {0x11, 0x04, 0x0A, 0x11, 0x04, 0xF0, 0x00}, 1000, 100, {{10, 4}}},
        {"fields longer than eight bytes end the list", {0x19, 0x04, 0x00}, 1000, 100, {}},
        {"a list cut short", {0x21, 0x10, 0x00}, 1000, 100, {}},
    };
    // Each row passes the volume's cluster count and the file's cluster limit, which bound both
    // where runs may start and how long they may be.
    for (const Case& c : cases) {
        auto runs = decodeRunList(c.bytes.data(), c.bytes.size(), c.volumeClusters, c.maxClusters);
        // Compares counts first; an ASSERT here keeps the index loop from reading past the shorter
        // list.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // An empty startCluster marks a sparse run and is compared as -1.
            EXPECT_EQ(runs[i].startCluster ? std::int64_t(*runs[i].startCluster) : -1, c.runs[i].first) << c.name << " " << i;
            EXPECT_EQ(runs[i].clusterCount, c.runs[i].second) << c.name << " " << i;
        }
    }
}

TEST(NtfsRecordDecoding, FixupsRestoreTheSectorEndsAndDamageIsBounded) {
    std::vector<std::uint8_t> record(1024, 0);
    std::memcpy(record.data(), "FILE", 4);
    record[4] = 0x30; // update sequence at 0x30, three words
    record[6] = 3;
    record[0x30] = 0xAB;
    record[0x31] = 0xCD;
    record[0x32] = 0x11;
    record[0x33] = 0x22;
    record[0x34] = 0x33;
    record[0x35] = 0x44;
    // The last two bytes of each 512-byte sector hold the sequence number 0xABCD; decoding must
    // put back 0x1122 and 0x3344 from the array, so bytes[510] becomes 0x11 and bytes[1023] 0x44.
    record[510] = 0xAB, record[511] = 0xCD, record[1022] = 0xAB, record[1023] = 0xCD;
    record[0x14] = 0x38; // first attribute: the end marker
    // Four 0xFF bytes at the first attribute offset make the attribute list empty.
    std::memset(record.data() + 0x38, 0xFF, 4);
    NtfsRecord decoded = decodeRecord(record.data(), record.size());
    EXPECT_TRUE(decoded.isFile);
    EXPECT_FALSE(decoded.torn);
    EXPECT_EQ(decoded.bytes[510], 0x11);
    EXPECT_EQ(decoded.bytes[1023], 0x44);
    // The end marker comes first, so no attributes are decoded.
    EXPECT_TRUE(decoded.attributes.empty());

    // The last sector's end no longer matches the sequence number.
    record[1022] = 0;
    EXPECT_TRUE(decodeRecord(record.data(), record.size()).torn) << "a torn write is marked, not refused";
    // A torn record is still decoded and carries no refusal.
    EXPECT_TRUE(decodeRecord(record.data(), record.size()).refusal.empty());

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint16_t value;
        std::size_t size;
        const char* reason;
    } refused[] = {
        {"another signature", 3, 'X', 1024, "no FILE signature"},
        {"no update sequence", 6, 0, 1024, "update sequence count 0"},
        {"a sequence array past the record", 4, 1020, 1024,
         "update sequence array of 3 words at offset 1020 runs past the record's 1024 bytes"},
        // 200 words lie inside the record, but name 199 blocks of 512 bytes.
        {"a sequence longer than the record's blocks", 6, 200, 1024, "update sequence of 200 words names more 512-byte blocks"},
        {"a record too short for the sequence fields", 0, 'F', 5, "record of 5 bytes holds no update sequence fields"},
    };
    // Each row copies the good record, so only its own damage differs, and may decode fewer bytes
    // than the record holds.
    for (const Case& c : refused) {
        std::vector<std::uint8_t> bytes = record;
        bytes[c.offset] = std::uint8_t(c.value);
        // Values above 0xFF are written little-endian over two bytes: 1020 puts 0xFC at the offset
        // and 0x03 after it.
        if (c.value > 0xFF) bytes[c.offset + 1] = std::uint8_t(c.value >> 8);
        NtfsRecord decoded = decodeRecord(bytes.data(), c.size);
        EXPECT_FALSE(decoded.isFile) << c.what;
        // Reasons are matched as substrings, so the decoder may add context around them.
        EXPECT_NE(decoded.refusal.reason().find(c.reason), std::string_view::npos) << c.what << ": " << decoded.refusal.reason();
    }
}

TEST(NtfsRecordDecoding, NameAndTimeValuesThatDoNotFitAreRefused) {
    // A record holding one value of 0x42 + 2 x 4 bytes: a $FILE_NAME of "name".
    NtfsRecord record;
    record.bytes.assign(0x100, 0);
    // Name length in units, at 0x40 inside the value.
    record.bytes[0x50 + 0x40] = 4;
    // Writes the name as 16-bit units from 0x42, low byte first; the high bytes stay zero.
    for (int i = 0; i < 4; ++i) record.bytes[0x50 + 0x42 + 2 * std::size_t(i)] = std::uint8_t("name"[i]);
    NtfsAttribute value;
    value.valueOffset = 0x50;
    // 0x42 fixed bytes plus 4 units of 2 bytes gives 74, exactly enough for the name.
    value.valueLength = 0x42 + 8;
    ASSERT_TRUE(decodeFileName(record, value));
    EXPECT_EQ(decodeFileName(record, value)->name, "name");
    // The same 74-byte resident value also passes as standard information.
    ASSERT_TRUE(decodeStandardInformation(record, value));

    struct Case {
        const char* what;
        bool fileName; // else standard information
        bool nonResident;
        std::uint32_t valueLength;
        const char* reason;
    } refused[] = {
        {"a non-resident name", true, true, 0x4A, "a file name value that is not resident"},
        {"a name value without its fixed fields", true, false, 0x41, "file name value of 65 bytes"},
        {"a name past its value", true, false, 0x49, "name of 4 units runs past the file name value's 73 bytes"},
        {"non-resident times", false, true, 0x48, "a standard information value that is not resident"},
        {"times cut short", false, false, 0x23, "standard information value of 35 bytes"},
    };
    for (const Case& c : refused) {
        // Each row starts from the good value and changes only residency and value length.
        NtfsAttribute a = value;
        a.nonResident = c.nonResident;
        a.valueLength = c.valueLength;
        // Only the reason text is compared; the row's kind chooses which decoder gives it.
        std::string reason = c.fileName ? std::string(decodeFileName(record, a).reason())
                                        : std::string(decodeStandardInformation(record, a).reason());
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
}

TEST(NtfsRecordDecoding, AttributesThatDoNotFitAreNotRead) {
    std::vector<std::uint8_t> record(1024, 0);
    std::memcpy(record.data(), "FILE", 4);
    record[4] = 0x30;
    record[6] = 1;
    record[0x14] = 0x38;
    // A resident attribute whose value runs past its own length, then one past the record.
    record[0x38] = 0x80;
    record[0x3C] = 0x20;              // length 32
    // 4095 bytes from value offset 24 overrun the attribute's 32 bytes.
    record[0x48] = 0xFF, record[0x49] = 0x0F; // value length 4095
    record[0x4C] = 0x18;              // value offset
    record[0x58] = 0x30;
    // 0x1000 is 4096, so a second attribute at 0x58 would run past the 1024-byte record.
    record[0x5C] = 0x00, record[0x5D] = 0x10; // length 4096
    NtfsRecord decoded = decodeRecord(record.data(), record.size());
    EXPECT_TRUE(decoded.isFile);
    EXPECT_TRUE(decoded.attributes.empty());
    // Decoding stops at the first bad attribute and keeps nothing, while the record itself is
    // still accepted as a file.
    EXPECT_EQ(decoded.attributeRefusal.reason(), "resident attribute at 56: a value of 4095 bytes at 24 runs past its 32 bytes");

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        const char* reason;
    } refused[] = {
        {"an attribute past the record", 0x3C, 0x1000, "attribute at 56 of length 4096 runs past the record"},
        {"an attribute shorter than its header", 0x3C, 8, "attribute at 56 of length 8 is shorter than its 16 header bytes"},
        {"a resident header cut short", 0x3C, 0x10, "resident attribute at 56 of 16 bytes, shorter than its 24 header bytes"},
        {"a non-resident header cut short", 0x40, 1, "non-resident attribute at 56 of 32 bytes, shorter than its 64 header bytes"},
    };
    for (const Case& c : refused) {
        std::vector<std::uint8_t> bytes = record;
        // With the value length at zero the first attribute fits, so each row's reason comes from
        // the damage that row makes.
        bytes[0x48] = 0, bytes[0x49] = 0; // a value that fits: the first attribute is good unless the row breaks it
        // Writes the row's value little-endian over four bytes at its offset.
        for (int i = 0; i < 4; ++i) bytes[c.offset + std::size_t(i)] = std::uint8_t(c.value >> (8 * i));
        NtfsRecord r = decodeRecord(bytes.data(), bytes.size());
        EXPECT_EQ(r.attributeRefusal.reason(), c.reason) << c.what;
    }
    // A non-resident attribute whose run list would start past its end.
    std::vector<std::uint8_t> nonResident(1024, 0);
    std::memcpy(nonResident.data(), "FILE", 4);
    nonResident[4] = 0x30, nonResident[6] = 1, nonResident[0x14] = 0x38;
    nonResident[0x38] = 0x80, nonResident[0x3C] = 0x48, nonResident[0x40] = 1;
    // The attribute is 0x48 = 72 bytes long, so a run list at 80 would start past its end.
    nonResident[0x58] = 0x50; // run list offset 80 in 72 bytes
    std::memset(nonResident.data() + 0x80, 0xFF, 4);
    EXPECT_EQ(decodeRecord(nonResident.data(), nonResident.size()).attributeRefusal.reason(),
              "non-resident attribute at 56: run list offset 80 is past its 72 bytes");
    // At 64 the run list starts inside the attribute, and the attribute decodes with no refusal.
    nonResident[0x58] = 0x40;
    NtfsRecord good = decodeRecord(nonResident.data(), nonResident.size());
    EXPECT_EQ(good.attributes.size(), 1u);
    EXPECT_TRUE(good.attributeRefusal.empty()) << good.attributeRefusal.reason();
}

} // namespace
} // namespace imagrex
