/*
 * Turns numbers into text with std::to_chars, which ignores the C locale, and reads a leading
 * decimal integer out of a text.
 */
#include "core/NumberText.h"

#include <cctype>
#include <cstdint>

#include <charconv>
#include <system_error>

namespace imagrex {

std::string fixedText(double value, int decimals) {
    char buffer[400];
    // DBL_MAX has 309 digits before the point, so 400 characters leave room for about 89 decimals;
    // a text that does not fit gives "0".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer, result.ptr);
}

std::string integerText(std::int64_t value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string unsignedText(std::uint64_t value) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::int64_t leadingNumber(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    std::int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Digits stop being taken before value could pass INT64_MAX. For twenty 9s, the first 18
        // are kept and the rest are ignored.
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

} // namespace imagrex
