#pragma once

#include "browse/BrowseTree.h"
#include "core/OutputFile.h"
#include "core/FileSystemView.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace imagrex {

class ProgressSink;
class UserDialogs;

// Text of the marker item that gives an unloaded folder its expand button.
inline constexpr const char* kExpandMarker = "..DUMY..";

// Puts the first level of the view under the root item, each folder that has
// children with an expand marker.
void fillFirstLevel(BrowseTree& tree, TreeItemId root, FileSystemView& view);
// Gives each first-level folder item that has children and shows none an
// expand marker (the readers insert the first level bare).
void addExpandMarkers(BrowseTree& tree, TreeItemId root, FileSystemView& view);
// Loads a folder item's children once, in the reader's order (folders with
// children get their own markers). Children of a checked folder come checked.
// False when the item is no folder or was loaded before.
bool loadChildren(BrowseTree& tree, TreeItemId item, FileSystemView& view);

// What a save of checked items writes: entries taken whole (a folder with
// everything below it), and folders gone through for some of their contents.
enum class Pick { Whole, Part };
using EntryPicks = std::unordered_map<FileSystemView::Entry, Pick>;
// The checked items of the tree below root: items showing checked whole,
// partly checked folders in part.
EntryPicks checkedEntries(const BrowseTree& tree, TreeItemId root);
// Adds an entry, whole, and the folders that lead to it from the first level, in part.
void pickEntry(EntryPicks& picks, FileSystemView::Entry entry, const std::vector<FileSystemView::Entry>& folders);

// One step of a walk over a view's entries.
struct WalkStep {
    FileSystemView::Entry entry;
    std::string path; // "/"-separated from the volume root
    int depth;        // 0 for the entries the walk starts from
};
// What to do after a step: go into the folder (nothing for a file), pass it
// by, or end the walk.
enum class WalkChoice { Enter, Skip, Stop };
// Folder nesting a damaged tree could make endless: folders deeper than this are not entered.
inline constexpr int kMaxWalkDepth = 4096;
// Walks depth first in the reader's order, without recursion: every entry of
// first (their paths below prefix), and the children of each folder visit
// enters. Every step visit answers with Enter gets its leave, once its
// children are done (at once for a file, a folder the view does not walk,
// such as NTFS ".", and a folder nested deeper than kMaxWalkDepth).
void walkEntries(FileSystemView& view, const std::vector<FileSystemView::Entry>& first, const std::string& prefix,
                 const std::function<WalkChoice(const WalkStep&)>& visit,
                 const std::function<void(const WalkStep&)>& leave = {});

// Gives the "$R" files of the recycle bin the names their "$I" partners
// remember: in its per-user folders, and on file systems other than NTFS
// also among its own files; none on ext volumes. Returns how many were renamed.
std::size_t restoreRecycleBinNames(FileSystemView& view);
// The former name a "$I" record holds (the part of the path after its last
// backslash), or nothing when the record is no "$I" record.
std::optional<std::string> formerNameOfRecycleRecord(const std::vector<std::uint8_t>& record);

// A file name safe to create: no "/" or NUL, never "." or "..", never empty,
// at most 255 bytes (cut at a character boundary, the extension kept).
std::string safeFileName(const std::string& name);
// The n-th other name for a safe name that is taken: "name (n).ext", still at
// most 255 bytes (the stem is cut, on a character boundary, so the number stays).
std::string numberedFileName(const std::string& safeName, unsigned n);

// One written (or not written) file of a save.
struct FileReport {
    std::string path;    // "/"-separated from the saved folder's volume root
    std::string savedAs; // where it was written, relative to the output folder ("" when nothing was written)
    std::int64_t size = 0;
    bool deleted = false;
    std::string sha256; // of the written file
    FileOutcome outcome = FileOutcome::Failed;
    std::string reason;
};

struct SaveSummary {
    std::uint64_t files = 0;
    std::uint64_t ok = 0, damaged = 0, failed = 0, skipped = 0;
    bool stopped = false;
    bool declined = false;   // the user said No to the question
    bool outputFull = false; // the output disk filled up; the files after that were not tried
    std::vector<FileReport> reports;
    bool allWritten() const { return failed == 0 && damaged == 0 && !stopped; }
};
// "work done" when every file was written whole and none was passed by;
// otherwise "work done: " with the counts (written, damaged, failed, skipped
// with the reasons for skipping in brackets) and whether the save was stopped
// or filled the output disk.
std::string saveOutcomeText(const SaveSummary& summary);

// The questions before a save, each followed by the number of files and
// " .do u want to continue dumping these files..?".
inline constexpr const char* kFolderCountQuestion = "number of files found inside this folder = ";
inline constexpr const char* kCheckedCountQuestion = "number of files in the checked items = ";

// How much a save hands to the reader: its files and their sizes.
struct SaveAmount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Writes folders and files of a view into a folder of the host.
class RecoveryWriter {
public:
    RecoveryWriter(FileSystemView& view, ProgressSink& progress, UserDialogs* dialogs = nullptr);

