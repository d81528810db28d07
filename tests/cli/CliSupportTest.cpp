/*
 * Exercises the command line's support code in-process: bash completion, command syntax and help
 * text, escaping of names, the terminal progress bar, recovery reports, and the wording of texts
 * that come from the core readers. The completion and help tests compare against the parser's own
 * `CommandSyntax` tables from `findCommand`, so a command or option that drifts out of step with
 * those tables fails here. `TerminalProgress` output goes to memory streams, so every byte it
 * draws can be checked. The report tests cover formatting, checked writes and `ReportFile`'s
 * `check`/`begin`/`commit` sequence on real files in a `TempDir`.
 */
#include "TestSupport.h"

#include "cli/CliArguments.h"
#include "cli/CliMessages.h"
#include "cli/CliOutput.h"
#include "cli/CliReport.h"
#include "fs/FileSystems.h"
#include "raw/SignatureFile.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace imagrex::cli {
namespace {

namespace fs = std::filesystem;
using test::namesIn;
using test::TempDir;

// What the bash completion offers for the words typed so far (the last one
// is the word being completed).
std::set<std::string> completionOffers(const std::vector<std::string>& words) {
    // Sources the completion script as $1, shifts it off, and makes the remaining arguments
    // COMP_WORDS with COMP_CWORD on the last one; the lone "_" fills $0. For example,
    // {"imagrex-cli", "ls"} leaves $# at 2, so COMP_CWORD is 1. Each COMPREPLY entry is printed on
    // its own line.
    std::string command = "bash -c 'source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _imagrex_cli; "
                          "printf \"%s\\n\" \"${COMPREPLY[@]}\"' _ " +
                          test::shellQuote(IMAGREX_SOURCE_DIR "/data/imagrex-cli.bash-completion");
    // Each word is quoted on its own so that an empty word being completed, or a path with spaces,
    // stays one positional argument.
    for (const std::string& word : words) command += " " + test::shellQuote(word);
    test::CommandResult r = test::runCommand(command);
    // A failing bash run fails the test, but whatever offers were printed are still returned.
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> offers;
    std::istringstream lines(r.out);
    // printf prints one empty line when COMPREPLY is empty; skipping empty lines turns that into
    // an empty set.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) offers.insert(line);
    }
    return offers;
}

// Each command must be offered exactly its parser flags and valued options plus the five common
// ones. The partial word "-" after the image asks for every option.
TEST(BashCompletion, OffersEveryCommandAndExactlyTheOptionsEachCommandTakes) {
    const std::vector<std::string> names = {"info", "volumes", "ls", "recover", "search", "candidates", "carve", "export"};
    std::set<std::string> expectedCommands(names.begin(), names.end());
    expectedCommands.insert({"help", "--help", "--version"});
    // An empty word right after the program name offers the commands together with help, --help
    // and --version.
    EXPECT_EQ(completionOffers({"imagrex-cli", ""}), expectedCommands);
    for (const std::string& name : names) {
        const CommandSyntax* syntax = findCommand(name);
        ASSERT_NE(syntax, nullptr) << name;
        std::set<std::string> expected = syntax->flags;
        expected.insert(syntax->valued.begin(), syntax->valued.end());
        expected.insert({"--quiet", "--verbose", "--raw", "--parent", "--help"});
        EXPECT_EQ(completionOffers({"imagrex-cli", name, "image.vdi", "-"}), expected) << name;
    }
    // Values after --fs and --mode come from fixed lists, filtered by what has been typed so far.
    EXPECT_EQ(completionOffers({"imagrex-cli", "ls", "d.vdi", "--fs", "ex"}), (std::set<std::string>{"exFAT", "extX"}));
    EXPECT_EQ(completionOffers({"imagrex-cli", "recover", "d.vdi", "--mode", ""}),
              (std::set<std::string>{"standard", "deep", "advanced"}));
    // --parent takes a file, whichever command it follows.
    TempDir files;
    // An empty file is enough for filename completion to match the prefix "ba".
    test::writeWholeFile(files / "base.raw", {});
    EXPECT_EQ(completionOffers({"imagrex-cli", "info", "x.qcow2", "--parent", (files / "ba").string()}),
              (std::set<std::string>{(files / "base.raw").string()}));
    // A value is never completed as an option.
    EXPECT_TRUE(completionOffers({"imagrex-cli", "ls", "d.vdi", "--volume", "-"}).empty());
}

