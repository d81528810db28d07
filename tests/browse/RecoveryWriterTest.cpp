/*
 * Tests for the operations built on a FileSystemView: RecoveryWriter saving entries to an output
 * folder, path and id lookup, the deleted-branch scan, walks bounded by kMaxWalkDepth, pattern
 * search, restoring recycle-bin names, and filling a BrowseTree from a view. FakeView keeps a file
 * system in memory, and its knobs (outcome, hole, ownChild and the stop hooks) bring about
 * failures, sparse tails, loops and Stop presses at chosen moments. Answers records every dialog
 * text and answers questions with its yes field, while Statuses keeps each status line so a test
 * can read the last one. Each test makes its own view and TempDir.
 */
#include "TestSupport.h"

#include "browse/BrowseOperations.h"
#include "core/ProgressSink.h"
#include "core/Sha256.h"
#include "core/UserDialogs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// Checks byte structure only: the lead byte sets the length (below 0x80 one byte, 110xxxxx two,
// 1110xxxx three, 11110xxx four), and each following byte must be 10xxxxxx. Example: "é" is 0xC3
// 0xA9; 0xC3 >> 5 == 6 gives two bytes, and 0xA9 & 0xC0 == 0x80.
bool utf8Valid(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A stray continuation byte as lead, or a sequence cut off by the end of the text, fails.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A file system held in memory: entry 0 is unused, children by parent.
class FakeView final : public FileSystemView {
public:
    struct Node {
        std::string name;
        bool folder = false;
        // -1 is the top level; children(-1) is what topLevel returns.
        Entry parent = -1;
        std::string content;
        bool deleted = false;
        FileOutcome outcome = FileOutcome::Ok; // what the reader says of the data it gave
        std::optional<UnixTime> modified;
        std::uint64_t hole = 0; // sparse zeros after the content
    };
    // Appends and returns the new index; entry 0 is taken by the unused node, so the first add
    // returns 1.
    Entry add(Entry parent, std::string name, bool folder, std::string content = {}) {
        Node node;
        node.name = std::move(name);
        node.folder = folder;
        node.parent = parent;
        node.content = std::move(content);
        nodes.push_back(std::move(node));
        return static_cast<Entry>(nodes.size() - 1);
    }
    bool readStructures() override { return true; }
    std::vector<Entry> topLevel() const override { return children(-1); }
    std::vector<Entry> children(Entry e) const override {
        std::vector<Entry> list;
        // Starts at 1 to skip the unused node; the list comes out in the order the entries were
        // added.
        for (std::size_t i = 1; i < nodes.size(); ++i)
            if (nodes[i].parent == e) list.push_back(static_cast<Entry>(i));
        if (e >= 0 && e == ownChild) list.push_back(e); // a damaged tree: a folder inside itself
        return list;
    }
    bool isFolder(Entry e) const override { return nodes[std::size_t(e)].folder; }
    bool hasChildren(Entry e) const override { return !children(e).empty(); }
    bool isMarkedDeleted(Entry e) const override { return nodes[std::size_t(e)].deleted; }
    std::string name(Entry e) const override { return nodes[std::size_t(e)].name; }
    void rename(Entry e, const std::string& n) override { nodes[std::size_t(e)].name = n; }
    bool isWrittenFile(Entry e) const override { return !isFolder(e); }
    // "." is not walked and "$BadClus" not written, which is what the counting test relies on.
    bool isWalked(Entry e) const override { return name(e) != "."; }
    bool isWritten(Entry e) const override { return name(e) != "$BadClus"; }
    std::int64_t size(Entry e) const override { return static_cast<std::int64_t>(nodes[std::size_t(e)].content.size()); }
    EntryListTexts texts(Entry) override { return {}; }
    std::string id(Entry e) const override { return std::to_string(e); }
    FileWriteResult writeData(Entry e, const ByteWriter& write) override {
        // saves counts writeData calls; on the stopAfter-th call the writer's stop flag is set
        // before any byte of that file goes out.
        if (stopAfter && ++saves >= stopAfter && stopTarget) *stopTarget = true;
        const Node& node = nodes[std::size_t(e)];
        // The content goes in two pieces, so a failure can come half-way.
        std::size_t half = node.content.size() / 2;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(node.content.data());
        // Only half the content is out when the writer's callback refuses it, and the result says
        // so.
        if (!write(bytes, half)) return {FileOutcome::Failed, "the output file could not be written", half};
        if (stopBetweenPieces) *stopBetweenPieces = true;
        // A Failed node still gives its first half before reporting the read failure, so the
        // writer has a partial file to clean up.
        if (node.outcome == FileOutcome::Failed) return {FileOutcome::Failed, "the disk image could not be read", half};
        if (!write(bytes + half, node.content.size() - half))
            return {FileOutcome::Failed, "the output file could not be written", half};
        // A null pointer with a length asks for that many zero bytes after the content; the
        // sparse-file test depends on this.
        if (node.hole && !write(nullptr, node.hole)) return {FileOutcome::Failed, "the output file could not be written", half};
        // The size reported is the content alone, without the hole.
        return {node.outcome, node.outcome == FileOutcome::Damaged ? "a cluster was unreadable" : "", node.content.size()};
    }
    EntryInstants instants(Entry e) const override { return {std::nullopt, nodes[std::size_t(e)].modified}; }
    bool namesIgnoreCase() const override { return ignoreCase; }
    std::optional<std::vector<std::uint8_t>> read(Entry e, std::size_t limit) override {
        const std::string& c = nodes[std::size_t(e)].content;
        if (c.size() > limit) return std::nullopt;
        return std::vector<std::uint8_t>(c.begin(), c.end());
    }
    Checkpoint& checkpoint() override { return stopGate; }
    std::optional<FileSystemKind> kind() const override { return FileSystemKind::Ntfs; }

    // Starts with one default node so real entries are numbered from 1.
    std::vector<Node> nodes = {Node{}};
    bool ignoreCase = true;
    // -1 turns the loop off; a folder's entry number makes that folder its own child.
    Entry ownChild = -1;
    std::atomic<bool> stop{false};
    // Declared after stop, so stop is already built when the gate is set up with it.
    Checkpoint stopGate{stop};
    // stopAfter 0 turns the Stop-on-a-count hook off.
    int stopAfter = 0, saves = 0;
    std::atomic<bool>* stopTarget = nullptr; // the flag a user's Stop sets
    std::atomic<bool>* stopBetweenPieces = nullptr; // set after a file's first piece
};

class Answers final : public UserDialogs {
public:
    void showMessage(const std::string& text, MessageIcon) override { messages.push_back(text); }
    bool askYesNo(const std::string& text, MessageIcon) override {
        questions.push_back(text);
        // Every question is recorded, then answered with the same yes value.
        return yes;
    }
    std::string chooseFolder(const std::string&) override { return {}; }
    std::string chooseFile(const std::string&, const std::string&) override { return {}; }
    void openUrl(const std::string&) override {}
    void endApplication(int) override {}
    std::vector<std::string> messages, questions;
    bool yes = true;
};

class Statuses final : public ProgressSink {
public:
    // Only the high end of the range is kept.
    void setRange(std::int64_t, std::int64_t high) override { range = high; }
    void setPos(std::int64_t) override {}
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    std::int64_t range = -1;
    std::vector<std::string> statuses;
};

TEST(RecoveryWriter, HostileNamesLandInsideTheOutputFolderAndNothingIsOverwritten) {
    FakeView view;
    auto docs = view.add(-1, "Docs", true);
    view.add(docs, "a/b.txt", false, "slash");
    view.add(docs, "..", false, "dots");
    view.add(docs, ".", false, "dot");
    view.add(docs, std::string("nul\0name", 8), false, "nul");
    view.add(docs, std::string(300, 'x') + ".txt", false, "long");
    view.add(docs, "same.txt", false, "first");
    view.add(docs, "same.txt", false, "second");
    // A top-level folder named ".." with a file inside, and below it a file with an empty name.
    auto up = view.add(-1, "..", true);
    view.add(up, "escape.txt", false, "up");
    view.add(-1, "", false, "empty name");

    TempDir dir;
    fs::create_directory(dir / "out");
    // This file sits in out itself while both same.txt entries go under Docs; its content "old"
    // must still be found once afterwards.
    writeWholeFile(dir / "out" / "same.txt", {'o', 'l', 'd'}); // already there: kept
    Statuses progress;
    Answers answers;
    RecoveryWriter writer(view, progress, &answers);
    SaveSummary summary = writer.saveEntries(view.topLevel(), (dir / "out").string(), "");
    // Nine files: seven under Docs, escape.txt and the nameless one.
    EXPECT_EQ(summary.files, 9u);
    EXPECT_EQ(summary.ok, 9u) << "every file is written somewhere";
    ASSERT_EQ(answers.questions.size(), 1u);
    // A single question carries the count before any file is written.
    EXPECT_EQ(answers.questions[0], "number of files found inside this folder = 9 .do u want to continue dumping these files..?");
    EXPECT_EQ(progress.statuses.back(), "work done");

    // Everything is inside the output folder, nothing outside it changed.
    std::multiset<std::string> contents;
    // Every path under dir must begin with "out", and no file name may exceed 255 bytes.
    for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
        std::string rel = fs::relative(item.path(), dir.path()).string();
        EXPECT_EQ(rel.rfind("out", 0), 0u) << rel;
        EXPECT_LE(item.path().filename().string().size(), 255u);
        if (item.is_regular_file()) {
            auto bytes = readWholeFile(item.path());
            contents.insert(std::string(bytes.begin(), bytes.end()));
        }
    }
    // Ten contents, each found once: the nine saved files and the "old" that was already there, so
    // nothing was overwritten.
    for (const char* c : {"slash", "dots", "dot", "nul", "long", "first", "second", "up", "empty name", "old"})
        EXPECT_EQ(contents.count(c), 1u) << c;
    EXPECT_TRUE(fs::exists(dir / "out" / "Docs" / "same (1).txt"));
    // Which of the two same.txt entries keeps the plain name is left open; only the numbered names
    // are checked.
    EXPECT_TRUE(fs::exists(dir / "out" / "Docs" / "same (2).txt") || fs::exists(dir / "out" / "Docs" / "same.txt"));
}

