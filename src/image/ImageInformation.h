#pragma once

#include <cstdint>
#include <string>

namespace imagrex {

// Kinds of image file; the numbers are the image page's image kinds.
enum class ImageKind : std::int32_t { None = 0, VHD = 1, VDI = 2, VMDK = 3, QCOW2 = 4, VHDX = 5, RAW = 6 };

const char* imageKindName(ImageKind kind); // "VDI", "VHD", "VMDK", "QCOW2", "VHDX", "RAW" or ""

// The five values the image page shows for an image file, as texts and
// numbers ready for display.
struct ImageInformation {
    ImageKind kind = ImageKind::None;
    std::string version;         // "File Format Version"
    std::uint64_t sizeMB = 0;    // "Size of HDD", in MiB, truncated
    std::string sectorsPerTrack; // "Sector per track"
    std::string heads;           // "Head"
    std::string cylinders;       // "Cylinder"
};

} // namespace imagrex
