/*
 * Checks every container format's reader against the raw disk fixture, through both of its
 * interfaces. The first is a cursor: seek and read move position and set blockAllocated, shifted
 * by volumeBase. The second is readAt, a positioned read that must neither use nor move that
 * cursor. EveryContainer runs each check once per fixture from containerFixtures, opening the
 * fixture in SetUp. Several checks run two threads on one reader, so that caches fill at once and
 * positioned reads cross a cursor user's steps. MultiExtentVmdk compares a VMDK split across
 * sparse extents with the same disk stored as a VDI.
 */
#include "TestSupport.h"
#include "image/ContainerFixtures.h"

#include "core/WizardState.h"
#include "image/FileReadSeekVmdk.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

namespace imagrex::test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

const std::vector<std::uint8_t>& rawDisk() {
    // A function-local static, so the raw fixture is read once and shared by every test and
    // thread.
    static const std::vector<std::uint8_t> raw = readWholeFile(fixture("disk.raw"));
    return raw;
}

// Where two buffers first differ, as a sector number, for readable failures.
std::string firstDifference(const std::uint8_t* got, const std::uint8_t* want, std::size_t length, std::uint64_t base) {
    for (std::size_t i = 0; i < length; ++i)
        if (got[i] != want[i]) return "first difference at disk byte " + std::to_string(base + i) + " (sector " +
                                      std::to_string((base + i) / 512) + ")";
    return "equal";
}

class EveryContainer : public ::testing::TestWithParam<ContainerFixture> {
protected:
    void SetUp() override {
        image = openImage(fixture(GetParam().file).string());
        ASSERT_TRUE(image.reader) << image.message;
        state.totalSectors = image.reader->diskBytes() / kSectorSize;
        // A non-owning view; image keeps the reader alive for the whole test.
        reader = image.reader.get();
    }
    WizardState state;
    OpenedImage image;
    readWriteInterface* reader = nullptr;
};

TEST_P(EveryContainer, ReadsTheWholeDiskAsTheRawDiskHoldsIt) {
    const auto& raw = rawDisk();
    EXPECT_EQ(reader->kind(), GetParam().kind);
    EXPECT_EQ(reader->diskBytes(), raw.size());
    EXPECT_EQ(state.totalSectors, raw.size() / 512);

    std::vector<std::uint8_t> got(raw.size(), 0xAA);
    for (std::uint64_t at = 0; at < raw.size(); at += 5 * kMiB) {
        // read takes a 32-bit count, so the disk is read in 5 MiB pieces; the last piece is
        // shorter.
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(5 * kMiB, raw.size() - at));
        ASSERT_TRUE(reader->seek(static_cast<std::int64_t>(at))) << at;
        ASSERT_TRUE(reader->read(got.data() + at, n)) << at;
    }
    EXPECT_TRUE(got == raw) << firstDifference(got.data(), raw.data(), raw.size(), 0);
}

TEST_P(EveryContainer, SectorBySectorReadsMatchOneLargeRead) {
    const auto& raw = rawDisk();
    std::vector<std::uint8_t> whole(raw.size());
    // The positioned read sets the reference, and the loop checks that cursor reads match it one
    // sector at a time.
    ASSERT_TRUE(reader->readAt(0, whole.data(), whole.size()));

    // One seek, then reads that continue where the last one ended.
    ASSERT_TRUE(reader->seek(0));
    std::vector<std::uint8_t> sector(512);
    for (std::uint64_t at = 0; at < raw.size(); at += 512) {
        ASSERT_TRUE(reader->read(sector.data(), 512)) << "sector " << at / 512;
        ASSERT_EQ(0, std::memcmp(sector.data(), whole.data() + at, 512)) << "sector " << at / 512;
        // Each 512-byte read advances position by exactly 512 from the single seek(0); there is no
        // reseeking between reads.
        ASSERT_EQ(reader->position, static_cast<std::int64_t>(at + 512));
    }
    EXPECT_TRUE(whole == raw) << firstDifference(whole.data(), raw.data(), raw.size(), 0);
}