TEST(RecoveryWriter, CountsAsksStopsAndReportsWhatItDid) {
    FakeView view;
    auto a = view.add(-1, "A", true);
    view.add(a, "$BadClus", false, "bad");
    for (int i = 0; i < 5; ++i) view.add(a, "f" + std::to_string(i), false, "x");
    auto sub = view.add(a, "Sub", true);
    view.add(sub, "g", false, "y");
    view.add(a, ".", true);
    TempDir dir;
    Statuses progress;
    Answers answers;
    RecoveryWriter writer(view, progress, &answers);
    // Six: f0 to f4 and Sub's g; $BadClus is not written and the folder "." is not walked.
    EXPECT_EQ(writer.countFiles(a), 6u) << "$BadClus is not written, the folder \".\" is not walked";

    // A No to the question ends the save before anything is made.
    answers.yes = false;
    SaveSummary declined = writer.saveFolder(a, dir.path().string(), "/A");
    EXPECT_TRUE(declined.declined);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    answers.yes = true;
    view.stopAfter = 3;
    // The stop flag goes up on the third writeData call.
    view.stopTarget = &writer.stopFlag();
    SaveSummary stopped = writer.saveFolder(a, dir.path().string(), "/A");
    EXPECT_TRUE(stopped.stopped);
    EXPECT_NE(progress.statuses.back(), "work done");
    // $BadClus was added first, so it is the first report and counts as skipped even though the
    // save stopped.
    EXPECT_EQ(stopped.skipped, 1u);
    EXPECT_EQ(stopped.reports.front().path, "/A/$BadClus");

    // A fresh stop flag for the next save.
    view.stopAfter = 0;
    TempDir again;
    // saveFolder writes a's contents straight into the target; "/A" only starts the report paths.
    SaveSummary full = writer.saveFolder(a, again.path().string(), "/A");
    EXPECT_FALSE(full.stopped);
    EXPECT_EQ(full.ok, 6u);
    EXPECT_EQ(full.skipped, 1u);
    // The last status gives the counts and each skip reason.
    EXPECT_EQ(progress.statuses.back(),
              "work done: 6 written, 0 damaged, 0 failed, 1 skipped (not written: a file-system metadata file)");
    EXPECT_TRUE(fs::exists(again / "Sub" / "g"));
    // Each file's status line is "saving File  " with two spaces, then its full output path.
    EXPECT_NE(std::find(progress.statuses.begin(), progress.statuses.end(), "saving File  " + (again / "Sub" / "g").string()),
              progress.statuses.end())
        << "the status names the file where it is written";
    EXPECT_FALSE(fs::exists(again / "A")) << "the folder's own name is not created";
}

