#pragma once

#include <string>
#include <string_view>

namespace imagrex {

// The product's name and version; the project's version in CMake is the same.
inline constexpr std::string_view kApplicationName = "Tavrix Imagrex";
inline constexpr std::string_view kApplicationVersion = "17.0";

// Caption of every message box and title of every page: name + " v" + version.
inline constexpr std::string_view kApplicationTitle = "Tavrix Imagrex v17.0";

// The maker's web site and the pages the Help menu opens. The host is a
// reserved example domain until the project has a site of its own.
inline constexpr std::string_view kCompanyWebSite = "https://www.tavrix.example/";
inline constexpr std::string_view kProductPage = "https://www.tavrix.example/imagrex.html";
inline constexpr std::string_view kHowItWorksPage = "https://www.tavrix.example/imagrex/how-it-works.html";
inline constexpr std::string_view kSupportMail = "support@tavrix.example";
inline constexpr std::string_view kSalesMail = "sales@tavrix.example";

// The program's scratch folder: the system's temporary folder +
// "TavrixInfoImagrex/". The folder is created when missing (an existing one
// is fine); the text always ends with exactly one "/".
std::string workingFolder();

} // namespace imagrex
