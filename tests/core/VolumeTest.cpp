#include "core/Volume.h"
#include "core/VolumeRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace imagrex::test {
namespace {

// A disk in memory whose bytes are their own offsets (mod 251); a range
// given as unstored reads as zeros.
struct PatternDisk final : ByteSource {
    explicit PatternDisk(std::uint64_t bytes) : length(bytes) {}
    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) const override {
        if (offset > length || count > length - offset) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((offset + i) % 251);
        return true;
    }
    std::uint64_t size() const override { return length; }
    bool isUnstored(std::uint64_t offset, std::uint64_t count) const override {
        return offset >= holeStart && offset + count <= holeEnd;
    }
    std::uint64_t length;
    std::uint64_t holeStart = 0, holeEnd = 0;
};

std::vector<std::uint8_t> expected(std::uint64_t diskOffset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((diskOffset + i) % 251);
    return bytes;
}

TEST(Volume, ReadsItsExtentsAsOneRunAndNothingOutsideThem) {
    PatternDisk disk(100000);
    // Three pieces out of order on the disk, one of them empty.
    Volume volume(disk, {{50000, 1000}, {0, 0}, {10000, 3000}, {90000, 512}});
    EXPECT_EQ(volume.size(), 4512u);
    EXPECT_EQ(volume.extents().size(), 3u);

    std::vector<std::uint8_t> bytes(4512);
    ASSERT_TRUE(volume.readAt(0, bytes.data(), bytes.size()));
    std::vector<std::uint8_t> whole = expected(50000, 1000);
    for (std::uint8_t b : expected(10000, 3000)) whole.push_back(b);
    for (std::uint8_t b : expected(90000, 512)) whole.push_back(b);
    EXPECT_EQ(bytes, whole);

    // A read across the seam of two pieces.
    std::vector<std::uint8_t> seam(20);
    ASSERT_TRUE(volume.readAt(990, seam.data(), seam.size()));
    EXPECT_EQ(seam, std::vector<std::uint8_t>(whole.begin() + 990, whole.begin() + 1010));

    struct Case {
        std::uint64_t offset;
        std::size_t length;
        bool readable;
    };
    const Case cases[] = {
        {4511, 1, true}, {4512, 1, false}, {4500, 13, false}, {UINT64_MAX, 1, false}, {UINT64_MAX - 1, 4, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(c.length);
        EXPECT_EQ(volume.readAt(c.offset, out.data(), out.size()), c.readable) << c.offset << "+" << c.length;
    }
    EXPECT_EQ(volume.diskOffsetOf(0), 50000u);
    EXPECT_EQ(volume.diskOffsetOf(1000), 10000u);
    EXPECT_EQ(volume.diskOffsetOf(4511), 90511u);
    EXPECT_EQ(volume.diskOffsetOf(4512), UINT64_MAX);
}

TEST(Volume, APartitionReadsOnToTheDisksEndAndItsLengthFollowsWhatTheReaderKnows) {
    PatternDisk disk(10 * 1024 * 1024);
    const Volume volume = Volume::of(disk, VolumeRecord{"NTFS", "1", "4   MB", 2048});
    EXPECT_EQ(volume.firstDiskByte(), 2048u * 512);
    EXPECT_EQ(volume.size(), 9u * 1024 * 1024);
    EXPECT_EQ(volume.listedBytes(), 4u << 20);
    EXPECT_EQ(volume.place(), "volume 1");
    std::uint8_t byte = 0;
    EXPECT_TRUE(volume.readAt(volume.size() - 1, &byte, 1));

    // The reader's own length, else the listed one, else all there is; never past the disk.
    EXPECT_EQ(volume.lengthFor(1u << 20), 1u << 20);
    EXPECT_EQ(volume.lengthFor(0), 4u << 20);
    EXPECT_EQ(volume.lengthFor(UINT64_MAX), 9u << 20);
    EXPECT_EQ(Volume::of(disk, VolumeRecord{"NTFS", "1", "", 2048}).lengthFor(0), 9u << 20);

    // A volume that starts past the disk's end holds nothing and reads nothing.
    const Volume beyond = Volume::of(disk, VolumeRecord{"NTFS", "2", "1", std::uint64_t(1) << 40});
    EXPECT_EQ(beyond.size(), 0u);
    EXPECT_EQ(beyond.firstDiskByte(), std::uint64_t(1) << 49);
    EXPECT_FALSE(beyond.readAt(0, &byte, 1));
    EXPECT_EQ(beyond.lengthFor(0), 1u << 20);
    // A start sector whose byte offset does not fit reads nothing either.
    EXPECT_EQ(Volume::of(disk, VolumeRecord{"NTFS", "3", "1", UINT64_MAX}).size(), 0u);
}

TEST(Volume, ARangeIsUnstoredOnlyWhenEveryPieceOfItIs) {
    PatternDisk disk(100000);
    disk.holeStart = 10000;
    disk.holeEnd = 20000;
    Volume volume(disk, {{15000, 5000}, {10000, 1000}, {30000, 1000}});
    EXPECT_TRUE(volume.isUnstored(0, 6000));     // both pieces lie in the hole
    EXPECT_FALSE(volume.isUnstored(5500, 1000)); // the last piece does not
    EXPECT_FALSE(volume.isUnstored(6500, 600));  // runs past the end
}

} // namespace
} // namespace imagrex::test
