/*
 * Converts between UTF-8 and UTF-16 code units, putting U+FFFD in place of anything that cannot be
 * encoded rather than failing.
 */
#include "core/TextConvert.h"

namespace imagrex {

void appendUtf8(std::string& out, std::uint32_t cp) {
    // Values above U+10FFFF and surrogate values have no UTF-8 form, so they become U+FFFD, which
    // is three bytes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Four bytes are used for U+10000 to U+10FFFF: U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16leToUtf8(const std::uint8_t* bytes, std::size_t units, bool stopAtNul) {
    std::string out;
    // One byte per unit fits mostly ASCII names; longer output simply grows.
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t unit = std::uint32_t(bytes[2 * i]) | std::uint32_t(bytes[2 * i + 1]) << 8;
        if (unit == 0 && stopAtNul) break;
        // A high surrogate is paired only when the next unit is a low one. D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            std::uint32_t low = std::uint32_t(bytes[2 * i + 2]) | std::uint32_t(bytes[2 * i + 3]) << 8;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, unit); // an unpaired surrogate comes out as U+FFFD
    }
    return out;
}

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length: 110xxxxx is two bytes, 1110xxxx three and
        // 11110xxx four. A continuation byte or F8 to FF gives 0 and is replaced.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        std::uint32_t cp = 0xFFFD;
        bool whole = length != 0 && i + length <= text.size();
        if (whole) {
            // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and
            // 0x07 for four.
            cp = length == 1 ? lead : lead & (0x7Fu >> length);
            for (std::size_t k = 1; k < length && whole; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                whole = (next & 0xC0) == 0x80;
                cp = cp << 6 | (next & 0x3F);
            }
        }
        // A bad sequence moves on by one byte only, so a valid character right after a stray byte
        // is still read.
        if (!whole || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
            i += 1;
        } else {
            i += length;
        }
        // Above U+FFFF the value is split into a surrogate pair, the reverse of the pairing in
        // utf16leToUtf8.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

} // namespace imagrex
