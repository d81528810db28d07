#pragma once

#include <cstddef>
#include <cstdint>

namespace imagrex {

// Bytes that can be read at any offset: a virtual disk, a volume on it, and
// later a layer that decodes another source (an encrypted volume). Positioned
// reads use no state of the source, so several threads may read at once.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills buffer with length bytes from offset on. False when they cannot
    // all be read (errno says why) or the range runs past the end.
    virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const = 0;
    // How many bytes there are.
    virtual std::uint64_t size() const = 0;
    // True when no byte of [offset, offset + length) is stored: the range
    // reads as zeros without touching a file. By default every byte is.
    virtual bool isUnstored(std::uint64_t offset, std::uint64_t length) const {
        (void)offset;
        (void)length;
        return false;
    }
};

} // namespace imagrex
