#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace imagrex {

// Decodes UTF-16LE code units (2 bytes each) to UTF-8. Stops at a NUL unit
// when stopAtNul is set. Unpaired surrogates become U+FFFD.
std::string utf16leToUtf8(const std::uint8_t* bytes, std::size_t units, bool stopAtNul = true);

// Encodes UTF-8 as UTF-16 code units; invalid bytes become U+FFFD.
std::u16string utf8ToUtf16(const std::string& text);

// Appends the UTF-8 form of one code point.
void appendUtf8(std::string& out, std::uint32_t codePoint);

} // namespace imagrex
