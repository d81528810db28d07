#pragma once

#include "core/FileSystemView.h"
#include "fs/hfsplus/HFSP.h"

#include <memory>

namespace imagrex {

// The HFS+ reader's records as the browse layer sees them. Entry ids are
// CNIDs; the root folder (CNID 2) is never an entry of its own.
class HfsPlusView final : public FileSystemView {
public:
    explicit HfsPlusView(std::unique_ptr<HFSP> reader) : m_owned(std::move(reader)), m_reader(*m_owned) {}

    // False when the volume header is not an HFS+ one or its catalog cannot be read.
    bool readStructures() override { return m_reader.scan(); }
    std::vector<Entry> topLevel() const override { return children(kHfsRootFolderId); }
    std::vector<Entry> children(Entry entry) const override;
    bool isFolder(Entry entry) const override { return record(entry) && record(entry)->isFolder(); }
    bool hasChildren(Entry entry) const override {
        return isFolder(entry) && m_reader.hasChildren(static_cast<std::uint32_t>(entry));
    }
    bool isMarkedDeleted(Entry entry) const override { return record(entry) && record(entry)->deleted; }
    std::string name(Entry entry) const override { return record(entry) ? record(entry)->name : std::string(); }
    void rename(Entry entry, const std::string& name) override;
    bool isWrittenFile(Entry entry) const override { return record(entry) && !record(entry)->isFolder(); }
    std::int64_t size(Entry entry) const override;
    EntryListTexts texts(Entry entry) override;
    std::string id(Entry entry) const override { return std::to_string(entry); }
    FileWriteResult writeData(Entry entry, const ByteWriter& write) override;
    EntryInstants instants(Entry entry) const override;
    // HFSX volumes tell names apart by case.
    bool namesIgnoreCase() const override { return !m_reader.caseSensitive; }
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }
    std::optional<FileSystemKind> kind() const override { return FileSystemKind::HfsPlus; }

    HFSP& reader() { return m_reader; }

private:
    const HfsEntryRecord* record(Entry entry) const;
    std::unique_ptr<HFSP> m_owned;
    HFSP& m_reader;
};

} // namespace imagrex
