#pragma once

// A fuzz input made a disk image: the bytes as the disk, a fixed VHD footer
// after them, in a memory file the image reader opens by its /proc path.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace imagrex::fuzzing {

// Pads the disk to whole sectors and appends a fixed VHD footer.
inline void appendFixedVhdFooter(std::vector<std::uint8_t>& disk) {
    disk.resize((disk.size() + 511) / 512 * 512, 0);
    const std::uint64_t bytes = disk.size();
    disk.resize(bytes + 512, 0);
    std::uint8_t* footer = disk.data() + bytes;
    const char cookie[] = "conectix";
    for (int i = 0; i < 8; ++i) footer[i] = static_cast<std::uint8_t>(cookie[i]);
    for (int i = 0; i < 8; ++i) footer[48 + i] = static_cast<std::uint8_t>(bytes >> (8 * (7 - i)));
    footer[63] = 2;
}

// The disk in a memory file; path() is "" when it could not be made.
class MemoryDisk {
public:
    explicit MemoryDisk(const std::vector<std::uint8_t>& disk) : m_fd(::memfd_create("fuzz-disk", MFD_CLOEXEC)) {
        if (m_fd >= 0 && ::write(m_fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~MemoryDisk() {
        if (m_fd >= 0) ::close(m_fd);
    }
    MemoryDisk(const MemoryDisk&) = delete;
    MemoryDisk& operator=(const MemoryDisk&) = delete;
    std::string path() const { return m_fd >= 0 ? "/proc/self/fd/" + std::to_string(m_fd) : std::string(); }

private:
    int m_fd;
};

} // namespace imagrex::fuzzing
