/*
 * Tests the ext decoders for superblocks, inodes, group descriptors, extent nodes and directory
 * blocks against little-endian byte buffers built by hand. put16 and put32 write fields at the
 * offsets named by ExtSuper, ExtInodeField, ExtGroup and ExtExtent. validSuperblock gives one
 * consistent 64bit volume, and each refusal case changes a single field of it. Each decoder
 * returns a value that tests as a bool and carries reason() text, and the tests match substrings
 * of that text. names() wraps parseExtDirectoryBlock and turns each reported entry into
 * "name:inode", with a leading "*" for deleted entries.
 */
#include "fs/ext/ExtStructures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace imagrex::test {
namespace {

// Writes the low byte first (little-endian), so 0x81A4 is stored as A4 then 81.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    // Byte i takes bits 8i to 8i+7, so 70000 (0x00011170) is stored as 70 11 01 00.
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

TEST(ExtStructures, PermissionLettersFollowTheModeBitsInOrder) {
    struct Case {
        std::uint16_t mode;
        const char* text;
    };
    // Letters follow the low nine bits from bit 0 upward. 0x81A4 has bits 2, 5, 7 and 8 set, which
    // gives OR, GR, UW and UR in that order. Bits 9 to 11 (0xE00) and the type bits above them add
    // nothing.
    const Case cases[] = {
        {0x81A4, "-OR-GR-UW-UR"},                         // rw-r--r--
        {0x41ED, "-OE-OR-GE-GR-UE-UW-UR"},                // rwxr-xr-x folder
        {0x81FF, "-OE-OW-OR-GE-GW-GR-UE-UW-UR"},          // rwxrwxrwx
        {0x8000, ""},                                     // no permission at all
        {0x8001, "-OE"},
        {0x8100, "-UR"},
        {0x8E00, ""},                                     // setuid, setgid, sticky: no letters
    };
    // On failure the mode is printed in hex to identify the case.
    for (const Case& c : cases) EXPECT_EQ(extPermissionText(c.mode), c.text) << std::hex << c.mode;
}

// A superblock of a 64bit ext4 volume: 4 KiB blocks, 32768 blocks per group.
std::vector<std::uint8_t> validSuperblock() {
    // Fields that are not set stay zero. That includes the first data block and the high half of
    // the block count.
    std::vector<std::uint8_t> sb(1024, 0);
    put32(sb, ExtSuper::kInodesCount, 16384);
    put32(sb, ExtSuper::kBlocksCountLo, 70000);
    // A block size of 1024 << 2 = 4096 bytes.
    put32(sb, ExtSuper::kLogBlockSize, 2);
    put32(sb, ExtSuper::kBlocksPerGroup, 32768);
    put32(sb, ExtSuper::kInodesPerGroup, 8192);
    put16(sb, ExtSuper::kMagic, ExtSuper::kMagicValue);
    put32(sb, ExtSuper::kRevision, 1);
    put32(sb, ExtSuper::kFirstInode, 11);
    put16(sb, ExtSuper::kInodeSize, 256);
    // With the 64bit feature set, the decoder also reads kBlocksCountHi, as the next test shows.
    put32(sb, ExtSuper::kFeatureIncompat, ExtSuper::kIncompatFileType | ExtSuper::kIncompat64Bit);
    put16(sb, ExtSuper::kDescSize, 64);
    return sb;
}

TEST(ExtStructures, SuperblockGeometryWithAPartialLastGroup) {
    std::vector<std::uint8_t> bytes = validSuperblock();
    // 70000 / 32768 rounds up: 65536 blocks fill two groups and the remaining 4464 form a third.
    auto sb = decodeExtSuperblock(ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->blockSize, 4096u);
    EXPECT_EQ(sb->groupCount, 3u); // 70000 blocks: two whole groups and a partial one
    EXPECT_EQ(sb->descSize, 64u);
    EXPECT_EQ(sb->inodeSize, 256u);
    EXPECT_EQ(sb->inodesCount, 16384u);
    EXPECT_TRUE(sb->hasFileType());

    // The high half of the block count, with the 64bit feature only.
    put32(bytes, ExtSuper::kBlocksCountHi, 1);
    // High half 1 over low half 70000 gives 2^32 + 70000 blocks.
    EXPECT_EQ(decodeExtSuperblock(ByteView(bytes.data(), bytes.size()))->blocksCount, (std::uint64_t(1) << 32) + 70000);
    // Revision 0: inodes of 128 bytes whatever the field says.
    bytes = validSuperblock();
    put32(bytes, ExtSuper::kRevision, 0);
    // At revision 1 a zero inode size would be refused as below 128. Revision 0 does not read the
    // field.
    put16(bytes, ExtSuper::kInodeSize, 0);
    EXPECT_EQ(decodeExtSuperblock(ByteView(bytes.data(), bytes.size()))->inodeSize, 128u);
}

TEST(ExtStructures, SuperblocksWithImpossibleGeometryAreRefused) {
    struct Case {
        const char* what;
        std::size_t offset;
        int width;
        std::uint32_t value;
        const char* reason; // part of the refusal's reason
    };
    // width selects a 16-bit or 32-bit write at offset. reason must appear somewhere in the
    // refusal text, not match it whole.
    const Case cases[] = {
        {"magic", ExtSuper::kMagic, 2, 0xEF54, "bad magic 0xef54"},
        {"block size past 64 KiB", ExtSuper::kLogBlockSize, 4, 7, "block size 1024 << 7 is past 64 KiB"},
        {"no blocks per group", ExtSuper::kBlocksPerGroup, 4, 0, "no blocks per group"},
        {"more blocks per group than a bitmap holds", ExtSuper::kBlocksPerGroup, 4, 32769, "blocks per group 32769"},
        {"no inodes per group", ExtSuper::kInodesPerGroup, 4, 0, "no inodes per group"},
        {"more inodes per group than a bitmap holds", ExtSuper::kInodesPerGroup, 4, 32769, "inodes per group 32769"},
        {"no inodes", ExtSuper::kInodesCount, 4, 0, "inode count 0"},
        {"inode size not a power of two", ExtSuper::kInodeSize, 2, 200, "inode size 200"},
        {"inode size below 128", ExtSuper::kInodeSize, 2, 64, "inode size 64"},
        {"inode size past the block", ExtSuper::kInodeSize, 2, 8192, "inode size 8192"},
        {"descriptor size below 32", ExtSuper::kDescSize, 2, 16, "group descriptor size 16"},
        {"descriptor size not a power of two", ExtSuper::kDescSize, 2, 48, "group descriptor size 48"},
        {"descriptor size past 1024", ExtSuper::kDescSize, 2, 2048, "group descriptor size 2048"},
        {"first data block past 1", ExtSuper::kFirstDataBlock, 4, 2, "first data block 2 is past 1"},
        {"no blocks", ExtSuper::kBlocksCountLo, 4, 0, "block count 0 leaves no block"},
        // 2^64 - 1 blocks: more groups than descriptors can describe, not a sum that wraps to none.
        {"a block count near 2^64", ExtSuper::kBlocksCountHi, 4, 0xFFFFFFFF, "groups take more descriptors"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = validSuperblock();
        // The low half is also set to all ones, so together with the high half the count is 2^64 -
        // 1.
        if (c.offset == ExtSuper::kBlocksCountHi) put32(bytes, ExtSuper::kBlocksCountLo, 0xFFFFFFFF);
        if (c.width == 2) put16(bytes, c.offset, std::uint16_t(c.value));
        else put32(bytes, c.offset, c.value);
        auto sb = decodeExtSuperblock(ByteView(bytes.data(), bytes.size()));
        EXPECT_FALSE(sb) << c.what;
        EXPECT_NE(sb.reason().find(c.reason), std::string_view::npos) << c.what << ": " << sb.reason();
    }
    // Only 1000 of the superblock's 1024 bytes are offered, which is short enough to be refused.
    EXPECT_NE(decodeExtSuperblock(ByteView(validSuperblock().data(), 1000)).reason().find("cut short"), std::string_view::npos);
}

TEST(ExtStructures, InodesOfUnusedOrShortSlotsAreRefused) {
    // Mode 0x81A4 is a regular file with rw-r--r--. With one link this slot is accepted as the
    // baseline.
    std::vector<std::uint8_t> inode(256, 0);
    put16(inode, ExtInodeField::kMode, 0x81A4);
    put16(inode, ExtInodeField::kLinksCount, 1);
    ASSERT_TRUE(decodeExtInode(ByteView(inode.data(), inode.size()), false));
    struct Case {
        const char* what;
        std::size_t size;
        std::uint16_t mode;
        const char* reason;
    } cases[] = {
        {"a slot never used", 256, 0, "mode 0"},
        {"fewer than 128 bytes", 100, 0x81A4, "inode cut short: 100 of 128 bytes"},
    };
    for (const Case& c : cases) {
        // The vector keeps all 256 bytes; c.size only shortens the view. The second case restores
        // mode 0x81A4, so its length alone causes the refusal.
        put16(inode, ExtInodeField::kMode, c.mode);
        auto decoded = decodeExtInode(ByteView(inode.data(), c.size), false);
        EXPECT_FALSE(decoded) << c.what;
        EXPECT_NE(decoded.reason().find(c.reason), std::string_view::npos) << c.what << ": " << decoded.reason();
    }
}

TEST(ExtStructures, GroupDescriptorsOf64BytesCarryTheHighHalves) {
    std::vector<std::uint8_t> gd(64, 0);
    put32(gd, ExtGroup::kInodeTableLo, 0x1234);
    put32(gd, ExtGroup::kInodeTableHi, 0x2);
    put16(gd, ExtGroup::kItableUnusedLo, 5);
    // A 64-byte descriptor joins the halves: 0x2 << 32 | 0x1234 = 0x200001234.
    EXPECT_EQ(decodeExtGroupDescriptor(ByteView(gd.data(), 64)).inodeTable, 0x200001234u);
    // A 32-byte view ends before the high halves, so only the low 0x1234 remains.
    EXPECT_EQ(decodeExtGroupDescriptor(ByteView(gd.data(), 32)).inodeTable, 0x1234u);
    EXPECT_EQ(decodeExtGroupDescriptor(ByteView(gd.data(), 64)).itableUnused, 5u);
}

TEST(ExtStructures, ExtentNodesOfLeavesAndIndexes) {
    // 60 bytes hold a 12-byte header and four 12-byte entries. Offset 2 holds the entry count (2),
    // offset 4 the maximum (4), and depth at 6 stays 0, which means leaves.
    std::vector<std::uint8_t> node(60, 0);
    put16(node, 0, ExtExtent::kMagic);
    put16(node, 2, 2);
    put16(node, 4, 4);
    // A leaf of 3 blocks at logical 0 from block 1000; an uninitialised one
    // of 5 blocks at logical 10 from a block past 2^32.
    put32(node, 12, 0);
    // The first entry spans bytes 12 to 23: logical block at 12, length at 16, high start at 18
    // (zero), low start at 20.
    put16(node, 16, 3);
    put32(node, 20, 1000);
    put32(node, 24, 10);
    // A length above 32768 marks the extent uninitialised, and 32773 - 32768 = 5 blocks.
    put16(node, 28, 32768 + 5);
    // The high start of the second entry is 1 and its low start at 32 is 7, so physical = 2^32 + 7
    // = 0x100000007.
    put16(node, 30, 0x1);
    put32(node, 32, 7);
    auto leaves = decodeExtExtentNode(ByteView(node.data(), node.size()));
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->leaves.size(), 2u);
    EXPECT_EQ(leaves->leaves[0].physical, 1000u);
    EXPECT_EQ(leaves->leaves[0].length, 3u);
    EXPECT_FALSE(leaves->leaves[0].uninitialised);
    EXPECT_EQ(leaves->leaves[1].physical, 0x100000007u);
    EXPECT_EQ(leaves->leaves[1].length, 5u);
    EXPECT_TRUE(leaves->leaves[1].uninitialised);

    put16(node, 6, 1); // depth 1: the same bytes are index entries
    auto index = decodeExtExtentNode(ByteView(node.data(), node.size()));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->indexes.size(), 2u);
    // As an index entry, leaf_lo reads bytes 16 to 19, which hold the length 3 and a zero high
    // start. leaf_hi reads the 1000 at 20.
    EXPECT_EQ(index->indexes[0].child, (std::uint64_t(1000) << 32) | 3); // leaf_lo at 4, leaf_hi at 8

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint16_t value;
        std::size_t size;
        const char* reason;
    } refused[] = {
        {"depth past 5", 6, 6, 60, "extent tree depth 6 is past 5"},
        {"more entries than the bytes hold", 2, 5, 60, "5 extent entries where 4 fit"},
        {"magic", 0, 0xF30B, 60, "bad extent magic 0xf30b"},
        {"no whole header", 0, ExtExtent::kMagic, 11, "extent node cut short"},
    };
    for (const Case& c : refused) {
        std::vector<std::uint8_t> bytes = node;
        // node was left at depth 1 above, so the copy is reset to a leaf before its one field is
        // changed. Count 5 exceeds the maximum of 4, and 11 bytes fall short of the 12-byte
        // header.
        put16(bytes, 6, 0);
        put16(bytes, c.offset, c.value);
        auto decoded = decodeExtExtentNode(ByteView(bytes.data(), c.size));
        EXPECT_FALSE(decoded) << c.what;
        EXPECT_NE(decoded.reason().find(c.reason), std::string_view::npos) << c.what << ": " << decoded.reason();
    }
}

