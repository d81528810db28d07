/*
 * Holds the shared helpers of the Advanced-mode searches. One reads the count the user typed, one
 * bounds how far a search reads, and one walks a volume chunk by chunk, handing each 512-byte
 * position to a test while reporting progress and honouring Stop and Pause.
 */
#include "fs/advanced/StructureSearch.h"

#include "core/Checkpoint.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace imagrex {

namespace {
constexpr std::int64_t kDefaultMaxFileSystems = 3;
constexpr std::int64_t kProgressRange = 1000;
constexpr std::uint64_t kCheckEvery = 64 * 1024;
} // namespace

std::int64_t maxFileSystemsFrom(const std::string& text) {
    const std::int64_t value = leadingNumber(text);
    return value > 0 ? value : kDefaultMaxFileSystems;
}

std::uint64_t searchLength(const Volume& volume) {
    std::uint64_t bytes = volume.listedBytes();
    // A size of 0 leaves the listed size unchanged.
    if (volume.size() > 0) bytes = std::min(bytes, volume.size());
    return bytes;
}

bool searchSectors(const ByteSource& volume, std::uint64_t volumeBytes, Checkpoint& checkpoint, ProgressSink& progress,
                   const SectorTest& test) {
    progress.setRange(0, kProgressRange);
    if (volumeBytes == 0) {
        progress.setPos(kProgressRange);
        return true;
    }
    // One step larger than a chunk, so the zero-filled tail behind a short last read always
    // exists.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(kSearchChunkBytes, volumeBytes) + kSearchStepBytes));
    for (std::uint64_t start = 0; start < volumeBytes; start += kSearchChunkBytes) {
        // Example: a chunk starting at 50 MiB of a 100 MiB volume shows 500.
        const auto position = static_cast<std::int64_t>(static_cast<double>(start) / static_cast<double>(volumeBytes) * kProgressRange);
        progress.setPos(position);
        if (!checkpoint.proceed()) return false;
        const std::size_t length = static_cast<std::size_t>(std::min(kSearchChunkBytes, volumeBytes - start));
        // The last position of a volume whose length is no multiple of 512
        // sees zeros past the end.
        std::memset(chunk.data() + length, 0, chunk.size() - length);
        if (!volume.readAt(start, chunk.data(), length)) continue;
        for (std::size_t p = 0; p < length; p += kSearchStepBytes) {
            if (p % kCheckEvery == 0 && p > 0 && !checkpoint.proceed()) return false;
            // A test that returns false ends the search early. That still counts as finished, not
            // stopped, so the function returns true.
            if (!test(start + p, chunk.data() + p, std::max<std::size_t>(length - p, kSearchStepBytes))) {
                progress.setPos(kProgressRange);
                return true;
            }
        }
    }
    progress.setPos(kProgressRange);
    return true;
}

} // namespace imagrex
