#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace imagrex {

// One file of a disk image (the image itself, or an extent file a VMDK
// descriptor names), opened read-only. Reads are positioned (pread), so the
// file has no shared cursor; the reader above keeps its own.
class ImageFile {
public:
    ImageFile() = default;
    ~ImageFile();
    ImageFile(ImageFile&& other) noexcept;
    ImageFile& operator=(ImageFile&& other) noexcept;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens path read-only. On failure returns false and leaves errno set.
    bool open(const std::string& path);
    bool isOpen() const noexcept { return m_fd >= 0; }

    // Reads exactly length bytes at offset. A short read (the range runs past
    // the end of the file) or an I/O error gives false, with errno set
    // (EIO for a range past the end).
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const;

    std::uint64_t length() const noexcept { return m_length; }
    const std::string& path() const noexcept { return m_path; }
    dev_t device() const noexcept { return m_device; }
    ino_t inode() const noexcept { return m_inode; }
    int descriptor() const noexcept { return m_fd; }

private:
    void close() noexcept;

    int m_fd = -1;
    std::uint64_t m_length = 0;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

} // namespace imagrex
