#include "core/RecoveryModes.h"

#include <cctype>

namespace imagrex {

namespace {

bool equalsNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

} // namespace

std::string fsPrefix(const std::string& fileSystem) {
    std::size_t at = 0;
    while (at < fileSystem.size() && std::isspace(static_cast<unsigned char>(fileSystem[at]))) ++at;
    return fileSystem.substr(at, 3);
}

RecoveryModeOffer offeredRecoveryModes(const std::string& prefix) {
    RecoveryModeOffer offer;
    if (equalsNoCase(prefix, "fat")) {
        offer.deep = false;
        offer.formattedChoice = true;
    } else if (equalsNoCase(prefix, "exF")) {
        offer.deep = false;
    } else if (equalsNoCase(prefix, "ext")) {
        offer.deep = false;
        offer.advanced = false;
    } else if (equalsNoCase(prefix, "HFS")) {
        offer.advanced = false;
    }
    return offer;
}

} // namespace imagrex