// A directory entry with a file type: inode, record length, name.
void putEntry(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t inode, std::uint16_t recordLength,
              const std::string& name, std::uint8_t type = 1) {
    // Record layout: inode at 0, record length at 4, name length at 6, file type at 7, name from
    // 8.
    put32(block, at, inode);
    put16(block, at + 4, recordLength);
    block[at + 6] = std::uint8_t(name.size());
    block[at + 7] = type;
    std::memcpy(block.data() + at + 8, name.data(), name.size());
}

std::vector<std::string> names(const std::vector<std::uint8_t>& block, bool* whole = nullptr, bool slack = true,
                               std::string* why = nullptr) {
    std::vector<std::string> found;
    // The 1000 is the inode bound that the leftover with inode 5000 below exceeds. The callback
    // runs once per entry found, live or deleted.
    Verdict ok = parseExtDirectoryBlock(ByteView(block.data(), block.size()), true, 1000, slack, [&](const ExtDirEntry& e) {
        found.push_back((e.deleted ? "*" : "") + e.name + ":" + std::to_string(e.inode));
    });
    // The Verdict is false when a damaged record stopped the parse, and reason() then explains
    // why.
    if (whole) *whole = bool(ok);
    if (why) *why = std::string(ok.reason());
    return found;
}

TEST(ExtStructures, DirectoryBlocksGiveLiveNamesAndTheDeletedOnesInTheSlack) {
    std::vector<std::uint8_t> block(4096, 0);
    putEntry(block, 0, 2, 12, ".", 2);
    putEntry(block, 12, 2, 12, "..", 2);
    // "gone.txt" was deleted: its record was added to "kept".
    putEntry(block, 24, 20, 36, "kept");
    putEntry(block, 36, 21, 24, "gone.txt");
    putEntry(block, 60, 22, 4036, "last");
    bool whole = false;
    EXPECT_EQ(names(block, &whole), (std::vector<std::string>{".:2", "..:2", "kept:20", "*gone.txt:21", "last:22"}));
    EXPECT_TRUE(whole);
    // In an htree root block the slack holds the index, not names.
    EXPECT_EQ(names(block, nullptr, false), (std::vector<std::string>{".:2", "..:2", "kept:20", "last:22"}));

    // Implausible leftovers are not names: an inode past the volume's, a NUL in the name.
    putEntry(block, 36, 5000, 24, "gone.txt");
    // With the leftover dropped, only the four live names remain.
    EXPECT_EQ(names(block).size(), 4u);
    putEntry(block, 36, 21, 24, std::string("a\0b", 3));
    EXPECT_EQ(names(block).size(), 4u);
}

