/*
 * Runs the command-line tool against fixture disk images and checks what its ls, search and
 * recover commands print, the exit status they return and the files and reports they leave. Each
 * test builds a shell command through cli() or runCommand(), gets back a CommandResult with
 * status, out and err, and matches exact text or substrings in those streams. Recover tests write
 * into a TempDir and compare SHA-256 hashes of the saved files with fixed values. The tests expect
 * status 1 for malformed arguments, 2 when a named volume, candidate or path is absent, and 3 when
 * output is not written or a file comes back damaged. Refusal tests also check that no output
 * folder, report or temporary file is left behind.
 */
#include "cli/CliTestSupport.h"

#include "core/Sha256.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// ls prints one tab-separated row per entry: id, path, name, type, live or deleted, then size and
// further fields, so a substring that starts with a tab skips the id column.
TEST(CliLs, ListsTheVolumeRootAndWalksDepthFirst) {
    CommandResult top = cli("ls " + image("ntfs-basic.vdi") + " --volume 0");
    ASSERT_EQ(top.status, 0) << top.err;
    auto rows = lines(top.out);
    // Matches a substring anywhere in any row, which lets the checks ignore ids and the trailing
    // columns.
    auto has = [&](const std::string& prefix) {
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(prefix) != std::string::npos; });
    };
    EXPECT_TRUE(has("\t/Documents\tDocuments\tdir\tlive\t"));
    EXPECT_TRUE(has("\t/ORPHAN_ENTRY\tORPHAN_ENTRY\tdir\t"));
    // A child of /Documents would put "/Documents/" with its trailing slash into some row, so its
    // absence shows that no second level was listed.
    EXPECT_FALSE(has("/Documents/")) << "without -r only the first level";

    // --path narrows the listing to one subtree, -r descends into it, and --json prints one object
    // per line.
    CommandResult all = cli("ls -r --json " + image("ntfs-basic.vdi") + " --volume 0 --path /Documents/Reports");
    ASSERT_EQ(all.status, 0) << all.err;
    auto json = lines(all.out);
    ASSERT_GE(json.size(), 6u);
    // rfind(prefix, 0) == 0 is a starts-with test; the prefix stops after the size, so the fields
    // that follow are not pinned here.
    EXPECT_EQ(json[0].rfind("{\"id\":\"77\",\"path\":\"/Documents/Reports/Quarterly Report Final Version.docx\","
                            "\"name\":\"Quarterly Report Final Version.docx\",\"type\":\"file\",\"deleted\":false,\"size\":12000,",
                            0),
              0u)
        << json[0];
    // A deleted file inside a subfolder is listed with "deleted":true, which shows that the
    // recursion also reaches deleted entries.
    EXPECT_NE(all.out.find("\"path\":\"/Documents/Reports/2024/q1-figures.csv\",\"name\":\"q1-figures.csv\",\"type\":\"file\",\"deleted\":true,\"size\":3000"),
              std::string::npos);
    // Timestamps appear in UTC, in ISO form with a trailing Z.
    EXPECT_NE(all.out.find("\"modifiedUtc\":\"2023-02-17T11:46:00Z\""), std::string::npos);

    // --id selects a single entry, and its row begins with that same id.
    CommandResult byId = cli("ls " + image("ntfs-basic.vdi") + " --volume 0 --id 80");
    EXPECT_EQ(byId.out.rfind("80\t/Documents/Reports/2024/annual-ledger.txt\tannual-ledger.txt\tfile\tlive\t102400\t", 0), 0u)
        << byId.out;
}

TEST(CliLs, RecycleBinFilesShowTheirFormerNames) {
    CommandResult r = cli("ls -r " + image("ntfs-features.vhd") + " --volume 0 --path '/$RECYCLE.BIN'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/budget.txt\tbudget.txt\tfile"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/Project Plan.docx\tProject Plan.docx\tfile"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$IA1B2C3D.txt"), std::string::npos);
    EXPECT_EQ(r.out.find("$RA1B2C3D.txt"), std::string::npos);
}

