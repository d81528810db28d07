#pragma once

#include "core/ByteView.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace imagrex {

// How compressed bytes begin: with a zlib header (RFC 1950) or as a bare
// deflate stream (RFC 1951).
enum class DeflateFraming { Zlib, Raw };

// Inflates compressed into out, at most capacity bytes. Returns the number of
// bytes made when the stream ended within capacity; nothing when the data is
// damaged, cut off or would make more than capacity bytes.
std::optional<std::size_t> inflateInto(ByteView compressed, std::uint8_t* out, std::size_t capacity, DeflateFraming framing);

} // namespace imagrex
