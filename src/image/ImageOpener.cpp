/*
 * Recognises a disk image's kind from its content, builds the matching reader and opens it,
 * turning each failure into a message for the pages and the command line. openImage runs the steps
 * in a fixed order: it refuses a path that names no file, then calls detectImageKind, then
 * makeImageReader, then the reader's own open. A failed step fills OpenedImage's message,
 * systemError or untrustedFile, and only full success hands over the reader. vmdkDescriptorNaming
 * goes the other way: starting from an extent file, it searches the folder for the descriptor that
 * lists it.
 */
#include "image/ImageOpener.h"

#include "core/ByteView.h"
#include "core/InputFile.h"
#include "image/FileReadSeekQcow2.h"
#include "image/FileReadSeekRaw.h"
#include "image/FileReadSeekVHD.h"
#include "image/FileReadSeekVdi.h"
#include "image/FileReadSeekVhdx.h"
#include "image/FileReadSeekVmdk.h"
#include "image/ImageFile.h"
#include "image/VmdkDescriptor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace imagrex {

ImageKind detectImageKind(const std::string& path, int* errorNumber) {
    if (errorNumber) *errorNumber = 0;
    ImageFile file;
    if (!file.open(path)) {
        if (errorNumber) *errorNumber = errno;
        return ImageKind::None;
    }
    std::uint8_t first[512] = {};
    // At most the first 512 bytes are read. A shorter file is still checked on the bytes it has,
    // and an empty file gives None with errorNumber left at 0.
    std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(file.length(), sizeof first));
    if (have == 0 || !file.readAt(0, first, have)) return ImageKind::None;
    ByteView head(first, have);

    if (head.le32(VdiHeader::kSignature) == VdiHeader::kSignatureValue) return ImageKind::VDI;
    if (head.matches(0, "conectix")) return ImageKind::VHD;
    if (head.le32(0) == VmdkSparseHeader::kMagicValue) return ImageKind::VMDK;
    if (head.matches(0, "# Disk DescriptorFile")) return ImageKind::VMDK;
    if (head.matches(0, "QFI\xfb")) return ImageKind::QCOW2;
    if (head.matches(0, "vhdxfile")) return ImageKind::VHDX;
    // A fixed VHD keeps its footer in the last 512 bytes, and only the footer's first 8 bytes are
    // read. For a file of 1,049,088 bytes the read starts at byte 1,048,576.
    if (file.length() >= 512) {
        std::uint8_t last[8] = {};
        if (file.readAt(file.length() - 512, last, sizeof last) && ByteView(last, sizeof last).matches(0, "conectix"))
            return ImageKind::VHD;
    }
    // A raw disk is recognised by name alone and needs at least one 512-byte sector, so a 100-byte
    // "disk.img" gives None.
    return hasRawImageName(path) && file.length() >= 512 ? ImageKind::RAW : ImageKind::None;
}

bool hasRawImageName(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    // The extension is lowercased so that ".IMG" and ".Raw" also count.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* raw : {".img", ".raw", ".dd", ".001"})
        if (extension == raw) return true;
    return false;
}

std::string notAnImageMessage(const std::string& path) {
    // The size check is strict: a path of exactly four characters such as ".vdi" gives an empty
    // tail and the general message.
    std::string tail = path.size() > 4 ? path.substr(path.size() - 4) : std::string();
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (tail == ".vdi") return kNotVdiMessage;
    if (tail == ".vhd") return kNotVhdMessage;
    return kNotSupportedMessage;
}

