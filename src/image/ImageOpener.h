#pragma once

#include "image/ImageInformation.h"
#include "image/ImageOpenOptions.h"

#include <memory>
#include <string>

namespace imagrex {

class readWriteInterface;

// Tells the kind of an image file by its content, whatever its name: VDI by
// its signature at byte 64, VHD by "conectix" at the start (dynamic) or in the
// last 512 bytes (fixed), VMDK by "KDMV" at the start (sparse extent) or a
// text file starting with "# Disk DescriptorFile", QCOW2 by "QFI\xfb", VHDX
// by "vhdxfile". A file with none of these is a raw disk when its name says
// so (hasRawImageName) and it holds at least one sector. None otherwise or
// when it cannot be read (errorNumber then holds errno, else 0).
ImageKind detectImageKind(const std::string& path, int* errorNumber = nullptr);

// True for the extensions raw disk images go by: .img, .raw, .dd, .001.
bool hasRawImageName(const std::string& path);

// The message for a file that is no supported image, chosen by the kind its
// extension names: "not a vdi file", "not a vhd file", or "not a supported
// disk image".
std::string notAnImageMessage(const std::string& path);

// A new, unopened reader for an image kind, or null for None.
std::unique_ptr<readWriteInterface> makeImageReader(ImageKind kind, const ImageOpenOptions& options = {});

// The descriptor file in the same folder as extentPath that names
// extentPath as one of its extents (a VMDK's flat or sparse data file), or ""
// when no descriptor there names it. Only small files that start like a
// descriptor are read, and only a bounded number of folder entries is looked at.
std::string vmdkDescriptorNaming(const std::string& extentPath);

struct OpenedImage {
    ImageKind kind = ImageKind::None;           // the kind recognised by content (None: no supported image)
    std::unique_ptr<readWriteInterface> reader; // null when the image cannot be read
    std::string message;                        // why, when reader is null
    int systemError = 0;                        // errno when the file itself could not be opened
    // When the path names no file (a folder, a pipe, a socket, a character
    // device): why, as notAFileReason gives it ("is a folder, not a file").
    std::string notAFile;
    // A file the image names as its parent or extent that was refused because
    // it lies outside the image's folder and is no disk image (its resolved
    // path); the user may allow it (ImageOpenOptions::allowedNamedFiles).
    std::string untrustedFile;
};

// Why an image could not be opened, the reasons joined by separator: the
// given text (a reader's refusal or a page's message; left out when empty)
// and the system's reason (when there was one). The pages put each reason on
// a line of its own, the command line joins them with ": ".
std::string openFailureText(const std::string& text, int systemError, const std::string& separator = "\n");

// Recognises the kind of path, builds its reader and opens it. asRaw reads
// any readable file as a raw disk, whatever its content or name. A path that
// names no file or block device is refused at once, without opening it.
// The disk's size is the reader's diskBytes(): a caller that keeps the
// sector count (WizardState::totalSectors) takes it from there.
OpenedImage openImage(const std::string& path, const ImageOpenOptions& options = {}, bool asRaw = false);

} // namespace imagrex