// Recovers a whole volume with a CSV report, then checks that the report and the files on disk
// agree.
TEST(CliRecover, TheWholeVolumeWithAReportWhoseHashesMatchTheFiles) {
    TempDir dir;
    auto out = dir / "out";
    auto report = dir / "report.csv";
    CommandResult r = cli("recover " + image("ntfs-basic.vhd") + " --volume 0 --all --out " + shellQuote(out.string()) +
                          " --report " + shellQuote(report.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    // Every name and named stream is a file of its own; $BadClus and its $Bad stream are skipped.
    EXPECT_NE(r.err.find("imagrex-cli: 49 written, 0 damaged, 0 failed, 2 skipped into "), std::string::npos) << r.err;
    // deleted is kept as text so that it can be pasted straight into the expected CSV fragment.
    struct Expect {
        const char* path;
        const char* sha256;
        const char* deleted;
    } expected[] = {
        {"/Documents/Reports/2024/annual-ledger.txt", "cfbd43a2a00c25efd6bbc4ad7a0c31026a1f4f497f5e893a837a204bfda959d0", "false"},
        {"/Old Projects/archive/notes-2019.txt", "b128430f50ae17e3eec8993481e9751396c904e882cd8f3d35c41c199177c535", "true"},
        {"/Données/日本語のメモ.txt", "ebc1cdcfbdb3b7aef81c3d7bfa72761dfa9009b73adeb51f88c369b7b79ab010", "false"},
        {"/Pictures/holiday-panorama.bmp", "f8ddfcebceb8908d4debc296a6352747def368d1ef4b6753a84cbe0ffa406fe4", "false"},
    };
    auto rows = readWholeFile(report);
    std::string csv(rows.begin(), rows.end());
    // The report's first line is this header.
    EXPECT_EQ(csv.rfind("path,savedAs,size,deleted,sha256,status\n", 0), 0u);
    // A skipped entry's row has an empty quoted savedAs, size 0 and an empty sha256 field between
    // two commas.
    EXPECT_NE(csv.find("\"/$BadClus\",\"\",0,false,,\"skipped: "), std::string::npos) << "nothing written, no savedAs";
    for (const Expect& e : expected) {
        // A recovered file lands at the output folder plus its volume path, with non-ASCII names
        // kept as they are.
        EXPECT_EQ(sha256OfFile((out.string() + e.path)), e.sha256) << e.path;
        EXPECT_NE(csv.find(std::string("\"") + e.path + "\","), std::string::npos) << e.path;
        // The deleted, sha256 and status columns sit next to each other, so a single substring
        // checks all three for the file.
        EXPECT_NE(csv.find(std::string(",") + e.deleted + "," + e.sha256 + ",\"ok\""), std::string::npos) << e.path;
    }
}

// With --quiet a successful run writes nothing to stderr.
TEST(CliRecover, AFolderOrOneFileAndAJsonReport) {
    TempDir dir;
    CommandResult folder = cli("recover --quiet " + image("ntfs-features.vhd") + " --volume 0 --path /Compressed --out " +
                               shellQuote((dir / "c").string()) + " --report " + shellQuote((dir / "r.json").string()));
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.err, "");
    EXPECT_EQ(sha256OfFile((dir / "c" / "compressible.txt").string()),
              "08ce9a5b0bca719132a7f7448ebec16a7caef20e1791cbff83fb9882cb578c5c");
    auto json = readWholeFile(dir / "r.json");
    std::string text(json.begin(), json.end());
    // A folder given with --path is saved with paths relative to it, so
    // /Compressed/compressible.txt becomes c/compressible.txt, while the report still holds the
    // full volume path.
    EXPECT_NE(text.find("{\"path\":\"/Compressed/compressible.txt\",\"savedAs\":"), std::string::npos) << text;
    EXPECT_NE(text.find(",\"size\":372736,\"deleted\":false,\"sha256\":"
                        "\"08ce9a5b0bca719132a7f7448ebec16a7caef20e1791cbff83fb9882cb578c5c\",\"status\":\"ok\"}"),
              std::string::npos)
        << text;

    // A single file given with --path is written straight into --out, without its folder path.
    CommandResult one = cli("recover --quiet " + image("ntfs-features.vhd") + " --volume 0 --path /Sparse/sparse.bin --out " +
                            shellQuote((dir / "s").string()));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(sha256OfFile((dir / "s" / "sparse.bin").string()),
              "06ad7db44006e72d87a702587f55fd035445fda51f25ad335c12e7eb478db2c9");
    // Saving it again into the same folder keeps the first copy.
    cli("recover --quiet " + image("ntfs-features.vhd") + " --volume 0 --path /Sparse/sparse.bin --out " +
        shellQuote((dir / "s").string()));
    // A second copy under a name that is already taken gets " (1)" inserted before the extension.
    EXPECT_TRUE(fs::exists(dir / "s" / "sparse (1).bin"));
}

TEST(CliSearch, PatternsAndRefusals) {
    CommandResult csv = cli("search " + image("ntfs-basic.vdi") + " --volume 0 CSV");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "/Documents/Reports/2024/budget-2024.csv\n/Documents/Reports/2024/q1-figures.csv\n/Old Projects/budget-old.csv\n");
    EXPECT_EQ(csv.err, "imagrex-cli: 3 files match\n");
    // A glob such as *.jpg is refused with status 1 rather than being treated as a pattern.
    CommandResult refused = cli("search " + image("ntfs-basic.vdi") + " --volume 0 '*.jpg'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("imagrex-cli: the pattern *.jpg is not a regular expression"), std::string::npos) << refused.err;
    // With --json each match is an object that starts with its id.
    CommandResult json = cli("search --json " + image("ntfs-basic.vdi") + " --volume 0 'panorama'");
    EXPECT_EQ(json.out.rfind("{\"id\":\"84\",\"path\":\"/Pictures/holiday-panorama.bmp\",", 0), 0u) << json.out;
}

// Case folding reaches beyond ASCII, so "RÉSUMÉ" matches "Résumé" in a file name.
TEST(CliSearch, NamesMatchWithoutRegardToCaseForAllOfUnicode) {
    CommandResult r = cli("search " + image("ntfs-links.vhd") + " --volume 0 'RÉSUMÉ'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/names/Ünïcödé Résumé.txt\n/names/RÉSUMÉ-upper.txt\n");
    // A named stream is shown as path:stream, and the $ anchor applies to that whole string.
    CommandResult streams = cli("search " + image("ntfs-links.vhd") + " --volume 0 ':beta$'");
    EXPECT_EQ(streams.out, "/streams/carrier.txt:beta\n") << "named streams are searched like files";
}

TEST(CliRecover, EveryNameOfAHardLinkAndEveryStreamIsAFileOfItsOwn) {
    const char* shared = "645652c7e3504a6eb3ec1401329628781c74affc7caf4366dd47659d16118646";
    // Both modes run in a fresh TempDir each, so files left by one mode cannot satisfy the checks
    // for the other.
    for (const char* mode : {"standard", "deep"}) {
        TempDir dir;
        CommandResult r = cli("recover --quiet " + image("ntfs-links.vhd") + " --volume 0 --mode " + mode +
                              " --all --out " + shellQuote((dir / "out").string()));
        ASSERT_EQ(r.status, 0) << mode << r.err;
        // All three names of the hard-linked file are written out, each with the same content.
        for (const char* name : {"alpha/shared.txt", "beta/linked copy.txt", "gamma/deep/also-shared.txt"})
            EXPECT_EQ(sha256OfFile((dir / "out" / name).string()), shared) << mode << " " << name;
        EXPECT_EQ(sha256OfFile((dir / "out" / "streams" / "carrier.txt:beta").string()),
                  "c6520cc9ba95bdc23e30ba6af9b45291727a997ce86f34cc23a8b629af2b43fc")
            << mode;
        // The stream of a folder is saved as a file named folder:stream, next to where the folder
        // itself is saved.
        EXPECT_EQ(sha256OfFile((dir / "out" / "streams" / "folder with note:note").string()),
                  "fbfcead172f7429612a75aae0f7d3241c2d268a090a3fb719ad3998646c5b46d")
            << mode << ": a folder's stream beside the folder";
        EXPECT_EQ(sha256OfFile((dir / "out" / "tree" / "a" / "late" / "late-note.txt").string()),
                  "a6c2c9b87e44cf7746842793c07737155a2fb42966c1ed7cbbf9f442ad1bd6d5")
            << mode;
    }
    // A path names any of the names, compared as NTFS compares them.
    TempDir dir;
    // The path is given in different case from the stored name; the file is still found and saved
    // under its stored name, "linked copy.txt".
    CommandResult one = cli("recover --quiet " + image("ntfs-links.vhd") + " --volume 0 --path '/BETA/Linked Copy.TXT' --out " +
                            shellQuote(dir.path().string()));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(sha256OfFile((dir / "linked copy.txt").string()), shared);
}

// Needs root to mount a 1 MiB tmpfs as the output folder; otherwise the test is skipped.
TEST(CliRecover, AFullOutputDiskIsSaidAndEveryFileNotWrittenIsReported) {
    TempDir dir;
    fs::path mount = dir / "small";
    fs::create_directory(mount);
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=1m tmpfs " + shellQuote(mount.string()) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    // Declared after dir, so it is destroyed first and the tmpfs is unmounted before TempDir
    // removes the mount point.
    struct Unmount {
        fs::path path;
        ~Unmount() { std::system(("umount " + shellQuote(path.string())).c_str()); }
    } unmount{mount};
    CommandResult r = cli("recover --quiet " + image("ntfs-features.vhd") + " --volume 0 --path /Fragmented --out " +
                          shellQuote(mount.string()) + " --report " + shellQuote((dir / "r.json").string()));
    // Running out of disk space is an output not written, which gives status 3.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("imagrex-cli: the output disk is full"), std::string::npos) << r.err;
    auto bytes = readWholeFile(dir / "r.json");
    std::string report(bytes.begin(), bytes.end());
    EXPECT_NE(report.find("\"savedAs\":\"fragmented.bin\""), std::string::npos) << report;
    // The two files of 400 KiB fit; the first of 2.4 MB does not, and the one after it is not tried.
    EXPECT_NE(report.find("\"path\":\"/Fragmented/many-runs.bin\",\"savedAs\":\"\",\"size\":2457600"), std::string::npos) << report;
    EXPECT_NE(report.find("failed: not written: the output disk is full"), std::string::npos) << report;
    // Only files written in full stay on the small disk; the one that did not fit leaves no
    // partial copy.
    EXPECT_EQ(namesIn(mount), (std::vector<std::string>{"fragmented.bin", "partner-deleted.bin"})) << "no partial file stays";
}

// Instead of --volume, a volume can be given by start sector, size in MB and file-system type.
TEST(CliBrowse, VolumeSelectionAndModes) {
    // A volume given by hand, deep mode.
    CommandResult custom = cli("ls " + image("ntfs-basic.vdi") + " --start 2048 --size 32 --fs ntfs --mode deep");
    ASSERT_EQ(custom.status, 0) << custom.err;
    EXPECT_NE(custom.out.find("\t/ORPHAN_ENTRY\tORPHAN_ENTRY\tdir\t"), std::string::npos);
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {"ls " + image("ntfs-basic.vdi") + " --volume 9", 2,
         "imagrex-cli: no volume 9 on this disk; `imagrex-cli volumes " + fixture("ntfs-basic.vdi").string() + "` lists them"},
        {"ls " + image("ntfs-basic.vdi") + " --advanced --volume 9", 2, "`imagrex-cli volumes --advanced "},
        {"ls " + image("ntfs-basic.vdi"), 1, "choose a volume"},
        {"ls " + image("ntfs-basic.vdi") + " --volume 0 --mode sideways", 1, "--mode takes standard, deep or advanced"},
        {"ls " + image("ntfs-basic.vdi") + " --volume 0 --candidate 1", 1, "--candidate belongs to --mode advanced"},
        {"ls " + image("ntfs-basic.vdi") + " --volume 0 --mode advanced --cluster x", 1, "--cluster needs a number"},
        {"ls " + image("ntfs-basic.vdi") + " --volume 0 --mode advanced --candidate 5", 2,
         "the search found 1 candidate, so there is no candidate 5"},
        {"ls " + image("ntfs-basic.vdi") + " --start 2048 --size 32 --fs zfs", 1, "no known file system"},
        {"ls " + image("mbr-chain.vdi") + " --volume 2 --mode deep", 2, "there is no Deep mode for ext2/3/4 volumes"},
        {"ls " + image("ntfs-basic.vdi") + " --volume 0 --path /nothing/here", 2, "no entry has the path"},
        {"recover " + image("ntfs-basic.vdi") + " --volume 0 --all", 1, "--out"},
    };
    // Each case checks the status and only a substring of stderr, so the message may say more than
    // the part given.
    for (const Case& c : cases) {
        CommandResult r = cli(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
    }
}

// Report refusals come before anything is recovered: no output folder is
// made and the image and any existing file keep their bytes.
TEST(CliRecover, ReportRefusalsComeBeforeAnythingIsRecovered) {
    // Sets up report targets that all point at something precious: an existing file, the image
    // itself, a hard link and a symlink to it, and a VMDK extent.
    TempDir dir;
    // The image is named like a report, so it can be given as one.
    const fs::path disk = dir / "disk.csv";
    fs::copy_file(fixture("ntfs-basic.vhd"), disk);
    // A hard link and a symlink reach the image under other names, so the refusal has to see
    // through both of them.
    fs::create_hard_link(disk, dir / "hard.csv");
    fs::create_symlink(disk, dir / "soft.json");
    writeWholeFile(dir / "old.csv", {'o', 'l', 'd'});
    // A split VMDK whose data extent is named like a report.
    auto descriptor = readWholeFile(fixture("vmdk-splitflat.vmdk"));
    std::string text(descriptor.begin(), descriptor.end());
    // Points the descriptor at extent.csv instead of its own extent, so that the report target is
    // a data file of the image rather than the image itself.
    text.replace(text.find("vmdk-splitflat-f001.vmdk"), std::strlen("vmdk-splitflat-f001.vmdk"), "extent.csv");
    writeWholeFile(dir / "split.vmdk", std::vector<std::uint8_t>(text.begin(), text.end()));
    fs::copy_file(fixture("vmdk-splitflat-f001.vmdk"), dir / "extent.csv");
    // Hashes taken before the runs, to prove afterwards that no refused run changed any byte.
    const std::string diskHash = sha256OfFile(disk.string());
    const std::string extentHash = sha256OfFile((dir / "extent.csv").string());
    struct Case {
        const char* image;
        const char* report;
        bool force;
        const char* message;
    } cases[] = {
        {"disk.csv", "old.csv", false, " exists; give --force to replace it"},
        {"disk.csv", "disk.csv", false, " would be written over the disk image"},
        {"disk.csv", "disk.csv", true, " would be written over the disk image"},
        {"disk.csv", "hard.csv", true, " would be written over the disk image"},
        {"disk.csv", "soft.json", false, " would be written over the disk image"},
        {"disk.csv", "soft.json", true, " would be written over the disk image"},
        {"split.vmdk", "extent.csv", true, " would be written over the disk image or one of its files"},
        {"disk.csv", "missing/r.csv", false, ": No such file or directory"},
    };
    // --force only allows replacing an ordinary existing report; overwriting the image or one of
    // its files is refused even with it.
    for (const Case& c : cases) {
        auto out = dir / "out";
        CommandResult r = cli("recover " + shellQuote((dir / c.image).string()) + " --volume 0 --all --out " +
                              shellQuote(out.string()) + " --report " + shellQuote((dir / c.report).string()) +
                              (c.force ? " --force" : ""));
        // Each refusal gives status 3 and names the report path followed by the reason.
        EXPECT_EQ(r.status, 3) << c.report;
        EXPECT_EQ(r.err.rfind("imagrex-cli: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find((dir / c.report).string() + c.message), std::string::npos) << c.report << ": " << r.err;
        // The refusal comes before recovery starts, so the output folder is never created.
        EXPECT_FALSE(fs::exists(out)) << c.report << ": nothing may be recovered";
    }
    EXPECT_EQ(sha256OfFile(disk.string()), diskHash);
    EXPECT_EQ(sha256OfFile((dir / "extent.csv").string()), extentHash);
    EXPECT_EQ(readWholeFile(dir / "old.csv"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(fs::is_symlink(dir / "soft.json"));
    // namesIn lists the folder's entries; the list has to be exactly these six, so no temporary
    // report file may remain.
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"disk.csv", "extent.csv", "hard.csv", "old.csv", "soft.json", "split.vmdk"}))
        << "no temporary file stays";
}

// An output folder that cannot be made or takes no files is an output not
// written (status 3), told before anything is recovered or carved, and no
// report is left behind.
TEST(CliOutputFolder, AFolderThatCannotBeMadeOrWrittenGivesExitStatusThree) {
    TempDir dir;
    // A plain file at the path where an output folder is wanted.
    writeWholeFile(dir / "in-the-way", {'x'});
    ReadOnlyFolder readOnly;
    const std::string recover = "recover " + image("ntfs-basic.vdi") + " --volume 0 --all --out ";
    const std::string carve = "carve " + image("carve.vdi") + " --whole-disk --out ";
    const std::string inTheWay = (dir / "in-the-way").string();
    struct Case {
        std::string command;
        std::string out;
        std::string message;
        // Cases marked needsMount need the read-only folder to be mounted, and are skipped when it
        // is not.
        bool needsMount = false;
    } cases[] = {
        {recover, inTheWay, "cannot make the output folder " + inTheWay + ": a file of that name is in the way"},
        {carve, inTheWay, "cannot make the output folder " + inTheWay + ": a file of that name is in the way"},
        {recover, inTheWay + "/sub", "cannot make the output folder " + inTheWay + "/sub: Not a directory"},
        {recover, readOnly.path().string(), "cannot write into the output folder " + readOnly.path().string() +
                                                ": Read-only file system", true},
        {carve, readOnly.path().string(), "cannot write into the output folder " + readOnly.path().string() +
                                              ": Read-only file system", true},
        {recover, (readOnly.path() / "sub").string(),
         "cannot make the output folder " + (readOnly.path() / "sub").string() + ": Read-only file system", true},
    };
    for (const Case& c : cases) {
        if (c.needsMount && !readOnly.mounted()) continue;
        SCOPED_TRACE(c.command + c.out);
        // The same report path is used in every case; it must never appear.
        CommandResult r = cli(c.command + shellQuote(c.out) + " --report " + shellQuote((dir / "r.csv").string()));
        EXPECT_EQ(r.status, 3) << r.err;
        // stderr must be exactly this one line, with nothing printed before it from recovery or
        // carving.
        EXPECT_EQ(r.err, "imagrex-cli: " + c.message + "\n");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"in-the-way"}) << "no report, no temporary file";
    }
    // The skip comes after the loop, so the cases without a mount still run and their checks still
    // count.
    if (!readOnly.mounted()) GTEST_SKIP() << "a read-only tmpfs could not be mounted: " << std::strerror(readOnly.error());
}

