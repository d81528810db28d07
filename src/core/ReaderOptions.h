#pragma once

#include <string>

namespace imagrex {

// What a file-system reader takes from the user's choices.
struct ReaderOptions {
    // The label of the tree's root item.
    std::string rootName = "ROOT";
    // The volume was formatted since the files were there: a FAT or exFAT
    // volume's chains say nothing of them, so files are read cluster after
    // cluster from their first.
    bool formatted = false;
};

} // namespace imagrex
