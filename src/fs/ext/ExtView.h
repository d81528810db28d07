#pragma once

#include "core/FileSystemView.h"
#include "fs/ext/ext2Class.h"

#include <memory>

namespace imagrex {

// The ext reader's entries as the browse layer sees them. Entry ids are
// entry indexes; entry 0, the root, is never an entry of its own.
class ExtView final : public FileSystemView {
public:
    explicit ExtView(std::unique_ptr<ext2Class> reader) : m_owned(std::move(reader)), m_reader(*m_owned) {}

    // False when no ext superblock or group descriptor table was found.
    bool readStructures() override { return m_reader.scan(); }
    std::vector<Entry> topLevel() const override { return children(0); }
    std::vector<Entry> children(Entry entry) const override;
    bool isFolder(Entry entry) const override { return valid(entry) && record(entry).folder; }
    bool hasChildren(Entry entry) const override {
        return isFolder(entry) && m_reader.hasChildren(static_cast<std::int32_t>(entry));
    }
    bool isMarkedDeleted(Entry entry) const override { return valid(entry) && record(entry).deleted; }
    std::string name(Entry entry) const override { return valid(entry) ? record(entry).name : std::string(); }
    void rename(Entry entry, const std::string& name) override;
    bool isWrittenFile(Entry entry) const override { return valid(entry) && !record(entry).folder; }
    // Device nodes, FIFOs and sockets are listed, never written.
    bool isWritten(Entry entry) const override { return valid(entry) && m_reader.writable(record(entry)); }
    std::string notWrittenReason(Entry entry) const override;
    std::int64_t size(Entry entry) const override;
    EntryListTexts texts(Entry entry) override;
    std::string id(Entry entry) const override { return std::to_string(entry); }
    FileWriteResult writeData(Entry entry, const ByteWriter& write) override;
    EntryInstants instants(Entry entry) const override;
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }
    std::optional<FileSystemKind> kind() const override { return FileSystemKind::Ext; }

    const ext2Class& reader() const { return m_reader; }

private:
    bool valid(Entry entry) const { return entry > 0 && std::size_t(entry) < m_reader.entries.size(); }
    const ExtEntry& record(Entry entry) const { return m_reader.entries[std::size_t(entry)]; }
    std::unique_ptr<ext2Class> m_owned;
    ext2Class& m_reader;
};

} // namespace imagrex
