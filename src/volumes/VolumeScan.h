#pragma once

#include "core/VolumeRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

class ProgressSink;
class ByteSource;

// The scan the user chose: the partition tables (optionally the GPT), or the
// sector scan over a range with or without the jump over found volumes.
struct VolumeScanOptions {
    bool advanced = false;
    bool gpt = false;
    std::int64_t startSector = 0; // advanced: first sector (0: the disk's start)
    std::int64_t endSector = 0;   // advanced: last sector (0: the disk's end)
    bool skipVolumes = true;      // advanced: jump over each listed volume
};

struct VolumeScanResult {
    std::vector<VolumeRecord> volumes; // in list order, each numbered as its row
    std::int32_t error = 0;           // errno of a read that ended the scan early
    bool stopped = false;             // a stop request ended the scan early
    bool readMbrForGpt = false;       // the GPT was asked for; the disk has none and its MBR was read
};

inline constexpr const char* kNoVolumeFoundStatus = "No volume was found";
// What the volume list adds when its table scan found nothing: the scan mode
// page's sector scan looks for file systems whatever the tables say.
inline constexpr const char* kSectorScanSuggestion =
    "The partition tables name no volume. To search every sector of the disk for file systems, go Back to the scan "
    "mode page and choose \"Advance Scan\".";

// "Scan stopped: N volumes found".
std::string scanStoppedStatus(std::size_t found);

// The status a scan ends with when it is not a plain list of volumes to
// choose from: the MBR read in place of the GPT that was asked for, then on
// a line of its own a stop (with the number found so far) or that nothing
// was found. Nothing otherwise.
std::optional<std::string> scanEndStatus(const VolumeScanResult& result);

// Runs the chosen scan on an opened reader; volumes found by the sector scan
// also go to sink as they are found.
VolumeScanResult scanVolumes(const ByteSource& reader, std::uint64_t totalSectors, const VolumeScanOptions& options,
                             ProgressSink& progress, VolumeSink* sink = nullptr);

class Partition;

// The same with a partition scanner the caller made (with its progress sink
// and volume sink), so that another thread can stop it through its
// stopRequested while it runs.
VolumeScanResult runVolumeScan(Partition& partition, const ByteSource& reader, std::uint64_t totalSectors,
                               const VolumeScanOptions& options);

} // namespace imagrex