// A report is complete when it appears; --force replaces an existing one,
// and every row says where its file was saved.
TEST(CliRecover, ReportsAreWrittenWholeAndNameWhereEachFileWasSaved) {
    TempDir dir;
    auto out = dir / "out";
    // Old contents in both report files, which --force must replace.
    for (const char* name : {"r.csv", "r.json"}) writeWholeFile(dir / name, {'o', 'l', 'd'});
    for (const char* name : {"r.csv", "r.json"}) {
        // Each report's files in a folder of their own, so both name the same places.
        std::string folder = (out / (std::string(name) + ".files")).string();
        CommandResult r = cli("recover --quiet " + image("ntfs-basic.vdi") + " --volume 0 --path /Documents --out " +
                              shellQuote(folder) + " --report " + shellQuote((dir / name).string()) + " --force");
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.err, "");
    }
    auto csvBytes = readWholeFile(dir / "r.csv");
    std::string csv(csvBytes.begin(), csvBytes.end());
    auto rows = lines(csv);
    ASSERT_GE(rows.size(), 5u) << csv;
    EXPECT_EQ(rows[0], "path,savedAs,size,deleted,sha256,status");
    auto jsonBytes = readWholeFile(dir / "r.json");
    std::string json(jsonBytes.begin(), jsonBytes.end());
    // The JSON report is an array with one object per line, opening with "[" and closing with "]".
    EXPECT_EQ(json.rfind("[\n{\"path\":\"/Documents/", 0), 0u) << json;
    EXPECT_TRUE(json.ends_with("}\n]\n"));
    // Each row: "path","savedAs",size,deleted,sha256,"status". A file that was
    // saved is found under its savedAs with the reported hash.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        ASSERT_EQ(row.front(), '"') << row;
        std::size_t pathEnd = row.find("\",\"");
        ASSERT_NE(pathEnd, std::string::npos) << row;
        std::string path = row.substr(1, pathEnd - 1);
        // savedAs is read from the CSV report and must also appear, paired with the same path, in
        // the JSON report; this works because both runs saved the same files relative to their own
        // folders.
        std::size_t savedEnd = row.find("\",", pathEnd + 3);
        std::string savedAs = row.substr(pathEnd + 3, savedEnd - pathEnd - 3);
        EXPECT_EQ(path.rfind("/Documents/", 0), 0u) << row;
        EXPECT_TRUE(row.ends_with(",\"ok\"")) << row;
        EXPECT_NE(json.find("{\"path\":" + std::string("\"") + path + "\",\"savedAs\":\"" + savedAs + "\","), std::string::npos) << path;
        ASSERT_FALSE(savedAs.empty()) << row;
        // The hash is the 64 characters that stand just before ,"ok".
        std::string hash = row.substr(row.size() - std::strlen(",\"ok\"") - 64, 64);
        // savedAs is relative to the output folder given for that report.
        EXPECT_EQ(sha256OfFile((out / "r.csv.files" / savedAs).string()), hash) << savedAs;
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out", "r.csv", "r.json"})) << "no temporary file stays";
}

