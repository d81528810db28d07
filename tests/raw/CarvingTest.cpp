/*
 * Tests the carving side: turning editor fields into fixed-size signature records and back,
 * loading definition files whose identifiers continue across files, and the myJpg engine scanning
 * small volumes. MemoryVolume writes bytes held in memory out as a fixed VHD in a temporary folder
 * and opens it, so the engine reads them through the normal image reader. The scan tests plant
 * signatures at chosen offsets, set the engine's signatures and volume size, run scanVolume, then
 * compare each find's start, size and name. CarvedView wraps a second engine, and is used to check
 * the bytes written back and how a stop in the middle of a file is reported.
 */
#include "TestSupport.h"

#include "core/ProgressSink.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "raw/CarvedView.h"
#include "raw/SignatureFile.h"
#include "raw/SignatureRecord.h"
#include "raw/myJpg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <fstream>

namespace imagrex::test {
namespace {

// Turns int literals into bytes, keeping the low eight bits of each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// The test reads each field back at its fixed offset in the record. The typed extension jpeg1 is
// stored as its first four characters, while byte 12 keeps the typed length 5.
TEST(SignatureRecords, TheEditorsFieldsBecomeA173ByteRecord) {
    SignatureFields f;
    f.extension = "jpeg1";
    f.startSignature = "0xFF,0xD8,ff";
    f.endSignature = "0xFF, 0xD9";
    f.sizeFieldOffset = "0";
    f.startSignatureOffset = "300";
    f.approxSize = "2097152";
    f.category = "Pictures";
    // The second argument is the record's byte position in its file. 3 × kBytes makes it the
    // fourth record, so its index byte at 35 reads 3.
    RecordOrRefusal made = recordFromFields(f, 3 * SignatureRecord::kBytes);
    ASSERT_TRUE(made.record) << made.refusal;
    const auto raw = made.record->encode();
    ASSERT_EQ(raw.size(), 173u);
    // UTF-16LE "jpeg", the five characters typed, the signatures and their lengths.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 10), bytes({'j', 0, 'p', 0, 'e', 0, 'g', 0, 0, 0}));
    // 300 is 0x12C, stored little-endian as 0x2C then 0x01.
    EXPECT_EQ(raw[10] | raw[11] << 8, 300);
    EXPECT_EQ(raw[12], 5);
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 13, raw.begin() + 16), bytes({0xFF, 0xD8, 0xFF}));
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 23, raw.begin() + 25), bytes({0xFF, 0xD9}));
    EXPECT_EQ(raw[33], 3);
    EXPECT_EQ(raw[34], 2);
    EXPECT_EQ(raw[35], 3) << "the record's place in its file";
    // raw[33] and raw[34] hold the start and end lengths, 3 and 2. The start field runs from 13 up
    // to the end field at 23, which leaves room for ten bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 36, raw.begin() + 40), bytes({0xFF, 0xFF, 0xFF, 0xFF})) << "0: no size field";
    // 2097152 is 0x200000, read back from three little-endian bytes starting at 53.
    EXPECT_EQ(raw[53] | raw[54] << 8 | raw[55] << 16, 0x200000);
    // The category is UTF-16LE from byte 69. Pictures fills eight characters, so its terminator
    // falls at 69 + 16 = 85.
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 69, raw.begin() + 73), bytes({'P', 0, 'i', 0}));
    EXPECT_EQ(raw[69 + 16], 0) << "zero-terminated";

    const SignatureRecord back = SignatureRecord::decode(raw.data());
    // Decoding and then encoding again gives the same 173 bytes.
    EXPECT_EQ(back.encode(), raw);

    struct Refused {
        const char* extension;
        const char* start;
        const char* sizeLength;
        const char* message;
    } refused[] = {
        {"", "0x50,0x4B", "", kExtensionMissing},
        {"zip", "", "", kSignatureMissing},
        {"zip", "1,2,3,4,5,6,7,8,9,10,11", "", kSignatureTooLong},
        // A record the loader would refuse, and with it the whole file.
        {"bmp", "42,4D", "9", kSizeFieldTooLong},
    };
    // Each set of fields gives no record and its own message. The eleven-byte start passes the
    // ten-byte field, and the nine-byte size field passes the eight accepted at the end of this
    // test.
    for (const Refused& r : refused) {
        SignatureFields fields;
        fields.extension = r.extension;
        fields.startSignature = r.start;
        fields.sizeFieldOffset = "2";
        fields.sizeFieldLength = r.sizeLength;
        EXPECT_EQ(recordFromFields(fields, 0).refusal, r.message) << r.extension << " " << r.start;
    }
    SignatureFields longest;
    longest.extension = "bmp", longest.startSignature = "42,4D", longest.sizeFieldOffset = "2", longest.sizeFieldLength = "8";
    EXPECT_TRUE(recordFromFields(longest, 0).record);
    // Hex is read with or without 0x. The unreadable zz gives 0, and 0x1FF keeps its low byte, FF.
    EXPECT_EQ(parseSignatureText("0x89,0x50,4E,47,zz,0x1FF"), bytes({0x89, 0x50, 0x4E, 0x47, 0x00, 0xFF}));
}

