#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace imagrex {

// A bounded, read-only window over bytes taken from an image. Every field is
// read at an explicit offset with an explicit byte order; a read outside the
// window yields nothing instead of touching memory it does not own.
class ByteView {
public:
    ByteView() = default;
    ByteView(const std::uint8_t* data, std::size_t size) : m_bytes(data, size) {}
    explicit ByteView(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t size() const noexcept { return m_bytes.size(); }
    const std::uint8_t* data() const noexcept { return m_bytes.data(); }

    // True when [offset, offset + length) lies inside the view.
    bool contains(std::size_t offset, std::size_t length) const noexcept {
        return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
    }

    std::optional<ByteView> sub(std::size_t offset, std::size_t length) const noexcept {
        if (!contains(offset, length)) return std::nullopt;
        return ByteView(m_bytes.subspan(offset, length));
    }

    std::optional<std::uint8_t> u8(std::size_t offset) const noexcept {
        if (!contains(offset, 1)) return std::nullopt;
        return m_bytes[offset];
    }
    std::optional<std::uint16_t> le16(std::size_t offset) const noexcept { return le<std::uint16_t>(offset); }
    std::optional<std::uint32_t> le32(std::size_t offset) const noexcept { return le<std::uint32_t>(offset); }
    std::optional<std::uint64_t> le64(std::size_t offset) const noexcept { return le<std::uint64_t>(offset); }
    std::optional<std::uint16_t> be16(std::size_t offset) const noexcept { return be<std::uint16_t>(offset); }
    std::optional<std::uint32_t> be32(std::size_t offset) const noexcept { return be<std::uint32_t>(offset); }
    std::optional<std::uint64_t> be64(std::size_t offset) const noexcept { return be<std::uint64_t>(offset); }

    // True when the bytes at offset equal text exactly.
    bool matches(std::size_t offset, std::string_view text) const noexcept {
        if (!contains(offset, text.size())) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (m_bytes[offset + i] != static_cast<std::uint8_t>(text[i])) return false;
        return true;
    }

private:
    template <typename T>
    std::optional<T> le(std::size_t offset) const noexcept {
        if (!contains(offset, sizeof(T))) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<T>(static_cast<T>(m_bytes[offset + i]) << (8 * i));
        return value;
    }
    template <typename T>
    std::optional<T> be(std::size_t offset) const noexcept {
        if (!contains(offset, sizeof(T))) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>((value << 8) | m_bytes[offset + i]);
        return value;
    }

    std::span<const std::uint8_t> m_bytes;
};

// Unchecked little/big-endian loads for buffers whose size the caller has
// already proved (hot loops over block maps, grain tables and L2 tables).
inline std::uint32_t loadLe32(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint32_t loadBe32(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}
inline std::uint64_t loadBe64(const std::uint8_t* p) noexcept {
    return std::uint64_t(loadBe32(p)) << 32 | loadBe32(p + 4);
}

} // namespace imagrex
