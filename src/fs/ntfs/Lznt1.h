#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagrex {

// Decompresses one LZNT1 compression unit (a sequence of chunks of at most
// 4096 output bytes each) into at most capacity bytes. Every chunk header,
// token and back-reference is checked against the input, the chunk and the
// output produced so far. Returns the bytes produced; ok is false when the
// input was damaged (what was produced before the damage is kept).
struct Lznt1Result {
    std::vector<std::uint8_t> bytes;
    bool ok = true;
};
Lznt1Result decompressUnit(const std::uint8_t* input, std::size_t length, std::size_t capacity);

} // namespace imagrex
