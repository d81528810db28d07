#include "image/readWriteInterface.h"

#include "core/WizardState.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace imagrex {

const char* imageKindName(ImageKind kind) {
    switch (kind) {
    case ImageKind::VDI: return "VDI";
    case ImageKind::VHD: return "VHD";
    case ImageKind::VMDK: return "VMDK";
    case ImageKind::None: break;
    }
    return "";
}

void readWriteInterface::setDiskBytes(std::uint64_t bytes) {
    m_diskBytes = bytes;
    m_state.totalSectors = bytes / kSectorSize;
}

bool readWriteInterface::refuse(std::string message) {
    m_message = std::move(message);
    return false;
}

bool readWriteInterface::openFile(ImageFile& file, const std::string& path) {
    if (file.open(path)) return true;
    m_systemError = errno;
    return refuse(kInvalidHandleMessage);
}

std::uint64_t readWriteInterface::storedBytesUpperBound() const {
    std::uint64_t sum = 0;
    for (const ImageFile* file : files()) sum += file->length();
    return sum;
}

bool readWriteInterface::isImageFile(const std::string& path) const {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return false;
    for (const ImageFile* file : files())
        if (target.st_dev == file->device() && target.st_ino == file->inode()) return true;
    return false;
}

bool readWriteInterface::cursorOffset(std::int64_t offset, std::uint64_t& absolute) const {
    if (offset < 0) {
        std::uint64_t back = std::uint64_t(0) - static_cast<std::uint64_t>(offset);
        if (back > volumeBase) return false;
        absolute = volumeBase - back;
        return true;
    }
    std::uint64_t forward = static_cast<std::uint64_t>(offset);
    if (forward > UINT64_MAX - volumeBase) return false;
    absolute = volumeBase + forward;
    return true;
}

bool readWriteInterface::seek(std::int64_t offset, int /*origin*/) {
    position = offset;
    std::uint64_t absolute = 0;
    if (!cursorOffset(offset, absolute) || absolute >= m_diskBytes) return false;
    Mapping where = map(absolute);
    if (where.kind == Mapping::Kind::Beyond) return false;
    blockAllocated = where.kind == Mapping::Kind::Hole ? 0 : 1;
    return true;
}

bool readWriteInterface::read(void* buffer, std::uint32_t length) {
    std::uint64_t absolute = 0;
    if (!cursorOffset(position, absolute)) return false;
    if (!readAt(absolute, buffer, length)) return false;

    std::uint64_t whole = length - length % kSectorSize;
    position += static_cast<std::int64_t>(whole);
    std::uint64_t next = absolute + whole;
    if (next < m_diskBytes) {
        Mapping where = map(next);
        if (where.kind != Mapping::Kind::Beyond) blockAllocated = where.kind == Mapping::Kind::Hole ? 0 : 1;
    }
    return true;
}

bool readWriteInterface::isUnstored(std::uint64_t diskOffset, std::uint64_t length) const {
    std::uint64_t done = 0;
    while (done < length) {
        std::uint64_t at = diskOffset + done;
        if (at < diskOffset || at >= m_diskBytes) return false;
        Mapping where = map(at);
        if (where.kind != Mapping::Kind::Hole || where.length == 0) return false;
        done += where.length;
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
        if (where.kind == Mapping::Kind::Beyond || where.length == 0) {
            flush();
            return false;
        }
        if (where.kind == Mapping::Kind::Unreadable) {
            flush();
            errno = EIO;
            return false;
        }
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(where.length, length - done));
        if (where.kind == Mapping::Kind::Hole) {
            std::memset(out + done, 0, piece);
        } else if (pendingLength != 0 && pendingFile == where.file &&
                   pendingOffset + pendingLength == where.fileOffset && pendingStart + pendingLength == done) {
            pendingLength += piece;
        } else {
            if (!flush()) return false;
            pendingFile = where.file;
            pendingOffset = where.fileOffset;
            pendingStart = done;
            pendingLength = piece;
        }
        done += piece;
    }
    return flush();
}

} // namespace imagrex
