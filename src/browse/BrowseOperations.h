#pragma once

#include "browse/BrowseTree.h"
#include "browse/FileSystemView.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace imagrex {

class ProgressSink;
class UserDialogs;

// Text of the marker item that gives an unloaded folder its expand button.
inline constexpr const char* kExpandMarker = "..DUMY..";

// Puts the first level of the view under the root item, each folder that has
// children with an expand marker.
void fillFirstLevel(BrowseTree& tree, TreeItemId root, FileSystemView& view);
// Loads a folder item's children once, in the reader's order (folders with
// children get their own markers). False when the item is no folder or was loaded before.
bool loadChildren(BrowseTree& tree, TreeItemId item, FileSystemView& view);

// Gives the "$R" files of the recycle bin the names their "$I" partners
// remember. Returns how many were renamed.
std::size_t restoreRecycleBinNames(FileSystemView& view);
// The former name a "$I" record holds (the part of the path after its last
// backslash), or nothing when the record is no "$I" record.
std::optional<std::string> formerNameOfRecycleRecord(const std::vector<std::uint8_t>& record);

// A file name safe to create: no "/" or NUL, never "." or "..", never empty,
// at most 255 bytes (cut at a character boundary, the extension kept).
std::string safeFileName(const std::string& name);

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

// Writes folders and files of a view into a folder of the host.
class RecoveryWriter {
public:
    RecoveryWriter(FileSystemView& view, ProgressSink& progress, UserDialogs* dialogs = nullptr);

    // Files below a folder that a save would hand to the reader.
    std::uint64_t countFiles(FileSystemView::Entry folder);
    std::uint64_t countFiles(const std::vector<FileSystemView::Entry>& entries);
    // Saves the children of a folder (its own name is not created) into
    // outputFolder, after asking how many files to write. pathPrefix names
    // the folder in the report ("/Documents").
    SaveSummary saveFolder(FileSystemView::Entry folder, const std::string& outputFolder, const std::string& pathPrefix);
    // Saves a list of entries (the whole volume: the first level) the same way.
    SaveSummary saveEntries(const std::vector<FileSystemView::Entry>& entries, const std::string& outputFolder,
                            const std::string& pathPrefix);
    SaveSummary saveFile(FileSystemView::Entry file, const std::string& outputFolder, const std::string& path);

    // Whether the report gets each written file's SHA-256 (read back from the file).
    void setComputeHashes(bool compute) { m_hashes = compute; }

    // The stop flag of the running save; a fresh one for each save.
    std::atomic<bool>& stopFlag() { return m_stop; }

private:
    void walk(const std::vector<FileSystemView::Entry>& entries, const std::string& folder, const std::string& path,
              SaveSummary& summary, int depth);
    void writeOne(FileSystemView::Entry entry, const std::string& folder, const std::string& path, SaveSummary& summary);
    std::string uniquePath(const std::string& folder, const std::string& name);

    FileSystemView& m_view;
    ProgressSink& m_progress;
    UserDialogs* m_dialogs;
    std::atomic<bool> m_stop{false};
    bool m_hashes = true;
    std::uint64_t m_counter = 0;
    std::unordered_set<std::string> m_usedNames; // "folder/name" written in this save
};

// Search by a case-insensitive ECMAScript pattern, anywhere in the name.
struct SearchHit {
    FileSystemView::Entry entry;
    std::string path; // "/"-separated from the volume root
};
struct SearchOutcome {
    bool patternAccepted = true;
    std::vector<SearchHit> hits;
};
inline constexpr const char* kPatternRefused =
    "such characters are not allowed for search.Try again with different pattern.";
SearchOutcome searchFiles(FileSystemView& view, const std::string& pattern, ProgressSink& progress);

} // namespace imagrex
