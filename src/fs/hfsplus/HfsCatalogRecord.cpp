/*
 * Decodes HFS+ catalog leaf records and the pieces they are built from: extent lists, fork data,
 * dates, names and BSD permission text. parseHfsCatalogRecord checks the key length, name length
 * and record type with plain reads before anything is allocated. It then takes the fixed body
 * fields and, for file records only, both forks through readHfsFork and readHfsExtents. Names go
 * through hfsNameText, which turns UTF-16BE units into NFC UTF-8 with ICU. Dates stay raw in the
 * fields; hfsInstant converts one when asked.
 */
#include "fs/hfsplus/HfsCatalogRecord.h"

#include "core/TextConvert.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace imagrex {

namespace {
// Seconds from 1904-01-01 to 1970-01-01.
constexpr std::int64_t kHfsToUnixSeconds = 2082844800;
// Catalog keys: key length (u16, not counting itself), parent ID (u32 at 2),
// name length (u16 at 6, in UTF-16 units, at most 255), name from 8.
constexpr std::size_t kKeyParent = 2;
constexpr std::size_t kKeyNameLength = 6;
constexpr std::size_t kKeyName = 8;
constexpr std::uint16_t kMaxNameUnits = 255;
} // namespace

// Up to eight 8-byte slots are read. A slot running past bytes gives no value and ends the list
// like an empty one. A start block of 0 with a nonzero count is kept.
std::vector<HfsExtent> readHfsExtents(ByteView bytes, std::size_t at) {
    std::vector<HfsExtent> extents;
    for (std::size_t i = 0; i < 8; ++i) {
        auto start = bytes.be32(at + 8 * i);
        auto count = bytes.be32(at + 8 * i + 4);
        // The extents in use come first; the first empty one ends them.
        if (!start || !count || *count == 0) break;
        extents.push_back({*start, *count});
    }
    return extents;
}

Decoded<HfsFork> readHfsFork(ByteView bytes, std::size_t at) {
    if (!bytes.contains(at, kHfsForkSize))
        return refusal("fork data at ", at, " runs past the ", bytes.size(), " bytes that hold it");
    HfsFork fork;
    // The 80-byte check above keeps each dereference here in range. The clump size at 8 is not
    // kept.
    fork.logicalSize = *bytes.be64(at);
    fork.totalBlocks = *bytes.be32(at + 12);
    fork.extents = readHfsExtents(bytes, at + 16);
    return fork;
}

std::optional<UnixTime> hfsInstant(std::uint32_t date) {
    if (date == 0) return std::nullopt;
    // For example, a date of 2082844800 falls on the Unix epoch and gives 0; earlier dates give
    // negative seconds.
    return UnixTime{std::int64_t(date) - kHfsToUnixSeconds, 0};
}

std::string hfsNameText(ByteView units, std::size_t count) {
    std::u16string text;
    text.reserve(count);
    // Reading stops at the first unit past units, so the name can come out shorter than count.
    for (std::size_t i = 0; i < count; ++i) {
        auto unit = units.be16(2 * i);
        if (!unit) break;
        text.push_back(*unit < 0x20 ? u'^' : static_cast<char16_t>(*unit));
    }
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
    // A read-only alias over text with no copy; text lives until the function returns.
    icu::UnicodeString source(false, text.data(), static_cast<std::int32_t>(text.size()));
    std::string out;
    if (U_SUCCESS(error)) {
        icu::UnicodeString composed = nfc->normalize(source, error);
        if (U_SUCCESS(error)) return composed.toUTF8String(out);
    }
    // Without the tables the name stays as it is stored.
    return source.toUTF8String(out);
}

