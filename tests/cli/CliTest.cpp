/*
 * Runs the built imagrex-cli binary through the shell against fixture images and checks its
 * stdout, stderr and exit status. The statuses these tests expect are 0 for success, 1 for usage
 * mistakes, 2 for an image that cannot be opened or read, and 3 for an export that would overwrite
 * an existing file. Each test builds its command line with `shellQuote`, so paths with spaces stay
 * single arguments, and writes any output into a `TempDir`. The covered commands include info,
 * volumes, export, help and version, plus the split between quiet, normal and verbose stderr and
 * the progress bar on a pseudo-terminal.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// Only the binary's path is quoted; arguments are appended as given, so callers quote their own
// paths.
CommandResult cli(const std::string& arguments) { return runCommand(shellQuote(IMAGREX_CLI) + " " + arguments); }

// Each container kind must start with the same three labelled lines. Geometry values differ
// between kinds, so only their labels are checked.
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

// diskBytes must equal the raw disk's exact byte count, while sizeMB is whole megabytes. The whole
// JSON object must be on one line.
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

// Formats without geometry, each read through a parent.
TEST(CliInfo, ImagesWithoutGeometryShowDashesAndTheirParent) {
    struct Case {
        const char* file;
        std::string text;
        std::string json;
    } cases[] = {
        {"sample-overlay.qcow2",
         "Container: QCOW2\nFile Format Version: 3\nSize of HDD: 64 MB\nSector per track: -\nHead: -\nCylinder: -\n"
         "Parent: " + fixture("sample.vdi").string() + " (VDI)\n",
         "\"container\":\"QCOW2\",\"version\":\"3\",\"sizeMB\":64,\"diskBytes\":67108864,\"sectorsPerTrack\":\"-\""},
        {"vhdx-child.vhdx",
         "Container: VHDX\nFile Format Version: 1\nSize of HDD: 20 MB\nSector per track: -\nHead: -\nCylinder: -\n"
         "Parent: " + fixture("vhdx-parent.vhdx").string() + " (VHDX)\n",
         "\"container\":\"VHDX\",\"version\":\"1\",\"sizeMB\":20,\"diskBytes\":" +
             std::to_string(fs::file_size(fixture("disk.raw"))) + ",\"sectorsPerTrack\":\"-\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CommandResult r = cli("info " + shellQuote(fixture(c.file).string()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text);
        EXPECT_EQ(r.err, "");
        CommandResult json = cli("info --json " + shellQuote(fixture(c.file).string()));
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"parents\":[{\"path\":"), std::string::npos) << json.out;
    }
}

// A snapshot names its parent in both text and JSON.
TEST(CliInfo, SnapshotsListTheirParentsAndRawDisksWorkByNameOrWithRaw) {
    CommandResult text = cli("info " + shellQuote(fixture("vdi-snap.vdi").string()));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nParent: " + fixture("vdi-base.vdi").string() + " (VDI)\n"), std::string::npos) << text.out;
    CommandResult json = cli("info --json " + shellQuote(fixture("vmdk-snap.vmdk").string()));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"parents\":[{\"path\":\"" + fixture("vmdk-base.vmdk").string() + "\",\"container\":\"VMDK\"}]"),
              std::string::npos) << json.out;

    TempDir dir;
    fs::copy_file(fixture("disk.raw"), dir / "disk.bin");
    // A raw disk is recognised under the .raw name. The same bytes named .bin are refused with
    // status 2 unless --raw is given, and then their volumes match those the VDI fixture shows.
    CommandResult raw = cli("info " + shellQuote(fixture("disk.raw").string()));
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(raw.out.starts_with("Container: RAW\nFile Format Version: -\nSize of HDD: 20 MB\n")) << raw.out;
    EXPECT_EQ(cli("volumes " + shellQuote((dir / "disk.bin").string())).status, 2);
    CommandResult forced = cli("volumes --raw " + shellQuote((dir / "disk.bin").string()));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, cli("volumes " + shellQuote(fixture("vdi-dynamic.vdi").string())).out);
}

// Every open failure must exit with 2, print nothing on stdout, start stderr with "imagrex-cli: "
// and contain the expected wording, never one of the wizard's texts.
TEST(CliImage, OpenFailuresAreSaidInTheCommandLinesOwnWordsWithExitStatusTwo) {
    TempDir dir;
    writeWholeFile(dir / "junk.vdi", std::vector<std::uint8_t>(2048, 1));
    writeWholeFile(dir / "junk.bin", std::vector<std::uint8_t>(2048, 1));
    // A flat extent without its descriptor: raw data under a .vmdk name.
    fs::copy_file(fixture("vmdk-flat-flat.vmdk"), dir / "lonely-flat.vmdk");
    // A snapshot without its parent.
    fs::copy_file(fixture("vmdk-child.vmdk"), dir / "vmdk-child.vmdk");
    // The same wording is expected for unrecognised content whether it is named .vdi or .bin.
    const std::string kinds = " is not a disk image of a supported kind (VDI, VHD, VHDX, VMDK, QCOW2; a raw disk named";
    struct Case {
        std::string command;
        std::string path;
        std::string message;
        // after carries words that follow the image, used for export's output file.
        std::string after = {}; // words after the image
    } cases[] = {
        {"info", (dir / "junk.vdi").string(), kinds},
        {"volumes", (dir / "junk.bin").string(), kinds},
        {"info", (dir / "missing.vmdk").string(), "cannot open " + (dir / "missing.vmdk").string() + ": No such file or directory"},
        {"volumes", (dir / "missing.vmdk").string(), "cannot open "},
        {"info", (dir / "vmdk-child.vmdk").string(), "the parent image was not found (looked for " + (dir / "vmdk-sparse.vmdk").string()},
        {"info", fixture("vmdk-flat-flat.vmdk").string(),
         "is a data extent of a VMDK image, not an image of its own: open its descriptor " + fixture("vmdk-flat.vmdk").string()},
        {"volumes", fixture("vmdk-splitflat-f001.vmdk").string(), "open its descriptor " + fixture("vmdk-splitflat.vmdk").string()},
        {"info", (dir / "lonely-flat.vmdk").string(), "open the descriptor .vmdk file that names it instead"},
        {"ls --volume 0", (dir / "lonely-flat.vmdk").string(), "open the descriptor .vmdk file that names it"},
        {"export", (dir / "junk.bin").string(), kinds, " " + shellQuote((dir / "out.img").string())},
    };
    // The cases cover a missing parent, named by the path looked for next to the child, and VMDK
    // data extents. An extent next to its descriptor names that descriptor; a lone one is told to
    // open its descriptor instead.
    for (const Case& c : cases) {
        CommandResult r = cli(c.command + " " + shellQuote(c.path) + c.after);
        EXPECT_EQ(r.status, 2) << c.command << " " << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err.rfind("imagrex-cli: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.path << ": " << r.err;
        for (const char* wizardText : {"invalid handle", "not a vdi file", "not a supported disk image", "file not opened.."})
            EXPECT_EQ(r.err.find(wizardText), std::string::npos) << c.path << ": " << r.err;
    }
    // A failed open must not leave an export output behind.
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

// --help anywhere prints that command's usage on stdout with status 0 and empty stderr, even
// beside an unknown option. Every usage text mentions --quiet.
TEST(CliHelp, EveryCommandPrintsItsOwnUsageOnStdout) {
    struct Case {
        const char* arguments;
        const char* synopsis;
        const char* mentions;
    } cases[] = {
        {"info --help", "usage:\n  imagrex-cli info    IMAGE [--json]\n", "--verbose"},
        {"volumes --help", "usage:\n  imagrex-cli volumes IMAGE [SCAN] [--json]\n", "SCAN    = [--gpt] | --advanced"},
        {"ls --help", "usage:\n  imagrex-cli ls      IMAGE VOLSEL [MODE] [--path P | --id ID] [-r] [--json]\n", "VOLSEL  ="},
        {"recover --help",
         "usage:\n  imagrex-cli recover IMAGE VOLSEL [MODE] [--path P | --id ID | --all] --out DIR [--report FILE [--force]]\n",
         "path, savedAs (relative to DIR), size, deleted, sha256,"},
        {"search --help", "usage:\n  imagrex-cli search  IMAGE VOLSEL [MODE] PATTERN [--json]\n",
         "PATTERN is a Perl-compatible regular expression (PCRE2), matched case-insensitively anywhere in the name, "
         "for all of Unicode\n"},
        {"export --help", "usage:\n  imagrex-cli export  IMAGE OUTFILE [--force]\n  imagrex-cli export  IMAGE --into DIR\n",
         "exit status: 0 done, 1 usage, 2"},
        // --help wins over whatever else is wrong on the line.
        {"recover --bogus --help", "usage:\n  imagrex-cli recover ", "--report"},
        {"help search", "usage:\n  imagrex-cli search ", "PCRE2"},
        {"--help", "usage:\n  imagrex-cli info ", "imagrex-cli COMMAND --help"},
    };
    for (const Case& c : cases) {
        CommandResult r = cli(c.arguments);
        EXPECT_EQ(r.status, 0) << c.arguments;
        EXPECT_EQ(r.err, "") << c.arguments;
        EXPECT_EQ(r.out.rfind(c.synopsis, 0), 0u) << c.arguments << ":\n" << r.out;
        EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.arguments << ":\n" << r.out;
        EXPECT_NE(r.out.find("--quiet"), std::string::npos) << c.arguments;
    }
    // The top-level help lists a synopsis line for each of these commands.
    CommandResult all = cli("--help");
    for (const char* command : {"info", "volumes", "ls", "recover", "search", "export"})
        EXPECT_NE(all.out.find(std::string("  imagrex-cli ") + command + " "), std::string::npos) << command;
}

TEST(CliHelp, VersionNamesTheProgramAndItsVersion) {
    CommandResult r = cli("--version");
    EXPECT_EQ(r.status, 0);
    // The version string is compiled in through IMAGREX_PROJECT_VERSION.
    EXPECT_EQ(r.out, std::string("imagrex-cli (Tavrix Imagrex) ") + IMAGREX_PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

// Mistakes the parser finds on its own exit with 1, print the usage on stderr and nothing on
// stdout; the empty string runs the program without arguments. The last three cases give scan
// options that the chosen scan does not take.
TEST(CliUsage, MistakesGiveExitStatusOne) {
    const std::string image = shellQuote(fixture("ntfs-basic.vdi").string());
    const std::string cases[] = {
        "", "frobnicate", "info", "info a b", "info --bogus x", "export only-image", "export a --into", "export a b --into c",
        "info --quiet --verbose " + image,
        "ls " + image + " --volume 0 --id abc",
        "ls " + image + " --volume 0 --id -1",
        "recover " + image + " --volume 0 --id 12x --out x",
        "recover " + image + " --volume 0 --all --out x --force",
        "recover " + image + " --volume 0 --all --out x --report r.txt",
        "search " + image + " --volume 0 -r csv",
        // Scan options that the row's scan would not take are not ignored.
        "ls " + image + " --volume 0 --start 5",
        "carve " + image + " --volume 0 --no-skip --out x",
        "search " + image + " --gpt --advanced --volume 0 csv",
    };
    for (const std::string& arguments : cases) {
        CommandResult r = cli(arguments);
        EXPECT_EQ(r.status, 1) << arguments;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << arguments;
        EXPECT_EQ(r.out, "") << arguments;
    }
    // Words that name no volume, cluster size or range the disk has; each is
    // said in the command line's own words before the usage.
    const std::string exfat = shellQuote(fixture("exfat-noboot.vdi").string()) + " --start 0 --size 32 --fs exFAT";
    const std::string fat32 = shellQuote(fixture("fat32-noboot.vdi").string()) + " --start 0 --size 160 --fs FAT32";
    const std::string carve = shellQuote(fixture("carve.vdi").string());
    // Cluster sizes are sectors per cluster, a power of two up to 4096 on NTFS and up to 128 on
    // FAT, and an exponent on exFAT. Ranges are checked against each other and against the disk's
    // last sector.
    const std::pair<std::string, std::string> said[] = {
        {"ls " + image + " --volume abc", "--volume needs a row number as `volumes` prints it (0, 1, 2, ...), not abc"},
        {"ls " + image + " --volume -1", "--volume needs a row number"},
        {"recover " + image + " --volume 1x --all --out x", "--volume needs a row number"},
        {"carve " + image + " --volume abc --out x", "--volume needs a row number"},
        {"candidates " + image + " --volume -1", "--volume needs a row number"},
        {"ls " + image + " --volume 0 --mode advanced --cluster 3", "--cluster 3 is not a cluster size of NTFS"},
        {"ls " + image + " --volume 0 --mode advanced --cluster 8192",
         "--cluster 8192 is not a cluster size of NTFS: give the sectors per cluster, a power of two from 1 to 4096"},
        {"ls " + image + " --volume 0 --mode advanced --cluster 0", "--cluster 0 is not a cluster size of NTFS"},
        {"ls " + fat32 + " --mode advanced --cluster 256", "--cluster 256 is not a cluster size of FAT"},
        {"recover " + fat32 + " --mode advanced --cluster 6 --all --out x",
         "--cluster 6 is not a cluster size of FAT: give the sectors per cluster, a power of two from 1 to 128"},
        {"ls " + exfat + " --mode advanced --cluster 17", "--cluster 17 is out of range: on exFAT it is the exponent"},
        {"volumes " + image + " --advanced --start 100 --end 50", "--start 100 is past --end 50"},
        {"volumes " + image + " --advanced --start 99999999", "--start 99999999 is past the disk's end: its last sector is "},
        {"ls " + image + " --advanced --start 100 --end 50 --volume 0", "--start 100 is past --end 50"},
        {"ls " + image + " --start 99999999 --size 1 --fs NTFS", "--start 99999999 is past the disk's end"},
        {"carve " + carve + " --start 99999999 --size 1 --out x", "--start 99999999 is past the disk's end"},
        {"carve " + carve + " --start 0 --size 0 --out x", "--size 0 leaves nothing to carve"},
        {"export " + image + " -", "export writes the flat image into a file, not to standard output"},
    };
    for (const auto& [arguments, message] : said) {
        CommandResult r = cli(arguments);
        EXPECT_EQ(r.status, 1) << arguments << ": " << r.err;
        EXPECT_EQ(r.err.rfind("imagrex-cli: " + message, 0), 0u) << arguments << ": " << r.err;
        EXPECT_NE(r.err.find("\nusage:\n"), std::string::npos) << arguments;
        EXPECT_EQ(r.out, "") << arguments;
    }
    // export with "-" as its output is refused without making a file of that name in the working
    // directory.
    EXPECT_FALSE(fs::exists("-")) << "no file named - was made";
}

// export prints the written path on stdout and a saved message on stderr. An existing output gives
// status 3 and stays untouched, --force replaces it, and --quiet silences stderr.
TEST(CliExport, WritesTheFlatDiskAndKeepsExistingFiles) {
    TempDir dir;
    auto out = dir / "flat.img";
    CommandResult r = cli("export " + shellQuote(fixture("vhd-dynamic.vhd").string()) + " " + shellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out.string() + "\n");
    EXPECT_EQ(r.err, "imagrex-cli: saved the disk image to " + out.string() + "\n");
    EXPECT_TRUE(readWholeFile(out) == readWholeFile(fixture("disk.raw")));

    writeWholeFile(out, {1, 2, 3});
    r = cli("export " + shellQuote(fixture("vhd-dynamic.vhd").string()) + " " + shellQuote(out.string()));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(out.string() + " exists; give --force to replace it"), std::string::npos) << r.err;
    EXPECT_EQ(readWholeFile(out), (std::vector<std::uint8_t>{1, 2, 3}));

    r = cli("export --quiet --force " + shellQuote(fixture("vhd-dynamic.vhd").string()) + " " + shellQuote(out.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(out), fs::file_size(fixture("disk.raw")));
}

// --into names the output after the image with ".img" added; when that name is taken, a number is
// put in front, so the second run writes "1vmdk-sparse.vmdk.img".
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

TEST(CliExport, AnImageThatCannotBeReadIsNamedNotTheOutput) {
    TempDir dir;
    // Cutting the image at 3 MiB lets it open but makes reading fail partway, so the error must
    // name the image rather than the output, and no output is left.
    writeCutCopy("vdi-dynamic.vdi", 3 * 1024 * 1024, dir / "cut.vdi");
    auto out = dir / "flat.img";
    CommandResult r = cli("export " + shellQuote((dir / "cut.vdi").string()) + " " + shellQuote(out.string()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("imagrex-cli: cannot read the disk image " + (dir / "cut.vdi").string() + ": "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(out.string() + ":"), std::string::npos) << "the output is not to blame: " << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// stderr reports the count found, singular for one. When the partition tables give nothing it
// suggests the advanced scan, and --quiet prints nothing.
TEST(CliVolumes, SaysHowManyVolumesWereFoundOrWhatToTryNext) {
    struct Case {
        const char* arguments;
        const char* image;
        const char* message;
    } cases[] = {
        {"volumes", "gpt.vdi", "imagrex-cli: 4 volumes found\n"},
        {"volumes", "ntfs-basic.vdi", "imagrex-cli: 1 volume found\n"},
        {"volumes", "notables.vdi", "imagrex-cli: no volume found in the partition tables; `imagrex-cli volumes --advanced "},
        {"volumes --quiet", "notables.vdi", ""},
    };
    for (const Case& c : cases) {
        CommandResult r = cli(std::string(c.arguments) + " " + shellQuote(fixture(c.image).string()));
        EXPECT_EQ(r.status, 0) << c.image << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.image << ": " << r.err;
        // An empty expected message means stderr must be empty as a whole, not just start with "".
        if (*c.message == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// JSON rows end with the volume's label and its GPT partition name (null when
// absent); the tab-separated rows keep their four columns.
TEST(CliVolumes, JsonRowsCarryTheLabelAndThePartitionName) {
    // The text rows keep four tab-separated columns, while JSON adds label and partitionName. The
    // advanced scan is limited by --start and --end to the sectors where the two volumes begin,
    // and it has no partition names, so JSON gives null.
    struct Case {
        const char* arguments;
        const char* image;
        std::string out;
    } cases[] = {
        {"volumes --json", "gpt.vdi",
         "{\"volume\":\"0\",\"fileSystem\":\"NTFS\",\"sizeText\":\"23   MB\",\"sizeMB\":23,\"startSector\":2048,"
         "\"label\":\"GPT_NTFS\",\"partitionName\":\"Basic data partition\"}\n"
         "{\"volume\":\"1\",\"fileSystem\":\"FAT32\",\"sizeText\":\"36  MB\",\"sizeMB\":36,\"startSector\":51200,"
         "\"label\":\"GPT_FAT32\",\"partitionName\":\"EFI-ish data\"}\n"
         "{\"volume\":\"2\",\"fileSystem\":\"FAT64\",\"sizeText\":\"16  MB\",\"sizeMB\":16,\"startSector\":157696,"
         "\"label\":\"GPT_EXFAT\",\"partitionName\":\"exfat data\"}\n"
         "{\"volume\":\"3\",\"fileSystem\":\"extX\",\"sizeText\":\"24  MB\",\"sizeMB\":24,\"startSector\":190464,"
         "\"label\":\"gpt_ext4\",\"partitionName\":\"linux root\"}\n"},
        {"volumes", "gpt.vdi", "0\tNTFS\t23   MB\t2048\n1\tFAT32\t36  MB\t51200\n2\tFAT64\t16  MB\t157696\n3\textX\t24  MB\t190464\n"},
        // The sector scan prints each volume with its label as it finds it; no partition names there.
        {"volumes --json --advanced --start 53248 --end 129024", "notables.vdi",
         "{\"volume\":\"0\",\"fileSystem\":\"FAT32\",\"sizeText\":\"36  MB\",\"sizeMB\":36,\"startSector\":53248,"
         "\"label\":\"NT_FAT32\",\"partitionName\":null}\n"
         "{\"volume\":\"1\",\"fileSystem\":\"FAT64\",\"sizeText\":\"16  MB\",\"sizeMB\":16,\"startSector\":129024,"
         "\"label\":\"NT_EXFAT\",\"partitionName\":null}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        CommandResult r = cli(std::string(c.arguments) + " " + shellQuote(fixture(c.image).string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// The wizard's questions and status texts never reach the command line's
// stderr; --verbose adds the readers' and writers' status lines.
TEST(CliMessages, NoWizardTextsAndStatusLinesOnlyWhenVerbose) {
    TempDir dir;
    const std::string basic = shellQuote(fixture("ntfs-basic.vdi").string());
    const std::string out = shellQuote((dir / "out").string());
    struct Case {
        std::string arguments;
        const char* verboseLine; // a status line of the readers or writers, shown only with --verbose
    } cases[] = {
        {"volumes " + basic, "found NTFS 1..."},
        {"volumes --advanced " + basic, "Scanning partition"},
        {"ls " + basic + " --volume 0", "boot sector is fine."},
        {"search " + basic + " --volume 0 csv", "searched file 1"},
        {"recover " + basic + " --volume 0 --path /Documents --out " + out, "saving File  "},
        {"export " + basic + " " + shellQuote((dir / "disk.img").string()), "Image Saved,"},
    };
    const char* wizardTexts[] = {"do u want to continue", " yes\n", "Image Saved,", "Finished Scanning.", "invalid handle",
                                 "work done", "Searching Finished", "please select a valid volume.",
                                 "can not parse unknown volume", "Please select valid output folder", "file not opened..",
                                 "Please select", "Enter the info file first..", "zero size volume..", "ENTRY found ="};
    for (const Case& c : cases) {
        // Outputs are removed before each run, since a leftover disk.img would make export exit
        // with 3.
        fs::remove_all(dir / "out");
        fs::remove(dir / "disk.img");
        CommandResult plain = cli(c.arguments);
        EXPECT_EQ(plain.status, 0) << c.arguments << plain.err;
        for (const char* text : wizardTexts) EXPECT_EQ(plain.err.find(text), std::string::npos) << c.arguments << ": " << text;
        EXPECT_EQ(plain.err.find(c.verboseLine), std::string::npos) << c.arguments;
        std::istringstream lines(plain.err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("imagrex-cli: ", 0), 0u) << c.arguments << ": " << line;
        fs::remove_all(dir / "out");
        fs::remove(dir / "disk.img");
        CommandResult verbose = cli(c.arguments + " --verbose");
        EXPECT_EQ(verbose.status, 0) << c.arguments << verbose.err;
        EXPECT_NE(verbose.err.find(c.verboseLine), std::string::npos) << c.arguments << ":\n" << verbose.err;
        EXPECT_EQ(verbose.out, plain.out) << "status lines stay off stdout: " << c.arguments;
    }
}

// On a terminal the bar is cleared before each row, so no row is glued to it.
TEST(CliProgress, RowsPrintedDuringAScanStartOnAClearedLine) {
    // script runs the command on a pseudo-terminal and copies what it draws to its stdout;
    // /dev/null discards the typescript file.
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    const std::string command = shellQuote(IMAGREX_CLI) + " volumes --advanced " + shellQuote(fixture("gpt.vdi").string());
    // The run without a terminal gives the bare rows to look for on the terminal screen.
    CommandResult plain = cli("volumes --advanced " + shellQuote(fixture("gpt.vdi").string()));
    ASSERT_EQ(plain.status, 0);
    CommandResult onTerminal = runCommand("script -qec " + shellQuote(command) + " /dev/null");
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.err;
    const std::string& screen = onTerminal.out;
    ASSERT_NE(screen.find("% "), std::string::npos) << "the bar was drawn";
    std::istringstream rows(plain.out);
    int checked = 0;
    for (std::string row; std::getline(rows, row); ++checked) {
        std::size_t at = screen.find(row);
        ASSERT_NE(at, std::string::npos) << row;
        // A row counts as clean if it starts the screen, follows a newline, or directly follows
        // the "\033[K" that cleared the bar.
        bool clean = at == 0 || screen[at - 1] == '\n' || (at >= 3 && screen.compare(at - 3, 3, "\033[K") == 0);
        EXPECT_TRUE(clean) << "row glued to the bar: " << screen.substr(at >= 60 ? at - 60 : 0, 80);
    }
    // gpt.vdi's scan prints four volumes, so all four rows must have been checked.
    EXPECT_EQ(checked, 4);
}

} // namespace
} // namespace imagrex::test