// A stop that comes while a file is being written ends that file at its
// next piece: what was written stays, reported as stopped, and no later
// file is begun.
TEST(RecoveryWriter, AStopReachesAFileBetweenItsPieces) {
    FakeView view;
    view.add(-1, "large.bin", false, "abcdefgh");
    view.add(-1, "later.bin", false, "later");
    TempDir dir;
    Statuses progress;
    RecoveryWriter writer(view, progress);
    // Stop comes after "abcd", the first half of large.bin.
    view.stopBetweenPieces = &writer.stopFlag();
    SaveSummary summary = writer.saveEntries(view.topLevel(), dir.path().string(), "");
    EXPECT_TRUE(summary.stopped);
    ASSERT_EQ(summary.reports.size(), 1u);
    const FileReport& report = summary.reports.front();
    // The cut file is kept, reported Damaged with kStoppedBeforeTheEnd, and later.bin never
    // appears.
    EXPECT_EQ(report.outcome, FileOutcome::Damaged);
    EXPECT_EQ(report.reason, kStoppedBeforeTheEnd);
    EXPECT_EQ(report.savedAs, "large.bin");
    EXPECT_EQ(readWholeFile(dir / "large.bin"), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"large.bin"});
    EXPECT_EQ(summary.damaged, 1u);
}

