#include "volumes/VolumeScan.h"

#include "core/NumberText.h"
#include "volumes/Partition.h"

namespace imagrex {

VolumeScanResult scanVolumes(const readWriteInterface& reader, std::uint64_t totalSectors, const VolumeScanOptions& options,
                             ProgressSink& progress, VolumeSink* sink) {
    Partition partition(progress, options.advanced ? sink : nullptr);
    return runVolumeScan(partition, reader, totalSectors, options);
}

VolumeScanResult runVolumeScan(Partition& partition, const readWriteInterface& reader, std::uint64_t totalSectors,
                               const VolumeScanOptions& options) {
    VolumeScanResult result;
    if (options.advanced) {
        partition.rangeStart = options.startSector;
        partition.rangeEnd = options.endSector;
        partition.skipVolumeSize = options.skipVolumes ? 1 : 0;
        std::int32_t outcome = partition.scanAdvanced(reader, totalSectors);
        result.error = outcome == 1 ? 0 : outcome;
        result.volumes = std::move(partition.volumes);
        return result;
    }
    partition.gptFormat = options.gpt ? 1 : 0;
    result.error = partition.scanStandard(reader);
    result.volumes = std::move(partition.volumes);
    // The list numbers its rows in table order.
    for (std::size_t i = 0; i < result.volumes.size(); ++i) result.volumes[i].volumeName = unsignedText(i);
    return result;
}

} // namespace imagrex
