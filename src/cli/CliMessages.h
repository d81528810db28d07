#pragma once

#include <cstdint>
#include <string>

namespace imagrex {
struct OpenedImage;
}

namespace imagrex::cli {

// The command line's sentence for an image that could not be opened: the
// system's reason, the reader's refusal, or, for a file of no supported
// kind, the kinds that are (and, for a VMDK data extent, which descriptor to
// open instead). Names are escaped; the "imagrex-cli: " prefix is not included.
std::string imageOpenFailureText(const std::string& path, const OpenedImage& image);

// "1 volume", "3 volumes": a count with its noun in the right number.
std::string countText(std::uint64_t count, const std::string& singular, const std::string& plural);

} // namespace imagrex::cli