TEST(RecoveryWriter, LongCollidingNamesGetNumberedNamesThatKeepTheirNumber) {
    // Three names of over 255 bytes that share their first 255 bytes: the
    // numbered names must differ after the cut, and the save must end.
    FakeView view;
    std::string stem(400, 'n');
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é"; // two bytes a character: cuts must fall between characters
    // Each file's content is the last five bytes of its name.
    for (const std::string& name : {stem + "-one.txt", stem + "-two.txt", stem + "-three.txt", accented + "a", accented + "b"})
        view.add(-1, name, false, name.substr(name.size() - 5));
    TempDir dir;
    Statuses progress;
    RecoveryWriter writer(view, progress);
    SaveSummary summary = writer.saveEntries(view.topLevel(), dir.path().string(), "");
    EXPECT_EQ(summary.ok, 5u);
    std::set<std::string> saved;
    for (const FileReport& r : summary.reports) {
        EXPECT_LE(r.savedAs.size(), 255u);
        EXPECT_TRUE(fs::exists(dir / r.savedAs)) << r.savedAs;
        saved.insert(r.savedAs);
    }
    EXPECT_EQ(saved.size(), 5u);
    // The first name keeps its extension and loses bytes from the stem: 251 + 4 = 255.
    EXPECT_TRUE(saved.count(std::string(251, 'n') + ".txt"));
    // A numbered name is cut further so the number fits: 247 + " (1)" (4 bytes) + ".txt" (4 bytes)
    // = 255.
    EXPECT_TRUE(saved.count(std::string(247, 'n') + " (1).txt"));
    EXPECT_TRUE(saved.count(std::string(247, 'n') + " (2).txt"));
    // The accented names are cut to 255 bytes or less, and no cut may split the two bytes of an
    // "é".
    for (const std::string& name : saved) EXPECT_EQ(utf8Valid(name), true) << name;

    // Numbered names stay within 255 bytes, whole characters only, and never loop.
    EXPECT_EQ(numberedFileName("a.txt", 3), "a (3).txt");
    EXPECT_EQ(numberedFileName(".hidden", 1), ".hidden (1)");
    // 255 bytes + " (12)" would be 260, so the stem is cut to 250 to keep the whole at 255.
    EXPECT_EQ(numberedFileName(std::string(255, 'x'), 12), std::string(250, 'x') + " (12)");
}

TEST(RecoveryWriter, NothingIsWrittenThroughASymbolicLinkInTheOutputFolder) {
    FakeView view;
    auto docs = view.add(-1, "Docs", true);
    view.add(docs, "a.txt", false, "inside");
    view.add(-1, "note.txt", false, "note");
    TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "elsewhere");
    // out/Docs is a link to elsewhere and out/note.txt a dangling link; both count as taken names.
    fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "Docs");
    fs::create_symlink(dir / "elsewhere" / "target.txt", dir / "out" / "note.txt"); // a dangling link
    Statuses progress;
    RecoveryWriter writer(view, progress);
    SaveSummary summary = writer.saveEntries(view.topLevel(), (dir / "out").string(), "");
    EXPECT_EQ(summary.ok, 2u);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "nothing went through the links";
    EXPECT_EQ(readWholeFile(dir / "out" / "Docs (1)" / "a.txt"), std::vector<std::uint8_t>({'i', 'n', 's', 'i', 'd', 'e'}));
    EXPECT_TRUE(fs::exists(dir / "out" / "note (1).txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "out" / "Docs")) << "the links are left as they were";
    ASSERT_EQ(summary.reports.size(), 2u);
    // savedAs is relative to the output folder and shows the numbered names used instead of the
    // links.
    EXPECT_EQ(summary.reports[0].savedAs, "Docs (1)/a.txt");
    EXPECT_EQ(summary.reports[1].savedAs, "note (1).txt");
}

TEST(RecoveryWriter, FailedFilesAreRemovedAndReportedAndDamagedOnesKept) {
    FakeView view;
    auto a = view.add(-1, "unreadable.bin", false, "half of it");
    view.nodes[std::size_t(a)].outcome = FileOutcome::Failed;
    auto b = view.add(-1, "damaged.bin", false, "zeros inside");
    view.nodes[std::size_t(b)].outcome = FileOutcome::Damaged;
    auto folder = view.add(-1, "Dated", true);
    // Seconds and nanoseconds, read back below through st_mtim.
    view.nodes[std::size_t(folder)].modified = UnixTime{1500000000, 250000000};
    auto dated = view.add(folder, "dated.txt", false, "x");
    view.nodes[std::size_t(dated)].modified = UnixTime{1600000000, 123456700};
    TempDir dir;
    Statuses progress;
    RecoveryWriter writer(view, progress);
    // With hashes on, each written file's report gets its SHA-256.
    writer.setComputeHashes(true);
    SaveSummary summary = writer.saveEntries(view.topLevel(), dir.path().string(), "");
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.damaged, 1u);
    EXPECT_EQ(summary.ok, 1u);
    // The failed file's partial data is removed, so its report has no saved name and no hash.
    EXPECT_FALSE(fs::exists(dir / "unreadable.bin")) << "no partial file under the real name";
    EXPECT_EQ(summary.reports[0].savedAs, "");
    EXPECT_EQ(summary.reports[0].sha256, "");
    EXPECT_TRUE(fs::exists(dir / "damaged.bin"));
    EXPECT_EQ(summary.reports[1].savedAs, "damaged.bin");
    // The damaged file is kept and hashed as it was written.
    EXPECT_EQ(summary.reports[1].sha256, sha256OfFile((dir / "damaged.bin").string()));
    // Sub-second times, and a folder's own time once its contents are written.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Dated" / "dated.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    ASSERT_EQ(::stat((dir / "Dated").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
}

