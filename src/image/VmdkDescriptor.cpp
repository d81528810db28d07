/*
 * Turns VMDK descriptor text into a VmdkDescriptor. Each line is trimmed, and blank lines and '#'
 * comments are skipped. A line whose first word is RW, RDONLY or NOACCESS is parsed as an extent.
 * Any other line holding '=' is read as key=value and fills a known field; unknown keys are
 * ignored. The first extent line that cannot be parsed records its reason in extentsEnd, and later
 * extent lines are dropped, while key=value lines go on being read.
 */
#include "image/VmdkDescriptor.h"

#include <charconv>

namespace imagrex {

namespace {

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    // A text made only of blanks gives an empty view.
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string_view unquote(std::string_view text) {
    text = trim(text);
    // One pair of quotes is removed, and only when both ends carry one: "abc" becomes abc, while a
    // value that only opens with a quote is kept as it stands.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
    text = trim(text);
    if (text.empty()) return false;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be digits: "12x", "-5", "+5" and values above 2^64-1 are
    // refused; from_chars reports out-of-range input as an error.
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool isAccessWord(std::string_view word) { return word == "RW" || word == "RDONLY" || word == "NOACCESS"; }

// Parses `ACCESS SIZE TYPE "NAME" [OFFSET]`; refused when the line has no
// quoted name, fewer than three words before it, or a size that is not a number.
Decoded<VmdkExtent> parseExtentLine(std::string_view line) {
    // The quotes are found first, so a file name holding spaces or tabs stays whole; the words are
    // taken only from the text before the opening quote.
    std::size_t open = line.find('"');
    if (open == std::string_view::npos) return Refusal("an extent line without a quoted file name");
    std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return Refusal("an extent line whose file name's quotes are not closed");

    std::string_view head = line.substr(0, open);
    std::string_view words[3];
    std::size_t count = 0;
    std::size_t at = 0;
    // At most three words are collected, so in `RW 100 FLAT extra "x"` the word "extra" is ignored
    // and the type is FLAT.
    while (count < 3) {
        at = head.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        std::size_t end = head.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = head.size();
        words[count++] = head.substr(at, end - at);
        at = end;
    }
    if (count < 3) return refusal("an extent line with ", count, " of the three words before its file name");
    VmdkExtent extent;
    if (!parseNumber(words[1], extent.sectors)) return refusal("extent size ", words[1], " is not a number");
    extent.access = std::string(words[0]);
    extent.type = std::string(trim(words[2]));
    extent.fileName = std::string(line.substr(open + 1, close - open - 1));
    std::uint64_t offset = 0;
    // The offset is whatever follows the closing quote. For `RW 2048 FLAT "disk-flat.vmdk" 0` it
    // is 0, and missing or non-numeric text also gives 0 rather than a refusal.
    extent.offset = parseNumber(line.substr(close + 1), offset) ? offset : 0;
    return extent;
}

} // namespace

bool VmdkDescriptor::hasParent() const {
    if (!parentFileNameHint.empty()) return true;
    if (parentCid.empty()) return false;
    // A parentCID made only of f's means no parent: "ffffffff" gives false and "1a2b3c4d" gives
    // true. A parentFileNameHint alone is enough to give true.
    for (char c : parentCid)
        if (c != 'f' && c != 'F') return true;
    return false;
}

std::uint64_t VmdkDescriptor::totalSectors() const {
    std::uint64_t sum = 0;
    // The extents' sizes are added in 512-byte sectors, in the order they are listed.
    for (const VmdkExtent& extent : extents) sum += extent.sectors;
    return sum;
}

VmdkDescriptor parseVmdkDescriptor(std::string_view text) {
    VmdkDescriptor result;
    bool extentsEnded = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        // The next line starts just after the '\n'. A last line with no newline ends the loop,
        // because start then passes the text's end.
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;

        std::size_t space = line.find_first_of(" \t");
        // A line counts as an extent only when its first word, ended by a space or tab, is an
        // access word; a lone "RW" or "RW=1" falls through to key=value handling.
        if (space != std::string_view::npos && isAccessWord(line.substr(0, space))) {
            if (extentsEnded) continue;
            if (auto extent = parseExtentLine(line)) {
                result.extents.push_back(std::move(*extent));
            } else {
                extentsEnded = true;
                result.extentsEnd = extent.refusal();
            }
            continue;
        }

        std::size_t equals = line.find('=');
        // A line that is neither an extent nor key=value, such as a section word, is skipped.
        if (equals == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, equals));
        std::string value(unquote(line.substr(equals + 1)));
        // Keys are compared exactly and case-sensitively, and a key given twice keeps the value of
        // its later line.
        if (key == "version") result.version = value;
        else if (key == "CID") result.cid = value;
        else if (key == "parentCID") result.parentCid = value;
        else if (key == "parentFileNameHint") result.parentFileNameHint = value;
        else if (key == "createType") result.createType = value;
        else if (key == "ddb.virtualHWVersion") result.hardwareVersion = value;
        else if (key == "ddb.geometry.cylinders") result.cylinders = value;
        else if (key == "ddb.geometry.heads") result.heads = value;
        else if (key == "ddb.geometry.sectors") result.sectors = value;
        else if (key == "ddb.adapterType") result.adapterType = value;
        else if (key == "ddb.toolsVersion") result.toolsVersion = value;
    }
    return result;
}

} // namespace imagrex
