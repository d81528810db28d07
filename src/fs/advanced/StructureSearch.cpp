#include "fs/advanced/StructureSearch.h"

#include "core/Checkpoint.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace imagrex {

namespace {
constexpr std::int64_t kDefaultMaxFileSystems = 3;
constexpr std::int64_t kProgressRange = 1000;
constexpr std::uint64_t kCheckEvery = 64 * 1024;
} // namespace

std::int64_t maxFileSystemsFrom(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    std::int64_t value = 0;
    bool digits = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        digits = true;
        // Beyond any count a search could reach: keep it from overflowing.
        value = std::min<std::int64_t>(value * 10 + (text[at] - '0'), std::int64_t(1) << 40);
    }
    if (!digits || negative || value <= 0) return kDefaultMaxFileSystems;
    return value;
}

std::uint64_t searchLength(const std::string& sizeText, std::uint64_t diskLeft) {
    const std::int64_t mib = leadingNumber(sizeText);
    std::uint64_t bytes = mib > 0 ? std::uint64_t(mib) * 1024 * 1024 : 0;
    if (diskLeft > 0) bytes = std::min(bytes, diskLeft);
    return bytes;
}

bool searchSectors(const VolumeRead& read, std::uint64_t volumeBytes, Checkpoint& checkpoint, ProgressSink& progress,
                   const SectorTest& test) {
    progress.setRange(0, kProgressRange);
    if (volumeBytes == 0) {
        progress.setPos(kProgressRange);
        return true;
    }
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(kSearchChunkBytes, volumeBytes) + kSearchStepBytes));
    for (std::uint64_t start = 0; start < volumeBytes; start += kSearchChunkBytes) {
        const auto position = static_cast<std::int64_t>(static_cast<double>(start) / static_cast<double>(volumeBytes) * kProgressRange);
        progress.setPos(position);
        if (!checkpoint.proceed()) return false;
        const std::size_t length = static_cast<std::size_t>(std::min(kSearchChunkBytes, volumeBytes - start));
        // The last position of a volume whose length is no multiple of 512
        // sees zeros past the end.
        std::memset(chunk.data() + length, 0, chunk.size() - length);
        if (!read(start, chunk.data(), length)) continue;
        for (std::size_t p = 0; p < length; p += kSearchStepBytes) {
            if (p % kCheckEvery == 0 && p > 0 && !checkpoint.proceed()) return false;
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
