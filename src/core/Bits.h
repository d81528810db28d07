#pragma once

#include <bit>
#include <cstdint>

namespace imagrex {

// True for 1, 2, 4, ...; false for 0. Sizes read from an image (sectors,
// clusters, records, blocks) must pass this before they divide or shift anything.
constexpr bool isPowerOfTwo(std::uint64_t v) noexcept { return std::has_single_bit(v); }

} // namespace imagrex
