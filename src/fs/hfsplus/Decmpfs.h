#pragma once

#include "core/ByteView.h"
#include "core/Decoded.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// The "com.apple.decmpfs" extended attribute of a compressed file: a 16-byte
// header (little-endian) and, for the kinds that keep it there, the data.
namespace Decmpfs {
inline constexpr std::uint32_t kMagic = 0x636D7066;  // u32 LE at 0, "fpmc" on disk
inline constexpr std::size_t kType = 4;              // u32 LE
inline constexpr std::size_t kSize = 8;              // u64 LE; the file's size
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kInlineRaw = 1;       // the data follows the header as it is
inline constexpr std::uint32_t kInlineZlib = 3;      // zlib data follows the header
inline constexpr std::uint32_t kResourceZlib = 4;    // zlib blocks of 64 KiB in the resource fork
inline constexpr std::uint64_t kBlockBytes = 65536;
inline constexpr const char* kAttributeName = "com.apple.decmpfs";
} // namespace Decmpfs

struct DecmpfsHeader {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
};
// Refused without the magic or when the header is cut short.
Decoded<DecmpfsHeader> readDecmpfsHeader(ByteView attribute);

// Unpacks one chunk of zlib data as decmpfs stores it (a first byte with 0xF
// in its low half: the rest is stored as it is), handing the bytes to sink in
// pieces, at most limit of them. whole is false when the data is no whole
// zlib stream or would give more than limit (what came before is given).
struct DecmpfsInflated {
    std::uint64_t given = 0;
    bool whole = false;
};
DecmpfsInflated inflateDecmpfsChunk(ByteView chunk, std::uint64_t limit,
                                                 const std::function<void(const std::uint8_t*, std::size_t)>& sink);

// The block table of a resource fork of compressed data (kind 4): the
// resource data's offset (u32 BE at 0), there its length (u32 BE), the block
// count (u32 LE) and per block its offset (from the count) and length (u32 LE
// each). Each block as (offset in the fork, length); refused, with the reason,
// when the table cannot be read, does not fit in the fork, has a block count
// that does not match the file's size, or a block that lies past the fork.
struct DecmpfsBlock {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};
Decoded<std::vector<DecmpfsBlock>> readDecmpfsBlockTable(
    const std::function<bool(std::uint64_t, std::uint8_t*, std::size_t)>& read, std::uint64_t forkBytes,
    std::uint64_t fileSize);

} // namespace imagrex
