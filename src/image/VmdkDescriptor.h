#pragma once

#include "core/Decoded.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imagrex {

// One extent line of a VMDK descriptor:
//   ACCESS SIZE TYPE "FILENAME" [OFFSET]
struct VmdkExtent {
    std::string access;         // RW, RDONLY or NOACCESS
    std::uint64_t sectors = 0;  // size of the extent in 512-byte sectors
    std::string type;           // SPARSE, FLAT, VMFS, ...
    std::string fileName;       // without its quotes
    std::uint64_t offset = 0;   // FLAT: first sector of the extent's data in its file
};

// The text descriptor of a VMDK image: embedded in a sparse extent, or a file
// of its own that names the extent files.
struct VmdkDescriptor {
    std::string version;
    std::string cid;
    std::string parentCid;
    std::string parentFileNameHint;
    std::string createType;
    std::vector<VmdkExtent> extents;
    std::string hardwareVersion;
    std::string cylinders;
    std::string heads;
    std::string sectors;
    std::string adapterType;
    std::string toolsVersion;
    // Why the extent list ended at a line that is no extent ("extent size x
    // is not a number"); empty when every extent line was read.
    Refusal extentsEnd;

    // True when the descriptor names a parent image (a snapshot or linked
    // clone): its sectors are only complete together with the parent's.
    bool hasParent() const;
    std::uint64_t totalSectors() const;
};

// Parses descriptor text line by line. Values are trimmed and their quotes
// removed. An extent line without a pair of double quotes ends the extent list.
VmdkDescriptor parseVmdkDescriptor(std::string_view text);

} // namespace imagrex