TEST(CliRecover, DamagedFilesGiveExitStatusThree) {
    TempDir dir;
    // Clusters of some files lie in the blocks the cut removed.
    writeCutCopy("ntfs-basic.vdi", 3 * 1024 * 1024, dir / "cut.vdi");
    // Some files of the cut copy come back damaged, and the whole run then ends with status 3.
    CommandResult r = cli("recover --quiet " + shellQuote((dir / "cut.vdi").string()) + " --volume 0 --all --out " +
                          shellQuote((dir / "out").string()) + " --report " + shellQuote((dir / "r.csv").string()));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(": damaged: "), std::string::npos) << "damaged files are errors, shown even with --quiet: " << r.err;
    auto report = readWholeFile(dir / "r.csv");
    EXPECT_NE(std::string(report.begin(), report.end()).find(",\"damaged: "), std::string::npos);
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// Golden listings: the whole tree of each NTFS fixture, and of the smaller
// FAT ones, as `ls -r --json` prints it (checked against The Sleuth Kit's
// fls: every name it lists is there, hard links and named streams included;
// the recycle bin's "$R" files are listed under their former names; deleted
// FAT 8.3 names show U+FFE5 where fls shows "_", see FatFixturesTest).
TEST(CliLsGolden, WholeTreesMatchTheirGoldenListings) {
    for (const char* name : {"ntfs-basic.vdi", "ntfs-features.vhd", "fat12.vdi", "fat16.vhd", "fat32-4k.vdi", "fat32-rootmoved.vhd"}) {
        // The stem runs up to the first dot, so "fat32-4k.vdi" uses the golden file
        // "fat32-4k.ls.jsonl".
        std::string stem = std::string(name).substr(0, std::string(name).find('.'));
        auto golden = readWholeFile(std::filesystem::path(IMAGREX_GOLDEN_DIR) / (stem + ".ls.jsonl"));
        // TZ=UTC keeps any fields printed in local time stable from one machine to another.
        CommandResult r = runCommand("TZ=UTC " + shellQuote(IMAGREX_CLI) + " ls -r --json " + shellQuote(fixture(name).string()) +
                                     " --volume 0");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(golden.begin(), golden.end())) << name;
    }
}

} // namespace
} // namespace imagrex::test