// A definitions file of records made from the editor's fields.
std::string definitionsFile(const TempDir& dir, const char* name, const std::vector<SignatureFields>& records) {
    const std::string path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Each record is made at position i × kBytes, so its index byte counts up from 0 the way
        // the loader expects.
        const auto raw = recordFromFields(records[i], i * SignatureRecord::kBytes).record->encode();
        out.write(reinterpret_cast<const char*>(raw.data()), raw.size());
    }
    return path;
}

// The defaults get identifiers from 0. The user file continues from the count the first load
// returned, so the twelve jpg entries are 0–11 and the three png entries are 12–14.
TEST(SignatureRecords, FilesLoadWithIdentifiersAcrossFilesAndBadOnesAreRefused) {
    TempDir dir;
    SignatureFields jpg, png;
    jpg.extension = "jpg", jpg.startSignature = "FF,D8,FF", jpg.endSignature = "FF,D9", jpg.category = "Images";
    png.extension = "png", png.startSignature = "89,50,4E,47", png.category = "Images";
    const std::string defaults = definitionsFile(dir, "defaults.txt", std::vector<SignatureFields>(12, jpg));
    const std::string user = definitionsFile(dir, "user.txt", {png, png, png});
    std::vector<SignatureEntry> list;
    SignatureLoad first = loadSignatureFile(defaults, 0, false, list);
    ASSERT_TRUE(first.ok);
    SignatureLoad second = loadSignatureFile(user, std::int64_t(first.loaded), true, list);
    ASSERT_TRUE(second.ok);
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list[0].id, 0);
    EXPECT_EQ(list[11].id, 11);
    EXPECT_EQ(list[12].id, 12);
    EXPECT_EQ(list[14].id, 14);
    EXPECT_EQ(list[14].extension, "png");
    EXPECT_EQ(list[0].end, bytes({0xFF, 0xD9}));

    // 300 records: indexes repeat after 255, and the count comes from the last one's (43).
    const std::string many = definitionsFile(dir, "many.txt", std::vector<SignatureFields>(300, png));
    list.clear();
    // The last record sits at position 299. Its index byte is 299 mod 256 = 43, so the load
    // reports 43 + 1 = 44.
    EXPECT_EQ(loadSignatureFile(many, 0, true, list).loaded, 44u);

    // Refused: missing, empty, shorter than a record, impossible lengths.
    std::ofstream((dir / "short.txt").string()) << "abc";
    std::ofstream((dir / "empty.txt").string());
    auto bad = recordFromFields(png, 0).record->encode();
    bad[40] = 9; // a size field of nine bytes
    std::ofstream((dir / "nine.txt").string(), std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    bad = recordFromFields(png, 0).record->encode();
    bad[33] = 11; // a start signature of eleven bytes
    std::ofstream((dir / "eleven.txt").string(), std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    // Two records whose last one's index counts three.
    auto head = recordFromFields(png, 0).record->encode(), last = recordFromFields(png, 2 * SignatureRecord::kBytes).record->encode();
    std::ofstream cut((dir / "cut.txt").string(), std::ios::binary);
    cut.write(reinterpret_cast<const char*>(head.data()), head.size());
    cut.write(reinterpret_cast<const char*>(last.data()), last.size());
    cut.close();
    // Every refusal leaves the list empty, even for cut.txt, whose two records are each well
    // formed.
    const struct {
        const char* name;
        const char* message;
        SignatureLoadFailure failure;
    } refusals[] = {
        {"missing.txt", kCannotOpenDefinitions, SignatureLoadFailure::CannotOpen},
        {"empty.txt", kInvalidDefinitions, SignatureLoadFailure::NoWholeRecord},
        {"short.txt", kInvalidDefinitions, SignatureLoadFailure::NoWholeRecord},
        {"nine.txt", kInvalidDefinitions, SignatureLoadFailure::ImpossibleRecord},
        {"eleven.txt", kInvalidDefinitions, SignatureLoadFailure::ImpossibleRecord},
        {"cut.txt", kInvalidDefinitions, SignatureLoadFailure::CutShort},
    };
    for (const auto& [name, message, failure] : refusals) {
        list.clear();
        SignatureLoad refused = loadSignatureFile((dir / name).string(), 0, true, list);
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_EQ(refused.message, message) << name;
        EXPECT_EQ(refused.failure, failure) << name;
        EXPECT_TRUE(list.empty()) << name;
    }
    // The failed open keeps the system's error number, ENOENT for a missing file.
    EXPECT_EQ(loadSignatureFile((dir / "missing.txt").string(), 0, true, list).systemError, ENOENT);
    // A default file that is not there is passed over without a word.
    EXPECT_EQ(loadSignatureFile((dir / "missing.txt").string(), 0, false, list).message, "");
}

// A carving engine over a volume held in memory (as a fixed VHD).
class MemoryVolume {
public:
    // The volume is padded to whole 512-byte sectors and a 512-byte VHD footer is appended after
    // it. The footer holds the conectix cookie, the padded size as a big-endian 64-bit number at
    // byte 48, and disk type 2 (fixed) at byte 63. openImage then reads the padded volume as the
    // disk's contents.
    explicit MemoryVolume(std::vector<std::uint8_t> volume) : m_bytes(std::move(volume)) {
        std::vector<std::uint8_t> disk = m_bytes;
        // Rounds up to a multiple of 512, so 1000 bytes become 1024.
        disk.resize((disk.size() + 511) / 512 * 512);
        const std::uint64_t size = disk.size();
        disk.resize(size + 512, 0);
        std::memcpy(disk.data() + size, "conectix", 8);
        for (int i = 0; i < 8; ++i) disk[size + 48 + std::size_t(i)] = std::uint8_t(size >> (8 * (7 - i)));
        disk[size + 63] = 2;
        std::ofstream(path(), std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), std::streamsize(disk.size()));
        m_image = openImage(path());
    }
    std::string path() const { return (m_dir / "volume.vhd").string(); }
    readWriteInterface& reader() { return *m_image.reader; }
    NullProgress& progress() { return m_progress; }

private:
    TempDir m_dir;
    std::vector<std::uint8_t> m_bytes;
    OpenedImage m_image;
    NullProgress m_progress;
};

