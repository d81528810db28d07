/*
 * Inflates a whole compressed buffer into the caller's buffer with one zlib call. Negative window
 * bits select a bare deflate stream with no zlib header.
 */
#include "core/Inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace imagrex {

std::optional<std::size_t> inflateInto(ByteView compressed, std::uint8_t* out, std::size_t capacity, DeflateFraming framing,
                                       InflateEnd end) {
    constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
    // zlib takes both lengths as uInt and only one call is made, so larger buffers are refused
    // rather than split.
    if (compressed.size() > kMaxChunk || capacity > kMaxChunk) return std::nullopt;
    z_stream z{};
    if (inflateInit2(&z, framing == DeflateFraming::Zlib ? MAX_WBITS : -MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(capacity);
    // Z_FINISH asks for everything in one pass, and the status then tells whether the stream's end
    // was reached.
    const int status = inflate(&z, Z_FINISH);
    const std::size_t made = capacity - z.avail_out;
    inflateEnd(&z);
    if (status == Z_STREAM_END) return made;
    // Z_BUF_ERROR: the output is full before the stream's end.
    if (end == InflateEnd::OutputFilled && made == capacity && (status == Z_OK || status == Z_BUF_ERROR)) return made;
    return std::nullopt;
}

} // namespace imagrex
