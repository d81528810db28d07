#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imagrex {

// A GUID as disk images store it (VDI UUIDs, VHDX identifiers): the first
// three fields little-endian, the last eight bytes in order.
using Guid = std::array<std::uint8_t, 16>;

namespace guid_detail {
inline constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace guid_detail

// The text form of the 16 bytes at guid: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
inline std::string guidText(const std::uint8_t* guid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[guid[guid_detail::kTextOrder[i]] >> 4];
        text += kHex[guid[guid_detail::kTextOrder[i]] & 15];
    }
    return text;
}

// The stored form of "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of
// either case, optionally in braces); nothing for any other text.
constexpr std::optional<Guid> guidFromText(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    Guid guid{};
    int digit = 0; // bytes in text order
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int high = guid_detail::hexValue(text[i]);
        const int low = i + 1 < text.size() ? guid_detail::hexValue(text[i + 1]) : -1;
        if (high < 0 || low < 0 || digit >= 16) return std::nullopt;
        guid[static_cast<std::size_t>(guid_detail::kTextOrder[digit++])] = static_cast<std::uint8_t>(high << 4 | low);
        ++i;
    }
    return guid;
}

} // namespace imagrex
