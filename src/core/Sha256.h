#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace imagrex {

// SHA-256 of a stream of bytes (for the recovery report and tests).
class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t length);
    std::array<std::uint8_t, 32> finish();
    std::string finishHex();

private:
    void block(const std::uint8_t* p);
    std::array<std::uint32_t, 8> m_state;
    std::array<std::uint8_t, 64> m_buffer{};
    std::size_t m_buffered = 0;
    std::uint64_t m_length = 0;
};

// The SHA-256 of a file as lower-case hex, or "" when it cannot be read.
std::string sha256OfFile(const std::string& path);

} // namespace imagrex