TEST_P(EveryContainer, ReadsOfOddRangesMatchTheRawDisk) {
    const auto& raw = rawDisk();
    // A fixed seed, so a failing range can be reproduced.
    std::mt19937_64 random(20261210);
    const std::uint64_t sectors = raw.size() / 512;
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 300; ++i) {
        // Starts are sector-aligned, but lengths may end mid-sector; length is clamped so the read
        // stays on the disk.
        std::uint64_t start = random() % sectors * 512;
        std::uint64_t length = 1 + random() % (3 * kMiB);
        length = std::min<std::uint64_t>(length, raw.size() - start);
        got.assign(length, 0xAA);
        ASSERT_TRUE(reader->seek(static_cast<std::int64_t>(start)));
        ASSERT_TRUE(reader->read(got.data(), static_cast<std::uint32_t>(length))) << start << "+" << length;
        ASSERT_EQ(0, std::memcmp(got.data(), raw.data() + start, length))
            << firstDifference(got.data(), raw.data() + start, length, start);
        // Whole sectors move the cursor; tail bytes do not.
        EXPECT_EQ(reader->position, static_cast<std::int64_t>(start + length / 512 * 512));
    }
}

TEST_P(EveryContainer, UnstoredBlocksReadAsZerosAndAreMarked) {
    // 7 MiB lies in a long zero run of the raw disk, so sparse containers
    // leave its blocks (1 MiB, 2 MiB) and grains (64 KiB) unstored.
    ASSERT_TRUE(reader->seek(7 * kMiB));
    // blockAllocated describes the block the cursor is on: 0 for a hole in sparse formats, 1 where
    // the format stores everything.
    EXPECT_EQ(reader->blockAllocated, GetParam().sparse ? 0 : 1);
    std::vector<std::uint8_t> got(256 * 1024, 0xAA);
    ASSERT_TRUE(reader->read(got.data(), static_cast<std::uint32_t>(got.size())));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0; }));

    // A read that ends just before stored data leaves the cursor on it.
    ASSERT_TRUE(reader->seek(static_cast<std::int64_t>(12 * kMiB - 512)));
    ASSERT_TRUE(reader->read(got.data(), 512));
    EXPECT_EQ(reader->blockAllocated, 1);
    ASSERT_TRUE(reader->seek(0));
    EXPECT_EQ(reader->blockAllocated, 1);
}

TEST_P(EveryContainer, TheLastSectorIsReadableAndNothingBeyondIt) {
    const auto& raw = rawDisk();
    const auto size = static_cast<std::int64_t>(raw.size());
    std::vector<std::uint8_t> got(1024, 0xAA);

    ASSERT_TRUE(reader->seek(size - 512));
    ASSERT_TRUE(reader->read(got.data(), 512));
    EXPECT_EQ(0, std::memcmp(got.data(), raw.data() + raw.size() - 512, 512));
    EXPECT_EQ(reader->position, size);

    // A failed seek must leave position where it was, here at the disk's end.
    EXPECT_FALSE(reader->seek(size));
    EXPECT_EQ(reader->position, size);
    EXPECT_FALSE(reader->seek(size + 512));
    EXPECT_FALSE(reader->seek(-512));
    EXPECT_FALSE(reader->seek(INT64_MAX));
    ASSERT_TRUE(reader->seek(size - 512));
    // The seek succeeded, but 1024 bytes from the last sector run 512 past the end, so the whole
    // read must fail.
    EXPECT_FALSE(reader->read(got.data(), 1024)) << "a read running past the end of the disk";
}

TEST_P(EveryContainer, VolumeBaseShiftsEverySeek) {
    const auto& raw = rawDisk();
    // The volume starts at sector 2048, 1 MiB into the disk; seeks and position are relative to
    // it.
    reader->volumeBase = 2048 * 512;
    std::vector<std::uint8_t> got(1024);
    ASSERT_TRUE(reader->seek(0));
    ASSERT_TRUE(reader->read(got.data(), 512));
    EXPECT_EQ(0, std::memcmp(got.data(), raw.data() + 2048 * 512, 512));
    EXPECT_EQ(reader->position, 512);

    // A negative offset reaches back in front of the volume, but not before the disk.
    ASSERT_TRUE(reader->seek(-512));
    ASSERT_TRUE(reader->read(got.data(), 1024));
    // Seeking to -512 lands on disk sector 2047, and 1024 bytes read sectors 2047 and 2048.
    EXPECT_EQ(0, std::memcmp(got.data(), raw.data() + 2047 * 512, 1024));
    // -2049 sectors relative to a base of 2048 sectors is one sector before the disk.
    EXPECT_FALSE(reader->seek(-2049 * 512));
    // Relative offset raw.size() - base is the disk's end itself, so the seek fails as at the end
    // above.
    EXPECT_FALSE(reader->seek(static_cast<std::int64_t>(raw.size()) - 2048 * 512));
}