// Each example must start with "imagrex-cli NAME ". Every dash word before a pipe, redirect or
// parenthesised explanation must be one of that command's options or a common one.
TEST(CommandHelp, EveryCommandShowsExamplesThatUseOnlyItsOwnOptions) {
    for (const char* name : {"info", "volumes", "ls", "recover", "search", "candidates", "carve", "export"}) {
        const CommandSyntax* syntax = findCommand(name);
        ASSERT_NE(syntax, nullptr) << name;
        ASSERT_FALSE(syntax->examples.empty()) << name;
        // Passing true adds the examples section; the plain usage text must not contain it.
        const std::string help = usageText(*syntax, true);
        EXPECT_NE(help.find("examples:\n"), std::string::npos) << name;
        EXPECT_EQ(usageText(*syntax).find("examples:"), std::string::npos) << name;
        for (std::string_view example : syntax->examples) {
            EXPECT_EQ(example.rfind("imagrex-cli " + std::string(name) + " ", 0), 0u) << example;
            std::istringstream words{std::string(example)};
            for (std::string word; words >> word;) {
                // Scanning stops at the first pipe or redirect, or at a word opening with "(", so
                // the shell commands or prose after it are not taken for options.
                if (word == "|" || word == ">" || word.rfind("(", 0) == 0) break; // a pipe or the explanation
                // The size check lets a lone "-" through as an ordinary argument.
                if (word.size() > 1 && word[0] == '-') {
                    const bool commonOption = word == "--raw" || word == "--parent" || word == "--quiet" || word == "--verbose";
                    EXPECT_TRUE(syntax->flags.count(word) || syntax->valued.count(word) || commonOption) << name << ": " << word;
                }
            }
        }
    }
}

// Tab, newline, CR and backslash become two-character escapes, and other control bytes (NUL and
// DEL among them) become \xHH. UTF-8 and invalid high bytes pass through unchanged. A literal
// backslash is doubled, so an input "\t" turns into "\\t" and cannot be read back as a tab.
TEST(EscapedText, ControlCharactersAndBackslashesCannotBreakARowOrALine) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"tab\there", "tab\\there"},
        {"two\nlines", "two\\nlines"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"back\\slash", "back\\\\slash"},
        {"\\t is not a tab", "\\\\t is not a tab"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"Données/日本語のメモ.txt", "Données/日本語のメモ.txt"},
        {"\xff\xfe not UTF-8", "\xff\xfe not UTF-8"},
        {"", ""},
    };
    // The expected text is streamed on failure because the input may hold control bytes.
    for (const Case& c : cases) EXPECT_EQ(escapedText(c.text), c.expected) << c.expected;
    // Each field is escaped and then joined with tabs, so an empty field gives two tabs in a row
    // and a tab inside a field cannot split the row.
    EXPECT_EQ(tsvRow({"12", "/a\tb/c", "", "x\ny"}), "12\t/a\\tb/c\t\tx\\ny");
}

// Reads back what a memory stream holds.
struct MemoryStream {
    // open_memstream stores the buffer's address and length into data and size as the stream is
    // flushed or closed.
    MemoryStream() : file(open_memstream(&data, &size)) {}
    ~MemoryStream() {
        // Closing first gives the stream its last chance to update data before the buffer is
        // freed.
        std::fclose(file);
        std::free(data);
    }
    std::string text() {
        // The flush makes data and size reflect everything written so far.
        std::fflush(file);
        return std::string(data, size);
    }
    // data and size are declared before file, so their default initializers run before
    // open_memstream, in file's initializer, stores into them.
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file;
};