std::string vmdkDescriptorNaming(const std::string& extentPath) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t kMaxDescriptorBytes = 64 * 1024; // descriptor files are a few hundred bytes
    constexpr int kMaxFolderEntries = 4096;
    constexpr std::string_view kSignature = "# Disk DescriptorFile";
    std::error_code ec;
    fs::path folder = fs::path(extentPath).parent_path();
    if (folder.empty()) folder = ".";
    int looked = 0;
    // The walk stops at the first iteration error or after 4096 entries. Skipped entries count
    // toward the limit too, so a large folder is never read in full.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && looked < kMaxFolderEntries; it.increment(ec), ++looked) {
        const fs::path candidate = it->path();
        std::error_code ignored; // a file that cannot be examined is no candidate; the walk goes on
        // Folders, links to folders and other nodes are skipped, and so is the extent file itself;
        // equivalent compares device and inode, not names.
        if (!it->is_regular_file(ignored) || fs::equivalent(candidate, extentPath, ignored)) continue;
        ImageFile file;
        // Only files of 21 bytes (the signature's length) up to 64 KiB are opened, so large extent
        // files in the same folder are never read.
        if (!file.open(candidate.string()) || file.length() < kSignature.size() || file.length() > kMaxDescriptorBytes)
            continue;
        std::string text(static_cast<std::size_t>(file.length()), '\0');
        if (!file.readAt(0, text.data(), text.size()) || !text.starts_with(kSignature)) continue;
        // The text ends at the first NUL byte; with no NUL, find gives npos and min keeps the
        // whole text.
        text.resize(std::min(text.size(), text.find('\0')));
        for (const VmdkExtent& extent : parseVmdkDescriptor(text).extents) {
            fs::path named(extent.fileName);
            // Relative extent names are resolved against the folder being walked, as a
            // descriptor's extents are.
            if (!named.is_absolute()) named = folder / named;
            if (fs::equivalent(named, extentPath, ignored))
                return fs::path(extentPath).parent_path().empty() ? candidate.filename().string() : candidate.string();
        }
    }
    return {};
}

std::unique_ptr<readWriteInterface> makeImageReader(ImageKind kind, const ImageOpenOptions& options) {
    switch (kind) {
    case ImageKind::VDI: return std::make_unique<FileReadSeekVdi>(options);
    case ImageKind::VHD: return std::make_unique<FileReadSeekVHD>(options);
    case ImageKind::VMDK: return std::make_unique<FileReadSeekVmdk>(options);
    case ImageKind::RAW: return std::make_unique<FileReadSeekRaw>(options);
    case ImageKind::QCOW2: return std::make_unique<FileReadSeekQcow2>(options);
    case ImageKind::VHDX: return std::make_unique<FileReadSeekVhdx>(options);
    case ImageKind::None: break;
    }
    return nullptr;
}

OpenedImage openImage(const std::string& path, const ImageOpenOptions& options, bool asRaw) {
    OpenedImage result;
    result.notAFile = notAFileReason(path, InputRole::DiskImage);
    if (!result.notAFile.empty()) {
        result.message = readWriteInterface::shownPath(path) + " " + result.notAFile;
        return result;
    }
    int error = 0;
    ImageKind kind = detectImageKind(path, &error);
    // asRaw takes effect only when the file could be opened and read. An unreadable file keeps
    // None and its errno, so the message below gives the system's reason.
    if (asRaw && error == 0) kind = ImageKind::RAW;
    result.kind = kind;
    if (kind == ImageKind::None) {
        result.systemError = error;
        // A nonzero errno means the file could not be opened. Otherwise the file opened but its
        // content matched no kind, and the extension chooses the message.
        result.message = error != 0 ? kInvalidHandleMessage : notAnImageMessage(path);
        return result;
    }
    std::unique_ptr<readWriteInterface> reader = makeImageReader(kind, options);
    if (!reader) {
        result.message = std::string("reading ") + imageKindName(kind) + " images is not available yet";
        return result;
    }
    if (!reader->open(path)) {
        // The reader's reasons are passed on unchanged, with a generic text only when the reader
        // left its message empty.
        result.message = reader->message().empty() ? "the image cannot be read" : reader->message();
        result.systemError = reader->systemError();
        result.untrustedFile = reader->untrustedFile();
        return result;
    }
    result.reader = std::move(reader);
    return result;
}

std::string openFailureText(const std::string& text, int systemError, const std::string& separator) {
    std::string joined = text;
    // The separator goes in only when both parts are present: ("", ENOENT) gives just the strerror
    // text, and ("bad", ENOENT, ": ") gives "bad: " followed by it.
    if (systemError != 0) joined += (joined.empty() ? std::string() : separator) + std::strerror(systemError);
    return joined;
}

} // namespace imagrex
