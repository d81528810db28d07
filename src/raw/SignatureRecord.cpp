/*
 * Converts signature definitions between the 173-byte record a definitions file stores and
 * SignatureRecord, and builds records from the editor's typed fields. encode writes each field at
 * its fixed offset, with numbers little-endian and texts as UTF-16 code units, and decode reads
 * the same offsets back. parseSignatureText turns comma-separated hex text into signature bytes.
 * recordFromFields checks the fields in a fixed order, returns the first refusal message it meets,
 * and otherwise returns a record ready to be appended.
 */
#include "raw/SignatureRecord.h"

#include "core/NumberText.h"
#include "core/TextConvert.h"

#include <algorithm>
#include <cctype>

namespace imagrex {

namespace {

// Field offsets of a record.
constexpr std::size_t kExtension = 0, kStartOffset = 10, kExtensionLength = 12, kStartSignature = 13, kEndSignature = 23,
                      kStartLength = 33, kEndLength = 34, kRecordIndex = 35, kSizeFieldOffset = 36, kSizeFieldLength = 40,
                      kHeaderSize = 44, kIncludesHeader = 48, kTrailer = 49, kApproxSize = 53, kSkipSize = 61,
                      kCategory = 69, kCategoryBytes = 100;

// Writes the low width bytes of value, lowest first; put(at, 0x1234, 2) stores 34 12.
void put(std::uint8_t* at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Reads from the highest byte down, shifting each one in, so get reverses put: bytes 34 12 give
// 0x1234.
std::uint64_t get(const std::uint8_t* at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}
// Writes at most maxUnits code units and no terminator; the bytes after a shorter text stay as the
// caller zeroed them, which is how getText finds its end.
void putText(std::uint8_t* at, const std::u16string& text, std::size_t maxUnits) {
    for (std::size_t i = 0; i < text.size() && i < maxUnits; ++i) put(at + 2 * i, text[i], 2);
}
// Stops at the first zero unit or after maxUnits units, whichever comes first, so a full-length
// text needs no terminator.
std::u16string getText(const std::uint8_t* at, std::size_t maxUnits) {
    std::u16string text;
    for (std::size_t i = 0; i < maxUnits; ++i) {
        const auto unit = static_cast<char16_t>(get(at + 2 * i, 2));
        if (unit == 0) break;
        text += unit;
    }
    return text;
}

std::int64_t decimal(const std::string& text) { return leadingNumber(text); }

} // namespace

// b{} zeroes all 173 bytes first, so unused signature bytes, text tails and any offset no field
// covers read as zero.
std::array<std::uint8_t, SignatureRecord::kBytes> SignatureRecord::encode() const {
    std::array<std::uint8_t, kBytes> b{};
    putText(b.data() + kExtension, extension, kMaxExtension);
    put(b.data() + kStartOffset, startSignatureOffset, 2);
    b[kExtensionLength] = extensionLength;
    // copy_n, not memcpy: an empty signature's data() may be null.
    std::copy_n(startSignature.begin(), std::min(startSignature.size(), kMaxSignatureBytes), b.begin() + kStartSignature);
    std::copy_n(endSignature.begin(), std::min(endSignature.size(), kMaxSignatureBytes), b.begin() + kEndSignature);
    b[kStartLength] = static_cast<std::uint8_t>(std::min(startSignature.size(), kMaxSignatureBytes));
    b[kEndLength] = static_cast<std::uint8_t>(std::min(endSignature.size(), kMaxSignatureBytes));
    b[kRecordIndex] = recordIndex;
    // A missing size field (-1) is stored as FFFFFFFF; decode reads those four bytes and casts
    // them back to -1.
    put(b.data() + kSizeFieldOffset, static_cast<std::uint32_t>(sizeFieldOffset), 4);
    put(b.data() + kSizeFieldLength, static_cast<std::uint32_t>(sizeFieldLength), 4);
    put(b.data() + kHeaderSize, static_cast<std::uint32_t>(headerSize), 4);
    b[kIncludesHeader] = sizeIncludesHeader ? 1 : 0;
    put(b.data() + kTrailer, trailerBytes, 4);
    put(b.data() + kApproxSize, static_cast<std::uint64_t>(approxSize), 8);
    put(b.data() + kSkipSize, static_cast<std::uint64_t>(skipSize), 8);
    putText(b.data() + kCategory, category, kMaxCategory);
    return b;
}

SignatureRecord SignatureRecord::decode(const std::uint8_t* b) {
    SignatureRecord r;
    r.extension = getText(b + kExtension, kMaxExtension);
    r.startSignatureOffset = static_cast<std::uint16_t>(get(b + kStartOffset, 2));
    r.extensionLength = b[kExtensionLength];
    // The stored lengths are capped at 10 so that assign never reads past the ten-byte signature
    // field, even when a file holds a larger count.
    const std::size_t startLength = std::min<std::size_t>(b[kStartLength], kMaxSignatureBytes);
    const std::size_t endLength = std::min<std::size_t>(b[kEndLength], kMaxSignatureBytes);
    r.startSignature.assign(b + kStartSignature, b + kStartSignature + startLength);
    r.endSignature.assign(b + kEndSignature, b + kEndSignature + endLength);
    r.recordIndex = b[kRecordIndex];
    r.sizeFieldOffset = static_cast<std::int32_t>(get(b + kSizeFieldOffset, 4));
    r.sizeFieldLength = static_cast<std::int32_t>(get(b + kSizeFieldLength, 4));
    r.headerSize = static_cast<std::int32_t>(get(b + kHeaderSize, 4));
    r.sizeIncludesHeader = b[kIncludesHeader] != 0;
    r.trailerBytes = static_cast<std::uint32_t>(get(b + kTrailer, 4));
    r.approxSize = static_cast<std::int64_t>(get(b + kApproxSize, 8));
    r.skipSize = static_cast<std::int64_t>(get(b + kSkipSize, 8));
    // 100 bytes hold 50 units, and the smaller limit of 49 applies.
    r.category = getText(b + kCategory, std::min(kMaxCategory, kCategoryBytes / 2));
    return r;
}

// Each piece is read as hex up to its first non-hex character, and only the low 8 bits are kept:
// "0x1FF" gives FF and "zz" gives 00.
std::vector<std::uint8_t> parseSignatureText(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (text.empty()) return bytes;
    std::size_t from = 0;
    // Runs while from <= size, so a trailing comma yields one more empty piece and a zero byte:
    // "4E," gives 4E 00.
    while (from <= text.size()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(from, comma - from);
        // A blank piece makes find_first_not_of return npos, and erasing up to npos empties the
        // piece, so it reads as 0.
        piece.erase(0, piece.find_first_not_of(" \t"));
        if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) piece.erase(0, 2);
        std::uint64_t value = 0;
        for (char c : piece) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) break;
            value = value << 4 | static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
        from = comma + 1;
    }
    return bytes;
}