// The category is set to the extension, so each test signature forms its own category. approx is
// the size given to a find with no end signature, as the one find in the first scan test shows
// with 3000.
SignatureEntry signature(const char* extension, std::vector<std::uint8_t> start, std::vector<std::uint8_t> end = {},
                         std::int64_t approx = 0) {
    SignatureEntry s;
    s.extension = extension;
    s.category = extension;
    s.start = std::move(start);
    s.end = std::move(end);
    s.approxSize = approx;
    return s;
}

// The offset plus the data's length must lie inside the volume.
void put(std::vector<std::uint8_t>& volume, std::size_t at, const std::vector<std::uint8_t>& data) {
    std::memcpy(volume.data() + at, data.data(), data.size());
}

// Starts are matched only at the start of a 512-byte sector. A file runs through the end of the
// end signature that closes it: from 4096 to 5096 + 4 gives 1004. Nested starts close innermost
// first, and finds are listed in the order their ends are met. A find is named after its end
// signature's offset, or after its start when it has none.
TEST(Carving, StartsAndEndsBecomeFilesOfTheRightSize) {
    // 3 MiB of 0x11; files planted at sector starts.
    std::vector<std::uint8_t> volume(3 << 20, 0x11);
    const auto start = bytes({'S', 'T', 'A', 'R'}), end = bytes({'E', 'N', 'D', '!'});
    put(volume, 4096, start);
    put(volume, 4096 + 1000, end);            // ends mid-sector: size 1004
    put(volume, 8192, start);                 // two nested files: the first end closes the later start
    put(volume, 10240, start);
    put(volume, 10240 + 700, end);
    put(volume, 12288 + 3, end);
    put(volume, 20480, start);                // a file smaller than its sector
    put(volume, 20480 + 100, end);
    put(volume, 30000 + 0, bytes({'X', 'Y'})); // not at a sector start: never a start
    put(volume, (1 << 20) - 512, start);      // its end lies in the next chunk, reaching over the chunk's end
    put(volume, (1 << 20) - 2, end);
    put(volume, 2 << 20, bytes({'O', 'N', 'E'})); // a one-byte pattern never matches; this three-byte one does
    MemoryVolume memory(volume);
    myJpg engine(Volume::fromOffset(memory.reader(), 0), memory.progress());
    engine.signatures = {signature("a", start, end), signature("x", bytes({'X'}), {}, 100),
                         signature("one", bytes({'O', 'N', 'E'}), {}, 3000)};
    engine.signatures[1].start = bytes({'X'});
    engine.volumeBytes = std::int64_t(volume.size());
    ASSERT_TRUE(engine.scanVolume());
    struct Expected {
        std::int64_t start, size;
        std::string name;
    } expected[] = {
        {4096, 1004, "5096 .a"}, // named after where its end signature stood
        {10240, 704, "10940 .a"},
        {8192, 12288 + 3 + 4 - 8192, "12291 .a"},
        {20480, 104, "20580 .a"},
        {(1 << 20) - 512, 514, "1048574 .a"},
        {2 << 20, 3000, "2097152 .one"},
    };
    ASSERT_EQ(engine.found.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(engine.found[i].start, expected[i].start) << i;
        EXPECT_EQ(engine.found[i].size, expected[i].size) << i;
        EXPECT_EQ(engine.foundName(i), expected[i].name) << i;
    }
    // Five a files were found, so the count is appended in parentheses.
    EXPECT_EQ(engine.categoryText(0), "a (5)");
    EXPECT_EQ(engine.categoryText(1), "x") << "nothing found: the bare category";
}

