#include "cli/CliTestSupport.h"

#include "core/Sha256.h"

#include <gtest/gtest.h>

#include <fstream>

namespace imagrex::test {
namespace {

const std::string kFat32NoBoot = " --start 0 --size 160 --fs FAT32";
const std::string kExFatNoBoot = " --start 0 --size 32 --fs exFAT";

TEST(CliAdvanced, CandidatesListsTheStructuresTheSearchFound) {
    CommandResult fat = cli("candidates " + image("fat32-noboot.vdi") + kFat32NoBoot);
    ASSERT_EQ(fat.status, 0) << fat.err;
    EXPECT_EQ(fat.out,
              "FAT32_ENTRY:0\t16384 (sector 32)\n"
              "FAT32_ENTRY:1\t344064 (sector 672)\n"
              "sectors per cluster\t4 2 16 32 64 8\n");
    EXPECT_EQ(fat.err, "imagrex-cli: 2 FAT starts found\n") << "in the command line's own words";

    CommandResult one = cli("candidates " + image("fat32-noboot.vdi") + kFat32NoBoot + " --max 1 --quiet");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(lines(one.out).size(), 2u) << one.out;
    EXPECT_EQ(one.err, "");

    CommandResult exfat = cli("candidates --json " + image("exfat-noboot.vdi") + kExFatNoBoot);
    ASSERT_EQ(exfat.status, 0) << exfat.err;
    EXPECT_EQ(exfat.err, "imagrex-cli: 1 FAT start and 1 cluster heap start found\n");
    EXPECT_EQ(exfat.out, "{\"candidates\":[{\"text\":\"FAT64_ENTRY:0\",\"offset\":1048576}],"
                         "\"clusterChoices\":[\"3\",\"8\",\"9\",\"10\",\"11\",\"0\",\"1\",\"2\",\"4\",\"5\",\"6\",\"7\"],"
                         "\"heaps\":[{\"text\":\"HEAP_OFFSET_ENTRY:0\",\"offset\":2097152}]}\n");

    struct Case {
        std::string arguments;
        int status;
        const char* message;
    } refused[] = {
        {"candidates " + image("exfat-noboot.vdi") + " --start 0 --size 32 --fs extX", 2, "there is no Advanced mode for extX volumes"},
        {"candidates " + image("exfat-noboot.vdi") + kExFatNoBoot + " --max x", 1, "--max needs a number"},
        {"candidates " + image("exfat-noboot.vdi"), 1, "choose a volume"},
        {"ls " + image("exfat-noboot.vdi") + kExFatNoBoot + " --mode advanced --heap 3", 2,
         "the search found 1 heap start, so there is no heap start 3"},
    };
    for (const Case& c : refused) {
        CommandResult r = cli(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
    }
}

TEST(CliAdvanced, LsAndRecoverParseFromTheChoice) {
    CommandResult listed = cli("ls -r " + image("fat32-noboot.vdi") + kFat32NoBoot + " --mode advanced");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\t/docs/deep/A long name with spaces number 2.dat\tA long name with spaces number 2.dat\tfile\tlive\t42000\t"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\t/ORPHAN ENTRY\tORPHAN ENTRY\tdir\t"), std::string::npos);

    // The wrong cluster size reads garbage: the folders' slots are not where it looks.
    CommandResult wrong = cli("ls -r " + image("fat32-noboot.vdi") + kFat32NoBoot + " --mode advanced --cluster 64");
    EXPECT_EQ(wrong.out.find("/docs/deep/A long name with spaces number 2.dat"), std::string::npos);

    TempDir dir;
    CommandResult saved = cli("recover " + image("exfat-noboot.vdi") + kExFatNoBoot + " --mode advanced --all --out " +
                              shellQuote((dir / "out").string()));
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_NE(saved.err.find("17 written, 0 damaged, 0 failed, 0 skipped"), std::string::npos) << saved.err;
    const std::string photo = sha256OfFile((dir / "out" / "pics" / "photo.raw").string());
    CommandResult shaList = runCommand("grep '^pics/photo.raw' " + shellQuote(fixture("advanced-files.txt").string()));
    EXPECT_NE(shaList.out.find(photo), std::string::npos) << photo;
    EXPECT_FALSE(photo.empty());

    // The NTFS volume formatted anew: its old $MFT is the second candidate.
    CommandResult old = cli("search " + image("ntfs-reformatted.vdi") + " --volume 0 --mode advanced --candidate 1 'report0[1-3]'");
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(old.out, "/docs/report01.bin\n/docs/report02.bin\n/docs/report03.bin\n");
}

TEST(CliSectorScan, AnExFatVolumeWithoutItsBootSectorIsListedAtItsStartAndReadFromTheBackup) {
    // The scan meets the backup boot region 12 sectors into the volume; the
    // volume starts where the FAT the backup names proves it does.
    CommandResult volumes = cli("volumes --advanced " + image("exfat-noboot.vdi"));
    ASSERT_EQ(volumes.status, 0) << volumes.err;
    EXPECT_EQ(volumes.out, "0\tFAT64\t32  MB\t0\n");

    // Standard mode takes the geometry from the backup boot sector: every
    // file comes out whole.
    TempDir dir;
    CommandResult saved = cli("recover --advanced " + image("exfat-noboot.vdi") + " --volume 0 --all --out " +
                              shellQuote((dir / "out").string()));
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_NE(saved.err.find("17 written, 0 damaged, 0 failed, 0 skipped"), std::string::npos) << saved.err;
    std::ifstream expected(fixture("advanced-files.txt"));
    int compared = 0;
    for (std::string line; std::getline(expected, line);) {
        const std::size_t tab = line.find('\t'), last = line.rfind('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        EXPECT_EQ(sha256OfFile((dir / "out" / line.substr(0, tab)).string()), line.substr(last + 1)) << line;
        ++compared;
    }
    EXPECT_EQ(compared, 17);
}

} // namespace
} // namespace imagrex::test