std::string hfsPermissionText(std::uint16_t mode) {
    struct Bit {
        std::uint16_t mask;
        const char* text;
    };
    // Owner bits come first, then others, then group. Mode 0644 (0x1A4) gives
    // "-Owner:W-Owner:R-OR-GR"; type bits such as 0x8000 add nothing.
    static constexpr Bit kBits[] = {{0x40, "-Owner:X"}, {0x80, "-Owner:W"}, {0x100, "-Owner:R"},
                                    {0x01, "-OX"},      {0x02, "-OW"},      {0x04, "-OR"},
                                    {0x08, "-GX"},      {0x10, "-GW"},      {0x20, "-GR"}};
    std::string text;
    for (const Bit& bit : kBits)
        if (mode & bit.mask) text += bit.text;
    return text;
}

Decoded<HfsCatalogFields> parseHfsCatalogRecord(ByteView record) {
    auto keyLength = record.be16(0);
    if (!keyLength) return Refusal("record cut short before its key length");
    // The 6 fixed bytes are the parent ID and the name length, after the length field itself.
    if (*keyLength < kKeyName - 2) return Refusal("key length below the key's 6 fixed bytes");
    auto nameUnits = record.be16(kKeyNameLength);
    if (!nameUnits) return Refusal("record cut short before its name length");
    if (*nameUnits == 0) return Refusal("name length 0");
    if (*nameUnits > kMaxNameUnits) return Refusal("name length past 255 units");
    // The name lies inside the key, and the key inside the record.
    const std::size_t keyEnd = std::size_t(2) + *keyLength;
    if (kKeyName + std::size_t(*nameUnits) * 2 > keyEnd) return Refusal("name runs past its key");
    if (!record.contains(0, keyEnd)) return Refusal("key runs past the record");
    // The record type is the body's first u16, right after the key.
    auto type = record.be16(keyEnd);
    if (!type) return Refusal("record cut short before its type");
    if (*type != HfsCatalog::kFolder && *type != HfsCatalog::kFile)
        return refusal("record type ", *type, " is not a folder (1) or file (2) record");
    const std::size_t bodySize = *type == HfsCatalog::kFolder ? HfsCatalog::kFolderSize : HfsCatalog::kFileSize;
    // The sub-view fails when fewer than bodySize bytes follow the key: 88 for a folder, 248 for a
    // file.
    auto body = record.sub(keyEnd, bodySize);
    if (!body)
        return refusal(*type == HfsCatalog::kFolder ? "folder" : "file", " record body of ", record.size() - keyEnd,
                       " bytes where ", bodySize, " are needed");

    HfsCatalogFields f;
    f.recordType = *type;
    // This read is in range because the record holds keyEnd, which is at least 8.
    f.parentId = *record.be32(kKeyParent);
    f.cnid = *body->be32(HfsCatalog::kId);
    if (f.cnid == 0) return Refusal("catalog node ID 0");
    // In range because the name fits in the key and the key fits in the record.
    f.name = hfsNameText(*record.sub(kKeyName, std::size_t(*nameUnits) * 2), *nameUnits);
    f.createDate = *body->be32(HfsCatalog::kCreateDate);
    f.contentModDate = *body->be32(HfsCatalog::kContentModDate);
    f.attributeModDate = *body->be32(HfsCatalog::kAttributeModDate);
    f.accessDate = *body->be32(HfsCatalog::kAccessDate);
    f.ownerFlags = *body->u8(HfsCatalog::kOwnerFlags);
    f.fileMode = *body->be16(HfsCatalog::kFileMode);
    f.special = *body->be32(HfsCatalog::kSpecial);
    f.fileType = *body->be32(HfsCatalog::kFileType);
    f.creator = *body->be32(HfsCatalog::kCreator);
    if (f.recordType == HfsCatalog::kFile) {
        // Neither fork can be refused: 88+80 and 168+80 both end within the 248-byte file body.
        f.dataFork = *readHfsFork(*body, HfsCatalog::kDataFork);
        f.resourceFork = *readHfsFork(*body, HfsCatalog::kResourceFork);
    }
    return f;
}

} // namespace imagrex
