#pragma once

#include "core/Decoded.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// MFT record header (little-endian).
namespace NtfsRecordHeader {
inline constexpr std::size_t kSignature = 0x00;       // "FILE"
inline constexpr std::size_t kUsaOffset = 0x04;       // u16
inline constexpr std::size_t kUsaCount = 0x06;        // u16; check value + one word per 512 bytes
inline constexpr std::size_t kSequence = 0x10;        // u16
inline constexpr std::size_t kFirstAttribute = 0x14;  // u16
inline constexpr std::size_t kFlags = 0x16;           // u16; 0x1 in use, 0x2 directory
inline constexpr std::size_t kBaseRecord = 0x20;      // u64; 0 for a base record
inline constexpr std::size_t kRecordNumber = 0x2C;    // u32; NTFS 3.1 records
inline constexpr std::uint16_t kInUse = 0x0001;
} // namespace NtfsRecordHeader

namespace NtfsAttributeType {
inline constexpr std::uint32_t kStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeList = 0x20;
inline constexpr std::uint32_t kFileName = 0x30;
inline constexpr std::uint32_t kData = 0x80;
inline constexpr std::uint32_t kIndexRoot = 0x90;
inline constexpr std::uint32_t kEnd = 0xFFFFFFFF;
} // namespace NtfsAttributeType

// One attribute header of a record, decoded and checked against the record.
struct NtfsAttribute {
    std::uint32_t type = 0;
    std::uint32_t offset = 0;    // in the record
    std::uint32_t length = 0;
    bool nonResident = false;
    std::uint16_t flags = 0;     // 0x0001 compressed, 0x4000 encrypted, 0x8000 sparse
    std::uint8_t nameLength = 0; // 0: the unnamed (main) stream
    std::string name;            // UTF-8; "" for the unnamed stream or a name outside the record
    // Resident: the value, inside the record.
    std::uint32_t valueOffset = 0;
    std::uint32_t valueLength = 0;
    // Non-resident.
    std::uint64_t startVcn = 0;
    std::uint64_t lastVcn = 0;
    std::uint32_t runListOffset = 0; // in the record
    std::uint32_t runListLength = 0;
    std::uint16_t compressionUnit = 0;
    std::uint64_t allocatedSize = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t initializedSize = 0;
};

// An MFT record read from the volume: the bytes with their update sequence
// applied, and its attributes as far as they lie inside the record.
struct NtfsRecord {
    std::vector<std::uint8_t> bytes;
    bool isFile = false;  // starts with "FILE" and its update sequence fits
    Refusal refusal;      // why isFile is false; empty when it is true
    bool torn = false;    // an update-sequence check value did not match
    std::uint16_t flags = 0;
    std::uint16_t sequence = 0;
    std::uint64_t baseRecord = 0;
    // The record extends a base record. Tested on the whole reference: the
    // extensions of record 0 ($MFT) name base record 0 with its sequence number.
    bool extension = false;
    std::vector<NtfsAttribute> attributes;
    // The first attribute that was left out or ended the walk, and why;
    // empty when every attribute up to the end marker was read.
    Refusal attributeRefusal;

    bool inUse() const { return (flags & NtfsRecordHeader::kInUse) != 0; }
};

// Puts the update-sequence words back into the last two bytes of each
// 512-byte block of a record. Refused when the sequence array does not fit
// the record or names more blocks than it has; torn is set when a block's
// check value differs (the record is still used).
Verdict applyFixups(std::vector<std::uint8_t>& record, bool& torn);

// Decodes a record (fix-ups applied to a copy of raw). Attributes are walked
// from the first-attribute offset until the end marker, a zero or oversized
// length, or the end of the record.
NtfsRecord decodeRecord(const std::uint8_t* raw, std::size_t size);

// One run of a run list: a cluster range, or a sparse range (lcn nullopt).
struct DataRun {
    std::optional<std::uint64_t> startCluster; // none: sparse
    std::uint64_t clusterCount = 0;
};

// Decodes a run list. Lengths are read unsigned (1-8 bytes), offsets signed
// (1-8 bytes, sign-extended) and accumulated in 64 bits; an offset size of 0
// is a sparse run. Runs stop at the end marker, at the end of the bytes, at a
// cluster number outside [0, volumeClusters), or once maxClusters is reached
// (the last run is cut to it).
std::vector<DataRun> decodeRunList(const std::uint8_t* bytes, std::size_t length, std::uint64_t volumeClusters,
                                   std::uint64_t maxClusters);

// A $FILE_NAME value.
struct NtfsFileName {
    std::uint64_t parentReference = 0; // record number in the low 48 bits, sequence in the high 16
    std::uint64_t dataSize = 0;
    std::uint64_t allocatedSize = 0;
    std::uint32_t flags = 0;            // 0x10000000: directory
    std::uint8_t nameSpace = 0;         // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
    std::string name;                   // UTF-8
};
// Refused for a non-resident value, one shorter than its fixed fields, or a
// name that runs past the value.
Decoded<NtfsFileName> decodeFileName(const NtfsRecord& record, const NtfsAttribute& attribute);

// The times of a $STANDARD_INFORMATION value (FILETIME) and its file attribute flags.
struct NtfsStandardInformation {
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint64_t recordChanged = 0;
    std::uint64_t accessed = 0;
    std::uint32_t fileAttributes = 0;
};
// Refused for a non-resident value or one shorter than its times and flags.
Decoded<NtfsStandardInformation> decodeStandardInformation(const NtfsRecord& record, const NtfsAttribute& attribute);

// The attribute letters of the file list: "-R" 0x1, "-H" 0x2, "-S" 0x200,
// "-A" 0x20, "-C" 0x800, "-E" 0x4000, in that order.
std::string ntfsAttributeText(std::uint32_t flags);

class ByteView;

// The cluster size a boot sector's sectors-per-cluster field gives (up to
// 0x80 that many sectors, above it 2^(256 - value)), when it is a power of
// two of at most 2 MiB; nothing otherwise.
std::optional<std::uint64_t> ntfsClusterBytes(const ByteView& boot, std::uint16_t bytesPerSector);
// The file record size its clusters-per-record field gives (clusters when
// positive, else 2^-value bytes), when it is a power of two from 512 bytes to
// 64 KiB; nothing otherwise.
std::optional<std::uint32_t> ntfsRecordBytes(const ByteView& boot, std::uint64_t clusterBytes);

} // namespace imagrex