namespace imagrex::test {
namespace {

// FAT volumes through the command line: every command, and --formatted.
TEST(CliFat, ListsRecoversAndSearchesFatVolumes) {
    // TZ=UTC makes the local-time fields equal to the UTC ones; FAT keeps only a date for last
    // access, so accessed has no time and accessedUtc is midnight.
    CommandResult ls = runCommand("TZ=UTC " + shellQuote(IMAGREX_CLI) + " ls -r --json " + image("fat12.vdi") +
                                  " --volume 0 --path /Letters/2023");
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("\"path\":\"/Letters/2023/January/Letter to the bank.txt\",\"name\":\"Letter to the bank.txt\","
                          "\"type\":\"file\",\"deleted\":false,\"size\":2500,\"created\":\"03/08/2019  10:28 AM\","
                          "\"accessed\":\"04/04/2019 \",\"modified\":\"03/28/2019  02:32 PM\",\"attributes\":\"-A\","
                          "\"createdUtc\":\"2019-03-08T10:28:52.3800000Z\",\"accessedUtc\":\"2019-04-04T00:00:00Z\","
                          "\"modifiedUtc\":\"2019-03-28T14:32:52Z\"}"),
              std::string::npos)
        << ls.out;
    // Paths are found without regard to case, as FAT finds them.
    CommandResult byPath = cli("ls " + image("fat12.vdi") + " --volume 0 --path /LETTERS/2023/january/note.txt");
    EXPECT_EQ(byPath.status, 0) << byPath.err;
    EXPECT_NE(byPath.out.find("\t/Letters/2023/January/NOTE.TXT\tNOTE.TXT\tfile\tlive\t90\t"), std::string::npos) << byPath.out;

