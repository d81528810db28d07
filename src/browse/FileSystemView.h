#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// Outcome of writing one file, as the recovery writer reports it.
enum class FileOutcome { Ok, Damaged, Failed, Skipped };

struct FileWriteResult {
    FileOutcome outcome = FileOutcome::Failed;
    std::string reason;
    std::uint64_t bytes = 0;
};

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

// One file system's entries as the browse tree, the recovery writer and the
// search see them: the per-reader rules of the folder test, the children in
// the reader's order, the deleted mark, the files written and the names left
// out. Every reader (NTFS, FAT32, FAT12/16, exFAT, ext, HFS+) provides one.
class FileSystemView {
public:
    using Entry = std::int64_t;
    virtual ~FileSystemView() = default;

    // The entries of the first tree level, in the reader's order.
    virtual std::vector<Entry> topLevel() const = 0;
    virtual std::vector<Entry> children(Entry entry) const = 0;
    virtual bool isFolder(Entry entry) const = 0;
    virtual bool hasChildren(Entry entry) const = 0;
    virtual bool isDeleted(Entry entry) const = 0;
    virtual std::string name(Entry entry) const = 0;
    // Recycle-bin names: the reader's entry takes its former name.
    virtual void rename(Entry entry, const std::string& name) = 0;
    // True for the entries the writer writes as files (the rest of the
    // non-folders are skipped).
    virtual bool isWrittenFile(Entry entry) const = 0;
    // Folders that are not walked (NTFS "."), files that are not written (NTFS "$BadClus").
    virtual bool isWalked(Entry entry) const { (void)entry; return true; }
    virtual bool isWritten(Entry entry) const { (void)entry; return true; }
    virtual std::int64_t size(Entry entry) const = 0;
    virtual EntryListTexts texts(Entry entry) = 0;
    // A stable id of the entry for one image and mode.
    virtual std::string id(Entry entry) const = 0;
    virtual FileWriteResult save(Entry entry, const std::string& path) = 0;
    virtual std::optional<std::vector<std::uint8_t>> read(Entry entry, std::size_t limit) = 0;
    virtual std::atomic<bool>& stopFlag() = 0;
    // The file-system family the view reads ("NTFS", "FAT32", ...): recycle-bin layout differs.
    virtual std::string kind() const = 0;
};

} // namespace imagrex