TEST(RecoveryWriter, AFullOutputDiskEndsTheSaveQuicklyAndLeavesNoPartialFile) {
    TempDir dir;
    fs::path mount = dir / "small";
    fs::create_directory(mount);
    // Only root can mount a 64 KiB tmpfs; anyone else skips this test.
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=64k tmpfs '" + mount.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    // Unmounts on the way out, even when an ASSERT leaves the test early.
    struct Unmount {
        fs::path path;
        ~Unmount() { std::system(("umount '" + path.string() + "'").c_str()); }
    } unmount{mount};
    FakeView view;
    auto folder = view.add(-1, "Big", true);
    // 40 KiB fits in 64 KiB; a second 40 KiB does not.
    view.add(folder, "first.bin", false, std::string(40 * 1024, 'a'));
    view.add(folder, "second.bin", false, std::string(40 * 1024, 'b'));
    for (int i = 0; i < 50; ++i) view.add(folder, "more" + std::to_string(i) + ".bin", false, std::string(4096, 'c'));
    Statuses progress;
    RecoveryWriter writer(view, progress);
    SaveSummary summary = writer.saveEntries(view.topLevel(), mount.string(), "");
    EXPECT_TRUE(summary.outputFull);
    EXPECT_EQ(summary.ok, 1u);
    // 51 failed: second.bin, which ran out of space, and the 50 later files, which are not begun.
    EXPECT_EQ(summary.failed, 51u);
    EXPECT_EQ(summary.reports[0].savedAs, "Big/first.bin");
    EXPECT_EQ(summary.reports[1].savedAs, "");
    // The first failure's reason carries the system text for ENOSPC; every later one gets the
    // fixed reason below.
    EXPECT_NE(summary.reports[1].reason.find(std::strerror(ENOSPC)), std::string::npos) << summary.reports[1].reason;
    EXPECT_EQ(summary.reports[2].reason, "not written: the output disk is full");
    EXPECT_FALSE(fs::exists(mount / "Big" / "second.bin"));
    EXPECT_NE(progress.statuses.back().find("the output disk is full"), std::string::npos);
}

TEST(RecoveryWriter, AFileOfHugeSparseRangesIsWrittenButNotHashedPastTheLimit) {
    FakeView view;
    auto small = view.add(-1, "small-hole.bin", false, "head");
    // 512 KiB of hole, under the 1 MiB limit set below.
    view.nodes[std::size_t(small)].hole = 512 * 1024;
    auto big = view.add(-1, "big-hole.bin", false, "head");
    // 2 MiB of hole, over the limit.
    view.nodes[std::size_t(big)].hole = 2u << 20;
    TempDir dir;
    Statuses progress;
    RecoveryWriter writer(view, progress);
    writer.setComputeHashes(true);
    writer.setHashHoleLimit(1u << 20);
    SaveSummary summary = writer.saveEntries(view.topLevel(), dir.path().string(), "");
    ASSERT_EQ(summary.ok, 2u);
    EXPECT_EQ(summary.reports[0].sha256, sha256OfFile((dir / "small-hole.bin").string()));
    // 4 bytes of "head" + 2 MiB = 2097156 bytes on disk.
    EXPECT_EQ(fs::file_size(dir / "big-hole.bin"), 4u + (2u << 20)) << "the file is written whole";
    // Past the limit the file gets no hash, and its reason says why.
    EXPECT_EQ(summary.reports[1].sha256, "");
    EXPECT_NE(summary.reports[1].reason.find("not hashed"), std::string::npos);
}

