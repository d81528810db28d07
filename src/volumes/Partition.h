#pragma once

#include "core/Checkpoint.h"
#include "volumes/BootSector.h"
#include "core/VolumeRecord.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace imagrex {

class ProgressSink;
class ByteSource;

// The status the standard scan leaves when the GPT was asked for and the disk has none.
inline constexpr const char* kGptFallBackStatus = "No GPT header found; the MBR partition table was read instead.";

// MBR partition table (little-endian), in sector 0 and in every extended boot record.
namespace MbrTable {
inline constexpr std::size_t kFirstEntry = 446; // four entries of 16 bytes
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kType = 4;         // u8
inline constexpr std::size_t kFirstSector = 8;  // u32; relative to the table's base
inline constexpr std::size_t kSectorCount = 12; // u32
inline constexpr std::uint8_t kProtectiveGpt = 0xEE;
inline constexpr int kMaxExtendedRecords = 50;
} // namespace MbrTable

// GPT header (little-endian), at sector 1.
namespace GptHeader {
inline constexpr std::size_t kSignature = 0;     // "EFI PART"
inline constexpr std::size_t kEntriesLba = 72;   // u64; first sector of the entry array
inline constexpr std::size_t kEntryCount = 80;   // u32
inline constexpr std::size_t kEntrySize = 84;    // u32; 128 or a larger multiple of 8
inline constexpr std::size_t kMaxArrayBytes = 1 << 20;
} // namespace GptHeader

// GPT partition entry (little-endian).
namespace GptEntry {
inline constexpr std::size_t kTypeGuid = 0;  // 16 bytes; all zero: unused
inline constexpr std::size_t kFirstLba = 32; // u64
inline constexpr std::size_t kLastLba = 40;  // u64; inclusive
inline constexpr std::size_t kName = 56;     // 36 UTF-16LE units
inline constexpr std::size_t kNameUnits = 36;
} // namespace GptEntry

// Finds the volumes of a virtual disk: from its partition tables (standard
// scan) or by reading every sector for boot records (advanced scan). The
// found volumes are appended to `volumes`; status texts and progress go to
// the progress sink. Every read is a positioned read at an absolute disk
// offset: a scan neither uses nor moves the reader's cursor or volumeBase,
// so it may run on a worker while others read the same image.
class Partition {
public:
    explicit Partition(ProgressSink& progress, VolumeSink* sink = nullptr);

    // Reads the MBR and its extended chain, or the GPT; a disk without a
    // table that holds one file system from sector 0 gives that one volume.
    // 0 when the scan ended normally, else the errno of the table read that
    // failed. The reader must be open.
    std::int32_t scanStandard(const ByteSource& reader);

    // Reads the disk from rangeStart to its end (or rangeEnd) in 1 MiB chunks
    // and lists every volume whose first sector (or ext superblock, HFS+
    // header) it meets, and an NTFS volume whose first sector is gone by the
    // backup boot sector at its end; each goes to the volume sink at once. 1
    // when the scan ended (finished or stopped), else the errno of a failed read.
    std::int32_t scanAdvanced(const ByteSource& reader, std::uint64_t totalSectors);

    // True when sector holds an exFAT boot sector.
    static bool isExfatBootSector(const ByteSource& reader, std::uint64_t sector);
    // True when the sector two after sector holds an HFS+ volume header.
    static bool isHfsPlusVolume(const ByteSource& reader, std::uint64_t sector);

    std::uint8_t gptFormat = 0;          // the user chose the GPT path
    std::atomic<bool> stopRequested{false};
    Checkpoint checkpoint{stopRequested}; // where the scans' loops stop and wait while paused
    std::int64_t rangeStart = 0;          // first sector of the advanced scan (<= 0: sector 0)
    std::int64_t rangeEnd = 0;            // last sector of the advanced scan (<= 0: the disk's end)
    std::uint8_t skipVolumeSize = 1;      // the advanced scan jumps over the volumes it lists

    std::vector<VolumeRecord> volumes;

    // How the last scan ended: a stop request ended it before the disk's (or
    // the table's) end; the GPT was asked for, the disk had none and its MBR was read.
    bool stoppedEarly() const { return m_stoppedEarly; }
    bool readMbrForGpt() const { return m_readMbrForGpt; }

private:
    // The checkpoint between two steps of a scan: false (and the scan
    // counted as stopped) when it must end now.
    bool keepGoing();
    std::int32_t scanMbr(const ByteSource& reader, const std::uint8_t* sector0);
    // Lists the volume entries of one table whose first sectors count from
    // entryBase; returns the first extended entry's first-sector value.
    std::optional<std::uint64_t> listTableEntries(const ByteSource& reader, ByteView table, std::uint64_t entryBase,
                                                  bool logical);
    std::int32_t scanGpt(const ByteSource& reader, const std::uint8_t* header);
    // Names an MBR entry by what its first sectors hold ("Unknown" when they prove nothing).
    std::string nameMbrEntry(const ByteSource& reader, std::uint64_t start, std::uint64_t sectors, bool logical);
    // The NTFS volume whose boot sector's copy is the partition's last sector.
    std::optional<VolumeIdentity> ntfsBackupAt(const ByteSource& reader, std::uint64_t start, std::uint64_t sectors);
    // What the first sectors of a volume starting at sector start prove it to be.
    std::optional<VolumeIdentity> identifyVolumeAt(const ByteSource& reader, std::uint64_t start);
    // The same for the kinds no reader reads: XFS, Btrfs, an LVM2 physical volume, swap.
    std::optional<VolumeIdentity> identifyUnreadVolumeAt(const ByteSource& reader, std::uint64_t start);
    // Sets the status line for a volume named by its own header.
    void announce(FileSystemKind kind, bool logical);
    // Lists one volume from sector 0 to the disk's end when sector 0 (or the
    // superblock 1024 bytes in) belongs to a file system and its would-be
    // partition entries are no table; false when it lists nothing.
    bool listWholeDiskVolume(const ByteSource& reader, ByteView sector0);
    void append(std::string fileSystem, std::string sizeText, std::uint64_t startSector,
                std::string partitionName = {});
    void status(const std::string& text);

    ProgressSink& m_progress;
    VolumeSink* m_sink;
    int m_number = 0;    // running volume number
    int m_ntfsCount = 0; // NTFS volumes found so far
    std::uint64_t m_diskSectors = 0;
    bool m_stoppedEarly = false;
    bool m_readMbrForGpt = false;
};

// Size texts of the volume list. Their leading number is the size in MiB.
std::string sizeTextThreeBlanks(std::uint64_t mib); // "%lld   MB"
std::string sizeTextTwoBlanks(std::uint64_t mib);   // "%lld  MB"

} // namespace imagrex
