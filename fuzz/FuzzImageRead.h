#pragma once

// Reading across an opened image, shared by the image fuzz targets.

#include "image/readWriteInterface.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace imagrex::fuzzing {

// Every sector of a disk of up to 16 MiB in 64 KiB positioned reads; 64
// places spread evenly over a larger one. True when the disk was read whole.
inline bool readEverySectorOrASpread(const readWriteInterface& reader) {
    const std::uint64_t disk = reader.diskBytes();
    std::vector<std::uint8_t> buffer(64 * 1024);
    if (disk > (16u << 20)) {
        for (std::uint64_t i = 0; i < 64; ++i) reader.readAt(disk / 64 * i, buffer.data(), buffer.size());
        return false;
    }
    for (std::uint64_t at = 0; at < disk; at += buffer.size())
        reader.readAt(at, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), disk - at)));
    return true;
}

} // namespace imagrex::fuzzing
