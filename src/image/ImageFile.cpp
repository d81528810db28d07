#include "image/ImageFile.h"

#include "core/InputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace imagrex {

ImageFile::~ImageFile() { close(); }

ImageFile::ImageFile(ImageFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_length(other.m_length), m_path(std::move(other.m_path)),
      m_device(other.m_device), m_inode(other.m_inode) {}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_length = other.m_length;
        m_path = std::move(other.m_path);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

void ImageFile::close() noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool ImageFile::open(const std::string& path) {
    close();
    // Images are only ever read: no write access is asked for, so a read-only
    // file opens normally and nothing can be written by mistake. A pipe, a
    // folder or any other node that is no file or block device is refused
    // without waiting on it.
    struct stat st {};
    int fd = openInputFile(path, InputRole::DiskImage, &st);
    if (fd < 0) return false;
    std::uint64_t length = 0;
    if (S_ISREG(st.st_mode)) {
        length = static_cast<std::uint64_t>(st.st_size);
    } else {
        // A block device: take the length from its end.
        off_t end = ::lseek(fd, 0, SEEK_END);
        length = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    m_fd = fd;
    m_length = length;
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    return true;
}

bool ImageFile::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        std::uint64_t at = offset + done;
        if (at < offset || at > static_cast<std::uint64_t>(INT64_MAX)) {
            errno = EINVAL;
            return false;
        }
        ssize_t got = ::pread(m_fd, out + done, length - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            errno = EIO; // the range runs past the end of the file
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace imagrex