// One memory stream stands in for both stdout and stderr, as on a single terminal; the last
// constructor argument marks stderr as a terminal. Each row and message must come right after
// "\r\033[K" and be followed by that clear and a "[" that starts the redrawn bar. After finish the
// bar is not drawn again.
TEST(TerminalProgress, ClearsTheBarBeforeEveryRowAndMessageAndDrawsItAgain) {
    constexpr std::string_view kClear = "\r\033[K";
    MemoryStream screen; // stdout and stderr on one terminal
    {
        // The inner scope destroys the console before the stream's text is read.
        TerminalProgress console(Verbosity::Normal, screen.file, screen.file, true);
        console.setRange(0, 10);
        console.setPos(5);
        console.printRow("0\tNTFS");
        console.printMessage("note");
        console.finish();
        console.printRow("after");
    }
    std::string text = screen.text();
    for (std::string_view line : {std::string_view("0\tNTFS\n"), std::string_view("imagrex-cli: note\n")}) {
        std::size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_GE(at, kClear.size());
        EXPECT_EQ(text.substr(at - kClear.size(), kClear.size()), kClear) << "cleared before " << line;
        // Compares the clear sequence plus one more byte, the "[" that opens the redrawn bar.
        EXPECT_EQ(text.compare(at + line.size(), kClear.size() + 1, std::string(kClear) + "["), 0) << "drawn again after " << line;
    }
    EXPECT_TRUE(text.ends_with(std::string(kClear) + "after\n")) << "finish clears the bar and it stays away";
}

// The table: Quiet prints no bar, message or status; Normal adds the bar and messages; Verbose
// also adds status lines. Rows and errors are printed at every level.
TEST(TerminalProgress, WhatEachVerbosityPrints) {
    struct Case {
        Verbosity verbosity;
        bool bar, message, status;
    } cases[] = {
        {Verbosity::Quiet, false, false, false},
        {Verbosity::Normal, true, true, false},
        {Verbosity::Verbose, true, true, true},
    };
    for (const Case& c : cases) {
        MemoryStream rows, messages;
        {
            TerminalProgress console(c.verbosity, rows.file, messages.file, true);
            console.setRange(0, 4);
            console.setStatus("saving File  /a\tb");
            console.printRow("row");
            console.printMessage("note");
            console.printError("trouble");
        }
        std::string err = messages.text();
        SCOPED_TRACE(static_cast<int>(c.verbosity));
        EXPECT_EQ(rows.text(), "row\n") << "rows are data: always printed, never decorated";
        // "] " is taken as the closing bracket of a drawn bar.
        EXPECT_EQ(err.find("] ") != std::string::npos, c.bar) << err;
        EXPECT_EQ(err.find("imagrex-cli: note\n") != std::string::npos, c.message) << err;
        // Status lines are escaped like rows, so the tab in the path is printed as \t.
        EXPECT_EQ(err.find("saving File  /a\\tb\n") != std::string::npos, c.status) << err;
        EXPECT_NE(err.find("imagrex-cli: trouble\n"), std::string::npos) << "errors are always printed";
    }
    MemoryStream rows, messages;
    {
        // false says stderr is not a terminal, so no bar is drawn even at Normal verbosity.
        TerminalProgress console(Verbosity::Normal, rows.file, messages.file, false);
        console.setRange(0, 4);
        console.printRow("row");
    }
    EXPECT_EQ(messages.text(), "") << "no bar when stderr is no terminal";
}

// Builds a report row with size fixed at 12 and deleted set only for Damaged, so each case differs
// only in its outcome columns.
FileReport sampleReport(std::string path, std::string savedAs, FileOutcome outcome, std::string reason, std::string sha256) {
    FileReport r;
    r.path = std::move(path);
    r.savedAs = std::move(savedAs);
    r.size = 12;
    r.deleted = outcome == FileOutcome::Damaged;
    r.outcome = outcome;
    r.reason = std::move(reason);
    r.sha256 = std::move(sha256);
    return r;
}

