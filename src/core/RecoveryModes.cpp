/*
 * Returns up to three characters of a file-system text after its leading white space, keeping
 * their case.
 */
#include "core/RecoveryModes.h"

#include <cctype>

namespace imagrex {

std::string fsPrefix(const std::string& fileSystem) {
    std::size_t at = 0;
    while (at < fileSystem.size() && std::isspace(static_cast<unsigned char>(fileSystem[at]))) ++at;
    return fileSystem.substr(at, 3);
}

} // namespace imagrex
