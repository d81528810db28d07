/*
 * Unit-tests the HFS+ on-disk parsers on hand-built byte buffers: catalog leaf records, B-tree
 * node record tables, decmpfs headers and compressed chunks, resource-fork block tables and B-tree
 * header nodes. Each test first builds a valid structure with the big-endian helper and checks
 * that it parses. It then applies one damage per case to a fresh copy and checks that the parser
 * refuses it with a reason containing the expected text.
 */
#include "fs/hfsplus/Decmpfs.h"
#include "fs/hfsplus/HfsBTree.h"
#include "fs/hfsplus/HfsCatalogRecord.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

namespace imagrex::test {
namespace {

// Writes v as width bytes, most significant first; putBe(b, 0, 256, 4) stores 00 00 01 00. The
// caller must size b first.
void putBe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

// A catalog leaf record: key (parent, name) and a file or folder body.
std::vector<std::uint8_t> catalogRecord(std::uint32_t parent, const std::u16string& name, std::uint16_t type,
                                        std::uint32_t id) {
    // The key is 8 bytes of fixed fields plus two bytes per UTF-16 unit. The body is 88 bytes for
    // a folder (type 1) and 248 for a file.
    std::vector<std::uint8_t> r(8 + name.size() * 2 + (type == 1 ? 88 : 248), 0);
    // The key length excludes its own 2 bytes: parent ID 4, name length 2, then the name, so
    // "Abcd" gives 14.
    putBe(r, 0, 6 + name.size() * 2, 2);
    putBe(r, 2, parent, 4);
    putBe(r, 6, name.size(), 2);
    for (std::size_t i = 0; i < name.size(); ++i) putBe(r, 8 + 2 * i, name[i], 2);
    const std::size_t body = 8 + name.size() * 2;
    // Body fields: the type at 0, the CNID at 8 and the file mode at 42.
    putBe(r, body, type, 2);
    putBe(r, body + 8, id, 4);
    // Octal 0100644: a regular file with mode 644.
    putBe(r, body + 42, 0100644, 2);
    return r;
}

TEST(HfsPlusStructures, CatalogRecordsAreTakenOnlyWhenEveryFieldFits) {
    // The name is A followed by a combining diaeresis, a decomposed form.
    auto ok = catalogRecord(2, u"A\u0308bc", 2, 40);
    auto parsed = parseHfsCatalogRecord(ByteView(ok.data(), ok.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "\xC3\x84" "bc"); // composed: U+00C4
    EXPECT_EQ(parsed->cnid, 40u);
    EXPECT_EQ(parsed->parentId, 2u);
    EXPECT_EQ(hfsPermissionText(parsed->fileMode), "-Owner:W-Owner:R-OR-GR");

    // Each case breaks one field of a valid "Abcd" file record, whose 14-byte key puts the type at
    // 16 and the CNID at 24. A name length of 5 needs 6 + 10 = 16 key bytes against 14, and
    // resizing to 17 leaves one byte of the 2-byte type.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* reason;
    } cases[] = {
        {"no name", [](auto& r) { putBe(r, 6, 0, 2); }, "name length 0"},
        {"a name of 256 units", [](auto& r) { putBe(r, 6, 256, 2); }, "name length past 255 units"},
        {"a name longer than its key", [](auto& r) { putBe(r, 6, 5, 2); }, "name runs past its key"},
        {"a key shorter than its fields", [](auto& r) { putBe(r, 0, 4, 2); }, "key length below the key's 6 fixed bytes"},
        {"a key past the record", [](auto& r) { putBe(r, 0, 0xFFFF, 2); }, "key runs past the record"},
        {"a thread record", [](auto& r) { putBe(r, 16, 3, 2); }, "record type 3 is not a folder (1) or file (2) record"},
        {"ID 0", [](auto& r) { putBe(r, 16 + 8, 0, 4); }, "catalog node ID 0"},
        {"a body cut short", [](auto& r) { r.resize(r.size() - 1); }, "file record body of 247 bytes where 248 are needed"},
        {"a folder body cut short", [](auto& r) { putBe(r, 16, 1, 2), r.resize(16 + 80); }, "folder record body of 80 bytes"},
        {"no type after the key", [](auto& r) { r.resize(17); }, "record cut short before its type"},
        {"no name length", [](auto& r) { r.resize(7); }, "record cut short before its name length"},
        {"no key length", [](auto& r) { r.resize(1); }, "record cut short before its key length"},
    };
    for (const Case& c : cases) {
        // A fresh record per case, so only one damage is applied at a time.
        auto r = catalogRecord(2, u"Abcd", 2, 40);
        c.damage(r);
        auto parsed = parseHfsCatalogRecord(ByteView(r.data(), r.size()));
        EXPECT_FALSE(parsed) << c.what;
        // Only a substring of the reason is matched, so the reasons may carry more detail.
        EXPECT_NE(parsed.reason().find(c.reason), std::string_view::npos) << c.what << ": " << parsed.reason();
    }
    // Fork data that ends exactly at the buffer's end is accepted; one byte later it runs past.
    EXPECT_TRUE(readHfsFork(ByteView(ok.data(), ok.size()), ok.size() - kHfsForkSize));
    EXPECT_NE(readHfsFork(ByteView(ok.data(), ok.size()), ok.size() - kHfsForkSize + 1).reason().find("fork data at"),
              std::string_view::npos);
    // With every permission bit set, all nine flags appear.
    EXPECT_EQ(hfsPermissionText(0777), "-Owner:X-Owner:W-Owner:R-OX-OW-OR-GX-GW-GR");
}

TEST(HfsPlusStructures, NodeRecordsStayInsideTheNode) {
    std::vector<std::uint8_t> node(512, 0);
    node[8] = 0xFF;
    // Records start after the 14-byte descriptor. The offset table of four 2-byte entries fills
    // bytes 504 to 511, running backwards from the node's end.
    putBe(node, 10, 4, 2);              // four records
    putBe(node, 510, 14, 2);            // record 0
    putBe(node, 508, 40, 2);            // record 1
    putBe(node, 506, 2, 2);             // inside the descriptor: left out
    putBe(node, 504, 505, 2);           // inside the offset table: left out
    // Offsets 2 and 505 are dropped, leaving two records.
    auto records = hfsNodeRecords(ByteView(node.data(), node.size()));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size(), 26u);  // up to the next record
    // The last kept record runs to the start of the offset table: 504 - 40 = 464 bytes.
    EXPECT_EQ(records[1].size(), 504u - 40u);
    // 300 entries need 600 bytes, more than the 512-byte node, so no record is returned.
    putBe(node, 10, 300, 2);            // a table larger than the node
    EXPECT_TRUE(hfsNodeRecords(ByteView(node.data(), node.size())).empty());
}

std::vector<std::uint8_t> zlibOf(const std::string& text) {
    // compressBound is the largest output zlib may need; compress then shrinks size to the bytes
    // actually used.
    uLongf size = compressBound(text.size());
    std::vector<std::uint8_t> out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

TEST(HfsPlusStructures, DecmpfsChunksUnpackWithinTheirLimit) {
    const std::string text(100000, 'x');
    std::vector<std::uint8_t> z = zlibOf(text);
    std::string got;
    auto sink = [&](const std::uint8_t* b, std::size_t n) { got.append(reinterpret_cast<const char*>(b), n); };
    // The limit passed is the expected unpacked size; the sink receives the output in pieces.
    DecmpfsInflated whole = inflateDecmpfsChunk(ByteView(z.data(), z.size()), text.size(), sink);
    EXPECT_TRUE(whole.whole);
    EXPECT_EQ(got, text);

    got.clear();
    // With a 1000-byte limit the chunk is not whole, and at most the limit reaches the sink.
    EXPECT_FALSE(inflateDecmpfsChunk(ByteView(z.data(), z.size()), 1000, sink).whole) << "more than the limit";
    EXPECT_LE(got.size(), 1000u);
    got.clear();
    // Half of the compressed stream cannot finish inflating.
    EXPECT_FALSE(inflateDecmpfsChunk(ByteView(z.data(), z.size() / 2), text.size(), sink).whole) << "cut off";
    // A chunk that starts with 0xFF is passed through as stored: the bytes after it reach the sink
    // unchanged.
    const std::vector<std::uint8_t> stored = {0xFF, 'a', 'b', 'c'};
    got.clear();
    DecmpfsInflated raw = inflateDecmpfsChunk(ByteView(stored.data(), stored.size()), 3, sink);
    EXPECT_TRUE(raw.whole);
    EXPECT_EQ(got, "abc");

    // Magic "fpmc", then the type and the size as little-endian values: 03 00 00 00 is 3, and 10
    // 27 00 00 00 00 00 00 is 0x2710 = 10000.
    std::vector<std::uint8_t> header = {'f', 'p', 'm', 'c', 3, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
    auto h = readDecmpfsHeader(ByteView(header.data(), header.size()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, 3u);
    EXPECT_EQ(h->size, 10000u);
    // The header needs all 16 bytes.
    EXPECT_EQ(readDecmpfsHeader(ByteView(header.data(), 15)).reason(), "header cut short: 15 of 16 bytes");
    header[0] = 'x';
    EXPECT_EQ(readDecmpfsHeader(ByteView(header.data(), header.size())).reason(), "no fpmc magic");
}

TEST(HfsPlusStructures, DecmpfsBlockTablesMustFitTheirFork) {
    // Resource data at 256: its length, then two blocks for 70,000 bytes.
    std::vector<std::uint8_t> fork(400, 0);
    // The first 4 bytes, big-endian, give where the resource data starts (256). A 4-byte length
    // follows it, then the little-endian block table at 260.
    putBe(fork, 0, 256, 4);
    fork[260] = 2;                                        // block count (LE)
    fork[264] = 20, fork[268] = 10;                       // block 0: 20, 10 bytes
    fork[272] = 30, fork[276] = 10;                       // block 1: 30, 10 bytes
    auto read = [&](std::uint64_t at, std::uint8_t* b, std::size_t n) {
        if (at > fork.size() || n > fork.size() - at) return false;
        std::copy(fork.begin() + at, fork.begin() + at + n, b);
        return true;
    };
    // Blocks cover 64 KiB each, so 70000 bytes need 2 and 200000 need 4, as the first case's
    // reason shows.
    auto blocks = readDecmpfsBlockTable(read, fork.size(), 70000);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    // Block offsets count from 260, where the table starts, so block 1 lies at 260 + 30.
    EXPECT_EQ((*blocks)[1].offset, 260u + 30u);
    // The table start 0xFFFFFFF0 + 4 = 4294967284 is past the 400-byte fork. 20 entries of 8 bytes
    // end at 264 + 160 = 424, past 400. A 259-byte fork ends before the count at 260.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::uint64_t forkBytes, fileSize;
        const char* reason;
    } cases[] = {
        {"a count that does not match the size", [](auto&) {}, 400, 200000, "block count 2 where a file of 200000 bytes needs 4"},
        {"a block past the fork", [](auto& f) { f[276] = 0xFF, f[277] = 0xFF; }, 400, 70000,
         "block 1 of 65535 bytes at 290 runs past the resource fork's 400 bytes"},
        {"a table past the fork", [](auto& f) { putBe(f, 0, 0xFFFFFFF0, 4); }, 400, 70000, "block table at 4294967284 lies past"},
        {"more blocks than the fork holds", [](auto& f) { f[260] = 20; }, 400, 20 * 65536, "a table of 20 blocks runs past"},
        {"a fork shorter than its header", [](auto&) {}, 259, 70000, "resource fork of 259 bytes"},
        {"a fork that cannot be read", [](auto& f) { f.clear(); }, 400, 70000, "the resource fork's header cannot be read"},
    };
    // Each case starts from the valid fork, and the read lambda sees the damaged copy.
    const std::vector<std::uint8_t> valid = fork;
    for (const Case& c : cases) {
        fork = valid;
        c.damage(fork);
        // The fork size passed may differ from the buffer's size, as in the 259-byte case.
        auto refused = readDecmpfsBlockTable(read, c.forkBytes, c.fileSize);
        EXPECT_FALSE(refused) << c.what;
        EXPECT_NE(refused.reason().find(c.reason), std::string_view::npos) << c.what << ": " << refused.reason();
    }
}

TEST(HfsPlusStructures, BTreeHeadersSayWhyTheyAreRefused) {
    // A header node of 4 KiB nodes in a file of ten nodes.
    std::vector<std::uint8_t> file(40960, 0);
    // Only the header node's kind, node size and total node count are set; the other fields stay
    // zero.
    file[HfsNode::kKind] = std::uint8_t(HfsNode::kHeader);
    putBe(file, HfsNode::kNodeSize, 4096, 2);
    putBe(file, HfsNode::kTotalNodes, 10, 4);
    // A read fails when any byte lies past the buffer, not only its start.
    auto reader = [&](std::uint64_t at, std::uint8_t* b, std::size_t n) {
        if (at > file.size() || n > file.size() - at) return false;
        std::copy(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + n), b);
        return true;
    };
    HfsBTree tree;
    // The file length is passed separately, so the cases can claim a file shorter than the buffer.
    ASSERT_TRUE(tree.readHeader(reader, file.size()));
    EXPECT_EQ(tree.totalNodes, 10u);

    // Kind 0xFF reads back as -1, so the kind is read as signed. Node sizes of 1000 and 256 are
    // both refused, a 511-byte file cannot hold the header node, and 4000 bytes hold no whole
    // 4096-byte node.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::uint64_t fileBytes;
        const char* reason;
    } cases[] = {
        {"a leaf node first", [](auto& f) { f[HfsNode::kKind] = 0xFF; }, 40960, "node 0 is of kind -1, not a header node (1)"},
        {"node size 1000", [](auto& f) { putBe(f, HfsNode::kNodeSize, 1000, 2); }, 40960, "node size 1000 is not a power of two"},
        {"node size 256", [](auto& f) { putBe(f, HfsNode::kNodeSize, 256, 2); }, 40960, "node size 256"},
        {"a file shorter than its header node", [](auto&) {}, 511, "B-tree file of 511 bytes"},
        {"a file shorter than one node", [](auto&) {}, 4000, "no whole node of 4096 bytes in a file of 4000 bytes"},
        {"a header that cannot be read", [](auto& f) { f.resize(100); }, 40960, "the header node cannot be read"},
    };
    const std::vector<std::uint8_t> valid = file;
    for (const Case& c : cases) {
        file = valid;
        c.damage(file);
        // A fresh tree per case, so no header from an earlier case remains.
        HfsBTree damaged;
        Verdict v = damaged.readHeader(reader, c.fileBytes);
        EXPECT_FALSE(v) << c.what;
        EXPECT_NE(v.reason().find(c.reason), std::string_view::npos) << c.what << ": " << v.reason();
    }
}

} // namespace
} // namespace imagrex::test