    // Files below a folder that a save would hand to the reader: the ones it
    // tries to write. Files it passes by on purpose (isWritten false) are not
    // counted; a save reports them as skipped.
    std::uint64_t countFiles(FileSystemView::Entry folder);
    std::uint64_t countFiles(const std::vector<FileSystemView::Entry>& entries, const EntryPicks* picks = nullptr);
    // The same files, with the bytes their sizes add up to.
    SaveAmount measure(const std::vector<FileSystemView::Entry>& entries, const EntryPicks* picks = nullptr);
    // Saves the children of a folder (its own name is not created) into
    // outputFolder, after asking how many files to write. pathPrefix names
    // the folder in the report ("/Documents").
    SaveSummary saveFolder(FileSystemView::Entry folder, const std::string& outputFolder, const std::string& pathPrefix);
    // Saves a list of entries (the whole volume: the first level) the same way.
    SaveSummary saveEntries(const std::vector<FileSystemView::Entry>& entries, const std::string& outputFolder,
                            const std::string& pathPrefix);
    SaveSummary saveFile(FileSystemView::Entry file, const std::string& outputFolder, const std::string& path);
    // Saves the picked entries of the whole volume, each below the folders
    // that lead to it from the first level, after asking how many files to write.
    SaveSummary saveChecked(const EntryPicks& picks, const std::string& outputFolder);

    // Whether the report gets each written file's SHA-256 (read back from the file).
    void setComputeHashes(bool compute) { m_hashes = compute; }
    // Files with more sparse zeros than this are written but not hashed.
    void setHashHoleLimit(std::uint64_t bytes) { m_hashHoleLimit = bytes; }

    // Called on the saving thread with each piece of file data as it is
    // handed to the output, for progress counted in bytes.
    std::function<void(std::uint64_t)> onBytes;
    // Called before a save of several files asks or writes anything, with
    // what it will hand to the reader.
    std::function<void(const SaveAmount&)> onMeasured;

    // The stop flag of the running save; a fresh one for each save.
    std::atomic<bool>& stopFlag() { return m_stop; }
    // Stop, pause and resume of the running save.
    Checkpoint& checkpoint() { return m_checkpoint; }

private:
    // An open folder of the output: its descriptor (-1 when it could not be
    // made, with the reason) and its path relative to the output folder.
    struct Folder {
        int fd = -1;
        std::string relative;
        std::string failure;
    };
    SaveSummary begin(const std::string& outputFolder, Folder& root);
    SaveSummary save(const std::vector<FileSystemView::Entry>& entries, const std::string& outputFolder,
                     const std::string& pathPrefix, const EntryPicks* picks, const std::string& question);
    void walk(const std::vector<FileSystemView::Entry>& entries, const Folder& root, const std::string& path,
              SaveSummary& summary, const EntryPicks* picks);
    void writeOne(FileSystemView::Entry entry, const Folder& folder, const std::string& path, SaveSummary& summary);
    Folder openSubfolder(const Folder& parent, const std::string& name, bool& created);
    void finish(SaveSummary& summary, std::uint64_t count);
    void noteWriteError(int error);

    FileSystemView& m_view;
    ProgressSink& m_progress;
    UserDialogs* m_dialogs;
    std::atomic<bool> m_stop{false};
    Checkpoint m_checkpoint{m_stop};
    bool m_hashes = true;
    std::uint64_t m_hashHoleLimit = OutputFile::kHashHoleLimit;
    bool m_outputFull = false;
    std::string m_outputFolder; // as given, without trailing "/", for the status texts
    std::uint64_t m_counter = 0;
    // The next number to try for a name already taken in a folder ("folder/name").
    std::unordered_map<std::string, unsigned> m_nextNumber;
};

// An entry found by path or id: -1 is the volume root.
struct LocatedEntry {
    FileSystemView::Entry entry = -1;
    std::string path; // "/"-separated from the volume root, "" for the root
};
// The entry with a "/"-separated path. Names are compared as the file system
// compares them (without regard to case on NTFS, FAT, exFAT, HFS+); where
// several entries have the path, a live one is taken before a deleted one,
// else the first in the reader's order.
std::optional<LocatedEntry> locatePath(FileSystemView& view, const std::string& path);
// The entry with an id, and its path.
std::optional<LocatedEntry> locateId(FileSystemView& view, const std::string& id);

// Search by a Perl-compatible regular expression, found anywhere in the name,
// without regard to case for all of Unicode.
struct SearchHit {
    FileSystemView::Entry entry;
    std::string path;                            // "/"-separated from the volume root
    std::vector<FileSystemView::Entry> folders; // the folders of the path, from the first level
};
struct SearchOutcome {
    bool patternAccepted = true;
    bool stopped = false; // a stop request ended it early
    std::vector<SearchHit> hits;
};
inline constexpr const char* kPatternRefused =
    "such characters are not allowed for search.Try again with different pattern.";
// Each hit is handed to onHit (when given) as it is found. A stop request
// (the view's checkpoint) ends the search; the flag is cleared afterwards.
SearchOutcome searchFiles(FileSystemView& view, const std::string& pattern, ProgressSink& progress,
                          const std::function<void(const SearchHit&)>& onHit = {});

} // namespace imagrex
