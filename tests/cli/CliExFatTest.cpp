/*
 * Exercises the tool's ls, recover and search commands on volume 0 of one exFAT fixture disk,
 * opened from its VHD, VDI and VMDK copies, plus one refusal of a non-exFAT volume forced with
 * --fs exfat. Each test builds a command line, runs it through cli, and checks the exit status,
 * the tab-separated or JSON rows on stdout, the summary on stderr, a CSV report, or SHA-256 hashes
 * of recovered files. Tests share nothing; each recovery writes into its own TempDir.
 */
#include "cli/CliTestSupport.h"

#include "core/Sha256.h"

#include <gtest/gtest.h>

#include <sstream>

namespace imagrex::test {
namespace {

TEST(CliExFat, LsListsTheRootAndWalksAFolderDepthFirst) {
    CommandResult top = cli("ls " + image("exfat-basic.vhd") + " --volume 0");
    ASSERT_EQ(top.status, 0) << top.err;
    std::vector<std::string> rows = lines(top.out);
    ASSERT_GE(rows.size(), 50u);
    // Plain rows are tab-separated as path, name, type, state and size; the first row is the live
    // folder /Documents, listed with size 0.
    EXPECT_NE(rows[0].find("\t/Documents\tDocuments\tdir\tlive\t0\t"), std::string::npos) << rows[0];

    // The path is given as '/old projects' yet the rows show '/Old Projects', so the folder is
    // found without regard to case; -r walks depth first, so archive's child comes right after
    // archive.
    CommandResult deep = cli("ls -r --json " + image("exfat-basic.vdi") + " --volume 0 --path '/old projects'");
    ASSERT_EQ(deep.status, 0) << deep.err;
    rows = lines(deep.out);
    // Exactly four rows: the folder's own entries plus the one file inside archive.
    ASSERT_EQ(rows.size(), 4u) << deep.out;
    EXPECT_NE(rows[0].find("\"path\":\"/Old Projects/plan.txt\",\"name\":\"plan.txt\",\"type\":\"file\",\"deleted\":true,\"size\":400,"),
              std::string::npos) << rows[0];
    EXPECT_NE(rows[2].find("\"path\":\"/Old Projects/archive\",\"name\":\"archive\",\"type\":\"dir\",\"deleted\":true"),
              std::string::npos) << rows[2];
    EXPECT_NE(rows[3].find("/Old Projects/archive/notes-2019.txt"), std::string::npos) << rows[3];
    // Both time fields are checked, each in its own format: the local-style modified text and the
    // ISO createdUtc value.
    EXPECT_NE(rows[3].find("\"modified\":\"03/15/2024  10:30 AM\",\"attributes\":\"-A\",\"createdUtc\":\"2024-03-15T09:30:00Z\""), std::string::npos) << rows[3];
}

TEST(CliExFat, RecoverTheWholeVolumeReportsTheDamagedDeletedFiles) {
    TempDir dir;
    auto out = dir / "out";
    auto report = dir / "report.csv";
    CommandResult r = cli("recover " + image("exfat-basic.vmdk") + " --volume 0 --all --out " + shellQuote(out.string()) +
                          " --report " + shellQuote(report.string()));
    // Done, with some files damaged: the deleted ones whose clusters are taken or whose chain is gone.
    EXPECT_EQ(r.status, 3) << r.err;
    // Matching from the leading space leaves the written count unchecked; only the damaged, failed
    // and skipped counts are fixed.
    EXPECT_NE(r.err.find(" written, 5 damaged, 0 failed, 0 skipped into "), std::string::npos) << r.err;
    auto bytes = readWholeFile(report);
    std::string csv(bytes.begin(), bytes.end());
    // CSV columns are source path, path saved as, size, deleted flag, SHA-256 and quoted status; a
    // live file is expected with status ok.
    EXPECT_NE(csv.find("\"/Big/large-contiguous.bin\",\"Big/large-contiguous.bin\",6292690,false,"
                       "194f5ff750bd4c044b4da63e4eec3fee16d70a4e9d351c8e1fc7ce15301969b2,\"ok\""),
              std::string::npos);
    // Only the start of the status is matched, so the reason after "damaged: " may say anything.
    EXPECT_NE(csv.find("\"/Fragmented/deleted-fragmented.bin\",\"Fragmented/deleted-fragmented.bin\",25076,true,"
                       "9cdc322069f5fd1f30576e05cacab658f777b35291ea20db0fa4c56b0ddc40d4,\"damaged: "),
              std::string::npos);
    EXPECT_EQ(sha256OfFile((out / "Fragmented/fragmented.bin").string()),
              "d766385aade2810cadbaae745584b0ac71554594d608a731e048090f3647e700");
    // A name with emoji is written under that same name in the output folder.
    EXPECT_EQ(sha256OfFile((out / "Names/emoji 😀 party 🎉.txt").string()),
              "865b8b93bab23be9e183c87ada8b4d45447619b24f05c3e944bf2991109a6e51");
}

TEST(CliExFat, RecoverOneFolderOrOneFile) {
    TempDir dir;
    CommandResult folder = cli("recover --quiet " + image("exfat-basic.vhd") + " --volume 0 --path /Chained --out " +
                               shellQuote(dir.path().string()));
    ASSERT_EQ(folder.status, 0) << folder.err;
    // Recovering /Chained puts its 60 entries straight into the output folder, with no /Chained
    // folder above them.
    EXPECT_EQ(namesIn(dir.path()).size(), 60u);
    EXPECT_EQ(readWholeFile(dir / "entry-59.txt").size(), 109u);
    TempDir one;
    CommandResult file = cli("recover --quiet " + image("exfat-basic.vhd") + " --volume 0 --path /Documents/Reports/2024/LEDGER.CSV --out " +
                             shellQuote(one.path().string()));
    ASSERT_EQ(file.status, 0) << file.err;
    // The path was given as LEDGER.CSV, but the file is saved under its stored name, ledger.csv.
    EXPECT_EQ(sha256OfFile((one / "ledger.csv").string()), "151640cbb947e6f424395411bbf7e409350a1b32d894ed8aa6281ea95bd0d295");
}

TEST(CliExFat, SearchMatchesNamesWithoutRegardToCase) {
    // The alternation matches accented RÉSUMÉ against Résumé without regard to case, and \.csv$
    // matches names ending in .csv; three paths are expected, in this order.
    CommandResult r = cli("search " + image("exfat-basic.vdi") + " --volume 0 'RÉSUMÉ|\\.csv$'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"/Documents/Reports/2024/ledger.csv", "/Names/Ünïcödé Résumé.txt",
                                                       "/Old Projects/budget-old.csv"}));
    CommandResult refused = cli("search " + image("exfat-basic.vdi") + " --volume 0 '*.txt'");
    // A glob-style pattern is not taken as a search pattern; only a non-zero status is required,
    // not a message.
    EXPECT_NE(refused.status, 0);
}

TEST(CliExFat, AVolumeThatIsNoExFatIsRefused) {
    // The NTFS volume named exFAT: its boot sector is refused.
    CommandResult r = cli("ls " + image("ntfs-basic.vdi") + " --start 2048 --size 32 --fs exfat");
    // Status 2, with a message that nothing of the file system was found, rather than an empty
    // listing.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no entries of its file system were found"), std::string::npos) << r.err;
}

} // namespace
} // namespace imagrex::test
