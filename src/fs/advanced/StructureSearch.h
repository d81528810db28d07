#pragma once

#include "core/Volume.h"

#include <cstdint>
#include <functional>
#include <string>

namespace imagrex {

class Checkpoint;
class ProgressSink;

// The searches of the Advanced mode read the raw volume in chunks of this
// size and test every 512-byte position inside them.
inline constexpr std::uint64_t kSearchChunkBytes = 10 * 1024 * 1024;
inline constexpr std::uint64_t kSearchStepBytes = 512;

// How many candidate structures a search looks for: the text typed on the
// recovery mode page read as a decimal number, 3 when it is empty, not a
// number, zero or negative.
std::int64_t maxFileSystemsFrom(const std::string& text);

// The length the searches cover: the volume's listed size, never past the
// disk's end.
std::uint64_t searchLength(const Volume& volume);

// Reads [0, volumeBytes) of a volume chunk by chunk and hands every 512-byte
// position to test with the bytes from there to the end of its chunk (at
// least 512 of them, zeros past the volume's end). test returns false to end
// the search. A chunk that cannot be read is skipped. The checkpoint is passed
// between chunks and every 64 KiB inside one, so Stop and Pause act within a
// chunk; progress runs over 0..1000. Returns false when stopped.
using SectorTest = std::function<bool(std::uint64_t offset, const std::uint8_t* bytes, std::size_t available)>;
bool searchSectors(const ByteSource& volume, std::uint64_t volumeBytes, Checkpoint& checkpoint, ProgressSink& progress,
                   const SectorTest& test);

} // namespace imagrex
