/*
 * Turns the scan mode page's controls into ScanChoices, and those into the VolumeScanOptions the
 * volume list page runs. parseSectorText reads the two sector edits for makeScanChoices, and
 * scanOptionsFor passes on only the fields the chosen scan uses.
 */
#include "volumes/ScanChoices.h"

#include <cctype>
#include <limits>

namespace imagrex {

std::int64_t parseSectorText(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    // The sign is consumed either way and only '-' flips the result at the end, so "-12" gives -12
    // and "+12" gives 12.
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        int digit = text[at] - '0';
        // Tests before multiplying, so value * 10 + digit never passes the int64 maximum; once it
        // would, the value pins at the maximum and the remaining digits are dropped.
        if (value > (kMax - digit) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

ScanChoices makeScanChoices(bool advanced, bool gptFormat, bool doNotSkip, bool customSetting,
                            const std::string& startText, const std::string& endText) {
    ScanChoices choices;
    // Mode 1 is the table scan and 2 the sector scan; scanOptionsFor tests for 2 only.
    choices.partitionScanMode = advanced ? 2 : 1;
    choices.gptFormat = gptFormat;
    choices.doNotSkip = doNotSkip;
    if (customSetting) {
        std::int64_t start = parseSectorText(startText);
        std::int64_t end = parseSectorText(endText);
        // A negative end drops the whole custom range, start included, so both stay 0 and the
        // sector scan runs from sector 0 to the disk's end.
        if (end >= 0) {
            choices.rangeStart = start;
            choices.rangeEnd = end;
        }
    }
    return choices;
}

VolumeScanOptions scanOptionsFor(const ScanChoices& choices) {
    VolumeScanOptions options;
    options.advanced = choices.partitionScanMode == 2;
    if (options.advanced) {
        options.skipVolumes = !choices.doNotSkip;
        if (choices.rangeEnd >= 0) {
            options.startSector = choices.rangeStart;
            options.endSector = choices.rangeEnd;
        }
    } else {
        options.gpt = choices.gptFormat;
    }
    return options;
}

} // namespace imagrex
