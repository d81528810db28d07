/*
 * Exercises ls, search and recover on the ext fixture disk, opened from its VHD, VDI and VMDK
 * copies and reached on volumes 0, 1 and 2. The checks cover symbolic links and a FIFO in
 * listings, deleted files and folders, a search in a hashed directory, and recovery that writes
 * link targets, skips the FIFO and keeps modification times. A last test checks that Deep mode is
 * refused for ext volumes.
 */
#include "cli/CliTestSupport.h"

#include "core/Sha256.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace imagrex::test {
namespace {

TEST(CliExt, LsShowsLinksDevicesAndDeletedNames) {
    CommandResult r = cli("ls -r --json " + image("ext-basic.vhd") + " --volume 2 --path /Links");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& out = r.out;
    // A symbolic link is listed with type "file" and size 25; the FIFO below is also "file", with
    // size 0.
    EXPECT_NE(out.find("\"path\":\"/Links/short-link\",\"name\":\"short-link\",\"type\":\"file\",\"deleted\":false,\"size\":25,"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\"path\":\"/Links/fifo\",\"name\":\"fifo\",\"type\":\"file\",\"deleted\":false,\"size\":0,"),
              std::string::npos) << out;
    CommandResult trash = cli("ls -r " + image("ext-basic.vmdk") + " --volume 0 --path /Trash");
    ASSERT_EQ(trash.status, 0) << trash.err;
    // Deleted entries carry "deleted" in the state column, and the deleted folder Gone is still
    // descended into, so its file inner.txt is listed.
    EXPECT_NE(trash.out.find("\t/Trash/to-delete.txt\tto-delete.txt\tfile\tdeleted\t7000\t"), std::string::npos) << trash.out;
    EXPECT_NE(trash.out.find("\t/Trash/Gone\tGone\tdir\tdeleted\t0\t"), std::string::npos) << trash.out;
    EXPECT_NE(trash.out.find("\t/Trash/Gone/inner.txt\tinner.txt\tfile\tdeleted\t2000\t"), std::string::npos) << trash.out;
}

TEST(CliExt, SearchFindsNamesInTheHtree) {
    CommandResult r = cli("search " + image("ext-basic.vdi") + " --volume 2 'entry-29[0-9]9'");
    ASSERT_EQ(r.status, 0) << r.err;
    // The bracket admits ten digits, so ten names from entry-2909 to entry-2999 are expected.
    EXPECT_EQ(lines(r.out).size(), 10u) << r.out;
    EXPECT_NE(r.out.find("/Many/entry-2999.txt"), std::string::npos);
}

TEST(CliExt, RecoverWritesLinkTargetsSkipsTheFifoAndKeepsTimes) {
    TempDir dir;
    auto out = dir / "out";
    auto report = dir / "report.csv";
    // --verbose is needed for the per-file line saying the FIFO was skipped.
    CommandResult r = cli("recover --verbose " + image("ext-basic.vhd") + " --volume 1 --all --out " + shellQuote(out.string()) +
                          " --report " + shellQuote(report.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("/Links/fifo: skipped: not written: a FIFO"), std::string::npos) << r.err;
    // One skipped FIFO still leaves the status at 0.
    EXPECT_NE(r.err.find(" written, 0 damaged, 0 failed, 1 skipped into "), std::string::npos) << r.err;
    auto link = readWholeFile(out / "Links/short-link");
    // Read back, the recovered link yields its target text, ../Documents/note-100.txt.
    EXPECT_EQ(std::string(link.begin(), link.end()), "../Documents/note-100.txt");
    struct stat st{};
    ASSERT_EQ(::stat((out / "Documents/note-100.txt").c_str(), &st), 0);
    // The file's modification time is restored to 1700000000 seconds after the epoch.
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    auto bytes = readWholeFile(report);
    std::string csv(bytes.begin(), bytes.end());
    // A deleted file is recovered whole: deleted flag true, status ok.
    EXPECT_NE(csv.find("\"/Trash/to-delete.txt\",\"Trash/to-delete.txt\",7000,true,"
                       "9c524702095c361f434e9f79584478178573c969f6d09f45eded4d9264f5a475,\"ok\""),
              std::string::npos) << csv;
}

TEST(CliExt, TheDeepModeIsRefused) {
    CommandResult r = cli("ls " + image("ext-basic.vhd") + " --volume 0 --mode deep");
    EXPECT_NE(r.status, 0);
    // Refused with a message naming ext2/3/4, not quietly run in Standard mode.
    EXPECT_NE(r.err.find("there is no Deep mode for ext2/3/4 volumes"), std::string::npos) << r.err;
}

} // namespace
} // namespace imagrex::test