// Two threads read the whole disk through one opened reader at once, in
// opposite directions and with different piece sizes, so that both fill the
// reader's caches at the same time.
TEST_P(EveryContainer, TwoThreadsReadingTheWholeDiskAtOnceBothGetTheRawDisk) {
    const auto& raw = rawDisk();
    struct Pass {
        bool forward;
        std::uint64_t piece;
        std::vector<std::uint8_t> got;
        bool readFailed = false;
    };
    // Piece sizes of 64 KiB + 512 and 1 MiB + 7 keep the two passes out of step with each other
    // and with block boundaries.
    Pass passes[2] = {{true, 64 * 1024 + 512, {}}, {false, kMiB + 7, {}}};
    auto run = [&](Pass& pass) {
        pass.got.assign(raw.size(), 0xAA);
        // Ceiling division, so the last, shorter piece is included.
        const std::uint64_t pieces = (raw.size() + pass.piece - 1) / pass.piece;
        for (std::uint64_t i = 0; i < pieces; ++i) {
            std::uint64_t at = (pass.forward ? i : pieces - 1 - i) * pass.piece;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pass.piece, raw.size() - at));
            // Failures are only recorded, not asserted, because gtest assertions belong on the
            // main thread.
            if (!reader->readAt(at, pass.got.data() + at, n)) pass.readFailed = true;
        }
    };
    // The backward pass runs on the second thread while this thread runs the forward pass.
    std::jthread other(run, std::ref(passes[1]));
    run(passes[0]);
    other.join();
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.forward ? "forward" : "backward");
        EXPECT_FALSE(pass.readFailed);
        EXPECT_TRUE(pass.got == raw) << firstDifference(pass.got.data(), raw.data(), raw.size(), 0);
    }
}

// The cursor belongs to the user that set volumeBase; positioned reads, on
// its own thread between its steps and on another thread all along, neither
// use nor move it.
TEST_P(EveryContainer, PositionedReadsLeaveTheCursorWhereItsUserPutIt) {
    const auto& raw = rawDisk();
    const std::uint64_t base = 3 * kMiB;
    const std::uint64_t step = 64 * 1024;
    reader->volumeBase = base;
    ASSERT_TRUE(reader->seek(0));

    std::uint64_t otherMismatches = 0;
    std::jthread other([&] {
        std::mt19937_64 random(7);
        std::vector<std::uint8_t> got;
        for (int i = 0; i < 400; ++i) {
            std::uint64_t start = random() % raw.size();
            // Lengths are 1 to 256 KiB, capped at what remains of the disk, so reads stay inside
            // it.
            std::uint64_t length = 1 + random() % std::min<std::uint64_t>(256 * 1024, raw.size() - start);
            got.assign(length, 0xAA);
            if (!reader->readAt(start, got.data(), length) || std::memcmp(got.data(), raw.data() + start, length) != 0)
                ++otherMismatches;
        }
    });

    std::mt19937_64 random(11);
    std::vector<std::uint8_t> got(step), between(4096);
    // Steps through the volume from the 3 MiB base in 64 KiB steps while the other thread's
    // positioned reads go on.
    for (std::uint64_t at = 0; base + at + step <= raw.size(); at += step) {
        ASSERT_TRUE(reader->read(got.data(), static_cast<std::uint32_t>(step))) << at;
        ASSERT_EQ(0, std::memcmp(got.data(), raw.data() + base + at, step)) << firstDifference(got.data(), raw.data() + base + at, step, base + at);
        // Position is relative to volumeBase, so after reading up to at + step it equals at +
        // step.
        ASSERT_EQ(reader->position, static_cast<std::int64_t>(at + step));
        const std::uint64_t next = base + at + step;
        if (next < raw.size()) {
            // next is a disk offset; blockAllocated must describe the byte the cursor now stands
            // on, as isUnstored sees it.
            EXPECT_EQ(reader->blockAllocated, reader->isUnstored(next, 1) ? 0 : 1) << next;
        }

        // A positioned read of this thread's own, anywhere, before the next step.
        std::uint64_t elsewhere = random() % (raw.size() - between.size());
        ASSERT_TRUE(reader->readAt(elsewhere, between.data(), between.size()));
        ASSERT_EQ(0, std::memcmp(between.data(), raw.data() + elsewhere, between.size())) << elsewhere;
    }
    other.join();
    EXPECT_EQ(otherMismatches, 0u);
    // Nothing done by the positioned reads may change the cursor user's volume base.
    EXPECT_EQ(reader->volumeBase, base);
}

