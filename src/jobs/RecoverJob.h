#pragma once

#include "browse/BrowseOperations.h"
#include "core/FileSystemView.h"
#include "core/ProgressSink.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

class UserDialogs;

// What a save writes: the whole volume (its first level), a folder's
// contents, one file, the checked entries of the tree, or a list of entries
// of the first level (a carving's categories that found something).
struct SaveTarget {
    enum class Kind { Volume, Folder, File, Checked, Entries };
    Kind kind = Kind::Volume;
    FileSystemView::Entry entry = -1; // the folder or the file
    std::string path;                 // its path, "/"-separated from the volume root
    EntryPicks picks;                 // the checked entries
    std::vector<FileSystemView::Entry> entries;

    // The whole volume, or a located entry: a folder's contents or one file.
    static SaveTarget volume() { return {}; }
    static SaveTarget located(FileSystemView& view, const LocatedEntry& at);
    static SaveTarget checked(EntryPicks picks);
};

// Progress of a save counted in bytes: the position is the bytes handed to
// the output so far, and the detail line, beside the file's size, says how
// much of the whole is done and about how long the rest will take. A save
// of nothing but empty files is counted in files, as the writer counts it.
class ByteProgress final : public ProgressSink {
public:
    explicit ByteProgress(ProgressSink& target) : m_target(target) {}
    // A new save of total bytes begins.
    void start(std::uint64_t total);
    // From the saving thread, with each piece written.
    void add(std::uint64_t bytes);

    void setRange(std::int64_t low, std::int64_t high) override;
    void setPos(std::int64_t position) override;
    void setStatus(const std::string& text) override { m_target.setStatus(text); }
    void setDetail(const std::string& text) override;

private:
    void showDetail(bool force);

    ProgressSink& m_target;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    std::string m_fileDetail;
    std::chrono::steady_clock::time_point m_started{};
    std::chrono::steady_clock::time_point m_shown{};
};

// "about 5 s left", "about 3 min left", "about 2 h 10 min left" for the rest
// of total at the pace done took elapsed; "" while the pace is not known yet.
std::string timeLeftText(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::duration elapsed);

// Saving files of a scanned volume, the same for every front end: what the
// save will write (files and bytes, for the question before it), then the
// save itself with its progress in bytes, each file's outcome in the
// summary's reports. run() works on the caller's thread; checkpoint() stops
// or pauses it.
class RecoverJob {
public:
    RecoverJob(FileSystemView& view, ProgressSink& progress, UserDialogs* dialogs = nullptr);

    SaveAmount measure(const SaveTarget& target);
    SaveSummary run(const SaveTarget& target, const std::string& outputFolder);

    RecoveryWriter& writer() { return m_writer; }
    Checkpoint& checkpoint() { return m_writer.checkpoint(); }

private:
    FileSystemView& m_view;
    ByteProgress m_progress;
    RecoveryWriter m_writer;
};

// Makes the output folder (with the folders above it) and proves that it
// takes a new file. "" when it does, else a sentence that names the folder
// and says why not.
std::string prepareOutputFolder(const std::string& folder);

// The bytes an unprivileged user can still write at a folder, or nothing
// when that cannot be told.
std::optional<std::uint64_t> freeBytesAt(const std::string& folder);

} // namespace imagrex
