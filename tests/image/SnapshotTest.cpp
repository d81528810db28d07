#include "TestSupport.h"

#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace imagrex::test {
namespace {

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

// The reference disk with some ranges overwritten, as a snapshot shows it.
struct Overwrite {
    std::size_t at;
    std::size_t length;
    std::uint8_t value;
};

std::vector<std::uint8_t> referenceWith(std::initializer_list<Overwrite> writes) {
    std::vector<std::uint8_t> disk = readWholeFile(fixture("disk.raw"));
    for (const Overwrite& w : writes) std::fill_n(disk.begin() + std::ptrdiff_t(w.at), w.length, w.value);
    return disk;
}

std::vector<std::uint8_t> readWholeDisk(const readWriteInterface& reader) {
    std::vector<std::uint8_t> got(reader.diskBytes(), 0xAA);
    // Odd-sized pieces, so reads cross grain, block and bitmap-run boundaries.
    for (std::size_t at = 0; at < got.size();) {
        const std::size_t n = std::min<std::size_t>(777 * kKiB + 512, got.size() - at);
        if (!reader.readAt(at, got.data() + at, n)) {
            ADD_FAILURE() << "read failed at " << at;
            break;
        }
        at += n;
    }
    return got;
}

struct SnapshotCase {
    const char* image;
    const char* parent; // the file the chain's first parent is, or nullptr
    std::function<std::vector<std::uint8_t>()> expected;
};

TEST(Snapshots, ReadTheirOwnSectorsAndTheRestFromTheirParents) {
    const std::vector<SnapshotCase> cases = {
        // 64 KiB of 0x5a at 1 MiB and 64 KiB written as zeros at 2 MiB.
        {"vmdk-snap.vmdk", "vmdk-base.vmdk", [] { return referenceWith({{kMiB, 64 * kKiB, 0x5a}, {2 * kMiB, 64 * kKiB, 0}}); }},
        // An empty snapshot: everything is the parent's.
        {"vmdk-child.vmdk", "vmdk-sparse.vmdk", [] { return referenceWith({}); }},
        // Only the sectors whose bitmap bits are set are the snapshot's (the
        // block's other sectors hold 0xee that must not show); a block all
        // its own holds zeros.
        {"vhd-snap.vhd", "vhd-base.vhd", [] { return referenceWith({{kMiB, 64 * kKiB, 0xa5}, {4 * kMiB, 2 * kMiB, 0}}); }},
        // A block of 0x5a of its own and a block marked zero.
        {"vdi-snap.vdi", "vdi-base.vdi", [] { return referenceWith({{kMiB, kMiB, 0x5a}, {3 * kMiB, kMiB, 0}}); }},
        // streamOptimized: deflated grains.
        {"vmdk-stream.vmdk", nullptr, [] { return referenceWith({}); }},
    };
    for (const SnapshotCase& c : cases) {
        SCOPED_TRACE(c.image);
        WizardState state;
        OpenedImage image = openImage(fixture(c.image).string());
        ASSERT_TRUE(image.reader) << image.message;
        state.totalSectors = image.reader->diskBytes() / kSectorSize;
        const std::vector<std::uint8_t> expected = c.expected();
        EXPECT_EQ(image.reader->diskBytes(), expected.size());
        EXPECT_EQ(state.totalSectors, expected.size() / 512);
        EXPECT_TRUE(readWholeDisk(*image.reader) == expected);
        if (c.parent) {
            ASSERT_NE(image.reader->parent(), nullptr);
            // The parent is as much the image as the snapshot: never an output.
            EXPECT_TRUE(image.reader->isImageFile(fixture(c.parent).string()));
            EXPECT_TRUE(image.reader->isImageFile(fixture(c.image).string()));
        } else {
            EXPECT_EQ(image.reader->parent(), nullptr);
        }
    }
}

// VMware writes a streamOptimized extent's grain directory last: the header
// leaves it to the footer, a copy of the header near the end of the file.
TEST(Snapshots, AStreamWhoseHeaderLeavesTheGrainDirectoryToTheFooterReads) {
    TempDir dir;
    auto bytes = readWholeFile(fixture("vmdk-stream.vmdk"));
    // The end of such a file: a footer marker, the header with the grain
    // directory's place, and the end-of-stream marker.
    std::vector<std::uint8_t> marker(512, 0);
    marker[8] = 1;  // one sector of metadata follows
    marker[12] = 3; // the footer
    const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 512);
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), 512, 0);
    std::fill_n(bytes.begin() + 56, 8, 0xFF);
    writeWholeFile(dir / "footer.vmdk", bytes);
    OpenedImage image = openImage((dir / "footer.vmdk").string());
    ASSERT_TRUE(image.reader) << image.message;
    EXPECT_TRUE(readWholeDisk(*image.reader) == readWholeFile(fixture("disk.raw")));
}