// RIFF's size of 100 is read from four bytes at offset 4, and headerSize 8 is added to give 108.
// BIG's size field, at 600, lies past its first sector and already includes the header.
TEST(Carving, SizeFieldsOffsetsWildcardsAndTheVolumesEnd) {
    std::vector<std::uint8_t> volume(6 << 20, 0x22);
    // RIFF: the size counts the bytes after the first eight.
    put(volume, 0, bytes({'R', 'I', 'F', 'F', 100, 0, 0, 0, 'W', 'A'}));
    // A size field beyond the first sector is read from the volume.
    put(volume, 4096, bytes({'B', 'I', 'G'}));
    // Read little-endian, these bytes are 0x00300000 = 3145728.
    put(volume, 4096 + 600, bytes({0x00, 0x00, 0x30, 0x00})); // 3 MiB
    // A start signature 3 bytes into its sector, and one at offset 300 (compared at 44).
    put(volume, (4 << 20) + 3, bytes({'O', 'F', 'F'}));
    put(volume, (4 << 20) + 512 + 44, bytes({'F', 'A', 'R'}));
    // A start near the end: its file stops at the volume's end.
    put(volume, volume.size() - 1024, bytes({'T', 'A', 'I', 'L'}));
    MemoryVolume memory(volume);
    myJpg engine(Volume::fromOffset(memory.reader(), 0), memory.progress());
    // The volume holds 100, 0, 0, 0 where the asterisks stand, and the find at 0 shows that each
    // asterisk matches any byte.
    auto riff = signature("wav", bytes({'R', 'I', 'F', 'F', '*', '*', '*', '*', 'W', 'A'}), {}, 1 << 20);
    riff.sizeFieldOffset = 4, riff.sizeFieldLength = 4, riff.headerSize = 8;
    auto big = signature("big", bytes({'B', 'I', 'G'}), {}, 8 << 20);
    big.sizeFieldOffset = 600, big.sizeFieldLength = 4, big.sizeIncludesHeader = true;
    auto off = signature("off", bytes({'O', 'F', 'F'}), {}, 10);
    // The signature is looked for 3 bytes into each sector, and its find still starts at the
    // sector's start, 4 MiB.
    off.startOffset = 3;
    auto far = signature("far", bytes({'F', 'A', 'R'}), {}, 10);
    // 300 is 0x12C, and keeping the low byte gives 0x2C = 44. FAR is therefore matched 44 bytes
    // into the sector at 4 MiB + 512.
    far.startOffset = 300 & 0xFF;
    engine.signatures = {riff, big, off, far, signature("tail", bytes({'T', 'A', 'I', 'L'}), {}, 1 << 20)};
    engine.volumeBytes = std::int64_t(volume.size());
    ASSERT_TRUE(engine.scanVolume());
    ASSERT_EQ(engine.found.size(), 5u);
    EXPECT_EQ(engine.found[0].size, 108);
    EXPECT_EQ(engine.found[1].start, 4096);
    EXPECT_EQ(engine.found[1].size, 3 << 20);
    EXPECT_EQ(engine.found[2].start, 4 << 20);
    EXPECT_EQ(engine.found[3].start, (4 << 20) + 512);
    // TAIL starts 1024 bytes before the end and has an approximate size of 1 MiB, so its file is
    // cut to the 1024 bytes left.
    EXPECT_EQ(engine.found[4].size, 1024);

    // The data comes back as it lies on the volume.
    CarvedView view(std::make_unique<myJpg>(Volume::fromOffset(memory.reader(), 0), memory.progress()));
    view.engine().signatures = engine.signatures;
    view.engine().volumeBytes = engine.volumeBytes;
    ASSERT_TRUE(view.scan());
    std::vector<std::uint8_t> data;
    // The first category is wav, holding the single RIFF find, which is named after its start, 0.
    const FileSystemView::Entry first = view.children(view.topLevel()[0]).at(0);
    EXPECT_EQ(view.name(view.topLevel()[0]), "wav (1)");
    EXPECT_EQ(view.name(first), "0 .wav");
    const FileWriteResult written = view.writeData(first, [&](const std::uint8_t* b, std::uint64_t n) {
        data.insert(data.end(), b, b + n);
        return true;
    });
    EXPECT_EQ(written.outcome, FileOutcome::Ok);
    EXPECT_EQ(data, std::vector<std::uint8_t>(volume.begin(), volume.begin() + 108));

    // A stop while a file of several pieces is written ends it at the next
    // piece and says so; the part written is what lies on the volume.
    data.clear();
    const FileSystemView::Entry large = view.children(view.topLevel()[1]).at(0);
    // The stop is asked for inside the first piece, so some but not all of the 3 MiB file is
    // written, and the byte count matches what the sink received.
    const FileWriteResult stopped = view.writeData(large, [&](const std::uint8_t* b, std::uint64_t n) {
        data.insert(data.end(), b, b + n);
        view.checkpoint().requestStop();
        return true;
    });
    EXPECT_EQ(stopped.outcome, FileOutcome::Damaged);
    EXPECT_EQ(stopped.reason, kStoppedBeforeTheEnd);
    ASSERT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), std::size_t(3) << 20);
    EXPECT_EQ(stopped.bytes, data.size());
    // The written bytes match the volume from the file's start at 4096.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), volume.begin() + 4096));
}

