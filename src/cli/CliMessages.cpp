/*
 * Builds the command line's messages for images that would not open, signature files that would
 * not load, and the counts of the Advanced mode's search. openCommandImage opens the image and
 * keeps the --parent files in the shared WizardState. It sets the state's totalSectors from the
 * reader and prints any failure through imageOpenFailureText. That function checks the
 * OpenedImage's fields in a fixed order: a notAFile reason, then an untrusted file, an invalid
 * handle, an unknown kind, and last the reader's message. Paths and reader texts pass through
 * escapedText before they are joined.
 */
#include "cli/CliMessages.h"

#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "core/NumberText.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "raw/SignatureFile.h"
#include "raw/SignatureRecord.h"
#include "image/readWriteInterface.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace imagrex::cli {

namespace {

constexpr const char* kSupportedKinds =
    " is not a disk image of a supported kind (VDI, VHD, VHDX, VMDK, QCOW2; a raw disk named .img, .raw, .dd or .001, "
    "or any file with --raw)";

// Case-insensitive, so "DISK.VMDK" matches; the length check keeps substr from being given a start
// past the string's end, where it would throw.
bool endsWithVmdk(const std::string& path) {
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
    // Each char goes through unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return tail == ".vmdk";
}

std::string unknownKindText(const std::string& path) {
    std::string descriptor = vmdkDescriptorNaming(path);
    if (!descriptor.empty())
        return escapedText(path) + " is a data extent of a VMDK image, not an image of its own: open its descriptor " +
               escapedText(descriptor) + " instead";
    if (endsWithVmdk(path))
        return escapedText(path) + kSupportedKinds +
               "; if it is the data extent of a VMDK image (such as NAME-flat.vmdk), open the descriptor .vmdk file that "
               "names it instead";
    return escapedText(path) + kSupportedKinds;
}

} // namespace

std::string imageOpenFailureText(const std::string& path, const OpenedImage& image) {
    // "-" is named as standard input, since openCommandImage opens /dev/stdin in its place.
    if (!image.notAFile.empty()) return (path == "-" ? std::string("standard input") : escapedText(path)) + " " + image.notAFile;
    if (!image.untrustedFile.empty())
        return "cannot read " + escapedText(path) + ": " + escapedText(image.message) + " (give --parent " +
               escapedText(image.untrustedFile) + " to allow it)";
    // With no system error recorded, EIO stands in so the sentence still gives a reason.
    if (image.message == kInvalidHandleMessage)
        return "cannot open " + escapedText(path) + ": " + openFailureText("", image.systemError != 0 ? image.systemError : EIO);
    if (image.kind == ImageKind::None) return unknownKindText(path);
    return "cannot read " + escapedText(path) + ": " + openFailureText(escapedText(image.message), image.systemError, ": ");
}

OpenedImage openCommandImage(const std::string& path, WizardState& state, const Arguments& args, TerminalProgress& console) {
    // The state's allowed files are replaced only when --parent appears; without it the earlier
    // list stays in force.
    if (auto parents = args.every.find("--parent"); parents != args.every.end()) state.allowedNamedFiles = parents->second;
    OpenedImage image =
        openImage(path == "-" ? "/dev/stdin" : path, ImageOpenOptions{state.allowedNamedFiles}, args.has("--raw"));
    if (!image.reader) {
        console.printError(imageOpenFailureText(path, image));
        return image;
    }
    // Integer division drops a trailing partial sector from the count.
    state.totalSectors = image.reader->diskBytes() / kSectorSize;
    if (!image.reader->warning().empty()) console.printMessage("warning: " + escapedText(image.reader->warning()));
    return image;
}

std::string signatureLoadText(const std::string& path, const SignatureLoad& load, bool defaults) {
    const std::string file = std::string(defaults ? "the default signature definitions file " : "the signature definitions file ") +
                             escapedText(path);
    // Only the CannotOpen and CannotRead sentences use this text; a zero systemError falls back to
    // EIO.
    const std::string system = std::strerror(load.systemError != 0 ? load.systemError : EIO);
    switch (load.failure) {
    case SignatureLoadFailure::None: break;
    case SignatureLoadFailure::CannotOpen: return "cannot open " + file + ": " + system;
    case SignatureLoadFailure::NotAFile: return "cannot open " + file + ": it " + load.notAFile;
    case SignatureLoadFailure::CannotRead: return "cannot read " + file + ": " + system;
    case SignatureLoadFailure::NoWholeRecord:
        return file + " holds no whole record (" + unsignedText(SignatureRecord::kBytes) + " bytes each)";
    case SignatureLoadFailure::TooLarge:
        return file + " is too large to be one: it holds " + unsignedText(load.records) + " records, at most " +
               unsignedText(load.maxRecords) + " are read";
    case SignatureLoadFailure::CutShort:
        return file + " is cut short: its last record counts " + unsignedText(load.counted) + " records, the file holds " +
               unsignedText(load.records);
    case SignatureLoadFailure::ImpossibleRecord:
        // load.record counts from zero, so the first record is reported as "record 1".
        return "record " + unsignedText(load.record + 1) + " of " + file +
               " is not a signature definition: a signature, size field or size is out of range";
    }
    // Reached for SignatureLoadFailure::None and for any value the switch does not list.
    return file + " was not loaded";
}

std::string candidateCountText(FileSystemKind kind, std::size_t candidates, std::size_t heaps) {
    // Zero reads "no FAT start" rather than "0 FAT starts"; other counts go through countText.
    const auto counted = [](std::size_t count, const char* singular, const char* plural) {
        return count == 0 ? std::string("no ") + singular : countText(count, singular, plural);
    };
    switch (kind) {
    case FileSystemKind::Ntfs: return counted(candidates, "copy of the $MFT record", "copies of the $MFT record") + " found";
    case FileSystemKind::ExFat:
        return counted(candidates, "FAT start", "FAT starts") + " and " +
               counted(heaps, "cluster heap start", "cluster heap starts") + " found";
    // Kinds other than NTFS and exFAT report FAT starts only; heaps is not used for them.
    default: return counted(candidates, "FAT start", "FAT starts") + " found";
    }
}

// Only a count of exactly 1 takes the singular, so 0 gives "0 volumes".
std::string countText(std::uint64_t count, const std::string& singular, const std::string& plural) {
    return unsignedText(count) + " " + (count == 1 ? singular : plural);
}

} // namespace imagrex::cli
