/*
 * Tests decodeAttributeList against a hand-built attribute list of three 32-byte entries,
 * rewritten one field at a time by putLe. A valid buffer must yield every field. A damaged field
 * must either end the walk with a given NtfsAttributeListEnd reason or count that entry as refused
 * while the walk goes on. A buffer cut short keeps only the entries wholly before the cut. A run
 * of minimal entries stops at Layout::kMaxEntries. Entries are compared by recordNumber(), which
 * drops the sequence number held above bit 48 of the reference.
 */
#include "fs/ntfs/NtfsAttributeList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace imagrex {
namespace {

namespace Layout = NtfsAttributeListLayout;

// Writes value low byte first into width bytes at offset at; e.g. 0x0102 with width 2 gives 0x02
// then 0x01. bytes.at throws when a patch runs past the buffer, so a wrong offset fails the test
// instead of writing out of bounds.
void putLe(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(at + std::size_t(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// A list of three 32-byte entries as a file with a named stream keeps it:
// its $STANDARD_INFORMATION in record 40, the stream "ads" in record 41, and
// the second piece of its unnamed $DATA (from VCN 0x100) in record 42.
constexpr std::size_t kEntryBytes = 0x20;
std::vector<std::uint8_t> sampleList() {
    std::vector<std::uint8_t> list(3 * kEntryBytes, 0);
    // Fills one entry's fixed fields; the name offset is kMinLength, so a name starts right after
    // them, and the name length stays zero unless set afterwards.
    auto entry = [&](std::size_t index, std::uint32_t type, std::uint64_t vcn, std::uint64_t reference, std::uint16_t id) {
        std::size_t at = index * kEntryBytes;
        putLe(list, at + Layout::kType, type, 4);
        putLe(list, at + Layout::kLength, kEntryBytes, 2);
        putLe(list, at + Layout::kNameOffset, Layout::kMinLength, 1);
        putLe(list, at + Layout::kStartVcn, vcn, 8);
        putLe(list, at + Layout::kRecordReference, reference, 8);
        putLe(list, at + Layout::kAttributeId, id, 2);
    };
    // The reference keeps the record number in its low bits and the sequence number from bit 48
    // up, so 40 | 1 << 48 is record 40 with sequence 1.
    entry(0, 0x10, 0, 40 | std::uint64_t(1) << 48, 0);
    entry(1, 0x80, 0, 41 | std::uint64_t(1) << 48, 3);
    putLe(list, kEntryBytes + Layout::kNameLength, 3, 1);
    // The name is stored as UTF-16LE, two bytes per character, so "ads" takes 6 bytes from
    // kMinLength within the second entry.
    for (int i = 0; i < 3; ++i) putLe(list, kEntryBytes + Layout::kMinLength + 2 * std::size_t(i), "ads"[i], 2);
    entry(2, 0x80, 0x100, 42 | std::uint64_t(2) << 48, 5);
    return list;
}

// A walk that ends exactly at the last byte reports BufferEnd, and nothing is refused.
TEST(NtfsAttributeList, EveryFieldOfAValidListIsDecoded) {
    auto bytes = sampleList();
    NtfsAttributeList list = decodeAttributeList(bytes.data(), bytes.size());
    EXPECT_EQ(list.end, NtfsAttributeListEnd::BufferEnd);
    EXPECT_EQ(list.refused, 0u);
    ASSERT_EQ(list.entries.size(), 3u);

    const NtfsAttributeListEntry& info = list.entries[0];
    EXPECT_EQ(info.type, 0x10u);
    EXPECT_EQ(info.length, kEntryBytes);
    EXPECT_EQ(info.nameLength, 0u);
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.recordNumber(), 40u);

    const NtfsAttributeListEntry& stream = list.entries[1];
    EXPECT_EQ(stream.type, 0x80u);
    EXPECT_EQ(stream.nameLength, 3u);
    EXPECT_EQ(stream.name, "ads");
    EXPECT_EQ(stream.startVcn, 0u);
    EXPECT_EQ(stream.recordNumber(), 41u);
    EXPECT_EQ(stream.attributeId, 3u);

    const NtfsAttributeListEntry& piece = list.entries[2];
    EXPECT_EQ(piece.name, "");
    EXPECT_EQ(piece.startVcn, 0x100u);
    EXPECT_EQ(piece.recordReference, 42 | std::uint64_t(2) << 48);
    EXPECT_EQ(piece.recordNumber(), 42u) << "the sequence number is not part of the record number";
    EXPECT_EQ(piece.attributeId, 5u);
}

// One field of the sample changed, and what the walk makes of it.
struct ListPatch {
    // Label printed by PrintTo and used as the test name.
    const char* name;
    // Absolute offset within the sample; kSecond and kThird select the entry.
    std::size_t offset;
    int width;
    std::uint64_t value;
    std::vector<std::uint64_t> records; // the record numbers of the entries taken
    // Entries skipped but stepped over by their valid length.
    std::size_t refused;
    NtfsAttributeListEnd end;
};

void PrintTo(const ListPatch& patch, std::ostream* out) { *out << patch.name; }

class DamagedAttributeList : public ::testing::TestWithParam<ListPatch> {};

TEST_P(DamagedAttributeList, EndsTheWalkOrRefusesTheEntry) {
    const ListPatch& patch = GetParam();
    auto bytes = sampleList();
    // The patch goes onto a fresh sample, so each case changes exactly one field.
    putLe(bytes, patch.offset, patch.value, patch.width);
    NtfsAttributeList list = decodeAttributeList(bytes.data(), bytes.size());
    std::vector<std::uint64_t> records;
    for (const NtfsAttributeListEntry& entry : list.entries) records.push_back(entry.recordNumber());
    EXPECT_EQ(records, patch.records);
    EXPECT_EQ(list.refused, patch.refused);
    EXPECT_EQ(list.end, patch.end);
}

constexpr std::size_t kSecond = kEntryBytes, kThird = 2 * kEntryBytes;
using End = NtfsAttributeListEnd;

// Traces: FirstLengthCoveringTheSecond sets length 64, so the walk jumps from offset 0 to 64 and
// takes records 40 and 42. SecondNameOffsetPastTheEntry refuses only the second entry, and the
// walk goes on to the third through its valid length. ThirdNameOffsetUnusedWithoutAName shows an
// offset is not checked when the name length is zero.
const ListPatch kDamagedLists[] = {
    {"FirstLengthZero", Layout::kLength, 2, 0, {}, 0, End::BadLength},
    {"SecondLengthShorterThanItsFields", kSecond + Layout::kLength, 2, Layout::kMinLength - 1, {40}, 0, End::BadLength},
    {"ThirdLengthPastTheBuffer", kThird + Layout::kLength, 2, kEntryBytes + 8, {40, 41}, 0, End::PastBuffer},
    {"FirstLengthHuge", Layout::kLength, 2, 0xFFFF, {}, 0, End::PastBuffer},
    {"FirstLengthCoveringTheSecond", Layout::kLength, 2, 2 * kEntryBytes, {40, 42}, 0, End::BufferEnd},
    {"SecondTypeEndMarker", kSecond + Layout::kType, 4, 0xFFFFFFFF, {40}, 0, End::EndMarker},
    {"ThirdTypeZero", kThird + Layout::kType, 4, 0, {40, 41}, 0, End::EndMarker},
    {"SecondNameOffsetPastTheEntry", kSecond + Layout::kNameOffset, 1, kEntryBytes - 5, {40, 42}, 1, End::BufferEnd},
    {"SecondNameOffsetPastTheList", kSecond + Layout::kNameOffset, 1, 0xFF, {40, 42}, 1, End::BufferEnd},
    {"SecondNameLongerThanTheEntry", kSecond + Layout::kNameLength, 1, 4, {40, 42}, 1, End::BufferEnd},
    {"ThirdNameOffsetUnusedWithoutAName", kThird + Layout::kNameOffset, 1, 0xFF, {40, 41, 42}, 0, End::BufferEnd},
};

// Names each instance after its patch, e.g.
// Fields/DamagedAttributeList.EveryFieldOfAValidListIsDecoded/FirstLengthZero.
INSTANTIATE_TEST_SUITE_P(Fields, DamagedAttributeList, ::testing::ValuesIn(kDamagedLists),
                         [](const auto& info) { return std::string(info.param.name); });

// Cut points: an empty buffer or fewer bytes than one entry's fixed fields ends cleanly. Exactly
// kMinLength bytes holds the fields, but the entry's 32-byte length runs past, so PastBuffer. A
// second entry short of its fields keeps one entry. One byte short keeps two, because the third's
// length overruns.
TEST(NtfsAttributeList, AListCutShortKeepsTheEntriesBeforeTheCut) {
    auto bytes = sampleList();
    struct Case {
        std::size_t keep;
        std::size_t entries;
        NtfsAttributeListEnd end;
    } cases[] = {
        {0, 0, End::BufferEnd},
        {Layout::kMinLength - 1, 0, End::BufferEnd},
        {Layout::kMinLength, 0, End::PastBuffer},
        {kSecond + Layout::kMinLength - 1, 1, End::BufferEnd},
        {bytes.size() - 1, 2, End::PastBuffer},
    };
    for (const Case& c : cases) {
        NtfsAttributeList list = decodeAttributeList(bytes.data(), c.keep);
        EXPECT_EQ(list.entries.size(), c.entries) << c.keep;
        EXPECT_EQ(list.end, c.end) << c.keep;
    }
}

TEST(NtfsAttributeList, TheEntryCountIsBounded) {
    // The shortest entries a list can hold, one more than the walk takes.
    std::vector<std::uint8_t> bytes((Layout::kMaxEntries + 1) * Layout::kMinLength, 0);
    // Every entry is type 0x80 with the shortest legal length and no name, so only the count limit
    // can stop the walk.
    for (std::size_t at = 0; at < bytes.size(); at += Layout::kMinLength) {
        putLe(bytes, at + Layout::kType, 0x80, 4);
        putLe(bytes, at + Layout::kLength, Layout::kMinLength, 2);
    }
    NtfsAttributeList list = decodeAttributeList(bytes.data(), bytes.size());
    EXPECT_EQ(list.entries.size(), Layout::kMaxEntries);
    EXPECT_EQ(list.end, End::EntryLimit);
}

} // namespace
} // namespace imagrex