// CSV quotes text fields and doubles the quotes inside them, leaves numbers and booleans bare, and
// leaves an absent sha256 empty, where JSON writes null. The status is the outcome, followed by ":
// reason" when there is a reason.
TEST(Report, CsvAndJsonCarryTheSameColumns) {
    const std::string hash(64, 'a');
    std::vector<FileReport> reports = {
        sampleReport("/Docs/a \"quoted\".txt", "Docs/a \"quoted\".txt", FileOutcome::Ok, "", hash),
        sampleReport("/Docs/b.txt", "Docs/b (1).txt", FileOutcome::Damaged, "a cluster could not be read", hash),
        sampleReport("/$BadClus", "", FileOutcome::Skipped, "not written", ""),
    };
    EXPECT_EQ(reportText(reports, ReportFormat::Csv),
              "path,savedAs,size,deleted,sha256,status\n"
              "\"/Docs/a \"\"quoted\"\".txt\",\"Docs/a \"\"quoted\"\".txt\",12,false," + hash + ",\"ok\"\n"
              "\"/Docs/b.txt\",\"Docs/b (1).txt\",12,true," + hash + ",\"damaged: a cluster could not be read\"\n"
              "\"/$BadClus\",\"\",12,false,,\"skipped: not written\"\n");
    EXPECT_EQ(reportText(reports, ReportFormat::Json),
              "[\n"
              "{\"path\":\"/Docs/a \\\"quoted\\\".txt\",\"savedAs\":\"Docs/a \\\"quoted\\\".txt\",\"size\":12,\"deleted\":false,"
              "\"sha256\":\"" + hash + "\",\"status\":\"ok\"},\n"
              "{\"path\":\"/Docs/b.txt\",\"savedAs\":\"Docs/b (1).txt\",\"size\":12,\"deleted\":true,\"sha256\":\"" + hash +
              "\",\"status\":\"damaged: a cluster could not be read\"},\n"
              "{\"path\":\"/$BadClus\",\"savedAs\":\"\",\"size\":12,\"deleted\":false,\"sha256\":null,"
              "\"status\":\"skipped: not written\"}\n"
              "]\n");
    // An empty list still gives a valid JSON array.
    EXPECT_EQ(reportText({}, ReportFormat::Json), "[\n]\n");
    // The format is chosen by file extension; any other extension gives an empty result.
    EXPECT_EQ(reportFormatOf("r.csv"), ReportFormat::Csv);
    EXPECT_EQ(reportFormatOf("r.json"), ReportFormat::Json);
    EXPECT_FALSE(reportFormatOf("r.txt"));
}

// The texts that come up from the core readers are said in the command
// line's own words, never as the wizard's message boxes.
TEST(CliMessages, TextsFromTheCoreAreSaidInTheCommandLinesOwnWords) {
    // Reasons that come from the core as known texts are replaced with the command line's wording.
    // Other reasons pass through after the outcome word.
    const std::pair<FileReport, std::string> reasons[] = {
        {sampleReport("/a", "", FileOutcome::Failed, "not a valid entry...", ""),
         "failed: its MFT record cannot be read as one (no FILE signature); nothing of it was written"},
        {sampleReport("/d", "", FileOutcome::Failed, "This is  d directory .Please specify file names ", ""),
         "failed: it is a folder, not a file"},
        {sampleReport("/b", "b", FileOutcome::Damaged, "stopped before the end of the file", ""),
         "damaged: stopped before the end of the file"},
    };
    for (const auto& [report, text] : reasons) EXPECT_EQ(reportStatusText(report), text);

    // Every field is filled so that each failure's text can pick the ones it needs; the comma
    // operator chains the assignments in one statement.
    auto load = [](SignatureLoadFailure failure) {
        SignatureLoad l;
        l.failure = failure, l.systemError = EACCES, l.records = 3, l.counted = 9, l.record = 1, l.maxRecords = 6062;
        return l;
    };
    // The record index is counted from zero: record = 1 is reported as "record 2".
    const std::pair<SignatureLoad, std::string> loads[] = {
        {load(SignatureLoadFailure::CannotOpen), "cannot open the signature definitions file s.txt: Permission denied"},
        {load(SignatureLoadFailure::CannotRead), "cannot read the signature definitions file s.txt: Permission denied"},
        {load(SignatureLoadFailure::NoWholeRecord), "the signature definitions file s.txt holds no whole record (173 bytes each)"},
        {load(SignatureLoadFailure::TooLarge),
         "the signature definitions file s.txt is too large to be one: it holds 3 records, at most 6062 are read"},
        {load(SignatureLoadFailure::CutShort),
         "the signature definitions file s.txt is cut short: its last record counts 9 records, the file holds 3"},
        {load(SignatureLoadFailure::ImpossibleRecord),
         "record 2 of the signature definitions file s.txt is not a signature definition: a signature, size field or "
         "size is out of range"},
    };
    for (const auto& [loaded, text] : loads) EXPECT_EQ(signatureLoadText("s.txt", loaded), text);
    // true marks the file as the default one, which adds "default" to the text.
    EXPECT_EQ(signatureLoadText("d.txt", load(SignatureLoadFailure::NoWholeRecord), true),
              "the default signature definitions file d.txt holds no whole record (173 bytes each)");

    // NTFS counts $MFT copies and FAT counts FAT starts; exFAT also reports cluster heap starts.
    // One gives the singular, zero gives "no".
    EXPECT_EQ(candidateCountText(FileSystemKind::Ntfs, 1, 0), "1 copy of the $MFT record found");
    EXPECT_EQ(candidateCountText(FileSystemKind::Ntfs, 3, 0), "3 copies of the $MFT record found");
    EXPECT_EQ(candidateCountText(FileSystemKind::Fat32, 0, 0), "no FAT start found");
    EXPECT_EQ(candidateCountText(FileSystemKind::Fat16, 2, 0), "2 FAT starts found");
    EXPECT_EQ(candidateCountText(FileSystemKind::ExFat, 1, 2), "1 FAT start and 2 cluster heap starts found");
}