// Test names come from fixtureTestName, one per container fixture.
INSTANTIATE_TEST_SUITE_P(Fixtures, EveryContainer, ::testing::ValuesIn(containerFixtures()),
                         [](const auto& info) { return fixtureTestName(info.param); });

// The same 2 GB disk as a VDI and as a VMDK split in sparse extents.
class MultiExtentVmdk : public ::testing::Test {
protected:
    void SetUp() override {
        vdi = openImage(fixture("big.vdi").string());
        vmdk = openImage(fixture("big-split.vmdk").string());
        ASSERT_TRUE(vdi.reader) << vdi.message;
        ASSERT_TRUE(vmdk.reader) << vmdk.message;
        vdiState.totalSectors = vdi.reader->diskBytes() / kSectorSize;
        vmdkState.totalSectors = vmdk.reader->diskBytes() / kSectorSize;
    }
    WizardState vdiState, vmdkState;
    OpenedImage vdi, vmdk;
};

TEST_F(MultiExtentVmdk, SplitSparseExtentsReadLikeTheSameDiskInAVdi) {
    auto* split = dynamic_cast<FileReadSeekVmdk*>(vmdk.reader.get());
    ASSERT_NE(split, nullptr);
    // At least two extents, so reads cross from one extent file into the next.
    EXPECT_GE(split->extentCount(), 2u);
    ASSERT_EQ(vdi.reader->diskBytes(), vmdk.reader->diskBytes());
    EXPECT_EQ(vdiState.totalSectors, vmdkState.totalSectors);

    const std::uint64_t size = vdi.reader->diskBytes();
    std::vector<std::uint8_t> a(5 * kMiB), b(5 * kMiB);
    std::uint64_t nonZeroChunks = 0;
    for (std::uint64_t at = 0; at < size; at += a.size()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(a.size(), size - at));
        ASSERT_TRUE(vdi.reader->readAt(at, a.data(), n)) << at;
        ASSERT_TRUE(vmdk.reader->readAt(at, b.data(), n)) << at;
        // The VDI is the reference here; the report names the first byte where the VMDK differs.
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), n)) << firstDifference(b.data(), a.data(), n, at);
        if (std::any_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t x) { return x != 0; }))
            ++nonZeroChunks;
    }
    // Guards against both readers agreeing on zeros: data must appear in at least three 5 MiB
    // chunks.
    EXPECT_GE(nonZeroChunks, 3u) << "the data at the start, across the extent split and at the end";
}


// The split sparse disk has dozens of grain tables: two threads sampling the
// whole disk from opposite ends miss, read and cache tables at the same time.
TEST_F(MultiExtentVmdk, TwoThreadsReadingAtOnceGetTheSameBytesAsTheVdi) {
    ASSERT_EQ(vdi.reader->diskBytes(), vmdk.reader->diskBytes());

    const std::uint64_t size = vdi.reader->diskBytes();
    // One 64 KiB sample per mebibyte of the disk.
    const std::uint64_t samples = size / kMiB;
    constexpr std::size_t kSample = 64 * 1024;
    auto run = [&](bool forward, std::uint64_t within, std::uint64_t& mismatches) {
        std::vector<std::uint8_t> a(kSample), b(kSample);
        for (std::uint64_t i = 0; i < samples; ++i) {
            // The forward thread samples the first 64 KiB of each mebibyte and the backward thread
            // the last, from opposite ends, so both miss and load different grain tables at once.
            std::uint64_t at = (forward ? i : samples - 1 - i) * kMiB + within;
            if (!vdi.reader->readAt(at, a.data(), a.size()) || !vmdk.reader->readAt(at, b.data(), b.size()) || a != b)
                ++mismatches;
        }
    };
    std::uint64_t forwardMismatches = 0, backwardMismatches = 0;
    // Runs backward on the second thread, each sample starting 64 KiB before the end of its
    // mebibyte.
    std::jthread other(run, false, kMiB - kSample, std::ref(backwardMismatches));
    run(true, 0, forwardMismatches);
    other.join();
    EXPECT_EQ(forwardMismatches, 0u);
    EXPECT_EQ(backwardMismatches, 0u);
}

} // namespace
} // namespace imagrex::test
