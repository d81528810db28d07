/*
 * Runs one volume scan on a Partition and turns its outcome into a VolumeScanResult and the status
 * line shown when it ends. The sector scan and the table scan set different Partition fields
 * before scanning and read different flags after it. The volumes are moved out of the Partition,
 * so they are read from the result only.
 */
#include "volumes/VolumeScan.h"

#include "core/NumberText.h"
#include "volumes/Partition.h"

namespace imagrex {

std::string scanStoppedStatus(std::size_t found) { return "Scan stopped: " + unsignedText(found) + " volumes found"; }

std::optional<std::string> scanEndStatus(const VolumeScanResult& result) {
    std::string text;
    if (result.readMbrForGpt) text = kGptFallBackStatus;
    // A stop outranks an empty list, so a stopped scan with no volumes says "Scan stopped: 0
    // volumes found"; a finished scan that found volumes adds no outcome text.
    std::string outcome = result.stopped          ? scanStoppedStatus(result.volumes.size())
                          : result.volumes.empty() ? std::string(kNoVolumeFoundStatus)
                                                   : std::string();
    // The GPT fallback note and the outcome are joined by a newline; when neither applies there is
    // no status at all.
    if (!outcome.empty()) text += (text.empty() ? "" : "\n") + outcome;
    if (text.empty()) return std::nullopt;
    return text;
}

VolumeScanResult scanVolumes(const ByteSource& reader, std::uint64_t totalSectors, const VolumeScanOptions& options,
                             ProgressSink& progress, VolumeSink* sink) {
    // Only the sector scan gets the sink, since it reports each volume as it is found; the table
    // scan's volumes arrive in the result only.
    Partition partition(progress, options.advanced ? sink : nullptr);
    return runVolumeScan(partition, reader, totalSectors, options);
}

VolumeScanResult runVolumeScan(Partition& partition, const ByteSource& reader, std::uint64_t totalSectors,
                               const VolumeScanOptions& options) {
    VolumeScanResult result;
    if (options.advanced) {
        partition.rangeStart = options.startSector;
        partition.rangeEnd = options.endSector;
        partition.skipVolumeSize = options.skipVolumes ? 1 : 0;
        std::int32_t outcome = partition.scanAdvanced(reader, totalSectors);
        // scanAdvanced reports a normal end as 1; it becomes 0 here, so both paths give 0 for
        // success.
        result.error = outcome == 1 ? 0 : outcome;
        result.stopped = partition.stoppedEarly();
        // The sector scan's volumes keep the order they were found in and are not renumbered here.
        result.volumes = std::move(partition.volumes);
        return result;
    }
    partition.gptFormat = options.gpt ? 1 : 0;
    result.error = partition.scanStandard(reader);
    result.stopped = partition.stoppedEarly();
    result.readMbrForGpt = partition.readMbrForGpt();
    result.volumes = std::move(partition.volumes);
    // The list numbers its rows in table order.
    for (std::size_t i = 0; i < result.volumes.size(); ++i) result.volumes[i].volumeName = unsignedText(i);
    return result;
}

} // namespace imagrex
