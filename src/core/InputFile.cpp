#include "core/InputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace imagrex {

InputNode inputNodeOf(mode_t mode) {
    if (S_ISREG(mode)) return InputNode::File;
    if (S_ISBLK(mode)) return InputNode::BlockDevice;
    if (S_ISDIR(mode)) return InputNode::Folder;
    if (S_ISFIFO(mode)) return InputNode::Pipe;
    if (S_ISSOCK(mode)) return InputNode::Socket;
    if (S_ISCHR(mode)) return InputNode::CharacterDevice;
    return InputNode::Other;
}

InputNode inputNodeOf(const std::string& path, int* errorNumber) {
    if (errorNumber) *errorNumber = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errorNumber) *errorNumber = errno;
        return InputNode::Missing;
    }
    return inputNodeOf(st.st_mode);
}

std::string notAFileReason(InputNode node, InputRole role) {
    switch (node) {
    case InputNode::Missing:
    case InputNode::File: return {};
    case InputNode::BlockDevice: return role == InputRole::DiskImage ? std::string() : "is a block device, not a file";
    case InputNode::Folder: return "is a folder, not a file";
    case InputNode::Pipe:
        return role == InputRole::DiskImage ? "is a pipe: reading an image from a pipe is not supported; save it to a file first"
                                            : "is a pipe, not a file: save it to a file first";
    case InputNode::Socket: return "is a socket, not a file";
    case InputNode::CharacterDevice: return "is a character device, not a file";
    case InputNode::Other: break;
    }
    return "is not a file";
}

std::string notAFileReason(const std::string& path, InputRole role) { return notAFileReason(inputNodeOf(path), role); }

int openInputFile(const std::string& path, InputRole role, struct stat* st) {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the
    // node is checked on the descriptor itself, so a file swapped for a pipe
    // after an earlier stat is caught too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat own {};
    struct stat& info = st ? *st : own;
    if (::fstat(fd, &info) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    const InputNode node = inputNodeOf(info.st_mode);
    if (!notAFileReason(node, role).empty()) {
        ::close(fd);
        errno = node == InputNode::Folder ? EISDIR : EINVAL;
        return -1;
    }
    // Reads of a file or a block device then wait for their data as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace imagrex
