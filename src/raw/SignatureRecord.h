#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// One file type's signature as a definitions file keeps it: a record of 173
// bytes, numbers little-endian, texts UTF-16LE.
struct SignatureRecord {
    static constexpr std::size_t kBytes = 173;
    static constexpr std::size_t kMaxSignatureBytes = 10;
    static constexpr std::size_t kMaxExtension = 4;  // characters stored
    static constexpr std::size_t kMaxCategory = 49;  // characters stored

    std::u16string extension;           // at most 4 characters
    std::uint16_t startSignatureOffset = 0;
    std::uint8_t extensionLength = 0;   // characters typed (may exceed 4)
    std::vector<std::uint8_t> startSignature;
    std::vector<std::uint8_t> endSignature;
    std::uint8_t recordIndex = 0xFF;
    std::int32_t sizeFieldOffset = -1;  // -1: no size field
    std::int32_t sizeFieldLength = 0;
    std::int32_t headerSize = 0;
    bool sizeIncludesHeader = false;
    // Bytes that follow the end signature and belong to the file (a ZIP
    // archive's end record after its signature). Kept in the first reserved
    // field; files written by the editor have 0 there.
    std::uint32_t trailerBytes = 0;
    std::int64_t approxSize = 0;
    std::int64_t skipSize = 0;
    std::u16string category;            // at most 49 characters

    std::array<std::uint8_t, kBytes> encode() const;
    // The fields of 173 bytes; the signature lengths are taken as stored
    // (capped at 10), the texts up to their first zero.
    static SignatureRecord decode(const std::uint8_t* bytes);
};

// "0x89,0x50,4E,47" -> 89 50 4E 47: pieces split at commas, each read as a
// hexadecimal number (a "0x" prefix allowed; what does not parse is 0), its
// low 8 bits. Nothing for an empty text.
std::vector<std::uint8_t> parseSignatureText(const std::string& text);

// What the signature editor's fields hold, as typed.
struct SignatureFields {
    std::string extension;
    std::string startSignature;
    std::string startSignatureOffset;
    std::string endSignature;
    std::string sizeFieldOffset;
    std::string sizeFieldLength;
    bool sizeIncludesHeader = false;
    std::string headerSize;
    std::string skipSize;
    std::string approxSize;
    std::string category;
};

// The record the editor's Save appends to a file of fileLength bytes, or the
// message that refuses it.
struct RecordOrRefusal {
    std::optional<SignatureRecord> record;
    std::string refusal;
};
RecordOrRefusal recordFromFields(const SignatureFields& fields, std::uint64_t fileLength);

inline constexpr const char* kExtensionMissing = "extention length is zero..";
inline constexpr const char* kSignatureMissing = "signature length is zero..";
inline constexpr const char* kSignatureTooLong = "A signature holds at most 10 bytes.";
inline constexpr const char* kSizeFieldTooLong = "A size field holds at most 8 bytes.";
inline constexpr const char* kNoFileChosen = "Select valid file to save the entries.";
inline constexpr const char* kFileNotCreated = "File can not be created";
inline constexpr const char* kRecordSaved = "everything initialized well.....";
inline constexpr const char* kDefinitionsFileIsImage =
    "The chosen file is the disk image or one of its files: signature definitions are never written into it.";
inline constexpr const char* kInvalidDefinitions = "Please select a valid file..";
inline constexpr const char* kCannotOpenDefinitions = "Cannot open the selected file";

} // namespace imagrex
