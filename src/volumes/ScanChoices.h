#pragma once

#include "volumes/VolumeScan.h"

#include <cstdint>
#include <string>

namespace imagrex {

// What the scan mode page hands the volume list page.
struct ScanChoices {
    std::int32_t partitionScanMode = 1; // 1: partition tables, 2: sector scan
    bool gptFormat = false;             // "GPT format"
    bool doNotSkip = false;             // "Do not Skip Volume Size While Parsing in Advance  Scan "
    std::int64_t rangeStart = 0;        // "Starting Sector:" when "Custom Setting:" was taken, else 0
    std::int64_t rangeEnd = 0;          // "Ending Sector:" likewise (0: the disk's end)
};

// A sector edit's text as a signed decimal number: leading blanks, an
// optional sign, then digits; anything that is not a number reads as 0, and
// a number too large for 64 bits stops at the largest value.
std::int64_t parseSectorText(const std::string& text);

// The scan mode page's choices for its Next: the custom range is taken when
// "Custom Setting:" is checked and the end is not negative, whatever the start.
ScanChoices makeScanChoices(bool advanced, bool gptFormat, bool doNotSkip, bool customSetting,
                            const std::string& startText, const std::string& endText);

// The scan the volume list page runs for those choices: the GPT choice
// matters to the table scan only, the skip choice and the range to the
// sector scan only.
VolumeScanOptions scanOptionsFor(const ScanChoices& choices);

} // namespace imagrex