    // The bracket class and the trailing space in the pattern pick exactly the three numbered
    // invoices.
    CommandResult found = cli("search " + image("fat32.vmdk") + " --volume 0 'invoice 2023-000[1-3] '");
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(lines(found.out), (std::vector<std::string>{"/Archive/Many files/Invoice 2023-0001 for customer Northwind Traders.txt",
                                                          "/Archive/Many files/Invoice 2023-0002 for customer Northwind Traders.txt",
                                                          "/Archive/Many files/Invoice 2023-0003 for customer Northwind Traders.txt"}));
    // On FAT the recycle bin file is found under its per-user folder.
    CommandResult recycled = cli("search " + image("fat32.vmdk") + " --volume 0 'Ferienhaus'");
    EXPECT_EQ(lines(recycled.out),
              std::vector<std::string>{"/$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001/Ferienhaus Müller.jpg"});

    TempDir dir;
    CommandResult one = cli("recover " + image("fat12.vdi") + " --volume 0 --path /Letters --out " + shellQuote((dir / "a").string()) +
                            " --report " + shellQuote((dir / "a.csv").string()));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(sha256OfFile((dir / "a/2023/January/Letter to the bank.txt").string()),
              "79e8a070be4c5a7c2fc1c14c43b1f9d4fc6fdc88a4d7b393baa2af0045ea1107");
    // Deleted files whose clusters other files took are damaged: exit status 3.
    CommandResult all = cli("recover --quiet " + image("fat16.vhd") + " --volume 0 --all --out " + shellQuote((dir / "b").string()) +
                            " --report " + shellQuote((dir / "b.csv").string()));
    // Most files come back fine, but the damaged ones alone make the status 3.
    EXPECT_EQ(all.status, 3) << all.err;
    auto report = readWholeFile(dir / "b.csv");
    const std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("\"/Reports/Summary 2022 final.txt\",\"Reports/Summary 2022 final.txt\",9000,true,"
                        "abb2275ad8e4b1d84953e92aea3fbf39fc3e4c7ef7fa5695ca29730e9dc7bc7f,\"ok\""),
              std::string::npos)
        << "a deleted file whose clusters are still free comes back whole";
    EXPECT_NE(text.find("\"/Fragmented/spacers/spacer-02.bin\",\"Fragmented/spacers/spacer-02.bin\",5000,true,"), std::string::npos);
    EXPECT_NE(text.find("damaged: some of its clusters belong to other files now"), std::string::npos);
}

