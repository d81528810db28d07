/*
 * Builds the path of the program's scratch folder inside the system's temporary folder, creating
 * that folder when it is missing.
 */
#include "core/AppInfo.h"

#include <filesystem>
#include <system_error>

namespace imagrex {

std::string workingFolder() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    // When temp_directory_path fails, /tmp is used instead; an error from create_directories does
    // not stop the path from being returned.
    if (ec) base = "/tmp";
    std::string text = (base / "TavrixInfoImagrex").string();
    std::filesystem::create_directories(text, ec); // an existing folder is not an error
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    text += '/';
    return text;
}

} // namespace imagrex