TEST(BrowsePaths, PathsFollowTheFileSystemsCaseRuleAndPreferLiveEntries) {
    FakeView view;
    auto docs = view.add(-1, "Docs", true);
    auto oldCv = view.add(docs, "Résumé.txt", false, "old");
    view.nodes[std::size_t(oldCv)].deleted = true;
    auto cv = view.add(docs, "Résumé.txt", false, "new");
    auto deletedDir = view.add(-1, "Data", true);
    view.nodes[std::size_t(deletedDir)].deleted = true;
    view.add(deletedDir, "only-in-deleted.txt", false);
    auto liveDir = view.add(-1, "data", true);
    auto inLive = view.add(liveDir, "x.txt", false);

    // With names compared ignoring case, "RÉSUMÉ" matches "Résumé" beyond ASCII; the path returned
    // uses the stored spelling.
    auto at = locatePath(view, "/DOCS/RÉSUMÉ.TXT");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->entry, cv) << "the live one of two equal paths";
    EXPECT_EQ(at->path, "/Docs/Résumé.txt");
    // "Data" (deleted) and "data" (live) both match; the live folder is searched first and the
    // deleted one only when that finds nothing.
    ASSERT_TRUE(locatePath(view, "/data/x.txt"));
    EXPECT_EQ(locatePath(view, "/DATA/x.txt")->entry, inLive) << "the live folder is tried first";
    EXPECT_TRUE(locatePath(view, "/data/only-in-deleted.txt")) << "and the deleted one after it";
    // "/" resolves to entry -1, the top level.
    EXPECT_EQ(locatePath(view, "/")->entry, -1);
    EXPECT_FALSE(locatePath(view, "/Docs/missing.txt"));

    view.ignoreCase = false; // ext compares names byte for byte
    EXPECT_FALSE(locatePath(view, "/DOCS/Résumé.txt"));
    // With case kept, "/Data" reaches only the deleted folder, and its path is found there.
    EXPECT_EQ(locatePath(view, "/Data/only-in-deleted.txt")->path, "/Data/only-in-deleted.txt");
    // locateId takes the view's id text, which FakeView gives as the entry number.
    EXPECT_EQ(locateId(view, std::to_string(inLive))->path, "/data/x.txt");
    EXPECT_FALSE(locateId(view, "999"));
}

TEST(DeletedBranches, WhatOnlyADeletedFolderReachesIsDeletedInTheListAndTheReport) {
    FakeView view;
    auto live = view.add(-1, "Docs", true);
    auto liveFile = view.add(live, "a.txt", false, "a");
    auto gone = view.add(-1, "Old", true);
    view.nodes[std::size_t(gone)].deleted = true;
    auto keptMark = view.add(gone, "b.txt", false, "b"); // still marked in use
    auto sub = view.add(gone, "Sub", true);
    auto deep = view.add(sub, "c.txt", false, "c");
    // scan, from FileSystemView, marks as deleted every entry reached only through a deleted
    // folder; isMarkedDeleted stays the view's own flag.
    ASSERT_TRUE(view.scan());

    EXPECT_FALSE(view.isDeleted(live));
    EXPECT_FALSE(view.isDeleted(liveFile));
    for (auto e : {gone, keptMark, sub, deep}) EXPECT_TRUE(view.isDeleted(e)) << view.name(e);
    EXPECT_FALSE(view.isMarkedDeleted(keptMark)) << "the reader's own mark stays as it was";

    TempDir dir;
    Statuses progress;
    RecoveryWriter writer(view, progress);
    SaveSummary saved = writer.saveEntries(view.topLevel(), dir.path().string(), "");
    std::map<std::string, bool> deletedByPath;
    // Each report's deleted flag, keyed by its path.
    for (const auto& row : saved.reports) deletedByPath[row.path] = row.deleted;
    EXPECT_FALSE(deletedByPath.at("/Docs/a.txt"));
    EXPECT_TRUE(deletedByPath.at("/Old/b.txt"));
    EXPECT_TRUE(deletedByPath.at("/Old/Sub/c.txt"));

    // A damaged folder inside itself: the scan ends and marks nothing.
    FakeView looped;
    auto loop = looped.add(-1, "Loop", true);
    // Loop is listed among its own children.
    looped.ownChild = loop;
    auto inLoop = looped.add(loop, "d.txt", false, "d");
    ASSERT_TRUE(looped.scan());
    EXPECT_FALSE(looped.isDeleted(loop));
    EXPECT_FALSE(looped.isDeleted(inLoop));
}

