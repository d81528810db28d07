#pragma once

#include "core/ByteView.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace imagrex {

// How compressed bytes begin: with a zlib header (RFC 1950) or as a bare
// deflate stream (RFC 1951).
enum class DeflateFraming { Zlib, Raw };

// When inflated bytes are whole: when the stream ends, or as soon as they
// fill the output (the stream's end may lie in bytes not given: a container
// that keeps compressed data in whole sectors cuts the last one short).
enum class InflateEnd { StreamEnd, OutputFilled };

// Inflates compressed into out, at most capacity bytes. Returns the number of
// bytes made when the stream ended within capacity (with OutputFilled: also
// capacity when they fill it); nothing when the data is damaged, cut off or
// would make more than capacity bytes.
std::optional<std::size_t> inflateInto(ByteView compressed, std::uint8_t* out, std::size_t capacity, DeflateFraming framing,
                                       InflateEnd end = InflateEnd::StreamEnd);

} // namespace imagrex
