#pragma once

#include <cstdint>
#include <string>

namespace imagrex {
enum class FileSystemKind;
struct OpenedImage;
struct SignatureLoad;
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

// Why a signature definitions file was not loaded, naming it (escaped):
// "the signature definitions file FILE holds no whole record (173 bytes
// each)". defaults says it is the default file the program brings.
std::string signatureLoadText(const std::string& path, const SignatureLoad& load, bool defaults = false);

// What the Advanced mode's search found on a volume of the kind, counted:
// "2 FAT starts found", "1 copy of the $MFT record found", "1 FAT start and
// 2 cluster heap starts found" (exFAT), "no FAT start found".
std::string candidateCountText(FileSystemKind kind, std::size_t candidates, std::size_t heaps);

// "1 volume", "3 volumes": a count with its noun in the right number.
std::string countText(std::uint64_t count, const std::string& singular, const std::string& plural);

} // namespace imagrex::cli
