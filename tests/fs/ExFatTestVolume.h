#pragma once

#include "TestSupport.h"

#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/exfat/Fat64Class.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace imagrex::test {

// A small exFAT volume built byte by byte at the start of a disk (1 MiB,
// 512-byte sectors and clusters, FAT at sector 8, heap at sector 16, root
// directory in cluster 2), for the cases no driver writes.
class ExfatTestVolume {
public:
    static constexpr std::uint64_t kVolumeBytes = 1u << 20;
    static constexpr std::uint64_t kCluster = 512;
    static constexpr std::uint64_t kFatOffset = 4096;
    static constexpr std::uint64_t kHeapOffset = 8192;
    static constexpr std::uint32_t kClusters = (kVolumeBytes - kHeapOffset) / kCluster;
    static constexpr std::uint32_t kEnd = 0xFFFFFFFF;

    ExfatTestVolume();
    std::vector<std::uint8_t> bytes;

    void le(std::uint64_t at, std::uint64_t value, int width);
    void fat(std::uint32_t cluster, std::uint32_t next);
    // A chain through the clusters given, ended with the end mark.
    void chain(const std::vector<std::uint32_t>& clusters);
    std::uint64_t clusterOffset(std::uint32_t cluster) const { return kHeapOffset + (cluster - 2) * kCluster; }
    // Writes slots (or data) at a cluster, from slot index on.
    void put(std::uint32_t cluster, const std::vector<std::uint8_t>& data, std::size_t slot = 0);

    struct SetFields {
        std::string name;                 // ASCII or UTF-8 of BMP characters
        std::uint16_t attributes = 0x20;
        std::uint32_t firstCluster = 0;
        std::uint8_t flags = 0x01;
        std::uint64_t validDataLength = 0;
        std::uint64_t dataLength = 0;
        bool deleted = false;
        std::uint32_t modified = 0x58A46C20; // 2024-05-04 13:33:00
        std::uint8_t utcOffset = 0x80;
    };
    // The slots of an entry set, with its checksum.
    static std::vector<std::uint8_t> entrySet(const SetFields& fields);
    // The allocation bitmap entry (clusters 3.. hold the bitmap) and its clusters.
    void allocationBitmap(std::uint32_t firstCluster, const std::vector<std::uint32_t>& inUse);

    // Writes the disk (a fixed VHD) and opens the reader on it.
    struct Opened {
        WizardState state;
        OpenedImage image;
        NullProgress progress;
        std::unique_ptr<Fat64Class> reader;
    };
    std::unique_ptr<Opened> open(const TempDir& dir, const std::string& name = "exfat.vhd") const;
};

// The whole scan of an opened test volume: the paths below the root, depth
// first, with "*" after deleted entries and "/" after folders.
std::vector<std::string> listing(const Fat64Class& reader);
// Everything writeFileData gives for a record, with its outcome.
struct Written {
    std::vector<std::uint8_t> bytes;
    FileWriteResult result;
    std::uint64_t largestPiece = 0;
};
Written writtenData(Fat64Class& reader, std::int32_t index);
// The record with a path below the root, or -1.
std::int32_t recordAt(const Fat64Class& reader, const std::string& path);

} // namespace imagrex::test
