/*
 * Decompresses one LZNT1 unit chunk by chunk. Each chunk begins with a little-endian u16 header
 * whose low 12 bits give the chunk length minus 3 and whose bit 15 marks it as compressed. A
 * compressed chunk holds groups of a flag byte followed by eight items. A clear bit means one
 * literal byte; a set bit means a 2-byte back-reference into the chunk's own output.
 */
#include "fs/ntfs/Lznt1.h"

namespace imagrex {

Lznt1Result decompressUnit(const std::uint8_t* input, std::size_t length, std::size_t capacity) {
    Lznt1Result result;
    std::vector<std::uint8_t>& out = result.bytes;
    out.reserve(capacity);
    std::size_t i = 0;
    // The loop needs both header bytes. Output is capped at capacity.
    while (i + 1 < length && out.size() < capacity) {
        std::uint16_t header = std::uint16_t(input[i] | input[i + 1] << 8);
        std::size_t size = header & 0x0FFF;
        if (header == 0) break; // end of the unit
        // For example, header 0xB005 gives size 5, so the chunk spans 8 bytes: the 2-byte header
        // and 6 data bytes.
        std::size_t chunkEnd = i + size + 3;
        if (chunkEnd > length) {
            result.ok = false;
            break;
        }
        std::size_t at = i + 2;
        const std::size_t chunkStart = out.size();
        if ((header & 0x8000) == 0) {
            // A stored chunk: its bytes as they are.
            for (; at < chunkEnd && out.size() < capacity; ++at) out.push_back(input[at]);
            i = chunkEnd;
            continue;
        }
        while (at < chunkEnd && result.ok) {
            std::uint8_t flags = input[at++];
            for (int bit = 0; bit < 8 && at < chunkEnd; ++bit, flags >>= 1) {
                if ((flags & 1) == 0) {
                    if (out.size() >= capacity) {
                        result.ok = false;
                        break;
                    }
                    out.push_back(input[at++]);
                    continue;
                }
                if (at + 2 > chunkEnd) {
                    result.ok = false;
                    break;
                }
                std::uint16_t token = std::uint16_t(input[at] | input[at + 1] << 8);
                at += 2;
                // Only this chunk's output counts, so back-references never reach into an earlier
                // chunk.
                std::size_t produced = out.size() - chunkStart;
                if (produced == 0 || produced > 4096) { // before any byte, or past a chunk's 4096 bytes
                    result.ok = false;
                    break;
                }
                // The split between displacement and length moves as the chunk grows.
                unsigned shift = 12;
                // The displacement gets one more bit each time produced-1 doubles past 15. At 16
                // produced bytes the shift stays 12; at 17 it is 11; at 4096 it is 4.
                for (std::size_t p = produced - 1; p >= 0x10; p >>= 1) --shift;
                std::size_t displacement = (token >> shift) + 1;
                // For example, at shift 12 the token 0x3002 gives displacement 4 and count 5.
                std::size_t count = (token & (0xFFFFu >> (16 - shift))) + 3;
                if (displacement > produced) {
                    result.ok = false;
                    break;
                }
                // Copying one byte at a time lets a copy overlap its own output: displacement 1
                // repeats the last byte count times.
                for (std::size_t k = 0; k < count && out.size() < capacity; ++k) out.push_back(out[out.size() - displacement]);
            }
        }
        // Decoding stops at the first damage and keeps the bytes produced before it.
        if (!result.ok) break;
        i = chunkEnd;
    }
    return result;
}

} // namespace imagrex
