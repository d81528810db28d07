/*
 * Holds the behaviour that all image readers share on top of their own map(). readAt turns each
 * disk range into pieces: holes read as zeros, parent ranges are read from the parent reader (past
 * the parent's end they read as zeros), decoded ranges go to readDecoded, and file ranges are read
 * from their files. openRecordedParent and openParent find, check and open a parent image. The
 * checks are the chain's depth, what kind of node it is, whether the file may be read, and loops
 * found by device and inode. seek and read keep the cursor state (position, volumeBase,
 * blockAllocated) that callers use. Failures set m_message through refuse, and may also set
 * m_systemError or m_untrustedFile.
 */
#include "image/readWriteInterface.h"

#include "core/InputFile.h"
#include "image/ImageOpener.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace imagrex {

const char* imageKindName(ImageKind kind) {
    switch (kind) {
    case ImageKind::VDI: return "VDI";
    case ImageKind::VHD: return "VHD";
    case ImageKind::VMDK: return "VMDK";
    case ImageKind::QCOW2: return "QCOW2";
    case ImageKind::VHDX: return "VHDX";
    case ImageKind::RAW: return "RAW";
    case ImageKind::None: break;
    }
    return "";
}

void readWriteInterface::setDiskBytes(std::uint64_t bytes) {
    m_diskBytes = bytes;
}

// Returns false so that callers can write `return refuse(...)`; an earlier message is overwritten.
bool readWriteInterface::refuse(std::string message) {
    m_message = std::move(message);
    return false;
}

bool readWriteInterface::openFile(ImageFile& file, const std::string& path) {
    if (file.open(path)) return true;
    // errno is saved at once, before building the message can change it.
    m_systemError = errno;
    return refuse(kInvalidHandleMessage);
}

