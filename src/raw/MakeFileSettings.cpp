// Writes the default signature definitions, "FileSetting.txt": the file
// types the raw recovery knows without a definitions file of the user's.
// Run by the build; the file is never edited by hand.
//
//   make_file_settings OUTFILE...

#include "raw/SignatureRecord.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace imagrex;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::uint8_t kAny = 0x2A; // '*': any byte

struct Type {
    const char* extension;
    const char* category;
    std::vector<std::uint8_t> start;
    std::uint16_t startOffset = 0;
    std::vector<std::uint8_t> end = {};
    std::uint32_t trailer = 0;          // bytes after the end signature that belong to the file
    std::int32_t sizeOffset = -1;       // a size field: where, how long, whether it counts the header
    std::int32_t sizeLength = 0;
    std::int32_t headerSize = 0;
    bool sizeIncludesHeader = false;
    std::int64_t approxSize = 0;        // the largest file expected
};

std::vector<std::uint8_t> text(const char* s) { return std::vector<std::uint8_t>(s, s + std::char_traits<char>::length(s)); }

// Earlier types win where two start alike: the office formats before ZIP,
// MOV before MP4.
std::vector<Type> types() {
    return {
        // Images
        {"jpg", "Images", {0xFF, 0xD8, 0xFF}, 0, {0xFF, 0xD9}, 0, -1, 0, 0, false, 32 * kMiB},
        {"png", "Images", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 0, {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}, 0, -1, 0, 0, false, 64 * kMiB},
        {"gif", "Images", text("GIF89a"), 0, {0x00, 0x3B}, 0, -1, 0, 0, false, 16 * kMiB},
        {"gif", "Images", text("GIF87a"), 0, {0x00, 0x3B}, 0, -1, 0, 0, false, 16 * kMiB},
        // "BM", the file size, two reserved words of zeros.
        {"bmp", "Images", {'B', 'M', kAny, kAny, kAny, kAny, 0, 0, 0, 0}, 0, {}, 0, 2, 4, 0, true, 64 * kMiB},
        // The byte order, 42 (which is also the pattern's any-byte mark) and
        // the first directory's offset, even and below 16 MiB.
        {"tif", "Images", {'I', 'I', 0x2A, 0x00, kAny, kAny, kAny, 0x00}, 0, {}, 0, -1, 0, 0, false, 32 * kMiB},
        {"tif", "Images", {'M', 'M', 0x00, 0x2A, 0x00, kAny, kAny, kAny}, 0, {}, 0, -1, 0, 0, false, 32 * kMiB},
        // Documents
        // The end-of-file marker and the first byte of its line end: a file
        // ending in CR LF keeps its CR (and loses only its LF) instead of
        // running on to the next LF-ended marker on the volume.
        {"pdf", "Documents", text("%PDF-"), 0, text("%%EOF"), 1, -1, 0, 0, false, 64 * kMiB},
        // Office Open XML (docx, xlsx, pptx) and OpenDocument: ZIP archives
        // whose first member is named so; the end of central directory
        // record is 22 bytes, its signature 4.
        {"docx", "Documents", text("[Content_T"), 30, {'P', 'K', 0x05, 0x06}, 18, -1, 0, 0, false, 256 * kMiB},
        {"odt", "Documents", text("mimetypeap"), 30, {'P', 'K', 0x05, 0x06}, 18, -1, 0, 0, false, 256 * kMiB},
        // Archives
        {"zip", "Archives", {'P', 'K', 0x03, 0x04}, 0, {'P', 'K', 0x05, 0x06}, 18, -1, 0, 0, false, 256 * kMiB},
        {"rar", "Archives", {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}, 0, {0x1D, 0x77, 0x56, 0x51, 0x03, 0x05, 0x04, 0x00}, 0, -1, 0, 0, false, 256 * kMiB},
        {"rar", "Archives", {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}, 0, {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00}, 0, -1, 0, 0, false, 256 * kMiB},
        {"7z", "Archives", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, 0, {}, 0, -1, 0, 0, false, 256 * kMiB},
        {"gz", "Archives", {0x1F, 0x8B, 0x08}, 0, {}, 0, -1, 0, 0, false, 64 * kMiB},
        // Audio: RIFF counts the bytes after its first eight.
        {"wav", "Audio", {'R', 'I', 'F', 'F', kAny, kAny, kAny, kAny, 'W', 'A'}, 0, {}, 0, 4, 4, 8, false, 1024 * kMiB},
        {"mp3", "Audio", {'I', 'D', '3', 0x03, 0x00}, 0, {}, 0, -1, 0, 0, false, 16 * kMiB},
        {"mp3", "Audio", {'I', 'D', '3', 0x04, 0x00}, 0, {}, 0, -1, 0, 0, false, 16 * kMiB},
        {"ogg", "Audio", {'O', 'g', 'g', 'S', 0x00, 0x02}, 0, {}, 0, -1, 0, 0, false, 64 * kMiB},
        {"flac", "Audio", text("fLaC"), 0, {}, 0, -1, 0, 0, false, 128 * kMiB},
        // Video
        {"avi", "Video", {'R', 'I', 'F', 'F', kAny, kAny, kAny, kAny, 'A', 'V'}, 0, {}, 0, 4, 4, 8, false, 2048 * kMiB},
        {"mov", "Video", text("ftypqt"), 4, {}, 0, -1, 0, 0, false, 512 * kMiB},
        {"mp4", "Video", text("ftyp"), 4, {}, 0, -1, 0, 0, false, 512 * kMiB},
        // Other
        {"db", "Other", text("SQLite for"), 0, {}, 0, -1, 0, 0, false, 64 * kMiB},
        {"elf", "Other", {0x7F, 'E', 'L', 'F', kAny, kAny, 0x01}, 0, {}, 0, -1, 0, 0, false, 16 * kMiB},
    };
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_file_settings OUTFILE...\n");
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t index = 0;
    for (const Type& t : types()) {
        SignatureRecord r;
        r.extension = std::u16string(t.extension, t.extension + std::char_traits<char>::length(t.extension));
        r.extensionLength = static_cast<std::uint8_t>(r.extension.size());
        r.startSignature = t.start;
        r.startSignatureOffset = t.startOffset;
        r.endSignature = t.end;
        r.trailerBytes = t.trailer;
        r.recordIndex = index++;
        r.sizeFieldOffset = t.sizeOffset;
        r.sizeFieldLength = t.sizeLength;
        r.headerSize = t.headerSize;
        r.sizeIncludesHeader = t.sizeIncludesHeader;
        r.approxSize = t.approxSize;
        r.category = std::u16string(t.category, t.category + std::char_traits<char>::length(t.category));
        const auto record = r.encode();
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    for (int i = 1; i < argc; ++i) {
        std::ofstream out(argv[i], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_file_settings: cannot write %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
