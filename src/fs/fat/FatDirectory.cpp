#include "fs/fat/FatDirectory.h"

#include "core/ByteView.h"
#include "core/TextConvert.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace imagrex {

namespace {

// Code page 437 from 0x80 on: short names are written in the OEM code page
// of the system that made them; 437 is the one of most volumes.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr std::uint32_t kDeletedMarkCharacter = 0xFFE5;

void appendOem(std::string& out, std::uint8_t byte, bool lower) {
    if (byte >= 0x80) appendUtf8(out, kCp437High[byte - 0x80]);
    else if (byte < 0x20 || byte == 0x7F) appendUtf8(out, 0xFFFD); // no file name holds control characters
    else if (lower && byte >= 'A' && byte <= 'Z') out += static_cast<char>(byte - 'A' + 'a');
    else out += static_cast<char>(byte);
}

} // namespace

std::string oemLabelText(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0 && (bytes[length - 1] == ' ' || bytes[length - 1] == 0)) --length;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) appendOem(text, bytes[i], false);
    return text;
}

namespace {

// A byte a short name may hold (lower-case letters and the separators are not allowed).
bool shortNameByte(std::uint8_t b) {
    if (b <= 0x20 || b == 0x7F || b == FatSlot::kDeleted || (b >= 'a' && b <= 'z')) return false;
    return std::strchr("\"*+,./:;<=>?[\\]|", b) == nullptr;
}

// The 13 UTF-16 units of a long-name slot.
void appendUnits(std::vector<std::uint16_t>& units, const std::uint8_t* slot) {
    auto take = [&](std::size_t offset, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            units.push_back(static_cast<std::uint16_t>(slot[offset + 2 * i] | slot[offset + 2 * i + 1] << 8));
    };
    take(FatSlot::kPiece1, 5);
    take(FatSlot::kPiece2, 6);
    take(FatSlot::kPiece3, 2);
}

std::string unitsToUtf8(const std::vector<std::uint16_t>& units) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2);
    for (std::uint16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return utf16leToUtf8(bytes.data(), units.size(), false);
}

} // namespace

FatEntryRecord recordFromSlot(const std::uint8_t* slot, bool fat32) {
    ByteView v(slot, FatSlot::kBytes);
    FatEntryRecord r;
    r.attributes = *v.u8(FatSlot::kAttributes);
    r.createTenths = *v.u8(FatSlot::kCreateTenths);
    r.createTime = *v.le16(FatSlot::kCreateTime);
    r.createDate = *v.le16(FatSlot::kCreateDate);
    r.accessDate = *v.le16(FatSlot::kAccessDate);
    r.writeTime = *v.le16(FatSlot::kWriteTime);
    r.writeDate = *v.le16(FatSlot::kWriteDate);
    r.firstCluster = *v.le16(FatSlot::kClusterLow);
    if (fat32) r.firstCluster |= std::uint32_t(*v.le16(FatSlot::kClusterHigh)) << 16;
    r.size = *v.le32(FatSlot::kSize);
    r.deleted = slot[0] == FatSlot::kDeleted ? 1 : 0;
    return r;
}

std::uint8_t shortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

std::string shortNameText(const std::uint8_t* slot) {
    const bool lowerBase = (slot[FatSlot::kCaseFlags] & 0x08) != 0;
    const bool lowerExtension = (slot[FatSlot::kCaseFlags] & 0x10) != 0;
    std::size_t baseLength = 8, extensionLength = 3;
    while (baseLength > 0 && slot[baseLength - 1] == ' ') --baseLength;
    while (extensionLength > 0 && slot[8 + extensionLength - 1] == ' ') --extensionLength;
    std::string text;
    for (std::size_t i = 0; i < baseLength; ++i) {
        if (i == 0 && slot[0] == FatSlot::kDeleted) appendUtf8(text, kDeletedMarkCharacter);
        else if (i == 0 && slot[0] == FatSlot::kLeadE5) appendOem(text, 0xE5, false);
        else appendOem(text, slot[i], lowerBase);
    }
    if (extensionLength > 0) {
        text += '.';
        for (std::size_t i = 0; i < extensionLength; ++i) appendOem(text, slot[8 + i], lowerExtension);
    }
    return text;
}

