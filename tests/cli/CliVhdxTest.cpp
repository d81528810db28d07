/*
 * Runs the command-line tool through cli() on VHDX fixtures and checks its exit status, standard
 * output and standard error. The cases cover a log that was never finished (a warning, yet the
 * image is read) and a differencing disk copied away from its parent (exit status 2). They also
 * check that a differencing disk reads, lists and exports exactly as the raw disk does, and that a
 * FAT16 volume in a VHDX lists and recovers just as in the VHD it came from.
 */
#include "cli/CliTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

TEST(CliVhdx, AnUnfinishedLogIsToldAndTheImageStillRead) {
    CommandResult r = cli("info " + image("vhdx-log.vhdx"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Container: VHDX\n")) << r.out;
    // The warning names the image by its full path, as passed on the command line.
    EXPECT_NE(r.err.find("warning: the image " + fixture("vhdx-log.vhdx").string() + " was not closed cleanly"), std::string::npos) << r.err;
}

TEST(CliVhdx, AMissingParentGivesExitStatusTwoAndNamesWhereItWasLookedFor) {
    TempDir dir;
    // Only the child is copied into the empty folder, so no parent lies beside it.
    fs::copy_file(fixture("vhdx-child.vhdx"), dir / "vhdx-child.vhdx");
    CommandResult r = cli("volumes " + shellQuote((dir / "vhdx-child.vhdx").string()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the parent image was not found (looked for "), std::string::npos) << r.err;
    // The path looked for is in the child's own folder, not in the fixtures' folder.
    EXPECT_NE(r.err.find((dir / "vhdx-parent.vhdx").string()), std::string::npos) << r.err;
}

TEST(CliVhdx, VolumesAndExportOfADifferencingDiskMatchTheRawDisk) {
    const std::string raw = shellQuote(fixture("disk.raw").string());
    CommandResult volumes = cli("volumes " + image("vhdx-child.vhdx"));
    CommandResult rawVolumes = cli("volumes --raw " + raw);
    ASSERT_EQ(volumes.status, 0) << volumes.err;
    EXPECT_EQ(volumes.out, rawVolumes.out);

    TempDir dir;
    CommandResult exported = cli("export --quiet " + image("vhdx-child.vhdx") + " " + shellQuote((dir / "out.img").string()));
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Export writes the child merged with its parent, so the whole file must equal disk.raw byte
    // for byte.
    EXPECT_TRUE(readWholeFile(dir / "out.img") == readWholeFile(fixture("disk.raw")));
}

TEST(CliVhdx, AFileSystemInAVhdxListsAndRecoversAsInTheVhdItCameFrom) {
    // vhdx-fat16.vhdx is fat16.vhd converted by qemu-img.
    expectSameOutput({"volumes", "ls -r --volume 0", "ls -r --json --volume 0"}, "vhdx-fat16.vhdx", "fat16.vhd");
    // Some deleted files lost clusters to later ones: both recoveries say so (exit status 3).
    TempDir dir;
    for (const char* name : {"vhdx-fat16.vhdx", "fat16.vhd"}) {
        CommandResult r = cli("recover --quiet " + image(name) + " --volume 0 --all --out " + shellQuote((dir / name).string()) +
                              " --report " + shellQuote((dir / (std::string(name) + ".csv")).string()));
        // Status 3 is expected from both images because some deleted files overlap later ones.
        EXPECT_EQ(r.status, 3) << name << r.err;
    }
    auto report = [&](const char* name) { return readWholeFile(dir / (std::string(name) + ".csv")); };
    // The size check keeps two empty reports from passing the comparison below.
    EXPECT_GT(report("fat16.vhd").size(), 100u);
    EXPECT_TRUE(report("vhdx-fat16.vhdx") == report("fat16.vhd"));
}

} // namespace
} // namespace imagrex::test
