#pragma once

#include <string>
#include <string_view>

namespace imagrex {

// Caption of every message box and title of every page.
inline constexpr std::string_view kApplicationTitle = "Tavrix Imagrex v17.0";

// The program's scratch folder: the system's temporary folder +
// "TavrixInfoImagrex/". The folder is created when missing (an existing one
// is fine); the text always ends with exactly one "/".
std::string workingFolder();

} // namespace imagrex