RecordOrRefusal recordFromFields(const SignatureFields& f, std::uint64_t fileLength) {
    RecordOrRefusal out;
    SignatureRecord r;
    // The new record is numbered by how many whole records the file already holds: a 346-byte file
    // gives index 2, kept to its low 8 bits.
    r.recordIndex = static_cast<std::uint8_t>(fileLength / SignatureRecord::kBytes);
    const std::u16string extension = utf8ToUtf16(f.extension);
    if (extension.empty()) {
        out.refusal = kExtensionMissing;
        return out;
    }
    // The typed length is kept even though only 4 characters are stored: "jpeg2" stores length 5
    // and the text "jpeg".
    r.extensionLength = static_cast<std::uint8_t>(std::min<std::size_t>(extension.size(), 255));
    r.extension = extension.substr(0, SignatureRecord::kMaxExtension);
    r.startSignature = parseSignatureText(f.startSignature);
    if (r.startSignature.empty()) {
        out.refusal = kSignatureMissing;
        return out;
    }
    r.endSignature = parseSignatureText(f.endSignature);
    // A record holds ten bytes of each: more would be cut off without a word.
    if (r.startSignature.size() > SignatureRecord::kMaxSignatureBytes ||
        r.endSignature.size() > SignatureRecord::kMaxSignatureBytes) {
        out.refusal = kSignatureTooLong;
        return out;
    }
    const std::int64_t sizeOffset = decimal(f.sizeFieldOffset);
    // A zero, negative or unreadable offset becomes -1, the value meaning no size field, so a size
    // field at offset 0 cannot be expressed.
    r.sizeFieldOffset = sizeOffset > 0 ? static_cast<std::int32_t>(sizeOffset) : -1;
    r.startSignatureOffset = static_cast<std::uint16_t>(decimal(f.startSignatureOffset));
    r.skipSize = decimal(f.skipSize);
    // A size is read as a number of at most 8 bytes; definitions files with a
    // longer one are refused whole when loaded, so it is refused here.
    const std::int64_t sizeLength = decimal(f.sizeFieldLength);
    if (sizeLength > 8) {
        out.refusal = kSizeFieldTooLong;
        return out;
    }
    r.sizeFieldLength = static_cast<std::int32_t>(sizeLength);
    r.sizeIncludesHeader = f.sizeIncludesHeader;
    r.headerSize = static_cast<std::int32_t>(decimal(f.headerSize));
    r.approxSize = decimal(f.approxSize);
    r.category = utf8ToUtf16(f.category).substr(0, SignatureRecord::kMaxCategory);
    out.record = std::move(r);
    return out;
}

} // namespace imagrex
