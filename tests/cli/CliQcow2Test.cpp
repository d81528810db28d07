#include "cli/CliTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// sample-overlay.qcow2 is an overlay on sample.vdi that stores the disk's
// first 2 MiB itself (the MBR and the NTFS boot sector among them) and 4 KiB
// of 0x5a at 512 KiB, before the first volume; everything else is read from
// the VDI.

TEST(CliQcow2, VolumesAndFilesAreThoseOfTheBackingDisk) {
    // The volumes and files lie beyond the overlay's own write, so both
    // images show the same.
    expectSameOutput({"volumes", "ls -r --json --volume 0", "ls -r --volume 1"}, "sample-overlay.qcow2", "sample.vdi", 1);
}

TEST(CliQcow2, ExportWritesTheBackingDiskWithTheOverlaysWrite) {
    TempDir dir;
    CommandResult overlay = cli("export --quiet " + image("sample-overlay.qcow2") + " " + shellQuote((dir / "o.img").string()));
    CommandResult vdi = cli("export --quiet " + image("sample.vdi") + " " + shellQuote((dir / "v.img").string()));
    ASSERT_EQ(overlay.status, 0) << overlay.err;
    ASSERT_EQ(vdi.status, 0) << vdi.err;
    auto want = readWholeFile(dir / "v.img");
    std::fill(want.begin() + 512 * 1024, want.begin() + 516 * 1024, 0x5a);
    EXPECT_TRUE(readWholeFile(dir / "o.img") == want);
}

TEST(CliQcow2, AMissingBackingFileIsNamed) {
    TempDir dir;
    fs::copy_file(fixture("sample-overlay.qcow2"), dir / "sample-overlay.qcow2");
    CommandResult r = cli("volumes " + shellQuote((dir / "sample-overlay.qcow2").string()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the parent image was not found (looked for " + (dir / "sample.vdi").string() + ")"), std::string::npos)
        << r.err;
}

} // namespace
} // namespace imagrex::test
