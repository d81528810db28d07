#pragma once

#include "core/Checkpoint.h"
#include "core/FileSystemKind.h"
#include "core/TextFormat.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace imagrex {

// Outcome of writing one file, as the recovery writer reports it.
enum class FileOutcome { Ok, Damaged, Failed, Skipped };

struct FileWriteResult {
    FileOutcome outcome = FileOutcome::Failed;
    std::string reason;
    std::uint64_t bytes = 0;
};
// The reason of a file whose save a stop ended part-way: what was written stays.
inline constexpr const char* kStoppedBeforeTheEnd = "stopped before the end of the file";

// The list texts of an entry and its times as instants.
struct EntryListTexts {
    std::string created;
    std::string accessed;
    std::string modified;
    std::string size;
    std::string attributes;
    std::string createdUtc; // ISO 8601, "" when unknown
    std::string accessedUtc;
    std::string modifiedUtc;
};

// The list texts of an entry from the reader's time and attribute texts, its
// size text and the ISO texts of its creation, access and modification times.
EntryListTexts makeListTexts(EntryTimes times, std::string size, std::array<std::string, 3> utc);

// The times a recovered file or folder gets, when the file system keeps them.
struct EntryInstants {
    std::optional<UnixTime> accessed;
    std::optional<UnixTime> modified;
};

// One file system's entries as the browse tree, the recovery writer and the
// search see them: the per-reader rules of the folder test, the children in
// the reader's order, the deleted mark, the files written and the names left
// out. Every reader (NTFS, FAT32, FAT12/16, exFAT, ext, HFS+) provides one.
//
// An entry is one name: a file with several names (hard links) is one entry
// under each name, in each of its folders, all with the same data; a named
// data stream is an entry of its own, "name:stream", beside its file.
// Collects what produce hands its writer in memory, at most limit bytes
// (null pointers as zeros); nothing when produce says the data is not whole
// or it would pass the limit.
std::optional<std::vector<std::uint8_t>> collectData(
    std::size_t limit, const std::function<bool(const std::function<bool(const std::uint8_t*, std::uint64_t)>&)>& produce);

class FileSystemView {
public:
    using Entry = std::int64_t;
    // Receives an entry's bytes in order; a null pointer stands for that many
    // zero bytes (a hole where the output can make one). False ends the data.
    using ByteWriter = std::function<bool(const std::uint8_t*, std::uint64_t)>;
    virtual ~FileSystemView() = default;

    // The entries of the first tree level, in the reader's order.
    virtual std::vector<Entry> topLevel() const = 0;
    virtual std::vector<Entry> children(Entry entry) const = 0;
    virtual bool isFolder(Entry entry) const = 0;
    virtual bool hasChildren(Entry entry) const = 0;
    // Deleted: the entry's own mark, or a deleted folder above it, so that
    // nothing live reaches it (a file may keep its in-use mark in a deleted
    // folder).
    bool isDeleted(Entry entry) const { return isMarkedDeleted(entry) || m_belowDeletedFolder.count(entry) != 0; }
    // The reader's own deleted mark of the entry.
    virtual bool isMarkedDeleted(Entry entry) const = 0;
    virtual std::string name(Entry entry) const = 0;
    // The name a save gives the entry's file; the shown name unless the view
    // names its files otherwise.
    virtual std::string fileName(Entry entry) const { return name(entry); }
    // Recycle-bin names: the reader's entry takes its former name.
    virtual void rename(Entry entry, const std::string& name) = 0;
    // True for the entries the writer writes as files (the rest of the
    // non-folders are skipped).
    virtual bool isWrittenFile(Entry entry) const = 0;
    // Folders that are not walked (NTFS "."), files that are not written (NTFS "$BadClus").
    virtual bool isWalked(Entry entry) const { (void)entry; return true; }
    virtual bool isWritten(Entry entry) const { (void)entry; return true; }
    // Why isWritten is false for an entry: the save's note for it.
    virtual std::string notWrittenReason(Entry entry) const {
        (void)entry;
        return "not written: a file-system metadata file";
    }
    virtual std::int64_t size(Entry entry) const = 0;
    virtual EntryListTexts texts(Entry entry) = 0;
    // A stable id of the entry for one image and mode.
    virtual std::string id(Entry entry) const = 0;
    // Reads the volume's structures: the entries above are there afterwards.
    // False when nothing usable was found. A stop request ends it early with
    // what was found so far.
    bool scan();

    // Hands the entry's data to write, from its first byte to its last. The
    // outcome says whether all of it was there (Ok), some was unreadable and
    // given as zeros (Damaged), or nothing could be given (Failed).
    virtual FileWriteResult writeData(Entry entry, const ByteWriter& write) = 0;
    // The times a saved copy of the entry gets.
    virtual EntryInstants instants(Entry entry) const { (void)entry; return {}; }
    // Whether two names that differ only in case name the same entry (true
    // for NTFS, FAT, exFAT and HFS+; false for ext).
    virtual bool namesIgnoreCase() const { return false; }
    // The data of a file in memory, when it is all there (Ok) and at most
    // limit bytes; by default through writeData.
    virtual std::optional<std::vector<std::uint8_t>> read(Entry entry, std::size_t limit);
    // The checkpoint of the reader's long loops (its stop flag and pause gate).
    virtual Checkpoint& checkpoint() = 0;
    // The kind of file system the view reads (nothing for carved files):
    // the registry's row of the kind says how its recycle bin and its scan's
    // end look.
    virtual std::optional<FileSystemKind> kind() const = 0;

protected:
    // The reader's part of scan().
    virtual bool readStructures() = 0;

private:
    // Finds the entries that hang below a deleted folder.
    void findDeletedBranches();
    std::unordered_set<Entry> m_belowDeletedFolder;
};

} // namespace imagrex
