#pragma once

#include <cstdint>
#include <string>

namespace imagrex {

// Number texts that do not depend on the process locale: "1.500000", never
// "1,500000", even after a GUI toolkit has called setlocale().
std::string fixedText(double value, int decimals);
std::string integerText(std::int64_t value);
std::string unsignedText(std::uint64_t value);

// The leading decimal number of a text (the MiB of a size text), 0 when there is none.
std::int64_t leadingNumber(const std::string& text);

} // namespace imagrex