std::vector<const ImageFile*> readWriteInterface::allFiles() const {
    // The reader's own files come first, then each parent's in turn, down to the oldest base.
    std::vector<const ImageFile*> all = files();
    if (m_parent) {
        std::vector<const ImageFile*> more = m_parent->allFiles();
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

std::uint64_t readWriteInterface::storedBytesUpperBound() const {
    std::uint64_t sum = 0;
    // This is an upper bound because the file lengths include headers, tables and unused space,
    // not just stored sectors.
    for (const ImageFile* file : allFiles()) sum += file->length();
    return sum;
}

std::string readWriteInterface::shownPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

std::uint64_t readWriteInterface::parentDiskBytes() const noexcept { return m_parent ? m_parent->diskBytes() : 0; }

// The default fails with EIO; only readers whose map() returns Decoded pieces need to override it.
bool readWriteInterface::readDecoded(std::uint64_t, std::uint8_t*, std::size_t) const {
    errno = EIO;
    return false;
}

bool readWriteInterface::openRecordedParent(const std::string& imagePath, const std::vector<std::string>& recordedNames,
                                             ImageKind kind) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(imagePath).parent_path();
    std::vector<std::string> tried;
    // Each candidate is normalised and tried once. Every tried path is kept so the "not found"
    // message can list them all.
    auto consider = [&](const fs::path& candidate) {
        const std::string text = candidate.lexically_normal().string();
        if (text.empty() || std::find(tried.begin(), tried.end(), text) != tried.end()) return false;
        tried.push_back(text);
        // Whatever exists is taken: openParent refuses a folder or a pipe
        // with a message that says so, rather than "not found".
        std::error_code ignored;
        return fs::exists(candidate, ignored);
    };
    // Each recorded name is tried in up to three forms: as an absolute path, relative to the
    // image's folder with backslashes turned into slashes, and as a bare file name in that folder.
    // The first form that exists is opened, and its result is returned without trying the other
    // names. For "..\base\disk.vmdk" the forms are folder/../base/disk.vmdk, then
    // folder/disk.vmdk.
    for (const std::string& recorded : recordedNames) {
        if (recorded.empty()) continue;
        std::string slashed = recorded;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        // "C:/VMs/base.vhd" or "//server/share/base.vhd" are no paths here.
        const bool windowsAbsolute = (slashed.size() > 1 && slashed[1] == ':') || slashed.starts_with("//");
        std::optional<fs::path> found;
        // An absolute name that does not exist skips the relative form and goes straight to the
        // bare file name.
        if (fs::path(recorded).is_absolute() && consider(recorded)) found = recorded;
        else if (!windowsAbsolute && !fs::path(slashed).is_absolute() && consider(folder / slashed)) found = folder / slashed;
        else if (consider(folder / fs::path(slashed).filename())) found = folder / fs::path(slashed).filename();
        if (found) return openParent(found->lexically_normal().string(), kind);
    }
    std::string list;
    for (const std::string& path : tried) list += (list.empty() ? "" : ", ") + path;
    return refuse(tried.empty() ? std::string("the image names no parent file") : "the parent image was not found (looked for " + list + ")");
}

bool readWriteInterface::openParent(const std::string& path, ImageKind recorded) {
    const std::string shown = shownPath(path);
    // The top image has depth 0 and each parent gets one more, so the chain holds at most
    // kMaxParentDepth parents below the top image.
    if (m_depth + 1 > kMaxParentDepth)
        return refuse("the chain of parent images is longer than " + std::to_string(kMaxParentDepth) + " images at " + shown);
    struct stat target {};
    // stat follows symbolic links, so the node checks and the loop check look at the file itself,
    // not a link to it.
    if (::stat(path.c_str(), &target) != 0) {
        m_systemError = errno;
        return refuse("the parent image " + shown + " cannot be opened");
    }
    // A pipe or a terminal would block the open or the reads.
    if (const std::string reason = notAFileReason(inputNodeOf(target.st_mode), InputRole::DiskImage); !reason.empty())
        return refuse("the parent image " + shown + " " + reason);
    if (!mayReadNamedFile(path, "parent image")) return false;
    // The chain holds the device and inode of every file from the top image down to this reader. A
    // parent matching any of them makes a loop, and the list is handed down so that deeper parents
    // are checked against the whole chain.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chain = m_childFiles;
    for (const ImageFile* file : files()) chain.emplace_back(file->device(), file->inode());
    for (const auto& [device, inode] : chain)
        if (device == target.st_dev && inode == target.st_ino)
            return refuse("the parent image " + shown + " is the image itself or one of its snapshots: the chain loops");

    int error = 0;
    // A kind recorded by the child is trusted; otherwise the content decides, and a read error
    // found there becomes the system error.
    const ImageKind kind = recorded != ImageKind::None ? recorded : detectImageKind(path, &error);
    std::unique_ptr<readWriteInterface> parent = kind == ImageKind::None ? nullptr : makeImageReader(kind, m_options);
    if (!parent) {
        m_systemError = error;
        return refuse("the parent image " + shown + " is not a supported disk image");
    }
    parent->m_depth = m_depth + 1;
    parent->m_childFiles = std::move(chain);
    // The parent is opened by its normalised path, which is also the path its own messages show.
    const bool opened = parent->open(shown);
    if (!opened) {
        m_systemError = parent->systemError();
        m_untrustedFile = parent->untrustedFile();
        return refuse("the parent image " + shown + " cannot be read: " +
                      (parent->message().empty() ? std::string("damaged") : parent->message()));
    }
    // This reader's own warning is kept; the parent's warning is used only when there is none.
    if (m_warning.empty()) m_warning = parent->warning();
    m_parent = std::move(parent);
    return true;
}

namespace {

// True when path lies in folder or below it; both are resolved paths.
bool liesIn(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    const std::filesystem::path relative = path.lexically_relative(folder);
    // "/a/b/c" relative to "/a" is "b/c", which lies in it; "/x" gives "../x" and the folder
    // itself gives ".", and neither lies in it.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

} // namespace

bool readWriteInterface::mayReadNamedFile(const std::string& path, const std::string& role) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    // A name that cannot be resolved cannot be opened either; the open says why.
    if (ec) return true;
    const std::vector<const ImageFile*> own = files();
    // The folder the image file really lies in: not that of a link to it,
    // which may stand anywhere (/dev/stdin names a file in /dev).
    if (!own.empty()) {
        // Comparison is with the folder of the image's first file after links are resolved.
        const fs::path realFolder = fs::canonical(own.front()->path(), ec).parent_path();
        if (!ec && liesIn(resolved, realFolder)) return true;
    }
    for (const std::string& allowed : m_options.allowedNamedFiles) {
        std::error_code ignored;
        // Allowed names are resolved too, so a link to an allowed file, or a differently spelt
        // path to it, is accepted.
        if (fs::canonical(allowed, ignored) == resolved && !ignored) return true;
    }
    const ImageKind content = detectImageKind(resolved.string());
    // A file recognised as a non-raw image is accepted from anywhere. RAW is excluded because it
    // is recognised by file name, not content.
    if (content != ImageKind::None && content != ImageKind::RAW) return true;

    const std::string shown = shownPath(path);
    // The resolved path is stored so the caller can offer to add it to allowedNamedFiles.
    m_untrustedFile = resolved.string();
    return refuse("the " + role + " " + shown + (resolved.string() == shown ? std::string() : " (" + resolved.string() + ")") +
                  " lies outside the image's folder and is not a disk image of a supported kind: since an image can name "
                  "any file, such a file is read only when you allow it");
}

bool readWriteInterface::isImageFile(const std::string& path) const {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return false;
    // Files are matched by device and inode over the whole parent chain, so a hard link or another
    // name for an image file is found too.
    for (const ImageFile* file : allFiles())
        if (target.st_dev == file->device() && target.st_ino == file->inode()) return true;
    return false;
}

bool readWriteInterface::cursorOffset(std::int64_t offset, std::uint64_t& absolute) const {
    if (offset < 0) {
        // A negative offset counts back from volumeBase: with volumeBase 1,048,576 and offset -512
        // the result is 1,048,064. An offset of -2,000,000 goes below byte 0 and is refused.
        std::uint64_t back = std::uint64_t(0) - static_cast<std::uint64_t>(offset);
        if (back > volumeBase) return false;
        absolute = volumeBase - back;
        return true;
    }
    std::uint64_t forward = static_cast<std::uint64_t>(offset);
    // A forward offset that would carry past 2^64-1 is refused.
    if (forward > UINT64_MAX - volumeBase) return false;
    absolute = volumeBase + forward;
    return true;
}

bool readWriteInterface::seek(std::int64_t offset, int /*origin*/) {
    // position takes the new offset even when the seek then fails.
    position = offset;
    std::uint64_t absolute = 0;
    if (!cursorOffset(offset, absolute) || absolute >= m_diskBytes) return false;
    Mapping where = map(absolute);
    if (where.kind == Mapping::Kind::Beyond) return false;
    // blockAllocated is 0 when the byte at the cursor is stored nowhere in the chain.
    blockAllocated = isUnstored(absolute, 1) ? 0 : 1;
    return true;
}

bool readWriteInterface::read(void* buffer, std::uint32_t length) {
    std::uint64_t absolute = 0;
    if (!cursorOffset(position, absolute)) return false;
    if (!readAt(absolute, buffer, length)) return false;

    // The cursor moves by whole sectors only: the remainder of length modulo kSectorSize is read
    // but not counted.
    std::uint64_t whole = length - length % kSectorSize;
    position += static_cast<std::int64_t>(whole);
    std::uint64_t next = absolute + whole;
    if (next < m_diskBytes) {
        // A range read from the parent counts as stored when the parent stores it.
        if (map(next).kind != Mapping::Kind::Beyond) blockAllocated = isUnstored(next, 1) ? 0 : 1;
    }
    return true;
}

bool readWriteInterface::isUnstored(std::uint64_t diskOffset, std::uint64_t length) const {
    std::uint64_t done = 0;
    while (done < length) {
        std::uint64_t at = diskOffset + done;
        // A range that wraps past 2^64-1 or runs past the disk's end counts as stored, so false is
        // returned.
        if (at < diskOffset || at >= m_diskBytes) return false;
        Mapping where = map(at);
        // A zero-length mapping cannot move the loop forward, so it counts as stored.
        if (where.length == 0) return false;
        const std::uint64_t piece = std::min(where.length, length - done);
        if (where.kind == Mapping::Kind::Parent) {
            // Past the parent's end the range reads as zeros.
            const std::uint64_t inParent = at < parentDiskBytes() ? std::min(piece, parentDiskBytes() - at) : 0;
            if (inParent != 0 && !m_parent->isUnstored(at, inParent)) return false;
        } else if (where.kind != Mapping::Kind::Hole) {
            // File, Decoded, Unreadable and Beyond pieces all count as stored.
            return false;
        }
        done += piece;
    }
    return true;
}

bool readWriteInterface::readAt(std::uint64_t diskOffset, void* buffer, std::size_t length) const {
    auto* out = static_cast<std::uint8_t*>(buffer);

    // File reads of neighbouring pieces that continue each other on the same
    // file are joined, so a run of allocated blocks costs one pread.
    const ImageFile* pendingFile = nullptr;
    std::uint64_t pendingOffset = 0;
    std::size_t pendingStart = 0;
    std::size_t pendingLength = 0;
    // Issues the one pread for the run collected so far, then empties it.
    auto flush = [&]() {
        if (pendingLength == 0) return true;
        bool ok = pendingFile->readAt(pendingOffset, out + pendingStart, pendingLength);
        pendingLength = 0;
        return ok;
    };

    std::size_t done = 0;
    while (done < length) {
        std::uint64_t at = diskOffset + done;
        if (at < diskOffset || at >= m_diskBytes) {
            flush();
            return false;
        }
        Mapping where = map(at);
        // A Beyond or zero-length mapping ends the read with false, and errno keeps whatever value
        // it had.
        if (where.kind == Mapping::Kind::Beyond || where.length == 0) {
            flush();
            return false;
        }
        if (where.kind == Mapping::Kind::Unreadable) {
            flush();
            errno = EIO;
            return false;
        }
        // A piece is clipped both to the mapping's length and to what is left of the request.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(where.length, length - done));
        if (where.kind == Mapping::Kind::Hole) {
            std::memset(out + done, 0, piece);
        } else if (where.kind == Mapping::Kind::Parent) {
            const std::uint64_t parentBytes = parentDiskBytes();
            const std::size_t inParent =
                at < parentBytes ? static_cast<std::size_t>(std::min<std::uint64_t>(piece, parentBytes - at)) : 0;
            if (inParent != 0 && !m_parent->readAt(at, out + done, inParent)) {
                flush();
                return false;
            }
            // The part of the piece past the parent's end is filled with zeros.
            std::memset(out + done + inParent, 0, piece - inParent);
        } else if (where.kind == Mapping::Kind::Decoded) {
            if (!readDecoded(at, out + done, piece)) {
                flush();
                return false;
            }
        } else if (pendingLength != 0 && pendingFile == where.file &&
                   pendingOffset + pendingLength == where.fileOffset && pendingStart + pendingLength == done) {
            pendingLength += piece;
        } else {
            // The previous run is read before a new one starts, and a failure there stops the
            // whole read.
            if (!flush()) return false;
            pendingFile = where.file;
            pendingOffset = where.fileOffset;
            pendingStart = done;
            pendingLength = piece;
        }
        done += piece;
    }
    // The last run is still pending when the loop ends and is read here.
    return flush();
}

} // namespace imagrex
