/*
 * Runs the carve command on carve.vdi and checks its output against a fixture listing of planted
 * files. plantedFiles reads that listing as tab-separated name, offset, size, SHA-256 and kind;
 * recovered maps the hash of each written file to its relative path, so the first test can expect
 * every "whole" file among the outputs and every "lost" one absent. The second test encodes a
 * one-record signature definitions file with recordFromFields, carves with only that record, then
 * gives malformed, missing and altered definitions files and bad volume options and checks each
 * refusal.
 */
#include "cli/CliTestSupport.h"

#include "core/Sha256.h"
#include "raw/SignatureRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace imagrex::test {
namespace {

struct Planted {
    std::string name;
    std::int64_t offset = 0, size = 0;
    std::string sha256, kind;
};

// When the listing cannot be opened the loop reads nothing and returns an empty vector; an empty
// or malformed line makes std::stoll throw.
std::vector<Planted> plantedFiles() {
    std::vector<Planted> files;
    std::ifstream in(fixture("carve-files.txt"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Planted p;
        std::string offset, size;
        std::getline(fields, p.name, '\t');
        std::getline(fields, offset, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, p.sha256, '\t');
        std::getline(fields, p.kind, '\t');
        p.offset = std::stoll(offset), p.size = std::stoll(size);
        files.push_back(p);
    }
    return files;
}

// Every file below a folder: its SHA-256 -> its path relative to the folder.
std::map<std::string, std::string> recovered(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    // Files with equal content share a key, so only the last path seen for that hash is kept.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[sha256OfFile(entry.path().string())] = std::filesystem::relative(entry.path(), folder).string();
    return files;
}

TEST(CliCarve, TheWholeDiskGivesBackThePlantedFiles) {
    TempDir dir;
    const auto out = dir / "out";
    CommandResult r = cli("carve " + image("carve.vdi") + " --whole-disk --out " + shellQuote(out.string()) + " --report " +
                          shellQuote((dir / "report.json").string()));
    // The BMP cut off at the disk's end is written as far as it goes and
    // reported damaged: its size field says how much is missing.
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("10 files found; 9 written, 1 damaged, 0 failed into"), std::string::npos) << r.err;
    const std::map<std::string, std::string> files = recovered(out);
    for (const Planted& p : plantedFiles()) {
        // Only the kinds "whole" and "lost" are checked; planted files of any other kind are not
        // looked at.
        if (p.kind == "whole") {
            EXPECT_TRUE(files.count(p.sha256)) << p.name << " is not among the files written whole";
        } else if (p.kind == "lost") {
            EXPECT_FALSE(files.count(p.sha256)) << p.name;
        }
    }
    // Named after the sector they start at and their type, in folders per
    // category; the report's path keeps the tree's name, where the deciding
    // signature stood.
    EXPECT_TRUE(std::filesystem::exists(out / "Audio (1)" / "504.wav"));
    // Sector 16383 starts at byte 8388096; only 512 bytes of the BMP lie before the disk ends, and
    // that is what is written.
    EXPECT_EQ(std::filesystem::file_size(out / "Images (7)" / "16383.bmp"), 512u) << "cut at the disk's end";
    const std::vector<std::uint8_t> report = readWholeFile(dir / "report.json");
    const std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("\"path\":\"/Audio (1)/258048 .wav\",\"savedAs\":\"Audio (1)/504.wav\",\"size\":24044,"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"status\":\"ok\",\"offset\":226816,\"type\":\"zip\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"status\":\"damaged: the volume ends before the file does: its size field gives 10485760 bytes, "
                        "512 were on the volume\",\"offset\":8388096,\"type\":\"bmp\"}"),
              std::string::npos)
        << text;
}

TEST(CliCarve, UserDefinitionsAndRefusals) {
    TempDir dir;
    // A definitions file of one record, as the editor writes it: GIF only.
    SignatureFields gif;
    // Signatures are given as comma-separated hex bytes; category names the output folder, which
    // gets " (1)" for its one file.
    gif.extension = "gif", gif.startSignature = "0x47,0x49,0x46,0x38", gif.endSignature = "0x00,0x3B", gif.category = "Pictures";
    const auto record = recordFromFields(gif, 0).record->encode();
    const auto mine = dir / "mine.txt";
    std::ofstream(mine, std::ios::binary).write(reinterpret_cast<const char*>(record.data()), record.size());
    // --no-defaults drops the built-in signatures, so only the GIF record searches the first 8 MB
    // of the disk.
    CommandResult only = cli("carve " + image("carve.vdi") + " --start 0 --size 8 --no-defaults --signatures " +
                             shellQuote(mine.string()) + " --out " + shellQuote((dir / "gif").string()));
    ASSERT_EQ(only.status, 0) << only.err;
    EXPECT_NE(only.err.find("1 file found; 1 written"), std::string::npos) << only.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "gif" / "Pictures (1)" / "253.gif"));

    // This file is shorter than one record, so it holds no whole record.
    std::ofstream(dir / "short.txt") << "not a definitions file";
    const std::string base = "carve " + image("carve.vdi") + " ";
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    } refused[] = {
        {base + "--whole-disk", 1, "carve needs --out DIR"},
        {base + "--whole-disk --volume 0 --out x", 1, "choose a volume with --volume N or --start SECTOR --size MB, or"},
        {base + "--start 0 --out x", 1, "a volume given by hand needs --start SECTOR and --size MB"},
        {base + "--whole-disk --no-defaults --out x", 1, "--no-defaults leaves no signatures"},
        {base + "--whole-disk --signatures " + shellQuote((dir / "short.txt").string()) + " --out x", 2,
         "the signature definitions file " + (dir / "short.txt").string() + " holds no whole record (173 bytes each)"},
        {base + "--whole-disk --signatures " + shellQuote((dir / "none.txt").string()) + " --out x", 2,
         "cannot open the signature definitions file " + (dir / "none.txt").string() + ": No such file or directory"},
        {base + "--whole-disk --signatures " + shellQuote((dir / "eleven.txt").string()) + " --out x", 2,
         "record 1 of the signature definitions file " + (dir / "eleven.txt").string() + " is not a signature definition"},
    };
    auto bad = record;
    // Only this one byte differs from the valid record, so the refusal comes from it alone.
    bad[33] = 11; // a start signature of eleven bytes
    // Written before the loop, because one of the refused cases reads it.
    std::ofstream(dir / "eleven.txt", std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    for (const Case& c : refused) {
        CommandResult r = cli(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << ": " << r.err;
        // None of these dialog texts may appear in the error output of the command line.
        for (const char* wizardText : {"Please select a valid file..", "Cannot open the selected file", "Enter the info file first.."})
            EXPECT_EQ(r.err.find(wizardText), std::string::npos) << c.arguments << ": " << r.err;
    }
}

} // namespace
} // namespace imagrex::test