TEST(ExtStructures, ADamagedRecordEndsTheBlockAndIndexBlocksHoldNoNames) {
    struct Case {
        const char* what;
        std::uint16_t recordLength;
        std::uint8_t nameLength;
        const char* reason;
    };
    const Case cases[] = {
        {"record length 0", 0, 4, "record at 12 of 0 bytes, shorter than its 8 fixed bytes"},
        {"record length not a multiple of 4", 14, 4, "record length 14 at 12 is not a multiple of 4"},
        {"record past the block", 4096, 4, "record of 4096 bytes at 12 runs past the block's 4096 bytes"},
        {"name longer than the record", 12, 9, "name of 9 bytes runs past its record of 12 bytes at 12"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> block(4096, 0);
        putEntry(block, 0, 11, 12, "one");
        putEntry(block, 12, 12, c.recordLength, "two");
        // Byte 18 is the name length of the record at 12 (12 + 6), so each case can set it on its
        // own. Length 14 is not a multiple of 4, 12 + 4096 runs past 4096, and 8 + 9 bytes exceed
        // a 12-byte record.
        block[18] = c.nameLength;
        putEntry(block, 24, 13, 4072, "three"); // never reached
        bool whole = true;
        std::string why;
        EXPECT_EQ(names(block, &whole, true, &why), (std::vector<std::string>{"one:11"})) << c.what;
        EXPECT_FALSE(whole) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
    }
    // An htree index node: one empty record over the whole block, then hashes.
    std::vector<std::uint8_t> node(4096, 0);
    // Inode 0 with a record covering the whole block: the entry written at 16 lies inside it, yet
    // yields no name even with slack scanning on.
    put16(node, 4, 4096);
    putEntry(node, 16, 30, 12, "hash"); // bytes that would look like a name
    EXPECT_TRUE(names(node).empty());
}

TEST(ExtStructures, NamesAreUtf8WithInvalidBytesReplaced) {
    const std::string good = "Ünïcödé 日本 😀";
    EXPECT_EQ(extNameText(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()), good);
    const std::uint8_t latin1[] = {'c', 0xE9, '.', 't'};
    // 0xE9 alone is no valid UTF-8, so it becomes U+FFFD (EF BF BD) while the ASCII around it
    // stays.
    EXPECT_EQ(extNameText(latin1, 4), "c\xEF\xBF\xBD.t");
    const std::uint8_t overlong[] = {0xC0, 0xAF};
    // An overlong two-byte form is refused, and each of its bytes becomes its own U+FFFD.
    EXPECT_EQ(extNameText(overlong, 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace imagrex::test
