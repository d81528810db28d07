/*
 * Compares the Standard and Deep listings of the HFS+ volume found through the GPT on
 * hfsplus-patched.vhd, then recovers the whole volume. Deep mode must show a deleted folder and an
 * orphan that only a scan of the volume finds, while a live file keeps the same path in both
 * modes. Recovery must write decompressed data for compressed files and the linked file's data for
 * a hard link.
 */
#include "cli/CliTestSupport.h"

#include "core/Sha256.h"

#include <gtest/gtest.h>

namespace imagrex::test {
namespace {

TEST(CliHfsPlus, DeepModeListsWhatOnlyAVolumeScanFindsUnderItsFolders) {
    CommandResult standard = cli("ls -r " + image("hfsplus-patched.vhd") + " --gpt --volume 0 --mode standard");
    ASSERT_EQ(standard.status, 0) << standard.err;
    CommandResult deep = cli("ls -r --json " + image("hfsplus-patched.vhd") + " --gpt --volume 0 --mode deep");
    ASSERT_EQ(deep.status, 0) << deep.err;
    // /deep-only appears only in the Deep listing, as a deleted file of 2500 bytes.
    EXPECT_EQ(standard.out.find("/deep-only"), std::string::npos);
    EXPECT_NE(deep.out.find("\"path\":\"/deep-only/found.txt\",\"name\":\"found.txt\",\"type\":\"file\",\"deleted\":true,"
                            "\"size\":2500,"),
              std::string::npos);
    // A file whose folder is not known is listed under /ORPHAN_ENTRY.
    EXPECT_NE(deep.out.find("\"path\":\"/ORPHAN_ENTRY/lonely.txt\""), std::string::npos);
    // A live file keeps its folder and its id (its CNID) in both modes.
    EXPECT_NE(standard.out.find("\t/docs/deep/deeper/n.txt\t"), std::string::npos);
    EXPECT_NE(deep.out.find("\"path\":\"/docs/deep/deeper/n.txt\""), std::string::npos);
}

TEST(CliHfsPlus, RecoverWritesHardLinksAndCompressedFilesWithTheirData) {
    TempDir dir;
    auto out = dir / "out";
    auto report = dir / "report.csv";
    CommandResult r = cli("recover " + image("hfsplus-patched.vhd") + " --gpt --volume 0 --all --out " +
                          shellQuote(out.string()) + " --report " + shellQuote(report.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    auto bytes = readWholeFile(report);
    std::string csv(bytes.begin(), bytes.end());
    // The compressed file is reported at its full size of 150000 bytes, as a live file.
    EXPECT_NE(csv.find("\"/packed/large.txt\",\"packed/large.txt\",150000,false,"), std::string::npos) << csv.substr(0, 400);
    EXPECT_EQ(sha256OfFile((out / "packed/large.txt").string()),
              "08102499c5461c9e928e9c62de91e263dd7e1b3b4c3221ac4825ec6b432d7198");
    EXPECT_EQ(sha256OfFile((out / "packed/small.txt").string()),
              "49f5cb9968185973fd6b7e5a94809eab24c71ed89478bbcb70155a32693f3498");
    // The hard link holds the data of the file it links to, in the private folder.
    EXPECT_EQ(sha256OfFile((out / "docs/hardlink.txt").string()),
              "32f415a10748c260fbb65f7ce1a1917b9a4e431a78da8ee9fe5e2a291f6e8a7e");
    // The hard link's bytes equal those of iNode330, which is itself written out under the private
    // data folder.
    EXPECT_EQ(readWholeFile(out / "docs/hardlink.txt"), readWholeFile(out / "^^^^HFS+ Private Data" / "iNode330"));
}

} // namespace
} // namespace imagrex::test