bool isDotEntry(const std::uint8_t* slot) {
    return std::memcmp(slot, ".          ", 11) == 0 || std::memcmp(slot, "..         ", 11) == 0;
}

void LongNameCollector::add(const std::uint8_t* slot) {
    // A live slot that carries the last piece starts a new name.
    if (slot[0] != FatSlot::kDeleted && (slot[FatSlot::kOrder] & FatSlot::kLastPiece) != 0) m_slots.clear();
    if (m_slots.size() == FatSlot::kMaxLongNameSlots) m_slots.erase(m_slots.begin());
    std::array<std::uint8_t, FatSlot::kBytes> copy;
    std::memcpy(copy.data(), slot, FatSlot::kBytes);
    m_slots.push_back(copy);
}

std::optional<std::string> LongNameCollector::take(const std::uint8_t* shortSlot) {
    std::vector<std::array<std::uint8_t, FatSlot::kBytes>> slots;
    slots.swap(m_slots);
    if (slots.empty()) return std::nullopt;
    const bool deleted = shortSlot[0] == FatSlot::kDeleted;
    const std::uint8_t checksum = slots.back()[FatSlot::kChecksum];

    // The pieces from the first (the slot right before the short name) on.
    // A piece that still has its number must have the right one; the piece
    // marked last ends the name.
    std::vector<const std::uint8_t*> pieces;
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
        const std::uint8_t* s = slot->data();
        if (s[FatSlot::kChecksum] != checksum) break;
        const bool lostNumber = s[0] == FatSlot::kDeleted;
        if (lostNumber != deleted) return std::nullopt; // a deleted entry's slots are all deleted, a live one's none
        if (!lostNumber && (s[FatSlot::kOrder] & 0x1F) != pieces.size() + 1) return std::nullopt;
        pieces.push_back(s);
        if (!lostNumber && (s[FatSlot::kOrder] & FatSlot::kLastPiece) != 0) break;
    }
    if (!deleted && (pieces.empty() || (pieces.back()[FatSlot::kOrder] & FatSlot::kLastPiece) == 0)) return std::nullopt;

    std::vector<std::uint16_t> units;
    for (const std::uint8_t* piece : pieces) appendUnits(units, piece);
    auto end = std::find(units.begin(), units.end(), std::uint16_t(0));
    if (deleted) {
        // Without piece numbers the slots must look like one name: its end
        // (NUL, then 0xFFFF padding) only in the last piece, no control
        // characters, and the 0xFFFF padding only after the end.
        std::size_t length = static_cast<std::size_t>(end - units.begin());
        if (length == 0 || length + FatSlot::kUnitsPerSlot <= units.size()) return std::nullopt;
        if (std::any_of(units.begin(), end, [](std::uint16_t u) { return u < 0x20 || u == 0xFFFF; })) return std::nullopt;
        if (end != units.end() && std::any_of(end + 1, units.end(), [](std::uint16_t u) { return u != 0xFFFF; }))
            return std::nullopt;
        // The name's first byte is gone: exactly one value makes the checksum
        // match. It must be a short-name character, and the upper-case form
        // of the long name's first letter or digit when it starts with one.
        std::uint8_t name[11];
        std::memcpy(name, shortSlot, 11);
        std::optional<std::uint8_t> first;
        for (int b = 0; b < 256 && !first; ++b) {
            name[0] = static_cast<std::uint8_t>(b);
            if (shortNameChecksum(name) == checksum) first = static_cast<std::uint8_t>(b);
        }
        if (!first || !shortNameByte(*first)) return std::nullopt;
        auto lead = std::find_if(units.begin(), end, [](std::uint16_t u) { return u != ' ' && u != '.'; });
        if (lead != end && *lead < 0x80 && std::isalnum(*lead) && *first != std::toupper(*lead)) return std::nullopt;
    } else if (shortNameChecksum(shortSlot) != checksum) {
        return std::nullopt;
    }
    units.erase(end, units.end());
    units.erase(std::remove(units.begin(), units.end(), std::uint16_t(0xFFFF)), units.end());
    if (units.empty()) return std::nullopt;
    return unitsToUtf8(units);
}

} // namespace imagrex