TEST(BrowseWalk, AFolderInsideItselfEndsAtTheDepthLimitForEveryWalk) {
    FakeView view;
    auto loop = view.add(-1, "Loop", true);
    view.add(loop, "inside.txt", false, "x");
    view.ownChild = loop;
    int deepest = 0;
    std::size_t visited = 0;
    // Every folder is entered. Loop is visited at depth 0, and each deeper level up to
    // kMaxWalkDepth adds inside.txt and Loop again, giving 2 × kMaxWalkDepth + 1 steps.
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        deepest = std::max(deepest, step.depth);
        ++visited;
        return WalkChoice::Enter;
    });
    EXPECT_EQ(deepest, kMaxWalkDepth);
    EXPECT_EQ(visited, 2u * kMaxWalkDepth + 1);
    Statuses progress;
    EXPECT_EQ(searchFiles(view, "inside", progress).hits.size(), std::size_t(kMaxWalkDepth) + 1) << "it starts one level down";
    RecoveryWriter writer(view, progress);
    // One inside.txt per level below the top: kMaxWalkDepth files.
    EXPECT_EQ(writer.countFiles(view.topLevel()), std::uint64_t(kMaxWalkDepth));
    EXPECT_FALSE(locateId(view, "999"));
}

TEST(FileSearch, PatternsMatchAnywhereInTheNameIgnoringCase) {
    FakeView view;
    auto docs = view.add(-1, "Docs", true);
    view.add(docs, "report.pdf", false);
    view.add(docs, "pdfs.txt", false);
    auto pics = view.add(docs, "Pics", true);
    view.add(pics, "a.JPG", false);
    view.add(pics, "b.png", false);
    view.add(pics, "xjpg", false);
    view.add(docs, "résumé.txt", false);
    view.add(docs, "ÆØÅ RÉSUMÉ.doc", false);
    // 5000 'a's followed by "!", for the pattern "(a+)+$", which backtracks without end on it.
    view.add(docs, std::string(5000, 'a') + "!", false);
    view.add(-1, "Empty pdf folder", true);
    view.add(-1, "top.pdf", false);
    struct Case {
        const char* pattern;
        std::vector<std::string> paths;
    } cases[] = {
        {"PDF", {"/Docs/report.pdf", "/Docs/pdfs.txt", "/Empty pdf folder", "/top.pdf"}},
        {"jpg|png", {"/Docs/Pics/a.JPG", "/Docs/Pics/b.png", "/Docs/Pics/xjpg"}},
        {".jpg", {"/Docs/Pics/a.JPG", "/Docs/Pics/xjpg"}},
        {"\\.jpg$", {"/Docs/Pics/a.JPG"}},
        {"", {}},
        {"RÉSUMÉ", {"/Docs/résumé.txt", "/Docs/ÆØÅ RÉSUMÉ.doc"}},
        {"æøå", {"/Docs/ÆØÅ RÉSUMÉ.doc"}},
        {"^\\w+\\.txt$", {"/Docs/pdfs.txt", "/Docs/résumé.txt"}},
        {"(a+)+$", {}}, // backtracks without end on the long name: that name is simply no hit
    };
    for (const Case& c : cases) {
        Statuses progress;
        SearchOutcome found = searchFiles(view, c.pattern, progress);
        EXPECT_TRUE(found.patternAccepted) << c.pattern;
        std::vector<std::string> paths;
        for (const SearchHit& hit : found.hits) paths.push_back(hit.path);
        EXPECT_EQ(paths, c.paths) << c.pattern;
        EXPECT_EQ(progress.statuses.back(), "Searching Finished") << c.pattern;
        // For the three-hit cases the line before the last counts the hits.
        if (c.paths.size() == 3) {
            EXPECT_EQ(progress.statuses[progress.statuses.size() - 2], "searched file 3");
        }
    }
    Statuses progress;
    // "*.jpg" is no valid regular expression: the search refuses it and returns no hits.
    SearchOutcome refused = searchFiles(view, "*.jpg", progress);
    EXPECT_FALSE(refused.patternAccepted);
    EXPECT_TRUE(refused.hits.empty());
}

