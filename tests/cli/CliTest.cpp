#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

CommandResult cli(const std::string& arguments) { return runCommand(shellQuote(IMAGREX_CLI) + " " + arguments); }

TEST(CliInfo, PrintsTheImagePageLabelsForEachKind) {
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"vdi-dynamic.vdi", "Container: VDI\nFile Format Version: 65537\nSize of HDD: 20 MB\n"},
        {"vhd-dynamic.vhd", "Container: VHD\nFile Format Version: 65536\nSize of HDD: 20 MB\n"},
        {"vhd-fixed.vhd", "Container: VHD\nFile Format Version: 65536\nSize of HDD: 20 MB\n"},
        {"vmdk-sparse.vmdk", "Container: VMDK\nFile Format Version: 1\nSize of HDD: 20 MB\n"},
        {"vmdk-split.vmdk", "Container: VMDK\nFile Format Version: 1\nSize of HDD: 20 MB\n"},
    };
    for (const Case& c : cases) {
        CommandResult r = cli("info " + shellQuote(fixture(c.file).string()));
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_TRUE(r.out.starts_with(c.expected)) << c.file << ":\n" << r.out;
        for (const char* label : {"\nSector per track: ", "\nHead: ", "\nCylinder: "})
            EXPECT_NE(r.out.find(label), std::string::npos) << c.file << " lacks " << label;
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliInfo, JsonCarriesTheValuesAndTheExactDiskSize) {
    CommandResult r = cli("info --json " + shellQuote(fixture("vdi-dynamic.vdi").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string diskBytes = std::to_string(fs::file_size(fixture("disk.raw")));
    EXPECT_NE(r.out.find("\"container\":\"VDI\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"version\":\"65537\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"sizeMB\":20,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"diskBytes\":" + diskBytes + ","), std::string::npos) << r.out;
    for (const char* key : {"\"sectorsPerTrack\":", "\"heads\":", "\"cylinders\":"})
        EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(CliInfo, RefusalsGoToStderrWithExitStatusTwo) {
    TempDir dir;
    writeWholeFile(dir / "junk.vdi", std::vector<std::uint8_t>(2048, 1));
    writeWholeFile(dir / "junk.vhd", std::vector<std::uint8_t>(2048, 1));
    struct Case {
        std::string argument;
        const char* message;
    } cases[] = {{shellQuote((dir / "junk.vdi").string()), "not a vdi file\n"},
                 {shellQuote((dir / "junk.vhd").string()), "not a vhd file\n"},
                 {shellQuote((dir / "missing.vmdk").string()), "invalid handle ...\n"},
                 {shellQuote(fixture("vmdk-child.vmdk").string()), "parent"}};
    for (const Case& c : cases) {
        CommandResult r = cli("info " + c.argument);
        EXPECT_EQ(r.status, 2) << c.argument;
        EXPECT_EQ(r.out, "") << c.argument;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.argument << ": " << r.err;
    }
}

TEST(CliUsage, MistakesGiveExitStatusOne) {
    for (const char* arguments : {"", "frobnicate", "info", "info a b", "info --bogus x", "export only-image",
                                  "export a --into", "export a b --into c"}) {
        CommandResult r = cli(arguments);
        EXPECT_EQ(r.status, 1) << arguments;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << arguments;
    }
}

TEST(CliExport, WritesTheFlatDiskAndKeepsExistingFiles) {
    TempDir dir;
    auto out = dir / "flat.img";
    CommandResult r = cli("export " + shellQuote(fixture("vhd-dynamic.vhd").string()) + " " + shellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out.string() + "\n");
    EXPECT_NE(r.err.find("Image Saved,Choose any one of the mode and click next."), std::string::npos);
    EXPECT_TRUE(readWholeFile(out) == readWholeFile(fixture("disk.raw")));

    writeWholeFile(out, {1, 2, 3});
    r = cli("export " + shellQuote(fixture("vhd-dynamic.vhd").string()) + " " + shellQuote(out.string()));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Disk Image file cannot be created"), std::string::npos) << r.err;
    EXPECT_EQ(readWholeFile(out), (std::vector<std::uint8_t>{1, 2, 3}));

    r = cli("export --quiet --force " + shellQuote(fixture("vhd-dynamic.vhd").string()) + " " + shellQuote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(out), fs::file_size(fixture("disk.raw")));
}

TEST(CliExport, IntoAFolderFollowsTheNamingRule) {
    TempDir dir;
    std::string image = shellQuote(fixture("vmdk-sparse.vmdk").string());
    std::string folder = shellQuote(dir.path().string());
    CommandResult first = cli("export --quiet " + image + " --into " + folder);
    CommandResult second = cli("export --quiet " + image + " --into " + folder);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.out, (dir / "vmdk-sparse.vmdk.img").string() + "\n");
    EXPECT_EQ(second.out, (dir / "1vmdk-sparse.vmdk.img").string() + "\n");
    EXPECT_TRUE(readWholeFile(dir / "1vmdk-sparse.vmdk.img") == readWholeFile(fixture("disk.raw")));
}

} // namespace
} // namespace imagrex::test
