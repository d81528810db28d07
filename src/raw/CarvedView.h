#pragma once

#include "core/FileSystemView.h"
#include "raw/myJpg.h"

#include <memory>

namespace imagrex {

// What a carving found, as the browse layer sees it: one folder per
// category ("Images (3)"), the found files in it ("1048576 .jpg"). Entries
// 0 .. categories-1 are the folders, the files follow in the order found.
class CarvedView final : public FileSystemView {
public:
    explicit CarvedView(std::unique_ptr<myJpg> engine) : m_engine(std::move(engine)) {}

    myJpg& engine() { return *m_engine; }
    const myJpg& engine() const { return *m_engine; }
    bool readStructures() override { return m_engine->scanVolume(); }
    std::vector<Entry> topLevel() const override;
    std::vector<Entry> children(Entry entry) const override;
    bool isFolder(Entry entry) const override { return entry >= 0 && std::size_t(entry) < folders(); }
    bool hasChildren(Entry entry) const override { return !children(entry).empty(); }
    bool isMarkedDeleted(Entry) const override { return false; }
    std::string name(Entry entry) const override;
    // A found file is saved as its start sector and extension: "2048.jpg".
    std::string fileName(Entry entry) const override;
    void rename(Entry, const std::string&) override {}
    bool isWrittenFile(Entry entry) const override { return file(entry).has_value(); }
    std::int64_t size(Entry entry) const override;
    EntryListTexts texts(Entry entry) override;
    std::string id(Entry entry) const override { return std::to_string(entry); }
    FileWriteResult writeData(Entry entry, const ByteWriter& write) override;
    Checkpoint& checkpoint() override { return m_engine->checkpoint; }
    std::optional<FileSystemKind> kind() const override { return std::nullopt; }

    // The found file behind an entry, or nothing for a folder.
    std::optional<std::size_t> file(Entry entry) const;
    Entry entryOfFile(std::size_t index) const { return Entry(folders() + index); }

private:
    std::size_t folders() const { return m_engine->categories().size(); }
    std::unique_ptr<myJpg> m_engine;
};

} // namespace imagrex
