#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// A 32-byte directory slot (little-endian fields).
namespace FatSlot {
inline constexpr std::size_t kBytes = 32;
inline constexpr std::size_t kName = 0;          // 11 bytes: 8 of base, 3 of extension, blank-padded, OEM code page
inline constexpr std::size_t kAttributes = 11;   // u8
inline constexpr std::size_t kCaseFlags = 12;    // u8; 0x08: base in lower case, 0x10: extension in lower case
inline constexpr std::size_t kCreateTenths = 13; // u8; 10 ms units, 0..199
inline constexpr std::size_t kCreateTime = 14;   // u16 DOS time
inline constexpr std::size_t kCreateDate = 16;   // u16 DOS date
inline constexpr std::size_t kAccessDate = 18;   // u16 DOS date
inline constexpr std::size_t kClusterHigh = 20;  // u16; FAT32 only: high half of the first cluster
inline constexpr std::size_t kWriteTime = 22;    // u16 DOS time
inline constexpr std::size_t kWriteDate = 24;    // u16 DOS date
inline constexpr std::size_t kClusterLow = 26;   // u16
inline constexpr std::size_t kSize = 28;         // u32
// Long-name slots (attributes 0x0F).
inline constexpr std::size_t kOrder = 0;     // u8; piece number 1..20, 0x40 on the last piece
inline constexpr std::size_t kChecksum = 13; // u8; checksum of the short name the set belongs to
inline constexpr std::size_t kPiece1 = 1;    // 5 UTF-16 units
inline constexpr std::size_t kPiece2 = 14;   // 6 UTF-16 units
inline constexpr std::size_t kPiece3 = 28;   // 2 UTF-16 units
inline constexpr std::size_t kUnitsPerSlot = 13;
inline constexpr std::size_t kMaxLongNameSlots = 20; // 255 characters
inline constexpr std::uint8_t kLastPiece = 0x40;
inline constexpr std::uint8_t kEndOfDirectory = 0x00; // first byte: this and every later slot are unused
inline constexpr std::uint8_t kDeleted = 0xE5;        // first byte of a deleted slot
inline constexpr std::uint8_t kLeadE5 = 0x05;         // first byte standing for a name that starts with 0xE5
} // namespace FatSlot

inline constexpr std::uint8_t kFatReadOnly = 0x01, kFatHidden = 0x02, kFatSystem = 0x04, kFatVolumeLabel = 0x08,
                              kFatFolder = 0x10, kFatArchive = 0x20, kFatLongName = 0x0F;

// A long-name slot: the low six attribute bits are exactly 0x0F.
constexpr bool isLongNameSlot(std::uint8_t attributes) { return (attributes & 0x3F) == kFatLongName; }
// A folder: the folder bit on anything that is not a long-name slot.
constexpr bool isFolderAttribute(std::uint8_t attributes) {
    return !isLongNameSlot(attributes) && (attributes & kFatFolder) != 0;
}
// The volume label: the label bit without the folder bit. Neither file nor folder.
constexpr bool isVolumeLabel(std::uint8_t attributes) {
    return !isLongNameSlot(attributes) && (attributes & kFatVolumeLabel) != 0 && (attributes & kFatFolder) == 0;
}

// One entry of a FAT volume (a file or a folder, live or deleted) as the
// reader keeps it: a flat list whose parent indexes make a tree. Kept small:
// a volume may hold millions of them.
struct FatEntryRecord {
    std::string name;               // UTF-8: the long name, else the short name
    std::uint32_t firstCluster = 0; // high half only on FAT32
    std::uint32_t size = 0;
    std::uint32_t parent = 0;       // index of the folder's record (0: the root)
    std::uint16_t createTime = 0;
    std::uint16_t createDate = 0;
    std::uint16_t accessDate = 0;
    std::uint16_t writeTime = 0;
    std::uint16_t writeDate = 0;
    std::uint8_t attributes = 0;
    std::uint8_t createTenths = 0;
    std::uint8_t deleted = 0; // 1: the slot, or a folder above it, is marked deleted

    bool isFolder() const { return isFolderAttribute(attributes); }
};
static_assert(sizeof(FatEntryRecord) <= sizeof(std::string) + 48, "a FatEntryRecord stays small: volumes hold millions");

// The fields of a short-name slot (not the name). The high half of the
// first cluster counts on FAT32 only.
FatEntryRecord recordFromSlot(const std::uint8_t* slot, bool fat32);

// The checksum of an 11-byte short name that its long-name slots carry.
std::uint8_t shortNameChecksum(const std::uint8_t* name11);

// The display form of a slot's short name: base and extension without their
// trailing blanks, joined by "." when there is an extension, lower case where
// the slot's case flags say so, the OEM bytes read as code page 437. A first
// byte 0xE5 (deleted) shows as U+FFE5; 0x05 stands for 0xE5.
std::string shortNameText(const std::uint8_t* slot);

// OEM bytes (code page 437, as short names) as UTF-8, trailing blanks and
// NULs left out: a volume label's 11 bytes.
std::string oemLabelText(const std::uint8_t* bytes, std::size_t length);

// Whether the 11 name bytes are "." or ".." (a folder's links to itself and its parent).
bool isDotEntry(const std::uint8_t* slot);

// What a slot met by the Advanced path's scan of the whole volume looks
// like, by the tests that tell directory entries from other data: name
// characters, plausible dates and times, a first cluster on the volume and a
// size the volume's clusters can hold.
enum class ScannedSlot { None, LongName, Folder, File };
ScannedSlot classifyScannedSlot(const std::uint8_t* slot, bool fat32, std::uint64_t totalClusters,
                                std::uint64_t clusterBytes);
// A volume label or a recycle-bin folder ("?RECYCLE"): where a root directory lies.
bool isRootMarkerSlot(const std::uint8_t* slot);

// Gathers the long-name slots before a short-name slot and gives the name
// they spell when they belong to it: in order and with the short name's
// checksum for a live entry; for a deleted one (whose slots have lost their
// piece numbers and its name its first byte) when one first byte makes the
// checksum match and that byte fits the long name.
class LongNameCollector {
public:
    void add(const std::uint8_t* slot);
    void clear() { m_slots.clear(); }
    // The long name of the short-name slot that follows; the collected slots are dropped.
    std::optional<std::string> take(const std::uint8_t* shortSlot);

private:
    std::vector<std::array<std::uint8_t, FatSlot::kBytes>> m_slots; // in the order on disk
};

} // namespace imagrex
