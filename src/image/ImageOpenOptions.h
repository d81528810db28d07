#pragma once

#include <string>
#include <vector>

namespace imagrex {

// What an image reader may use beyond the image's own bytes when it opens.
struct ImageOpenOptions {
    // Files the user allowed the image to read as its parent or extent
    // although they lie outside the image's folder and are no disk images
    // (the command line's --parent, the image page's question). Compared
    // with the named files after symbolic links are resolved.
    std::vector<std::string> allowedNamedFiles;
};

} // namespace imagrex