TEST(Carving, TheDefaultDefinitionsLoadAndAStopEndsTheScan) {
    // The definitions the build writes beside the programs.
    std::vector<SignatureEntry> list;
    // Loaded as defaults, so identifiers start at 0.
    SignatureLoad loaded = loadSignatureFile(IMAGREX_FILE_SETTINGS, 0, false, list);
    ASSERT_TRUE(loaded.ok) << loaded.message;
    EXPECT_GE(list.size(), 20u);
    std::set<std::string> categories, extensions;
    for (const SignatureEntry& s : list) categories.insert(s.category), extensions.insert(s.extension);
    EXPECT_EQ(categories, (std::set<std::string>{"Images", "Documents", "Archives", "Audio", "Video", "Other"}));
    for (const char* e : {"jpg", "png", "gif", "bmp", "tif", "pdf", "docx", "zip", "rar", "7z", "gz", "wav", "mp3", "mp4",
                          "mov", "avi", "db", "elf", "ogg", "flac"})
        EXPECT_TRUE(extensions.count(e)) << e;

    std::vector<std::uint8_t> volume(8 << 20, 0x33);
    MemoryVolume memory(volume);
    myJpg engine(Volume::fromOffset(memory.reader(), 0), memory.progress());
    engine.signatures = list;
    engine.volumeBytes = std::int64_t(volume.size());
    // A stop asked for before the scan still lets scanVolume return true, with nothing found.
    engine.checkpoint.requestStop();
    EXPECT_TRUE(engine.scanVolume());
    EXPECT_TRUE(engine.found.empty());

    // PDFs end at their marker whatever their line ends: one with CR LF does
    // not run on into the next one.
    const std::string crlf = "%PDF-1.4\r\n1 0 obj\r\nendobj\r\n%%EOF\r\n", lf = "%PDF-1.7\n%%EOF\n";
    std::vector<std::uint8_t> pdfs(1 << 20, 0x33);
    std::memcpy(pdfs.data() + 4096, crlf.data(), crlf.size());
    std::memcpy(pdfs.data() + 65536, lf.data(), lf.size());
    MemoryVolume pdfVolume(pdfs);
    myJpg carver(Volume::fromOffset(pdfVolume.reader(), 0), pdfVolume.progress());
    carver.signatures = list;
    carver.volumeBytes = std::int64_t(pdfs.size());
    ASSERT_TRUE(carver.scanVolume());
    // The CR LF text is 34 bytes and its find is 33, ending at the CR of %%EOF. The LF text's find
    // keeps all 15 bytes.
    ASSERT_EQ(carver.found.size(), 2u);
    EXPECT_EQ(carver.found[0].start, 4096);
    EXPECT_EQ(carver.found[0].size, std::int64_t(crlf.size() - 1)) << "up to the CR of its last line";
    EXPECT_EQ(carver.found[1].start, 65536);
    EXPECT_EQ(carver.found[1].size, std::int64_t(lf.size()));
}

} // namespace
} // namespace imagrex::test
