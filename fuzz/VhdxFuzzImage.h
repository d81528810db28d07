#pragma once

// The image file the VHDX fuzz target makes of its input, shared with the
// test that replays its findings (tests/image/VhdxTest.cpp). A VHDX spreads
// its structures over megabytes (headers at 64 and 128 KiB, region tables at
// 192 and 256 KiB, the tables at 1 MiB steps), so the input lists only the
// bytes that are not zero:
//   byte 0     flags: bit 0 sets the checksums of both headers, bit 1 those
//              of both region tables, after the pieces are placed (so that a
//              mutated field reaches the parsers behind the checksums)
//   then       pieces: u32 file offset, u16 length, that many bytes (a piece
//              cut by the input's end keeps what there is)
// The file is as long as the furthest piece's end (a piece of length 0 sets
// a length), at most kVhdxFuzzFileBytes; pieces past that are dropped.
// Beside it lies vhdx-parent.vhdx, a small fixed VHD whose sectors name
// themselves, for the parent locators of differencing inputs to find.

#include "image/FileReadSeekVhdx.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include <unistd.h>

namespace imagrex::fuzzing {

inline constexpr std::uint64_t kVhdxFuzzFileBytes = 512ull << 20;

// The file: its first kHeaderSectionBytes whole, the pieces further on by
// offset (written in offset order, so where two meet the later one wins),
// and its length.
struct VhdxFuzzImage {
    static constexpr std::size_t kHeaderSectionBytes = 320 * 1024; // up to the end of the second region table
    std::vector<std::uint8_t> head = std::vector<std::uint8_t>(kHeaderSectionBytes, 0);
    std::map<std::uint64_t, std::vector<std::uint8_t>> pieces;
    std::uint64_t length = 0;
};

inline VhdxFuzzImage vhdxFuzzImage(const std::uint8_t* data, std::size_t size) {
    VhdxFuzzImage image;
    if (size == 0) return image;
    const std::uint8_t flags = data[0];
    std::size_t at = 1;
    while (at + 6 <= size) {
        std::uint64_t offset = std::uint64_t(data[at]) | std::uint64_t(data[at + 1]) << 8 |
                               std::uint64_t(data[at + 2]) << 16 | std::uint64_t(data[at + 3]) << 24;
        std::size_t length = std::size_t(data[at + 4]) | std::size_t(data[at + 5]) << 8;
        at += 6;
        length = std::min(length, size - at);
        const std::uint8_t* bytes = data + at;
        at += length;
        if (offset + length > kVhdxFuzzFileBytes) continue;
        image.length = std::max(image.length, offset + length);
        // The part in the header section goes into its bytes, the rest becomes a piece.
        while (length != 0 && offset < image.head.size()) {
            image.head[offset++] = *bytes++;
            --length;
        }
        if (length != 0) image.pieces[offset].assign(bytes, bytes + length);
    }
    auto fix = [&](std::uint64_t start, std::size_t bytes) {
        std::uint8_t* structure = image.head.data() + start;
        std::fill_n(structure + 4, 4, 0);
        const std::uint32_t sum = crc32c(structure, bytes);
        for (int i = 0; i < 4; ++i) structure[4 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    };
    if (flags & 1)
        for (std::uint64_t header : VhdxLayout::kHeaderOffsets) fix(header, VhdxLayout::kHeaderSize);
    if (flags & 2)
        for (std::uint64_t table : VhdxLayout::kRegionTableOffsets) fix(table, VhdxLayout::kRegionTableSize);
    return image;
}

// Writes the image to the open file descriptor fd.
inline bool writeVhdxFuzzImage(int fd, const VhdxFuzzImage& image) {
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(image.length)) != 0) return false;
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(image.length, image.head.size()));
    if (::pwrite(fd, image.head.data(), head, 0) != static_cast<ssize_t>(head)) return false;
    for (const auto& [offset, piece] : image.pieces)
        if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(piece.size()))
            return false;
    return true;
}

// The parent differencing inputs find: a fixed VHD of 8 MiB.
inline std::vector<std::uint8_t> vhdxFuzzParent() {
    constexpr std::size_t kBytes = 8u << 20;
    std::vector<std::uint8_t> disk(kBytes + 512, 0);
    for (std::size_t sector = 0; sector < kBytes / 512; ++sector)
        std::snprintf(reinterpret_cast<char*>(disk.data() + sector * 512), 32, "parent sector %zu", sector);
    std::copy_n("conectix", 8, disk.begin() + kBytes);
    for (int i = 0; i < 8; ++i) disk[kBytes + 48 + std::size_t(i)] = static_cast<std::uint8_t>(std::uint64_t(kBytes) >> (8 * (7 - i)));
    disk[kBytes + 63] = 2; // a fixed disk
    return disk;
}

} // namespace imagrex::fuzzing