TEST(Report, EveryWriteIsChecked) {
    // /dev/full fails every write with ENOSPC, and writeFlushAndClose returns that errno; on
    // success it returns 0.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "/dev/full is not available";
    EXPECT_EQ(writeFlushAndClose(full, "a report that finds no room"), ENOSPC);

    TempDir dir;
    int fd = ::open((dir / "r.csv").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeFlushAndClose(fd, "path\n"), 0);
    EXPECT_EQ(test::readWholeFile(dir / "r.csv"), (std::vector<std::uint8_t>{'p', 'a', 't', 'h', '\n'}));
}

// check validates the name (the bool is whether an existing file may be replaced), begin prepares
// the write without anything appearing under the name, and commit puts the text in place. A report
// destroyed without commit leaves nothing behind. A file that appears under the name after begin
// makes commit fail and is left as it is.
TEST(Report, AppearsWholeOrNotAtAllAndNeverReplacesAFileThatAppearedMeanwhile) {
    OpenedImage image = openImage(test::fixture("vdi-dynamic.vdi").string());
    ASSERT_TRUE(image.reader);
    TempDir dir;
    const std::string path = (dir / "r.csv").string();
    std::string error;

    {
        ReportFile report;
        ASSERT_TRUE(report.check(path, false, *image.reader, error)) << error;
        ASSERT_TRUE(report.begin(error)) << error;
        EXPECT_FALSE(fs::exists(path)) << "nothing under the report's name before it is complete";
    }
    EXPECT_TRUE(namesIn(dir.path()).empty()) << "a report that was not committed leaves nothing behind";

    {
        ReportFile report;
        ASSERT_TRUE(report.check(path, false, *image.reader, error));
        ASSERT_TRUE(report.begin(error));
        test::writeWholeFile(path, {'n', 'e', 'w'}); // another program took the name meanwhile
        EXPECT_FALSE(report.commit("path\n", error));
        EXPECT_NE(error.find("appeared while the files were recovered"), std::string::npos) << error;
    }
    EXPECT_EQ(test::readWholeFile(path), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.csv"});

    ::chmod(path.c_str(), 0640);
    {
        ReportFile report;
        // true allows the existing r.csv to be replaced.
        ASSERT_TRUE(report.check(path, true, *image.reader, error)) << error;
        ASSERT_TRUE(report.begin(error));
        ASSERT_TRUE(report.commit("path\n", error)) << error;
    }
    EXPECT_EQ(test::readWholeFile(path), (std::vector<std::uint8_t>{'p', 'a', 't', 'h', '\n'}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced report keeps the permissions of the file it replaces";
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"r.csv"});
}

} // namespace
} // namespace imagrex::cli
