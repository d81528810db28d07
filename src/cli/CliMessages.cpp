#include "cli/CliMessages.h"

#include "cli/CliArguments.h"
#include "cli/CliOutput.h"
#include "core/NumberText.h"
#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace imagrex::cli {

namespace {

constexpr const char* kSupportedKinds =
    " is not a disk image of a supported kind (VDI, VHD, VHDX, VMDK, QCOW2; a raw disk named .img, .raw, .dd or .001, "
    "or any file with --raw)";

bool endsWithVmdk(const std::string& path) {
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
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
    if (!image.notAFile.empty()) return (path == "-" ? std::string("standard input") : escapedText(path)) + " " + image.notAFile;
    if (!image.untrustedFile.empty())
        return "cannot read " + escapedText(path) + ": " + escapedText(image.message) + " (give --parent " +
               escapedText(image.untrustedFile) + " to allow it)";
    if (image.message == kInvalidHandleMessage)
        return "cannot open " + escapedText(path) + ": " + openFailureText("", image.systemError != 0 ? image.systemError : EIO);
    if (image.kind == ImageKind::None) return unknownKindText(path);
    return "cannot read " + escapedText(path) + ": " + openFailureText(escapedText(image.message), image.systemError, ": ");
}

OpenedImage openCommandImage(const std::string& path, WizardState& state, const Arguments& args, TerminalProgress& console) {
    if (auto parents = args.every.find("--parent"); parents != args.every.end()) state.allowedNamedFiles = parents->second;
    OpenedImage image = openImage(path == "-" ? "/dev/stdin" : path, state, args.has("--raw"));
    if (!image.reader) console.printError(imageOpenFailureText(path, image));
    else if (!image.reader->warning().empty()) console.printMessage("warning: " + escapedText(image.reader->warning()));
    return image;
}

std::string countText(std::uint64_t count, const std::string& singular, const std::string& plural) {
    return unsignedText(count) + " " + (count == 1 ? singular : plural);
}

} // namespace imagrex::cli
