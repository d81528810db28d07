#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imagrex {

// One entry of an $ATTRIBUTE_LIST value (little-endian). Entries follow each
// other, each as long as its length field says (8-byte aligned on disk).
namespace NtfsAttributeListLayout {
inline constexpr std::size_t kType = 0x00;            // u32; attribute type, 0xFFFFFFFF or 0 ends the list
inline constexpr std::size_t kLength = 0x04;          // u16; bytes of this entry, at least kMinLength
inline constexpr std::size_t kNameLength = 0x06;      // u8; UTF-16 units of the attribute's name, 0: unnamed
inline constexpr std::size_t kNameOffset = 0x07;      // u8; from the entry's start; the name lies inside the entry
inline constexpr std::size_t kStartVcn = 0x08;        // u64; first VCN the listed piece holds
inline constexpr std::size_t kRecordReference = 0x10; // u64; record number low 48 bits, sequence high 16
inline constexpr std::size_t kAttributeId = 0x18;     // u16; the attribute's id in that record
inline constexpr std::size_t kMinLength = 0x1A;       // the fixed fields; a name follows
// More entries than a list of real files holds: every attribute piece of a
// file gets one entry, and an entry takes at least 32 bytes on disk.
inline constexpr std::size_t kMaxEntries = 65536;
} // namespace NtfsAttributeListLayout

struct NtfsAttributeListEntry {
    std::uint32_t type = 0;
    std::uint16_t length = 0;
    std::uint8_t nameLength = 0;  // 0: the unnamed attribute of its type
    std::string name;             // UTF-8
    std::uint64_t startVcn = 0;
    std::uint64_t recordReference = 0;
    std::uint16_t attributeId = 0;

    std::uint64_t recordNumber() const { return recordReference & 0xFFFFFFFFFFFFull; }
};

// Why a walk over a list ended.
enum class NtfsAttributeListEnd {
    EndMarker,  // an entry of type 0xFFFFFFFF, or 0 (a zeroed tail)
    BufferEnd,  // fewer bytes left than an entry's fixed fields
    BadLength,  // an entry shorter than its fixed fields
    PastBuffer, // an entry longer than the bytes left
    EntryLimit, // kMaxEntries entries were taken; the rest is not read
};

struct NtfsAttributeList {
    std::vector<NtfsAttributeListEntry> entries;
    std::size_t refused = 0; // entries skipped because their name lies outside them
    NtfsAttributeListEnd end = NtfsAttributeListEnd::BufferEnd;
};

// Decodes the entries of a list value from its first byte. An entry that does
// not fit ends the walk (its length cannot be trusted to find the next one);
// an entry whose name lies outside it is skipped and the walk goes on.
NtfsAttributeList decodeAttributeList(const std::uint8_t* bytes, std::size_t length);

} // namespace imagrex
