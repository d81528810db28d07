#pragma once

#include <cstdint>
#include <string>

namespace imagrex {
struct OpenedImage;
struct WizardState;
}

namespace imagrex::cli {

// The command line's sentence for an image that could not be opened: the
// system's reason, the reader's refusal, or, for a file of no supported
// kind, the kinds that are (and, for a VMDK data extent, which descriptor to
// open instead). Names are escaped; the "imagrex-cli: " prefix is not included.
std::string imageOpenFailureText(const std::string& path, const OpenedImage& image);

class TerminalProgress;
struct Arguments;

// Opens a command's IMAGE ("-": standard input, when that is a file), as a
// raw disk with --raw, letting it read the files given with --parent: on
// failure prints why and returns an image without reader; a warning the
// reader has about an image that opened is printed as a message.
OpenedImage openCommandImage(const std::string& path, WizardState& state, const Arguments& args, TerminalProgress& console);

// "1 volume", "3 volumes": a count with its noun in the right number.
std::string countText(std::uint64_t count, const std::string& singular, const std::string& plural);

} // namespace imagrex::cli
