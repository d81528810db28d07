#pragma once

#include <cstdint>
#include <string>

namespace imagrex {

// One found volume, as the volume list shows it and later pages read it.
struct VolumeRecord {
    std::string fileSystem;      // "NTFS", "FAT12", "FAT16", "FAT32", "FAT64" (exFAT), "extX", "HFS+", "Unknown", ...
    std::string volumeName;      // the volume's number as decimal text
    std::string sizeText;        // "Volume Size" column; its leading number is the size in MiB
    std::uint64_t startSector = 0; // first 512-byte sector on the virtual disk
    std::string label{};         // the file system's volume label, UTF-8; "" when it has none or it was not read
    std::string partitionName{}; // the GPT entry's partition name, UTF-8; "" when it has none (MBR volumes)

    bool operator==(const VolumeRecord&) const = default;
};

// Receives volumes the moment a scan finds them.
class VolumeSink {
public:
    virtual ~VolumeSink() = default;
    virtual void volumeFound(const VolumeRecord& volume) = 0;
};

} // namespace imagrex
