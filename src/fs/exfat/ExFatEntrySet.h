#pragma once

#include "core/Decoded.h"
#include "core/FileSystemView.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

// The directory entries of exFAT: 32-byte slots, grouped into entry sets of a
// file entry, its stream extension and its file name entries, and the
// timestamps those hold.

namespace imagrex {

namespace ExfatSlot {
inline constexpr std::size_t kBytes = 32;
inline constexpr std::uint8_t kInUse = 0x80; // the type byte's in-use bit; clear in a deleted entry

// Type bytes (in use; with the in-use bit clear they are the deleted forms).
inline constexpr std::uint8_t kAllocationBitmap = 0x81;
inline constexpr std::uint8_t kUpcaseTable = 0x82;
inline constexpr std::uint8_t kVolumeLabel = 0x83;
inline constexpr std::uint8_t kFile = 0x85;
inline constexpr std::uint8_t kStream = 0xC0;
inline constexpr std::uint8_t kFileName = 0xC1;

// File entry.
inline constexpr std::size_t kSecondaryCount = 1;  // u8: slots of the set after this one
inline constexpr std::size_t kSetChecksum = 2;     // u16
inline constexpr std::size_t kAttributes = 4;      // u16
inline constexpr std::size_t kCreateTimestamp = 8; // u32
inline constexpr std::size_t kModifyTimestamp = 12;
inline constexpr std::size_t kAccessTimestamp = 16;
inline constexpr std::size_t kCreate10ms = 20;     // u8: 0..199
inline constexpr std::size_t kModify10ms = 21;
inline constexpr std::size_t kCreateUtcOffset = 22; // u8: bit 7 set when valid; 7-bit signed quarter hours
inline constexpr std::size_t kModifyUtcOffset = 23;
inline constexpr std::size_t kAccessUtcOffset = 24;

// Stream extension entry (and the allocation bitmap's first cluster and length).
inline constexpr std::size_t kStreamFlags = 1;      // u8: 0x01 allocation possible, 0x02 no FAT chain
inline constexpr std::size_t kNameLength = 3;       // u8: UTF-16 units
inline constexpr std::size_t kValidDataLength = 8;  // u64
inline constexpr std::size_t kFirstCluster = 20;    // u32
inline constexpr std::size_t kDataLength = 24;      // u64
inline constexpr std::uint8_t kNoFatChain = 0x02;

// File name entry: 15 UTF-16 units from offset 2.
inline constexpr std::size_t kNameUnitsOffset = 2;
inline constexpr std::size_t kNameUnitsPerSlot = 15;
inline constexpr std::size_t kMaxNameUnits = 255;
inline constexpr std::size_t kMaxNameSlots = (kMaxNameUnits + kNameUnitsPerSlot - 1) / kNameUnitsPerSlot; // 17

inline constexpr std::uint16_t kDirectoryAttribute = 0x10;
} // namespace ExfatSlot

// The fields of an entry set that a listed entry keeps: those of its file
// entry, its stream extension and its name.
struct ExFatSetFields {
    std::uint8_t entryType = 0;   // 0x85 live, 0x05 deleted
    std::uint16_t attributes = 0; // FileAttributes; 0x10: a folder
    std::uint32_t createTimestamp = 0;
    std::uint32_t modifyTimestamp = 0;
    std::uint32_t accessTimestamp = 0;
    std::uint8_t create10ms = 0;
    std::uint8_t modify10ms = 0;
    std::uint8_t createUtcOffset = 0;
    std::uint8_t modifyUtcOffset = 0;
    std::uint8_t accessUtcOffset = 0;
    std::uint8_t streamType = 0;  // 0xC0 live, 0x40 deleted
    std::uint8_t streamFlags = 0; // 0x01 allocation possible; 0x02 contiguous, no FAT chain
    std::uint8_t nameLength = 0;
    std::uint64_t validDataLength = 0;
    std::uint32_t firstCluster = 0;
    // The set checksum matches the set's slots (for a deleted set: with the
    // in-use bits put back). False too when the set runs past the data.
    bool checksumOk = false;
    std::uint64_t dataLength = 0;
    std::string name; // UTF-8, at most 255 UTF-16 units

    bool deleted() const { return (entryType & ExfatSlot::kInUse) == 0; }
    bool isFolder() const { return (attributes & ExfatSlot::kDirectoryAttribute) != 0; }
    bool contiguous() const { return (streamFlags & ExfatSlot::kNoFatChain) != 0; }
    // The bytes that hold the file's data: up to ValidDataLength (never past DataLength).
    std::uint64_t savedLength() const { return validDataLength < dataLength ? validDataLength : dataLength; }
};

// One entry set as it stands in a directory's data.
struct ExFatEntrySet : ExFatSetFields {
    std::size_t slot = 0;  // the file entry's slot in the data
    std::size_t slots = 0; // slots taken by the file entry, the stream and the name entries
    std::uint8_t secondaryCount = 0;
    // The name entries hold as many units as NameLength says.
    bool nameComplete = false;
    // Why checksumOk is false: no secondary entries, a set that runs past the
    // data, or a sum that differs. Empty when the checksum matches.
    Refusal checksumRefusal;
};

// Walks the slots of a directory's data (whole slots only) and hands over
// every entry set that has a stream extension after its file entry, live and
// deleted alike, in slot order. Other slots (allocation bitmap, up-case
// table, volume label, unused slots, stray stream or name entries) are
// stepped over one at a time; an unused slot does not end the walk. A set's
// name entries end at the data's end, after as many as NameLength needs
// (at most 17), or at the first slot of another type.
void forEachEntrySet(const std::uint8_t* data, std::size_t size, const std::function<void(const ExFatEntrySet&)>& take);

// The set checksum over count slots from data (bytes 2 and 3 of the first
// slot left out), each type byte taken with its in-use bit set.
std::uint16_t entrySetChecksum(const std::uint8_t* data, std::size_t count);

// The fields of an exFAT timestamp (seconds in 2-second steps), as they stand.
struct ExfatTimestampFields {
    int year, month, day, hour, minute, second;
};
ExfatTimestampFields timestampFields(std::uint32_t timestamp);

// The list text of a timestamp: its date and time as they stand, not
// converted ("MM/DD/YYYY  hh:mm AM|PM").
std::string exfatTimeText(std::uint32_t timestamp);

// The instant a timestamp stands for: through its UTC offset when that is
// marked valid, else as a local time of this machine. hundredths (0..199) add
// to the seconds. Nothing for a date or time that does not exist.
std::optional<UnixTime> exfatInstant(std::uint32_t timestamp, std::uint8_t hundredths, std::uint8_t utcOffset);

// "-R", "-H", "-S", "-A" for the bits 0x01, 0x02, 0x04, 0x20, in that order.
std::string exfatAttributeText(std::uint16_t attributes);

// Whether a set the Advanced scan met fits a volume of clusterCount clusters
// of clusterBytes: lengths inside the cluster heap, a first cluster in it,
// time stamps of real days (0 stands for one not recorded). Other data that
// happens to look like a set fails one of these; the refusal names which.
Verdict plausibleScannedSet(const ExFatSetFields& set, std::uint64_t clusterCount, std::uint64_t clusterBytes);

} // namespace imagrex