// A parent written to (VMDK: a new content ID) or replaced (VHD: another
// disk ID) since the snapshot was taken still opens, with a warning.
TEST(Snapshots, AParentThatChangedSinceTheSnapshotOpensWithAWarning) {
    TempDir dir;
    for (const char* name : {"vmdk-snap.vmdk", "vhd-snap.vhd"}) std::filesystem::copy_file(fixture(name), dir / name);
    auto vmdk = readWholeFile(fixture("vmdk-base.vmdk"));
    const std::string text(vmdk.begin(), vmdk.end());
    const std::size_t cid = text.find("\nCID=");
    ASSERT_NE(cid, std::string::npos);
    vmdk[cid + 5] = vmdk[cid + 5] == '0' ? '1' : '0';
    writeWholeFile(dir / "vmdk-base.vmdk", vmdk);
    auto vhd = readWholeFile(fixture("vhd-base.vhd"));
    vhd[68] ^= 0xFF;               // the footer's copy at the start
    vhd[vhd.size() - 512 + 68] ^= 0xFF; // and the footer
    writeWholeFile(dir / "vhd-base.vhd", vhd);
    const std::pair<const char*, const char*> cases[] = {
        {"vmdk-snap.vmdk", "has changed since this snapshot was taken (its content ID differs)"},
        {"vhd-snap.vhd", "is not the disk this differencing image was made from (its ID differs)"},
    };
    for (const auto& [name, warning] : cases) {
        OpenedImage image = openImage((dir / name).string());
        ASSERT_TRUE(image.reader) << name << ": " << image.message;
        EXPECT_NE(image.reader->warning().find(warning), std::string::npos) << name << ": " << image.reader->warning();
    }
    OpenedImage intact = openImage(fixture("vmdk-snap.vmdk").string());
    ASSERT_TRUE(intact.reader);
    EXPECT_EQ(intact.reader->warning(), "");
}

// A differencing VHD made on Windows (its checksums are wrong, and it has no
// locators: only the parent's file name) over a qemu-made parent.
TEST(Snapshots, ADifferencingVhdFromAnotherProjectReadsAsItsParent) {
    const auto child = corpus("dfvfs/image-differential.vhd");
    if (!std::filesystem::exists(child)) GTEST_SKIP() << "third-party corpus not present";
    OpenedImage parent = openImage(corpus("dfvfs/image.vhd").string());
    OpenedImage image = openImage(child.string());
    ASSERT_TRUE(parent.reader) << parent.message;
    ASSERT_TRUE(image.reader) << image.message;
    EXPECT_EQ(image.reader->diskBytes(), parent.reader->diskBytes());
    EXPECT_TRUE(readWholeDisk(*image.reader) == readWholeDisk(*parent.reader));
}

// A damaged grain reads as unreadable; the grains around it still read.
TEST(Snapshots, ADamagedCompressedGrainFailsAloneWithoutACrash) {
    TempDir dir;
    auto bytes = readWholeFile(fixture("vmdk-stream.vmdk"));
    OpenedImage good = openImage(fixture("vmdk-stream.vmdk").string());
    ASSERT_TRUE(good.reader);
    // The first grain's deflate data starts 12 bytes into its sector (after
    // the grain's sector number and length); the grain table says where.
    std::vector<std::uint8_t> first(64 * kKiB), second(64 * kKiB);
    ASSERT_TRUE(good.reader->readAt(0, first.data(), first.size()));
    std::size_t grain = 0;
    for (std::size_t at = 512; at + 16 < bytes.size() && grain == 0; at += 512)
        if (std::all_of(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 8), [](std::uint8_t b) { return b == 0; }) &&
            bytes[at + 8] != 0 && bytes[at + 12] == 0x78)
            grain = at; // sector 0's grain: its number is 0, then a length, then a zlib header
    ASSERT_NE(grain, 0u);
    std::fill_n(bytes.begin() + std::ptrdiff_t(grain + 14), 64, 0xFF);
    writeWholeFile(dir / "damaged.vmdk", bytes);
    OpenedImage damaged = openImage((dir / "damaged.vmdk").string());
    ASSERT_TRUE(damaged.reader) << damaged.message;
    EXPECT_FALSE(damaged.reader->readAt(0, first.data(), 512));
    ASSERT_TRUE(damaged.reader->readAt(64 * kKiB, second.data(), second.size()));
    ASSERT_TRUE(good.reader->readAt(64 * kKiB, first.data(), first.size()));
    EXPECT_TRUE(first == second);
}

// Any file is a raw disk when the user says so; .img, .raw, .dd and .001 ones
// are taken for raw disks by their name.
TEST(RawImages, AreTheDiskByteForByte) {
    TempDir dir;
    const auto disk = readWholeFile(fixture("disk.raw"));
    std::filesystem::copy_file(fixture("disk.raw"), dir / "disk.bin");
    OpenedImage named = openImage(fixture("disk.raw").string());
    ASSERT_TRUE(named.reader) << named.message;
    EXPECT_EQ(named.kind, ImageKind::RAW);
    EXPECT_TRUE(readWholeDisk(*named.reader) == disk);
    EXPECT_EQ(named.reader->information().cylinders, "-");
    EXPECT_EQ(openImage((dir / "disk.bin").string()).kind, ImageKind::None);
    OpenedImage forced = openImage((dir / "disk.bin").string(), {}, true);
    ASSERT_TRUE(forced.reader) << forced.message;
    EXPECT_TRUE(readWholeDisk(*forced.reader) == disk);
}

} // namespace
} // namespace imagrex::test