// Without --formatted the cluster chain is followed; with it the clusters that come after the
// first are read in order, so a fragmented file gets different bytes at the same 30000-byte size.
TEST(CliFat, FormattedReadsClustersAfterTheFirstInsteadOfTheChain) {
    TempDir dir;
    const std::string path = " --volume 0 --path /Fragmented/fragmented.bin --out ";
    CommandResult chain = cli("recover " + image("fat16.vhd") + path + shellQuote((dir / "chain").string()));
    CommandResult formatted = cli("recover --formatted " + image("fat16.vhd") + path + shellQuote((dir / "formatted").string()));
    ASSERT_EQ(chain.status, 0) << chain.err;
    ASSERT_EQ(formatted.status, 0) << formatted.err;
    EXPECT_EQ(sha256OfFile((dir / "chain/fragmented.bin").string()), "74dc6135287e44330d32b923183234b9d0801de336cf814b744d36f52a7f27dd");
    EXPECT_NE(sha256OfFile((dir / "formatted/fragmented.bin").string()), sha256OfFile((dir / "chain/fragmented.bin").string()));
    EXPECT_EQ(std::filesystem::file_size(dir / "formatted/fragmented.bin"), 30000u);
    // Each of these three commands documents --formatted in its help text.
    for (const char* command : {"ls", "search", "recover"}) {
        CommandResult help = cli(std::string(command) + " --help");
        EXPECT_NE(help.out.find("--formatted: the volume was formatted"), std::string::npos) << command;
    }
    EXPECT_EQ(cli("ls --formatted " + image("fat12.vdi") + " --volume 0").status, 0);
    EXPECT_EQ(cli("search --formatted " + image("fat12.vdi") + " --volume 0 txt").status, 0);
    // volumes takes no --formatted flag and refuses it with status 1.
    EXPECT_EQ(cli("volumes --formatted " + image("fat12.vdi")).status, 1) << "volumes reads no files";
}

} // namespace
} // namespace imagrex::test