TEST(RecycleBin, FormerNamesOfBothRecordVersions) {
    // Builds a record: 24 header bytes with the version in byte 0; version 2 adds a 4-byte
    // little-endian count of UTF-16 units including the terminator; then the path in UTF-16LE with
    // two zero bytes; version 1 is padded to 544 bytes. Example: u"C:\\x.txt" is 8 units, so its
    // count is 9.
    auto record = [](std::uint64_t version, const std::u16string& path) {
        std::vector<std::uint8_t> bytes(24, 0);
        bytes[0] = static_cast<std::uint8_t>(version);
        if (version == 2) {
            std::uint32_t units = static_cast<std::uint32_t>(path.size() + 1);
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(units >> (8 * i)));
        }
        for (char16_t c : path) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        bytes.push_back(0), bytes.push_back(0);
        if (version == 1) bytes.resize(544, 0);
        return bytes;
    };
    // The former name is what follows the last backslash, or the whole path when there is none.
    EXPECT_EQ(formerNameOfRecycleRecord(record(2, u"C:\\Users\\Ann\\budget.txt")), std::string("budget.txt"));
    EXPECT_EQ(formerNameOfRecycleRecord(record(1, u"C:\\Old\\Plan é.docx")), std::string("Plan é.docx"));
    EXPECT_EQ(formerNameOfRecycleRecord(record(1, u"nobackslash.txt")), std::string("nobackslash.txt"));
    // Version 7 gives no name, and so do three bytes, which are too short for any record.
    EXPECT_FALSE(formerNameOfRecycleRecord(record(7, u"C:\\x.txt")));
    EXPECT_FALSE(formerNameOfRecycleRecord({1, 2, 3}));

    FakeView view;
    auto bin = view.add(-1, "$RECYCLE.BIN", true);
    auto user = view.add(bin, "S-1-5-21-1", true);
    auto i1 = record(2, u"C:\\a\\budget.txt");
    // Matched by the text after the prefix: $IABC.txt belongs to $RABC.txt.
    view.add(user, "$IABC.txt", false, std::string(i1.begin(), i1.end()));
    auto r1 = view.add(user, "$RABC.txt", false, "content");
    auto r1Stream = view.add(user, "$RABC.txt:Zone.Identifier", false, "zone");
    auto orphanR = view.add(user, "$RZZZ.txt", false, "no partner");
    std::string big(2048, 'x');
    view.add(user, "$IBIG.txt", false, big);
    auto rBig = view.add(user, "$RBIG.txt", false, "big partner");
    auto lower = view.add(-1, "$Recycle.Bin", true);
    auto lowerUser = view.add(lower, "S-1", true);
    view.add(lowerUser, "$IQ.txt", false, std::string(i1.begin(), i1.end()));
    auto lowerR = view.add(lowerUser, "$RQ.txt", false, "x");
    EXPECT_EQ(restoreRecycleBinNames(view), 1u);
    EXPECT_EQ(view.name(r1), "budget.txt");
    EXPECT_EQ(view.name(r1Stream), "budget.txt:Zone.Identifier") << "its streams follow the file's name";
    EXPECT_EQ(view.name(orphanR), "$RZZZ.txt");
    EXPECT_EQ(view.name(rBig), "$RBIG.txt") << "a $I record of 2048 bytes is not read";
    EXPECT_EQ(view.name(lowerR), "$RQ.txt") << "the folder name is compared with its case";
}

TEST(BrowseTreeLoading, ChildrenLoadOnceBehindTheirMarker) {
    FakeView view;
    auto docs = view.add(-1, "Docs", true);
    auto sub = view.add(docs, "Sub", true);
    view.add(sub, "deep.txt", false);
    view.add(docs, "a.txt", false);
    view.add(-1, "Empty", true);
    BrowseTree tree;
    TreeItemId root = tree.insertItem(0, "ROOT", true, -1, false);
    // Adds the top-level entries, with a marker under each folder that has children.
    fillFirstLevel(tree, root, view);
    const auto top = tree.children(root);
    ASSERT_EQ(top.size(), 2u);
    ASSERT_EQ(tree.children(top[0]).size(), 1u);
    EXPECT_EQ(tree.item(tree.children(top[0])[0])->text, "..DUMY..");
    EXPECT_TRUE(tree.children(top[1]).empty()) << "no marker for a folder without children";
    // loadChildren swaps the marker for the folder's real children and returns true only the first
    // time.
    EXPECT_TRUE(loadChildren(tree, top[0], view));
    EXPECT_FALSE(loadChildren(tree, top[0], view)) << "loaded once";
    const auto kids = tree.children(top[0]);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(tree.item(kids[0])->text, "Sub");
    EXPECT_EQ(tree.item(tree.children(kids[0])[0])->text, "..DUMY..");
    EXPECT_EQ(tree.item(kids[1])->text, "a.txt");

    // A folder checked before it is opened hands its check to the children it gets.
    TreeItemId subItem = kids[0];
    // Sub is checked before it is opened, so the child it gets arrives checked; Docs stays partly
    // checked because a.txt is not.
    ASSERT_TRUE(tree.setCheck(subItem, true));
    EXPECT_TRUE(loadChildren(tree, subItem, view));
    ASSERT_EQ(tree.children(subItem).size(), 1u);
    EXPECT_TRUE(tree.isChecked(tree.children(subItem)[0]));
    EXPECT_EQ(tree.checkState(subItem), CheckState::Checked);
    EXPECT_EQ(tree.checkState(top[0]), CheckState::PartlyChecked);
}

} // namespace
} // namespace imagrex::test
